#include "Shell/DictraApplication.h"

#include "App/Account/AuthState.h"
#include "App/Account/QuotaState.h"
#include "App/Dictation/AppState.h"
#include "App/Dictation/ModelClients.h"
#include "App/Extension/ChromePluginManager.h"
#include "App/Process/AppDelegate.h"
#include "App/Process/AppLogger.h"
#include "App/Process/FolderUpkeep.h"
#include "App/Process/LaunchSteps.h"
#include "App/Process/QuitSignals.h"
#include "App/Process/SingleInstance.h"
#include "App/Reply/ReplyCollaborators.h"
#include "App/Reply/ReplyFlows.h"
#include "Core/AppEnvironment.h"
#include "Core/AudioRecorder.h"
#include "Core/ClipboardQueue.h"
#include "Core/HIDKeyMappingManager.h"
#include "Core/HistoryStoragePaths.h"
#include "Core/KeyListener.h"
#include "Core/OutputManager.h"
#include "Core/PasteTargetPrompt.h"
#include "Core/PermissionRequestHelper.h"
#include "Core/SelectedTextDetector.h"
#include "Core/SettingsStore.h"
#include "FirstFrame.h"
#include "Main/MainWindowController.h"
#include "Main/MainWindowModels.h"
#include "Output/QmlPromptPanel.h"
#include "Overlay/QmlFloatingWindows.h"
#include "Platform/AppPaths.h"
#include "Platform/AudioInput.h"
#include "Platform/BootClock.h"
#include "Platform/Clock.h"
#include "Platform/Linux/FontConfiguration.h"
#include "Platform/Linux/KeyEventSources.h"
#include "Platform/Linux/KeychainSecretStore.h"
#include "Platform/Linux/LinuxDesktop.h"
#include "Platform/Linux/LinuxDesktopLauncher.h"
#include "Platform/Linux/LinuxReachability.h"
#include "Platform/Linux/PulseAudioInput.h"
#include "Platform/Linux/QtClipboard.h"
#include "Platform/Linux/QtDesktopApplication.h"
#include "Platform/Linux/TrayStatusItem.h"
#include "Platform/Linux/X11Connection.h"
#include "Platform/Linux/X11FloatingWindowSupport.h"
#include "Platform/Linux/X11InputInjector.h"
#include "Platform/Linux/X11SceneGraph.h"
#include "Platform/Linux/X11WindowSystem.h"
#include "Platform/ProcessRunner.h"
#include "Platform/UserDefaults.h"
#include "Services/NimbarosaAuthService.h"
#include "Services/STT/AliyunSTTProvider.h"
#include "Services/WeChat/ChatAppTemplateStore.h"
#include "Services/WeChat/ChatStore.h"
#include "Services/WeChat/ReplySessionStore.h"
#include "Services/WeChat/ScreenCaptureService.h"
#include "Services/WebContext/ChromeBridgeService.h"
#include "Strings.h"
#include "TrayIcon.h"
#include "Utils/Log.h"
#include "Utils/Notifier.h"
#include "Utils/ResourceLocator.h"
#include "Utils/SoundPlayer.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlExtensionPlugin>
#include <QScopeGuard>

#include <cstdio>
#include <memory>
#include <utility>

Q_IMPORT_QML_PLUGIN(DictraPlugin)

namespace {
const Logger logApp(u"App");

// Sets an accessor's instance for as long as it lives, and takes it back then.
template <class T> class ScopedShared
{
public:
    explicit ScopedShared(T &instance) { T::setShared(&instance); }
    ~ScopedShared() { T::setShared(nullptr); }
    ScopedShared(const ScopedShared &) = delete;
    ScopedShared &operator=(const ScopedShared &) = delete;
};

// The Linux implementation of every platform interface, for the run. The application hands each
// to whoever uses it; those that code still takes through an accessor at use are installed too.
struct LinuxPlatform
{
    LinuxPlatform()
        : defaults(AppPaths::userDefaultsFile())
        , windows(x11)
        , injector(x11)
        , clipboard(&x11)
        , permissions(x11)
    {
        // The fn key's source reads its stand-in key from the user defaults.
        keys = KeyEventSources::createBest(defaults, HistoryStoragePaths::root());
        WindowSystem::install(&windows);
        SystemSettingsOpener::install(&settingsOpener);
    }
    ~LinuxPlatform()
    {
        SystemSettingsOpener::install(nullptr);
        WindowSystem::install(nullptr);
    }

    JsonFileUserDefaults defaults;
    std::unique_ptr<KeyEventSource> keys;
    KeychainSecretStore secrets;
    SystemProcessRunner processes;
    PulseAudioInput audioInput;
    LinuxDesktopLauncher launcher;
    // Our own connection to the X server, for the desktop services below.
    X11Connection x11;
    X11WindowSystem windows;
    X11InputInjector injector;
    QtClipboard clipboard;
    X11Permissions permissions;
    DesktopSettingsOpener settingsOpener { launcher };
    LinuxReachability reachability;
    WidgetAlerts alerts { &x11 };
};

// The process-wide services over the installed platform, built once, each after what it uses,
// and set as its accessor's instance where views reach it. They live through the run and go
// before the platform, in the reverse order.
struct ProgramParts
{
    explicit ProgramParts(LinuxPlatform &platform)
        : settings(platform.defaults, platform.secrets, SettingsStore::programEnvironment())
        , strings(settings)
        , auth(platform.secrets, platform.defaults, settings, Clock::system(), BootClock::system())
        , quota(backend, settings, auth)
        , bridge(ChromeBridgeService::Options { ChromeBridgeService::DefaultBasePort, nullptr, &notifier })
        , extension(
              ChromePluginManager::defaultEnvironment(), [this] { return bridge.clientSnapshots(); },
              Clock::system(), notifier, platform.launcher)
        , permissionRequests(platform.alerts, platform.permissions, platform.settingsOpener, settings,
              PermissionRequestHelper::defaultContext())
        , selectedText(
              platform.windows, platform.clipboard, platform.injector, Clock::system(), clipboardTurns)
        , keyMapping(platform.defaults, platform.processes)
        , logger(AppLogger::programOptions(), Clock::system())
    {
        settings.letErrorTextsFollowLanguage();
        SettingsStore::setShared(&settings);
        Strings::setShared(&strings);
        AuthState::setShared(&auth);
        QuotaState::setShared(&quota);
        ChromePluginManager::setShared(&extension);
        PermissionRequestHelper::setShared(&permissionRequests);
        SelectedTextDetector::setShared(&selectedText);
    }
    ~ProgramParts()
    {
        SelectedTextDetector::setShared(nullptr);
        PermissionRequestHelper::setShared(nullptr);
        ChromePluginManager::setShared(nullptr);
        QuotaState::setShared(nullptr);
        AuthState::setShared(nullptr);
        Strings::setShared(nullptr);
        SettingsStore::setShared(nullptr);
    }

    Notifier notifier;
    // One turn at the clipboard at a time, for the selection probe and the output alike.
    ClipboardQueue clipboardTurns;
    SettingsStore settings;
    Strings strings;
    NimbarosaAuthService backend;
    AuthState auth;
    QuotaState quota;
    ChromeBridgeService bridge;
    ChromePluginManager extension;
    PermissionRequestHelper permissionRequests;
    SelectedTextDetector selectedText;
    HIDKeyMappingManager keyMapping;
    AppLogger logger;
};

// What the controller and its reply flows use besides the account: the cues, the window
// captures and the data folder's stores. Built after the home view has started loading, as the
// controller is; the chat store reads its files only when they are first needed (the contacts
// tab, a reply), so that a program that is never asked for them does not hold them.
struct ControllerParts
{
    explicit ControllerParts(WindowSystem &windows)
        : sounds(ResourceLocator::defaultRoots())
        , capture(windows, Clock::system(), &HistoryStoragePaths::root, QCoreApplication::applicationPid())
        , chats(HistoryStoragePaths::root(), Clock::system(), StoreFiles::real(),
              ChatStore::Loading::onceReleased)
        , sessions(HistoryStoragePaths::root())
        , templates(HistoryStoragePaths::root())
    { }

    SoundPlayer sounds;
    ScreenCaptureService capture;
    ChatStore chats;
    ReplySessionStore sessions;
    ChatAppTemplateStore templates;
};

// The controller over the platform's keys and sound input: its key listener, recorder and speech
// recogniser, the model clients, and the parts of a spoken contact description. Owned by the run,
// so it goes before the services it uses and the audio and network systems do.
std::unique_ptr<AppState> buildController(LinuxPlatform &platform, SettingsStore &settings, AuthState &auth,
    QuotaState &quota, SoundPlayer &sounds, const ServiceEndpoints &endpoints)
{
    AppState::Components components;
    components.keyListener = new KeyListener(*platform.keys);
    components.audioRecorder = new AudioRecorder(platform.audioInput, Clock::system(), settings);
    // The dictation's recogniser, and one more for each spoken contact description.
    const auto makeRecogniser = [&settings, &quota, speech = endpoints.speech] {
        return std::make_unique<AliyunSTTProvider>(
            settings, [&quota] { return quota.asrKey(); }, Clock::system(), speech);
    };
    components.aliyunSTT = makeRecogniser().release();
    components.soundPlayer = &sounds;
    components.settings = &settings;
    components.clock = &Clock::system();
    components.modelClients = makeModelClientFactory(settings, auth, quota, endpoints);
    components.voiceParts = [makeRecogniser, &audioInput = platform.audioInput, &settings] {
        AppState::VoiceParts parts;
        parts.recorder = std::make_unique<AudioRecorder>(audioInput, Clock::system(), settings);
        parts.recogniser = makeRecogniser();
        return parts;
    };
    auto state = std::make_unique<AppState>(components);
    components.keyListener->setParent(state.get());
    components.audioRecorder->setParent(state.get());
    components.aliyunSTT->setParent(state.get());
    return state;
}

// The chat reply flows over the program's stores, bridge, output and cues, with the controller's
// model clients. `dismissPasteTargetPrompt` closes the copy prompt where one is open.
ReplyCollaborators buildReplyCollaborators(LinuxPlatform &platform, AppState &appState,
    SettingsStore &settings, ControllerParts &parts, ChromeBridgeService &bridge,
    std::function<void()> dismissPasteTargetPrompt)
{
    ReplyCollaborators collaborators;
    collaborators.clock = &Clock::system();
    collaborators.settings = &settings;
    collaborators.permissions = &platform.permissions;
    collaborators.windows = &platform.windows;
    collaborators.capture = &parts.capture;
    collaborators.chats = &parts.chats;
    collaborators.sessions = &parts.sessions;
    collaborators.templates = &parts.templates;
    collaborators.requestContext
        = [&bridge](QString mode, std::optional<QString> instruction, double timeout) {
              return bridge.requestContext(std::move(mode), std::move(instruction), timeout);
          };
    collaborators.makeProvider = [&appState, &settings] {
        return std::shared_ptr<MultimodalLLMProvider>(appState.makeModelClient(settings.provider()));
    };
    collaborators.output = [](QString text, std::optional<AppHandle> target) -> QCoro::Task<> {
        co_await OutputManager::shared().output(std::move(text), std::move(target));
    };
    collaborators.showScreenRecordingRequired = [](const QString &feature) {
        PermissionRequestHelper::shared().showScreenRecordingRequired(feature);
    };
    collaborators.dismissPasteTargetPrompt = std::move(dismissPasteTargetPrompt);
    SoundPlayer &sounds = parts.sounds;
    collaborators.playCue = [&sounds](const QString &cue) { sounds.play(cue); };
    return collaborators;
}

} // namespace

struct DictraApplication::Running
{
    Running(std::unique_ptr<QQmlApplicationEngine> qmlEngine, const ProgramLaunchSteps::Parts &parts,
        LinuxPlatform &platform, ProgramParts &program)
        : platform(platform)
        , notifier(program.notifier)
        , clipboardTurns(program.clipboardTurns)
        , launchSteps(parts)
        , desktop(&platform.x11)
        , tray(trayIcon)
        , floatingSupport(platform.x11)
        , models({ parts.appState, parts.settings, program.auth, program.quota, program.backend, parts.chats,
              parts.sessions, parts.templates, platform.defaults, platform.permissions,
              platform.settingsOpener, platform.reachability, platform.clipboard, program.extension,
              program.permissionRequests, Clock::system() })
        , engine(std::move(qmlEngine))
        , floatingWindows(
              *engine, parts.appState, parts.settings, platform.clipboard, floatingSupport, notifier)
    { }

    LinuxPlatform &platform;
    Notifier &notifier;
    ClipboardQueue &clipboardTurns;
    ProgramLaunchSteps launchSteps;
    QtDesktopApplication desktop;
    TrayStatusItem tray;
    X11FloatingWindowSupport floatingSupport;
    // What the window's views are given, before the window is made.
    MainWindowModels models;
    ScopedShared<MainWindowModels> modelsSet { models };
    // Before the floating windows, whose views it makes: they go first at the end.
    std::unique_ptr<QQmlApplicationEngine> engine;
    QmlFloatingWindows floatingWindows;
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<QmlPromptPanelFactory> promptPanels;
    std::unique_ptr<PasteTargetPrompt> pastePrompt;
    std::unique_ptr<OutputManager> output;
};

DictraApplication::DictraApplication(ServiceEndpoints endpoints, QObject *parent)
    : QObject(parent)
    , m_endpoints(std::move(endpoints))
{
    // Before anything looks for a shipped file (the environment, sounds, the extension).
    ResourceLocator::setDefaultRoots(AppPaths::resourceRoots());
}

DictraApplication::~DictraApplication() = default;

AppDelegate *DictraApplication::delegate() const
{
    return m_running ? m_running->delegate.get() : nullptr;
}

TrayStatusItem *DictraApplication::statusItem() const
{
    return m_running ? &m_running->tray : nullptr;
}

QQmlApplicationEngine *DictraApplication::engine() const
{
    return m_running ? m_running->engine.get() : nullptr;
}

int DictraApplication::run()
{
    QApplication::setApplicationName(QStringLiteral("Dictra"));
    QApplication::setApplicationVersion(QStringLiteral(DICTRA_VERSION));
    // Ties our windows to the desktop entry (dictra.desktop) and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("dictra"));

    // SIGINT and SIGTERM quit the way the menu's Quit does; one that comes during start-up
    // ends a keychain wait and stops start-up before the session is taken over.
    QuitSignals *quitSignals = QuitSignals::install(this);
    if (quitSignals) {
        connect(quitSignals, &QuitSignals::quitRequested, this, [this] {
            if (AppDelegate *running = delegate())
                running->quitApp();
        });
    }

    SingleInstance instance;
    switch (instance.claim()) {
    case SingleInstance::Claim::primary:
        break;
    case SingleInstance::Claim::handedOver:
        std::printf("Dictra is already running; its window was brought forward\n");
        std::fflush(stdout);
        return 0;
    case SingleInstance::Claim::unanswered:
        std::fprintf(stderr, "Dictra is already running but does not answer\n");
        return 1;
    case SingleInstance::Claim::unreachable:
        return 1; // the line before says why
    }

    // Both read while the window's types load: the fonts before the window lays out its first
    // text, the keychain's library before the settings ask for their keys.
    readFontConfigurationAhead();
    KeychainSecretStore::loadServiceLibraryAhead();
    removeLeftoverTemporaryFiles();
    LinuxPlatform platform;
    chooseSceneGraph(platform.x11);
    const QMetaObject::Connection quitEndsWaits = quitSignals
        ? connect(quitSignals, &QuitSignals::quitRequested, this,
            [&platform] { platform.secrets.interruptWaits(); })
        : QMetaObject::Connection();
    // A missing or broken environment file ends the program here, with its message on standard
    // error, before any log file exists and before anything else starts.
    AppEnvironment::apiBaseURL();
    auto engine = std::make_unique<QQmlApplicationEngine>();
    engine->addImportPath(QStringLiteral("qrc:/")); // the module's QML types live there
    // The main window's types and the modules they import load on the QML loader's thread
    // while the settings wait for the keychain; the window itself is made once launch is done.
    new QQmlComponent(
        engine.get(), MainWindowController::qmlUrl(), QQmlComponent::Asynchronous, engine.get());
    ProgramParts program(platform);
    SettingsStore &settings = program.settings;
    // With a stored session the window shows the home view as soon as the session applies: its
    // types and the controls' modules load on the loader's thread meanwhile.
    if (program.auth.foundStoredSession())
        new QQmlComponent(
            engine.get(), MainWindowController::homeViewUrl(), QQmlComponent::Asynchronous, engine.get());
    ControllerParts parts(platform.windows);
    const std::unique_ptr<AppState> controller
        = buildController(platform, settings, program.auth, program.quota, parts.sounds, m_endpoints);
    AppState &appState = *controller;
    AppState::setShared(&appState);
    const auto unsetController = qScopeGuard([] { AppState::setShared(nullptr); });

    // The copy prompt exists while the window's panels do.
    const auto dismissPasteTargetPrompt = [this] {
        if (m_running && m_running->pastePrompt)
            m_running->pastePrompt->dismiss();
    };
    appState.setReplies(std::make_unique<ReplyFlows>(appState,
        buildReplyCollaborators(
            platform, appState, settings, parts, program.bridge, dismissPasteTargetPrompt)));
    Running running(std::move(engine),
        ProgramLaunchSteps::Parts { appState, program.logger, program.keyMapping, program.bridge,
            program.extension, settings, parts.chats, parts.sessions, parts.templates, platform.defaults },
        platform, program);
    running.delegate = std::make_unique<AppDelegate>(AppDelegate::Collaborators {
        appState,
        running.launchSteps,
        running.desktop,
        running.tray,
        running.floatingWindows,
        platform.permissions,
        platform.alerts,
        Clock::system(),
        AppDelegate::Launch {
            AppPaths::isDevelopmentRun(),
            AppPaths::bundlePath(),
            [](const QString &name, const QString &extension) {
                return ResourceLocator::path(name, extension);
            },
        },
    });
    m_running = &running;
    connect(&instance, &SingleInstance::relaunched, running.delegate.get(), &AppDelegate::handleRelaunch);

    running.delegate->applicationWillFinishLaunching();
    if (!settings.keychainAvailable())
        logApp(
            QStringLiteral("No keychain (Secret Service) available; keys are kept in memory for this run"));

    const int status = QuitSignals::requested() ? 0 : runLaunched(running);
    m_running = nullptr;
    disconnect(quitEndsWaits);
    program.logger.finish();
    return status;
}

int DictraApplication::runLaunched(Running &running)
{
    // Pastes offer the copy prompt, whose panels exist from here on.
    running.promptPanels = std::make_unique<QmlPromptPanelFactory>(*running.engine);
    LinuxPlatform &platform = running.platform;
    running.pastePrompt = std::make_unique<PasteTargetPrompt>(
        *running.promptPanels, platform.clipboard, platform.windows, running.notifier);
    running.output = std::make_unique<OutputManager>(platform.windows, platform.clipboard, platform.injector,
        *running.pastePrompt, Clock::system(), running.clipboardTurns);
    OutputManager::setShared(running.output.get());
    running.engine->load(MainWindowController::qmlUrl());
    int status = 0;
    if (running.engine->rootObjects().isEmpty()) {
        logApp(QStringLiteral("The main window could not be loaded"));
        status = 1;
    } else {
        running.delegate->applicationDidFinishLaunching();
        // The data folder's work waits for the main window's first frame, so that it does not
        // slow the start; a window that has not drawn within a second holds it back no longer.
        runAfterFirstFrame(windowsOf(*running.engine), running.engine.get(), [] { startDataFolderWork(); });
        Q_EMIT launched();
        if (!running.desktop.quitRequested() && !QuitSignals::requested())
            status = QApplication::exec();
        running.delegate->applicationWillTerminate();
    }
    OutputManager::setShared(nullptr);
    return status;
}
