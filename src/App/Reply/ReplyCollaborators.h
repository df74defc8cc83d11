#pragma once

#include "Platform/WindowSystem.h"
#include "Services/LLM/LLMProvider.h"
#include "Services/WebContext/ChromeBridgeModels.h"
#include "Utils/Error.h"

#include <QDateTime>
#include <QTimeZone>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class ChatAppTemplateStore;
class RecordingVoice;
class ChatStore;
class Clock;
class Permissions;
class ReplySessionStore;
class ScreenCaptureService;
class SettingsStore;

// What the chat reply flows work with, handed to the controller as one value so a test can
// build the flows over fakes and loopback servers. Every member must be set before a flow runs
// except `friendlyError` and `msSinceLastRecordingStart`, which have defaults.
struct ReplyCollaborators
{
    Clock *clock = nullptr;
    // The zone the reply prompt states the time in.
    QTimeZone timeZone = QTimeZone::systemTimeZone();
    SettingsStore *settings = nullptr;
    Permissions *permissions = nullptr;
    // The paste target: the frontmost application at the trigger.
    WindowSystem *windows = nullptr;
    ScreenCaptureService *capture = nullptr;
    ChatStore *chats = nullptr;
    ReplySessionStore *sessions = nullptr;
    ChatAppTemplateStore *templates = nullptr;

    // The browser bridge's context request (mode, instruction text, time-out in seconds).
    std::function<QCoro::Task<ChromeWebContextSnapshot>(QString, std::optional<QString>, double)>
        requestContext;
    // A new model client for the selected provider.
    std::function<std::shared_ptr<MultimodalLLMProvider>()> makeProvider;
    // Pastes the text into the application (or offers it for copying); returns when done.
    std::function<QCoro::Task<>(QString, std::optional<AppHandle>)> output;
    // The modal alert that asks for the screen-reading permission, naming the feature.
    std::function<void(const QString &)> showScreenRecordingRequired;
    // Closes the copy prompt of an earlier output.
    std::function<void()> dismissPasteTargetPrompt;
    // Plays the cue "beg" or "end".
    std::function<void(const QString &)> playCue;
    // The user message of an error; the reply flows' own rules when unset.
    std::function<QString(const Error &)> friendlyError;
    // Milliseconds since the last dictation recording started; "long ago" when unset.
    std::function<qint64()> msSinceLastRecordingStart;
    // The microphone, recogniser and key listener of the instruction reply; fn+I does nothing
    // without them.
    std::shared_ptr<RecordingVoice> voice;
};
