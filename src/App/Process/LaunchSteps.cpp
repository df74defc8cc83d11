/*
 * Turns each launch or quit step into a call on the referenced object that performs it, and keeps
 * no record of which steps have run. Order and pairing are therefore the caller's to get right.
 * The key listener and recorder steps go through the app state and are skipped when it has none;
 * saving at quit is the one step that touches several objects, in a fixed sequence.
 */
#include "App/Process/LaunchSteps.h"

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

ProgramLaunchSteps::ProgramLaunchSteps(const Parts &parts)
    : m_parts(parts)
{ }

void ProgramLaunchSteps::startLogger()
{
    m_parts.logger.start();
}

void ProgramLaunchSteps::takeOverKeyMapping()
{
    m_parts.keyMapping.takeOverForAppSession();
}

void ProgramLaunchSteps::restoreKeyMapping()
{
    m_parts.keyMapping.restoreAfterAppSession();
}

void ProgramLaunchSteps::startBrowserBridge()
{
    m_parts.bridge.start();
}

void ProgramLaunchSteps::stopBrowserBridge()
{
    m_parts.bridge.stop();
}

void ProgramLaunchSteps::startExtensionManager()
{
    m_parts.extension.start();
}

void ProgramLaunchSteps::stopExtensionManager()
{
    m_parts.extension.stop();
}

void ProgramLaunchSteps::startKeyListener()
{
    // A null listener is passed over without a log line or a result, so the caller cannot tell
    // from this call that nothing was started.
    if (KeyListener *listener = m_parts.appState.keyListener())
        listener->start();
}

void ProgramLaunchSteps::stopKeyListener()
{
    if (KeyListener *listener = m_parts.appState.keyListener())
        listener->stop();
}

bool ProgramLaunchSteps::bluetoothKeepAlive()
{
    return m_parts.settings.bluetoothKeepAlive();
}

void ProgramLaunchSteps::warmUpAudio()
{
    if (AudioRecorder *recorder = m_parts.appState.audioRecorder())
        recorder->warmUp();
}

void ProgramLaunchSteps::teardownAudioEngine()
{
    // Asks for the recorder again instead of relying on warmUpAudio(), so this runs whether or not
    // a warm-up came before.
    if (AudioRecorder *recorder = m_parts.appState.audioRecorder())
        recorder->teardownEngine();
}

void ProgramLaunchSteps::detectLanguageIfNeeded()
{
    m_parts.settings.detectLanguageIfNeeded();
}

AppLanguage ProgramLaunchSteps::appLanguage()
{
    return m_parts.settings.appLanguage();
}

void ProgramLaunchSteps::saveUnsavedRecords()
{
    // The stores and the defaults go before the typed keys: however long the key write takes, they
    // have had their turn.
    m_parts.chats.saveAtQuit();
    m_parts.sessions.saveAtQuit();
    m_parts.templates.saveAtQuit();
    m_parts.defaults.saveAtQuit();
    // A key typed within the last moment, before the window could store it.
    m_parts.settings.storeTypedApiKeys(SettingsStore::KeyWrite::waiting);
}
