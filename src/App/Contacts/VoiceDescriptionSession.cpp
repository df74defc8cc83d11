#include "App/Contacts/VoiceDescriptionSession.h"

#include "App/Contacts/VoiceDescription.h"
#include "App/Dictation/AppState.h"
#include "Core/AudioRecorder.h"
#include "Core/L.h"
#include "Core/SettingsStore.h"
#include "Services/LLM/LLMProvider.h"
#include "Services/LLMError.h"
#include "Services/STT/AliyunSTTProvider.h"
#include "Utils/Error.h"
#include "Utils/Log.h"
#include "Utils/PeerLog.h"

#include <QPointer>

namespace {
const Logger logVoice(u"VoiceDescription");

// The parts are let go from the event loop: a recogniser or recorder may still be up the stack
// of the callback that ended its last user.
template <typename T> std::shared_ptr<T> owned(std::unique_ptr<T> object)
{
    return std::shared_ptr<T>(object.release(), [](T *doomed) { doomed->deleteLater(); });
}

bool isCancellation(const Error &error)
{
    return error.isCancelled()
        || (error.domain() == Error::Domain::LLM && LLMError::is(error, LLMError::Code::cancelled));
}
} // namespace

VoiceDescriptionSession::VoiceDescriptionSession(AppState &appState, QObject *parent)
    : QObject(parent)
    , m_appState(appState)
{
    // A message on screen reads as the rest of the window does.
    if (SettingsStore *settings = m_appState.settings()) {
        connect(settings, &SettingsStore::appLanguageChanged, this, [this] {
            if (m_failure)
                Q_EMIT errorMessageChanged();
        });
    }
}

VoiceDescriptionSession::~VoiceDescriptionSession()
{
    blockSignals(true);
    abandon();
}

bool VoiceDescriptionSession::streamsFor(Provider provider)
{
    return provider == Provider::bailian || provider == Provider::qwenCloudIntl;
}

Provider VoiceDescriptionSession::provider() const
{
    SettingsStore *settings = m_appState.settings();
    return settings ? settings->provider() : Provider::bailian;
}

// --- start -------------------------------------------------------------------------------------

void VoiceDescriptionSession::start(const QString &contactKey)
{
    if (m_phase != Phase::idle)
        return;
    clearFailure();
    AppState::VoiceParts parts = m_appState.makeVoiceParts();
    if (!parts.recorder || !parts.recogniser) {
        logVoice(QStringLiteral("Mic error: no microphone is available"));
        return;
    }
    const quint64 generation = ++m_generation;
    m_contactKey = contactKey;
    m_recorder = owned(std::move(parts.recorder));
    m_recogniser = owned(std::move(parts.recogniser));
    m_token = CancelToken();
    setText(QString());
    setLevel(0);

    const QPointer<VoiceDescriptionSession> self(this);
    // The whole text so far replaces the shown one.
    m_recogniser->setOnInterimResult([self, generation](const QString &text) {
        if (self && self->m_generation == generation && self->m_phase == Phase::recording)
            self->setText(text);
    });
    m_recorder->setOnAudioLevel([self, generation](float level) {
        if (self && self->m_generation == generation && self->m_phase == Phase::recording)
            self->setLevel(level);
    });
    setPhase(Phase::starting);
    runStart(generation, m_recorder);
}

QCoro::Task<> VoiceDescriptionSession::runStart(quint64 generation, std::shared_ptr<AudioRecorder> recorder)
{
    const QPointer<VoiceDescriptionSession> self(this);
    std::optional<Error> failure;
    try {
        co_await recorder->startRecording();
    } catch (const Error &error) {
        failure = error;
    }
    if (!self || m_generation != generation) {
        // Abandoned while the microphone opened: the abandon cancelled this start already.
        if (!failure && recorder->isRecording())
            recorder->cancel();
        co_return;
    }
    if (failure) {
        logVoice(QStringLiteral("Mic error: ") + failure->description());
        m_recorder.reset();
        m_recogniser.reset();
        setPhase(Phase::idle);
        co_return;
    }
    setPhase(Phase::recording);
    if (streamsFor(provider()))
        m_recogniser->startStreaming();
    // On the audio thread: the provider is read again for every chunk, so a change of it in the
    // middle of a recording concerns only the chunks that follow.
    SettingsStore *settings = m_appState.settings();
    const std::shared_ptr<AliyunSTTProvider> recogniser = m_recogniser;
    recorder->setOnAudioChunk([settings, recogniser](const QByteArray &chunk) {
        if (streamsFor(settings ? settings->provider() : Provider::bailian))
            recogniser->sendChunk(chunk);
    });
}

// --- stop --------------------------------------------------------------------------------------

void VoiceDescriptionSession::stop()
{
    if (m_phase != Phase::recording || !m_recorder || !m_recogniser)
        return;
    setPhase(Phase::analysing);
    setLevel(0);
    const std::shared_ptr<AudioRecorder> recorder = std::exchange(m_recorder, {});
    recorder->setOnAudioChunk({});
    recorder->setOnAudioLevel({});
    const QByteArray wav = recorder->stopRecording();
    runAnalysis(m_generation, m_recogniser, wav, m_token, m_contactKey);
}

QCoro::Task<> VoiceDescriptionSession::runAnalysis(quint64 generation,
    std::shared_ptr<AliyunSTTProvider> recogniser, QByteArray wav, CancelToken token, QString contactKey)
{
    const QPointer<VoiceDescriptionSession> self(this);
    std::optional<Error> failure;
    QString transcript;
    try {
        transcript = co_await transcriptOf(recogniser, wav);
    } catch (const Error &error) {
        failure = error;
    }
    if (!self || m_generation != generation)
        co_return;
    m_recogniser.reset();
    if (failure) {
        fail(*failure);
        co_return;
    }
    if (transcript.isEmpty()) {
        // Nothing was heard: the draft stays as it is, and the user and the log learn why.
        logVoice(QStringLiteral("No speech detected"));
        showFailure(std::nullopt);
        setPhase(Phase::idle);
        co_return;
    }
    setText(transcript);

    ChatSettings settings;
    try {
        settings = co_await extractSettingsFromDescription(transcript, token);
    } catch (const Error &error) {
        failure = error;
    }
    if (!self || m_generation != generation)
        co_return;
    if (failure) {
        fail(*failure);
        co_return;
    }
    Q_EMIT settingsExtracted(contactKey, settings);
    setPhase(Phase::idle);
}

QCoro::Task<QString> VoiceDescriptionSession::transcriptOf(
    std::shared_ptr<AliyunSTTProvider> recogniser, QByteArray wav)
{
    // One recognition per description, each one billed: the streamed session's text when a
    // session runs, else the recording in one batch. Nothing is recognised a second time.
    // A session or clip whose socket failed, whose service sent an error or did not answer in
    // time failed to recognise: the user learns why, not that nothing was said.
    if (!recogniser->isStreaming()) {
        const AliyunSTTProvider::ClipResult clip = co_await recogniser->transcribeClip(wav);
        if (clip.text.isEmpty() && clip.failure)
            throw *clip.failure;
        co_return clip.text;
    }
    const AliyunSTTProvider::StreamResult streamed = co_await recogniser->stopStreaming();
    if (streamed.end == AliyunSTTProvider::StreamEnd::cancelled)
        throw Error::cancelled();
    if (streamed.text.isEmpty() && streamed.failure)
        throw *streamed.failure;
    co_return streamed.text;
}

QCoro::Task<ChatSettings> VoiceDescriptionSession::extractSettingsFromDescription(
    QString description, CancelToken token)
{
    // The client of the selected provider, as for dictation.
    const std::unique_ptr<MultimodalLLMProvider> client = m_appState.makeModelClient(provider());
    if (!client)
        throw LLMError::invalidApiKey();
    QList<ChatMessage> messages;
    messages.append(ChatMessage { ChatMessage::Role::system, VoiceDescription::extractionPrompt() });
    messages.append(ChatMessage { ChatMessage::Role::user, description });
    const QString reply = co_await client->chat(messages, token);
    co_return VoiceDescription::parseExtraction(reply, description);
}

void VoiceDescriptionSession::fail(const Error &error)
{
    if (isCancellation(error)) {
        setPhase(Phase::idle);
        return;
    }
    // The service's own text is a peer's: cut and escaped like every peer field.
    const bool fromService = AliyunSTTProvider::isServiceError(error);
    logVoice(QStringLiteral("Error: ")
        + (fromService ? Log::peerField(error.description()) : error.description()));
    if (!fromService && AppState::isNetworkError(error))
        m_appState.setShowNetworkError(true);
    showFailure(error);
    setPhase(Phase::idle);
}

AppLanguage VoiceDescriptionSession::language() const
{
    SettingsStore *settings = m_appState.settings();
    return settings ? settings->appLanguage() : L::currentLanguage();
}

void VoiceDescriptionSession::showFailure(std::optional<Error> error)
{
    if (m_failure && m_failure->error == error)
        return;
    m_failure = Failure { std::move(error) };
    Q_EMIT errorMessageChanged();
}

QString VoiceDescriptionSession::errorMessage() const
{
    if (!m_failure)
        return QString();
    const AppLanguage shown = language();
    QString reason;
    if (!m_failure->error)
        reason = L::text(u"voiceNoSpeech", shown);
    else if (AliyunSTTProvider::isNoAnswer(*m_failure->error))
        reason = L::text(u"voiceSpeechServiceNoAnswer", shown);
    else if (AliyunSTTProvider::isServiceError(*m_failure->error))
        reason = m_failure->error->description(); // the service's words, as it sent them
    else
        reason = AppState::friendlyErrorText(*m_failure->error, shown);
    return L::format(L::text(u"voiceDescriptionFailed", shown), QStringList { reason });
}

// --- abandon -----------------------------------------------------------------------------------

void VoiceDescriptionSession::abandon()
{
    ++m_generation;
    m_token.cancel();
    const bool microphoneOpen = m_phase == Phase::starting || m_phase == Phase::recording;
    // The recorder first: once it is stopped no chunk reaches the recogniser any more.
    if (const std::shared_ptr<AudioRecorder> recorder = std::exchange(m_recorder, {})) {
        recorder->setOnAudioChunk({});
        recorder->setOnAudioLevel({});
        if (microphoneOpen)
            recorder->cancel();
    }
    if (const std::shared_ptr<AliyunSTTProvider> recogniser = std::exchange(m_recogniser, {})) {
        recogniser->setOnInterimResult({});
        recogniser->cancelStreaming();
    }
    setPhase(Phase::idle);
    setLevel(0);
    setText(QString());
    clearFailure();
}

// --- state -------------------------------------------------------------------------------------

void VoiceDescriptionSession::setPhase(Phase phase)
{
    if (m_phase == phase)
        return;
    m_phase = phase;
    Q_EMIT phaseChanged();
}

void VoiceDescriptionSession::setText(const QString &text)
{
    if (m_text == text)
        return;
    m_text = text;
    Q_EMIT voiceDescriptionTextChanged();
}

void VoiceDescriptionSession::setLevel(float level)
{
    if (m_level == level)
        return;
    m_level = level;
    Q_EMIT voiceAudioLevelChanged();
}

void VoiceDescriptionSession::clearFailure()
{
    if (!m_failure)
        return;
    m_failure.reset();
    Q_EMIT errorMessageChanged();
}
