#include "AliyunSTTProvider.h"

#include "Core/SettingsStore.h"
#include "Services/LLMError.h"
#include "Services/STT/QueuedWebSocket.h"
#include "Utils/Log.h"
#include "Utils/Network.h"
#include "Utils/WavBuilder.h"

#include <QJsonDocument>
#include <QNetworkRequest>
#include <QScopeGuard>

#include <optional>

namespace {
const Logger sttLog(u"AliyunSTT");

namespace Events {
const auto SessionCreated = QStringLiteral("session.created");
const auto SessionUpdated = QStringLiteral("session.updated");
const auto TranscriptionText = QStringLiteral("conversation.item.input_audio_transcription.text");
const auto TranscriptionCompleted = QStringLiteral("conversation.item.input_audio_transcription.completed");
const auto SessionFinished = QStringLiteral("session.finished");
const auto Error = QStringLiteral("error");
} // namespace Events

// The codes of the speech service's own failures among the general errors.
constexpr int ServiceErrorCode = 4102;
constexpr int NoAnswerCode = 4103;

// Resumes a coroutine from the thread's event queue, behind everything posted before it
// (the chunks that sendChunk() handed over).
struct QueueTurn
{
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        m_context = std::make_unique<QObject>();
        QMetaObject::invokeMethod(
            m_context.get(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() { m_context.release()->deleteLater(); }

    std::unique_ptr<QObject> m_context;
};
} // namespace

using namespace RealtimeProtocol;

struct AliyunSTTProvider::Stream
{
    quint64 generation = 0;
    std::shared_ptr<QueuedWebSocket> socket; // none once cleaned up
    QString transcription;
    bool isConnected = false;
    QList<QByteArray> pendingChunks;
    std::shared_ptr<WaitingCaller<StreamResult>> caller;
    // How the session ended, once the service or the socket ended it.
    std::optional<StreamEnd> outcome;
    // The socket's failure before the stop, when the service refused the session.
    std::optional<Error> refusal;
    // Why the socket dropped, when it did.
    std::optional<Error> failure;
    // The text of the service's "error" event, when it sent one.
    std::optional<QString> serviceError;
    // stopStreaming() has taken the session and not yet returned: the recording is over, and
    // the session may still wait for the service to confirm it before it can commit.
    bool stopping = false;
    // It takes no more audio: its stop has taken every chunk handed over before it.
    bool closedToAudio = false;
    bool cancelled = false;

    std::shared_ptr<WaitingCaller<StreamResult>> takeCaller() { return std::exchange(caller, {}); }

    // The text so far with how the session ended; a session that dropped, erred or timed out
    // says why.
    StreamResult result(StreamEnd end) const
    {
        std::optional<Error> why;
        if (end == StreamEnd::dropped)
            why = failure;
        else if (end == StreamEnd::errorEvent && serviceError)
            why = AliyunSTTProvider::serviceError(*serviceError);
        else if (end == StreamEnd::timedOut)
            why = noAnswer();
        return { transcription, end, why };
    }
};

struct AliyunSTTProvider::Clip
{
    std::shared_ptr<QueuedWebSocket> socket;
    QString transcription;
    std::shared_ptr<WaitingCaller<ClipResult>> caller;
    TimerHandle bound;
};

// Sends a clip in blocks, pausing after each so the service gets it at most about twice as
// fast as it was spoken. It holds the clip's socket, and goes with the recogniser, its parent:
// a pacing left waiting would never end.
class AliyunSTTProvider::ClipSender : public QObject
{
public:
    static void start(
        AliyunSTTProvider *owner, std::shared_ptr<QueuedWebSocket> socket, QByteArray pcm, Clock &clock)
    {
        (new ClipSender(owner, std::move(socket), std::move(pcm), clock))->sendNext();
    }

private:
    ClipSender(
        AliyunSTTProvider *owner, std::shared_ptr<QueuedWebSocket> socket, QByteArray pcm, Clock &clock)
        : QObject(owner)
        , m_owner(owner)
        , m_socket(std::move(socket))
        , m_pcm(std::move(pcm))
        , m_clock(clock)
    { }

    void sendNext()
    {
        // A socket that has ended (a cancel, a drop) takes nothing more: the block that cannot
        // go out reports a cancel (a drop has its own line), and the sender stops.
        if (m_socket->hasEnded()) {
            if (m_owner)
                m_owner->send(m_socket, audioAppend(m_pcm.mid(m_offset, ClipBlockBytes)));
            deleteLater();
            return;
        }
        if (m_offset < m_pcm.size()) {
            const QByteArray block = m_pcm.mid(m_offset, ClipBlockBytes);
            m_offset += block.size();
            if (m_owner)
                m_owner->send(m_socket, audioAppend(block));
            m_clock.schedule(ClipBlockPauseMs, this, [this] { sendNext(); });
            return;
        }
        if (m_owner)
            m_owner->send(m_socket, commit());
        m_clock.schedule(ClipFinishDelayMs, this, [this] {
            if (m_owner)
                m_owner->send(m_socket, finish());
            deleteLater();
        });
    }

    QPointer<AliyunSTTProvider> m_owner;
    std::shared_ptr<QueuedWebSocket> m_socket;
    QByteArray m_pcm;
    qsizetype m_offset = 0;
    Clock &m_clock;
};

AliyunSTTProvider::AliyunSTTProvider(SettingsStore &settings, SpeechKeySource builtInSpeechKey, Clock &clock,
    Endpoints endpoints, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_builtInSpeechKey(std::move(builtInSpeechKey))
    , m_clock(clock)
    , m_endpoints(std::move(endpoints))
{ }

AliyunSTTProvider::~AliyunSTTProvider()
{
    // No caller is left waiting for a recogniser that is gone.
    cancelStreaming();
}

bool AliyunSTTProvider::isConnected() const
{
    return m_stream && m_stream->isConnected;
}

Choice AliyunSTTProvider::currentChoice() const
{
    const Provider provider = m_settings.provider();
    const QString speechKey
        = provider == Provider::dictra && m_builtInSpeechKey ? m_builtInSpeechKey() : QString();
    return choose(provider, m_settings, speechKey, m_endpoints);
}

qint64 AliyunSTTProvider::clipBoundMs(qsizetype pcmBytes)
{
    // 15 s plus half the clip's length: 16 kHz, 16-bit mono is 32 bytes a millisecond.
    return 15'000 + qint64(pcmBytes) / 64;
}

std::shared_ptr<QueuedWebSocket> AliyunSTTProvider::openSocket(const Choice &choice)
{
    auto socket = QueuedWebSocket::create(m_clock);
    QNetworkRequest request(choice.address());
    request.setRawHeader("Authorization", "Bearer " + Network::headerSafe(choice.apiKey));
    request.setRawHeader("OpenAI-Beta", "realtime=v1");
    socket->open(request, HandshakeTimeoutMs);
    return socket;
}

void AliyunSTTProvider::send(const std::shared_ptr<QueuedWebSocket> &socket, const QString &message)
{
    if (!socket)
        return;
    // A socket that cannot send fails every frame still queued on it, and each one after, for
    // the same reason: a session logs that once. A connection that failed on its own is logged
    // by its failure handler, with the transport's reason; one this side closed, by the first
    // frame that could not go out. The socket itself calls `done`, so it is alive then.
    const QueuedWebSocket *raw = socket.get();
    socket->sendText(message, [raw](const std::optional<Error> &error) {
        if (!error || raw->hasFailed() || raw->isEndTold() || raw->failedSendCount() > 1)
            return;
        sttLog(QStringLiteral("Send error: ") + error->description());
    });
}

void AliyunSTTProvider::deliverInterim(const QString &text)
{
    QMetaObject::invokeMethod(
        this,
        [this, text] {
            if (m_onInterimResult)
                m_onInterimResult(text);
        },
        Qt::QueuedConnection);
}

// --- streaming session ------------------------------------------------------------------------

void AliyunSTTProvider::startStreaming()
{
    if (currentChoice().apiKey.isEmpty())
        return;
    // A session already stopped belongs to a confirmed recording, also while it still waits
    // for the service's confirmation: a new recording gets a session of its own.
    if (m_isStreaming && !m_stream->stopping)
        return;
    ++m_streamingGeneration;
    // A session still finishing keeps its socket and its caller until it ends on its own.
    if (m_stream && (m_stream->caller || m_stream->stopping))
        m_finishing.append(m_stream);
    m_stream = std::make_shared<Stream>();
    m_stream->generation = m_streamingGeneration;
    m_isStreaming = true;
    connectForStreaming(m_stream);
}

void AliyunSTTProvider::connectForStreaming(const std::shared_ptr<Stream> &stream)
{
    const Choice choice = currentChoice();
    if (choice.apiKey.isEmpty()) {
        m_isStreaming = false;
        return;
    }
    stream->socket = openSocket(choice);
    const std::weak_ptr<Stream> weak = stream;
    connect(stream->socket.get(), &QueuedWebSocket::textReceived, this, [this, weak](const QString &text) {
        if (auto s = weak.lock())
            handleStreamMessage(s, text);
    });
    connect(stream->socket.get(), &QueuedWebSocket::failed, this, [this, weak](const Error &error) {
        if (auto s = weak.lock())
            handleStreamFailure(s, error);
    });
}

void AliyunSTTProvider::sendChunk(const QByteArray &chunk)
{
    // Runs on the audio thread: hand the chunk over and return; encoding and sending happen on
    // the recogniser's thread, in the order the chunks came.
    // Each chunk is tagged with the session it was recorded for, so a chunk of an earlier
    // recording still on its way never enters a newer session.
    const quint64 generation = m_streamingGeneration;
    QMetaObject::invokeMethod(
        this, [this, chunk, generation] { acceptChunk(chunk, generation); }, Qt::QueuedConnection);
}

void AliyunSTTProvider::acceptChunk(const QByteArray &chunk, quint64 generation)
{
    // The session the chunk was recorded for: the current one, or one stopped since whose stop
    // has not yet taken the chunks handed over before it.
    const auto takes = [generation](const std::shared_ptr<Stream> &s) {
        return s->generation == generation && !s->closedToAudio && !s->cancelled;
    };
    std::shared_ptr<Stream> stream = m_isStreaming && m_stream && takes(m_stream) ? m_stream : nullptr;
    for (qsizetype i = 0; !stream && i < m_finishing.size(); ++i) {
        if (m_finishing[i]->stopping && takes(m_finishing[i]))
            stream = m_finishing[i];
    }
    if (!stream)
        return;
    if (stream->isConnected && stream->socket) {
        // A failed append is not worth a line per chunk; the session's end reports the socket.
        stream->socket->sendText(audioAppend(chunk));
        return;
    }
    stream->pendingChunks.append(chunk);
}

void AliyunSTTProvider::flushPendingChunks(const std::shared_ptr<Stream> &stream)
{
    if (!stream->socket || stream->pendingChunks.isEmpty())
        return;
    const QList<QByteArray> chunks = std::exchange(stream->pendingChunks, {});
    for (const QByteArray &chunk : chunks)
        send(stream->socket, audioAppend(chunk));
    sttLog(QStringLiteral("Flushed ") + QString::number(chunks.size()) + QStringLiteral(" buffered chunks"));
}

QCoro::Task<AliyunSTTProvider::StreamResult> AliyunSTTProvider::stopStreaming()
{
    QPointer<AliyunSTTProvider> self(this);
    // The session is taken at the call: a recording started from here on gets its own.
    const std::shared_ptr<Stream> stream
        = m_isStreaming && m_stream && !m_stream->stopping ? m_stream : nullptr;
    if (stream)
        stream->stopping = true;
    const auto stopped = qScopeGuard([stream] {
        if (stream)
            stream->stopping = false;
    });
    // Chunks handed over before this call belong to the session: take them first.
    co_await QueueTurn {};
    if (!self)
        co_return StreamResult {};
    if (!stream || stream->cancelled)
        co_return StreamResult { m_stream ? m_stream->transcription : QString(), StreamEnd::notStreaming };
    stream->closedToAudio = true;

    // A session the socket or the service has already ended has nothing more to wait for.
    if (stream->outcome) {
        endRecording(*stream);
        cleanupStream(*stream);
        if (stream->refusal)
            throw *stream->refusal;
        co_return stream->result(*stream->outcome);
    }
    if (!stream->isConnected) {
        if (!stream->socket) {
            endRecording(*stream);
            cleanupStream(*stream);
            co_return stream->result(stream->outcome.value_or(StreamEnd::errorEvent));
        }
        // Wait for the service to confirm the session; its chunks stay held meanwhile.
        for (int poll = 1;; ++poll) {
            co_await sleepFor(m_clock, ConfirmationPollMs);
            if (!self)
                co_return StreamResult {};
            if (stream->cancelled)
                co_return StreamResult { stream->transcription, StreamEnd::cancelled };
            if (stream->isConnected)
                break;
            if (stream->refusal) {
                endRecording(*stream);
                cleanupStream(*stream);
                throw *stream->refusal;
            }
            if (poll >= ConfirmationPolls || !stream->socket || stream->outcome) {
                endRecording(*stream);
                cleanupStream(*stream);
                co_return stream->result(stream->outcome.value_or(StreamEnd::timedOut));
            }
        }
    }

    endRecording(*stream);
    if (!stream->socket) {
        cleanupStream(*stream);
        co_return stream->result(stream->outcome.value_or(StreamEnd::errorEvent));
    }

    auto caller = std::make_shared<WaitingCaller<StreamResult>>();
    stream->caller = caller;
    const std::shared_ptr<QueuedWebSocket> committed = stream->socket;
    send(committed, commit());
    // The finish goes to the committed socket only, never to a later session's socket, and
    // not once this side has closed it.
    const std::weak_ptr<QueuedWebSocket> weakSocket = committed;
    m_clock.schedule(FinishDelayMs, this, [this, weakSocket] {
        const auto socket = weakSocket.lock();
        if (socket && !socket->isClosedLocally())
            send(socket, finish());
    });
    const std::weak_ptr<Stream> weakStream = stream;
    m_clock.schedule(AnswerTimeoutMs, this, [this, weakStream] {
        const auto s = weakStream.lock();
        if (s && s->caller)
            finishStream(s, StreamEnd::timedOut);
    });
    co_return co_await *caller;
}

void AliyunSTTProvider::cancelStreaming()
{
    ++m_streamingGeneration;
    m_isStreaming = false;

    QList<std::shared_ptr<Stream>> streams = std::exchange(m_finishing, {});
    if (m_stream)
        streams.append(m_stream);
    for (const auto &stream : std::as_const(streams)) {
        stream->cancelled = true;
        const auto caller = stream->takeCaller();
        cleanupStream(*stream);
        if (caller)
            caller->resolve(StreamResult { stream->transcription, StreamEnd::cancelled });
    }
    const QList<std::shared_ptr<Clip>> clips = m_clips;
    for (const auto &clip : clips)
        finishClip(clip, clip->transcription);
}

void AliyunSTTProvider::cancelRecordingStream()
{
    // A session already stopped (its caller waits for the final text, or for the service's
    // confirmation before the commit) belongs to a recording that was confirmed.
    if (!m_isStreaming || !m_stream || m_stream->caller || m_stream->stopping)
        return;
    // Chunks still on their way belong to no session now.
    ++m_streamingGeneration;
    m_isStreaming = false;
    cleanupStream(*m_stream);
}

bool AliyunSTTProvider::isLive(const Stream &stream) const
{
    // The current session, or an earlier one whose stop still waits for its confirmation or its
    // end.
    return stream.generation == m_streamingGeneration || stream.caller || stream.stopping;
}

void AliyunSTTProvider::endRecording(const Stream &stream)
{
    // A newer recording's session keeps running.
    if (m_stream.get() == &stream)
        m_isStreaming = false;
}

void AliyunSTTProvider::handleStreamMessage(const std::shared_ptr<Stream> &stream, const QString &text)
{
    if (!isLive(*stream))
        return;
    const std::optional<Event> event = parseEvent(text);
    if (!event)
        return;
    if (event->type == Events::SessionCreated) {
        sttLog(QStringLiteral("session.created"));
        send(stream->socket, sessionUpdate(true));
    } else if (event->type == Events::SessionUpdated) {
        sttLog(QStringLiteral("session.updated"));
        stream->isConnected = true;
        flushPendingChunks(stream);
    } else if (event->type == Events::TranscriptionText) {
        if (event->transcript)
            deliverInterim(*event->transcript);
    } else if (event->type == Events::TranscriptionCompleted) {
        if (event->transcript && !event->transcript->isEmpty())
            stream->transcription += *event->transcript;
    } else if (event->type == Events::SessionFinished) {
        if (event->transcript && !event->transcript->isEmpty())
            stream->transcription = *event->transcript;
        if (!stream->outcome) {
            // Finished while the user still speaks: the audio still to come is lost.
            const bool recording
                = m_isStreaming && stream == m_stream && !stream->caller && !stream->stopping;
            stream->outcome = recording ? StreamEnd::endedEarly : StreamEnd::finished;
        }
        finishStream(stream, StreamEnd::finished);
    } else if (event->type == Events::Error) {
        if (!stream->outcome)
            stream->outcome = StreamEnd::errorEvent;
        QString errorText;
        const QString result = reportErrorEvent(event->object, stream->transcription, errorText);
        if (!stream->serviceError)
            stream->serviceError = errorText;
        const auto caller = stream->takeCaller();
        cleanupStream(*stream);
        pruneStreams();
        if (caller)
            caller->resolve(
                StreamResult { result, StreamEnd::errorEvent, serviceError(*stream->serviceError) });
    }
}

void AliyunSTTProvider::handleStreamFailure(const std::shared_ptr<Stream> &stream, const Error &error)
{
    if (!isLive(*stream))
        return;
    if (error.isCancelled()) {
        // A socket this side closed: whoever still waits gets the text so far.
        const auto caller = stream->takeCaller();
        pruneStreams();
        if (caller)
            caller->resolve(stream->result(stream->outcome.value_or(StreamEnd::cancelled)));
        return;
    }
    sttLog(QStringLiteral("WebSocket error: ") + error.description());
    if (!stream->outcome) {
        stream->outcome = StreamEnd::dropped;
        stream->failure = error;
    }
    if (error.domain() == Error::Domain::LLM)
        stream->refusal = error;
    // The socket stays as it is: a session still recording learns of it at its end.
    const auto caller = stream->takeCaller();
    pruneStreams();
    if (caller)
        caller->fail(error);
}

void AliyunSTTProvider::cleanupStream(Stream &stream)
{
    if (stream.socket) {
        stream.socket->close(QWebSocketProtocol::CloseCodeNormal);
        stream.socket.reset();
    }
    stream.isConnected = false;
    stream.pendingChunks.clear();
}

void AliyunSTTProvider::finishStream(const std::shared_ptr<Stream> &stream, StreamEnd end)
{
    // The caller is taken before the socket closes, so the close cannot answer it instead.
    const auto caller = stream->takeCaller();
    cleanupStream(*stream);
    pruneStreams();
    if (caller)
        caller->resolve(stream->result(stream->outcome.value_or(end)));
}

void AliyunSTTProvider::pruneStreams()
{
    m_finishing.removeIf([](const std::shared_ptr<Stream> &s) { return !s->caller && !s->stopping; });
}

Error AliyunSTTProvider::serviceError(const QString &text)
{
    return Error(Error::Domain::General, ServiceErrorCode, text);
}

Error AliyunSTTProvider::noAnswer()
{
    return Error(
        Error::Domain::General, NoAnswerCode, QStringLiteral("The speech service did not answer in time"));
}

bool AliyunSTTProvider::isServiceError(const Error &error)
{
    return error.domain() == Error::Domain::General && error.code() == ServiceErrorCode;
}

bool AliyunSTTProvider::isNoAnswer(const Error &error)
{
    return error.domain() == Error::Domain::General && error.code() == NoAnswerCode;
}

// --- batch clip -------------------------------------------------------------------------------

QCoro::Task<QString> AliyunSTTProvider::transcribe(QByteArray wavData)
{
    const ClipResult clip = co_await transcribeClip(std::move(wavData));
    co_return clip.text;
}

QCoro::Task<AliyunSTTProvider::ClipResult> AliyunSTTProvider::transcribeClip(QByteArray wavData)
{
    const QByteArray pcm = WavBuilder::stripHeader(wavData);
    const Choice choice = currentChoice();
    if (choice.apiKey.isEmpty())
        throw LLMError::invalidApiKey();

    auto clip = std::make_shared<Clip>();
    const auto caller = std::make_shared<WaitingCaller<ClipResult>>();
    clip->caller = caller;
    clip->socket = openSocket(choice);
    const std::weak_ptr<Clip> weak = clip;
    connect(clip->socket.get(), &QueuedWebSocket::textReceived, this, [this, weak](const QString &text) {
        if (auto c = weak.lock())
            handleClipMessage(c, text);
    });
    connect(clip->socket.get(), &QueuedWebSocket::failed, this, [this, weak](const Error &error) {
        if (auto c = weak.lock())
            handleClipFailure(c, error);
    });
    m_clips.append(clip);

    // A service that neither finishes nor fails does not keep the caller for ever.
    const qint64 bound = clipBoundMs(pcm.size());
    clip->bound = m_clock.schedule(bound, this, [this, weak, bound] {
        const auto c = weak.lock();
        if (!c || !c->caller)
            return;
        sttLog(QStringLiteral("Clip timed out after ") + QString::number(bound) + QStringLiteral(" ms"));
        // That line tells the clip's end: the frames still held for a connection that never
        // came fail without one of their own.
        if (c->socket)
            c->socket->setEndTold();
        const auto caller = std::exchange(c->caller, {});
        finishClip(c, QString());
        caller->fail(LLMError::timeout());
    });
    // The update goes out after a fixed delay, whether or not the service has greeted us;
    // the blocks follow without waiting for its confirmation.
    const std::shared_ptr<QueuedWebSocket> socket = clip->socket;
    m_clock.schedule(ClipUpdateDelayMs, this, [this, socket, pcm] {
        // An ended socket (cancelled, refused) is reported once: by the sender, or by its
        // failure handler.
        if (!socket->hasEnded())
            send(socket, sessionUpdate(false));
        ClipSender::start(this, socket, pcm, m_clock);
    });
    co_return co_await *caller;
}

void AliyunSTTProvider::handleClipMessage(const std::shared_ptr<Clip> &clip, const QString &text)
{
    const std::optional<Event> event = parseEvent(text);
    if (!event)
        return;
    // A clip's greeting and confirmation only log: the clip never feeds or configures the
    // streaming session.
    if (event->type == Events::SessionCreated) {
        sttLog(QStringLiteral("session.created"));
    } else if (event->type == Events::SessionUpdated) {
        sttLog(QStringLiteral("session.updated"));
    } else if (event->type == Events::TranscriptionText) {
        if (event->transcript)
            deliverInterim(*event->transcript);
    } else if (event->type == Events::TranscriptionCompleted) {
        if (event->transcript && !event->transcript->isEmpty())
            clip->transcription += *event->transcript;
    } else if (event->type == Events::SessionFinished) {
        if (event->transcript && !event->transcript->isEmpty())
            clip->transcription = *event->transcript;
        finishClip(clip, clip->transcription);
    } else if (event->type == Events::Error) {
        QString errorText;
        const QString result = reportErrorEvent(event->object, clip->transcription, errorText);
        finishClip(clip, result, serviceError(errorText));
    }
}

void AliyunSTTProvider::handleClipFailure(const std::shared_ptr<Clip> &clip, const Error &error)
{
    if (error.isCancelled()) {
        finishClip(clip, clip->transcription);
        return;
    }
    sttLog(QStringLiteral("WebSocket error: ") + error.description());
    const auto caller = std::exchange(clip->caller, {});
    clip->bound.cancel();
    m_clips.removeAll(clip);
    if (caller)
        caller->fail(error);
}

void AliyunSTTProvider::finishClip(
    const std::shared_ptr<Clip> &clip, const QString &text, std::optional<Error> failure)
{
    const auto caller = std::exchange(clip->caller, {});
    clip->bound.cancel();
    if (clip->socket) {
        clip->socket->close(QWebSocketProtocol::CloseCodeNormal);
        clip->socket.reset();
    }
    m_clips.removeAll(clip);
    if (caller)
        caller->resolve(ClipResult { text, std::move(failure) });
}

QString AliyunSTTProvider::reportErrorEvent(
    const QJsonObject &event, const QString &transcription, QString &errorText)
{
    std::optional<QString> text = RealtimeProtocol::errorText(event);
    if (!text) {
        sttLog(QStringLiteral("Raw error JSON: ")
            + QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact)));
        text = QStringLiteral("ASR error");
    }
    errorText = *text;
    sttLog(QStringLiteral("Error: ") + *text);
    if (!transcription.isEmpty()) {
        sttLog(QStringLiteral("Returning partial transcription despite error"));
        return transcription;
    }
    sttLog(QStringLiteral("No transcription available, returning empty"));
    return QString();
}
