/*
 * Simulates a realtime transcription service over WebSocket, steered by one script for streaming
 * sessions and one for batch sessions. A connection that is not muted becomes a Session, and its
 * events run through onText(): an update settles the kind, audio is collected, and a commit leads
 * to end(), which plays the script's ending. Confirmations and endings can be held back; their
 * sockets then wait in lists until the matching release method sends what is due. Sessions are
 * addressed by their index in m_sessions, so entries must not be removed or reordered while
 * sockets are open.
 */
#include "FakeRealtimeSpeechServer.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>

FakeRealtimeSpeechServer::FakeRealtimeSpeechServer(QObject *parent)
    : QObject(parent)
    , m_server(new QWebSocketServer(QStringLiteral("fake-speech"), QWebSocketServer::NonSecureMode, this))
{
    // Port 0 lets the system pick a free port, so servers running side by side do not collide;
    // endpoint() reports the one chosen.
    m_server->listen(QHostAddress::LocalHost, 0);
    connect(m_server, &QWebSocketServer::newConnection, this, &FakeRealtimeSpeechServer::onNewConnection);
}

FakeRealtimeSpeechServer::~FakeRealtimeSpeechServer()
{
    // Sockets delete themselves after disconnecting, hence the test of each entry.
    for (const auto &socket : std::as_const(m_sockets)) {
        if (socket)
            socket->abort();
    }
}

bool FakeRealtimeSpeechServer::isListening() const
{
    return m_server->isListening();
}

QUrl FakeRealtimeSpeechServer::endpoint() const
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1/api-ws/v1/realtime").arg(m_server->serverPort()));
}

int FakeRealtimeSpeechServer::sessionCount(bool streaming) const
{
    int count = 0;
    // The kind of a session is settled by its "session.update", so a count taken earlier may still
    // change.
    for (const Session &session : m_sessions)
        count += session.streaming == streaming ? 1 : 0;
    return count;
}

QByteArray FakeRealtimeSpeechServer::lastAudio(bool streaming) const
{
    // Searches from the end for the newest session of the kind; without one the result is empty.
    for (qsizetype i = m_sessions.size() - 1; i >= 0; --i) {
        if (m_sessions[i].streaming == streaming)
            return m_sessions[i].audio;
    }
    return {};
}

void FakeRealtimeSpeechServer::onNewConnection()
{
    // Drains the queue, since several connections may be waiting by the time the signal is
    // handled.
    while (QWebSocket *socket = m_server->nextPendingConnection()) {
        socket->setParent(this);
        m_sockets.append(socket);
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        // A muted connection is accepted but gets no session and no "session.created", and its
        // messages go unread. To the client it looks like a server that hangs after the handshake.
        if (m_muteConnections > 0) {
            --m_muteConnections;
            ++m_mutedSeen;
            continue;
        }
        Session session;
        session.query = socket->requestUrl().query();
        session.authorization = socket->request().rawHeader("Authorization");
        // The handler keeps an index because later appends may move the sessions in memory.
        const int index = int(m_sessions.size());
        m_sessions.append(session);
        connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket, index](const QString &text) { onText(socket, index, text); });
        send(socket, { { "type", "session.created" } });
    }
}

void FakeRealtimeSpeechServer::send(QWebSocket *socket, const QJsonObject &event)
{
    socket->sendTextMessage(QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact)));
}

void FakeRealtimeSpeechServer::onText(QWebSocket *socket, int index, const QString &text)
{
    // Text that is not a JSON object gives an empty type, matches no branch and is ignored.
    const QJsonObject event = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString type = event.value(QStringLiteral("type")).toString();
    Session &session = m_sessions[index];
    const Script &script = session.streaming ? m_streaming : m_batch;
    if (type == QLatin1String("session.update")) {
        // An object under "turn_detection" makes the session a streaming one; null or a missing
        // member makes it batch.
        session.streaming = event.value(QStringLiteral("session"))
                                .toObject()
                                .value(QStringLiteral("turn_detection"))
                                .isObject();
        // Looked up again, because `script` was chosen before this event set the kind.
        const Script &kind = session.streaming ? m_streaming : m_batch;
        // A refusal goes out at once, even while confirmations are held.
        if (kind.refuseUpdate)
            send(socket, { { "type", "error" }, { "message", kind.errorMessage } });
        else if (m_holdConfirmations)
            m_heldConfirmations.append(socket);
        else
            send(socket, { { "type", "session.updated" } });
    } else if (type == QLatin1String("input_audio_buffer.append")) {
        const bool first = session.audio.isEmpty();
        session.audio += QByteArray::fromBase64(event.value(QStringLiteral("audio")).toString().toLatin1());
        // All interim texts follow the first audio, and later audio adds none. An append without
        // data leaves the buffer empty, so the next one still counts as first.
        if (first) {
            for (const QString &interim : script.interim)
                send(socket,
                    { { "type", "conversation.item.input_audio_transcription.text" },
                        { "transcript", interim } });
        }
    } else if (type == QLatin1String("input_audio_buffer.commit")) {
        session.committed = true;
        // Emitted before the ending is sent or held, so a directly connected slot runs while the
        // client has no result yet.
        Q_EMIT sessionCommitted();
        if (m_holdEnds)
            m_held.append({ socket, index });
        else
            end(socket, index);
    } else if (type == QLatin1String("session.finish")) {
        session.finished = true;
        // While the ending is held, "session.finished" has to wait as well, or it would overtake
        // the transcript. releaseEnds() then sends both in order.
        const bool held = std::any_of(
            m_held.cbegin(), m_held.cend(), [index](const auto &h) { return h.second == index; });
        if (script.ending == Ending::Finish && !held)
            send(socket, { { "type", "session.finished" } });
    }
}

void FakeRealtimeSpeechServer::releaseEnds()
{
    // The hold is lifted and the list emptied before anything is sent, so later commits are
    // answered directly and cannot alter the list being walked.
    m_holdEnds = false;
    const auto held = std::exchange(m_held, {});
    for (const auto &[socket, index] : held) {
        if (!socket)
            continue;
        end(socket, index);
        const Session &session = m_sessions[index];
        // Makes up for the reply that onText() withheld. If the client has not sent
        // "session.finish" yet, onText() answers it on arrival.
        if (session.finished && (session.streaming ? m_streaming : m_batch).ending == Ending::Finish)
            send(socket, { { "type", "session.finished" } });
    }
}

void FakeRealtimeSpeechServer::releaseConfirmations()
{
    m_holdConfirmations = false;
    const auto held = std::exchange(m_heldConfirmations, {});
    for (const auto &socket : held) {
        if (socket)
            send(socket, { { "type", "session.updated" } });
    }
}

void FakeRealtimeSpeechServer::end(QWebSocket *socket, int index)
{
    const Session &session = m_sessions[index];
    const Script &script = session.streaming ? m_streaming : m_batch;
    switch (script.ending) {
    case Ending::Finish:
        // With `echoAudio` the collected bytes come back as Latin-1 text, one character per byte:
        // the bytes 0x61 0x62 give "ab". A test can so check that the audio arrived whole and in
        // order.
        send(socket,
            { { "type", "conversation.item.input_audio_transcription.completed" },
                { "transcript",
                    script.echoAudio ? QString::fromLatin1(session.audio) : script.transcript } });
        break;
    case Ending::ErrorEvent:
        send(socket, { { "type", "error" }, { "message", script.errorMessage } });
        break;
    case Ending::Drop:
        // Cuts the connection without a closing handshake, so the client sees a loss and not a
        // normal close.
        socket->abort();
        break;
    // Nothing is sent, not even after "session.finish", so the client has to end the wait itself.
    case Ending::Silent:
        break;
    }
}
