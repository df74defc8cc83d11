#pragma once

#include "Platform/Clock.h"
#include "Utils/Error.h"

#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QWebSocketProtocol>

#include <functional>
#include <memory>
#include <optional>

class QWebSocket;

// A client WebSocket that holds text frames sent before the handshake completes and sends
// them, in order, once it has (QWebSocket drops such frames). The end of the connection is
// reported once through failed(): the transport's error, Error::cancelled() when this side
// closed it, or, when the server refused the upgrade, LLMError::invalidApiKey() for 401/403
// and LLMError::serverError(status, Qt's text) for any other status. Make it with create(): the last owner's
// release closes nothing itself, but a socket closed from this side stays alive until its closing handshake
// is done.
class QueuedWebSocket : public QObject
{
    Q_OBJECT
public:
    // Learns whether a frame was handed to the connection (nothing) or why not.
    using SendDone = std::function<void(const std::optional<Error> &error)>;

    static std::shared_ptr<QueuedWebSocket> create(Clock &clock);
    ~QueuedWebSocket() override;

    // Starts the handshake with the request's URL and headers. When it has not completed
    // after handshakeTimeoutMs, the connection fails with a time-out.
    void open(const QNetworkRequest &request, qint64 handshakeTimeoutMs);

    // Sends one text frame now, or holds it until the handshake completes. A frame that can no
    // longer go out fails through `done`, at once: with the reason the connection ended, or as
    // not connected once this side closed it.
    void sendText(const QString &text, SendDone done = {});

    // Closes the connection with the code and no reason; held frames fail. Harmless when the
    // connection has already ended.
    void close(QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal);

    bool isConnected() const;
    // The connection has ended or was closed from this side: nothing can be sent any more.
    bool hasEnded() const { return m_ended || m_closedLocally; }
    bool isClosedLocally() const { return m_closedLocally; }
    // The connection ended on its own, before any close from this side: failed() gave the
    // transport's error, and every frame that cannot go out fails for that same reason.
    bool hasFailed() const { return m_ended && m_endError && !m_endError->isCancelled(); }
    int heldCount() const { return int(m_held.size()); }
    // The owner has told the end of this connection in a line of its own (a time-out of its
    // own): a frame failing from now on is not news to report.
    void setEndTold() { m_endTold = true; }
    bool isEndTold() const { return m_endTold; }
    // Frames that could not go out so far, counted before each one's `done` learns of it.
    int failedSendCount() const { return m_failedSends; }

Q_SIGNALS:
    // A text frame, or a binary frame that is valid UTF-8 (other binary frames are skipped).
    void textReceived(const QString &text);
    // The connection ended; emitted once.
    void failed(const Error &error);

private:
    explicit QueuedWebSocket(Clock &clock);
    void release();
    void onConnected();
    void onDisconnected();
    void onSocketError(int socketError);
    void onBinary(const QByteArray &data);
    void end(const Error &error);
    void failHeld(const Error &error);
    static Error notConnectedError();
    static Error upgradeRefusedError(int status, const QString &text);

    struct Held
    {
        QString text;
        SendDone done;
    };

    Clock &m_clock;
    QWebSocket *m_socket;
    QList<Held> m_held;
    TimerHandle m_handshakeTimer;
    bool m_opened = false;
    bool m_ended = false;
    std::optional<Error> m_endError; // why the connection ended
    bool m_closedLocally = false;
    bool m_released = false;
    int m_failedSends = 0;
    bool m_endTold = false;
};
