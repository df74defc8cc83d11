/*
 * Builds the view models of the main window from the application's shared parts. Each factory
 * method makes a new model as a child of the view passed in, so the model is destroyed with that
 * view and not by the QML engine's collector. QML reaches the factories through create(), which
 * hands out the instance installed with setShared(). The models and their callbacks refer to the
 * parts without owning them, so the parts have to outlive every view.
 */
#include "MainWindowModels.h"

#include "App/Dictation/AppState.h"
#include "Core/AudioRecorder.h"
#include "Core/PermissionRequestHelper.h"
#include "Platform/Permissions.h"
#include "Services/LLM/LLMProvider.h"
#include "Utils/InstanceSlot.h"

#include <QJSEngine>
#include <QQmlEngine>

namespace {

// The model goes with its view; the engine never collects it.
template <class Model> Model *ownedBy(Model *model)
{
    QJSEngine::setObjectOwnership(model, QJSEngine::CppOwnership);
    return model;
}

std::function<void()> openNetworkSettings(SystemSettingsOpener &opener)
{
    // The opener is captured by reference, so it must live as long as any model holding this
    // function.
    return [&opener] { opener.open(QStringLiteral("Network")); };
}

std::function<bool()> canOpenNetworkSettings(SystemSettingsOpener &opener)
{
    return [&opener] { return opener.canOpen(QStringLiteral("Network")); };
}

} // namespace

MainWindowModels::MainWindowModels(const Parts &parts, QObject *parent)
    : QObject(parent)
    , m_parts(parts)
{ }

MainWindowModels &MainWindowModels::shared()
{
    return InstanceSlot<MainWindowModels>::current();
}

void MainWindowModels::setShared(MainWindowModels *models)
{
    InstanceSlot<MainWindowModels>::install(models);
}

MainWindowModels *MainWindowModels::create(QQmlEngine *, QJSEngine *)
{
    MainWindowModels *models = &shared();
    // The engine would otherwise take ownership of the singleton it gets here and delete it on
    // shutdown, although it belongs to the C++ side.
    QJSEngine::setObjectOwnership(models, QJSEngine::CppOwnership);
    return models;
}

HomeViewModel *MainWindowModels::home(QObject *view) const
{
    AppState *appState = &m_parts.appState;
    // The values fill the structure by position, so they must follow the order of its fields.
    return ownedBy(new HomeViewModel(
        HomeViewModel::Collaborators {
            m_parts.appState,
            m_parts.settings,
            m_parts.auth,
            m_parts.quota,
            m_parts.replySessions,
            m_parts.defaults,
            m_parts.clock,
            &m_parts.extension,
            [appState](bool on) {
                // The recorder is asked for at each turn of the switch, not once when the model is
                // made. When there is none, the turn changes only the stored setting.
                AudioRecorder *recorder = appState->audioRecorder();
                if (!recorder)
                    return;
                if (on)
                    recorder->warmUp();
                else
                    recorder->stopWarmMonitoring();
            },
            openNetworkSettings(m_parts.settingsOpener),
            canOpenNetworkSettings(m_parts.settingsOpener),
        },
        view));
}

ProviderCardModel *MainWindowModels::providerCard(QObject *view) const
{
    AppState *appState = &m_parts.appState;
    PermissionRequestHelper *requests = &m_parts.permissionRequests;
    // Several of these callbacks take no argument, so two of them in the wrong order could still
    // compile; check the order against the structure when adding one.
    return ownedBy(new ProviderCardModel(
        ProviderCardModel::Collaborators {
            m_parts.settings,
            m_parts.auth,
            m_parts.quota,
            m_parts.account,
            m_parts.clock,
            &m_parts.permissions,
            &m_parts.reachability,
            &m_parts.extension,
            // The application's one factory, which the controller holds.
            [appState](Provider provider) { return appState->makeModelClient(provider); },
            &AppState::isNetworkError,
            [requests] { requests->openSystemSettings(QStringLiteral("Privacy_Accessibility")); },
            [requests] { requests->requestScreenRecording(); },
            openNetworkSettings(m_parts.settingsOpener),
            canOpenNetworkSettings(m_parts.settingsOpener),
        },
        view));
}

SignInFlowQml *MainWindowModels::signInFlow(QObject *view) const
{
    // The agreement service is a fresh object for each flow; the other parts are the shared ones.
    return ownedBy(new SignInFlowQml(
        m_parts.account, LegalAgreementService(), m_parts.auth, m_parts.settings, m_parts.clock, view));
}

TutorialModel *MainWindowModels::tutorial(QObject *view) const
{
    Permissions *permissions = &m_parts.permissions;
    PermissionRequestHelper *requests = &m_parts.permissionRequests;
    // Filled by name rather than by position, so the order of these lines does not matter.
    TutorialModel::Dependencies dependencies;
    dependencies.appState = &m_parts.appState;
    dependencies.permissions = permissions;
    dependencies.defaults = &m_parts.defaults;
    dependencies.settings = &m_parts.settings;
    dependencies.requestAccessibility = [permissions, requests] {
        // The trust check here has no prompt of its own; the settings pane is the request.
        permissions->accessibilityTrusted();
        requests->openSystemSettings(QStringLiteral("Privacy_Accessibility"));
    };
    dependencies.requestScreenRecording = [requests] { requests->requestScreenRecording(); };
    return ownedBy(new TutorialModel(dependencies, view));
}

ContactsTabState *MainWindowModels::contactsTab(QObject *view) const
{
    // Just the state object is new for each view; chats, reply sessions, templates and clipboard
    // are shared, so what one view changes in them is there for the next.
    return ownedBy(new ContactsTabState(
        { &m_parts.appState, &m_parts.chats, &m_parts.replySessions, &m_parts.templates, &m_parts.clipboard },
        view));
}

ShortcutSettingsModel *MainWindowModels::shortcutSettings(QObject *view) const
{
    return ownedBy(new ShortcutSettingsModel(m_parts.settings, view));
}
