/*
 * Checks the store of per-app prompt templates against a real JSON file in a temporary folder. A
 * test opens a store with open(), saves, looks up or resets templates, and compares what the store
 * returns with the bytes on disk; opening a second store shows what would survive a restart.
 * init() gives each run a new folder, clock and log and sends the log lines to m_log, and
 * cleanup() takes that sink away again. The table-driven tests pin how a bundle id and a name
 * choose a key, a display name and one of the built-in texts.
 */
#include "Services/WeChat/ChatAppTemplateStore.h"

#include "FaultyStoreFiles.h"
#include "StoreClock.h"
#include "Utils/Log.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

class tst_ChatAppTemplateStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void storageKey_data();
    void storageKey();
    void resolution_data();
    void resolution();
    void builtInTexts_data();
    void builtInTexts();
    void savedUnderNameFoundByBundleIdAndResetRemovesBoth();
    void blankPromptsStayCustom();
    void fileFormatAndLegacyPrompt();
    void undecodableFileIsMovedAsideBeforeSaving();
    void interruptedWriteKeepsOldFile();

private:
    // Stores opened within one test share the folder, so a later one reads what an earlier one has
    // written.
    std::unique_ptr<ChatAppTemplateStore> open()
    {
        return std::make_unique<ChatAppTemplateStore>(m_dir->path(), m_clock, m_files);
    }
    QString path() const { return m_dir->path() + QStringLiteral("/chat_app_templates.json"); }
    void writeFile(const QByteArray &bytes)
    {
        QFile f(path());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // A missing file reads as empty bytes, so a comparison with real content fails cleanly instead
    // of crashing.
    QByteArray readFile(const QString &p) const
    {
        QFile f(p);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    StoreClock m_clock;
    FaultyStoreFiles m_files;
    QStringList m_log;
};

void tst_ChatAppTemplateStore::init()
{
    // Replacing the pointer destroys the previous QTemporaryDir, which deletes its folder, so no
    // template file leaks from one run into the next.
    m_dir = std::make_unique<QTemporaryDir>();
    m_files.interruptWrite.clear();
    m_clock = StoreClock();
    m_log.clear();
    Log::setSink([this](const QString &line) { m_log.append(line); });
}

void tst_ChatAppTemplateStore::cleanup()
{
    // The sink captures this object, so a line logged after the object is gone would write into a
    // dead m_log.
    Log::setSink({});
}

void tst_ChatAppTemplateStore::storageKey_data()
{
    QTest::addColumn<QString>("bundle");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("key");
    // These rows give the order of choice: the trimmed bundle id if there is one, else "app:" and
    // the trimmed name, else "unknown".
    QTest::addRow("bundle id trimmed, case kept")
        << QStringLiteral(" com.Tencent.xinWeChat\n") << QStringLiteral("WeChat")
        << QStringLiteral("com.Tencent.xinWeChat");
    QTest::addRow("name trimmed") << QStringLiteral("  ") << QStringLiteral(" WeChat ")
                                  << QStringLiteral("app:WeChat");
    QTest::addRow("nothing") << QString() << QStringLiteral("\n") << QStringLiteral("unknown");
}

void tst_ChatAppTemplateStore::storageKey()
{
    QFETCH(QString, bundle);
    QFETCH(QString, name);
    QFETCH(QString, key);
    QCOMPARE(ChatAppTemplateStore::storageKey(bundle, name), key);
}

void tst_ChatAppTemplateStore::resolution_data()
{
    QTest::addColumn<QString>("bundle");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("app"); // whose built-in texts
    QTest::addColumn<QString>("displayName");
    QTest::addColumn<QString>("key");
    // The id is matched to an app without regard to case, but the storage key keeps the case it
    // was passed with. The built-in texts are those of 微信 although the display name stays "Chats".
    QTest::addRow("WeChat id, any case, any name")
        << QStringLiteral("com.tencent.XINWECHAT") << QStringLiteral("Chats") << QStringLiteral("微信")
        << QStringLiteral("Chats") << QStringLiteral("com.tencent.XINWECHAT");
    QTest::addRow("WeChat id, no name")
        << QStringLiteral("com.tencent.xinWeChat") << QString() << QStringLiteral("微信")
        << QStringLiteral("微信") << QStringLiteral("com.tencent.xinWeChat");
    QTest::addRow("name WeChat") << QString() << QStringLiteral("WeChat") << QStringLiteral("微信")
                                 << QStringLiteral("WeChat") << QStringLiteral("app:WeChat");
    QTest::addRow("微信 beats lark id")
        << QStringLiteral("com.lark.app") << QStringLiteral("微信") << QStringLiteral("微信")
        << QStringLiteral("微信") << QStringLiteral("com.lark.app");
    QTest::addRow("feishu id") << QStringLiteral("com.bytedance.FEISHU") << QString()
                               << QStringLiteral("飞书") << QStringLiteral("飞书")
                               << QStringLiteral("com.bytedance.FEISHU");
    QTest::addRow("name 飞书") << QString() << QStringLiteral("飞书") << QStringLiteral("飞书")
                               << QStringLiteral("飞书") << QStringLiteral("app:飞书");
    // The match looks for "qq" anywhere and ignores case, so "com.example.QQMusic" takes the QQ
    // texts while it keeps its own name and key.
    QTest::addRow("qq anywhere") << QStringLiteral("com.example.QQMusic") << QStringLiteral("Music")
                                 << QStringLiteral("QQ") << QStringLiteral("Music")
                                 << QStringLiteral("com.example.QQMusic");
    QTest::addRow("qq in name") << QString() << QStringLiteral("  tim qq ") << QStringLiteral("QQ")
                                << QStringLiteral("tim qq") << QStringLiteral("app:tim qq");
    QTest::addRow("other") << QStringLiteral("org.telegram") << QStringLiteral("Telegram")
                           << QStringLiteral("当前应用") << QStringLiteral("Telegram")
                           << QStringLiteral("org.telegram");
    QTest::addRow("nothing") << QString() << QString() << QStringLiteral("当前应用")
                             << QStringLiteral("当前应用") << QStringLiteral("unknown");
}

void tst_ChatAppTemplateStore::resolution()
{
    QFETCH(QString, bundle);
    QFETCH(QString, name);
    QFETCH(QString, app);
    QFETCH(QString, displayName);
    QFETCH(QString, key);
    auto store = open();
    const ChatAppTemplate t = store->templateFor(bundle, name);
    // The expected prompts come from builtInTemplate() asked by app name alone. The test thus
    // checks which app was recognised, and builtInTexts() checks the texts themselves.
    const ChatAppTemplate reference = ChatAppTemplateStore::builtInTemplate(QString(), app, QString());
    QCOMPARE(t.understandingPrompt, reference.understandingPrompt);
    QCOMPARE(t.replyPrompt, reference.replyPrompt);
    QCOMPARE(t.displayName, displayName);
    QCOMPARE(t.storageKey, key);
    QCOMPARE(t.bundleID, bundle.trimmed());
    QVERIFY(!t.isCustom);
    // A template that was not saved by the user carries the epoch as its time, so it cannot pass
    // for a recent change.
    QCOMPARE(t.updatedAt, QDateTime::fromSecsSinceEpoch(0, Qt::UTC));
    QVERIFY(!store->isCustomized(bundle, name));
}

void tst_ChatAppTemplateStore::builtInTexts_data()
{
    QTest::addColumn<QString>("name");
    // The sizes are of UTF-8 bytes, in which a Chinese character takes three. A prompt that is
    // edited needs its row here changed with it.
    QTest::addColumn<int>("understandingBytes");
    QTest::addColumn<int>("replyBytes");
    QTest::addColumn<QString>("firstLine");
    QTest::addRow("WeChat") << QStringLiteral("微信") << 504 << 309
                            << QStringLiteral("这是微信聊天窗口的理解知识：");
    QTest::addRow("Lark") << QStringLiteral("飞书") << 853 << 553
                          << QStringLiteral("这是飞书/Lark 聊天窗口的理解知识：");
    QTest::addRow("QQ") << QStringLiteral("QQ") << 490 << 193
                        << QStringLiteral("这是 QQ 聊天窗口的理解知识：");
    QTest::addRow("generic") << QStringLiteral("other") << 637 << 381
                             << QStringLiteral("这是一个聊天类应用窗口的理解知识：");
}

void tst_ChatAppTemplateStore::builtInTexts()
{
    QFETCH(QString, name);
    QFETCH(int, understandingBytes);
    QFETCH(int, replyBytes);
    QFETCH(QString, firstLine);
    const ChatAppTemplate t = ChatAppTemplateStore::builtInTemplate(QString(), name, QStringLiteral("k"));
    QCOMPARE(t.understandingPrompt.toUtf8().size(), understandingBytes);
    QCOMPARE(t.replyPrompt.toUtf8().size(), replyBytes);
    QVERIFY(t.understandingPrompt.startsWith(firstLine + QLatin1Char('\n')));
    QVERIFY(!t.understandingPrompt.endsWith(QLatin1Char('\n')) && !t.replyPrompt.endsWith(QLatin1Char('\n')));
}

void tst_ChatAppTemplateStore::savedUnderNameFoundByBundleIdAndResetRemovesBoth()
{
    auto store = open();
    QSignalSpy changed(store.get(), &ChatAppTemplateStore::customTemplatesChanged);
    // With no bundle id the template is filed under "app:Slack", and both prompts are trimmed
    // before they are kept: "  read it\n" becomes "read it".
    store->updateTemplate(
        QString(), QStringLiteral("Slack"), QStringLiteral("  read it\n"), QStringLiteral("reply"));
    QCOMPARE(changed.size(), 1);
    const ChatAppTemplate byName = store->templateFor(QString(), QStringLiteral("Slack"));
    QCOMPARE(byName.storageKey, QStringLiteral("app:Slack"));
    QCOMPARE(byName.understandingPrompt, QStringLiteral("read it"));
    QCOMPARE(byName.updatedAt, m_clock.current);
    QVERIFY(byName.isCustom);

    // Nothing is stored under "com.slack" yet, so the lookup falls back to the entry under
    // "app:Slack". The result carries the key of the bundle id that was asked for, not the key it
    // was found under.
    const ChatAppTemplate byBundle
        = store->templateFor(QStringLiteral(" com.slack "), QStringLiteral(" Slack"));
    QCOMPARE(byBundle.storageKey, QStringLiteral("com.slack"));
    QCOMPARE(byBundle.bundleID, QStringLiteral(" com.slack ")); // as passed in
    QCOMPARE(byBundle.displayName, QStringLiteral(" Slack")); // as passed in
    QCOMPARE(byBundle.understandingPrompt, QStringLiteral("read it"));
    QVERIFY(byBundle.isCustom);
    QVERIFY(store->isCustomized(QStringLiteral("com.slack"), QStringLiteral("Slack")));

    m_clock.advance(60);
    store->updateTemplate(
        QStringLiteral("com.slack"), QStringLiteral("Slack"), QStringLiteral("u2"), QStringLiteral("r2"));
    QCOMPARE(store->customTemplates().keys(),
        (QStringList { QStringLiteral("app:Slack"), QStringLiteral("com.slack") }));
    // Both entries now exist, and the one under the bundle id wins: "r2", not the "reply" saved
    // under the name.
    QCOMPARE(store->templateFor(QStringLiteral("com.slack"), QStringLiteral("Slack")).replyPrompt,
        QStringLiteral("r2"));

    // Both entries have to go. If the one under the name stayed, the fallback would find it and
    // the app would still look customised.
    store->resetTemplate(QStringLiteral("com.slack"), QStringLiteral("Slack"));
    QVERIFY(store->customTemplates().isEmpty());
    QVERIFY(!store->isCustomized(QStringLiteral("com.slack"), QStringLiteral("Slack")));
    QCOMPARE(QJsonDocument::fromJson(readFile(path())).object(), QJsonObject());
    QVERIFY(!store->templateFor(QStringLiteral("com.slack"), QStringLiteral("Slack")).isCustom);
}

void tst_ChatAppTemplateStore::blankPromptsStayCustom()
{
    auto store = open();
    // Both prompts trim to nothing, yet a saved template counts as custom. Falling back to the
    // built-in texts would undo a user's choice to have no prompt.
    store->updateTemplate(
        QStringLiteral("com.tencent.xinWeChat"), QString(), QStringLiteral("  "), QStringLiteral("\n"));
    const ChatAppTemplate t = store->templateFor(QStringLiteral("com.tencent.xinWeChat"), QString());
    QVERIFY(t.isCustom);
    QVERIFY(t.understandingPrompt.isEmpty() && t.replyPrompt.isEmpty());
    QCOMPARE(t.displayName, QStringLiteral("微信"));
}

void tst_ChatAppTemplateStore::fileFormatAndLegacyPrompt()
{
    // The first record has only the older "prompt" member, which fills both prompts. The second
    // has an understanding prompt of its own and a null reply prompt, so "prompt" fills the reply
    // alone.
    writeFile(
        R"({"app:Old":{"storageKey":"app:Old","displayName":"Old","prompt":"single","updatedAt":"2024-05-01T10:00:00Z"},)"
        R"("x":{"storageKey":"x","bundleID":null,"displayName":"X","understandingPrompt":"u","replyPrompt":null,"prompt":"p","updatedAt":"2024-05-01T10:00:00Z","isCustom":true}})");
    auto store = open();
    QCOMPARE(store->customTemplates().size(), 2);
    const ChatAppTemplate old = store->customTemplates().value(QStringLiteral("app:Old"));
    QCOMPARE(old.understandingPrompt, QStringLiteral("single"));
    QCOMPARE(old.replyPrompt, QStringLiteral("single"));
    QVERIFY(!old.isCustom);
    QVERIFY(old.bundleID.isEmpty());
    QCOMPARE(store->customTemplates().value(QStringLiteral("x")).replyPrompt, QStringLiteral("p"));

    // Saving one template rewrites the whole file, so records in the older form come out in the
    // current one: "prompt" is gone and "app:Old" has its text in both members.
    store->updateTemplate(QString(), QStringLiteral("New"), QStringLiteral("a"), QStringLiteral("b"));
    const QByteArray bytes = readFile(path());
    QVERIFY(bytes.contains("\n    \"app:New\": {")); // pretty-printed
    QVERIFY(!bytes.contains("\"prompt\""));
    const QJsonObject saved = QJsonDocument::fromJson(bytes).object();
    QCOMPARE(
        saved.value(QStringLiteral("app:Old")).toObject().value(QStringLiteral("replyPrompt")).toString(),
        QStringLiteral("single"));
    const QJsonObject fresh = saved.value(QStringLiteral("app:New")).toObject();
    // QJsonObject hands out its keys sorted, hence the alphabetical list. The bundle id is written
    // even though this template has none.
    QCOMPARE(fresh.keys(),
        (QStringList { QStringLiteral("bundleID"), QStringLiteral("displayName"), QStringLiteral("isCustom"),
            QStringLiteral("replyPrompt"), QStringLiteral("storageKey"),
            QStringLiteral("understandingPrompt"), QStringLiteral("updatedAt") }));
    QCOMPARE(fresh.value(QStringLiteral("updatedAt")).toString(), QStringLiteral("2025-03-01T09:00:00Z"));
}

void tst_ChatAppTemplateStore::undecodableFileIsMovedAsideBeforeSaving()
{
    // One bad template (no updatedAt) makes the whole file unreadable.
    const QByteArray bad
        = R"({"a":{"storageKey":"a","displayName":"A","updatedAt":"2024-05-01T10:00:00Z"},"b":{"storageKey":"b","displayName":"B"}})";
    writeFile(bad);
    auto store = open();
    QVERIFY(store->customTemplates().isEmpty());
    QCOMPARE(readFile(path()), bad); // reading changes nothing
    QCOMPARE(m_log.size(), 1);
    // The save needs the name of the file that could not be read, so that file is moved to
    // ".corrupt" first. Writing straight over it would lose the templates still legible in it.
    store->updateTemplate(QString(), QStringLiteral("N"), QStringLiteral("u"), QStringLiteral("r"));
    QCOMPARE(readFile(path() + QStringLiteral(".corrupt")), bad);
    QCOMPARE(m_log.last(),
        QStringLiteral("[ChatAppTemplateStore] Moved unreadable template file aside as "
                       "'chat_app_templates.json.corrupt'"));
    // The store opened again sees the new file only; what was moved aside is not merged back.
    auto reopened = open();
    QCOMPARE(reopened->customTemplates().keys(), QStringList { QStringLiteral("app:N") });
}

void tst_ChatAppTemplateStore::interruptedWriteKeepsOldFile()
{
    auto store = open();
    store->updateTemplate(QString(), QStringLiteral("A"), QStringLiteral("u"), QStringLiteral("r"));
    const QByteArray before = readFile(path());
    m_files.interruptWrite.insert(path());
    store->updateTemplate(QString(), QStringLiteral("B"), QStringLiteral("u"), QStringLiteral("r"));
    QCOMPARE(readFile(path()), before);
    QVERIFY(store->isCustomized(QString(), QStringLiteral("B"))); // kept in memory
    // Hidden files are listed as well, so a temporary file left by the interrupted write would
    // show up.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("chat_app_templates.json") });
}

QTEST_GUILESS_MAIN(tst_ChatAppTemplateStore)
#include "tst_ChatAppTemplateStore.moc"
