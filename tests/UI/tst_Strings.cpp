/*
 * Checks how texts reach QML bindings and C++ callers, with the settings held in memory. Before
 * each test a fresh chain is built: defaults and secrets go into the settings store, and the store
 * into the text object, which the QML tests register as a singleton. From then on a test changes
 * the language only on the store and watches the texts follow. The test for the fn key builds a
 * chain of its own instead, because its starting settings differ from row to row.
 */
#include "TestSupport.h"

#include "Core/SettingsStore.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Strings.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;

// The QML text singleton over a store of our own: bound texts follow the store's UI language.
class tst_Strings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs init before and cleanup after each test function, and for each data row too, so
    // no language change leaks into the next test.
    void init();
    void cleanup();
    void bindingsFollowLanguage();
    void equalLanguageNotifiesNobody();
    void formatFromQml();
    void unknownKeyShowsTheKey();
    void textsNameTheKeyThatActsAsFn_data();
    void textsNameTheKeyThatActsAsFn();

private:
    // Declared in the order they are built, as each later object is constructed from references to
    // earlier ones.
    std::unique_ptr<MemoryUserDefaults> m_defaults;
    std::unique_ptr<MemorySecretStore> m_secrets;
    std::unique_ptr<SettingsStore> m_store;
    std::unique_ptr<Strings> m_strings;
};

void tst_Strings::init()
{
    m_defaults = std::make_unique<MemoryUserDefaults>(
        QJsonObject { { QStringLiteral("appLanguage"), QStringLiteral("en") } });
    m_secrets = std::make_unique<MemorySecretStore>();
    SettingsStore::Environment environment;
    // The .invalid domain is reserved and never resolves, so no request could reach a real server.
    environment.backendBaseUrl = QStringLiteral("https://backend.invalid");
    environment.systemLanguages = { QStringLiteral("en-US") };
    m_store = std::make_unique<SettingsStore>(*m_defaults, *m_secrets, environment);
    m_strings = std::make_unique<Strings>(*m_store);
}

void tst_Strings::cleanup()
{
    // Reverse order of init: the texts go before the store they were given, and the store before
    // its defaults and secrets.
    m_strings.reset();
    m_store.reset();
    m_secrets.reset();
    m_defaults.reset();
}

void tst_Strings::bindingsFollowLanguage()
{
    QQmlEngine engine;
    // init makes a new object for each test, so it has to be registered again. QML does not own
    // it: it must outlive the engine, which holds here because the engine is a local and is gone
    // before cleanup runs.
    qmlRegisterSingletonInstance("DictraTest", 1, 0, "Strings", m_strings.get());
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import DictraTest
        Item {
            property string home: Strings.t.home
            property string language: Strings.language
            property string question: Strings.format(Strings.t.deleteConfirm, ["Ann"])
            Text { objectName: "title"; text: Strings.t.appName }
        }
    )",
        QUrl(QStringLiteral("qrc:/test/Bound.qml")));
    std::unique_ptr<QObject> root(component.create());
    QVERIFY2(root, qPrintable(component.errorString()));
    QObject *title = root->findChild<QObject *>(QStringLiteral("title"));
    QVERIFY(title);

    QCOMPARE(root->property("home").toString(), u"Home"_s);
    QCOMPARE(root->property("language").toString(), u"en"_s);
    QCOMPARE(title->property("text").toString(), u"Dictra"_s);
    QCOMPARE(root->property("question").toString(), u"Delete all chat history with Ann?"_s);

    // The comparisons follow at once, with no event loop in between, so the change must reach the
    // bindings synchronously.
    m_store->setAppLanguage(AppLanguage::zh);
    QCOMPARE(root->property("home").toString(), u"首页"_s);
    QCOMPARE(root->property("language").toString(), u"zh"_s);
    QCOMPARE(title->property("text").toString(), u"墨语匣"_s);
    QCOMPARE(root->property("question").toString(), u"删除与 Ann 的所有聊天记录？"_s);

    // Switching back shows that the bindings are still live after the first change.
    m_store->setAppLanguage(AppLanguage::en);
    QCOMPARE(title->property("text").toString(), u"Dictra"_s);
}

void tst_Strings::equalLanguageNotifiesNobody()
{
    // init stored en, so setting en again is no change and the count stays 0; the switch to zh
    // then gives exactly one signal.
    QSignalSpy spy(m_strings.get(), &Strings::languageChanged);
    m_store->setAppLanguage(AppLanguage::en);
    QCOMPARE(spy.count(), 0);
    m_store->setAppLanguage(AppLanguage::zh);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(m_strings->texts().value(u"settings"_s).toString(), u"设置"_s);
    // A key without a text comes back unchanged, with no error or empty string.
    QCOMPARE(m_strings->text(u"transcribe"_s), u"transcribe"_s);
}

void tst_Strings::formatFromQml()
{
    // Numbers coming from QML may be doubles, so whole ones must print without a fraction: 2.0
    // under %d gives 2, while 1.5 under %@ keeps its fraction.
    const QVariantList mixed { QVariant(2.0), QVariant(5), QVariant(u"x"_s), QVariant(1.5) };
    QCOMPARE(m_strings->format(u"%d|%d|%@|%@"_s, mixed), u"2|5|x|1.5"_s);
    QCOMPARE(m_strings->format(m_strings->texts().value(u"resetsInMinutes"_s).toString(), { QVariant(7.0) }),
        u"Resets in 7 min"_s);
}

// A key the table lacks shows as the key itself, as in C++, and is logged once.
void tst_Strings::unknownKeyShowsTheKey()
{
    QQmlEngine engine;
    qmlRegisterSingletonInstance("DictraTest", 1, 0, "Strings", m_strings.get());
    // The capture must exist before the component is created, since the bindings first run then
    // and log the missing keys.
    LogCapture log;
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import DictraTest
        Item {
            property string byIndex: Strings.t["transcribe"]
            property bool known: Strings.t.home !== undefined
            Text { objectName: "label"; text: Strings.t.noSuchKey }
        }
    )",
        QUrl(QStringLiteral("qrc:/test/Unknown.qml")));
    std::unique_ptr<QObject> root(component.create());
    QVERIFY2(root, qPrintable(component.errorString()));
    QObject *label = root->findChild<QObject *>(QStringLiteral("label"));
    QVERIFY(label);
    QCOMPARE(label->property("text").toString(), u"noSuchKey"_s);
    QCOMPARE(root->property("byIndex").toString(), u"transcribe"_s);
    QVERIFY(root->property("known").toBool());

    // Each switch gives the bindings reason to look the missing keys up again, yet each message
    // may appear only once in total. The count compares whole lines.
    m_store->setAppLanguage(AppLanguage::zh);
    m_store->setAppLanguage(AppLanguage::en);
    QCOMPARE(label->property("text").toString(), u"noSuchKey"_s);
    QCOMPARE(log.lines().count(u"[Strings] No text for the key \"noSuchKey\"; showing the key"_s), 1);
    QCOMPARE(log.lines().count(u"[Strings] No text for the key \"transcribe\"; showing the key"_s), 1);
}

// An empty standIn means that no key is stored as a replacement for fn. The other rows store a key
// name such as KEY_RIGHTCTRL and expect its readable form, Right Ctrl, at each place in the text
// where fn would stand.
void tst_Strings::textsNameTheKeyThatActsAsFn_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("standIn");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<QString>("permission");
    QTest::addRow("no stand-in, English")
        << u"en"_s << QString() << u"Press fn+R to auto-reply · fn+I for instruction"_s
        << u"Allow Dictra to listen for fn shortcuts and paste results."_s;
    QTest::addRow("Right Ctrl, English")
        << u"en"_s << u"KEY_RIGHTCTRL"_s
        << u"Press Right Ctrl+R to auto-reply · Right Ctrl+I for instruction"_s
        << u"Allow Dictra to listen for Right Ctrl shortcuts and paste results."_s;
    // The stored language zh has to win over the system language, which the test sets to en-US.
    QTest::addRow("Insert, Chinese") << u"zh"_s << u"KEY_INSERT"_s
                                     << u"按 Insert+R 自动回复 · Insert+I 指令回复"_s
                                     << u"允许墨语匣监听 Insert 快捷键并完成自动粘贴。"_s;
}

void tst_Strings::textsNameTheKeyThatActsAsFn()
{
    QFETCH(QString, language);
    QFETCH(QString, standIn);
    QFETCH(QString, hint);
    QFETCH(QString, permission);
    QJsonObject values { { QStringLiteral("appLanguage"), language } };
    if (!standIn.isEmpty())
        values.insert(QStringLiteral("linuxFnKey"), standIn);
    // These locals replace the members from init. They are destroyed in reverse order, so the
    // engine declared below goes before the strings object it uses, and that one before its store.
    MemoryUserDefaults defaults(values);
    MemorySecretStore secrets;
    SettingsStore::Environment environment;
    environment.backendBaseUrl = QStringLiteral("https://backend.invalid");
    environment.systemLanguages = { QStringLiteral("en-US") };
    SettingsStore store(defaults, secrets, environment);
    Strings strings(store);

    QQmlEngine engine;
    qmlRegisterSingletonInstance("DictraTest", 1, 0, "Strings", &strings);
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import DictraTest
        Item {
            property string hint: Strings.t.emptyStateHint
            property string permission: Strings.t.tutorialPermAccessibilityDesc
        }
    )",
        QUrl(QStringLiteral("qrc:/test/FnKey.qml")));
    std::unique_ptr<QObject> root(component.create());
    QVERIFY2(root, qPrintable(component.errorString()));
    QCOMPARE(root->property("hint").toString(), hint);
    QCOMPARE(root->property("permission").toString(), permission);
}

QTEST_MAIN(tst_Strings)
#include "tst_Strings.moc"
