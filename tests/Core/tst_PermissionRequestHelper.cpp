/*
 * Checks what PermissionRequestHelper logs, which alerts it shows and which settings page it opens
 * when screen recording is asked for. A case first sets up the fake permissions, alerts and
 * opener, then builds a helper over them with make() and reads back what the fakes recorded. With
 * the permission granted the page opens during the call. Without it a probe runs first, so those
 * cases wait in the event loop before they compare. init() gives every case fresh fakes and a new
 * settings store.
 */
#include "Core/PermissionRequestHelper.h"
#include "Core/SettingsStore.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "TestSupport.h"

#include <QTest>

class tst_PermissionRequestHelper : public QObject
{
    Q_OBJECT

private:
    // init() builds a new store over these two without emptying them, so they are not a clean
    // start in the way the fakes are.
    MemoryUserDefaults m_defaults;
    MemorySecretStore m_secrets;
    std::unique_ptr<SettingsStore> m_settings;
    FakeAlerts m_alerts;
    FakePermissions m_permissions;
    FakeSystemSettingsOpener m_opener;

    std::unique_ptr<PermissionRequestHelper> make(bool developmentRun)
    {
        // The context's values come back in the log lines that the cases expect: the identifier,
        // the path "/usr", and the null executable path, which is logged as "<nil>".
        return std::make_unique<PermissionRequestHelper>(m_alerts, m_permissions, m_opener, *m_settings,
            PermissionRequestHelper::Context {
                developmentRun, QStringLiteral("dictra"), QStringLiteral("/usr"), QString() });
    }

private Q_SLOTS:
    void init()
    {
        m_settings = std::make_unique<SettingsStore>(m_defaults, m_secrets, SettingsStore::Environment {});
        m_alerts = FakeAlerts();
        m_permissions = FakePermissions();
        m_opener = FakeSystemSettingsOpener();
    }

    // The fake starts out with the permission granted, so the page is already open when the call
    // returns, and the four log lines contain no probe result.
    void grantedOpensTheSettingsAtOnce()
    {
        LogCapture log;
        auto helper = make(false);
        helper->requestScreenRecording();
        QCOMPARE(m_opener.opened, QStringList { "Privacy_ScreenCapture" });
        QCOMPARE(log.lines(),
            (QStringList { "[Permissions] Requesting screen recording access",
                "[Permissions] Bundle ID: dictra", "[Permissions] Bundle path: /usr",
                "[Permissions] Executable path: <nil>" }));
        // Nothing is left waiting on this way, so a further request would be accepted.
        QVERIFY(!helper->isRequestingScreenRecording());
    }

    void secondRequestWhileWaitingDoesNothing()
    {
        // Without the permission the request stays open until its probe has answered, which gives
        // the second call something to run into.
        m_permissions.screenRecording = false;
        auto helper = make(false);
        helper->requestScreenRecording();
        QVERIFY(helper->isRequestingScreenRecording());
        helper->requestScreenRecording();
        // Runs the event loop until the page opens. The list must hold exactly one entry, so a
        // second request that had been queued up as well would show as two.
        QTRY_COMPARE(m_opener.opened, QStringList { "Privacy_ScreenCapture" });
        QVERIFY(!helper->isRequestingScreenRecording());
    }

    // Nothing on this desktop is asked for, so nothing claims it was: the log says how the
    // window list answered, then the settings open.
    void missingPermissionLogsWhatHappened_data()
    {
        QTest::addColumn<QString>("probeError");
        QTest::addColumn<QString>("probeLine");
        QTest::addRow("the window list answers")
            << QString() << "[Permissions] ScreenCaptureKit shareable content probe completed";
        // The reason travels from the fake's probe into the end of the log line. In the row above,
        // an empty reason stands for a window list that answers.
        QTest::addRow("no window list")
            << "no X server connection"
            << "[Permissions] ScreenCaptureKit shareable content probe failed: no X server connection";
    }
    void missingPermissionLogsWhatHappened()
    {
        QFETCH(QString, probeError);
        QFETCH(QString, probeLine);
        m_permissions.screenRecording = false;
        m_permissions.probeError = probeError;
        LogCapture log;
        auto helper = make(false);
        helper->requestScreenRecording();
        // The wait comes before the log is read: the probe's line is written on the way to opening
        // the page, so once the page is open all five lines are there.
        QTRY_COMPARE(m_opener.opened, QStringList { "Privacy_ScreenCapture" });
        QCOMPARE(log.lines(),
            (QStringList { "[Permissions] Requesting screen recording access",
                "[Permissions] Bundle ID: dictra", "[Permissions] Bundle path: /usr",
                "[Permissions] Executable path: <nil>", probeLine }));
    }

    // A desktop without a page that governs reading windows: the alert says so and offers no
    // settings; a request from the permission row or the tutorial says so too, and opens nothing.
    void noScreenCapturePageIsSaidPlainly_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("button");
        QTest::addRow("English")
            << "en"
            << "Auto Reply needs to read the current chat window, and no setting on this desktop allows "
               "that. Reading windows needs an X11 session (Wayland does not let applications read other "
               "windows): log in to an X11 session, then try again."
            << "OK";
        QTest::addRow("Chinese")
            << "zh"
            << "Auto Reply 需要读取当前聊天窗口内容，但此桌面没有可开启该权限的设置。读取窗口需要 X11 "
               "会话（Wayland 不允许应用读取其他窗口）：请在 X11 会话中登录后再试。"
            << "好";
    }
    void noScreenCapturePageIsSaidPlainly()
    {
        QFETCH(QString, language);
        QFETCH(QString, body);
        QFETCH(QString, button);
        // Set before the alert is asked for, since title, body and button follow the app language
        // of the settings store.
        m_settings->setAppLanguageRaw(language);
        // Tells the fake opener that this desktop lacks the page, which turns the offer to open
        // settings into a plain explanation with one button.
        m_opener.missing = QStringList { "Privacy_ScreenCapture" };
        auto helper = make(false);
        helper->showScreenRecordingRequired(QStringLiteral("Auto Reply"));
        QCOMPARE(m_alerts.shown.size(), 1);
        QCOMPARE(m_alerts.shown.first().body, body);
        QCOMPARE(m_alerts.shown.first().buttons, QStringList { button });
        QVERIFY(!helper->isRequestingScreenRecording());

        LogCapture log;
        // The second way in, a direct request, must not fail silently: it adds an alert of its
        // own, informational this time, and one log line.
        helper->requestScreenRecording();
        QCOMPARE(m_alerts.shown.size(), 2);
        QCOMPARE(m_alerts.shown.last().style, Alerts::Style::informational);
        QCOMPARE(m_alerts.shown.last().buttons, QStringList { button });
        QVERIFY(log.contains(QStringLiteral(
            "[Permissions] No settings page governs screen capture on this desktop; nothing opened")));
        // Covers both ways at once, as the opener was not reset between them.
        QVERIFY(m_opener.opened.isEmpty());
    }

    // A development run gets an explanation with a single OK before the settings open, and skips
    // the lines that log the identifier and the paths.
    void developmentRunExplainsFirst()
    {
        LogCapture log;
        auto helper = make(true);
        helper->requestScreenRecording();
        QCOMPARE(m_alerts.shown.size(), 1);
        QCOMPARE(m_alerts.shown.first().style, Alerts::Style::informational);
        QCOMPARE(m_alerts.shown.first().buttons, QStringList { "OK" });
        QCOMPARE(m_opener.opened, QStringList { "Privacy_ScreenCapture" });
        QVERIFY(!log.contains(QStringLiteral("Requesting screen recording access")));
        // Where there is no page, the alert has said how reading windows works: no second one.
        m_opener = FakeSystemSettingsOpener();
        // Replacing the opener cleared what the first request had opened, while the helper goes on
        // with the same object and sees the missing page.
        m_opener.missing = QStringList { "Privacy_ScreenCapture" };
        helper->requestScreenRecording();
        // One alert for each of the two requests. A request that also gave the no-page explanation
        // would make it three.
        QCOMPARE(m_alerts.shown.size(), 2);
        QVERIFY(m_opener.opened.isEmpty());
    }

    void requiredAlertTexts_data()
    {
        QTest::addColumn<QString>("language");
        // The index of the button the fake user presses: 0 is the first button, which opens the
        // settings, and 1 is the second, which cancels.
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<bool>("requested");
        QTest::addRow("English, open") << "en" << 0 << "Screen Recording Permission Required"
                                       << "Auto Reply needs to read the current chat window. Find Dictra in "
                                          "System Settings, turn on the toggle, then try again."
                                       << QStringList { "Open Settings", "Cancel" } << true;
        QTest::addRow("Chinese, cancel")
            << "zh" << 1 << "需要开启屏幕录制权限"
            << "Auto Reply 需要读取当前聊天窗口内容。请在系统设置中找到 Dictra，并打开右侧开关后再试。"
            << QStringList { "去开启", "取消" } << false;
    }
    void requiredAlertTexts()
    {
        QFETCH(QString, language);
        QFETCH(int, answer);
        QFETCH(QString, title);
        QFETCH(QString, body);
        QFETCH(QStringList, buttons);
        QFETCH(bool, requested);
        m_settings->setAppLanguageRaw(language);
        m_alerts.answer = answer;
        auto helper = make(false);
        helper->showScreenRecordingRequired(QStringLiteral("Auto Reply"));
        QCOMPARE(m_alerts.shown.first().style, Alerts::Style::warning);
        QCOMPARE(m_alerts.shown.first().title, title);
        QCOMPARE(m_alerts.shown.first().body, body);
        QCOMPARE(m_alerts.shown.first().buttons, buttons);
        // The permission is granted in the fake, so a request started from the alert opens the
        // page during the call and no waiting is needed. After a cancel the list stays empty.
        QCOMPARE(!m_opener.opened.isEmpty(), requested);
    }
};

QTEST_GUILESS_MAIN(tst_PermissionRequestHelper)
#include "tst_PermissionRequestHelper.moc"
