/*
 * Runs the start-up, quit and relaunch sequences and builds the tray menu, whose actions lead back
 * into the window, alert and quit methods here. applicationWillFinishLaunching() has to come
 * first, since it starts the logger; applicationDidFinishLaunching() then takes its steps in a
 * fixed order and ends with launched(). Relaunch and the tray actions choose among the desktop's
 * windows with the same small predicates at the end. Apart from the launch record, the
 * collaborators are held by reference and must outlive the delegate.
 */
#include "App/Process/AppDelegate.h"

#include "App/Dictation/AppState.h"
#include "App/Process/LaunchSteps.h"
#include "App/Windows/FloatingWindows.h"
#include "Core/L.h"
#include "Platform/Alerts.h"
#include "Platform/Clock.h"
#include "Platform/DesktopApplication.h"
#include "Platform/Permissions.h"
#include "Platform/StatusItem.h"
#include "Utils/Log.h"

#include <QPointer>
#include <QTimer>
#include <QWindow>

namespace {
const Logger logDelegate(u"AppDelegate");
const Logger logApp(u"App");
const Logger logUpdater(u"Updater");

constexpr qint64 PolicyReassertDelayMs = 500;

// The first log line of the launch spells these numbers out as 0, 1 and 2, so the enumerators must
// keep to that legend.
int policyNumber(DesktopApplication::ActivationPolicy policy)
{
    return static_cast<int>(policy);
}
} // namespace

const QStringList &AppDelegate::trayMenuTitles()
{
    // setupTrayMenu() picks these by position, 0 to 5, so a title added or moved here needs the
    // same change there.
    static const QStringList titles {
        QStringLiteral("Show"),
        QStringLiteral("AutoChat"),
        QStringLiteral("Settings"),
        QStringLiteral("Check for Updates..."),
        QString(),
        QStringLiteral("Quit"),
    };
    return titles;
}

AppDelegate::AppDelegate(Collaborators collaborators, QObject *parent)
    : QObject(parent)
    , m_appState(collaborators.appState)
    , m_services(collaborators.services)
    , m_desktop(collaborators.desktop)
    , m_statusItem(collaborators.statusItem)
    , m_floatingWindows(collaborators.floatingWindows)
    , m_permissions(collaborators.permissions)
    , m_alerts(collaborators.alerts)
    , m_clock(collaborators.clock)
    , m_launch(std::move(collaborators.launch))
{
    // Closing the main window leaves the program running in the tray.
    m_desktop.setQuitOnLastWindowClosed(false);
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationWillFinishLaunching()
{
    // Comes before the first line logged here, so that the policy lines already go through the
    // started logger.
    m_services.startLogger();
    // A desktop without kinds of application has nothing to report here.
    const bool hasPolicy = m_desktop.hasActivationPolicy();
    if (hasPolicy)
        logDelegate(QStringLiteral("willFinishLaunching — current policy: ")
            + QString::number(policyNumber(m_desktop.activationPolicy()))
            + QStringLiteral(" (0=regular, 1=accessory, 2=prohibited)"));
    m_desktop.setActivationPolicy(DesktopApplication::ActivationPolicy::regular);
    // Read back rather than assumed: the two lines together show whether the desktop took the new
    // policy.
    if (hasPolicy)
        logDelegate(QStringLiteral("willFinishLaunching — policy after set: ")
            + QString::number(policyNumber(m_desktop.activationPolicy())));
}

void AppDelegate::applicationDidFinishLaunching()
{
    activateApplication();
    setAppIcon();
    m_services.takeOverKeyMapping();
    // The policy was set before launch completed and is set once more 500 ms from here. The
    // guarded pointer turns the late call into nothing if the delegate is gone by then.
    QPointer<AppDelegate> self(this);
    m_clock.schedule(PolicyReassertDelayMs, this, [self] {
        if (self)
            self->m_desktop.setActivationPolicy(DesktopApplication::ActivationPolicy::regular);
    });
    setupTrayMenu();
    setupUpdater();
    m_floatingWindows.createOverlayController();
    m_floatingWindows.startObserving();
    m_floatingWindows.setupPasteTargetPromptObserver();
    m_floatingWindows.setupEscMonitor();
    // The bridge starts ahead of the extension manager, which observes it and computes its status
    // from the bridge's clients.
    m_services.startBrowserBridge();
    m_services.startExtensionManager();
    m_services.startKeyListener();
    if (m_services.bluetoothKeepAlive())
        m_services.warmUpAudio();
    checkAccessibilityPermission();
    checkScreenRecordingPermission();
    m_services.detectLanguageIfNeeded();
    Q_EMIT launched();
}

// Each step is announced before it runs, so if quitting hangs, the last line in the log names the
// step that did not return.
void AppDelegate::applicationWillTerminate()
{
    logDelegate(QStringLiteral("Stopping the browser-extension manager"));
    // The reverse of the start: the manager stops observing before the bridge goes away.
    m_services.stopExtensionManager();
    logDelegate(QStringLiteral("Stopping the browser bridge"));
    m_services.stopBrowserBridge();
    logDelegate(QStringLiteral("Restoring the user's key mapping"));
    m_services.restoreKeyMapping();
    logDelegate(QStringLiteral("Stopping the key listener"));
    m_services.stopKeyListener();
    logDelegate(QStringLiteral("Tearing down the audio engine"));
    m_services.teardownAudioEngine();
    logDelegate(QStringLiteral("Stopping the observation loop"));
    m_floatingWindows.stopObserving();
    logDelegate(QStringLiteral("Saving what could not be saved before"));
    m_services.saveUnsavedRecords();
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows)
{
    // With a window already on screen there is nothing to pick. Otherwise the first ordinary
    // window in the desktop's order comes forward, be it hidden or minimised; if there is none,
    // nothing happens. The answer is true either way.
    if (hasVisibleWindows)
        return true;
    for (QWindow *window : m_desktop.windows()) {
        if (isOrdinaryWindow(window)) {
            m_desktop.bringForward(window);
            break;
        }
    }
    return true;
}

void AppDelegate::handleRelaunch()
{
    activateApplication();
    applicationShouldHandleReopen(hasVisibleWindows());
}

bool AppDelegate::hasVisibleWindows() const
{
    // A minimised window still counts as visible to Qt, hence the separate look at its state. The
    // states are flags that can be combined, so the bit is tested instead of comparing the whole
    // value.
    for (const QWindow *window : m_desktop.windows()) {
        if (isOrdinaryWindow(window) && window->isVisible()
            && !(window->windowStates() & Qt::WindowMinimized))
            return true;
    }
    return false;
}

void AppDelegate::setAppIcon()
{
    logDelegate(QStringLiteral("Setting app icon..."));
    logDelegate(QStringLiteral("Bundle path: ") + m_launch.bundlePath);
    // The picture of 256 x 256 (the SVG drawing beside it is for the desktop's own menus).
    static const QList<std::pair<QString, QString>> candidates {
        { QStringLiteral("dictra"), QStringLiteral("png") },
    };
    // The first candidate that is both found and accepted by the desktop wins. An unset finder
    // counts as nothing found, and a missing icon is only logged: the start goes on.
    for (const auto &[name, extension] : candidates) {
        const QString path = m_launch.findResource ? m_launch.findResource(name, extension) : QString();
        if (!path.isEmpty() && m_desktop.setIcon(path)) {
            logDelegate(QStringLiteral("App icon set from: ") + path);
            return;
        }
    }
    logDelegate(QStringLiteral("WARNING: No icon found!"));
}

void AppDelegate::checkAccessibilityPermission()
{
    if (m_permissions.accessibilityTrusted())
        return;
    logApp(QStringLiteral("Accessibility permission requested"));
    // Like the system's own prompt, the explanation does not hold up the start.
    QPointer<AppDelegate> self(this);
    // A zero delay runs the call from the event loop once control is back there. Called directly,
    // the modal alert could keep the remaining start-up steps and launched() waiting.
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->showAccessibilityExplanation();
    });
}

void AppDelegate::showAccessibilityExplanation()
{
    if (m_accessibilityExplained)
        return;
    // Set before the alert opens, so that another queued request arriving while it is still up
    // returns at once. The explanation appears at most once per delegate.
    m_accessibilityExplained = true;
    const AppLanguage language = m_services.appLanguage();
    m_alerts.runModal(Alerts::Style::warning, L::text(u"accessibilityUnavailableTitle", language),
        L::text(u"accessibilityUnavailableBody", language), { L::text(u"ok", language) });
}

// Asks the user for nothing: a missing permission only leaves a line in the log, worded by whether
// this is a development run.
void AppDelegate::checkScreenRecordingPermission()
{
    if (m_permissions.screenRecordingGranted())
        return;
    if (!m_launch.developmentRun)
        logApp(QStringLiteral("Screen recording permission missing; wait for user action"));
    else
        logApp(QStringLiteral("Screen recording permission not requested for command-line launch"));
}

void AppDelegate::setupTrayMenu()
{
    // Makes a menu callback from a member function. The callback holds a guarded pointer, not
    // `this`, so an entry chosen after the delegate is destroyed does nothing.
    const auto action = [this](void (AppDelegate::*method)()) {
        QPointer<AppDelegate> self(this);
        return [self, method] {
            if (self)
                (self.data()->*method)();
        };
    };
    const QStringList &titles = trayMenuTitles();
    const QList<StatusItem::Entry> menu {
        { titles[0], {}, action(&AppDelegate::showMainWindow) },
        { titles[1], QStringLiteral("h"), action(&AppDelegate::showAutoChat) },
        { titles[2], QStringLiteral(","), action(&AppDelegate::showSettings) },
        { titles[3], {}, action(&AppDelegate::checkForUpdates) },
        { titles[4], {}, {} },
        { titles[5], QStringLiteral("q"), action(&AppDelegate::quitApp) },
    };
    m_statusItem.show(QStringLiteral("mic.fill"), QStringLiteral("Dictra"), menu);
    // Without a tray there would be no way back to a closed window.
    const bool trayShown = m_statusItem.isAvailable();
    // The constructor stopped the last closed window from ending the program, so the desktop is
    // told on every setup, with a tray as well as without, which behaviour applies.
    m_desktop.setKeepWindowsReachable(!trayShown);
    if (!trayShown)
        logDelegate(QStringLiteral("No system tray on this desktop; closing the window minimises it"));
}

void AppDelegate::setupUpdater()
{
    // The reason is fetched twice: in the UI language to see whether there is one, then in English
    // for the log, whose wording thus does not vary with the user's setting.
    const QString reason = updaterConfigurationError();
    if (!reason.isEmpty())
        logUpdater(QStringLiteral("Updater disabled for this launch: ")
            + updaterConfigurationError(m_launch.developmentRun, AppLanguage::en));
}

QString AppDelegate::updaterConfigurationError() const
{
    return updaterConfigurationError(m_launch.developmentRun, m_services.appLanguage());
}

QString AppDelegate::updaterConfigurationError(bool developmentRun, AppLanguage language)
{
    return developmentRun ? L::text(u"updaterReasonDevelopmentRun", language)
                          : L::text(u"updaterReasonPackageManager", language);
}

// Looks nothing up: it shows an alert with the reason this launch cannot update itself. The
// general text stands in if that reason comes back empty.
void AppDelegate::checkForUpdates()
{
    const AppLanguage language = m_services.appLanguage();
    QString reason = updaterConfigurationError();
    if (reason.isEmpty())
        reason = L::text(u"updaterNotAvailable", language);
    m_alerts.runModal(Alerts::Style::informational, L::text(u"updatesRequirePackagedApp", language), reason,
        { L::text(u"ok", language) });
}

void AppDelegate::showMainWindow()
{
    activateApplication();
    // Takes the first ordinary window that has a title and does not stay on top; a titled overlay
    // is passed over and the search goes on. With no match, only the activation has taken effect.
    for (QWindow *window : m_desktop.windows()) {
        if (isOrdinaryWindow(window) && !window->title().isEmpty() && !isFloating(window)) {
            m_desktop.bringForward(window);
            return;
        }
    }
}

void AppDelegate::showSettings()
{
    showMainWindow();
}

void AppDelegate::showAutoChat()
{
    // The tab changes first, so the window is brought forward with that page already selected.
    m_appState.setSelectedTab(MainTab::autoChat);
    showMainWindow();
}

void AppDelegate::quitApp()
{
    // An explicit quit is needed because closing the last window does not end the program.
    m_desktop.quit();
}

void AppDelegate::activateApplication()
{
    m_desktop.activate();
}

bool AppDelegate::isFloating(const QWindow *window)
{
    return window->flags().testFlag(Qt::WindowStaysOnTopHint);
}

bool AppDelegate::isOrdinaryWindow(const QWindow *window)
{
    // Menus, tool panels and the tray's own embedding window are not windows a user returns to.
    const Qt::WindowType type = window->type();
    // The whole type is compared, because Qt's window types share bits: Qt::Tool is 0x0b and
    // contains those of Qt::Window (0x01) and Qt::Dialog (0x03), so a bit test would let tool
    // panels through. A window that bypasses the window manager is refused even when its type
    // fits.
    return (type == Qt::Window || type == Qt::Dialog)
        && !window->flags().testFlag(Qt::BypassWindowManagerHint);
}
