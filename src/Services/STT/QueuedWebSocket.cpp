#include "QueuedWebSocket.h"

#include "Services/LLMError.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimer>
#include <QWebSocket>

namespace {
// A socket closed from this side gets this long to finish its closing handshake.
constexpr int ClosingGraceMs = 5000;

TransportCode transportCode(QAbstractSocket::SocketError error)
{
    using S = QAbstractSocket;
    switch (error) {
    case S::ConnectionRefusedError:
    case S::ProxyConnectionRefusedError:
    case S::ProxyNotFoundError:
        return TransportCode::CannotConnectToHost;
    case S::RemoteHostClosedError:
    case S::ProxyConnectionClosedError:
        return TransportCode::NetworkConnectionLost;
    case S::HostNotFoundError:
        return TransportCode::CannotFindHost;
    case S::SocketTimeoutError:
    case S::ProxyConnectionTimeoutError:
        return TransportCode::TimedOut;
    case S::SslHandshakeFailedError:
    case S::SslInternalError:
    case S::SslInvalidUserDataError:
        return TransportCode::SecureConnectionFailed;
    case S::NetworkError:
        return TransportCode::NotConnectedToInternet;
    default:
        break;
    }
    return TransportCode::Unknown;
}

// Qt 6.4 reports a server that answered the upgrade with anything but 101 as a refused
// connection whose text names the status ("Unhandled http status code: 401 (...)"; a 400
// comes as an "unknown error condition", a version mismatch names the version). That is the
// service's answer, not a missing network: nothing when the text is not such a refusal.
std::optional<int> refusedUpgradeStatus(const QString &text)
{
    if (!text.contains(QLatin1String("processHandshake")) && !text.startsWith(QLatin1String("Handshake:")))
        return std::nullopt;
    static const QRegularExpression status(QStringLiteral("status code: (\\d{3})"));
    if (const auto match = status.match(text); match.hasMatch())
        return match.captured(1).toInt();
    if (text.contains(QLatin1String("Unknown error condition")) || text.contains(QLatin1String("version")))
        return 400;
    return 0;
}
} // namespace

std::shared_ptr<QueuedWebSocket> QueuedWebSocket::create(Clock &clock)
{
    return std::shared_ptr<QueuedWebSocket>(
        new QueuedWebSocket(clock), [](QueuedWebSocket *socket) { socket->release(); });
}

QueuedWebSocket::QueuedWebSocket(Clock &clock)
    : m_clock(clock)
    , m_socket(new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this))
{
    connect(m_socket, &QWebSocket::connected, this, &QueuedWebSocket::onConnected);
    connect(m_socket, &QWebSocket::disconnected, this, &QueuedWebSocket::onDisconnected);
    connect(m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
        [this](QAbstractSocket::SocketError error) { onSocketError(int(error)); });
    connect(m_socket, &QWebSocket::textMessageReceived, this, &QueuedWebSocket::textReceived);
    connect(m_socket, &QWebSocket::binaryMessageReceived, this, &QueuedWebSocket::onBinary);
}

QueuedWebSocket::~QueuedWebSocket()
{
    m_handshakeTimer.cancel();
    failHeld(notConnectedError());
}

void QueuedWebSocket::release()
{
    m_released = true;
    m_handshakeTimer.cancel();
    // Nobody listens any more; a socket still closing finishes that first.
    disconnect(this, &QueuedWebSocket::textReceived, nullptr, nullptr);
    disconnect(this, &QueuedWebSocket::failed, nullptr, nullptr);
    if (m_closedLocally && m_socket->state() != QAbstractSocket::UnconnectedState) {
        connect(m_socket, &QWebSocket::disconnected, this, &QObject::deleteLater);
        QTimer::singleShot(ClosingGraceMs, this, [this] { m_socket->abort(); });
        return;
    }
    m_socket->abort();
    deleteLater();
}

void QueuedWebSocket::open(const QNetworkRequest &request, qint64 handshakeTimeoutMs)
{
    if (m_opened)
        return;
    m_opened = true;
    m_handshakeTimer = m_clock.schedule(handshakeTimeoutMs, this, [this] {
        if (m_ended || m_closedLocally || isConnected())
            return;
        end(Error::transport(TransportCode::TimedOut));
        m_socket->abort();
    });
    m_socket->open(request);
}

bool QueuedWebSocket::isConnected() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState && !hasEnded();
}

void QueuedWebSocket::sendText(const QString &text, SendDone done)
{
    if (hasEnded()) {
        ++m_failedSends;
        if (done)
            done(m_closedLocally || !m_endError || m_endError->isCancelled() ? notConnectedError()
                                                                             : *m_endError);
        return;
    }
    if (!isConnected() || !m_held.isEmpty()) {
        m_held.append(Held { text, std::move(done) });
        return;
    }
    m_socket->sendTextMessage(text);
    if (done)
        done(std::nullopt);
}

void QueuedWebSocket::close(QWebSocketProtocol::CloseCode code)
{
    if (m_closedLocally)
        return;
    m_closedLocally = true;
    m_handshakeTimer.cancel();
    failHeld(notConnectedError());
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->close(code);
    else
        m_socket->abort();
    if (m_ended)
        return;
    // The owner learns of its own close like of any other end, but never inside close().
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!m_ended)
                end(Error::cancelled());
        },
        Qt::QueuedConnection);
}

void QueuedWebSocket::onConnected()
{
    m_handshakeTimer.cancel();
    if (hasEnded())
        return;
    // Frames held during the handshake go out first, in the order they were sent.
    const QList<Held> held = std::exchange(m_held, {});
    for (const Held &frame : held) {
        m_socket->sendTextMessage(frame.text);
        if (frame.done)
            frame.done(std::nullopt);
    }
}

void QueuedWebSocket::onDisconnected()
{
    // A close from this side is reported by close() itself, from the event loop.
    if (m_closedLocally)
        return;
    // A connection that could not be made or broke also leaves its reason on the socket. Over
    // TLS Qt gives that reason only after the disconnection (host not found, refused): read it
    // once the events already queued are through, or take its error signal if that comes first.
    if (m_socket->error() != QAbstractSocket::UnknownSocketError) {
        onSocketError(int(m_socket->error()));
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_closedLocally || m_ended)
                return;
            const auto error = m_socket->error();
            if (error != QAbstractSocket::UnknownSocketError)
                onSocketError(int(error));
            else
                end(Error::transport(TransportCode::NetworkConnectionLost));
        },
        Qt::QueuedConnection);
}

void QueuedWebSocket::onSocketError(int socketError)
{
    if (m_closedLocally || m_ended)
        return;
    const auto error = QAbstractSocket::SocketError(socketError);
    if (error == QAbstractSocket::ConnectionRefusedError) {
        if (const auto status = refusedUpgradeStatus(m_socket->errorString())) {
            // Qt leaves a refused upgrade half open: end it here.
            const QString text = m_socket->errorString();
            end(upgradeRefusedError(*status, text));
            m_socket->abort();
            return;
        }
    }
    const TransportCode code = transportCode(error);
    end(code == TransportCode::Unknown ? Error::transport(code, m_socket->errorString())
                                       : Error::transport(code));
}

void QueuedWebSocket::onBinary(const QByteArray &data)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(data);
    if (decoder.hasError())
        return;
    Q_EMIT textReceived(text);
}

void QueuedWebSocket::end(const Error &error)
{
    if (m_ended)
        return;
    m_ended = true;
    m_endError = error;
    m_handshakeTimer.cancel();
    failHeld(error.isCancelled() ? notConnectedError() : error);
    if (!m_released)
        Q_EMIT failed(error);
}

void QueuedWebSocket::failHeld(const Error &error)
{
    const QList<Held> held = std::exchange(m_held, {});
    for (const Held &frame : held) {
        ++m_failedSends;
        if (frame.done)
            frame.done(error);
    }
}

Error QueuedWebSocket::upgradeRefusedError(int status, const QString &text)
{
    if (status == 401 || status == 403)
        return LLMError::invalidApiKey();
    if (status == 0)
        return Error::transport(TransportCode::BadServerResponse, text);
    return LLMError::serverError(status, text);
}

Error QueuedWebSocket::notConnectedError()
{
    return Error::transport(TransportCode::NetworkConnectionLost, QStringLiteral("Socket is not connected"));
}
