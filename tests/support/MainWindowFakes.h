#pragma once

#include "Platform/DesktopLauncher.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/Fake/FakeReachability.h"
#include "Platform/Permissions.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"

// The platform the main window's views reach through their accessors, as fakes installed for as
// long as this lives: settings in memory, a keychain in memory, permissions, the system settings,
// the network's reachability, the desktop launcher and alerts. Build it before the settings and
// the MainWindowFixture, and let it go after them.
struct MainWindowFakes
{
    MainWindowFakes()
    {
        UserDefaults::install(&defaults);
        SecretStore::install(&secrets);
        Permissions::install(&permissions);
        SystemSettingsOpener::install(&opener);
        Reachability::install(&reachability);
        DesktopLauncher::install(&launcher);
        Alerts::install(&alerts);
    }
    ~MainWindowFakes()
    {
        Alerts::install(nullptr);
        DesktopLauncher::install(nullptr);
        Reachability::install(nullptr);
        SystemSettingsOpener::install(nullptr);
        Permissions::install(nullptr);
        SecretStore::install(nullptr);
        UserDefaults::install(nullptr);
    }
    MainWindowFakes(const MainWindowFakes &) = delete;
    MainWindowFakes &operator=(const MainWindowFakes &) = delete;

    MemoryUserDefaults defaults;
    MemorySecretStore secrets;
    FakePermissions permissions;
    FakeSystemSettingsOpener opener;
    FakeReachability reachability;
    FakeDesktopLauncher launcher;
    FakeAlerts alerts;
};
