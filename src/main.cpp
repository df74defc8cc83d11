#include "App/AppLogger.h"
#include "App/ChromePluginManager.h"
#include "Core/HIDKeyMappingManager.h"
#include "Core/SettingsStore.h"
#include "Services/WebContext/ChromeBridgeService.h"
#include "Platform/AppPaths.h"
#include "Platform/Linux/KeychainSecretStore.h"
#include "Platform/Linux/LinuxDesktop.h"
#include "Platform/Linux/LinuxDesktopLauncher.h"
#include "Platform/Linux/LinuxReachability.h"
#include "Platform/Linux/QtClipboard.h"
#include "Platform/Linux/X11Connection.h"
#include "Platform/Linux/X11InputInjector.h"
#include "Platform/Linux/X11WindowSystem.h"
#include "Output/QmlPromptPanel.h"
#include "Platform/Linux/PulseAudioInput.h"
#include "Platform/ProcessRunner.h"
#include "Platform/UserDefaults.h"
#include "Utils/Log.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
const Logger logApp(u"App");

// SIGINT and SIGTERM only write a byte here; the event loop reads it and quits.
int signalPipe[2] = { -1, -1 };
// A signal can arrive while start-up waits in a nested event loop (a keychain read while the
// window loads); quitting there would end only that loop, so the request is kept until the
// main loop runs.
bool quitRequested = false;
bool mainLoopRunning = false;

void onQuitSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

bool installQuitSignals(QApplication &app)
{
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char buffer[16];
        while (::read(signalPipe[0], buffer, sizeof buffer) > 0) { }
        quitRequested = true;
        if (mainLoopRunning)
            QCoreApplication::quit();
    });
    struct sigaction action
    {
    };
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}
} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Dictra"));
    QApplication::setApplicationVersion(QStringLiteral(DICTRA_VERSION));
    installQuitSignals(app);

    JsonFileUserDefaults defaults(AppPaths::userDefaultsFile());
    KeychainSecretStore secrets;
    SystemProcessRunner processes;
    PulseAudioInput audioInput;
    LinuxDesktopLauncher launcher;
    X11Connection &x11 = X11Connection::shared();
    X11WindowSystem windows(x11);
    X11InputInjector injector(x11);
    QtClipboard clipboard(&x11);
    X11Permissions permissions(x11);
    DesktopSettingsOpener settingsOpener;
    LinuxReachability reachability;
    WidgetAlerts alerts;
    UserDefaults::install(&defaults);
    SecretStore::install(&secrets);
    ProcessRunner::install(&processes);
    AudioInput::install(&audioInput);
    DesktopLauncher::install(&launcher);
    WindowSystem::install(&windows);
    InputInjector::install(&injector);
    Clipboard::install(&clipboard);
    Permissions::install(&permissions);
    SystemSettingsOpener::install(&settingsOpener);
    Reachability::install(&reachability);
    Alerts::install(&alerts);

    // Reads the environment file first: a missing or broken one ends the program here, with
    // its message on standard error, before any log file exists.
    SettingsStore &settings = SettingsStore::shared();

    AppLogger::shared().start();
    if (!settings.keychainAvailable())
        logApp(
            QStringLiteral("No keychain (Secret Service) available; keys are kept in memory for this run"));
    settings.detectLanguageIfNeeded();

    int status = 0;
    {
        // The fn key acts as F19 while the program runs; the user's own mapping comes back at quit.
        HIDKeyMappingManager::shared().takeOverForAppSession();
        ChromeBridgeService::shared().start();
        ChromePluginManager::shared().start();
        QQmlApplicationEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/")); // the module's QML types live there
        QmlPromptPanelFactory promptPanels(engine);
        PasteTargetPrompt::installPanelFactory(&promptPanels);
        engine.load(QUrl(QStringLiteral("qrc:/Dictra/UI/Main/MainWindow.qml")));
        if (engine.rootObjects().isEmpty()) {
            logApp(QStringLiteral("The main window could not be loaded"));
            status = 1;
        } else {
            QTimer::singleShot(0, &app, [] {
                mainLoopRunning = true;
                if (quitRequested)
                    QCoreApplication::quit();
            });
            status = QApplication::exec();
        }
        ChromePluginManager::shared().stop();
        ChromeBridgeService::shared().stop();
        HIDKeyMappingManager::shared().restoreAfterAppSession();
    }
    AppLogger::shared().finish();
    return status;
}
