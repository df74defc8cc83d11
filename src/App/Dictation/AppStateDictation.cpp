#include "App/Dictation/AppState.h"

#include "App/Dictation/RecordingVoice.h"
#include "Core/AudioRecorder.h"
#include "Core/KeyListener.h"
#include "Core/L.h"
#include "Core/OutputManager.h"
#include "Core/SelectedTextDetector.h"
#include "Core/SettingsStore.h"
#include "Platform/Clock.h"
#include "Platform/Permissions.h"
#include "Services/LLM/OpenRouterProvider.h"
#include "Services/LLMError.h"
#include "Services/PolishService.h"
#include "Services/STT/AliyunSTTProvider.h"
#include "Utils/Error.h"
#include "Utils/InstanceSlot.h"
#include "Utils/Log.h"
#include "Utils/SoundPlayer.h"
#include "Utils/TextUtils.h"

#include <QPointer>

#include <QCoroSignal>

// Recording start, hold hint, cancel, confirm and processing, question answering and the
// error texts of the dictation controller.

namespace {
const Logger logState(u"AppState");

constexpr qint64 TooSoonMs = 500;
constexpr qint64 BluetoothFirstBufferTimeoutMs = 5000;
constexpr qint64 ErrorDisplayMs = 2000;
// A WAV from this size on is worth a batch pass when the streamed text came back empty.
constexpr qsizetype BatchRetryMinWavBytes = 1001;

const QString NoResultMessage = QStringLiteral("没有生成结果，请重试");
const QString AudioQuestion = QStringLiteral("(Audio question)");

QString flagText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

bool isCancellation(const Error &error)
{
    return error.isCancelled()
        || (error.domain() == Error::Domain::LLM && LLMError::is(error, LLMError::Code::cancelled));
}
} // namespace

// The selection read at a question's start; the clipboard probe takes a moment, and the
// confirm may come before it has finished.
class SelectionLookup : public QObject
{
    Q_OBJECT
public:
    bool done = false;
    QString text;
    void finish(const QString &value)
    {
        text = value;
        done = true;
        Q_EMIT finished();
    }
Q_SIGNALS:
    void finished();
};

// One confirmed recording on its way to a result.
struct AppState::Processing
{
    QByteArray wav;
    RecordingMode mode = RecordingMode::transcribe;
    QString context;
    std::shared_ptr<SelectionLookup> selection; // a question's selection still being read
    std::optional<AppHandle> target; // the paste target, taken at confirm
    QUuid session; // the session id the confirm set
    CancelToken token;
    std::optional<TutorialFeature> feature;
};

// --- construction ------------------------------------------------------------------------------

AppState::AppState(const Components &components, QObject *parent)
    : AppState(parent)
{
    m_keyListener = components.keyListener;
    m_audioRecorder = components.audioRecorder;
    m_aliyunSTT = components.aliyunSTT;
    m_soundPlayer = components.soundPlayer;
    m_settings = components.settings;
    m_clock = components.clock ? components.clock : &Clock::system();
    m_modelClients = components.modelClients;
    m_voiceParts = components.voiceParts;
    m_output = components.output;
    m_selectedText = components.selectedText;
    m_windows = components.windows;
    if (m_keyListener && m_audioRecorder && m_aliyunSTT)
        m_voice = RecordingVoice::over(*m_keyListener, *m_audioRecorder, *m_aliyunSTT);
    setupKeyListener();
    setupAudioCallbacks();
}

void AppState::setShared(AppState *state)
{
    InstanceSlot<AppState>::install(state);
}

AppState &AppState::shared()
{
    return InstanceSlot<AppState>::current();
}

std::unique_ptr<MultimodalLLMProvider> AppState::makeModelClient(Provider provider) const
{
    return m_modelClients ? m_modelClients(provider) : nullptr;
}

AppState::VoiceParts AppState::makeVoiceParts() const
{
    return m_voiceParts ? m_voiceParts() : VoiceParts();
}

OutputManager &AppState::output() const
{
    return m_output ? *m_output : OutputManager::shared();
}

SelectedTextDetector &AppState::selectedText() const
{
    return m_selectedText ? *m_selectedText : SelectedTextDetector::shared();
}

void AppState::setupKeyListener()
{
    if (m_keyListener) {
        const QPointer<AppState> self(this);
        m_keyListener->onPersistentRecordingStart = [self](RecordingMode mode) {
            if (self)
                self->handlePersistentRecordingStart(mode);
        };
        m_keyListener->onPersistentRecordingConfirm = [self] {
            if (self)
                self->handlePersistentRecordingConfirm();
        };
        m_keyListener->onCancel = [self] {
            if (self)
                self->handleCancel();
        };
        m_keyListener->onAutoReply = [self] {
            if (self)
                self->handleAutoReply();
        };
        m_keyListener->onInstructionReply = [self] {
            if (self)
                self->handleInstructionReplyTrigger();
        };
        m_keyListener->onFnHoldHintChanged = [self](bool held) {
            if (self)
                self->handleFnHoldHintChanged(held);
        };
    }
    if (m_aliyunSTT) {
        const QPointer<AppState> self(this);
        m_aliyunSTT->setOnInterimResult([self](const QString &text) {
            if (!self)
                return;
            self->setInterimText(text);
            if (self->showInstructionInput())
                self->setInstructionText(text);
        });
    }
}

void AppState::setupAudioCallbacks()
{
    if (!m_audioRecorder)
        return;
    const QPointer<AppState> self(this);
    m_audioRecorder->setOnAudioLevel([self](float level) {
        if (self)
            self->setAudioLevel(level);
    });
    // On the audio thread: the settings are read under their lock, the recogniser only takes
    // the chunk over to its own thread; nothing of the controller is touched. Both outlive
    // the controller.
    SettingsStore *settings = m_settings;
    AliyunSTTProvider *stt = m_aliyunSTT;
    m_audioRecorder->setOnAudioChunk([settings, stt](const QByteArray &chunk) {
        if (!stt || (settings && settings->provider() == Provider::openRouter))
            return;
        stt->sendChunk(chunk);
    });
}

void AppState::playCue(const QString &name)
{
    if (m_soundPlayer)
        m_soundPlayer->play(name);
}

bool AppState::isTooSoonAfterLastStart() const
{
    return m_lastRecordingStartTime && m_clock->monotonicMs() - *m_lastRecordingStartTime < TooSoonMs;
}

// --- hold hint ---------------------------------------------------------------------------------

void AppState::handleFnHoldHintChanged(bool held)
{
    if (held) {
        if (m_status.is(AppStatus::Kind::ready) && !m_showInstructionInput && !m_showReplyOverlay
            && !m_showOverlay) {
            setStatus(AppStatus::hint());
            setShowOverlay(true);
        }
        return;
    }
    if (m_status.is(AppStatus::Kind::hint)) {
        setStatus(AppStatus::ready());
        setShowOverlay(false);
    }
}

// --- recording start ---------------------------------------------------------------------------

void AppState::handlePersistentRecordingStart(RecordingMode mode)
{
    if (m_showInstructionInput)
        return;
    // Goes out with the next line, once the pill is up: the writer's wake-up is no part of the
    // user's wait for it.
    logState.deferred(QStringLiteral("Persistent recording start: ") + RecordingModes::rawValue(mode));
    if (const auto feature = tutorialFeature(mode))
        reportTutorialEvent(TutorialEvent::detected(*feature));
    setPersistentRecordingMode(mode);

    const bool tooSoon = isTooSoonAfterLastStart();
    m_lastRecordingStartTime = m_clock->monotonicMs();
    setInterimText(QString());
    setInstructionText(QString());
    setIsConfirmingPersistentRecording(false);
    setIsConfirmingInstructionRecording(false);
    setShowInstructionInput(true);
    // The paste goes to the application in front at the tap. The pill has just been put up,
    // but it never takes the focus, so asking the X server after it (a few round trips) leaves
    // the answer as it was and the user's wait for the pill without them.
    WindowSystem *windows
        = m_windows ? m_windows : (WindowSystem::isInstalled() ? &WindowSystem::current() : nullptr);
    m_recordingSourceApp = windows ? windows->frontmostApplication() : std::nullopt;
    setShowOverlay(false);
    if (m_keyListener) {
        m_keyListener->setIsWaitingForConfirm(true);
        m_keyListener->setIsRecording(true);
    }

    RecordingStart start;
    start.mode = mode;
    start.silent = tooSoon;
    start.streaming = m_aliyunSTT && (!m_settings || m_settings->provider() != Provider::openRouter);
    start.startedLine = QStringLiteral("Audio recorder started for ") + RecordingModes::rawValue(mode);
    const QPointer<AppState> self(this);
    start.onMicError = [self](const Error &error, bool current) {
        if (!self)
            return;
        logState(QStringLiteral("Mic error: ") + error.description());
        // A start that a confirm, cancel or newer start has overtaken leaves their state alone.
        if (!current)
            return;
        if (self->m_audioRecorder)
            self->m_audioRecorder->setOnFirstBuffer({});
        // The streaming session opened for this recording would otherwise wait for audio
        // that never comes; an earlier dictation's session goes on.
        if (self->m_aliyunSTT)
            self->m_aliyunSTT->cancelRecordingStream();
        self->setShowInstructionInput(false);
        if (self->m_keyListener) {
            self->m_keyListener->setIsWaitingForConfirm(false);
            self->m_keyListener->setIsRecording(false);
        }
        // What the status still shows is the device wait or an earlier dictation's, whose end
        // leaves a newer session's status alone.
        self->setStatus(AppStatus::ready());
    };
    const QUuid session = startRecordingSession(start, m_voice);

    // A question takes the text selected where it was asked as its context.
    if (mode == RecordingMode::qa) {
        m_pendingSelection = std::make_shared<SelectionLookup>();
        detectSelection(session);
    }
}

QCoro::Task<> AppState::detectSelection(QUuid session)
{
    const QPointer<AppState> self(this);
    const std::shared_ptr<SelectionLookup> pending = m_pendingSelection;
    QString text;
    try {
        text = co_await selectedText().detect(m_selectionProbes);
    } catch (const Error &) {
        text.clear();
    }
    pending->finish(text);
    if (!self || self->m_recordingSessionID != session || self->m_pendingSelection != pending)
        co_return;
    self->m_pendingSelection.reset();
    self->setPendingSelectedText(text);
    if (!text.isEmpty())
        logState(QLatin1String("Detected selected text for QA: ") + Text::graphemePrefix(text, 80));
}

QUuid AppState::startRecordingSession(const RecordingStart &start, std::shared_ptr<RecordingVoice> voice)
{
    const bool bluetooth = voice && voice->inputIsBluetooth();
    if (bluetooth && !voice->isWarm()) {
        logState(start.coldStartLine);
        setStatus(AppStatus::connectingDevice());
    } else {
        logState(start.directStartLine + flagText(bluetooth) + QStringLiteral(")"));
    }
    const QUuid session = QUuid::createUuid();
    m_recordingSessionID = session;

    const QPointer<AppState> self(this);
    if (voice) {
        // The voice keeps this handler: a strong reference to it would keep the voice forever.
        voice->setOnFirstBuffer([self, session, start, bluetooth, weakVoice = std::weak_ptr(voice)] {
            if (!self || self->m_recordingSessionID != session)
                return;
            logState(start.firstBufferLine);
            if (!self->m_showInstructionInput)
                return;
            if (bluetooth && !start.silent)
                self->playStartCue(start);
            if (const auto voice = weakVoice.lock())
                voice->markRecordingActuallyStarted();
            if (self->m_status.is(AppStatus::Kind::connectingDevice))
                self->setStatus(AppStatus::recording(start.mode));
        });
    }
    if (m_status.is(AppStatus::Kind::connectingDevice)) {
        m_clock->schedule(BluetoothFirstBufferTimeoutMs, this, [self, session, start, voice] {
            if (!self || self->m_recordingSessionID != session
                || !self->m_status.is(AppStatus::Kind::connectingDevice))
                return;
            logState(start.timeoutLine);
            if (voice)
                voice->setOnFirstBuffer({});
            self->setStatus(AppStatus::recording(start.mode));
            if (voice)
                voice->markRecordingActuallyStarted();
        });
    }
    // The microphone starts after this call has returned, so a cancel that comes first
    // keeps it off.
    QMetaObject::invokeMethod(
        this,
        [self, session, start, bluetooth, voice] {
            if (self)
                self->startMicrophone(session, start, bluetooth, voice);
        },
        Qt::QueuedConnection);
    return session;
}

QCoro::Task<> AppState::startMicrophone(
    QUuid session, RecordingStart start, bool bluetooth, std::shared_ptr<RecordingVoice> voice)
{
    const QPointer<AppState> self(this);
    if (m_recordingSessionID != session || !voice)
        co_return;
    if (start.streaming)
        voice->startStreaming();
    std::optional<Error> failure;
    try {
        co_await voice->startRecording();
    } catch (const Error &error) {
        failure = error;
    }
    if (!self)
        co_return;
    if (failure) {
        if (start.onMicError)
            start.onMicError(*failure, m_recordingSessionID == session);
        co_return;
    }
    if (m_recordingSessionID != session) {
        // Confirmed or cancelled while the microphone was opening: keep it from recording on
        // unless a newer recording is under way.
        if (!m_showInstructionInput && voice->isRecording())
            voice->cancelRecording();
        co_return;
    }
    if (!start.startedLine.isEmpty())
        logState(start.startedLine);
    if (!bluetooth && !start.silent)
        playStartCue(start);
    if (!m_status.is(AppStatus::Kind::connectingDevice))
        setStatus(AppStatus::recording(start.mode));
}

void AppState::playStartCue(const RecordingStart &start)
{
    if (start.playCue)
        start.playCue(QStringLiteral("beg"));
    else
        playCue(QStringLiteral("beg"));
}

void AppState::renewRecordingSession()
{
    m_recordingSessionID = QUuid::createUuid();
    if (m_audioRecorder)
        m_audioRecorder->setOnFirstBuffer({});
}

// --- cancel ------------------------------------------------------------------------------------

void AppState::handleCancel()
{
    if (m_status.is(AppStatus::Kind::hint)) {
        setStatus(AppStatus::ready());
        setShowOverlay(false);
    }
    if (m_showInstructionInput && m_persistentRecordingMode != RecordingMode::instruction) {
        cancelPersistentRecording();
        return;
    }
    if (m_showInstructionInput) {
        cancelInstructionInput();
        return;
    }
    if (m_wechatStatus == WeChatStatus::replying) {
        cancelAutoReply();
        return;
    }
    // The general cancel: drops whatever the last recording still has running.
    renewRecordingSession();
    if (m_processingToken) {
        m_processingToken->cancel();
        m_processingToken.reset();
    }
    m_pendingSelection.reset();
    if (m_audioRecorder)
        m_audioRecorder->cancel();
    if (m_aliyunSTT)
        m_aliyunSTT->cancelStreaming();
    setIsConfirmingPersistentRecording(false);
    setIsConfirmingInstructionRecording(false);
    setStatus(AppStatus::ready());
    setShowOverlay(false);
    setInterimText(QString());
}

void AppState::cancelPersistentRecording()
{
    renewRecordingSession();
    setShowInstructionInput(false);
    setIsConfirmingPersistentRecording(false);
    setIsConfirmingInstructionRecording(false);
    if (m_keyListener)
        m_keyListener->resetRecordingInteractionState();
    setInterimText(QString());
    setInstructionText(QString());
    if (m_audioRecorder)
        m_audioRecorder->cancel();
    // Only this recording's speech session: a dictation confirmed before it still waits for its
    // final text and is pasted whole.
    if (m_aliyunSTT)
        m_aliyunSTT->cancelRecordingStream();
    setStatus(AppStatus::ready());
    setPendingSelectedText(QString());
    m_pendingSelection.reset();
    m_recordingSourceApp.reset();
    if (!isTooSoonAfterLastStart())
        playCue(QStringLiteral("end"));
}

// --- confirm and processing --------------------------------------------------------------------

void AppState::handlePersistentRecordingConfirm()
{
    if (!m_showInstructionInput)
        return;
    if (m_persistentRecordingMode == RecordingMode::instruction) {
        confirmInstructionInput();
        return;
    }
    if (m_isConfirmingPersistentRecording)
        return;
    setIsConfirmingPersistentRecording(true);
    setShowInstructionInput(false);
    if (m_keyListener) {
        m_keyListener->setIsWaitingForConfirm(false);
        m_keyListener->setIsRecording(false);
    }
    playCue(QStringLiteral("end"));

    auto job = std::make_shared<Processing>();
    job->wav = m_audioRecorder ? m_audioRecorder->stopRecording() : QByteArray();
    m_recordingSessionID = QUuid::createUuid();
    job->session = m_recordingSessionID;
    if (m_audioRecorder)
        m_audioRecorder->setOnFirstBuffer({});
    job->mode = m_persistentRecordingMode;
    job->feature = tutorialFeature(job->mode);
    if (job->mode == RecordingMode::qa) {
        job->context = m_pendingSelectedText;
        if (m_pendingSelection && !m_pendingSelection->done)
            job->selection = m_pendingSelection;
    }
    m_pendingSelection.reset();
    setPendingSelectedText(QString());
    // The paste goes where the recording began, whatever starts meanwhile.
    job->target = m_recordingSourceApp;

    setStatus(AppStatus::processing());
    setProcessingProgress(0);
    setShowOverlay(true);
    if (job->feature)
        reportTutorialEvent(TutorialEvent::running(*job->feature));

    m_processingToken = job->token;
    runProcessing(job);
}

void AppState::finishProcessing(const Processing &job, bool toReady)
{
    // A recording started since this confirm owns the status, the overlay and the confirm
    // guard now.
    if (m_recordingSessionID != job.session)
        return;
    if (toReady) {
        setStatus(AppStatus::ready());
        setShowOverlay(false);
    }
    setIsConfirmingPersistentRecording(false);
}

QCoro::Task<> AppState::runProcessing(std::shared_ptr<Processing> job)
{
    const QPointer<AppState> self(this);
    std::optional<Error> failure;
    try {
        const QString transcript = co_await transcriptOf(job);
        if (!self)
            co_return;
        job->token.throwIfCancelled();
        if (transcript.isEmpty()) {
            logState(QLatin1String("No speech detected, dismissing"));
            if (job->feature)
                reportTutorialEvent(TutorialEvent::failed(*job->feature, NoSpeechMessage));
            finishProcessing(*job, true);
            co_return;
        }
        if (m_recordingSessionID == job->session)
            setProcessingProgress(0.5);
        const Provider provider = m_settings ? m_settings->provider() : Provider::bailian;
        logState(QLatin1String("Processing: provider=") + Providers::rawValue(provider)
            + QLatin1String(", mode=") + RecordingModes::rawValue(job->mode));

        const QString result = co_await modelStep(job, transcript);
        if (!self)
            co_return;
        job->token.throwIfCancelled();
        if (m_recordingSessionID == job->session)
            setProcessingProgress(1);

        if (result.isEmpty()) {
            if (job->feature)
                reportTutorialEvent(TutorialEvent::failed(*job->feature, NoResultMessage));
            finishProcessing(*job, true);
            co_return;
        }
        if (job->mode == RecordingMode::qa) {
            reportTutorialEvent(TutorialEvent::completed(TutorialFeature::qa, result));
            finishProcessing(*job, true);
            co_return;
        }
        // While the tutorial practises this feature the result goes to it alone; a handler
        // that does not take it (a page that is no practice step) leaves it to be pasted.
        if (job->feature && m_tutorialEventHandler
            && reportTutorialEvent(TutorialEvent::completed(*job->feature, result))) {
            finishProcessing(*job, true);
            co_return;
        }
        const bool reported = job->feature && m_tutorialEventHandler;
        const OutputManager::Outcome outcome = co_await output().output(result, job->target, job->token);
        if (!self)
            co_return;
        if (outcome == OutputManager::Outcome::cancelled)
            job->token.throwIfCancelled();
        finishProcessing(*job, true);
        if (job->feature && !reported)
            reportTutorialEvent(TutorialEvent::completed(*job->feature, result));
        co_return;
    } catch (const Error &error) {
        failure = error;
    }
    if (!self)
        co_return;
    if (isCancellation(*failure) || job->token.isCancelled()) {
        finishProcessing(*job, true);
        co_return;
    }
    const QString message = friendlyError(*failure);
    if (job->feature)
        reportTutorialEvent(TutorialEvent::failed(*job->feature, message));
    co_await showError(job, message);
}

QCoro::Task<> AppState::showError(std::shared_ptr<Processing> job, QString message)
{
    const QPointer<AppState> self(this);
    const bool current = m_recordingSessionID == job->session;
    if (current)
        setStatus(AppStatus::error(message));
    try {
        co_await sleepFor(*m_clock, ErrorDisplayMs, job->token);
    } catch (const Error &) {
        // A cancel ends the display at once.
    }
    if (!self)
        co_return;
    if (m_recordingSessionID != job->session)
        co_return;
    if (m_status.isError()) {
        setStatus(AppStatus::ready());
        setShowOverlay(false);
    }
    setIsConfirmingPersistentRecording(false);
}

QCoro::Task<QString> AppState::transcriptOf(std::shared_ptr<Processing> job)
{
    if (!m_voice)
        co_return QString();
    // No streaming session: the router's dictation, or a start without a speech key. The
    // router can hear the recording itself, so without a speech key the check is left to it.
    if (!m_voice->isStreaming() && m_settings && m_settings->provider() == Provider::openRouter
        && m_aliyunSTT->currentChoice().apiKey.isEmpty()) {
        logState(QLatin1String("No speech key, leaving the speech check to the router"));
        co_return job->wav.isEmpty() ? QString() : AudioQuestion;
    }
    co_return co_await recordingTranscript(m_voice, job->wav, job->token);
}

QCoro::Task<QString> AppState::recordingTranscript(
    std::shared_ptr<RecordingVoice> voice, QByteArray wav, CancelToken token)
{
    const QPointer<AppState> self(this);
    if (!voice->isStreaming())
        co_return co_await voice->transcribe(wav);

    AliyunSTTProvider::StreamResult streamed;
    bool broken = false;
    try {
        streamed = co_await voice->stopStreaming();
        broken = streamed.end == AliyunSTTProvider::StreamEnd::errorEvent
            || streamed.end == AliyunSTTProvider::StreamEnd::dropped;
    } catch (const Error &error) {
        if (isCancellation(error))
            throw;
        broken = true; // the socket failed while the final text was awaited
    }
    if (!self)
        co_return QString();
    token.throwIfCancelled();
    if (broken) {
        // A session cut short by the service or the network holds part of what was said at
        // best: the whole recording is recognised again in one pass.
        logState(QLatin1String("Streaming ended early, transcribing the whole recording in one batch"));
        co_return co_await voice->transcribe(wav);
    }
    if (streamed.text.isEmpty() && wav.size() >= BatchRetryMinWavBytes) {
        // A service that never confirmed or answered the session heard nothing at all: the
        // line says so, not that the stream was empty.
        logState(streamed.end == AliyunSTTProvider::StreamEnd::timedOut
                ? QLatin1String("The speech service did not answer the streaming session in time, "
                                "transcribing the whole recording in one batch")
                : QLatin1String("Streaming empty, falling back to batch transcription"));
        co_return co_await voice->transcribe(wav);
    }
    co_return streamed.text;
}

QCoro::Task<QString> AppState::modelStep(std::shared_ptr<Processing> job, QString transcript)
{
    const QPointer<AppState> self(this);
    const Provider provider = m_settings ? m_settings->provider() : Provider::bailian;
    std::unique_ptr<MultimodalLLMProvider> client = makeModelClient(provider);
    if (!client || !m_settings)
        throw LLMError::invalidApiKey();
    SettingsStore &settings = *m_settings;

    if (job->mode == RecordingMode::qa && job->selection && !job->selection->done) {
        const std::shared_ptr<SelectionLookup> selection = job->selection;
        co_await qCoro(selection.get(), &SelectionLookup::finished);
        if (!self)
            co_return QString();
    }
    if (job->selection)
        job->context = job->selection->text;

    if (provider == Provider::openRouter) {
        auto *router = dynamic_cast<OpenRouterProvider *>(client.get());
        if (!router)
            throw LLMError::audioNotSupported();
        switch (job->mode) {
        case RecordingMode::translate: {
            QString prompt = settings.orPromptTranslation();
            prompt.replace(QLatin1String("{language}"), settings.targetLanguage());
            co_return co_await router->processAudioStream(job->wav, prompt, ChunkHandler(), job->token);
        }
        case RecordingMode::qa: {
            QString prompt = settings.orPromptQa();
            if (!job->context.isEmpty())
                prompt += QLatin1String("\n\nContext:\n\"\"\"\n") + job->context + QLatin1String("\n\"\"\"");
            co_return co_await processQAAudio(
                job->wav, job->context, *router, prompt, job->session, job->token);
        }
        case RecordingMode::transcribe:
        case RecordingMode::instruction:
            break;
        }
        co_return co_await router->processAudioStream(
            job->wav, settings.orPromptAsr(), ChunkHandler(), job->token);
    }

    switch (job->mode) {
    case RecordingMode::translate: {
        QString prompt = settings.bailianPromptTranslation();
        prompt.replace(QLatin1String("{language}"), settings.targetLanguage());
        QList<ChatMessage> messages;
        messages.append(ChatMessage { ChatMessage::Role::system, prompt });
        messages.append(ChatMessage { ChatMessage::Role::user, transcript });
        co_return co_await client->chat(messages, job->token);
    }
    case RecordingMode::qa:
        co_return co_await processQA(
            transcript, job->context, *client, settings.bailianPromptQa(), job->session, job->token);
    case RecordingMode::transcribe:
    case RecordingMode::instruction:
        break;
    }
    co_return co_await PolishService::polish(transcript, *client, settings.bailianPromptAsr(), job->token);
}

// --- question answering ------------------------------------------------------------------------

// Shows a new question in the answer window; from now on the window takes its answer from this
// question's session alone.
void AppState::openAnswerWindow(const QString &question, const QString &context, QUuid session)
{
    m_qaSession = session;
    setQaQuestion(question);
    setQaContext(context);
    setQaAnswer(QString());
    setQaIsDone(false);
    setQaHasError(false);
    setShowQAWindow(true);
}

// Appends each delta of the question of `session` on the controller's thread, in arrival order,
// while the window still shows that question.
std::function<void(const QString &)> AppState::answerAppender(QUuid session)
{
    const QPointer<AppState> self(this);
    return [self, session](const QString &chunk) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, session, chunk] {
                if (self && self->m_qaSession == session)
                    self->appendQaAnswer(chunk);
            },
            Qt::QueuedConnection);
    };
}

QCoro::Task<QString> AppState::processQA(
    QString question, QString context, LLMProvider &client, QString prompt, QUuid session, CancelToken token)
{
    const QPointer<AppState> self(this);
    openAnswerWindow(question, context, session);

    QString system = prompt;
    if (!context.isEmpty())
        system += QStringLiteral("\n\nReference context:\n") + context;
    QString answer;
    std::optional<Error> failure;
    try {
        QList<ChatMessage> messages;
        messages.append(ChatMessage { ChatMessage::Role::system, system });
        messages.append(ChatMessage { ChatMessage::Role::user, question });
        answer = co_await client.chatStream(messages, answerAppender(session), token);
    } catch (const Error &error) {
        failure = error;
    }
    if (!self)
        co_return answer;
    finishQuestion(failure, session);
    co_return answer;
}

// The answer window's end: the error it shows (the failure goes on to the caller), or done. A
// window that shows a newer question by now is left as it is.
void AppState::finishQuestion(const std::optional<Error> &failure, QUuid session)
{
    const bool shown = m_qaSession == session;
    if (failure) {
        if (shown) {
            setQaHasError(true);
            setQaErrorMessage(friendlyError(*failure));
        }
        throw *failure;
    }
    if (shown)
        setQaIsDone(true);
    // A recording started since the question's confirm owns the status and the overlay now.
    if (m_recordingSessionID != session)
        return;
    if (m_status.is(AppStatus::Kind::processing)) {
        setStatus(AppStatus::ready());
        setShowOverlay(false);
    }
}

QCoro::Task<QString> AppState::processQAAudio(QByteArray wavData, QString context, OpenRouterProvider &client,
    QString prompt, QUuid session, CancelToken token)
{
    const QPointer<AppState> self(this);
    openAnswerWindow(AudioQuestion, context, session);

    QString answer;
    std::optional<Error> failure;
    try {
        answer = co_await client.processAudioStream(wavData, prompt, answerAppender(session), token);
    } catch (const Error &error) {
        failure = error;
    }
    if (!self)
        co_return answer;
    finishQuestion(failure, session);
    co_return answer;
}

// --- error texts -------------------------------------------------------------------------------

bool AppState::isNetworkError(const Error &error)
{
    if (error.domain() == Error::Domain::Transport) {
        switch (TransportCode(error.code())) {
        case TransportCode::NotConnectedToInternet:
        case TransportCode::NetworkConnectionLost:
        case TransportCode::CannotFindHost:
        case TransportCode::CannotConnectToHost:
        case TransportCode::DNSLookupFailed:
        case TransportCode::TimedOut:
        case TransportCode::InternationalRoamingOff:
        case TransportCode::DataNotAllowed:
            return true;
        default:
            break;
        }
    }
    // A model-client error says by its case what it is; a refusal whose text mentions the
    // network is still a refusal.
    if (error.domain() == Error::Domain::LLM)
        return LLMError::is(error, LLMError::Code::networkError)
            || LLMError::is(error, LLMError::Code::timeout);
    if (error.isCancelled())
        return false;
    const QString text = Text::lower(error.description());
    static const QStringList words { QStringLiteral("network"), QStringLiteral("internet"),
        QStringLiteral("offline"), QStringLiteral("no route"), QStringLiteral("not connected"),
        QStringLiteral("connection was lost"), QStringLiteral("cannot find host"), QStringLiteral("dns") };
    for (const QString &word : words) {
        if (text.contains(word))
            return true;
    }
    return false;
}

QString AppState::friendlyError(const Error &error)
{
    if (isNetworkError(error))
        setShowNetworkError(true);
    return friendlyErrorText(error, m_settings ? m_settings->appLanguage() : L::currentLanguage());
}

QString AppState::friendlyErrorText(const Error &error, AppLanguage language)
{
    if (error.domain() == Error::Domain::LLM)
        return error.description();
    // Cancellation is known by its kind; words in a message decide nothing about it.
    if (error.isCancelled())
        return L::text(u"cancelled", language);
    const QString &text = error.description();
    if (text.contains(QLatin1String("timed out")) || text.contains(QLatin1String("timeout")))
        return L::text(u"requestTimedOut", language);
    if (text.contains(QLatin1String("network")) || text.contains(QLatin1String("internet"))
        || text.contains(QLatin1String("offline")))
        return L::text(u"networkError", language);
    if (error.domain() == Error::Domain::Transport)
        return Error::transportDescriptionIn(TransportCode(error.code()), text,
            language == AppLanguage::zh ? Error::TextLanguage::chinese : Error::TextLanguage::english);
    return text;
}

void AppState::openNetworkSettings()
{
    if (SystemSettingsOpener::isInstalled())
        SystemSettingsOpener::current().open(QStringLiteral("Network"));
}

#include "AppStateDictation.moc"
