/*
 * Runs two chat reply flows, each from a shortcut through window capture, reading, text generation
 * and paste, and keeps contact records up to date from background readings. A trigger handler
 * checks that it may start, remembers the target application and awaits the capture; a continue
 * method then starts a detached coroutine for the run. Shared state lives in ReplyRuntime:
 * beginRun gives each run a generation number and a token, and after an await the run must check
 * that it still owns the state before touching it. Cancelling moves the generation on, so a
 * coroutine that is still suspended finds itself disowned when it resumes. Services must be
 * installed through setReplyServices first, or the triggers end early.
 */
#include "App/Dictation/AppState.h"

#include "App/Dictation/RecordingVoice.h"
#include "App/Reply/ReplyJob.h"
#include "App/Reply/ReplyRules.h"
#include "App/Reply/ReplyRuntime.h"
#include "App/Reply/ReplyServices.h"
#include "App/Reply/VisionRace.h"
#include "Core/L.h"
#include "Core/SettingsStore.h"
#include "Platform/Clock.h"
#include "Platform/Permissions.h"
#include "Services/LLM/LLMError.h"
#include "Services/WeChat/ChatAppTemplateStore.h"
#include "Services/WeChat/ChatStore.h"
#include "Services/WeChat/ReplySessionStore.h"
#include "Services/WeChat/ScreenCaptureService.h"
#include "Services/WeChat/VisionService.h"
#include "Services/WeChat/WeChatReplyService.h"
#include "Utils/Log.h"
#include "Utils/PeerLog.h"

#include <QPointer>

#include <algorithm>

// The fn+R auto reply and the fn+I instruction reply: capture, reading, reply, paste, and the
// background readings that keep the contact records.

namespace {
const Logger logger(u"AppState");

// The page context the extension handed over, as it goes to the model. Its texts are the
// page's: cut and spelled out like every peer's. `flow` begins the lines ("Instruction ").
void logWebContext(const QString &flow, const ChromeWebContextSnapshot &snapshot)
{
    logger(flow
        + QStringLiteral("Chrome web context ready: site=%1, title=%2, url=%3")
              .arg(Log::peerField(snapshot.site), Log::peerField(snapshot.title),
                  Log::peerField(snapshot.url)));
    logger(flow
        + QStringLiteral("Chrome conversation key=%1, subtitle=%2, items=%3")
              .arg(Log::peerField(snapshot.conversationKey), Log::peerField(snapshot.displaySubtitle))
              .arg(snapshot.contextItems.size()));
    // The JSON is our own text, one member per line: its lines stay as they are.
    Log::writeLine(QStringLiteral("[AppState] ") + flow
        + QStringLiteral("Chrome web context JSON sent to LLM:\n") + snapshot.rawJSON);
}

// Bounds the reading that a reply has to wait for. The auto reply counts it from the start of the
// identification, the instruction reply from the start of its reading at the shortcut.
constexpr qint64 IdentificationDeadlineMs = 30'000;
// Bounds the full reading of a chat. The instruction reply counts this one from the moment its
// reply is out, not from the start of the reading.
constexpr qint64 ExtractionDeadlineMs = 60'000;
constexpr double BrowserContextTimeout = 2.0;
// Threshold for the start cue: a recording that began less than this long ago suppresses the cue
// in handleAutoReply.
constexpr qint64 BegCueGapMs = 500;
// The status stays replying while the finished pill lingers, so a new trigger is still refused
// during this time.
constexpr qint64 DoneLingerMs = 2000;
// This wait and the next run one after the other: the pill closes after 3 s, the error text goes
// and the status turns idle after 6 s.
constexpr qint64 ErrorShowMs = 3000;
constexpr qint64 ErrorClearMs = 3000;

// These texts are stored or shown as they are; unlike those from uiText they do not follow the
// language setting.
const QString kAnalysing = QStringLiteral("分析中...");
const QString kAnalysisFailed = QStringLiteral("分析失败");
const QString kWebContextReady = QStringLiteral("网页上下文已获取");
const QString kNoCapture = QStringLiteral("未能截取聊天窗口，请先打开聊天窗口再试");
const QString kIdentificationTimedOut = QStringLiteral("截图识别超时，请重试");

// The result is a key for L::text, not a text to show. The switch has no default label, so a
// compiler that warns about unhandled enumerators points here when a feature is added; the empty
// return covers a value outside the enum.
QString featureKey(TutorialFeature feature)
{
    switch (feature) {
    case TutorialFeature::transcribe:
        return QStringLiteral("transcribe");
    case TutorialFeature::translate:
        return QStringLiteral("translate");
    case TutorialFeature::qa:
        return QStringLiteral("qa");
    case TutorialFeature::autoReply:
        return QStringLiteral("autoReply");
    case TutorialFeature::instructionReply:
        return QStringLiteral("instructionReply");
    }
    return {};
}

// The domain is tested first because the number is read as a TransportCode, which means nothing
// for an error of another domain.
bool isNoNetwork(const Error &error)
{
    if (error.domain() != Error::Domain::Transport)
        return false;
    switch (TransportCode(error.code())) {
    case TransportCode::NotConnectedToInternet:
    case TransportCode::NetworkConnectionLost:
    case TransportCode::CannotFindHost:
    case TransportCode::CannotConnectToHost:
    case TransportCode::DNSLookupFailed:
    case TransportCode::InternationalRoamingOff:
    case TransportCode::DataNotAllowed:
        return true;
    default:
        return false;
    }
}

// A UI text in the language of the reply flows' settings.
QString uiText(AppState &state, const char *key)
{
    return L::text(QLatin1String(key), state.replyRuntime().services.settings->appLanguage());
}

// Waits that a cancel cuts short: the step after them runs at once.
QCoro::Task<> pause(Clock &clock, qint64 ms, CancelToken token)
{
    // A cancelled sleep ends in an Error, which is swallowed here. The caller can't tell a full
    // wait from a cut one and has to check ownership itself afterwards.
    try {
        co_await sleepFor(clock, ms, token);
    } catch (const Error &) {
    }
}
} // namespace

// --- collaborators and bookkeeping -----------------------------------------------------------

void AppState::setReplyServices(const ReplyServices &services)
{
    // The services are copied first and the gaps filled in the copy, so the caller's struct stays
    // unchanged and a second call replaces every earlier service.
    ReplyRuntime &runtime = replyRuntime();
    runtime.services = services;
    // What the caller leaves out comes from the controller's own components and rules.
    if (!runtime.services.voice)
        runtime.services.voice = m_voice;
    // A controller without components of its own (the flows' tests) keeps the flows' time.
    if (!m_clock)
        m_clock = services.clock;
    // (A controller without components, as in the flows' tests, keeps the flows' own rules.)
    if (!runtime.services.friendlyError && settings())
        runtime.services.friendlyError = [this](const Error &error) { return friendlyError(error); };
    // Turns a yes or no into the milliseconds handleAutoReply compares: too soon gives 0, which is
    // below 500 and mutes the cue; otherwise 500, which just reaches the threshold and plays it.
    if (!runtime.services.msSinceLastRecordingStart)
        runtime.services.msSinceLastRecordingStart = [this] { return isTooSoonAfterLastStart() ? qint64(0) : BegCueGapMs; };
    // The trigger handlers test this flag before they use the service pointers, so it is set once
    // the defaults are in place.
    runtime.configured = true;
}

AppState::ReplyRuntime &AppState::replyRuntime()
{
    // Created on first use, so the methods here can take the reference without testing for null.
    if (!m_replyRuntime)
        m_replyRuntime = std::make_shared<ReplyRuntime>();
    return *m_replyRuntime;
}

namespace ReplyFlow {

// An installed rule decides alone, and then the network flag below is left to it. Without one, the
// tests run from the most certain to the vaguest: the error's domain first, then words in its
// description.
QString friendlyError(AppState &state, const Error &error)
{
    const ReplyServices &services = state.replyRuntime().services;
    if (services.friendlyError)
        return services.friendlyError(error);
    // Raises the network notice as a side effect and goes on: the text is still chosen by the
    // tests below.
    if (isNoNetwork(error))
        state.setShowNetworkError(true);
    // Returned before the word tests, so a model error that happens to mention "network" keeps its
    // own wording.
    if (error.domain() == Error::Domain::LLM)
        return error.description();
    const QString text = error.description();
    if (error.isCancelled() || text.contains(QLatin1String("cancelled")) || text.contains(QLatin1String("cancel")))
        return uiText(state, "cancelled");
    // The order decides when several words match: "network request timed out" is reported as a
    // timeout, since the network words are tested later.
    if (text.contains(QLatin1String("timed out")) || text.contains(QLatin1String("timeout")))
        return uiText(state, "requestTimedOut");
    if (text.contains(QLatin1String("network")) || text.contains(QLatin1String("internet"))
        || text.contains(QLatin1String("offline")))
        return uiText(state, "networkError");
    return text;
}

QString failureMessage(AppState &state, const Error &error)
{
    // Tested ahead of friendlyError, whose built-in rules would return the description of a model
    // error unchanged.
    if (LLMError::is(error, LLMError::Code::contentBlocked))
        return uiText(state, "contentBlocked");
    return friendlyError(state, error);
}

// On refusal the tutorial is told and the prompt, if one is installed, is shown; the caller just
// has to stop. Nothing here waits for the user to grant the permission, so the shortcut has to be
// pressed again.
bool ensureScreenRecordingPermission(AppState &state, TutorialFeature feature)
{
    const ReplyServices &services = state.replyRuntime().services;
    if (services.permissions->screenRecordingGranted())
        return true;
    const QString featureName = L::text(featureKey(feature), services.settings->appLanguage());
    // Two wordings exist: every language setting other than zh gets the English one.
    const QString message = services.settings->appLanguage() == AppLanguage::zh
        ? QStringLiteral("需要开启屏幕录制权限后才能使用")
        : QStringLiteral("Enable Screen Recording permission to continue");
    state.reportTutorialEvent(TutorialEvent::failed(feature, message));
    if (services.showScreenRecordingRequired)
        services.showScreenRecordingRequired(featureName);
    return false;
}

// What both reply shortcuts do first: close a paste-target prompt still asking, tell the
// tutorial, and make sure the screen can be read. False when it cannot.
bool openReplyShortcut(AppState &state, TutorialFeature feature)
{
    const ReplyServices &services = state.replyRuntime().services;
    // Queued, so the prompt is dismissed from the event loop after the shortcut handler has
    // returned rather than in the middle of it. With the state as context object, Qt drops the
    // call if the state is destroyed first.
    if (services.dismissPasteTargetPrompt)
        QMetaObject::invokeMethod(&state, services.dismissPasteTargetPrompt, Qt::QueuedConnection);
    state.reportTutorialEvent(TutorialEvent::detected(feature));
    return ensureScreenRecordingPermission(state, feature);
}

// The parameters are taken by value because the coroutine may still need them after its caller's
// statement has ended. No context and a failed request look the same to the caller: both give
// nullopt, and the flow goes on with the screenshot.
QCoro::Task<std::optional<ChromeWebContextSnapshot>> requestChromeWebContextIfAvailable(
    ReplyServices services, CapturedWindow captured, QString mode, std::optional<QString> instructionText)
{
    if (!ReplyRules::isChromeWindow(captured) || !services.requestContext)
        co_return std::nullopt;
    try {
        co_return co_await services.requestContext(mode, instructionText, BrowserContextTimeout);
    } catch (const Error &error) {
        // The extension may have described the failure itself: its words are cut like any peer's.
        logger(QStringLiteral("Chrome web context unavailable: ") + Log::peerField(error.description()));
    }
    co_return std::nullopt;
}

// Captures the chat window in front, which may wait for the window to paint itself while the
// GUI thread goes on, and hands the capture to `next` unless the trigger was cancelled (or
// replaced) meanwhile, as `current` tells.
QCoro::Task<> captureThen(QPointer<AppState> state, std::function<bool(AppState &)> current,
    std::function<void(AppState &, const std::optional<CapturedWindow> &)> next)
{
    // The state is used before the first suspension, while the caller still holds it. After the
    // await the QPointer may be null, so it is tested before anything else.
    ScreenCaptureService *capture = state->replyRuntime().services.capture;
    const std::optional<CapturedWindow> captured = co_await capture->captureFrontmostWindow();
    if (!state)
        co_return;
    // Asked after the capture, not before: a cancel made while the window was being read shows up
    // just here. A dropped capture never reaches `next`.
    if (!current(*state)) {
        logger(QStringLiteral("Capture dropped: the reply was cancelled while the chat window was read"));
        co_return;
    }
    next(*state, captured);
}

// Without an installed player the flows run silently.
void playCue(AppState &state, const QString &cue)
{
    if (const auto &play = state.replyRuntime().services.playCue)
        play(cue);
}

// Starts a run of the reply task: a new generation and token; the previous run, if any, no
// longer owns the reply state.
quint64 beginRun(AppState::ReplyRuntime &runtime)
{
    // The old token is cancelled before it is replaced, because the previous coroutine holds a
    // copy of that one; afterwards this runtime could no longer reach it.
    runtime.replyToken.cancel();
    runtime.replyToken = CancelToken();
    runtime.replyRunning = true;
    runtime.replySession.reset();
    // With generation 4 running, this returns 5; from then on owns(state, 4) is false and the
    // older coroutine leaves the state alone when it resumes.
    return ++runtime.generation;
}

// False as well when the AppState is gone, so one call covers both dangers after an await. It says
// nothing about the token: a run that is cancelled but still owns the state has to test that
// separately.
bool owns(const QPointer<AppState> &state, quint64 generation)
{
    return state && state->replyRuntime().generation == generation;
}

// A chunk handler that appends to the reply text only while its run still owns the reply.
ChunkHandler chunkAppender(QPointer<AppState> state, quint64 generation, double base)
{
    // On the heap because ChunkHandler may be copied: all copies then go on with one count, where
    // a captured int would start over in each copy.
    auto count = std::make_shared<int>(0);
    return [state, generation, base, count](const QString &chunk) {
        if (!owns(state, generation))
            return;
        state->setWechatReplyAnswer(state->wechatReplyAnswer() + chunk);
        ++*count;
        // Counted before use, so the first chunk already gives 1. The base is the progress its
        // flow has reached when generation starts, 0.25 for the auto reply and 0.2 for the
        // instruction reply.
        state->setReplyProgress(ReplyRules::chunkProgress(base, *count));
    };
}

// Must run before the coroutine of a run starts: the chunk handlers append to these answers, so
// leftovers of the last reply would end up in front of the new text. The last known contact stands
// in until a reading gives one.
void openReplyPill(AppState &state, TutorialFeature feature)
{
    state.setWechatReplyAnswer(QString());
    state.setWechatVisionAnswer(QString());
    state.setWechatReplyIsDone(false);
    state.setWechatReplyContact(state.lastKnownContact());
    state.setReplyProgress(0);
    state.setReplyStage(uiText(state, "stageAnalyzing"));
    state.setSelectedTab(MainTab::autoChat);
    state.setShowReplyOverlay(true);
    state.reportTutorialEvent(TutorialEvent::running(feature));
}

ReplySession newSession(const QUuid &id, const QDateTime &start, const QString &contact, const QString &key,
    const QString &subtitle, const std::optional<QString> &targetItemID, const QList<ConversationItem> &items,
    const std::optional<QByteArray> &screenshot, const std::optional<QString> &screenshotPath,
    const QList<WeChatMessage> &history, const std::optional<QString> &instruction, bool withWebContext)
{
    ReplySession session;
    session.id = id;
    session.timestamp = start;
    session.contactName = contact;
    session.conversationKey = key;
    session.displaySubtitle = subtitle;
    session.targetItemID = targetItemID;
    session.contextItems = items;
    if (screenshot)
        session.thumbnailData = ReplySessionStore::makeThumbnail(*screenshot, 260);
    session.screenshotPath = screenshotPath;
    session.chatHistory = history;
    session.instruction = instruction;
    // With a page's context no screenshot reading follows, so its summary is final at once; the
    // other text is a placeholder which the later reading's result or failure replaces.
    session.visionSummary = withWebContext ? kWebContextReady : kAnalysing;
    return session;
}

// --- background chat extraction of the auto reply ---------------------------------------------

// Stores what a reading of the chat window found: the contact's record, the last known contact
// (and, for a reply the user asked for, the contact the reply went to), then only this reply's
// session; the sessions of other replies keep what they know.
void storeExtraction(AppState &state, const ReplyServices &services, const QUuid &sessionId,
                     const ExtractedChat &chat, const CapturedWindow &captured, bool followsReply)
{
    // The order matters for what ends up where: the record is written under the key derived from
    // the reading, then the session gets the same key, so both point to one conversation.
    const QString summary = ReplyRules::formatExtraction(chat);
    // Without a contact there is nothing to file the messages under. The session still gets the
    // summary, while the contact records and the last known contact stay as they were.
    if (chat.contact.isEmpty()) {
        services.sessions->update(sessionId, {.visionSummary = summary});
        return;
    }
    const QString key = ReplyRules::conversationKey(captured.appBundleID, captured.appName, chat.contact);
    ChatStore::ContactFields fields;
    fields.conversationKey = key;
    fields.displaySubtitle = captured.appName;
    fields.source = captured.appName;
    fields.appName = captured.appName;
    fields.appBundleID = captured.appBundleID;
    fields.myIdentity = chat.myIdentity;
    services.chats->addMessages(chat.messages, chat.contact, fields);
    state.setLastKnownContact(chat.contact);
    // The auto reply passes false: its reading can finish after the user has moved on, and the
    // pill may then show another reply's contact.
    if (followsReply)
        state.setWechatReplyContact(chat.contact);
    services.sessions->update(sessionId, {.contactName = chat.contact,
                                          .conversationKey = key,
                                          .displaySubtitle = captured.appName,
                                          .visionSummary = summary});
}

QCoro::Task<> runAutoReplyExtraction(QPointer<AppState> state, quint64 generation, CancelToken token,
    std::shared_ptr<MultimodalLLMProvider> provider, CapturedWindow captured, ChatAppTemplate appTemplate,
    QUuid sessionId)
{
    // This reading has a generation and a token of its own, apart from the reply's. It may
    // therefore outlast the reply that started it, and cancelAutoReply does not stop it; a newer
    // full extraction does.
    if (!state)
        co_return;
    ReplyServices services = state->replyRuntime().services;
    Clock &clock = *services.clock;
    VisionService::Context context;
    context.model = services.settings->wechatVisionModel();
    context.clock = services.clock;
    ScreenCaptureService *capture = services.capture;
    // Captures just the service pointer, so the callback does not depend on the AppState being
    // alive; the capture service has to outlive the reading.
    context.cropAndSave = [capture](const QByteArray &jpeg, const QList<qint64> &box, const QString &name) {
        return capture->cropAndSave(jpeg, box, name);
    };
    // Chunks of a superseded reading are dropped, or two readings would mix their text in one
    // answer.
    const ChunkHandler onChunk = [state, generation](const QString &chunk) {
        if (state && state->replyRuntime().extractionGeneration == generation)
            state->setWechatVisionAnswer(state->wechatVisionAnswer() + chunk);
    };
    std::optional<ExtractedChat> result;
    std::optional<Error> failure;
    // Every argument of a co_await below is a named object: GCC 12 destroys a lambda or other
    // temporary in a co_await expression twice.
    std::function<QCoro::Task<ExtractedChat>(CancelToken)> reading = [=](CancelToken inner) {
        return VisionService::extractMessages(captured.imageData, appTemplate, captured.appBundleID, captured.appName,
                                              provider, context, onChunk, inner);
    };
    try {
        result = co_await raceVisionDeadline<ExtractedChat>(clock, ExtractionDeadlineMs, token, reading);
    } catch (const Error &error) {
        failure = error;
    }
    if (!state)
        co_return;
    AppState::ReplyRuntime &runtime = state->replyRuntime();
    // Worked out once, before the state is changed. A superseded reading must not clear
    // extractionRunning, which by then belongs to its successor.
    const bool current = runtime.extractionGeneration == generation && !token.isCancelled();
    if (current)
        runtime.extractionRunning = false;
    if (failure) {
        // Silent on purpose: the call that superseded this reading has already marked its session
        // as failed.
        if (failure->isCancelled())
            co_return;
        if (ReplyRules::isVisionTimeout(*failure))
            logger(QStringLiteral("Full extraction TIMED OUT"));
        else
            logger(QStringLiteral("Full extraction FAILED: ") + failure->description());
        if (!current)
            co_return;
        services.sessions->update(sessionId, {.visionSummary = kAnalysisFailed});
        co_return;
    }
    // A result that arrives after a newer reading began is thrown away whole, contact record
    // included.
    if (!current)
        co_return;
    const ExtractedChat &chat = *result;
    storeExtraction(*state, services, sessionId, chat, captured, false);
    logger(QStringLiteral("Full extraction done: %1, identity=%2, %3 msgs")
               .arg(chat.contact, chat.myIdentity.value_or(QString()))
               .arg(chat.messages.size()));
}

void startAutoReplyFullExtraction(AppState &state, std::shared_ptr<MultimodalLLMProvider> provider,
    const CapturedWindow &captured, const ChatAppTemplate &appTemplate, const QUuid &sessionId)
{
    AppState::ReplyRuntime &runtime = state.replyRuntime();
    // One full extraction runs at a time; the newest wins. The flag guards the session update too:
    // a reading that has ended keeps its own summary.
    if (runtime.extractionRunning) {
        runtime.extractionToken.cancel();
        // The superseded reading will never finish its session: say so instead of leaving it
        // "analysing" for good.
        if (runtime.extractionSession)
            runtime.services.sessions->update(*runtime.extractionSession, {.visionSummary = kAnalysisFailed});
    }
    runtime.extractionToken = CancelToken();
    runtime.extractionSession = sessionId;
    runtime.extractionRunning = true;
    // All four fields are set before the coroutine is called, because a QCoro task runs at once up
    // to its first suspension and compares itself with them.
    const quint64 generation = ++runtime.extractionGeneration;
    auto task = runAutoReplyExtraction(
        QPointer<AppState>(&state), generation, runtime.extractionToken, std::move(provider), captured, appTemplate, sessionId);
    // Dropping the task object does not stop the coroutine; it goes on detached, and its QPointer
    // and generation protect it from then on.
    Q_UNUSED(task);
}

// --- the auto reply ------------------------------------------------------------------------------

// R10: shows the failure for 3 s, clears it 3 s later, then frees the flow.
// The end both reply flows share: the reply goes with its session, is pasted where the flow
// began and is shown done. False when the flow no longer owns the state after the paste (a
// cancel during the paste lets the paste finish, but leaves the rest to whoever took over).
QCoro::Task<bool> pasteReplyAndFinish(QPointer<AppState> state, quint64 generation, CancelToken token,
                                      const ReplyServices &services, QUuid sessionId, QString reply,
                                      std::optional<AppHandle> target, TutorialFeature feature)
{
    // The last point at which a cancel prevents the paste; the throw lands in the catch of the
    // calling flow. `services` refers to the caller's coroutine frame, which stays alive because
    // the caller awaits this task.
    if (!owns(state, generation) || token.isCancelled())
        throw Error::cancelled();
    state->setReplyProgress(0.95);
    // Stored before the paste, so cancelAutoReply sees a session with a reply in it if the cancel
    // comes while the paste is under way.
    services.sessions->update(sessionId, {.reply = reply});
    state->setReplyStage(uiText(*state, "stagePasting"));
    // No token goes in here, which is why a cancel can't cut the paste short.
    co_await services.output(reply, target);
    // After the paste a lost run is no error, so it returns false instead of throwing: the text is
    // already out and a failure must not be shown.
    if (!owns(state, generation))
        co_return false;
    state->setReplyProgress(1.0);
    state->setReplyStage(uiText(*state, "stageDone"));
    state->setWechatReplyIsDone(true);
    state->reportTutorialEvent(TutorialEvent::completed(feature, reply));
    playCue(*state, QStringLiteral("end"));
    co_return true;
}

QCoro::Task<> finishWithFailure(QPointer<AppState> state, quint64 generation, CancelToken token,
    TutorialFeature feature, QString message)
{
    // The message takes the place of any partly streamed answer in the pill and is also kept as
    // the error text, which outlives the pill.
    state->setWechatReplyAnswer(message);
    state->setWechatErrorMessage(message);
    Clock &clock = *state->replyRuntime().services.clock;
    co_await pause(clock, ErrorShowMs, token);
    if (!owns(state, generation))
        co_return;
    state->setShowReplyOverlay(false);
    // Between the two waits the pill is closed but the status is still replying, so both triggers
    // stay blocked. A cancelled token makes both waits end at once, and the ownership checks
    // decide whether the clean-up still applies.
    co_await pause(clock, ErrorClearMs, token);
    if (!owns(state, generation))
        co_return;
    state->setWechatErrorMessage(QString());
    state->setWechatStatus(WeChatStatus::idle);
    state->replyRuntime().replyRunning = false;
    Q_UNUSED(feature);
}

// What is known about the conversation before the reply is written, filled from the page's context
// or from the screenshot, so that the steps after it need not care which one it was.
struct ReplyContext
{
    QString contact;
    // Empty when no conversation was identified; history and settings are then looked up by
    // contact name alone.
    QString key;
    QString subtitle;
    std::optional<QString> targetItemID;
    QList<ConversationItem> items;
    // Comes from the screenshot reading; a page's context leaves it unset.
    std::optional<QString> myIdentity;
    // Set just for a page's context, and passed on to the request unchanged.
    std::optional<QString> webContextJSON;
};

QCoro::Task<> runAutoReply(QPointer<AppState> state, quint64 generation, CancelToken token, CapturedWindow captured,
    std::optional<AppHandle> target, ChatAppTemplate appTemplate, QDateTime start)
{
    // A copy, because the coroutine goes on across suspensions in which the AppState, and the
    // runtime with it, may be destroyed.
    ReplyServices services = state->replyRuntime().services;
    Clock &clock = *services.clock;
    std::optional<Error> failure;
    std::optional<ChromeWebContextSnapshot> snapshot;
    bool builtIn = false;
    std::shared_ptr<MultimodalLLMProvider> provider;
    try {
        state->setReplyProgress(0.05);
        provider = services.makeProvider();
        // Decides when the full extraction starts: with another provider it runs beside the reply,
        // with the built-in one it waits until the reply has been pasted.
        builtIn = services.settings->provider() == Provider::dictra;
        const QString mode = QStringLiteral("autoReply");
        const std::optional<QString> noInstruction;
        snapshot = co_await requestChromeWebContextIfAvailable(services, captured, mode, noInstruction);
        // Repeated after the awaits: the ownership test guards against a destroyed state or a
        // newer run, the token against a cancel. Throwing leads every such exit to the one place
        // below that handles failures.
        if (!owns(state, generation) || token.isCancelled())
            throw Error::cancelled();
        state->setReplyStage(uiText(*state, "stageAnalyzing"));
        // Used for the log line alone, and taken after the page request, so that wait is not part
        // of it; 1500 ms are logged as "1.5s".
        const qint64 identificationStart = clock.monotonicMs();

        ReplyContext reply;
        // A page's context names the conversation itself, so the slower reading of the screenshot
        // is skipped altogether.
        if (snapshot) {
            logWebContext(QString(), *snapshot);
            reply.contact = snapshot->displayName();
            reply.key = snapshot->conversationKey;
            reply.subtitle = snapshot->displaySubtitle;
            reply.targetItemID = snapshot->targetItemID;
            reply.items = snapshot->contextItems;
            reply.webContextJSON = snapshot->rawJSON;
        } else {
            reply.subtitle = captured.appName;
            VisionService::Context context;
            // cropAndSave is left unset: this pass is after the contact and saves no pictures. The
            // full extraction sets it.
            context.model = services.settings->wechatVisionModel();
            context.clock = services.clock;
            std::optional<IdentifiedChatContext> identified;
            std::function<QCoro::Task<IdentifiedChatContext>(CancelToken)> reading = [=](CancelToken inner) {
                return VisionService::identifyContact(captured.imageData, appTemplate, captured.appBundleID,
                                                      captured.appName, provider, context, inner);
            };
            try {
                identified = co_await raceVisionDeadline<IdentifiedChatContext>(clock, IdentificationDeadlineMs, token, reading);
            } catch (const Error &error) {
                // A cancel or a timeout ends the reply. Any other failure costs just the contact:
                // the fields stay empty and the reply is written from the screenshot without
                // history of a known contact.
                if (error.isCancelled() || ReplyRules::isVisionTimeout(error))
                    throw;
                logger(QStringLiteral("Contact identification skipped: ") + error.description());
            }
            if (identified) {
                reply.contact = identified->contact;
                reply.key = ReplyRules::conversationKey(captured.appBundleID, captured.appName, reply.contact);
                reply.myIdentity = identified->myIdentity;
            }
        }
        if (!owns(state, generation) || token.isCancelled())
            throw Error::cancelled();
        // The contact is a page's title or the model's reading, the application's names another
        // program's: cut like every text from outside.
        logger(QStringLiteral("Contact identified in %1s: %2, app=%3, bundle=%4, identity=%5")
                   .arg(QString::number((clock.monotonicMs() - identificationStart) / 1000.0, 'f', 1),
                       Log::peerField(reply.contact), Log::peerField(captured.appName),
                       Log::peerField(captured.appBundleID),
                       Log::peerField(reply.myIdentity.value_or(QString()))));

        if (!reply.contact.isEmpty()) {
            state->setLastKnownContact(reply.contact);
            // A page's conversation details are recorded right away, with an empty message list,
            // since no later reading will do it. On the screenshot path the full extraction writes
            // the record.
            if (snapshot) {
                ChatStore::ContactFields fields;
                fields.conversationKey = reply.key;
                fields.displaySubtitle = reply.subtitle;
                fields.source = snapshot->site;
                fields.targetItemID = reply.targetItemID;
                fields.contextItems = reply.items;
                fields.appName = captured.appName;
                fields.appBundleID = captured.appBundleID;
                services.chats->addMessages({}, reply.contact, fields);
            }
            state->setWechatReplyContact(reply.contact);
        } else {
            // openReplyPill had put the last known contact here; it is taken back because nothing
            // shows that this chat is with that contact.
            state->setWechatReplyContact(QString());
        }

        QList<WeChatMessage> history;
        ChatSettings settings;
        // A key narrows the lookup to one conversation, so two chats whose contacts share a name
        // are asked for separately. Mind the arguments: getMessages takes the contact first,
        // getSettings the key.
        if (!reply.key.isEmpty()) {
            history = services.chats->getMessages(reply.contact, reply.key);
            settings = services.chats->getSettings(reply.key, reply.contact);
        } else {
            history = services.chats->getMessages(reply.contact);
            settings = services.chats->getSettings(reply.contact);
        }

        state->setReplyProgress(0.25);
        const QUuid sessionId = QUuid::createUuid();
        // Added before the reply is generated, so the history shows the run while it works;
        // pasteReplyAndFinish fills in the reply under the same id.
        services.sessions->add(newSession(sessionId, start, reply.contact, reply.key, reply.subtitle, reply.targetItemID,
                                          reply.items, captured.imageData, captured.savedPath, history, std::nullopt,
                                          snapshot.has_value()));
        // Lets cancelAutoReply find and remove this run's unfinished session.
        state->replyRuntime().replySession = sessionId;

        // Started without waiting: the reply does not use its result, which goes to the contact
        // record and the session.
        if (!snapshot && !builtIn)
            startAutoReplyFullExtraction(*state, provider, captured, appTemplate, sessionId);

        state->setReplyStage(uiText(*state, "stageGenerating"));
        ReplyRequest request;
        request.contact = reply.contact;
        request.history = history;
        request.chatSettings = settings;
        request.screenshot = captured.imageData;
        request.appTemplate = appTemplate;
        request.appDisplayName = captured.appName;
        request.myIdentity = reply.myIdentity;
        request.webContextJSON = reply.webContextJSON;
        request.prompt = services.settings->wechatReplyPrompt();
        request.imagesFolder = services.capture ? services.capture->imagesFolder() : QString();
        // The base matches the progress set above, so the bar goes on from where it stands instead
        // of jumping back.
        const ChunkHandler onChunk = chunkAppender(state, generation, 0.25);
        const QDateTime now = clock.now();
        const QString text
            = co_await WeChatReplyService::generateReply(request, provider, onChunk, now, services.timeZone, token);
        // R9: paste and finish.
        if (!co_await pasteReplyAndFinish(state, generation, token, services, sessionId, text, target,
                                          TutorialFeature::autoReply))
            co_return;
        // The postponed reading of the built-in provider. It is reached only when the paste
        // succeeded and the run still owned the state.
        if (!snapshot && builtIn)
            startAutoReplyFullExtraction(*state, provider, captured, appTemplate, sessionId);
        co_await pause(clock, DoneLingerMs, token);
        if (!owns(state, generation))
            co_return;
        state->setShowReplyOverlay(false);
        state->setWechatStatus(WeChatStatus::idle);
        state->replyRuntime().replyRunning = false;
        co_return;
    } catch (const Error &error) {
        // Kept for later because C++ does not allow co_await inside a catch handler, and showing
        // the failure has to wait.
        failure = error;
    }

    // R10: failures.
    if (!owns(state, generation))
        co_return;
    // cancelAutoReply also moves the generation, so its cancels already stop at the ownership
    // check. What arrives here is a cancellation reported by an awaited call while this run still
    // owns the state; it is not shown as an error.
    if (failure->isCancelled() || token.isCancelled()) {
        state->setWechatStatus(WeChatStatus::idle);
        state->replyRuntime().replyRunning = false;
        co_return;
    }
    QString message;
    // This timeout gets a text of its own, as the general wording would not tell the user that the
    // screenshot was the slow part.
    if (ReplyRules::isVisionTimeout(*failure)) {
        logger(QStringLiteral("Contact identification TIMED OUT — aborting reply"));
        playCue(*state, QStringLiteral("end"));
        message = kIdentificationTimedOut;
    } else {
        logger(QStringLiteral("Auto reply failed: ") + failure->description());
        playCue(*state, QStringLiteral("end"));
        message = failureMessage(*state, *failure);
    }
    state->reportTutorialEvent(TutorialEvent::failed(TutorialFeature::autoReply, message));
    state->setReplyStage(uiText(*state, "stageError"));
    // The bar is emptied before the message is shown, and finishWithFailure then keeps the run's
    // ownership until both waits are over.
    state->setReplyProgress(0);
    co_await finishWithFailure(state, generation, token, TutorialFeature::autoReply, message);
}

} // namespace ReplyFlow

void AppState::handleAutoReply()
{
    ReplyRuntime &runtime = replyRuntime();
    // The status is shared by both flows, so an instruction reply that is being written blocks the
    // auto reply too.
    if (wechatStatus() == WeChatStatus::replying)
        return;
    if (!runtime.configured) {
        logger(QStringLiteral("Auto reply is not available: no reply services"));
        return;
    }
    const ReplyServices &services = runtime.services;
    if (!ReplyFlow::openReplyShortcut(*this, TutorialFeature::autoReply))
        return;
    // Set before the capture is awaited, so a second press during the capture is turned away
    // above. From here each way out has to bring the status back to idle.
    setWechatStatus(WeChatStatus::replying);
    const qint64 sinceRecording = services.msSinceLastRecordingStart ? services.msSinceLastRecordingStart() : BegCueGapMs;
    if (sinceRecording >= BegCueGapMs)
        ReplyFlow::playCue(*this, QStringLiteral("beg"));
    // Asked before the capture suspends: the user may switch windows meanwhile, and the reply
    // belongs where the shortcut was pressed.
    const std::optional<AppHandle> target = services.windows->frontmostApplication();
    // No run has begun yet, so this is the generation of the one before. A cancel during the
    // capture raises it, and the comparison below then fails.
    const quint64 generation = runtime.generation;
    auto task = ReplyFlow::captureThen(
        QPointer<AppState>(this),
        [generation](AppState &state) {
            // The status is tested as well because the generation alone would not notice a flow
            // that was set back to idle without a new run or a cancel.
            return state.replyRuntime().generation == generation
                && state.wechatStatus() == WeChatStatus::replying;
        },
        [target](AppState &state, const std::optional<CapturedWindow> &captured) {
            state.continueAutoReply(target, captured);
        });
    Q_UNUSED(task);
}

void AppState::continueAutoReply(
    const std::optional<AppHandle> &target, const std::optional<CapturedWindow> &captured)
{
    ReplyRuntime &runtime = replyRuntime();
    const ReplyServices &services = runtime.services;
    // No run or pill exists yet, so the way back is short: report it, play the end cue and free
    // the status for the next trigger.
    if (!captured) {
        logger(QStringLiteral("Failed to capture screenshot for reply"));
        reportTutorialEvent(TutorialEvent::failed(TutorialFeature::autoReply, kNoCapture));
        ReplyFlow::playCue(*this, QStringLiteral("end"));
        setWechatStatus(WeChatStatus::idle);
        return;
    }
    const ChatAppTemplate appTemplate = services.templates->templateFor(captured->appBundleID, captured->appName);
    const QDateTime start = services.clock->now();
    // Called before the run starts, because runAutoReply begins executing inside the call below
    // and sets progress and stage itself.
    ReplyFlow::openReplyPill(*this, TutorialFeature::autoReply);
    const quint64 generation = ReplyFlow::beginRun(runtime);
    auto task = ReplyFlow::runAutoReply(QPointer<AppState>(this), generation, runtime.replyToken, *captured, target,
                                        appTemplate, start);
    Q_UNUSED(task);
}

// Ends the writing phase of either flow, as both use the same runtime fields. It may be called
// with nothing running: the session lookup is skipped and the rest resets values that are already
// at rest.
void AppState::cancelAutoReply()
{
    ReplyRuntime &runtime = replyRuntime();
    // Only the cancelled run's session goes, and only while it has no reply; earlier sessions
    // stay in the history.
    if (runtime.replySession && runtime.configured) {
        const auto &sessions = runtime.services.sessions->sessions();
        // Looked up by id because the user may have deleted the session in the meantime; then
        // there is nothing to remove.
        const auto it = std::find_if(sessions.cbegin(), sessions.cend(),
                                     [&](const ReplySession &s) { return s.id == *runtime.replySession; });
        if (it != sessions.cend() && (it->reply.isEmpty() || it->contactName.isEmpty()))
            runtime.services.sessions->remove(*runtime.replySession);
    }
    // Cleared after the removal above, which still needs the id.
    runtime.replySession.reset();
    runtime.replyToken.cancel();
    runtime.replyRunning = false;
    // The cancelled run no longer owns the reply state.
    ++runtime.generation;
    // The instruction reply's reading has a token of its own, which cancelling the reply token
    // does not reach.
    if (runtime.runExtraction) {
        runtime.runExtraction->token.cancel();
        runtime.runExtraction.reset();
    }
    setIsConfirmingInstructionRecording(false);
    setWechatStatus(WeChatStatus::idle);
    setShowReplyOverlay(false);
    logger(QStringLiteral("Auto reply cancelled"));
}


// --- the instruction reply -----------------------------------------------------------------------

namespace ReplyFlow {

using ContextJob = AppState::ReplyRuntime::ContextJob;
using ExtractionJob = AppState::ReplyRuntime::ExtractionJob;

// The context for a full reading, including the callback that saves cropped pictures. It keeps the
// capture pointer and no reference to `services`, so it can outlive the argument.
VisionService::Context visionContext(const ReplyServices &services)
{
    VisionService::Context context;
    context.model = services.settings->wechatVisionModel();
    context.clock = services.clock;
    ScreenCaptureService *capture = services.capture;
    context.cropAndSave = [capture](const QByteArray &jpeg, const QList<qint64> &box, const QString &name) {
        return capture->cropAndSave(jpeg, box, name);
    };
    return context;
}

QCoro::Task<> runContextJob(std::shared_ptr<ContextJob> job, ReplyServices services, CapturedWindow captured)
{
    const QString mode = QStringLiteral("instructionReply");
    const std::optional<QString> noInstruction;
    auto snapshot = co_await requestChromeWebContextIfAvailable(services, captured, mode, noInstruction);
    // finish is called with or without a snapshot, or whoever waits for the job would wait in
    // vain. A missing context is an empty value, not an error.
    job->finish(std::move(snapshot), std::nullopt);
}

// Starts at the shortcut, so the reading uses the time in which the user speaks. The coroutine
// holds its own share of the job, which therefore stays valid after the runtime lets go of it.
QCoro::Task<> runExtractionJob(std::shared_ptr<ExtractionJob> job, ReplyServices services, CapturedWindow captured,
    ChatAppTemplate appTemplate)
{
    std::optional<Error> failure;
    std::optional<std::pair<ExtractedChat, CapturedWindow>> result;
    try {
        auto provider = services.makeProvider();
        const VisionService::Context context = visionContext(services);
        const ChunkHandler noChunks;
        const CancelToken token = job->token;
        ExtractedChat chat = co_await VisionService::extractMessages(captured.imageData, appTemplate, captured.appBundleID,
                                                                     captured.appName, provider, context, noChunks, token);
        // The count is filled in first and the two texts from the reading after it in one arg()
        // call, so a "%3" inside a contact name is not replaced again.
        logger(QStringLiteral("[Instruction] Vision done: %1 msgs from %2, identity=%3")
                   .arg(chat.messages.size())
                   .arg(chat.contact, chat.myIdentity.value_or(QString())));
        // The window travels with the chat, so a later step derives the conversation key from the
        // window that was read, whatever the runtime holds by then.
        result = std::make_pair(std::move(chat), captured);
    } catch (const Error &error) {
        failure = error;
    }
    // One of the two is set, never both: an exception leaves the result empty, and success leaves
    // the failure empty. Consumers rely on this when they read the value after testing the error.
    job->finish(std::move(result), std::move(failure));
}

// The token is cancelled before the pointer is dropped, since the coroutine keeps the job alive
// and would otherwise go on unnoticed. A job that was never started is skipped.
void cancelJobs(AppState::ReplyRuntime &runtime)
{
    if (runtime.instructionExtractionTask)
        runtime.instructionExtractionTask->token.cancel();
    runtime.instructionExtractionTask.reset();
    if (runtime.instructionChromeContextTask)
        runtime.instructionChromeContextTask->token.cancel();
    runtime.instructionChromeContextTask.reset();
}

void startInstructionRecording(AppState &state);

// Stores the reading started at fn+I once the reply is out: the contact's record, the last
// known contact and the reply's own session.
QCoro::Task<> storeInstructionExtraction(QPointer<AppState> state, std::shared_ptr<ExtractionJob> job, QUuid sessionId)
{
    if (!state)
        co_return;
    ReplyServices services = state->replyRuntime().services;
    // The reply is already out, so the run's token no longer applies; this wait ends with the job
    // or at its deadline.
    const CancelToken never;
    const bool done = co_await waitForJob(job, *services.clock, ExtractionDeadlineMs, never);
    if (!state)
        co_return;
    // A wait that ran out is turned into the same timeout error the readings use, so one branch
    // deals with both kinds of failure.
    std::optional<Error> failure = done ? job->error : std::optional<Error>(ReplyRules::visionTimeout());
    if (failure) {
        if (failure->isCancelled())
            co_return;
        logger(QStringLiteral("BG instruction extraction failed: ") + failure->description());
        services.sessions->update(sessionId, {.visionSummary = kAnalysisFailed});
        // The reading gave no name, so the session is filed under the last known contact, if there
        // is one.
        if (!state->lastKnownContact().isEmpty())
            services.sessions->update(sessionId, {.contactName = state->lastKnownContact()});
        co_return;
    }
    const ExtractedChat &chat = job->value->first;
    // True, because here the user is shown the contact that the reply went to, and this reading
    // comes from that reply's own screenshot.
    storeExtraction(*state, services, sessionId, chat, job->value->second, true);
    logger(QStringLiteral("BG instruction extraction done: ") + chat.contact);
}

void finishInstructionRun(const QPointer<AppState> &state, quint64 generation)
{
    // A run that has been replaced must not set the status to idle under its successor.
    if (!owns(state, generation))
        return;
    state->setWechatStatus(WeChatStatus::idle);
    state->setIsConfirmingInstructionRecording(false);
    state->replyRuntime().replyRunning = false;
    // Releases the reading from the run. A later cancelAutoReply would otherwise cancel its token
    // and stop storeInstructionExtraction while it still waits for it.
    state->replyRuntime().runExtraction.reset();
}

QCoro::Task<> runInstructionReply(QPointer<AppState> state, quint64 generation, CancelToken token, QByteArray wav,
    std::shared_ptr<ExtractionJob> extraction, std::shared_ptr<ContextJob> context,
    std::optional<QByteArray> screenshot, QString lastContact, std::optional<QString> storedIdentity, QUuid sessionId,
    QDateTime start, std::optional<ChatAppTemplate> appTemplate)
{
    ReplyServices services = state->replyRuntime().services;
    Clock &clock = *services.clock;
    std::optional<Error> failure;
    bool stored = false;
    std::optional<ChromeWebContextSnapshot> snapshot;
    // The job is null for a Chrome window, for which no screenshot reading is started.
    const auto cancelExtraction = [&extraction] {
        if (extraction)
            extraction->token.cancel();
    };
    try {
        state->setReplyProgress(0.1);
        const QString text = co_await state->recordingTranscript(services.voice, wav, token);
        if (!owns(state, generation) || token.isCancelled())
            throw Error::cancelled();
        // Silence is no error: the pill closes at once, without the two waits of
        // finishWithFailure, and the reading is stopped because no session will receive it.
        if (text.isEmpty()) {
            logger(QStringLiteral("Instruction: no speech detected, cancelling"));
            cancelExtraction();
            state->reportTutorialEvent(
                TutorialEvent::failed(TutorialFeature::instructionReply, AppState::NoSpeechMessage));
            state->setShowReplyOverlay(false);
            finishInstructionRun(state, generation);
            co_return;
        }
        logger(QStringLiteral("Instruction: \"") + text + QLatin1Char('"'));

        // The wait has no deadline of its own; the request was given BrowserContextTimeout when it
        // started. The value is tested last, since a job that finished without a context holds
        // none.
        if (context && co_await waitForJob(context, clock, -1, token) && context->value)
            snapshot = *context->value;
        if (!owns(state, generation) || token.isCancelled())
            throw Error::cancelled();

        // The window captured at the shortcut, not the one in front now. It is optional, and
        // without it the names below stay empty.
        const std::optional<CapturedWindow> captured = state->replyRuntime().instructionCapturedWindow;
        const QString appName = captured ? captured->appName : QString();
        const QString appBundleID = captured ? captured->appBundleID : QString();
        QString contact;
        QString key;
        std::optional<QString> identity;
        if (snapshot) {
            contact = snapshot->displayName();
            key = snapshot->conversationKey;
            // A page without a name gets no contact record, but its context is still used for the
            // reply.
            if (!contact.isEmpty()) {
                ChatStore::ContactFields fields;
                fields.conversationKey = key;
                fields.displaySubtitle = snapshot->displaySubtitle;
                fields.source = snapshot->site;
                fields.targetItemID = snapshot->targetItemID;
                fields.contextItems = snapshot->contextItems;
                fields.appName = appName;
                fields.appBundleID = appBundleID;
                services.chats->addMessages({}, contact, fields);
            }
        } else {
            // The contact of this reply's own screenshot; the last known one only when that
            // reading names none (it ran while the user spoke, so it is usually done). A reading
            // still running is what the pill waits for now, and it has the identification's
            // bound from its start at fn+I, not a new one from here.
            if (extraction && !extraction->done)
                state->setReplyStage(uiText(*state, "stageAnalyzing"));
            // A reading begun 12 s ago has 30 - 12 = 18 s left. One begun 35 s ago would give -5
            // s, which is raised to 0, so a result that is there already can be used but no more
            // time is spent. Without a reading the 0 is not used.
            const qint64 readingLeftMs = extraction
                ? std::max<qint64>(0, IdentificationDeadlineMs - (clock.monotonicMs() - extraction->startedMs))
                : 0;
            // The order is essential: the value may be read only after the wait has succeeded, and
            // it is empty when the reading failed. Any miss leads to the fallback below.
            if (extraction && co_await waitForJob(extraction, clock, readingLeftMs, token) && extraction->value
                && !extraction->value->first.contact.isEmpty()) {
                const auto &[chat, window] = *extraction->value;
                contact = chat.contact;
                key = ReplyRules::conversationKey(window.appBundleID, window.appName, contact);
                identity = chat.myIdentity;
                state->setWechatReplyContact(contact);
            } else {
                // Both were taken at the confirm, so a contact learned since then by another
                // reading does not slip in. The key stays empty, and the lookups below go by name
                // alone.
                contact = lastContact;
                identity = storedIdentity;
            }
            if (!owns(state, generation) || token.isCancelled())
                throw Error::cancelled();
        }

        QList<WeChatMessage> history;
        // Optional, unlike in the auto reply: without a contact the request carries no chat
        // settings at all.
        std::optional<ChatSettings> settings;
        if (!contact.isEmpty()) {
            if (!key.isEmpty()) {
                history = services.chats->getMessages(contact, key);
                settings = services.chats->getSettings(key, contact);
            } else {
                history = services.chats->getMessages(contact);
                settings = services.chats->getSettings(contact);
            }
        }
        // On the screenshot path the pill already has its contact, either from the reading or from
        // the confirm.
        if (snapshot) {
            state->setWechatReplyContact(contact);
            logWebContext(QStringLiteral("Instruction "), *snapshot);
        }

        services.sessions->add(newSession(sessionId, start, contact, key, snapshot ? snapshot->displaySubtitle : QString(),
                                          snapshot ? snapshot->targetItemID : std::nullopt,
                                          snapshot ? snapshot->contextItems : QList<ConversationItem>(), screenshot,
                                          captured ? captured->savedPath : std::nullopt, history, text,
                                          snapshot.has_value()));
        // From here cancelAutoReply can remove the session; before this point there is none to
        // remove.
        state->replyRuntime().replySession = sessionId;

        state->setReplyStage(uiText(*state, "stageInstructionGenerating"));
        state->setReplyProgress(0.2);
        auto provider = services.makeProvider();
        ReplyRequest request;
        request.contact = contact;
        request.history = history;
        request.chatSettings = settings;
        request.instruction = text;
        request.screenshot = screenshot;
        request.appTemplate = appTemplate;
        request.appDisplayName = appName;
        request.myIdentity = snapshot ? std::nullopt : identity;
        if (snapshot)
            request.webContextJSON = snapshot->rawJSON;
        request.prompt = services.settings->wechatReplyPrompt();
        request.imagesFolder = services.capture ? services.capture->imagesFolder() : QString();
        const ChunkHandler onChunk = chunkAppender(state, generation, 0.2);
        const QDateTime now = clock.now();
        const QString reply
            = co_await WeChatReplyService::generateReply(request, provider, onChunk, now, services.timeZone, token);
        // The target is the application that was in front when the shortcut was pressed, as the
        // user may have changed windows while speaking or waiting.
        if (!co_await pasteReplyAndFinish(state, generation, token, services, sessionId, reply,
                                          state->replyRuntime().instructionSourceApp,
                                          TutorialFeature::instructionReply))
            co_return;
        co_await pause(clock, DoneLingerMs, token);
        if (!state)
            co_return;
        if (owns(state, generation))
            state->setShowReplyOverlay(false);
        // Outside the ownership test on purpose: the reply has been pasted, so what its reading
        // finds is worth keeping even if the run lost the state during the pause. A reading that
        // was cancelled meanwhile is dropped there without a word.
        if (!snapshot && extraction) {
            stored = true;
            auto storing = storeInstructionExtraction(state, extraction, sessionId);
            Q_UNUSED(storing);
        }
        finishInstructionRun(state, generation);
        co_return;
    } catch (const Error &error) {
        failure = error;
    }
    Q_UNUSED(stored);
    if (!state)
        co_return;
    // Done before the ownership check, so that a run which has been replaced stops its reading as
    // well.
    cancelExtraction();
    if (!owns(state, generation))
        co_return;
    if (failure->isCancelled() || token.isCancelled()) {
        finishInstructionRun(state, generation);
        co_return;
    }
    logger(QStringLiteral("Instruction reply failed: ") + failure->description());
    playCue(*state, QStringLiteral("end"));
    const QString message = failureMessage(*state, *failure);
    state->reportTutorialEvent(TutorialEvent::failed(TutorialFeature::instructionReply, message));
    state->setReplyStage(uiText(*state, "stageError"));
    state->setReplyProgress(0);
    co_await finishWithFailure(state, generation, token, TutorialFeature::instructionReply, message);
    // finishWithFailure frees the status but knows nothing of the confirming flag and the kept
    // reading; this clears them. If the run lost the state during the waits, both calls leave it
    // alone.
    finishInstructionRun(state, generation);
}

// The microphone did not start for the recording still waiting for its instruction: the pill
// closes and the readings started at fn+I stop.
void failInstructionRecording(AppState &state, const Error &error)
{
    AppState::ReplyRuntime &runtime = state.replyRuntime();
    const ReplyServices &services = runtime.services;
    logger(QStringLiteral("Instruction mic error: ") + error.description());
    state.reportTutorialEvent(
        TutorialEvent::failed(TutorialFeature::instructionReply, friendlyError(state, error)));
    // A new session id comes first, so callbacks and captures still tied to the old recording no
    // longer match. The first-buffer callback is removed right after it for the same reason.
    state.renewRecordingSession();
    services.voice->setOnFirstBuffer({});
    state.setShowInstructionInput(false);
    state.setIsStartingInstructionReply(false);
    services.voice->resetRecordingInteractionState();
    // Nothing records any more: close the speech session and leave the device wait.
    services.voice->cancelStreaming();
    state.setStatus(AppStatus::ready());
    runtime.instructionCapturedWindow.reset();
    runtime.instructionSourceApp.reset();
    // No instruction can follow, so neither reading has a use any more.
    cancelJobs(runtime);
}

void startInstructionRecording(AppState &state)
{
    const ReplyServices &services = state.replyRuntime().services;
    AppState::RecordingStart start;
    start.mode = RecordingMode::instruction;
    // The speech is streamed while it is recorded except with openRouter; there the recording is
    // transcribed after the confirm.
    start.streaming = services.settings->provider() != Provider::openRouter;
    start.coldStartLine = QStringLiteral("🎧 Instruction BT cold-start detected — showing .connectingDevice");
    start.directStartLine = QStringLiteral("▶️ Instruction recording start direct (BT=");
    start.firstBufferLine = QStringLiteral("🎧 Instruction first audio buffer received");
    start.timeoutLine = QStringLiteral("⚠️ Instruction BT first-buffer timeout — forcing .recording");
    start.startedLine = QStringLiteral("Instruction recording started (vision running in parallel)");
    // The callbacks may fire after the AppState is gone, so they hold a QPointer and test it
    // rather than keep the reference.
    const QPointer<AppState> self(&state);
    start.playCue = [self](const QString &cue) {
        if (self)
            playCue(*self, cue);
    };
    // A start that ends after the confirm or the cancel belongs to an ended recording.
    start.onMicError = [self](const Error &error, bool current) {
        if (self && current)
            failInstructionRecording(*self, error);
    };
    state.startRecordingSession(start, services.voice);
}

} // namespace ReplyFlow

void AppState::handleInstructionReplyTrigger()
{
    ReplyRuntime &runtime = replyRuntime();
    // The three conditions cover the phases in turn: a reply being written, the recording pill
    // open, and the capture still under way.
    if (wechatStatus() == WeChatStatus::replying || showInstructionInput() || isStartingInstructionReply())
        return;
    if (!runtime.configured || !runtime.services.voice) {
        logger(QStringLiteral("Instruction reply is not available: no reply services"));
        return;
    }
    const ReplyServices &services = runtime.services;
    if (!ReplyFlow::openReplyShortcut(*this, TutorialFeature::instructionReply))
        return;
    // Set before the capture suspends: it blocks a second press, and cancelInstructionInput clears
    // it to make the pending capture void.
    setIsStartingInstructionReply(true);
    setPersistentRecordingMode(RecordingMode::instruction);
    runtime.instructionSourceApp = services.windows->frontmostApplication();
    // Plays the part the generation has in the auto reply: a cancel renews the id, so a capture
    // that returns later is dropped.
    const QUuid session = recordingSessionID();
    auto task = ReplyFlow::captureThen(
        QPointer<AppState>(this),
        [session](AppState &state) {
            return state.recordingSessionID() == session && state.isStartingInstructionReply();
        },
        [](AppState &state, const std::optional<CapturedWindow> &captured) {
            state.continueInstructionReplyTrigger(captured);
        });
    Q_UNUSED(task);
}

void AppState::continueInstructionReplyTrigger(const std::optional<CapturedWindow> &captured)
{
    ReplyRuntime &runtime = replyRuntime();
    const ReplyServices &services = runtime.services;
    if (!captured) {
        logger(QStringLiteral("Failed to capture screenshot for instruction reply"));
        reportTutorialEvent(TutorialEvent::failed(TutorialFeature::instructionReply, kNoCapture));
        // Allows the next press. The recording has not started yet, so there is no microphone to
        // stop.
        setIsStartingInstructionReply(false);
        return;
    }
    runtime.instructionCapturedWindow = captured;
    const ChatAppTemplate appTemplate = services.templates->templateFor(captured->appBundleID, captured->appName);

    // Readings left from an earlier press are stopped first; replacing the pointers alone would
    // leave them running.
    ReplyFlow::cancelJobs(runtime);
    runtime.instructionChromeContextTask = std::make_shared<ReplyFlow::ContextJob>();
    auto contextTask = ReplyFlow::runContextJob(runtime.instructionChromeContextTask, services, *captured);
    Q_UNUSED(contextTask);
    // A Chrome window relies on the page's context and gets no screenshot reading. For any other
    // window the context job ends at once with nothing, and the reading supplies the contact.
    if (!ReplyRules::isChromeWindow(*captured)) {
        runtime.instructionExtractionTask = std::make_shared<ReplyFlow::ExtractionJob>();
        // Set before the coroutine starts; runInstructionReply counts the remaining waiting time
        // from here.
        runtime.instructionExtractionTask->startedMs = services.clock->monotonicMs();
        auto extractionTask = ReplyFlow::runExtractionJob(runtime.instructionExtractionTask, services, *captured, appTemplate);
        Q_UNUSED(extractionTask);
    }

    setInstructionText(QString());
    setIsConfirmingPersistentRecording(false);
    setIsConfirmingInstructionRecording(false);
    // Raised before the starting flag is lowered, so at every moment one of them keeps the trigger
    // closed, even for code that reacts to these changes.
    setShowInstructionInput(true);
    setIsStartingInstructionReply(false);
    services.voice->setWaitingForConfirm(true);
    services.voice->setRecording(true);
    reportTutorialEvent(TutorialEvent::running(TutorialFeature::instructionReply));
    ReplyFlow::startInstructionRecording(*this);
}

void AppState::confirmInstructionInput()
{
    ReplyRuntime &runtime = replyRuntime();
    // The confirming flag turns away a second confirm, and the mode keeps this from ending a
    // recording that belongs to another feature.
    if (!showInstructionInput() || isConfirmingInstructionRecording() || !runtime.configured || !runtime.services.voice
        || persistentRecordingMode() != RecordingMode::instruction)
        return;
    const ReplyServices &services = runtime.services;
    setIsConfirmingInstructionRecording(true);
    setShowInstructionInput(false);
    services.voice->setWaitingForConfirm(false);
    services.voice->setRecording(false);
    // The audio is taken before the session is renewed, while the recording is still the current
    // one; after that, late callbacks of its start count as outdated.
    const QByteArray wav = services.voice->stopRecording();
    renewRecordingSession();
    services.voice->setOnFirstBuffer({});
    setStatus(AppStatus::ready());
    ReplyFlow::playCue(*this, QStringLiteral("end"));

    // Fixed at this moment and handed to the run as its fallback, because the last known contact
    // may change while the run waits.
    const QString contact = lastKnownContact();
    std::optional<QByteArray> screenshot;
    std::optional<ChatAppTemplate> appTemplate;
    if (runtime.instructionCapturedWindow) {
        screenshot = runtime.instructionCapturedWindow->imageData;
        appTemplate = services.templates->templateFor(runtime.instructionCapturedWindow->appBundleID,
                                                      runtime.instructionCapturedWindow->appName);
    }
    std::optional<QString> storedIdentity;
    if (!contact.isEmpty()) {
        services.chats->waitUntilLoaded(); // the stored contacts, not the views' partial list
        for (const ChatContact &stored : services.chats->contacts()) {
            // The first contact with this name wins; the conversation key is not known yet and
            // can't tell namesakes apart.
            if (stored.name == contact) {
                storedIdentity = stored.myIdentity;
                break;
            }
        }
    }
    // Chosen here although the session is added much later, so the same id serves for the session,
    // the paste and the reading stored afterwards.
    const QUuid sessionId = QUuid::createUuid();
    const QDateTime start = services.clock->now();

    // Must be clean before the run starts, since its chunks are appended to this text.
    setWechatReplyAnswer(QString());
    setWechatReplyIsDone(false);
    setWechatReplyContact(contact);
    setReplyProgress(0);
    setReplyStage(L::text("stageRecognizing", services.settings->appLanguage()));
    setWechatStatus(WeChatStatus::replying);
    setSelectedTab(MainTab::autoChat);
    setShowReplyOverlay(true);

    // The run takes both jobs over. Once they have left the runtime, cancelJobs, called by a new
    // trigger or by cancelInstructionInput, can no longer stop the readings this reply depends on.
    std::shared_ptr<ReplyFlow::ExtractionJob> extraction = std::move(runtime.instructionExtractionTask);
    std::shared_ptr<ReplyFlow::ContextJob> context = std::move(runtime.instructionChromeContextTask);
    runtime.instructionExtractionTask.reset();
    runtime.instructionChromeContextTask.reset();

    const quint64 generation = ReplyFlow::beginRun(runtime);
    // Keeps the reading within reach of cancelAutoReply, as it has left the field that cancelJobs
    // looks at.
    runtime.runExtraction = extraction;
    auto task = ReplyFlow::runInstructionReply(QPointer<AppState>(this), generation, runtime.replyToken, wav, extraction,
                                               context, screenshot, contact, storedIdentity, sessionId, start, appTemplate);
    Q_UNUSED(task);
}

// Ends the phase before the confirm, whether the capture is still pending or the recording is
// running. A reply already being written is ended by cancelAutoReply instead.
void AppState::cancelInstructionInput()
{
    ReplyRuntime &runtime = replyRuntime();
    if (!runtime.configured || !runtime.services.voice)
        return;
    RecordingVoice &voice = *runtime.services.voice;
    // Comes first, so a pending capture or a late microphone start finds another id and does
    // nothing.
    renewRecordingSession();
    voice.setOnFirstBuffer({});
    setShowInstructionInput(false);
    setInterimText(QString());
    setInstructionText(QString());
    setIsConfirmingPersistentRecording(false);
    setIsConfirmingInstructionRecording(false);
    setIsStartingInstructionReply(false);
    voice.resetRecordingInteractionState();
    voice.cancelRecording();
    voice.cancelStreaming();
    setStatus(AppStatus::ready());
    setPendingSelectedText(QString());
    // Forgets the window and the target application, so nothing of the abandoned press can reach a
    // later reply.
    runtime.instructionCapturedWindow.reset();
    runtime.instructionSourceApp.reset();
    ReplyFlow::cancelJobs(runtime);
    ReplyFlow::playCue(*this, QStringLiteral("end"));
}
