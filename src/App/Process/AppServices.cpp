#include "App/Process/AppServices.h"

#include "App/Dictation/AppState.h"
#include "App/Extension/ChromePluginManager.h"
#include "App/Process/AppLogger.h"
#include "Core/AudioRecorder.h"
#include "Core/HIDKeyMappingManager.h"
#include "Core/KeyListener.h"
#include "Core/SettingsStore.h"
#include "Platform/UserDefaults.h"
#include "Services/WeChat/ChatAppTemplateStore.h"
#include "Services/WeChat/ChatStore.h"
#include "Services/WeChat/ReplySessionStore.h"
#include "Services/WebContext/ChromeBridgeService.h"

SharedAppServices::SharedAppServices(AppState &appState)
    : m_appState(appState)
{
}

void SharedAppServices::startLogger()
{
    AppLogger::shared().start();
}

void SharedAppServices::takeOverKeyMapping()
{
    HIDKeyMappingManager::shared().takeOverForAppSession();
}

void SharedAppServices::restoreKeyMapping()
{
    HIDKeyMappingManager::shared().restoreAfterAppSession();
}

void SharedAppServices::startBrowserBridge()
{
    ChromeBridgeService::shared().start();
}

void SharedAppServices::stopBrowserBridge()
{
    ChromeBridgeService::shared().stop();
}

void SharedAppServices::startExtensionManager()
{
    ChromePluginManager::shared().start();
}

void SharedAppServices::stopExtensionManager()
{
    ChromePluginManager::shared().stop();
}

void SharedAppServices::startKeyListener()
{
    if (KeyListener *listener = m_appState.keyListener())
        listener->start();
}

void SharedAppServices::stopKeyListener()
{
    if (KeyListener *listener = m_appState.keyListener())
        listener->stop();
}

bool SharedAppServices::bluetoothKeepAlive()
{
    return SettingsStore::shared().bluetoothKeepAlive();
}

void SharedAppServices::warmUpAudio()
{
    if (AudioRecorder *recorder = m_appState.audioRecorder())
        recorder->warmUp();
}

void SharedAppServices::teardownAudioEngine()
{
    if (AudioRecorder *recorder = m_appState.audioRecorder())
        recorder->teardownEngine();
}

void SharedAppServices::detectLanguageIfNeeded()
{
    SettingsStore::shared().detectLanguageIfNeeded();
}

AppLanguage SharedAppServices::appLanguage()
{
    return SettingsStore::shared().appLanguage();
}

void SharedAppServices::saveUnsavedRecords()
{
    // Only stores this run has used hold anything unsaved.
    if (ChatStore *chats = ChatStore::existingShared())
        chats->saveAtQuit();
    if (ReplySessionStore *sessions = ReplySessionStore::existingShared())
        sessions->saveAtQuit();
    if (ChatAppTemplateStore *templates = ChatAppTemplateStore::existingShared())
        templates->saveAtQuit();
    if (UserDefaults::isInstalled())
        UserDefaults::current().saveAtQuit();
}
