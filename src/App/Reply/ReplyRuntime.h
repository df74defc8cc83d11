#pragma once

#include "App/Reply/ReplyJob.h"
#include "Platform/WindowSystem.h"
#include "Services/WeChat/ScreenCaptureService.h"
#include "Services/WeChat/VisionService.h"
#include "Services/WebContext/ChromeBridgeModels.h"
#include "Utils/CancelToken.h"

#include <QUuid>

#include <memory>
#include <optional>
#include <utility>

// The reply flows' bookkeeping. A run owns the reply state while its generation is the current
// one; a cancel or a newer run takes it away, so a late step of an old run changes nothing.
struct ReplyRuntime
{
    quint64 generation = 0;
    CancelToken replyToken;
    bool replyRunning = false;
    // The session the running reply added.
    std::optional<QUuid> replySession;

    // The auto reply's background reading; at most one runs.
    quint64 extractionGeneration = 0;
    CancelToken extractionToken;
    std::optional<QUuid> extractionSession;
    bool extractionRunning = false;

    // The instruction reply. Its recording is told apart by the controller's recording session,
    // which the confirm, the cancel and a microphone error replace.
    std::optional<CapturedWindow> instructionCapturedWindow;
    std::optional<AppHandle> instructionSourceApp;
    using ContextJob = ReplyJob<std::optional<ChromeWebContextSnapshot>>;
    using ExtractionJob = ReplyJob<std::pair<ExtractedChat, CapturedWindow>>;
    std::shared_ptr<ContextJob> instructionChromeContextTask;
    std::shared_ptr<ExtractionJob> instructionExtractionTask;
    // The extraction the running instruction reply holds; a cancel of the reply stops it.
    std::shared_ptr<ExtractionJob> runExtraction;
};
