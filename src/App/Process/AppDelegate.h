#pragma once

#include "Core/SettingsTypes.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class Alerts;
class LaunchSteps;
class AppState;
class Clock;
class DesktopApplication;
class FloatingWindows;
class Permissions;
class QWindow;
class StatusItem;

// The application's life: what runs before and after launch completes, at quit and when the
// program is launched again; the tray menu with its window actions; the update check. Every
// step goes through the collaborators handed in, so a test follows the order with fakes.
// Main thread only.
class AppDelegate : public QObject
{
    Q_OBJECT
public:
    // Where this launch runs from.
    struct Launch
    {
        // Started from the build tree rather than from an installed copy.
        bool developmentRun = false;
        // The folder standing for the application bundle.
        QString bundlePath;
        // Finds a shipped resource by name and extension; empty when there is none.
        std::function<QString(const QString &name, const QString &extension)> findResource;
    };

    struct Collaborators
    {
        AppState &appState;
        LaunchSteps &services;
        DesktopApplication &desktop;
        StatusItem &statusItem;
        FloatingWindows &floatingWindows;
        Permissions &permissions;
        Alerts &alerts;
        Clock &clock;
        Launch launch;
    };

    // The tray menu's titles, in order (an empty title is the separator).
    static const QStringList &trayMenuTitles();

    // Takes the controller; closing the last window leaves the program running in the tray.
    explicit AppDelegate(Collaborators collaborators, QObject *parent = nullptr);
    ~AppDelegate() override;

    AppState &appState() const { return m_appState; }

    // --- the platform's launch, quit and reopen events --------------------------------------
    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    // The program was launched again: its windows come forward, and with none visible the
    // first one is shown.
    void handleRelaunch();
    // Whether a window of the program is on screen (shown and not minimised).
    bool hasVisibleWindows() const;

    // --- start-up steps -----------------------------------------------------------------------
    void setAppIcon();
    void checkAccessibilityPermission();
    void checkScreenRecordingPermission();
    void setupTrayMenu();
    void setupUpdater();

    // --- window actions (the tray menu's) -----------------------------------------------------
    Q_INVOKABLE void showMainWindow();
    Q_INVOKABLE void showSettings();
    Q_INVOKABLE void showAutoChat();
    Q_INVOKABLE void quitApp();
    Q_INVOKABLE void checkForUpdates();

    // Why this launch cannot update itself. There is no update framework on Linux, so there is
    // always a reason: a development run says how to get an installed copy, an installed one
    // that its updates come from the package manager.
    QString updaterConfigurationError() const;
    static QString updaterConfigurationError(bool developmentRun, AppLanguage language);

Q_SIGNALS:
    // Start-up has run its last step.
    void launched();

private:
    void activateApplication();
    void showAccessibilityExplanation();
    static bool isFloating(const QWindow *window);
    static bool isOrdinaryWindow(const QWindow *window);

    AppState &m_appState;
    LaunchSteps &m_services;
    DesktopApplication &m_desktop;
    StatusItem &m_statusItem;
    FloatingWindows &m_floatingWindows;
    Permissions &m_permissions;
    Alerts &m_alerts;
    Clock &m_clock;
    Launch m_launch;
    bool m_accessibilityExplained = false;
};
