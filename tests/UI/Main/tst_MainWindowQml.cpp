#include "App/Account/AuthState.h"
#include "App/Dictation/AppState.h"
#include "Core/SettingsStore.h"
#include "MainWindowFakes.h"
#include "MainWindowFixture.h"
#include "Platform/DesktopLauncher.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/Fake/FakeReachability.h"
#include "Platform/Permissions.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "QuickClick.h"
#include "QuickObjects.h"
#include "SharedSettings.h"
#include "Utils/Network.h"
#include "Utils/ResourceLocator.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

namespace {
QStringList qmlWarnings;
QtMessageHandler previousHandler = nullptr;

void collectWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const bool fromQml = QString::fromUtf8(context.file ? context.file : "").contains(QLatin1String(".qml"))
        || message.contains(QLatin1String(".qml")) || message.contains(QLatin1String("qrc:/"));
    if (type != QtDebugMsg && type != QtInfoMsg && fromQml)
        qmlWarnings.append(message);
    if (previousHandler)
        previousHandler(type, context, message);
}
} // namespace

// The whole window loaded as the program loads it, over fake platform services: the sign-in
// view, then the home view in the same window after sign-in, every part of it shown in both
// languages, and not one QML warning on the way.
class tst_MainWindowQml : public QObject
{
    Q_OBJECT

    MainWindowFakes m_fakes;
    std::unique_ptr<SharedSettings> m_settings;
    std::unique_ptr<MainWindowFixture> m_services;

    static QList<QObject *> all(QObject *root) { return QuickObjects::all(root); }
    static QObject *find(QObject *root, const char *name)
    {
        for (QObject *object : all(root))
            if (object->objectName() == QLatin1String(name))
                return object;
        return nullptr;
    }
    static QStringList texts(QObject *root)
    {
        QStringList found;
        for (QObject *child : all(root)) {
            const QVariant t = child->property("text");
            if (t.isValid() && t.metaType().id() == QMetaType::QString && !t.toString().isEmpty()) {
                const auto *item = qobject_cast<QQuickItem *>(child);
                if (!item || item->isVisible())
                    found.append(t.toString());
            }
        }
        return found;
    }
    static QString contentName(QObject *window)
    {
        QObject *loader = find(window, "rootContent");
        auto *item = loader ? loader->property("item").value<QObject *>() : nullptr;
        return item ? item->objectName() : QString();
    }
    static void click(QQuickWindow *window, QObject *target)
    {
        auto *item = qobject_cast<QQuickItem *>(target);
        QVERIFY(item);
        QCOMPARE(item->window(), window);
        const QString missed = QuickClick::click(item);
        QVERIFY2(missed.isEmpty(), qPrintable(missed));
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (ResourceLocator::path(QStringLiteral("environment"), QStringLiteral("json")).isEmpty())
            QSKIP("the checkout's resources are not beside this build");
        m_settings = std::make_unique<SharedSettings>(m_fakes.defaults, m_fakes.secrets);
        m_fakes.permissions.screenRecording = false;
        m_fakes.reachability.online = false;
        SettingsStore::shared().setAppLanguage(AppLanguage::en);
        // The tutorial has been seen: this test looks at the window beneath it.
        m_fakes.defaults.setValue(QStringLiteral("dictra.onboarding.completed.v1"), true);
        m_services = std::make_unique<MainWindowFixture>(m_fakes, SettingsStore::shared());
        previousHandler = qInstallMessageHandler(collectWarnings);
    }
    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

    void wholeWindow()
    {
        showEverything();
        // Also what the views say while they are torn down.
        QVERIFY2(qmlWarnings.isEmpty(), qPrintable(qmlWarnings.join(QLatin1Char('\n'))));
    }

private:
    void showEverything()
    {
        QQmlApplicationEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/"));
        engine.load(QUrl(QStringLiteral("qrc:/Dictra/UI/Main/MainWindow.qml")));
        QCOMPARE(engine.rootObjects().size(), 1);
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().first());
        QVERIFY(window);
        QCOMPARE(window->title(), QStringLiteral("Dictra"));
        QCOMPARE(window->size(), QSize(580, 620));
        QCOMPARE(window->minimumSize(), QSize(480, 500));
        QVERIFY(QTest::qWaitForWindowExposed(window));

        // A new user sees the sign-in view.
        QVERIFY(!AuthState::shared().isAuthenticated());
        QCOMPARE(contentName(window), QStringLiteral("authView"));
        // A desktop without a network settings tool (openbox alone).
        m_fakes.opener.missing = QStringList { QStringLiteral("Network") };

        // Signing in swaps the content in the same window.
        AuthSession session;
        session.accessToken = QStringLiteral("at-qml");
        session.expiresAt = QDateTime::currentDateTimeUtc().addDays(1);
        session.tokenType = QStringLiteral("bearer");
        session.user.id = QStringLiteral("ann@example.com");
        session.user.email = QStringLiteral("ann@example.com");
        AuthState::shared().apply(session);
        QTRY_COMPARE(contentName(window), QStringLiteral("homeView"));
        QCOMPARE(engine.rootObjects().first(), window);

        QObject *avatar = find(window, "avatarText");
        QVERIFY(avatar);
        QCOMPARE(avatar->property("text").toString(), QStringLiteral("A"));
        QTRY_VERIFY(texts(window).contains(QStringLiteral("API Key not configured")));
        const QStringList english = texts(window);
        for (const char *expected : { "Home", "AutoChat", "English", "Dictra", "Make replies easier",
                 "MODEL PROVIDER", "KEYBOARD SHORTCUTS", "Voice to Text", "Auto Reply", "Accessibility",
                 "Screen Recording", "Network", "Chrome", "Bailian" })
            QVERIFY2(english.contains(QString::fromUtf8(expected)),
                qPrintable(
                    QString::fromUtf8(expected) + QStringLiteral(" in ") + english.join(QLatin1Char('|'))));

        // Everything that opens: the configuration section, a shortcut row, the banner, the
        // status card, the popover, the built-in usage, the contacts tab.
        click(window, find(window, "gearButton"));
        QTRY_VERIFY(find(window, "apiKeyField"));
        // A key typed into the field is stored, whole, when its edit ends.
        auto *keyField = qobject_cast<QQuickItem *>(find(window, "apiKeyField"));
        QTRY_VERIFY(keyField->isVisible());
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        keyField->forceActiveFocus();
        QTRY_VERIFY(keyField->hasActiveFocus());
        for (const char c : QByteArrayLiteral("sk-9d2e1"))
            QTest::keyClick(window, c);
        QTest::keyClick(window, Qt::Key_Return);
        QCOMPARE(m_fakes.secrets.items().value(QStringLiteral("bailianApiKey")), QStringLiteral("sk-9d2e1"));
        // (below the fold of the scrolled page: tapped as the header's click does)
        QVERIFY(QMetaObject::invokeMethod(find(window, "shortcutRow"), "tapped"));
        QTRY_VERIFY(find(window, "promptEditor"));
        // Where the account button rests while no banner shows.
        const auto accountButtonPlace = [&] {
            auto *button = qobject_cast<QQuickItem *>(find(window, "accountButton"));
            return button ? button->mapToScene(QPointF(0, 0)) : QPointF(-1, -1);
        };
        const QPointF accountButtonAtRest = accountButtonPlace();
        QVERIFY(accountButtonAtRest != QPointF(-1, -1));
        AppState::shared().setShowNetworkError(true);
        AppState::shared().setStatus(AppStatus::error(QStringLiteral("Speech failed")));
        QTRY_VERIFY(texts(window).contains(QStringLiteral("No Internet Connection")));
        QVERIFY(texts(window).contains(QStringLiteral("Speech failed")));
        // Nothing here opens the network settings: neither the banner nor the footer offers
        // them, and both say so.
        QVERIFY(!qobject_cast<QQuickItem *>(find(window, "bannerSettingsButton"))->isVisible());
        QVERIFY(!texts(window).contains(QStringLiteral("Open System Settings")));
        QVERIFY(texts(window).contains(
            QStringLiteral("This desktop has no network settings that Dictra can open.")));
        // Its body says what to check without sending the user to settings that do not exist.
        const auto bannerBody = [&] { return find(window, "bannerBody")->property("text").toString(); };
        QCOMPARE(bannerBody(),
            QStringLiteral(
                "Your computer is not connected to the Internet. Please check that its network cable is "
                "plugged in or that it is connected to a Wi-Fi network."));
        QObject *networkItem = find(window, "permNetwork");
        QVERIFY(networkItem);
        QVERIFY(!networkItem->property("link").toBool());
        QCOMPARE(networkItem->property("unavailableText").toString(),
            QStringLiteral("This desktop has no network settings that Dictra can open."));
        SettingsStore::shared().setProvider(Provider::dictra);
        QTRY_VERIFY(texts(window).contains(QStringLiteral("5-HOUR USAGE")));

        // Both languages, live.
        SettingsStore::shared().setAppLanguage(AppLanguage::zh);
        QTRY_VERIFY(texts(window).contains(QStringLiteral("首页")));
        const QStringList chinese = texts(window);
        for (const char *expected : { "智能聊天", "中文", "墨语匣", "模型服务商", "快捷键", "语音转文字",
                 "辅助功能", "屏幕录制", "网络", "Chrome 插件", "没有互联网连接", "五小时用量", "官方内置" })
            QVERIFY2(chinese.contains(QString::fromUtf8(expected)), expected);
        QVERIFY(!chinese.contains(QStringLiteral("Home")));
        QCOMPARE(bannerBody(),
            QStringLiteral("您的计算机未连接到互联网。请检查网线是否已插好，或是否已连接到 Wi-Fi 网络。"));

        click(window, find(window, "bannerDismiss"));
        QTRY_VERIFY(!AppState::shared().showNetworkError());
        // The banner slides away and the top bar moves up: click it where it comes to rest.
        QTRY_VERIFY(!find(window, "networkBanner"));
        QTRY_COMPARE(accountButtonPlace(), accountButtonAtRest);
        click(window, find(window, "accountButton"));
        QTRY_VERIFY(find(window, "accountPopover")->property("opened").toBool());
        QTRY_VERIFY(texts(window).contains(QStringLiteral("ann@example.com")));
        click(window, find(window, "menuTutorial"));
        QTRY_VERIFY(find(window, "tutorialSkip"));
        click(window, find(window, "tutorialSkip"));
        QTRY_VERIFY(!find(window, "tutorialSkip"));

        AppState::shared().setSelectedTab(MainTab::autoChat); // as a reply flow does
        QTRY_VERIFY(find(window, "contactsTab"));
        SettingsStore::shared().setAppLanguage(AppLanguage::en);
        click(window, find(window, "tabHome"));
        QTRY_COMPARE(AppState::shared().selectedTab(), MainTab::home);
        QTRY_VERIFY(find(window, "homeScroll"));

        // Signing out brings the sign-in view back into the same window.
        AuthState::shared().clearSession();
        QTRY_COMPARE(contentName(window), QStringLiteral("authView"));
        QCOMPARE(engine.rootObjects().first(), window);
        // The views' account checks end before what they report to goes.
        QTRY_COMPARE_WITH_TIMEOUT(Network::requestsInFlight(), 0, 30000);
    }
};

QTEST_MAIN(tst_MainWindowQml)
#include "tst_MainWindowQml.moc"
