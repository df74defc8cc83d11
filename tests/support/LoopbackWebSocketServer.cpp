/*
 * Accepts WebSocket clients on a loopback port, records their handshakes and messages, and plays
 * scripted steps back to them. A new connection gets the on-connect steps; a text message that is
 * a JSON object gets the steps registered for its "type". Both go through play(), which runs steps
 * in order and leaves waiting to the clock, while perform() does the actual sending or closing.
 * The direct send, close and drop methods skip play() and act on the newest connection only.
 */
#include "LoopbackWebSocketServer.h"

#include "Platform/Clock.h"

#include <QJsonDocument>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

// Returns the first match, or an empty array when the header is absent.
QByteArray LoopbackWebSocketServer::Handshake::header(const QByteArray &name) const
{
    for (const auto &pair : headers) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
            return pair.second;
    }
    return {};
}

using Step = LoopbackWebSocketServer::Step;

// Text is kept as UTF-8 because one byte payload serves every kind of step; perform() turns it
// back into a string.
Step Step::text(const QString &text, int delayMs)
{
    return Step { Kind::Text, text.toUtf8(), delayMs };
}

Step Step::json(const QJsonObject &object, int delayMs)
{
    return Step { Kind::Text, QJsonDocument(object).toJson(QJsonDocument::Compact), delayMs };
}

Step Step::binary(const QByteArray &data, int delayMs)
{
    return Step { Kind::Binary, data, delayMs };
}

// The payload carries the close reason here, and the code is used by this kind of step alone.
Step Step::close(QWebSocketProtocol::CloseCode code, const QString &reason, int delayMs)
{
    return Step { Kind::Close, reason.toUtf8(), delayMs, code };
}

Step Step::drop(int delayMs)
{
    return Step { Kind::Drop, {}, delayMs };
}

LoopbackWebSocketServer::LoopbackWebSocketServer(QObject *parent)
    : LoopbackWebSocketServer(Clock::system(), parent)
{ }

// Step delays are scheduled on the given clock, so it decides when a delayed step runs. Listening
// starts here, and isListening() tells whether it worked.
LoopbackWebSocketServer::LoopbackWebSocketServer(Clock &clock, QObject *parent)
    : QObject(parent)
    , m_clock(clock)
    , m_server(new QWebSocketServer(QStringLiteral("loopback"), QWebSocketServer::NonSecureMode, this))
{
    // Keeps a proxy configured for the application from being applied to the loopback listener.
    m_server->setProxy(QNetworkProxy::NoProxy);
    connect(m_server, &QWebSocketServer::newConnection, this, &LoopbackWebSocketServer::onNewConnection);
    m_server->listen(QHostAddress::LocalHost, 0);
}

LoopbackWebSocketServer::~LoopbackWebSocketServer()
{
    // Entries are null for sockets that were deleted after disconnecting.
    for (const auto &socket : std::as_const(m_sockets)) {
        if (socket)
            socket->abort();
    }
}

bool LoopbackWebSocketServer::isListening() const
{
    return m_server->isListening();
}

quint16 LoopbackWebSocketServer::port() const
{
    return m_server->serverPort();
}

// The argument is appended as plain text after the port, so a path has to bring its own leading
// slash.
QUrl LoopbackWebSocketServer::url(const QString &pathAndQuery) const
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port()) + pathAndQuery);
}

// Looks at the newest connection only: false once that one closes, even if an older client is
// still connected.
bool LoopbackWebSocketServer::isClientConnected() const
{
    const QWebSocket *socket = m_sockets.isEmpty() ? nullptr : m_sockets.constLast().data();
    return socket && socket->state() == QAbstractSocket::ConnectedState;
}

// Parses the recorded texts anew on each call and keeps their order. Text that is not a JSON
// object has no type and so matches no named type.
QList<QJsonObject> LoopbackWebSocketServer::receivedOfType(const QString &type) const
{
    QList<QJsonObject> result;
    for (const QString &text : m_texts) {
        const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
        if (object.value(QLatin1String("type")).toString() == type)
            result.append(object);
    }
    return result;
}

// Handshakes, on-connect steps and reply rules are kept.
void LoopbackWebSocketServer::clearReceived()
{
    m_texts.clear();
    m_binaries.clear();
}

// Takes effect for connections accepted afterwards; those already open are not greeted again.
void LoopbackWebSocketServer::setOnConnect(QList<Step> steps)
{
    m_onConnect = std::move(steps);
}

void LoopbackWebSocketServer::replyTo(const QString &type, QList<Step> steps, bool once)
{
    m_rules.insert(type, Rule { std::move(steps), once });
}

void LoopbackWebSocketServer::onNewConnection()
{
    while (QWebSocket *socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        // The server keeps the upgrade request's URL and headers on the socket.
        const QNetworkRequest request = socket->request();
        Handshake handshake;
        handshake.path = request.url().path();
        // Percent escapes are kept, so a test compares the query in its encoded form.
        handshake.query = request.url().query(QUrl::FullyEncoded);
        for (const QByteArray &name : request.rawHeaderList())
            handshake.headers.append({ name, request.rawHeader(name) });
        m_handshakes.append(handshake);
        m_sockets.append(socket);

        // The handlers are in place before clientConnected is emitted and the greeting played, so
        // a slot or step that closes the socket is still noticed.
        connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket](const QString &text) { onText(socket, text); });
        connect(socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray &data) {
            m_binaries.append(data);
            Q_EMIT binaryReceived(data);
        });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            // Deferred because the socket is still emitting this signal; its entry in m_sockets
            // turns null later.
            socket->deleteLater();
            Q_EMIT clientDisconnected();
        });
        Q_EMIT clientConnected();
        if (!m_onConnect.isEmpty())
            play(socket, m_onConnect);
    }
}

void LoopbackWebSocketServer::onText(QWebSocket *socket, const QString &text)
{
    m_texts.append(text);
    // Emitted before the rule lookup, so a slot can still install the rule that answers this very
    // message.
    Q_EMIT textReceived(text);
    const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString type = object.value(QLatin1String("type")).toString();
    const auto rule = m_rules.constFind(type);
    if (type.isEmpty() || rule == m_rules.constEnd())
        return;
    // Copied first because removing a one-time rule destroys the entry that the iterator points
    // to. The rule is gone before its steps play.
    const QList<Step> steps = rule->steps;
    if (rule->once)
        m_rules.remove(type);
    play(socket, steps);
}

// Each delay counts from the step before it. With delays of 0, 50 and 0 ms, the first step runs
// inside this call, and the second and third run together 50 ms later.
void LoopbackWebSocketServer::play(QWebSocket *socket, QList<Step> steps)
{
    if (steps.isEmpty())
        return;
    const Step step = steps.takeFirst();
    QPointer<QWebSocket> guard(socket);
    // The remaining steps travel inside the callback, so scripts playing at the same time share no
    // position. The guard ends the script if the socket was deleted during the wait.
    auto run = [this, guard, step, rest = std::move(steps)] {
        if (!guard)
            return;
        perform(guard, step);
        play(guard, rest);
    };
    if (step.delayMs <= 0)
        run();
    else
        m_clock.schedule(step.delayMs, socket, std::move(run));
}

void LoopbackWebSocketServer::perform(QWebSocket *socket, const Step &step)
{
    switch (step.kind) {
    case Step::Kind::Text:
        socket->sendTextMessage(QString::fromUtf8(step.payload));
        break;
    case Step::Kind::Binary:
        socket->sendBinaryMessage(step.payload);
        break;
    case Step::Kind::Close:
        socket->close(step.closeCode, QString::fromUtf8(step.payload));
        break;
    case Step::Kind::Drop:
        socket->abort();
        break;
    }
}

// Sends at once, ahead of any scripted steps still waiting for their delay. Nothing happens when
// no client has connected or the newest socket has been deleted; there is no fallback to an older
// one.
void LoopbackWebSocketServer::sendText(const QString &text)
{
    if (!m_sockets.isEmpty() && m_sockets.constLast())
        perform(m_sockets.constLast(), Step::text(text));
}

void LoopbackWebSocketServer::sendJson(const QJsonObject &object)
{
    if (!m_sockets.isEmpty() && m_sockets.constLast())
        perform(m_sockets.constLast(), Step::json(object));
}

void LoopbackWebSocketServer::sendBinary(const QByteArray &data)
{
    if (!m_sockets.isEmpty() && m_sockets.constLast())
        perform(m_sockets.constLast(), Step::binary(data));
}

void LoopbackWebSocketServer::close(QWebSocketProtocol::CloseCode code, const QString &reason)
{
    if (!m_sockets.isEmpty() && m_sockets.constLast())
        perform(m_sockets.constLast(), Step::close(code, reason));
}

// Aborts the connection without a closing handshake, unlike close(), which sends a code and
// reason.
void LoopbackWebSocketServer::drop()
{
    if (!m_sockets.isEmpty() && m_sockets.constLast())
        perform(m_sockets.constLast(), Step::drop());
}
