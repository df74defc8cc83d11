/*
 * Carries out each start, stop and query of the process-wide services by passing it to the object
 * in m_parts that does the work. No step checks that its counterpart ran or that it comes in
 * order, so the caller has to sequence and pair them. The key listener and the recorder are looked
 * up through the app state at each call, and the step does nothing when the lookup gives null.
 */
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

SharedAppServices::SharedAppServices(const Parts &parts)
    : m_parts(parts)
{
}

void SharedAppServices::startLogger()
{
    m_parts.logger.start();
}

void SharedAppServices::takeOverKeyMapping()
{
    m_parts.keyMapping.takeOverForAppSession();
}

void SharedAppServices::restoreKeyMapping()
{
    m_parts.keyMapping.restoreAfterAppSession();
}

void SharedAppServices::startBrowserBridge()
{
    m_parts.bridge.start();
}

void SharedAppServices::stopBrowserBridge()
{
    m_parts.bridge.stop();
}

void SharedAppServices::startExtensionManager()
{
    m_parts.extension.start();
}

void SharedAppServices::stopExtensionManager()
{
    m_parts.extension.stop();
}

void SharedAppServices::startKeyListener()
{
    if (KeyListener *listener = m_parts.appState.keyListener())
        listener->start();
}

void SharedAppServices::stopKeyListener()
{
    // Looked up afresh, so this stops the listener the app state has now, which need not be the
    // one started earlier.
    if (KeyListener *listener = m_parts.appState.keyListener())
        listener->stop();
}

bool SharedAppServices::bluetoothKeepAlive()
{
    return m_parts.settings.bluetoothKeepAlive();
}

void SharedAppServices::warmUpAudio()
{
    if (AudioRecorder *recorder = m_parts.appState.audioRecorder())
        recorder->warmUp();
}

void SharedAppServices::teardownAudioEngine()
{
    if (AudioRecorder *recorder = m_parts.appState.audioRecorder())
        recorder->teardownEngine();
}

void SharedAppServices::detectLanguageIfNeeded()
{
    m_parts.settings.detectLanguageIfNeeded();
}

AppLanguage SharedAppServices::appLanguage()
{
    return m_parts.settings.appLanguage();
}

void SharedAppServices::saveUnsavedRecords()
{
    // One store after another, with no outcome looked at here, so a save that reports failure does
    // not cost the next its turn.
    m_parts.chats.saveAtQuit();
    m_parts.sessions.saveAtQuit();
    m_parts.templates.saveAtQuit();
    m_parts.defaults.saveAtQuit();
}
