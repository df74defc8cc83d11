#include "App/AppState.h"
#include "Contacts/ContactsTabState.h"
#include "Core/SettingsStore.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Services/WeChat/ChatAppTemplateStore.h"
#include "Services/WeChat/ChatStore.h"
#include "Services/WeChat/ReplySessionStore.h"

#include <QFile>
#include <QJsonDocument>
#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

QStringList g_warnings;
QtMessageHandler g_previous = nullptr;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg || type == QtCriticalMsg)
        g_warnings.append(message);
    g_previous(type, context, message);
}

ChatContact fixture(const QString &name, const QString &key, int hour)
{
    ChatContact c;
    c.id = QUuid::createUuid();
    c.name = name;
    c.conversationKey = key;
    c.appName = QStringLiteral("WeChat");
    c.lastUpdated = QDateTime(QDate(2025, 3, 1), QTime(hour, 0), Qt::UTC);
    const QDateTime at = c.lastUpdated;
    c.messages = { WeChatMessage::make(QStringLiteral("other"), QStringLiteral("see you at five"), QStringLiteral("9:00"),
                       MessageType::text, at),
        WeChatMessage::make(QStringLiteral("me"), QStringLiteral("ok"), QString(), MessageType::text, at.addSecs(1)) };
    return c;
}

} // namespace

// The tab as a user opens it: it loads in both languages without a single QML warning and
// shows the stored contacts and the selected conversation.
class tst_ContactsTab : public QObject
{
    Q_OBJECT

    MemoryUserDefaults m_defaults;
    MemorySecretStore m_secrets;

    static QString text(QObject *root, const char *name)
    {
        QObject *item = root->findChild<QObject *>(QString::fromLatin1(name));
        return item ? item->property("text").toString() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
    }

private Q_SLOTS:
    void initTestCase()
    {
        UserDefaults::install(&m_defaults);
        SecretStore::install(&m_secrets);
        // The module registers its types on first use; what it says then is not the tab's.
        QQmlEngine warmUp;
        warmUp.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent module(&warmUp);
        module.setData("import QtQuick\nimport Dictra\nQtObject {}", QUrl());
        std::unique_ptr<QObject> object(module.create());
        QVERIFY2(object, qPrintable(module.errorString()));
        g_previous = qInstallMessageHandler(collect);
    }

    void loads_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("countText");
        QTest::addRow("en") << AppLanguage::en << QStringLiteral("2 messages");
        QTest::addRow("zh") << AppLanguage::zh << QStringLiteral("2 条消息");
    }

    void loads()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, countText);
        SettingsStore::shared().setAppLanguage(language);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("chats")));
        ChatContact ann = fixture(QStringLiteral("Ann"), QStringLiteral("wx:ann"), 8);
        ChatContact zoe = fixture(QStringLiteral("Zoë"), QString(), 7);
        ConversationItem question;
        question.id = QStringLiteral("q1");
        question.type = ConversationItemType::question;
        question.content = QStringLiteral("Where to eat?");
        question.capturedAt = zoe.lastUpdated;
        zoe.contextItems = { question };
        for (const ChatContact &c : { ann, zoe }) {
            QFile f(dir.path() + QStringLiteral("/chats/") + ChatStore::storageFilename(c));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QJsonDocument(c.toJson()).toJson());
        }
        AppState app;
        ChatStore chats(dir.path());
        ReplySessionStore sessions(dir.path());
        ChatAppTemplateStore templates(dir.path());
        ContactsTabState::setSources({ &app, &chats, &sessions, &templates });

        g_warnings.clear();
        {
            QQmlEngine engine;
            engine.addImportPath(QStringLiteral("qrc:/"));
            QQmlComponent component(&engine);
            component.setData("import QtQuick\nimport QtQuick.Window\nimport Dictra\n"
                              "Window { width: 580; height: 560; visible: true\n"
                              "  ContactsTab { objectName: \"tab\"; anchors.fill: parent } }",
                QUrl());
            std::unique_ptr<QObject> window(component.create());
            QVERIFY2(window, qPrintable(component.errorString()));
            QObject *tab = window->findChild<QObject *>(QStringLiteral("tab"));
            QVERIFY(tab);
            auto *state = tab->property("tab").value<ContactsTabState *>();
            QVERIFY(state);
            QCOMPARE(state->contacts().size(), 2);
            QVERIFY(window->findChild<QQuickItem *>(QStringLiteral("emptyState"))->isVisible());

            state->model()->selectContact(QStringLiteral("wx:ann"));
            QTRY_COMPARE_WITH_TIMEOUT(text(window.get(), "headerName"), QStringLiteral("Ann"), 2000);
            QCOMPARE(text(window.get(), "headerCount"), countText);
            QVERIFY(!window->findChild<QQuickItem *>(QStringLiteral("emptyState"))->isVisible());

            state->model()->selectContact(QStringLiteral("Zoë"));
            app.setWechatStatus(AppEnums::WeChatStatus::replying);
            QVERIFY(window->findChild<QQuickItem *>(QStringLiteral("statusBar"))->isVisible());
            state->model()->toggleManaging();
            state->model()->toggleSelectAllFiltered();
            QTest::qWait(50);
        }
        ContactsTabState::setSources({});
        QVERIFY2(g_warnings.isEmpty(), qPrintable(g_warnings.join(QLatin1Char('\n'))));
    }
};

QTEST_MAIN(tst_ContactsTab)
#include "tst_ContactsTab.moc"
