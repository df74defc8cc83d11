#pragma once

#include "Core/SettingsTypes.h"

class AppLogger;
class AppState;
class ChatAppTemplateStore;
class ChatStore;
class ChromeBridgeService;
class ChromePluginManager;
class HIDKeyMappingManager;
class ReplySessionStore;
class SettingsStore;
class UserDefaults;

// The process-wide services that the application starts at launch and stops at quit, one
// call per step, so that the order lives in one place (the application delegate) and a test
// can follow it.
class LaunchSteps
{
public:
    virtual ~LaunchSteps() = default;

    virtual void startLogger() = 0;
    // The fn key acts as F19 for the session; the user's own mapping comes back at quit.
    virtual void takeOverKeyMapping() = 0;
    virtual void restoreKeyMapping() = 0;
    virtual void startBrowserBridge() = 0;
    virtual void stopBrowserBridge() = 0;
    virtual void startExtensionManager() = 0;
    virtual void stopExtensionManager() = 0;
    virtual void startKeyListener() = 0;
    virtual void stopKeyListener() = 0;
    virtual bool bluetoothKeepAlive() = 0;
    virtual void warmUpAudio() = 0;
    virtual void teardownAudioEngine() = 0;
    virtual void detectLanguageIfNeeded() = 0;
    virtual AppLanguage appLanguage() = 0;
    // At quit: the stores and the settings write what they could not write before, and log what
    // stays unsaved.
    virtual void saveUnsavedRecords() = 0;
};

// The program's own: its logger, key mapping, bridge, extension manager, settings and stores,
// and the controller's key listener and recorder.
class ProgramLaunchSteps : public LaunchSteps
{
public:
    // What the application built, each living longer than this.
    struct Parts
    {
        AppState &appState;
        AppLogger &logger;
        HIDKeyMappingManager &keyMapping;
        ChromeBridgeService &bridge;
        ChromePluginManager &extension;
        SettingsStore &settings;
        ChatStore &chats;
        ReplySessionStore &sessions;
        ChatAppTemplateStore &templates;
        UserDefaults &defaults;
    };

    explicit ProgramLaunchSteps(const Parts &parts);

    void startLogger() override;
    void takeOverKeyMapping() override;
    void restoreKeyMapping() override;
    void startBrowserBridge() override;
    void stopBrowserBridge() override;
    void startExtensionManager() override;
    void stopExtensionManager() override;
    void startKeyListener() override;
    void stopKeyListener() override;
    bool bluetoothKeepAlive() override;
    void warmUpAudio() override;
    void teardownAudioEngine() override;
    void detectLanguageIfNeeded() override;
    AppLanguage appLanguage() override;
    void saveUnsavedRecords() override;

private:
    Parts m_parts;
};
