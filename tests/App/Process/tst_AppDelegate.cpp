// The application delegate against recording fakes: the launch and quit order, the permission
// checks, the icon, the tray menu and its window actions, and the update alert.
#include "App/Dictation/AppState.h"
#include "App/Process/AppDelegate.h"
#include "Platform/Fake/FakeDesktop.h"
#include "ShellFakes.h"
#include "VirtualClock.h"

#include <QGuiApplication>
#include <QTest>
#include <QWindow>

#include <memory>

namespace {
// Runs the application delegate against fakes that write their calls into one shared journal, so a
// case can check the order of calls across services, desktop, tray item and floating windows.
// init() builds a fresh set before each case; the case adjusts the fakes, gets a delegate from
// makeDelegate(), drives it and compares the journal, the alerts or the windows. Constructing the
// delegate already writes an entry, so cases about a later step clear the journal first. The
// delayed policy step is driven by the virtual clock, while the permission explanation is awaited
// on the real event loop.
const QString svgIcon = QStringLiteral("/bundle/share/dictra/dictra.svg");
const QString pngIcon = QStringLiteral("/bundle/share/dictra/dictra.png");
} // namespace

class tst_AppDelegate : public QObject
{
    Q_OBJECT

    std::unique_ptr<Journal> m_journal;
    std::unique_ptr<AppState> m_appState;
    std::unique_ptr<RecordingServices> m_services;
    std::unique_ptr<RecordingDesktop> m_desktop;
    std::unique_ptr<RecordingStatusItem> m_statusItem;
    std::unique_ptr<RecordingFloatingWindows> m_floating;
    std::unique_ptr<FakePermissions> m_permissions;
    std::unique_ptr<FakeAlerts> m_alerts;
    std::unique_ptr<VirtualClock> m_clock;
    QStringList m_resources; // what findResource finds
    // Handed over while makeDelegate() runs, so a case sets it before that call. m_resources
    // differs: the lookup reads it each time it is called.
    bool m_developmentRun = true;

    std::unique_ptr<AppDelegate> makeDelegate()
    {
        // The delegate is given the fixture's own fakes, which stay owned here. Each case keeps
        // its delegate in a local variable, so it is gone before init() replaces them. The braces
        // fill the members by position, so the order here must match the declarations of
        // Collaborators and Launch.
        return std::make_unique<AppDelegate>(AppDelegate::Collaborators {
            *m_appState,
            *m_services,
            *m_desktop,
            *m_statusItem,
            *m_floating,
            *m_permissions,
            *m_alerts,
            *m_clock,
            AppDelegate::Launch {
                m_developmentRun,
                QStringLiteral("/bundle"),
                [this](const QString &name, const QString &extension) {
                    // The name "dictra" with the extension "png" gives
                    // "/bundle/share/dictra/dictra.png", which is pngIcon. A path that m_resources
                    // does not list comes back as a null string, meaning not found.
                    const QString path = QStringLiteral("/bundle/share/dictra/") + name + u'.' + extension;
                    return m_resources.contains(path) ? path : QString();
                },
            },
        });
    }

    // Every window of earlier cases is gone.
    static void closeAllWindows() { qDeleteAll(QGuiApplication::topLevelWindows()); }

private Q_SLOTS:
    // Qt Test calls this before every case and every data row, so no row sees the journal,
    // settings or selected tab of the one before.
    void init()
    {
        closeAllWindows();
        // The journal comes first because the recorders built below are given a reference to it.
        m_journal = std::make_unique<Journal>();
        m_appState = std::make_unique<AppState>();
        m_services = std::make_unique<RecordingServices>(*m_journal);
        m_desktop = std::make_unique<RecordingDesktop>(*m_journal);
        m_statusItem = std::make_unique<RecordingStatusItem>(*m_journal);
        m_floating = std::make_unique<RecordingFloatingWindows>(*m_journal);
        m_permissions = std::make_unique<FakePermissions>();
        m_alerts = std::make_unique<FakeAlerts>();
        m_clock = std::make_unique<VirtualClock>();
        m_resources = { svgIcon, pngIcon };
        m_developmentRun = true;
    }
    void cleanup()
    {
        // The case has returned by now, so windows on its stack have already left Qt's list and
        // only windows on the heap can remain. Calling this inside a case that holds a QWindow on
        // its stack would delete that window twice.
        closeAllWindows();
        m_journal.reset(); // removes its log sink
    }

    // A desktop without kinds of application (Linux) gets no policy lines: they would read
    // like a fault on every start. The set itself stays harmless.
    void noPolicyLinesWithoutActivationPolicies()
    {
        m_desktop->hasPolicy = false;
        // Capture starts before the delegate exists, so a policy line logged at any point would
        // land in the journal and fail the exact comparison below.
        m_journal->captureLog();
        auto delegate = makeDelegate();
        delegate->applicationWillFinishLaunching();
        QCOMPARE(m_journal->entries,
            (QStringList { QStringLiteral("setQuitOnLastWindowClosed false"), QStringLiteral("startLogger"),
                QStringLiteral("setActivationPolicy 0") }));
    }

    void launchRunsEveryStepInOrder_data()
    {
        QTest::addColumn<bool>("keepAlive");
        QTest::addRow("Bluetooth keep-alive on: the engine is warmed") << true;
        QTest::addRow("keep-alive off: the audio engine is never touched") << false;
    }
    void launchRunsEveryStepInOrder()
    {
        QFETCH(bool, keepAlive);
        // Set before the launch, because the delegate asks for the setting during
        // applicationDidFinishLaunching().
        m_services->keepAlive = keepAlive;
        m_journal->captureLog();
        auto delegate = makeDelegate();
        delegate->applicationWillFinishLaunching();
        delegate->applicationDidFinishLaunching();

        // Calls and log lines share one list, so the position of each log line is checked too. The
        // icon is the PNG although the SVG is also present. The updater's reason is the one for a
        // development run, which init() sets. No permission line is listed, so the case also
        // relies on a fresh FakePermissions giving the launch nothing to report.
        QStringList expected {
            QStringLiteral("setQuitOnLastWindowClosed false"),
            QStringLiteral("startLogger"),
            QStringLiteral("log: [AppDelegate] willFinishLaunching — current policy: 2 (0=regular, "
                           "1=accessory, 2=prohibited)"),
            QStringLiteral("setActivationPolicy 0"),
            QStringLiteral("log: [AppDelegate] willFinishLaunching — policy after set: 0"),
            QStringLiteral("activate"),
            QStringLiteral("log: [AppDelegate] Setting app icon..."),
            QStringLiteral("log: [AppDelegate] Bundle path: /bundle"),
            QStringLiteral("setIcon ") + pngIcon,
            QStringLiteral("log: [AppDelegate] App icon set from: ") + pngIcon,
            QStringLiteral("takeOverKeyMapping"),
            QStringLiteral("statusItem.show"),
            QStringLiteral("setKeepWindowsReachable false"),
            QStringLiteral("log: [Updater] Updater disabled for this launch: ")
                + AppDelegate::updaterConfigurationError(true, AppLanguage::en),
            QStringLiteral("createOverlayController"),
            QStringLiteral("startObserving"),
            QStringLiteral("setupPasteTargetPromptObserver"),
            QStringLiteral("setupEscMonitor"),
            QStringLiteral("startBrowserBridge"),
            QStringLiteral("startExtensionManager"),
            QStringLiteral("startKeyListener"),
            QStringLiteral("bluetoothKeepAlive"),
        };
        // "bluetoothKeepAlive" is the question itself and is recorded in both rows. With the
        // setting off, the next entry is already the language detection; an audio call in between
        // would fail the comparison.
        if (keepAlive)
            expected << QStringLiteral("warmUpAudio");
        expected << QStringLiteral("detectLanguageIfNeeded");
        QCOMPARE(m_journal->entries, expected);

        // The deferred step: the policy is set once more half a second later.
        m_journal->entries.clear();
        // The clock has not moved since the launch, so 499 ms must leave the step waiting and one
        // more must run it: 499 + 1 = 500. Log capture is still on, so the repeated set must also
        // log nothing.
        m_clock->advance(499);
        QVERIFY(m_journal->entries.isEmpty());
        m_clock->advance(1);
        QCOMPARE(m_journal->entries, QStringList { QStringLiteral("setActivationPolicy 0") });
    }

    void closingTheLastWindowKeepsRunning()
    {
        // Neither launch call is made: the constructor alone must switch the setting off. Left on,
        // Qt would end the program when its last window closes, though the tray item is meant to
        // keep it reachable.
        auto delegate = makeDelegate();
        QCOMPARE(m_journal->entries, QStringList { QStringLiteral("setQuitOnLastWindowClosed false") });
    }

    // The key mapping comes back after the bridge has stopped and before the key listener stops;
    // what the stores could not write is written last, when nothing adds to them any more.
    void terminateRunsSevenStepsInOrder()
    {
        auto delegate = makeDelegate();
        delegate->applicationWillFinishLaunching();
        delegate->applicationDidFinishLaunching();
        // Drops the launch entries. Capture starts only after this, so the list below holds
        // nothing but the shutdown.
        m_journal->entries.clear();
        m_journal->captureLog();
        delegate->applicationWillTerminate();
        // Each step is a log line followed by its call, so if a step hangs, the last line in the
        // log names it. Swapping the two within a pair fails the case as much as swapping two
        // steps.
        QCOMPARE(m_journal->entries,
            (QStringList {
                QStringLiteral("log: [AppDelegate] Stopping the browser-extension manager"),
                QStringLiteral("stopExtensionManager"),
                QStringLiteral("log: [AppDelegate] Stopping the browser bridge"),
                QStringLiteral("stopBrowserBridge"),
                QStringLiteral("log: [AppDelegate] Restoring the user's key mapping"),
                QStringLiteral("restoreKeyMapping"),
                QStringLiteral("log: [AppDelegate] Stopping the key listener"),
                QStringLiteral("stopKeyListener"),
                QStringLiteral("log: [AppDelegate] Tearing down the audio engine"),
                QStringLiteral("teardownAudioEngine"),
                QStringLiteral("log: [AppDelegate] Stopping the observation loop"),
                QStringLiteral("stopObserving"),
                QStringLiteral("log: [AppDelegate] Saving what could not be saved before"),
                QStringLiteral("saveUnsavedRecords"),
            }));
    }

    void iconLookup_data()
    {
        QTest::addColumn<QStringList>("resources");
        QTest::addColumn<bool>("pictureLoads");
        QTest::addColumn<QStringList>("expected");
        // Each row writes its expected entries as one string and splits it at '|'. The head ends
        // in '|' so that whatever a row appends starts a new entry; no entry may itself contain
        // that character.
        const QString head = QStringLiteral(
            "log: [AppDelegate] Setting app icon...|log: [AppDelegate] Bundle path: /bundle|");
        QTest::addRow("the picture") << QStringList { svgIcon, pngIcon } << true
                                     << QString(head + u"setIcon " + pngIcon
                                            + u"|log: [AppDelegate] App icon set from: " + pngIcon)
                                            .split(u'|');
        // The file is found and handed to the desktop, so "setIcon" is still recorded; only the
        // line after it changes from success to the warning.
        QTest::addRow("a picture that makes no image: the warning")
            << QStringList { svgIcon, pngIcon } << false
            << QString(head + u"setIcon " + pngIcon + u"|log: [AppDelegate] WARNING: No icon found!")
                   .split(u'|');
        // No "setIcon" entry is expected here: the SVG is not offered to the desktop as a
        // substitute for the PNG.
        QTest::addRow("the drawing alone: the warning")
            << QStringList { svgIcon } << true
            << QString(head + u"log: [AppDelegate] WARNING: No icon found!").split(u'|');
        QTest::addRow("nothing: the warning")
            << QStringList {} << true
            << QString(head + u"log: [AppDelegate] WARNING: No icon found!").split(u'|');
    }
    void iconLookup()
    {
        QFETCH(QStringList, resources);
        QFETCH(bool, pictureLoads);
        QFETCH(QStringList, expected);
        m_resources = resources;
        if (!pictureLoads)
            m_desktop->brokenIcons << pngIcon;
        auto delegate = makeDelegate();
        // Removes the entry the constructor wrote, since the expected lists begin with the first
        // line of setAppIcon().
        m_journal->entries.clear();
        m_journal->captureLog();
        delegate->setAppIcon();
        QCOMPARE(m_journal->entries, expected);
    }

    void permissionChecks_data()
    {
        QTest::addColumn<bool>("accessibility");
        QTest::addColumn<bool>("screenRecording");
        QTest::addColumn<bool>("developmentRun");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("explained");
        QTest::addRow("both granted: silent") << true << true << true << QStringList {} << false;
        // The only row that expects an alert. A missing screen recording permission is merely
        // logged, with wording that depends on whether this is a development run.
        QTest::addRow("no keyboard access (Wayland, no XTest)")
            << false << true << false
            << QStringList { QStringLiteral("log: [App] Accessibility permission requested") } << true;
        QTest::addRow("screen reading missing, development run")
            << true << false << true
            << QStringList { QStringLiteral(
                   "log: [App] Screen recording permission not requested for command-line launch") }
            << false;
        QTest::addRow("screen reading missing, installed run")
            << true << false << false
            << QStringList { QStringLiteral(
                   "log: [App] Screen recording permission missing; wait for user action") }
            << false;
    }
    void permissionChecks()
    {
        QFETCH(bool, accessibility);
        QFETCH(bool, screenRecording);
        QFETCH(bool, developmentRun);
        QFETCH(QStringList, lines);
        QFETCH(bool, explained);
        m_permissions->accessibility = accessibility;
        m_permissions->screenRecording = screenRecording;
        m_developmentRun = developmentRun;
        auto delegate = makeDelegate();
        m_journal->captureLog();
        // Called without applicationWillFinishLaunching(), so the permission lines must come from
        // this half of the launch.
        delegate->applicationDidFinishLaunching();
        QStringList logged;
        for (const QString &entry : m_journal->entries) {
            // The closing bracket matters: "log: [AppDelegate] ..." does not match, so only the
            // lines tagged [App] are compared and the other launch steps are ignored.
            if (entry.startsWith(QLatin1String("log: [App] ")))
                logged << entry;
        }
        QCOMPARE(logged, lines);
        // The explanation never holds up the launch: it comes after the last step.
        QVERIFY(m_alerts->shown.isEmpty());
        // The event loop runs for the first time here. m_clock is not advanced, so the explanation
        // has to arrive through the loop alone. The wait ends as soon as one alert is there, and
        // five seconds is only the limit for a slow machine.
        if (explained)
            QTRY_COMPARE_WITH_TIMEOUT(m_alerts->shown.size(), 1, 5000);
        else
            QTest::qWait(20); // time for an explanation that should not come
        QCOMPARE(m_alerts->shown.size(), explained ? 1 : 0);
        if (explained) {
            QCOMPARE(m_alerts->shown[0].title, QStringLiteral("Dictra cannot use the keyboard here"));
            QVERIFY(m_alerts->shown[0].body.contains(QLatin1String("Wayland")));
            QCOMPARE(m_alerts->shown[0].buttons, QStringList { QStringLiteral("OK") });
            // Once per launch.
            delegate->checkAccessibilityPermission();
            // The permission is still missing, so only the delegate's memory of having explained
            // it prevents a second alert. The wait gives a queued one time to show up before the
            // count.
            QTest::qWait(20);
            QCOMPARE(m_alerts->shown.size(), 1);
        }
    }

    void updaterReason_data()
    {
        QTest::addColumn<bool>("developmentRun");
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("reason");
        QTest::addRow("development run")
            << true << AppLanguage::en
            << QStringLiteral("Dictra is running from its build folder, which is never updated. Install it "
                              "(cmake --install build-app) or install its package, and update that copy "
                              "through the package manager.");
        QTest::addRow("installed run")
            << false << AppLanguage::en
            << QStringLiteral("Dictra is updated by your system's package manager, not by itself.");
        QTest::addRow("installed run, Chinese")
            << false << AppLanguage::zh << QStringLiteral("Dictra 由系统的包管理器更新，不会自行更新。");
    }
    void updaterReason()
    {
        QFETCH(bool, developmentRun);
        QFETCH(AppLanguage, language);
        QFETCH(QString, reason);
        m_developmentRun = developmentRun;
        m_services->language = language;
        auto delegate = makeDelegate();
        // The member function answers in the language of the services. The static overload used
        // below takes the run kind and language as arguments, which lets the test ask for the
        // English text in the Chinese row.
        QCOMPARE(delegate->updaterConfigurationError(), reason);

        // The launch logs it in English; "Check for Updates..." shows it.
        m_journal->captureLog();
        delegate->setupUpdater();
        QCOMPARE(m_journal->entries.last(),
            QStringLiteral("log: [Updater] Updater disabled for this launch: ")
                + AppDelegate::updaterConfigurationError(developmentRun, AppLanguage::en));
        // The menu has to be set up before choose() can find an entry in it. Its title is the
        // English one in the Chinese row as well; only the alert is translated.
        delegate->setupTrayMenu();
        QVERIFY(m_statusItem->choose(QStringLiteral("Check for Updates...")));
        // Checked without running the event loop: unlike the permission explanation, this alert
        // must be there when the menu action returns.
        QCOMPARE(m_alerts->shown.size(), 1);
        QCOMPARE(m_alerts->shown[0].title,
            language == AppLanguage::en ? QStringLiteral("Updates require a packaged app")
                                        : QStringLiteral("更新需要安装版应用"));
        QCOMPARE(m_alerts->shown[0].body, reason);
        QCOMPARE(m_alerts->shown[0].buttons.size(), 1);
    }

    void trayMenuEntries()
    {
        auto delegate = makeDelegate();
        delegate->setupTrayMenu();
        QCOMPARE(m_statusItem->symbol, QStringLiteral("mic.fill"));
        QCOMPARE(m_statusItem->description, QStringLiteral("Dictra"));
        QStringList titles, keys;
        for (const StatusItem::Entry &entry : m_statusItem->menu) {
            titles << entry.title;
            keys << entry.key;
            // An action must be present exactly when the entry is no separator. This catches both
            // a dead menu item and a separator that could be triggered.
            QCOMPARE(bool(entry.action), !entry.isSeparator());
        }
        // The empty title is the separator before "Quit". Its place in the list lines up with the
        // fourth comma-separated gap in the keys below, where "Show" and "Check for Updates..."
        // have no shortcut either.
        QCOMPARE(titles,
            (QStringList { QStringLiteral("Show"), QStringLiteral("AutoChat"), QStringLiteral("Settings"),
                QStringLiteral("Check for Updates..."), QString(), QStringLiteral("Quit") }));
        QCOMPARE(keys,
            (QStringList { QString(), QStringLiteral("h"), QStringLiteral(","), QString(), QString(),
                QStringLiteral("q") }));
    }

    void trayMenuActions_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("selectsAutoChat");
        QTest::addRow("Show") << QStringLiteral("Show") << false;
        QTest::addRow("AutoChat selects the tab") << QStringLiteral("AutoChat") << true;
        QTest::addRow("Settings") << QStringLiteral("Settings") << false;
    }
    void trayMenuActions()
    {
        QFETCH(QString, title);
        QFETCH(bool, selectsAutoChat);
        // The two windows to be skipped are created before the main one, so a lookup that simply
        // took the first top-level window would pick the wrong one. The overlay has a title, so
        // having a title is not enough to be chosen; its flags set it apart.
        QWindow untitled;
        QWindow overlay;
        overlay.setTitle(QStringLiteral("overlay"));
        overlay.setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        QWindow main;
        main.setTitle(QStringLiteral("Dictra"));
        auto delegate = makeDelegate();
        delegate->setupTrayMenu();
        m_journal->entries.clear();

        QVERIFY(m_statusItem->choose(title));
        // A fresh AppState starts on the home tab, so "Show" and "Settings" must leave the
        // selection alone and only "AutoChat" may change it.
        QCOMPARE(m_appState->selectedTab(), selectsAutoChat ? MainTab::autoChat : MainTab::home);
        // The untitled window and the floating one are passed over.
        QCOMPARE(m_journal->entries,
            (QStringList { QStringLiteral("activate"), QStringLiteral("bringForward Dictra") }));
        QVERIFY(main.isVisible());
        QVERIFY(!untitled.isVisible());
        QVERIFY(!overlay.isVisible());
    }

    void showMainWindowWithoutOneOnlyActivates()
    {
        // A window without a title does not count as the main one, so the program is activated but
        // no "bringForward" follows.
        QWindow untitled;
        auto delegate = makeDelegate();
        m_journal->entries.clear();
        delegate->showMainWindow();
        QCOMPARE(m_journal->entries, QStringList { QStringLiteral("activate") });
    }

    void quitFromTheMenu()
    {
        auto delegate = makeDelegate();
        delegate->setupTrayMenu();
        m_journal->entries.clear();
        QVERIFY(m_statusItem->choose(QStringLiteral("Quit")));
        // The menu only asks the desktop to quit. None of the shutdown steps appears here, because
        // they belong to applicationWillTerminate().
        QCOMPARE(m_journal->entries, QStringList { QStringLiteral("quit") });
    }

    void withoutTrayWindowsStayReachable()
    {
        // Set before setupTrayMenu(), which must then ask for windows to stay reachable. With a
        // tray, the launch case above expects the same call with false.
        m_statusItem->available = false;
        auto delegate = makeDelegate();
        m_journal->captureLog();
        delegate->setupTrayMenu();
        QVERIFY(m_journal->entries.contains(QStringLiteral("setKeepWindowsReachable true")));
        QVERIFY(m_journal->entries.contains(QStringLiteral(
            "log: [AppDelegate] No system tray on this desktop; closing the window minimises it")));
    }

    void reopen()
    {
        // A tray's embedding window may come first; it is not the one to show.
        QWindow trayEmbedding;
        trayEmbedding.setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
        QWindow main;
        main.setTitle(QStringLiteral("Dictra"));
        auto delegate = makeDelegate();
        m_journal->entries.clear();

        // Visible windows: nothing happens.
        QVERIFY(delegate->applicationShouldHandleReopen(true));
        QVERIFY(m_journal->entries.isEmpty());
        // None visible: the first window comes forward.
        QVERIFY(!delegate->hasVisibleWindows());
        QVERIFY(delegate->applicationShouldHandleReopen(false));
        // Reopening brings the window forward without the "activate" entry that showMainWindow()
        // writes first.
        QCOMPARE(m_journal->entries, QStringList { QStringLiteral("bringForward Dictra") });
        QVERIFY(main.isVisible());
        QVERIFY(delegate->hasVisibleWindows());

        // A relaunch with the window up activates the program and shows nothing new.
        m_journal->entries.clear();
        // Depends on the step before, which left the main window visible. The relaunch therefore
        // must not write another "bringForward".
        delegate->handleRelaunch();
        QCOMPARE(m_journal->entries, QStringList { QStringLiteral("activate") });
    }
};

// Supplies main() with the application object that QWindow needs. The .moc file is included after
// it because a class with Q_OBJECT defined in a .cpp file needs its generated code in the same
// translation unit.
QTEST_MAIN(tst_AppDelegate)
#include "tst_AppDelegate.moc"
