#include "App/AppLogger.h"
#include "App/ChromePluginManager.h"
#include "App/QuitSignals.h"
#include "App/StandardDescriptors.h"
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

namespace {
const Logger logApp(u"App");
} // namespace

int main(int argc, char *argv[])
{
    // Before anything opens a file: a closed 1 or 2 would be taken by it.
    ensureStandardDescriptors();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Dictra"));
    QApplication::setApplicationVersion(QStringLiteral(DICTRA_VERSION));
    QuitSignals *quitSignals = QuitSignals::install(&app);

    JsonFileUserDefaults defaults(AppPaths::userDefaultsFile());
    KeychainSecretStore secrets;
    // A quit signal ends a keychain wait at once; start-up then stops below.
    const QMetaObject::Connection quitEndsWaits = quitSignals
        ? QObject::connect(quitSignals, &QuitSignals::quitRequested, &app, [&secrets] { secrets.interruptWaits(); })
        : QMetaObject::Connection();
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
    if (!QuitSignals::requested()) {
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
        } else if (!QuitSignals::requested()) {
            status = QApplication::exec();
        }
        ChromePluginManager::shared().stop();
        ChromeBridgeService::shared().stop();
        HIDKeyMappingManager::shared().restoreAfterAppSession();
    }
    QObject::disconnect(quitEndsWaits);
    AppLogger::shared().finish();
    return status;
}
