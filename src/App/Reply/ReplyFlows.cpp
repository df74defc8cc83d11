/*
 * Runs the replies to a chat window as coroutines: a trigger captures the front window, the
 * contact comes from a browser page's context or a vision reading, and the model's answer is
 * streamed into the state and pasted. Each run gets a generation number from beginRun and, after a
 * wait, may touch the shared AppState only while that number is still current. Errors inside a run
 * go to one catch, which shows them or ends quietly on a cancel. The instruction flow starts its
 * readings at the trigger and hands them to the run on confirm. Readings for the contact records
 * may outlast the reply.
 */
#include "App/Reply/ReplyFlows.h"

#include "App/Dictation/RecordingVoice.h"
#include "App/Reply/ReplyJob.h"
#include "App/Reply/ReplyRules.h"
#include "App/Reply/VisionRace.h"
#include "Core/L.h"
#include "Core/SettingsStore.h"
#include "Platform/Clock.h"
#include "Platform/Permissions.h"
#include "Services/LLMError.h"
#include "Services/WeChat/ChatAppTemplateStore.h"
#include "Services/WeChat/ChatStore.h"
#include "Services/WeChat/ReplySessionStore.h"
#include "Services/WeChat/ScreenCaptureService.h"
#include "Services/WeChat/VisionService.h"
#include "Services/WeChat/WeChatReplyService.h"
#include "Utils/Log.h"
#include "Utils/PeerLog.h"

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

// Bounds the auto reply's contact reading and also the time an instruction reply waits for its
// full reading. The longer bound below is for readings whose result only goes into the records,
// behind the reply.
constexpr qint64 IdentificationDeadlineMs = 30'000;
constexpr qint64 ExtractionDeadlineMs = 60'000;
// In seconds, as requestContext takes it; the other times in this group are milliseconds for the
// Clock.
constexpr double BrowserContextTimeout = 2.0;
// Also stands for "long ago" when no real time is known: handleAutoReply plays the cue from this
// gap on, so 500 passes and 499 does not.
constexpr qint64 BegCueGapMs = 500;
constexpr qint64 DoneLingerMs = 2000;
constexpr qint64 ErrorShowMs = 3000;
constexpr qint64 ErrorClearMs = 3000;

// The first three texts are vision summaries of a session: set when it is created, or when its
// reading fails. The last two are messages about the trigger or the run itself.
const QString kAnalysing = QStringLiteral("分析中...");
const QString kAnalysisFailed = QStringLiteral("分析失败");
const QString kWebContextReady = QStringLiteral("网页上下文已获取");
const QString kNoCapture = QStringLiteral("未能截取聊天窗口，请先打开聊天窗口再试");
const QString kIdentificationTimedOut = QStringLiteral("截图识别超时，请重试");

// Tells the connection failures that raise the network error flag from other transport errors. A
// code outside the list, such as one for a timeout, gives false and leaves the flag alone.
bool isNoNetwork(const Error &error)
{
    // The domain is tested first because the code is cast to TransportCode below: the same number
    // in another domain means something else.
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

// Waits that a cancel cuts short: the step after them runs at once.
QCoro::Task<> pause(Clock &clock, qint64 ms, CancelToken token)
{
    // A cancel arrives as an Error and is swallowed, so the caller cannot tell a full wait from a
    // cut one. It must test `owns` before it touches the state again.
    try {
        co_await sleepFor(clock, ms, token);
    } catch (const Error &) { }
}
} // namespace

// --- collaborators and bookkeeping -----------------------------------------------------------

ReplyFlows::ReplyFlows(AppState &state, ReplyCollaborators collaborators)
    : m_state(state)
    , m_collaborators(std::move(collaborators))
{
    // What the caller leaves out comes from the controller's own components and rules.
    if (!m_collaborators.voice)
        m_collaborators.voice = state.recordingVoice();
    // (A controller without components, as in the flows' tests, keeps the flows' own rules.)
    if (!m_collaborators.friendlyError && state.settings())
        m_collaborators.friendlyError = [&state](const Error &error) { return state.friendlyError(error); };
    // Turns a yes-or-no answer into milliseconds that fit the test in handleAutoReply: 0 when a
    // recording has just started, which is below 500 and keeps the cue silent, otherwise exactly
    // 500, which plays it. The lambda refers to `state`, so the AppState must outlive these flows.
    if (!m_collaborators.msSinceLastRecordingStart)
        m_collaborators.msSinceLastRecordingStart
            = [&state] { return state.isTooSoonAfterLastStart() ? qint64(0) : BegCueGapMs; };
}

// Does not wait for coroutines that are still suspended. They hold a QPointer to this object, find
// it null when they resume and leave at that check.
ReplyFlows::~ReplyFlows() = default;

// A UI text in the language of the reply flows' settings.
QString ReplyFlows::uiText(const char *key) const
{
    return L::text(QLatin1String(key), m_collaborators.settings->appLanguage());
}

// A supplied rule replaces everything below it, the network flag included. Without one, model
// errors keep their own description and the others are matched by words, in the order cancel,
// timeout, network. So "network request timed out" gives the timeout text, because that test comes
// before the network one.
QString ReplyFlows::friendlyError(const Error &error)
{
    const ReplyCollaborators &collaborators = m_collaborators;
    if (collaborators.friendlyError)
        return collaborators.friendlyError(error);
    // A side effect besides the returned text: the flag is raised from the error code, while the
    // wording is still chosen further down from the description.
    if (isNoNetwork(error))
        m_state.setShowNetworkError(true);
    if (error.domain() == Error::Domain::LLM)
        return error.description();
    const QString text = error.description();
    if (error.isCancelled() || text.contains(QLatin1String("cancelled"))
        || text.contains(QLatin1String("cancel")))
        return uiText("cancelled");
    if (text.contains(QLatin1String("timed out")) || text.contains(QLatin1String("timeout")))
        return uiText("requestTimedOut");
    if (text.contains(QLatin1String("network")) || text.contains(QLatin1String("internet"))
        || text.contains(QLatin1String("offline")))
        return uiText("networkError");
    return text;
}

// The blocked-content case has to be caught before friendlyError, whose own rules return a model
// error's raw description and would never reach the localized text.
QString ReplyFlows::failureMessage(const Error &error)
{
    if (LLMError::is(error, LLMError::Code::contentBlocked))
        return uiText("contentBlocked");
    return friendlyError(error);
}

// On refusal the tutorial is told and the alert is shown before false is returned, so callers just
// return and need no message of their own. They must call this before they change any reply state,
// because nothing is rolled back here.
bool ReplyFlows::ensureScreenRecordingPermission(TutorialFeature feature)
{
    const ReplyCollaborators &collaborators = m_collaborators;
    if (collaborators.permissions->screenRecordingGranted())
        return true;
    const QString featureName = L::text(featureTitleKey(feature), collaborators.settings->appLanguage());
    const QString message = collaborators.settings->appLanguage() == AppLanguage::zh
        ? QStringLiteral("需要开启屏幕录制权限后才能使用")
        : QStringLiteral("Enable Screen Recording permission to continue");
    m_state.reportTutorialEvent(TutorialEvent::failed(feature, message));
    if (collaborators.showScreenRecordingRequired)
        collaborators.showScreenRecordingRequired(featureName);
    return false;
}

// What both reply shortcuts do first: close a paste-target prompt still asking, tell the
// tutorial, and make sure the screen can be read. False when it cannot.
bool ReplyFlows::openReplyShortcut(TutorialFeature feature)
{
    const ReplyCollaborators &collaborators = m_collaborators;
    // Queued, so the prompt closes when control is back in the event loop and not inside the
    // shortcut's handler. With `this` as the context object, the call is dropped if the flows are
    // destroyed first.
    if (collaborators.dismissPasteTargetPrompt)
        QMetaObject::invokeMethod(this, collaborators.dismissPasteTargetPrompt, Qt::QueuedConnection);
    m_state.reportTutorialEvent(TutorialEvent::detected(feature));
    return ensureScreenRecordingPermission(feature);
}

namespace {

// Gives a snapshot only for a Chrome window with a bridge that answers; another window, an unset
// bridge and a failed request all give nullopt, not an error. The parameters are taken by value
// because the coroutine frame can outlive the caller's arguments once it is suspended.
QCoro::Task<std::optional<ChromeWebContextSnapshot>> requestChromeWebContextIfAvailable(
    ReplyCollaborators collaborators, CapturedWindow captured, QString mode,
    std::optional<QString> instructionText)
{
    if (!ReplyRules::isChromeWindow(captured) || !collaborators.requestContext)
        co_return std::nullopt;
    try {
        // The await has to stay inside the try: an Error from the suspended request is raised at
        // this point, and caught here it means only that the reply goes on without a page.
        co_return co_await collaborators.requestContext(mode, instructionText, BrowserContextTimeout);
    } catch (const Error &error) {
        // The extension may have described the failure itself: its words are cut like any peer's.
        logger(QStringLiteral("Chrome web context unavailable: ") + Log::peerField(error.description()));
    }
    co_return std::nullopt;
}

} // namespace

// Captures the chat window in front, which may wait for the window to paint itself while the
// GUI thread goes on, and hands the capture to `next` unless the trigger was cancelled (or
// replaced) meanwhile, as `current` tells.
QCoro::Task<> ReplyFlows::captureThen(
    std::function<bool()> current, std::function<void(const std::optional<CapturedWindow> &)> next)
{
    const QPointer<ReplyFlows> self(this);
    ScreenCaptureService *capture = m_collaborators.capture;
    const std::optional<CapturedWindow> captured = co_await capture->captureFrontmostWindow();
    if (!self)
        co_return;
    // Asked only after `self` is known to be alive, since the callers' `current` and `next` hold a
    // raw `this`. The test is needed because a cancel or a new trigger can arrive while the
    // capture is suspended.
    if (!current()) {
        logger(QStringLiteral("Capture dropped: the reply was cancelled while the chat window was read"));
        co_return;
    }
    next(captured);
}

void ReplyFlows::playCue(const QString &cue) const
{
    if (const auto &play = m_collaborators.playCue)
        play(cue);
}

// Starts a run of the reply task: a new generation and token; the previous run, if any, no
// longer owns the reply state.
quint64 ReplyFlows::beginRun()
{
    ReplyRuntime &runtime = m_runtime;
    // The old token is cancelled before it is replaced: a running coroutine holds its own copy,
    // which a plain assignment would leave uncancelled.
    runtime.replyToken.cancel();
    runtime.replyToken = CancelToken();
    runtime.replyRunning = true;
    // Without this, a cancel that comes before the new run has added its session would look up,
    // and perhaps remove, the session of the run before.
    runtime.replySession.reset();
    return ++runtime.generation;
}

// Static, so that it can be called with a pointer that has become null: a destroyed object owns
// nothing, and the generation is read only when the pointer is alive.
bool ReplyFlows::owns(const QPointer<ReplyFlows> &self, quint64 generation)
{
    return self && self->m_runtime.generation == generation;
}

// A chunk handler that appends to the reply text only while its run still owns the reply.
ChunkHandler ReplyFlows::chunkAppender(quint64 generation, double base)
{
    // Shared and not captured by value, because the handler may be copied: all copies then count
    // the same chunks, and the progress goes on from the last one.
    auto count = std::make_shared<int>(0);
    const QPointer<ReplyFlows> self(this);
    return [self, generation, base, count](const QString &chunk) {
        if (!owns(self, generation))
            return;
        AppState &state = self->m_state;
        state.setWechatReplyAnswer(state.wechatReplyAnswer() + chunk);
        ++*count;
        state.setReplyProgress(ReplyRules::chunkProgress(base, *count));
    };
}

// Clears what the previous reply left and shows the last known contact for now. The run replaces
// that name, or clears it, once it knows whom this window belongs to.
void ReplyFlows::openReplyPill(TutorialFeature feature)
{
    AppState &state = m_state;
    state.setWechatReplyAnswer(QString());
    state.setWechatVisionAnswer(QString());
    state.setWechatReplyIsDone(false);
    state.setWechatReplyContact(state.lastKnownContact());
    state.setReplyProgress(0);
    state.setReplyStage(uiText("stageAnalyzing"));
    state.setSelectedTab(MainTab::autoChat);
    state.setShowReplyOverlay(true);
    state.reportTutorialEvent(TutorialEvent::running(feature));
}

namespace {

// Builds the history entry as it stands before the reply exists. With a web context the summary is
// final at once; without one it says "analysing" until a reading replaces it, so a flow that adds
// such a session needs a reading that ends in a result or in kAnalysisFailed. The thumbnail is
// made only when there is a screenshot.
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
    session.visionSummary = withWebContext ? kWebContextReady : kAnalysing;
    return session;
}

} // namespace

// --- background chat extraction of the auto reply ---------------------------------------------

// Stores what a reading of the chat window found: the contact's record, the last known contact
// (and, for a reply the user asked for, the contact the reply went to), then only this reply's
// session; the sessions of other replies keep what they know.
void ReplyFlows::storeExtraction(
    const QUuid &sessionId, const ExtractedChat &chat, const CapturedWindow &captured, bool followsReply)
{
    const ReplyCollaborators &collaborators = m_collaborators;
    const QString summary = ReplyRules::formatExtraction(chat);
    // Without a name there is no record to file the messages under, so they are not stored and the
    // last known contact stays. Only the session learns what was read.
    if (chat.contact.isEmpty()) {
        collaborators.sessions->update(sessionId, { .visionSummary = summary });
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
    collaborators.chats->addMessages(chat.messages, chat.contact, fields);
    // The next trigger shows this name until it has its own, and an instruction reply falls back
    // on it when its reading names nobody.
    m_state.setLastKnownContact(chat.contact);
    // Only the instruction flow passes true. The auto reply has already set or cleared the shown
    // contact from its own identification, and this later reading must not change it.
    if (followsReply)
        m_state.setWechatReplyContact(chat.contact);
    collaborators.sessions->update(sessionId,
        { .contactName = chat.contact,
            .conversationKey = key,
            .displaySubtitle = captured.appName,
            .visionSummary = summary });
}

// The full reading behind an auto reply. It follows extractionGeneration and its own token, not
// those of the reply, so it can go on after the reply is pasted; a newer reading is what
// supersedes it.
QCoro::Task<> ReplyFlows::runAutoReplyExtraction(quint64 generation, CancelToken token,
    std::shared_ptr<MultimodalLLMProvider> provider, CapturedWindow captured, ChatAppTemplate appTemplate,
    QUuid sessionId)
{
    const QPointer<ReplyFlows> self(this);
    ReplyCollaborators collaborators = m_collaborators;
    Clock &clock = *collaborators.clock;
    VisionService::Context context;
    context.model = collaborators.settings->wechatVisionModel();
    context.clock = collaborators.clock;
    ScreenCaptureService *capture = collaborators.capture;
    context.cropAndSave = [capture](const QByteArray &jpeg, const QList<qint64> &box, const QString &name) {
        return capture->cropAndSave(jpeg, box, name);
    };
    // Chunks can still arrive from a superseded reading; the generation test keeps them out of the
    // text that the newer reading is building up.
    const ChunkHandler onChunk = [self, generation](const QString &chunk) {
        if (self && self->m_runtime.extractionGeneration == generation)
            self->m_state.setWechatVisionAnswer(self->m_state.wechatVisionAnswer() + chunk);
    };
    std::optional<ExtractedChat> result;
    std::optional<Error> failure;
    // Every argument of a co_await below is a named object: GCC 12 destroys a lambda or other
    // temporary in a co_await expression twice.
    std::function<QCoro::Task<ExtractedChat>(CancelToken)> reading = [=](CancelToken inner) {
        return VisionService::extractMessages(captured.imageData, appTemplate, captured.appBundleID,
            captured.appName, provider, context, onChunk, inner);
    };
    try {
        // The deadline and a cancel both end up in the catch below as an Error. From there
        // `failure` decides, so `result` is read only when no failure was stored.
        result = co_await raceVisionDeadline<ExtractedChat>(clock, ExtractionDeadlineMs, token, reading);
    } catch (const Error &error) {
        failure = error;
    }
    if (!self)
        co_return;
    ReplyRuntime &runtime = m_runtime;
    // Worked out once, before any bookkeeping: a superseded reading must not clear
    // extractionRunning, which by then speaks for its successor.
    const bool current = runtime.extractionGeneration == generation && !token.isCancelled();
    if (current)
        runtime.extractionRunning = false;
    if (failure) {
        // A cancelled reading leaves its session untouched, because startAutoReplyFullExtraction
        // has already marked it as failed when it cancelled the reading.
        if (failure->isCancelled())
            co_return;
        if (ReplyRules::isVisionTimeout(*failure))
            logger(QStringLiteral("Full extraction TIMED OUT"));
        else
            logger(QStringLiteral("Full extraction FAILED: ") + failure->description());
        if (!current)
            co_return;
        collaborators.sessions->update(sessionId, { .visionSummary = kAnalysisFailed });
        co_return;
    }
    if (!current)
        co_return;
    const ExtractedChat &chat = *result;
    storeExtraction(sessionId, chat, captured, false);
    logger(QStringLiteral("Full extraction done: %1, identity=%2, %3 msgs")
               .arg(chat.contact, chat.myIdentity.value_or(QString()))
               .arg(chat.messages.size()));
}

// Keeps at most one auto reply reading current: a second call cancels the first, whether or not
// the first is close to its end.
void ReplyFlows::startAutoReplyFullExtraction(std::shared_ptr<MultimodalLLMProvider> provider,
    const CapturedWindow &captured, const ChatAppTemplate &appTemplate, const QUuid &sessionId)
{
    ReplyRuntime &runtime = m_runtime;
    // The flag matters because extractionSession keeps its value after a reading has ended.
    // Without the test, a finished session's good summary would be overwritten with the failure
    // text.
    if (runtime.extractionRunning) {
        runtime.extractionToken.cancel();
        // The superseded reading will never finish its session: say so instead of leaving it
        // "analysing" for good.
        if (runtime.extractionSession)
            m_collaborators.sessions->update(
                *runtime.extractionSession, { .visionSummary = kAnalysisFailed });
    }
    runtime.extractionToken = CancelToken();
    runtime.extractionSession = sessionId;
    runtime.extractionRunning = true;
    // Raised before the coroutine starts, because a QCoro task runs at once up to its first
    // suspension and its chunk handler compares against this number.
    const quint64 generation = ++runtime.extractionGeneration;
    auto task = runAutoReplyExtraction(
        generation, runtime.extractionToken, std::move(provider), captured, appTemplate, sessionId);
    // Dropping the task object does not stop the coroutine; it runs on by itself. This is also why
    // errors must be caught inside it: nobody awaits the task.
    Q_UNUSED(task);
}

// --- the auto reply ------------------------------------------------------------------------------

// The reply goes with its session, is pasted where the flow began and is shown done. False when
// the flow no longer owns the state after the paste (a cancel during the paste lets the paste
// finish, but leaves the rest to whoever took over). The caller has checked that its run still
// owns the state.
QCoro::Task<bool> ReplyFlows::pasteReplyAndFinish(quint64 generation, QUuid sessionId, QString reply,
    std::optional<AppHandle> target, TutorialFeature feature)
{
    const QPointer<ReplyFlows> self(this);
    const ReplyCollaborators collaborators = m_collaborators;
    m_state.setReplyProgress(0.95);
    // Saved before the paste, so a cancel that arrives while the paste is waiting finds a session
    // that already has its reply.
    collaborators.sessions->update(sessionId, { .reply = reply });
    m_state.setReplyStage(uiText("stagePasting"));
    co_await collaborators.output(reply, target);
    // The paste may take a while, and by now another run can have the pill. In that case no stage,
    // no "completed" event and no cue may come from this one.
    if (!owns(self, generation))
        co_return false;
    m_state.setReplyProgress(1.0);
    m_state.setReplyStage(uiText("stageDone"));
    m_state.setWechatReplyIsDone(true);
    m_state.reportTutorialEvent(TutorialEvent::completed(feature, reply));
    playCue(QStringLiteral("end"));
    co_return true;
}

// Shows the failure for 3 s, clears it 3 s later, then frees the flow.
QCoro::Task<> ReplyFlows::finishWithFailure(
    quint64 generation, CancelToken token, TutorialFeature feature, QString message)
{
    const QPointer<ReplyFlows> self(this);
    m_state.setWechatReplyAnswer(message);
    m_state.setWechatErrorMessage(message);
    Clock &clock = *m_collaborators.clock;
    // The status stays "replying" through both pauses, 3000 + 3000 ms, so handleAutoReply refuses
    // a new trigger for about 6 s unless a cancel cuts the wait short.
    co_await pause(clock, ErrorShowMs, token);
    // Whoever took over during the pause may be showing its own pill, which must not be hidden
    // from here.
    if (!owns(self, generation))
        co_return;
    m_state.setShowReplyOverlay(false);
    co_await pause(clock, ErrorClearMs, token);
    if (!owns(self, generation))
        co_return;
    m_state.setWechatErrorMessage(QString());
    m_state.setWechatStatus(WeChatStatus::idle);
    m_runtime.replyRunning = false;
    Q_UNUSED(feature);
}

namespace {

// What an auto reply knows about its chat, filled from one of two sources. The page gives the item
// fields and the JSON; the screenshot gives the user's identity. An empty contact means that
// neither source named anybody, and the reply still goes on.
struct ReplyContext
{
    QString contact;
    QString key;
    QString subtitle;
    std::optional<QString> targetItemID;
    QList<ConversationItem> items;
    std::optional<QString> myIdentity;
    std::optional<QString> webContextJSON;
};

} // namespace

// The auto reply from the captured window to the pasted text. Both loss of ownership and a cancel
// are turned into Error::cancelled inside the try, so there is one way out; the code after the
// catch then tests ownership again before it changes anything.
QCoro::Task<> ReplyFlows::runAutoReply(quint64 generation, CancelToken token, CapturedWindow captured,
    std::optional<AppHandle> target, ChatAppTemplate appTemplate, QDateTime start)
{
    const QPointer<ReplyFlows> self(this);
    ReplyCollaborators collaborators = m_collaborators;
    Clock &clock = *collaborators.clock;
    std::optional<Error> failure;
    std::optional<ChromeWebContextSnapshot> snapshot;
    bool builtIn = false;
    std::shared_ptr<MultimodalLLMProvider> provider;
    try {
        // The steps of the bar are 0.05 here, 0.25 once the contact is known, then chunkProgress
        // counted from 0.25 while text streams in, 0.95 before the paste and 1.0 after it.
        m_state.setReplyProgress(0.05);
        provider = collaborators.makeProvider();
        // Read once and kept, together with the client made above: the two places that may start
        // the full reading must agree even if the user changes the provider during the run.
        builtIn = collaborators.settings->provider() == Provider::dictra;
        const QString mode = QStringLiteral("autoReply");
        const std::optional<QString> noInstruction;
        snapshot = co_await requestChromeWebContextIfAvailable(collaborators, captured, mode, noInstruction);
        if (!owns(self, generation) || token.isCancelled())
            throw Error::cancelled();
        m_state.setReplyStage(uiText("stageAnalyzing"));
        // Taken after the browser request, so the logged time covers the screenshot reading alone.
        // With a web snapshot it comes out near 0.0 s, however long the bridge took.
        const qint64 identificationStart = clock.monotonicMs();

        ReplyContext reply;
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
            // cropAndSave is left unset here, unlike in the contexts for a full reading: this step
            // only asks who the chat is with.
            VisionService::Context context;
            context.model = collaborators.settings->wechatVisionModel();
            context.clock = collaborators.clock;
            std::optional<IdentifiedChatContext> identified;
            std::function<QCoro::Task<IdentifiedChatContext>(CancelToken)> reading = [=](CancelToken inner) {
                return VisionService::identifyContact(captured.imageData, appTemplate, captured.appBundleID,
                    captured.appName, provider, context, inner);
            };
            try {
                identified = co_await raceVisionDeadline<IdentifiedChatContext>(
                    clock, IdentificationDeadlineMs, token, reading);
            } catch (const Error &error) {
                // Only a cancel or the 30 s deadline ends the reply. Other reading errors are
                // logged and swallowed, and the reply is then written without a contact name, from
                // the screenshot and whatever history that yields.
                if (error.isCancelled() || ReplyRules::isVisionTimeout(error))
                    throw;
                logger(QStringLiteral("Contact identification skipped: ") + error.description());
            }
            if (identified) {
                reply.contact = identified->contact;
                reply.key
                    = ReplyRules::conversationKey(captured.appBundleID, captured.appName, reply.contact);
                reply.myIdentity = identified->myIdentity;
            }
        }
        if (!owns(self, generation) || token.isCancelled())
            throw Error::cancelled();
        // The contact is a page's title or the model's reading, the application's names another
        // program's: cut like every text from outside.
        logger(QStringLiteral("Contact identified in %1s: %2, app=%3, bundle=%4, identity=%5")
                   .arg(QString::number((clock.monotonicMs() - identificationStart) / 1000.0, 'f', 1),
                       Log::peerField(reply.contact), Log::peerField(captured.appName),
                       Log::peerField(captured.appBundleID),
                       Log::peerField(reply.myIdentity.value_or(QString()))));

        if (!reply.contact.isEmpty()) {
            // Only a name that was found replaces the last known contact. In the other branch just
            // the pill's name is cleared, since openReplyPill had filled it with the contact of an
            // earlier chat.
            m_state.setLastKnownContact(reply.contact);
            if (snapshot) {
                ChatStore::ContactFields fields;
                fields.conversationKey = reply.key;
                fields.displaySubtitle = reply.subtitle;
                fields.source = snapshot->site;
                fields.targetItemID = reply.targetItemID;
                fields.contextItems = reply.items;
                fields.appName = captured.appName;
                fields.appBundleID = captured.appBundleID;
                // An empty message list: the call is made for the fields, which carry the page's
                // key, site and items. For a screenshot the record is written later, by
                // storeExtraction.
                collaborators.chats->addMessages({}, reply.contact, fields);
            }
            m_state.setWechatReplyContact(reply.contact);
        } else {
            m_state.setWechatReplyContact(QString());
        }

        QList<WeChatMessage> history;
        ChatSettings settings;
        // Mind the argument order when changing these calls: getMessages takes the contact first,
        // getSettings takes the key first. Both are strings here, so a swap would compile. Without
        // a key the lookup goes by name alone.
        if (!reply.key.isEmpty()) {
            history = collaborators.chats->getMessages(reply.contact, reply.key);
            settings = collaborators.chats->getSettings(reply.key, reply.contact);
        } else {
            history = collaborators.chats->getMessages(reply.contact);
            settings = collaborators.chats->getSettings(reply.contact);
        }

        m_state.setReplyProgress(0.25);
        const QUuid sessionId = QUuid::createUuid();
        collaborators.sessions->add(newSession(sessionId, start, reply.contact, reply.key, reply.subtitle,
            reply.targetItemID, reply.items, captured.imageData, captured.savedPath, history, std::nullopt,
            snapshot.has_value()));
        // From here on cancelAutoReply can find this run's session and take it out again; before
        // this line there is nothing to remove.
        m_runtime.replySession = sessionId;

        // With other providers than dictra the full reading runs beside the reply. With dictra it
        // starts only after the paste, further down. A web snapshot needs neither, because the
        // page has already supplied the contact and its items.
        if (!snapshot && !builtIn)
            startAutoReplyFullExtraction(provider, captured, appTemplate, sessionId);

        m_state.setReplyStage(uiText("stageGenerating"));
        ReplyRequest request;
        request.contact = reply.contact;
        request.history = history;
        request.chatSettings = settings;
        request.screenshot = captured.imageData;
        request.appTemplate = appTemplate;
        request.appDisplayName = captured.appName;
        request.myIdentity = reply.myIdentity;
        request.webContextJSON = reply.webContextJSON;
        request.prompt = collaborators.settings->wechatReplyPrompt();
        request.imagesFolder = collaborators.capture ? collaborators.capture->imagesFolder() : QString();
        const ChunkHandler onChunk = chunkAppender(generation, 0.25);
        const QDateTime now = clock.now();
        const QString text = co_await WeChatReplyService::generateReply(
            request, provider, onChunk, now, collaborators.timeZone, token);
        // R9: paste and finish.
        if (!owns(self, generation) || token.isCancelled())
            throw Error::cancelled();
        // False means the run lost the state during the paste, so it leaves without the delayed
        // reading, the linger or any reset; all of that now belongs to the new owner.
        if (!co_await pasteReplyAndFinish(generation, sessionId, text, target, TutorialFeature::autoReply))
            co_return;
        if (!snapshot && builtIn)
            startAutoReplyFullExtraction(provider, captured, appTemplate, sessionId);
        // The finished reply stays visible for 2 s with the status still "replying", so a second
        // trigger in that time is refused.
        co_await pause(clock, DoneLingerMs, token);
        if (!owns(self, generation))
            co_return;
        m_state.setShowReplyOverlay(false);
        m_state.setWechatStatus(WeChatStatus::idle);
        m_runtime.replyRunning = false;
        co_return;
    } catch (const Error &error) {
        failure = error;
    }

    // R10: failures.
    if (!owns(self, generation))
        co_return;
    // A run ended by cancelAutoReply or replaced through beginRun has already left at the
    // ownership test above. This branch takes a cancellation that an awaited call reported while
    // the run was still the owner, and ends it without a message.
    if (failure->isCancelled() || token.isCancelled()) {
        m_state.setWechatStatus(WeChatStatus::idle);
        m_runtime.replyRunning = false;
        co_return;
    }
    QString message;
    // Of the timeouts, the one that reaches this point from the contact reading gets its own fixed
    // text. Everything else goes through failureMessage, which may also raise the network flag.
    if (ReplyRules::isVisionTimeout(*failure)) {
        logger(QStringLiteral("Contact identification TIMED OUT — aborting reply"));
        playCue(QStringLiteral("end"));
        message = kIdentificationTimedOut;
    } else {
        logger(QStringLiteral("Auto reply failed: ") + failure->description());
        playCue(QStringLiteral("end"));
        message = failureMessage(*failure);
    }
    m_state.reportTutorialEvent(TutorialEvent::failed(TutorialFeature::autoReply, message));
    m_state.setReplyStage(uiText("stageError"));
    m_state.setReplyProgress(0);
    co_await finishWithFailure(generation, token, TutorialFeature::autoReply, message);
}

// Refuses to start while a reply is running, then claims the status before the capture suspends.
// Everything after the capture happens in continueAutoReply.
void ReplyFlows::handleAutoReply()
{
    ReplyRuntime &runtime = m_runtime;
    if (m_state.wechatStatus() == WeChatStatus::replying)
        return;
    const ReplyCollaborators &collaborators = m_collaborators;
    if (!openReplyShortcut(TutorialFeature::autoReply))
        return;
    // Set before the capture, which lets the event loop run: a second key press in that time must
    // already see a reply in progress.
    m_state.setWechatStatus(WeChatStatus::replying);
    const qint64 sinceRecording
        = collaborators.msSinceLastRecordingStart ? collaborators.msSinceLastRecordingStart() : BegCueGapMs;
    if (sinceRecording >= BegCueGapMs)
        playCue(QStringLiteral("beg"));
    // Noted before the capture suspends, because another application may be in front by the time
    // the answer is ready to paste.
    const std::optional<AppHandle> target = collaborators.windows->frontmostApplication();
    // The status alone would not do for the test below: a cancel followed by a new trigger shows
    // "replying" again. cancelAutoReply raises the generation, so the first capture no longer
    // matches.
    const quint64 generation = runtime.generation;
    auto task = captureThen(
        [this, generation] {
            return m_runtime.generation == generation && m_state.wechatStatus() == WeChatStatus::replying;
        },
        [this, target](
            const std::optional<CapturedWindow> &captured) { continueAutoReply(target, captured); });
    Q_UNUSED(task);
}

void ReplyFlows::continueAutoReply(
    const std::optional<AppHandle> &target, const std::optional<CapturedWindow> &captured)
{
    ReplyRuntime &runtime = m_runtime;
    const ReplyCollaborators &collaborators = m_collaborators;
    // The status was claimed before the capture, so this way out has to give it back; otherwise
    // every later trigger would be refused. The pill has not been opened yet and needs no closing.
    if (!captured) {
        logger(QStringLiteral("Failed to capture screenshot for reply"));
        m_state.reportTutorialEvent(TutorialEvent::failed(TutorialFeature::autoReply, kNoCapture));
        playCue(QStringLiteral("end"));
        m_state.setWechatStatus(WeChatStatus::idle);
        return;
    }
    const ChatAppTemplate appTemplate
        = collaborators.templates->templateFor(captured->appBundleID, captured->appName);
    const QDateTime start = collaborators.clock->now();
    openReplyPill(TutorialFeature::autoReply);
    const quint64 generation = beginRun();
    auto task = runAutoReply(generation, runtime.replyToken, *captured, target, appTemplate, start);
    Q_UNUSED(task);
}

// Ends the reply whichever flow started it, and may be called when none runs. The screen is reset
// here and not left to the coroutine, which finds that it lost ownership and leaves without
// touching the state.
void ReplyFlows::cancelAutoReply()
{
    ReplyRuntime &runtime = m_runtime;
    // Only the cancelled run's session goes, and only while it has no reply; earlier sessions
    // stay in the history.
    if (runtime.replySession) {
        const auto &sessions = m_collaborators.sessions->sessions();
        const auto it = std::find_if(sessions.cbegin(), sessions.cend(),
            [&](const ReplySession &s) { return s.id == *runtime.replySession; });
        // A session without a contact name is removed as well, even if its reply is already
        // stored. One with both a name and a reply stays in the history.
        if (it != sessions.cend() && (it->reply.isEmpty() || it->contactName.isEmpty()))
            m_collaborators.sessions->remove(*runtime.replySession);
    }
    runtime.replySession.reset();
    runtime.replyToken.cancel();
    runtime.replyRunning = false;
    // The cancelled run no longer owns the reply state.
    ++runtime.generation;
    // Set only by an instruction reply. An auto reply's background reading has its own token and
    // is not stopped here.
    if (runtime.runExtraction) {
        runtime.runExtraction->token.cancel();
        runtime.runExtraction.reset();
    }
    m_state.setIsConfirmingInstructionRecording(false);
    m_state.setWechatStatus(WeChatStatus::idle);
    m_state.setShowReplyOverlay(false);
    logger(QStringLiteral("Auto reply cancelled"));
}

// --- the instruction reply -----------------------------------------------------------------------

namespace {

using ContextJob = ReplyRuntime::ContextJob;
using ExtractionJob = ReplyRuntime::ExtractionJob;

// The context for a full reading, with the means to save pictures cut out of the screenshot. The
// capture service is held by plain pointer and must outlive the reading.
VisionService::Context visionContext(const ReplyCollaborators &collaborators)
{
    VisionService::Context context;
    context.model = collaborators.settings->wechatVisionModel();
    context.clock = collaborators.clock;
    ScreenCaptureService *capture = collaborators.capture;
    context.cropAndSave = [capture](const QByteArray &jpeg, const QList<qint64> &box, const QString &name) {
        return capture->cropAndSave(jpeg, box, name);
    };
    return context;
}

// The job is finished on every path, because the request turns its own Errors into nullopt. That
// matters to the confirmed run, which waits for this job before it chooses a source for the
// contact.
QCoro::Task<> runContextJob(
    std::shared_ptr<ContextJob> job, ReplyCollaborators collaborators, CapturedWindow captured)
{
    const QString mode = QStringLiteral("instructionReply");
    const std::optional<QString> noInstruction;
    auto snapshot = co_await requestChromeWebContextIfAvailable(collaborators, captured, mode, noInstruction);
    job->finish(std::move(snapshot), std::nullopt);
}

// Reads the chat while the user is still speaking. Nobody awaits this coroutine, so an Error, even
// from making the client, is stored in the job for whoever waits on it later.
QCoro::Task<> runExtractionJob(std::shared_ptr<ExtractionJob> job, ReplyCollaborators collaborators,
    CapturedWindow captured, ChatAppTemplate appTemplate)
{
    std::optional<Error> failure;
    std::optional<std::pair<ExtractedChat, CapturedWindow>> result;
    try {
        auto provider = collaborators.makeProvider();
        const VisionService::Context context = visionContext(collaborators);
        const ChunkHandler noChunks;
        const CancelToken token = job->token;
        ExtractedChat chat = co_await VisionService::extractMessages(captured.imageData, appTemplate,
            captured.appBundleID, captured.appName, provider, context, noChunks, token);
        logger(QStringLiteral("[Instruction] Vision done: %1 msgs from %2, identity=%3")
                   .arg(chat.messages.size())
                   .arg(chat.contact, chat.myIdentity.value_or(QString())));
        // The window travels with the result: the conversation key is built from it later, when
        // the runtime's captured window may already belong to another trigger.
        result = std::make_pair(std::move(chat), captured);
    } catch (const Error &error) {
        failure = error;
    }
    job->finish(std::move(result), std::move(failure));
}

} // namespace

// Stops the readings of a trigger that has not been confirmed. A confirm moves both jobs out of
// the runtime first, so a running reply's reading is out of reach here.
void ReplyFlows::cancelJobs()
{
    ReplyRuntime &runtime = m_runtime;
    if (runtime.instructionExtractionTask)
        runtime.instructionExtractionTask->token.cancel();
    runtime.instructionExtractionTask.reset();
    if (runtime.instructionChromeContextTask)
        runtime.instructionChromeContextTask->token.cancel();
    runtime.instructionChromeContextTask.reset();
}

// Stores the reading started at fn+I once the reply is out: the contact's record, the last
// known contact and the reply's own session.
QCoro::Task<> ReplyFlows::storeInstructionExtraction(std::shared_ptr<ExtractionJob> job, QUuid sessionId)
{
    const QPointer<ReplyFlows> self(this);
    ReplyCollaborators collaborators = m_collaborators;
    // A token that nobody cancels: the reply is out, so the wait is not tied to its run. The
    // reading's own token still works and shows up as a cancelled error in the job.
    const CancelToken never;
    const bool done = co_await waitForJob(job, *collaborators.clock, ExtractionDeadlineMs, never);
    if (!self)
        co_return;
    // A wait that ran out is treated like a failed reading. The job's value is used only when this
    // is empty, so the code below may read it without a test.
    std::optional<Error> failure = done ? job->error : std::optional<Error>(ReplyRules::visionTimeout());
    if (failure) {
        if (failure->isCancelled())
            co_return;
        logger(QStringLiteral("BG instruction extraction failed: ") + failure->description());
        collaborators.sessions->update(sessionId, { .visionSummary = kAnalysisFailed });
        // The reading gave no name, so the session takes the last known one, if there is one, and
        // does not stay without a contact in the history.
        if (!m_state.lastKnownContact().isEmpty())
            collaborators.sessions->update(sessionId, { .contactName = m_state.lastKnownContact() });
        co_return;
    }
    const ExtractedChat &chat = job->value->first;
    storeExtraction(sessionId, chat, job->value->second, true);
    logger(QStringLiteral("BG instruction extraction done: ") + chat.contact);
}

// Frees the instruction flow, but only for the run that still holds it. It may be called twice, or
// too late: with another generation in place it does nothing.
void ReplyFlows::finishInstructionRun(quint64 generation)
{
    ReplyRuntime &runtime = m_runtime;
    if (runtime.generation != generation)
        return;
    m_state.setWechatStatus(WeChatStatus::idle);
    m_state.setIsConfirmingInstructionRecording(false);
    runtime.replyRunning = false;
    runtime.runExtraction.reset();
}

// The instruction reply from the recording to the pasted text. It gets the spoken text first, then
// settles the contact from the page, from its own screenshot reading or from the last known name,
// and only then adds the session. The jobs come in as shared pointers, so they live on when the
// runtime lets go of them.
QCoro::Task<> ReplyFlows::runInstructionReply(quint64 generation, CancelToken token, QByteArray wav,
    std::shared_ptr<ExtractionJob> extraction, std::shared_ptr<ContextJob> context,
    std::optional<QByteArray> screenshot, QString lastContact, std::optional<QString> storedIdentity,
    QUuid sessionId, QDateTime start, std::optional<ChatAppTemplate> appTemplate)
{
    const QPointer<ReplyFlows> self(this);
    ReplyCollaborators collaborators = m_collaborators;
    Clock &clock = *collaborators.clock;
    std::optional<Error> failure;
    std::optional<ChromeWebContextSnapshot> snapshot;
    const auto cancelExtraction = [&extraction] {
        if (extraction)
            extraction->token.cancel();
    };
    try {
        m_state.setReplyProgress(0.1);
        const QString text = co_await m_state.recordingTranscript(collaborators.voice, wav, token);
        if (!owns(self, generation) || token.isCancelled())
            throw Error::cancelled();
        // Silence is no error: the pill closes at once, without the two 3 s pauses of a failure,
        // and the reading is stopped since no session will need it.
        if (text.isEmpty()) {
            logger(QStringLiteral("Instruction: no speech detected, cancelling"));
            cancelExtraction();
            m_state.reportTutorialEvent(
                TutorialEvent::failed(TutorialFeature::instructionReply, AppState::NoSpeechMessage));
            m_state.setShowReplyOverlay(false);
            finishInstructionRun(generation);
            co_return;
        }
        logger(QStringLiteral("Instruction: \"") + text + QLatin1Char('"'));

        // No budget is worked out for this wait, because the request was given its 2 s limit when
        // it was made. For a window that is not Chrome the job had ended without a value as soon
        // as it was started.
        if (context && co_await waitForJob(context, clock, -1, token) && context->value)
            snapshot = *context->value;
        if (!owns(self, generation) || token.isCancelled())
            throw Error::cancelled();

        // Read from the runtime only after the ownership test: once this run has lost the state, a
        // new trigger may have put its own window here.
        const std::optional<CapturedWindow> captured = m_runtime.instructionCapturedWindow;
        const QString appName = captured ? captured->appName : QString();
        const QString appBundleID = captured ? captured->appBundleID : QString();
        QString contact;
        QString key;
        std::optional<QString> identity;
        if (snapshot) {
            contact = snapshot->displayName();
            key = snapshot->conversationKey;
            if (!contact.isEmpty()) {
                ChatStore::ContactFields fields;
                fields.conversationKey = key;
                fields.displaySubtitle = snapshot->displaySubtitle;
                fields.source = snapshot->site;
                fields.targetItemID = snapshot->targetItemID;
                fields.contextItems = snapshot->contextItems;
                fields.appName = appName;
                fields.appBundleID = appBundleID;
                collaborators.chats->addMessages({}, contact, fields);
            }
        } else {
            // The contact of this reply's own screenshot; the last known one only when that
            // reading names none (it ran while the user spoke, so it is usually done). A reading
            // still running is what the pill waits for now, and it has the identification's
            // bound from its start at fn+I, not a new one from here.
            if (extraction && !extraction->done)
                m_state.setReplyStage(uiText("stageAnalyzing"));
            // For example, a user who spoke for 12 s leaves 30000 - 12000 = 18000 ms; after 40 s
            // the difference is negative and max makes it 0, so a reading that has still not ended
            // is given no more time.
            const qint64 readingLeftMs = extraction
                ? std::max<qint64>(
                    0, IdentificationDeadlineMs - (clock.monotonicMs() - extraction->startedMs))
                : 0;
            // (Flows that went during the wait end just below, as a cancel does.)
            if (extraction && co_await waitForJob(extraction, clock, readingLeftMs, token) && self
                && extraction->value && !extraction->value->first.contact.isEmpty()) {
                // The key comes from the window stored with the reading, so the name and the
                // application always belong to the same screenshot.
                const auto &[chat, window] = *extraction->value;
                contact = chat.contact;
                key = ReplyRules::conversationKey(window.appBundleID, window.appName, contact);
                identity = chat.myIdentity;
                m_state.setWechatReplyContact(contact);
            } else {
                // Also the way for a Chrome window whose page could not be had, since no
                // screenshot reading is started for those. The key stays empty, so history and
                // settings are looked up by name alone.
                contact = lastContact;
                identity = storedIdentity;
            }
            if (!owns(self, generation) || token.isCancelled())
                throw Error::cancelled();
        }

        QList<WeChatMessage> history;
        // Stays unset when no contact is known, and the history stays empty. This differs from the
        // auto reply, which asks the store even with an empty name.
        std::optional<ChatSettings> settings;
        if (!contact.isEmpty()) {
            if (!key.isEmpty()) {
                history = collaborators.chats->getMessages(contact, key);
                settings = collaborators.chats->getSettings(key, contact);
            } else {
                history = collaborators.chats->getMessages(contact);
                settings = collaborators.chats->getSettings(contact);
            }
        }
        if (snapshot) {
            // Replaces the last known contact that the confirm put on the pill, even by an empty
            // name: the page in front decides whom the reply is for.
            m_state.setWechatReplyContact(contact);
            logWebContext(QStringLiteral("Instruction "), *snapshot);
        }

        collaborators.sessions->add(
            newSession(sessionId, start, contact, key, snapshot ? snapshot->displaySubtitle : QString(),
                snapshot ? snapshot->targetItemID : std::nullopt,
                snapshot ? snapshot->contextItems : QList<ConversationItem>(), screenshot,
                captured ? captured->savedPath : std::nullopt, history, text, snapshot.has_value()));
        // The session is added only once the instruction has been understood, so a cancel during
        // recognition leaves nothing in the history.
        m_runtime.replySession = sessionId;

        m_state.setReplyStage(uiText("stageInstructionGenerating"));
        m_state.setReplyProgress(0.2);
        auto provider = collaborators.makeProvider();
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
        request.prompt = collaborators.settings->wechatReplyPrompt();
        request.imagesFolder = collaborators.capture ? collaborators.capture->imagesFolder() : QString();
        const ChunkHandler onChunk = chunkAppender(generation, 0.2);
        const QDateTime now = clock.now();
        const QString reply = co_await WeChatReplyService::generateReply(
            request, provider, onChunk, now, collaborators.timeZone, token);
        if (!owns(self, generation) || token.isCancelled())
            throw Error::cancelled();
        // The application noted at the trigger, not the one in front now: the user may have gone
        // elsewhere while speaking or waiting.
        if (!co_await pasteReplyAndFinish(generation, sessionId, reply, m_runtime.instructionSourceApp,
                TutorialFeature::instructionReply))
            co_return;
        co_await pause(clock, DoneLingerMs, token);
        // Only the object's life is tested here, not ownership. The reply is out, so its reading
        // should still reach the records if another run has taken the pill; hiding the pill and
        // freeing the flow are tied to ownership separately.
        if (!self)
            co_return;
        if (owns(self, generation))
            m_state.setShowReplyOverlay(false);
        // Begun before finishInstructionRun drops the runtime's hold on the reading, and it keeps
        // a shared pointer of its own. If cancelAutoReply cancelled the reading before it ended,
        // the stored error makes this end quietly.
        if (!snapshot && extraction) {
            auto storing = storeInstructionExtraction(extraction, sessionId);
            Q_UNUSED(storing);
        }
        finishInstructionRun(generation);
        co_return;
    } catch (const Error &error) {
        failure = error;
    }
    if (!self)
        co_return;
    // Comes before the ownership test because the reading belongs to this run, whoever owns the
    // state now, and with the reply gone no session will take its result.
    cancelExtraction();
    if (!owns(self, generation))
        co_return;
    if (failure->isCancelled() || token.isCancelled()) {
        finishInstructionRun(generation);
        co_return;
    }
    logger(QStringLiteral("Instruction reply failed: ") + failure->description());
    playCue(QStringLiteral("end"));
    const QString message = failureMessage(*failure);
    m_state.reportTutorialEvent(TutorialEvent::failed(TutorialFeature::instructionReply, message));
    m_state.setReplyStage(uiText("stageError"));
    m_state.setReplyProgress(0);
    // This frees the status but leaves the confirming flag and the runtime's hold on the reading,
    // which is why finishInstructionRun follows. If a new run began during the pauses, both calls
    // leave it alone.
    co_await finishWithFailure(generation, token, TutorialFeature::instructionReply, message);
    if (self)
        finishInstructionRun(generation);
}

// The microphone did not start for the recording still waiting for its instruction: the pill
// closes and the readings started at fn+I stop.
void ReplyFlows::failInstructionRecording(const Error &error)
{
    ReplyRuntime &runtime = m_runtime;
    AppState &state = m_state;
    const ReplyCollaborators &collaborators = m_collaborators;
    logger(QStringLiteral("Instruction mic error: ") + error.description());
    state.reportTutorialEvent(TutorialEvent::failed(TutorialFeature::instructionReply, friendlyError(error)));
    // Makes the failed recording stale, so a callback or a capture that compares session ids no
    // longer takes it for the current one.
    state.renewRecordingSession();
    collaborators.voice->setOnFirstBuffer({});
    state.setShowInstructionInput(false);
    state.setIsStartingInstructionReply(false);
    collaborators.voice->resetRecordingInteractionState();
    // Nothing records any more: close the speech session and leave the device wait.
    collaborators.voice->cancelStreaming();
    state.setStatus(AppStatus::ready());
    runtime.instructionCapturedWindow.reset();
    runtime.instructionSourceApp.reset();
    cancelJobs();
}

void ReplyFlows::startInstructionRecording()
{
    const ReplyCollaborators &collaborators = m_collaborators;
    AppState::RecordingStart start;
    start.mode = RecordingMode::instruction;
    start.streaming = collaborators.settings->provider() != Provider::openRouter;
    start.coldStartLine = QStringLiteral("🎧 Instruction BT cold-start detected — showing .connectingDevice");
    start.directStartLine = QStringLiteral("▶️ Instruction recording start direct (BT=");
    start.firstBufferLine = QStringLiteral("🎧 Instruction first audio buffer received");
    start.timeoutLine = QStringLiteral("⚠️ Instruction BT first-buffer timeout — forcing .recording");
    start.startedLine = QStringLiteral("Instruction recording started (vision running in parallel)");
    const QPointer<ReplyFlows> self(this);
    // The cue may be asked for after a wait, so the callback holds a QPointer and not a raw
    // `this`; with the flows gone it does nothing.
    start.playCue = [self](const QString &cue) {
        if (self)
            self->playCue(cue);
    };
    // A start that ends after the confirm or the cancel belongs to an ended recording.
    start.onMicError = [self](const Error &error, bool current) {
        if (self && current)
            self->failInstructionRecording(error);
    };
    m_state.startRecordingSession(start, collaborators.voice);
}

void ReplyFlows::handleInstructionReplyTrigger()
{
    ReplyRuntime &runtime = m_runtime;
    AppState &state = m_state;
    // The three flags cover the stages in turn: capturing, recording, replying. At least one is
    // set from the trigger to the end of the run, so the shortcut cannot start a second flow over
    // the first.
    if (state.wechatStatus() == WeChatStatus::replying || state.showInstructionInput()
        || state.isStartingInstructionReply())
        return;
    if (!m_collaborators.voice) {
        logger(QStringLiteral("Instruction reply is not available: no reply collaborators"));
        return;
    }
    const ReplyCollaborators &collaborators = m_collaborators;
    if (!openReplyShortcut(TutorialFeature::instructionReply))
        return;
    // Set before the capture suspends. It blocks a repeated key press and is also half of the test
    // that decides whether the capture is still wanted.
    state.setIsStartingInstructionReply(true);
    state.setPersistentRecordingMode(RecordingMode::instruction);
    runtime.instructionSourceApp = collaborators.windows->frontmostApplication();
    // A cancel renews this id, so a capture that ends afterwards no longer matches and is dropped,
    // even if a new trigger has set the starting flag again.
    const QUuid session = state.recordingSessionID();
    auto task = captureThen(
        [this, session] {
            return m_state.recordingSessionID() == session && m_state.isStartingInstructionReply();
        },
        [this](const std::optional<CapturedWindow> &captured) { continueInstructionReplyTrigger(captured); });
    Q_UNUSED(task);
}

void ReplyFlows::continueInstructionReplyTrigger(const std::optional<CapturedWindow> &captured)
{
    ReplyRuntime &runtime = m_runtime;
    AppState &state = m_state;
    const ReplyCollaborators &collaborators = m_collaborators;
    // Only the starting flag has to be given back: no reading, recording or pill has begun at this
    // point.
    if (!captured) {
        logger(QStringLiteral("Failed to capture screenshot for instruction reply"));
        state.reportTutorialEvent(TutorialEvent::failed(TutorialFeature::instructionReply, kNoCapture));
        state.setIsStartingInstructionReply(false);
        return;
    }
    runtime.instructionCapturedWindow = captured;
    const ChatAppTemplate appTemplate
        = collaborators.templates->templateFor(captured->appBundleID, captured->appName);

    // Readings of an earlier trigger are stopped before their slots are reused; otherwise they
    // would run on with nobody left to cancel them.
    cancelJobs();
    runtime.instructionChromeContextTask = std::make_shared<ContextJob>();
    auto contextTask = runContextJob(runtime.instructionChromeContextTask, collaborators, *captured);
    Q_UNUSED(contextTask);
    // A Chrome window gets no reading of its screenshot, even when the page request fails later;
    // the reply then relies on the last known contact.
    if (!ReplyRules::isChromeWindow(*captured)) {
        runtime.instructionExtractionTask = std::make_shared<ExtractionJob>();
        // The time the reply allows for this reading is counted from here, so the seconds the user
        // spends speaking are part of it.
        runtime.instructionExtractionTask->startedMs = collaborators.clock->monotonicMs();
        auto extractionTask
            = runExtractionJob(runtime.instructionExtractionTask, collaborators, *captured, appTemplate);
        Q_UNUSED(extractionTask);
    }

    state.setInstructionText(QString());
    state.setIsConfirmingPersistentRecording(false);
    state.setIsConfirmingInstructionRecording(false);
    // Raised before the starting flag is dropped, so that the guard in
    // handleInstructionReplyTrigger never finds both down in between.
    state.setShowInstructionInput(true);
    state.setIsStartingInstructionReply(false);
    collaborators.voice->setWaitingForConfirm(true);
    collaborators.voice->setRecording(true);
    state.reportTutorialEvent(TutorialEvent::running(TutorialFeature::instructionReply));
    startInstructionRecording();
}

// Ends the recording and hands everything the trigger collected to a new run. It does nothing
// unless an instruction is being recorded, so a second confirm, or one meant for a dictation, has
// no effect.
void ReplyFlows::confirmInstructionInput()
{
    ReplyRuntime &runtime = m_runtime;
    AppState &state = m_state;
    if (!state.showInstructionInput() || state.isConfirmingInstructionRecording() || !m_collaborators.voice
        || state.persistentRecordingMode() != RecordingMode::instruction)
        return;
    const ReplyCollaborators &collaborators = m_collaborators;
    state.setIsConfirmingInstructionRecording(true);
    state.setShowInstructionInput(false);
    collaborators.voice->setWaitingForConfirm(false);
    collaborators.voice->setRecording(false);
    // The sound is taken before the session is renewed. From the renewal on, a microphone start
    // that reports late counts as belonging to an ended recording.
    const QByteArray wav = collaborators.voice->stopRecording();
    state.renewRecordingSession();
    collaborators.voice->setOnFirstBuffer({});
    state.setStatus(AppStatus::ready());
    playCue(QStringLiteral("end"));

    // The name known at this moment is copied for the run as its fallback, since a background
    // reading may change the state's value while the run waits.
    const QString contact = state.lastKnownContact();
    std::optional<QByteArray> screenshot;
    std::optional<ChatAppTemplate> appTemplate;
    if (runtime.instructionCapturedWindow) {
        screenshot = runtime.instructionCapturedWindow->imageData;
        appTemplate = collaborators.templates->templateFor(
            runtime.instructionCapturedWindow->appBundleID, runtime.instructionCapturedWindow->appName);
    }
    std::optional<QString> storedIdentity;
    if (!contact.isEmpty()) {
        collaborators.chats->waitUntilLoaded(); // the stored contacts, not the views' partial list
        // The first record with this name decides; if several applications have a contact of the
        // same name, later entries are not looked at.
        for (const ChatContact &stored : collaborators.chats->contacts()) {
            if (stored.name == contact) {
                storedIdentity = stored.myIdentity;
                break;
            }
        }
    }
    const QUuid sessionId = QUuid::createUuid();
    const QDateTime start = collaborators.clock->now();

    state.setWechatReplyAnswer(QString());
    state.setWechatReplyIsDone(false);
    state.setWechatReplyContact(contact);
    state.setReplyProgress(0);
    state.setReplyStage(L::text("stageRecognizing", collaborators.settings->appLanguage()));
    state.setWechatStatus(WeChatStatus::replying);
    state.setSelectedTab(MainTab::autoChat);
    state.setShowReplyOverlay(true);

    // Moved out so that cancelJobs, called by the next trigger, cannot stop the reading this reply
    // still needs.
    std::shared_ptr<ExtractionJob> extraction = std::move(runtime.instructionExtractionTask);
    std::shared_ptr<ContextJob> context = std::move(runtime.instructionChromeContextTask);
    runtime.instructionExtractionTask.reset();
    runtime.instructionChromeContextTask.reset();

    const quint64 generation = beginRun();
    // Keeps the reading within reach of cancelAutoReply, now that it has left the trigger's slot.
    runtime.runExtraction = extraction;
    auto task = runInstructionReply(generation, runtime.replyToken, wav, extraction, context, screenshot,
        contact, storedIdentity, sessionId, start, appTemplate);
    Q_UNUSED(task);
}

// Drops a recording that has not been confirmed, or a capture still under way for one. A reply
// that is already running is ended by cancelAutoReply and not from here.
void ReplyFlows::cancelInstructionInput()
{
    ReplyRuntime &runtime = m_runtime;
    AppState &state = m_state;
    if (!m_collaborators.voice)
        return;
    RecordingVoice &voice = *m_collaborators.voice;
    // Done first, so that whatever the following calls set off already finds the recording's
    // session id out of date.
    state.renewRecordingSession();
    voice.setOnFirstBuffer({});
    state.setShowInstructionInput(false);
    state.setInterimText(QString());
    state.setInstructionText(QString());
    state.setIsConfirmingPersistentRecording(false);
    state.setIsConfirmingInstructionRecording(false);
    state.setIsStartingInstructionReply(false);
    voice.resetRecordingInteractionState();
    voice.cancelRecording();
    voice.cancelStreaming();
    state.setStatus(AppStatus::ready());
    state.setPendingSelectedText(QString());
    runtime.instructionCapturedWindow.reset();
    runtime.instructionSourceApp.reset();
    cancelJobs();
    playCue(QStringLiteral("end"));
}
