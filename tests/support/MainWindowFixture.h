#pragma once

#include "App/Account/AuthState.h"
#include "App/Account/QuotaState.h"
#include "App/Dictation/AppState.h"
#include "App/Extension/ChromePluginManager.h"
#include "Core/HistoryStoragePaths.h"
#include "Core/PermissionRequestHelper.h"
#include "Main/MainWindowModels.h"
#include "MainWindowFakes.h"
#include "Platform/BootClock.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/StoreFiles.h"
#include "Services/NimbarosaAuthService.h"
#include "Services/WeChat/ChatAppTemplateStore.h"
#include "Services/WeChat/ChatStore.h"
#include "Services/WeChat/ReplySessionStore.h"
#include "Utils/Notifier.h"

#include <functional>
#include <memory>

// What the main window's views are given and reach through the accessors the application sets:
// a controller with no components, the account backend's client and state, the built-in
// service's status, the data folder's stores (the contacts read only when first needed, as the
// program reads them), the extension's manager (no browser connected), the
// permission requests and the views' models over them, with the given platform fakes and
// settings. For view tests without the application: build it after the fakes, before the views,
// and let it go after the views.
class MainWindowFixture
{
public:
    // Makes the controller's components over this set's account state.
    using ControllerComponents = std::function<AppState::Components(AuthState &, QuotaState &)>;

    // None: a controller without components.
    MainWindowFixture(
        MainWindowFakes &fakes, SettingsStore &settings, const ControllerComponents &components = {})
        : m_auth(fakes.secrets, fakes.defaults, settings, Clock::system(), BootClock::system())
        , m_quota(m_backend, settings, m_auth)
        , m_chats(HistoryStoragePaths::root(), Clock::system(), StoreFiles::real(),
              ChatStore::Loading::onceReleased)
        , m_sessions(HistoryStoragePaths::root())
        , m_templates(HistoryStoragePaths::root())
        , m_extension(ChromePluginManager::defaultEnvironment(), noBrowser, Clock::system(), m_notifier,
              fakes.launcher)
        , m_permissionRequests(fakes.alerts, fakes.permissions, fakes.opener, settings,
              PermissionRequestHelper::defaultContext())
        , m_appState(components ? std::make_unique<AppState>(components(m_auth, m_quota))
                                : std::make_unique<AppState>())
        , m_models({ *m_appState, settings, m_auth, m_quota, m_backend, m_chats, m_sessions, m_templates,
              fakes.defaults, fakes.permissions, fakes.opener, fakes.reachability, m_clipboard, m_extension,
              m_permissionRequests, Clock::system() })
    {
        AppState::setShared(m_appState.get());
        AuthState::setShared(&m_auth);
        QuotaState::setShared(&m_quota);
        ChromePluginManager::setShared(&m_extension);
        PermissionRequestHelper::setShared(&m_permissionRequests);
        MainWindowModels::setShared(&m_models);
    }
    ~MainWindowFixture()
    {
        MainWindowModels::setShared(nullptr);
        PermissionRequestHelper::setShared(nullptr);
        ChromePluginManager::setShared(nullptr);
        QuotaState::setShared(nullptr);
        AuthState::setShared(nullptr);
        AppState::setShared(nullptr);
    }

    // The extension's clients while no browser is connected.
    static QCoro::Task<QList<ChromeBridgeClientSnapshot>> noBrowser()
    {
        co_return QList<ChromeBridgeClientSnapshot>();
    }

private:
    FakeClipboard m_clipboard;
    Notifier m_notifier;
    NimbarosaAuthService m_backend;
    AuthState m_auth;
    QuotaState m_quota;
    ChatStore m_chats;
    ReplySessionStore m_sessions;
    ChatAppTemplateStore m_templates;
    ChromePluginManager m_extension;
    PermissionRequestHelper m_permissionRequests;
    std::unique_ptr<AppState> m_appState;
    MainWindowModels m_models;
};
