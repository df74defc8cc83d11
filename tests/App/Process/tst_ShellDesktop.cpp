// The delegate over the real tray item and Qt's windows: the menu as the desktop shows it,
// what its entries do, closing windows with and without a tray, and the program's icon.
#include "App/Dictation/AppState.h"
#include "App/Process/AppDelegate.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/Linux/QtDesktopApplication.h"
#include "Platform/Linux/TrayStatusItem.h"
#include "ShellFakes.h"
#include "TestSupport.h"
#include "VirtualClock.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <memory>

// Drives the delegate's tray menu by triggering its entries, and the desktop object directly for
// closing windows and setting the icon, while services, floating windows, permissions and alerts
// are recorded or faked. QtTest runs init() and cleanup() around every data row, so each row gets
// a new delegate, tray, desktop and app state. Menu tests call setupTrayMenu() first and then read
// the outcome from the app state, the alerts, the windows or the event loop's exit code. The
// window list, the quit-on-last-window flag and the window icon belong to the whole process, so
// rows must reset them or they leak into the next.
class tst_ShellDesktop : public QObject
{
    Q_OBJECT

    std::unique_ptr<Journal> m_journal;
    std::unique_ptr<AppState> m_appState;
    std::unique_ptr<RecordingServices> m_services;
    std::unique_ptr<QtDesktopApplication> m_desktop;
    std::unique_ptr<TrayStatusItem> m_tray;
    std::unique_ptr<RecordingFloatingWindows> m_floating;
    FakePermissions m_permissions;
    // Neither rebuilt nor cleared by init(), so the count of one in updateEntryShowsTheAlert()
    // also needs every earlier test to raise no alert.
    FakeAlerts m_alerts;
    VirtualClock m_clock;
    std::unique_ptr<AppDelegate> m_delegate;
    QStringList m_renderedSymbols;
    // A member because the data function writes the cut-off picture here and returns before the
    // rows read it.
    QTemporaryDir m_iconFolder;

    // Matches the whole text exactly, so a renamed entry gives null; check the result before
    // triggering when an entry may be absent.
    QAction *menuAction(const QString &text) const
    {
        for (QAction *action : m_tray->menu()->actions()) {
            if (action->text() == text)
                return action;
        }
        return nullptr;
    }

private Q_SLOTS:
    void init()
    {
        qDeleteAll(QGuiApplication::topLevelWindows());
        m_journal = std::make_unique<Journal>();
        m_appState = std::make_unique<AppState>();
        m_services = std::make_unique<RecordingServices>(*m_journal);
        m_desktop = std::make_unique<QtDesktopApplication>();
        // Cleared before the tray is built, so the list holds every symbol asked for from
        // construction on.
        m_renderedSymbols.clear();
        m_tray = std::make_unique<TrayStatusItem>([this](const QString &symbol) {
            m_renderedSymbols << symbol;
            QPixmap pixmap(16, 16);
            pixmap.fill(Qt::white);
            return QIcon(pixmap);
        });
        m_floating = std::make_unique<RecordingFloatingWindows>(*m_journal);
        m_delegate = std::make_unique<AppDelegate>(AppDelegate::Collaborators { *m_appState, *m_services,
            *m_desktop, *m_tray, *m_floating, m_permissions, m_alerts, m_clock,
            AppDelegate::Launch { true, QStringLiteral("/bundle"), {} } });
    }
    void cleanup()
    {
        // The delegate was built over the tray and the desktop, so it goes before them. Leftover
        // windows are deleted only after all three, so none is pulled away from an object still
        // using it.
        m_delegate.reset();
        m_tray.reset();
        m_desktop.reset();
        qDeleteAll(QGuiApplication::topLevelWindows());
        // Back to Qt's default, so that the next row sees the flag off only if its own init()
        // turned it off.
        QGuiApplication::setQuitOnLastWindowClosed(true);
    }

    void theMenuAsTheDesktopShowsIt()
    {
        QVERIFY(!QGuiApplication::quitOnLastWindowClosed());
        m_delegate->setupTrayMenu();
        QVERIFY(m_tray->trayIcon());
        QCOMPARE(m_renderedSymbols, QStringList { QStringLiteral("mic.fill") });
        QVERIFY(!m_tray->trayIcon()->icon().isNull());
        QCOMPARE(m_tray->trayIcon()->toolTip(), QStringLiteral("Dictra"));
        QCOMPARE(m_tray->trayIcon()->contextMenu(), m_tray->menu());

        QStringList shown;
        for (QAction *action : m_tray->menu()->actions()) {
            // One string per entry, text and shortcut joined by a bar: Settings gives
            // "Settings|Ctrl+,", and Show, having no shortcut, gives "Show|". PortableText keeps
            // the key names the same in every locale.
            shown << (action->isSeparator()
                    ? QStringLiteral("---")
                    : action->text() + u'|' + action->shortcut().toString(QKeySequence::PortableText));
        }
        QCOMPARE(shown,
            (QStringList { QStringLiteral("Show|"), QStringLiteral("AutoChat|Ctrl+H"),
                QStringLiteral("Settings|Ctrl+,"), QStringLiteral("Check for Updates...|"),
                QStringLiteral("---"), QStringLiteral("Quit|Ctrl+Q") }));
    }

    void menuEntriesBringTheWindowForward_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<MainTab>("tab");
        QTest::addRow("Show") << QStringLiteral("Show") << MainTab::home;
        QTest::addRow("AutoChat selects its tab") << QStringLiteral("AutoChat") << MainTab::autoChat;
        QTest::addRow("Settings") << QStringLiteral("Settings") << MainTab::home;
    }
    void menuEntriesBringTheWindowForward()
    {
        QFETCH(QString, entry);
        QFETCH(MainTab, tab);
        // Never shown, and must stay so: an entry that showed every top-level window would pass
        // the checks on the main window but fail on this one.
        QWindow pill;
        pill.setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        QWindow main;
        main.setTitle(QStringLiteral("Dictra"));
        main.show();
        main.showMinimized();
        m_delegate->setupTrayMenu();

        QAction *action = menuAction(entry);
        QVERIFY(action);
        action->trigger();
        QCOMPARE(m_appState->selectedTab(), tab);
        QVERIFY(main.isVisible());
        // A minimised window still counts as visible in Qt, so this check, not the one above,
        // proves that the entry restored it.
        QVERIFY(!(main.windowStates() & Qt::WindowMinimized));
        QVERIFY(!pill.isVisible());
    }

    void updateEntryShowsTheAlert()
    {
        m_delegate->setupTrayMenu();
        menuAction(QStringLiteral("Check for Updates..."))->trigger();
        QCOMPARE(m_alerts.shown.size(), 1);
        QCOMPARE(m_alerts.shown[0].title, QStringLiteral("Updates require a packaged app"));
        QCOMPARE(m_alerts.shown[0].body, AppDelegate::updaterConfigurationError(true, AppLanguage::en));
        QCOMPARE(m_alerts.shown[0].buttons, QStringList { QStringLiteral("OK") });
    }

    // Also with no tray, where closing a window only minimises it.
    void quitEntryEndsTheEventLoop()
    {
        QWindow main;
        main.setTitle(QStringLiteral("Dictra"));
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        m_delegate->setupTrayMenu();
        m_desktop->setKeepWindowsReachable(true);
        // Fires only once exec() is running; a quit triggered before that would find no loop to
        // end.
        QTimer::singleShot(0, this, [this] { menuAction(QStringLiteral("Quit"))->trigger(); });
        // Without this a Quit entry that does nothing would hang the test. After five seconds it
        // makes exec() return 1, which fails the comparison with 0.
        QTimer watchdog;
        watchdog.setSingleShot(true);
        bool timedOut = false;
        connect(&watchdog, &QTimer::timeout, this, [&] {
            timedOut = true;
            QCoreApplication::exit(1);
        });
        watchdog.start(5000);
        QCOMPARE(QCoreApplication::exec(), 0);
        QVERIFY(!timedOut);
        // Tells a real quit request from a loop that ended with 0 for another reason, such as its
        // last window closing.
        QVERIFY(m_desktop->quitRequested());
    }

    void closingTheWindow_data()
    {
        QTest::addColumn<bool>("keepReachable");
        QTest::addRow("with a tray: the window goes") << false;
        QTest::addRow("without a tray: minimised, still reachable") << true;
    }
    void closingTheWindow()
    {
        QFETCH(bool, keepReachable);
        m_desktop->setKeepWindowsReachable(keepReachable);
        QWindow main;
        main.setTitle(QStringLiteral("Dictra"));
        main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&main));
        main.close();
        // Both states follow the flag: true leaves the window visible and minimised, false leaves
        // it hidden and not minimised. The result of close() is not checked above because it
        // differs between the rows.
        QCOMPARE(main.isVisible(), keepReachable);
        QCOMPARE(bool(main.windowStates() & Qt::WindowMinimized), keepReachable);
        // Quitting closes every window; none refuses.
        if (keepReachable) {
            // No event loop runs here; what counts is that the same window, only minimised a
            // moment ago, now accepts close().
            m_desktop->quit();
            QVERIFY(main.close());
            QVERIFY(!main.isVisible());
        }
    }

    void programIcon_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("taken");
        QTest::addRow("our picture") << TestSupport::sourceDir() + QStringLiteral("/resources/dictra.png")
                                     << true;
        QTest::addRow("a drawing, not a picture")
            << TestSupport::sourceDir() + QStringLiteral("/resources/dictra.svg") << false;
        QTest::addRow("not an image")
            << TestSupport::sourceDir() + QStringLiteral("/resources/environment.json") << false;
        QTest::addRow("no file") << QStringLiteral("/nonexistent/dictra.png") << false;
        // Cut off half way, as a failed copy leaves it.
        QFile picture(TestSupport::sourceDir() + QStringLiteral("/resources/dictra.png"));
        QVERIFY(picture.open(QIODevice::ReadOnly));
        const QByteArray whole = picture.readAll();
        QFile broken(m_iconFolder.filePath(QStringLiteral("broken.png")));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        // The first half still carries the PNG header, so a check of the header alone would accept
        // this file.
        broken.write(whole.left(whole.size() / 2));
        broken.close();
        QTest::addRow("a picture cut off") << broken.fileName() << false;
    }
    void programIcon()
    {
        QFETCH(QString, file);
        QFETCH(bool, taken);
        // The icon set by the "our picture" row would otherwise remain, and a refused file would
        // seem to have been taken.
        QGuiApplication::setWindowIcon(QIcon());
        QCOMPARE(m_desktop->setIcon(file), taken);
        QCOMPARE(!QGuiApplication::windowIcon().isNull(), taken);
        if (taken) {
            // The picture itself, at the sizes a window manager asks for: its corners are clear
            // and its middle is not.
            const QImage small = QGuiApplication::windowIcon().pixmap(QSize(32, 32)).toImage();
            // QIcon does not enlarge a pixmap, so a source smaller than 32 pixels would fail here.
            QCOMPARE(small.size(), QSize(32, 32));
            QCOMPARE(qAlpha(small.pixel(0, 0)), 0);
            QCOMPARE(qAlpha(small.pixel(16, 16)), 255);
        }
    }
};

int main(int argc, char **argv)
{
    // The tray icon and its menu are widgets, which need a QApplication rather than a
    // QGuiApplication. Declared before the test object, it also outlives it.
    QApplication app(argc, argv);
    tst_ShellDesktop test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ShellDesktop.moc"
