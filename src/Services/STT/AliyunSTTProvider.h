#pragma once

#include "Platform/Clock.h"
#include "Services/STT/RealtimeProtocol.h"
#include "Services/STT/WaitingCaller.h"
#include "Utils/Error.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QueuedWebSocket;
class SettingsStore;

// The cloud speech recogniser, over the realtime speech-recognition WebSocket of DashScope.
// While the user speaks, PCM chunks stream to the service and interim text comes back (the
// streaming session); after a recording a whole WAV clip can be sent over a socket of its own
// (the batch clip). Every operation runs on the thread the recogniser lives on, except
// sendChunk(), which only hands its chunk over to that thread.
//
// A streaming session and each batch clip keep their own socket, text and waiting caller, so
// one never ends or feeds the other; cancelStreaming() ends them all, cancelRecordingStream()
// only the session still being recorded.
class AliyunSTTProvider : public QObject
{
    Q_OBJECT
public:
    // How a streaming session ended, besides its text: the controller transcribes the whole
    // recording again when the service reported an error or the socket dropped.
    enum class StreamEnd {
        finished, // the service finished the session
        errorEvent, // the service sent an "error" event
        dropped, // the socket failed
        endedEarly, // the service finished the session while audio was still coming
        timedOut, // no confirmation within 3 s, or no answer within 10 s of the commit
        cancelled, // cancelStreaming()
        notStreaming, // no session was running
    };
    Q_ENUM(StreamEnd)

    // Whether the session's text may be cut: the controller then transcribes the whole WAV.
    static bool isAbnormal(StreamEnd end)
    {
        return end == StreamEnd::errorEvent || end == StreamEnd::dropped || end == StreamEnd::endedEarly;
    }

    struct StreamResult
    {
        QString text;
        StreamEnd end = StreamEnd::notStreaming;
        // Why the session may lack its text: the socket's error when it dropped, the service's
        // error event (serviceError()) or its silence (noAnswer()) when it timed out.
        std::optional<Error> failure;
    };

    // The service ended a session with an "error" event carrying this text.
    static Error serviceError(const QString &text);
    // The service neither confirmed the session nor answered its commit in time.
    static Error noAnswer();
    static bool isServiceError(const Error &error);
    static bool isNoAnswer(const Error &error);

    using SpeechKeySource = std::function<QString()>;
    using InterimHandler = std::function<void(const QString &text)>;

    // `builtInSpeechKey` gives the built-in service's speech key when a session starts.
    AliyunSTTProvider(SettingsStore &settings, SpeechKeySource builtInSpeechKey, Clock &clock,
        RealtimeProtocol::Endpoints endpoints, QObject *parent = nullptr);
    ~AliyunSTTProvider() override;

    // Receives each partial text of the current utterance, on this object's thread, later.
    void setOnInterimResult(InterimHandler handler) { m_onInterimResult = std::move(handler); }

    bool isStreaming() const { return m_isStreaming; }
    // The service has confirmed the current session's configuration.
    bool isConnected() const;

    // The key, endpoint and model a socket would use now.
    RealtimeProtocol::Choice currentChoice() const;

    // Begins a streaming session; does nothing without a key or while a session still records.
    // One whose stop has begun records no more: the new recording gets a session of its own.
    void startStreaming();
    // Hands one PCM chunk (16 kHz, mono, 16-bit little-endian) to the session. Callable from
    // any thread; never waits.
    void sendChunk(const QByteArray &chunk);
    // Ends the session and gives its final text. Throws the socket's error when the socket
    // fails while the final text is awaited, and the service's refusal (LLMError) when it
    // refused the session's upgrade. Returns at once when the socket has already dropped or
    // the service has already finished.
    QCoro::Task<StreamResult> stopStreaming();
    // Abandons the session and every running clip; each waiting caller gets its text so far.
    void cancelStreaming();
    // Abandons the session still being recorded, if any. Sessions already stopped and waiting
    // for the service's confirmation or their final text, and the clips, go on to their end.
    void cancelRecordingStream();

    // A clip's text, and the service's error event (serviceError()) when it ended on one.
    struct ClipResult
    {
        QString text;
        std::optional<Error> failure;
    };

    // Recognises a whole WAV clip (its 44-byte header is dropped) over a socket of its own.
    // Throws LLMError::invalidApiKey() without a key, the socket's error when it fails.
    // Throws LLMError::timeout() when the service has not finished 15 s plus half the clip's
    // length after the start. A clip ending on an "error" event gives its text so far.
    QCoro::Task<QString> transcribe(QByteArray wavData);
    // transcribe(), telling also the service's error when the clip ended on one.
    QCoro::Task<ClipResult> transcribeClip(QByteArray wavData);

    // The longest a clip of this many PCM bytes waits for its result.
    static qint64 clipBoundMs(qsizetype pcmBytes);

    static constexpr int ConfirmationPollMs = 100;
    static constexpr int ConfirmationPolls = 30;
    static constexpr int FinishDelayMs = 100;
    static constexpr int AnswerTimeoutMs = 10'000;
    static constexpr int ClipUpdateDelayMs = 500;
    static constexpr int ClipBlockBytes = 3200;
    static constexpr int ClipBlockPauseMs = 50;
    static constexpr int ClipFinishDelayMs = 100;

private:
    struct Stream;
    struct Clip;
    class ClipSender;

    std::shared_ptr<QueuedWebSocket> openSocket(const RealtimeProtocol::Choice &choice);
    void send(const std::shared_ptr<QueuedWebSocket> &socket, const QString &message);
    void deliverInterim(const QString &text);

    void connectForStreaming(const std::shared_ptr<Stream> &stream);
    void acceptChunk(const QByteArray &chunk, quint64 generation);
    void flushPendingChunks(const std::shared_ptr<Stream> &stream);
    bool isLive(const Stream &stream) const;
    void endRecording(const Stream &stream);
    void handleStreamMessage(const std::shared_ptr<Stream> &stream, const QString &text);
    void handleStreamFailure(const std::shared_ptr<Stream> &stream, const Error &error);
    void cleanupStream(Stream &stream);
    void finishStream(const std::shared_ptr<Stream> &stream, StreamEnd end);
    void pruneStreams();

    void handleClipMessage(const std::shared_ptr<Clip> &clip, const QString &text);
    void handleClipFailure(const std::shared_ptr<Clip> &clip, const Error &error);
    void finishClip(
        const std::shared_ptr<Clip> &clip, const QString &text, std::optional<Error> failure = std::nullopt);

    // Logs an "error" event and gives the text the caller gets; `errorText` receives the
    // service's own text.
    QString reportErrorEvent(const QJsonObject &event, const QString &transcription, QString &errorText);

    SettingsStore &m_settings;
    SpeechKeySource m_builtInSpeechKey;
    Clock &m_clock;
    RealtimeProtocol::Endpoints m_endpoints;
    InterimHandler m_onInterimResult;

    bool m_isStreaming = false;
    // Read by sendChunk() on the audio thread to tag each chunk with its session.
    std::atomic<quint64> m_streamingGeneration = 0;
    // The latest streaming session, and earlier ones whose stop still waits for their end.
    std::shared_ptr<Stream> m_stream;
    QList<std::shared_ptr<Stream>> m_finishing;
    QList<std::shared_ptr<Clip>> m_clips;
};
