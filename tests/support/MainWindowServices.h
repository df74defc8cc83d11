#pragma once

#include "App/Account/AuthState.h"
#include "App/Account/QuotaState.h"
#include "App/Dictation/AppState.h"
#include "App/Extension/ChromePluginManager.h"
#include "Core/PermissionRequestHelper.h"
#include "Platform/Alerts.h"
#include "Platform/BootClock.h"
#include "Platform/DesktopLauncher.h"
#include "Platform/Permissions.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Services/NimbarosaAuthService.h"
#include "Utils/Notifier.h"

// What the main window's views reach through the accessors the application sets: a controller
// with no components, the account state, the built-in service's status, the extension's manager
// (no browser connected) and the permission requests, over the installed platform fakes. For view
// tests without the application: build it once the fakes are installed, before the views, and let
// it go after them.
class MainWindowServices
{
public:
    explicit MainWindowServices(SettingsStore &settings)
        : m_auth(
            SecretStore::current(), UserDefaults::current(), settings, Clock::system(), BootClock::system())
        , m_quota(NimbarosaAuthService::shared(), settings, m_auth)
        , m_extension(ChromePluginManager::defaultEnvironment(), noBrowser, Clock::system(),
              Notifier::shared(), DesktopLauncher::current())
        , m_permissionRequests(Alerts::current(), Permissions::current(), SystemSettingsOpener::current(),
              settings, PermissionRequestHelper::defaultContext())
    {
        AppState::setShared(&m_appState);
        AuthState::setShared(&m_auth);
        QuotaState::setShared(&m_quota);
        ChromePluginManager::setShared(&m_extension);
        PermissionRequestHelper::setShared(&m_permissionRequests);
    }
    ~MainWindowServices()
    {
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
    AppState m_appState;
    AuthState m_auth;
    QuotaState m_quota;
    ChromePluginManager m_extension;
    PermissionRequestHelper m_permissionRequests;
};
