#pragma once

#include "Core/SettingsStore.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Strings.h"

// The settings and the views' texts as the application builds and sets them, over the given
// user defaults and keychain (fakes): for tests of views and of code that reach them through
// SettingsStore::shared() and Strings::shared(). Build it before the views; it goes after the
// views and before the fakes.
class SharedSettings
{
public:
    SharedSettings(UserDefaults &defaults, SecretStore &secrets)
        : m_settings(defaults, secrets, SettingsStore::programEnvironment())
        , m_strings(m_settings)
    {
        m_settings.letErrorTextsFollowLanguage();
        SettingsStore::setShared(&m_settings);
        Strings::setShared(&m_strings);
    }
    ~SharedSettings()
    {
        Strings::setShared(nullptr);
        SettingsStore::setShared(nullptr);
    }
    SharedSettings(const SharedSettings &) = delete;
    SharedSettings &operator=(const SharedSettings &) = delete;

    SettingsStore &settings() { return m_settings; }

private:
    SettingsStore m_settings;
    Strings m_strings;
};
