#pragma once

#include "Platform/DesktopLauncher.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/Fake/FakeReachability.h"
#include "Platform/Permissions.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"

// The platform the main window's views are given, as fakes: settings in memory, a keychain in
// memory, permissions, the system settings, the network's reachability, the desktop launcher and
// alerts. The system settings, which the controller opens through their accessor, are installed
// for as long as this lives. Build it before the settings and the MainWindowFixture, and let it go
// after them.
struct MainWindowFakes
{
    MainWindowFakes() { SystemSettingsOpener::install(&opener); }
    ~MainWindowFakes() { SystemSettingsOpener::install(nullptr); }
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
