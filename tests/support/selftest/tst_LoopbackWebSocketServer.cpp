/*
 * Drives the loopback WebSocket server with a real QWebSocket client and checks what it records of
 * handshakes and frames, its scripted answers by message type, and how it closes or drops a
 * connection. Network results are awaited with the QTRY macros, which keep the event loop running
 * while they poll. Scripts are set before the connection or message that triggers them.
 */
#include "TestSupport.h"

#include <QJsonDocument>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QWebSocket>
#include <QtTest>

using Step = LoopbackWebSocketServer::Step;

namespace {
// Milliseconds, as an upper bound: a QTRY check goes on as soon as its condition holds.
constexpr int LongWait = 20000;

QJsonObject typed(const QString &type)
{
    return QJsonObject { { QStringLiteral("type"), type } };
}

// A client that keeps every frame it receives.
class Client : public QObject
{
public:
    Client()
    {
        // Keeps a proxy set for the application or the system out of the way of the loopback
        // connection.
        socket.setProxy(QNetworkProxy::NoProxy);
        connect(&socket, &QWebSocket::textMessageReceived, this,
            [this](const QString &text) { texts.append(text); });
        connect(&socket, &QWebSocket::binaryMessageReceived, this,
            [this](const QByteArray &data) { binaries.append(data); });
        connect(&socket, &QWebSocket::disconnected, this, [this] { disconnected = true; });
    }
    // A frame that is not a JSON object with a string "type" adds an empty string, so the result
    // has one entry for each text frame.
    QStringList types() const
    {
        QStringList result;
        for (const QString &text : texts)
            result.append(QJsonDocument::fromJson(text.toUtf8())[QLatin1String("type")].toString());
        return result;
    }
    // Frames sent before the client's side of the handshake completes would be lost.
    bool isOpen() const { return socket.state() == QAbstractSocket::ConnectedState; }
    void send(const QString &type)
    {
        socket.sendTextMessage(QString::fromUtf8(QJsonDocument(typed(type)).toJson()));
    }

    QWebSocket socket;
    QStringList texts;
    QList<QByteArray> binaries;
    bool disconnected = false;
};
} // namespace

class tst_LoopbackWebSocketServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void recordsHandshakeAndFrames()
    {
        LoopbackWebSocketServer server;
        QVERIFY(server.isListening());
        QVERIFY(server.port() != 0);
        // Set before the client connects, as this frame is sent on connection. The client's
        // handlers are in place by then too, since its constructor connects them before open() is
        // called.
        server.setOnConnect({ Step::json(typed(QStringLiteral("session.created"))) });

        Client client;
        QNetworkRequest request(
            server.url(QStringLiteral("/api-ws/v1/realtime?model=qwen3-asr-flash-realtime")));
        request.setRawHeader("Authorization", "Bearer sk-test");
        request.setRawHeader("OpenAI-Beta", "realtime=v1");
        client.socket.open(request);
        QTRY_COMPARE_WITH_TIMEOUT(
            client.types(), QStringList { QStringLiteral("session.created") }, LongWait);

        QCOMPARE(server.connectionCount(), 1);
        QVERIFY(server.isClientConnected());
        const auto handshake = server.lastHandshake();
        // The request target is recorded in two parts, split at the question mark, which belongs
        // to neither.
        QCOMPARE(handshake.path, QStringLiteral("/api-ws/v1/realtime"));
        QCOMPARE(handshake.query, QStringLiteral("model=qwen3-asr-flash-realtime"));
        QCOMPARE(handshake.authorization(), QByteArray("Bearer sk-test"));
        QCOMPARE(handshake.openAIBeta(), QByteArray("realtime=v1"));
        // Sent as "OpenAI-Beta" and found in lower case: the lookup ignores the case of header
        // names.
        QCOMPARE(handshake.header("openai-beta"), QByteArray("realtime=v1"));

        client.send(QStringLiteral("input_audio_buffer.append"));
        // The length is given because the data ends in a zero byte, which would otherwise be taken
        // for the end of the string.
        client.socket.sendBinaryMessage(QByteArray("\x01\x02\x00", 3));
        // Frames of one connection arrive in order, so once the binary frame is here, the text
        // frame sent before it is too, and the text checks below need no wait of their own.
        QTRY_COMPARE_WITH_TIMEOUT(server.receivedBinaries().size(), 1, LongWait);
        QCOMPARE(server.receivedBinaries().first(), QByteArray("\x01\x02\x00", 3));
        QCOMPARE(server.receivedTexts().size(), 1);
        QCOMPARE(server.receivedOfType(QStringLiteral("input_audio_buffer.append")).size(), 1);

        server.sendText(QStringLiteral("plain"));
        server.sendBinary("bytes");
        QTRY_COMPARE_WITH_TIMEOUT(client.binaries.size(), 1, LongWait);
        QCOMPARE(client.texts.last(), QStringLiteral("plain"));
        QCOMPARE(client.binaries.first(), QByteArray("bytes"));
    }

    void answersByTypeAfterVirtualDelays()
    {
        VirtualClock clock;
        LoopbackWebSocketServer server(clock);
        // The first answer goes out at once, the second 3000 ms later on the virtual clock.
        server.replyTo(QStringLiteral("input_audio_buffer.commit"),
            { Step::json(typed(QStringLiteral("committed"))),
                Step::json(typed(QStringLiteral("transcript.done")), 3000) });
        // The last argument makes this a one-time answer, while the commit script above answers
        // each commit.
        server.replyTo(QStringLiteral("ping"), { Step::json(typed(QStringLiteral("pong"))) }, true);

        Client client;
        client.socket.open(server.url());
        QTRY_VERIFY_WITH_TIMEOUT(client.isOpen() && server.isClientConnected(), LongWait);

        client.send(QStringLiteral("input_audio_buffer.commit"));
        QTRY_COMPARE_WITH_TIMEOUT(client.types(), QStringList { QStringLiteral("committed") }, LongWait);
        // The one pending call is the delayed "transcript.done". Advancing 2999 ms leaves it
        // waiting and 1 ms more reaches its due time, which pins the delay to exactly 3000 ms.
        QCOMPARE(clock.pendingCount(), 1);
        clock.advance(2999);
        QCOMPARE(clock.pendingCount(), 1);
        clock.advance(1);
        // The virtual delay is over, but the frame still crosses a real socket, so this waits in
        // real time.
        QTRY_COMPARE_WITH_TIMEOUT(client.types().size(), 2, LongWait);
        QCOMPARE(client.types().last(), QStringLiteral("transcript.done"));

        // A one-time answer: the second ping gets none; the commit after it is the barrier.
        client.send(QStringLiteral("ping"));
        client.send(QStringLiteral("ping"));
        client.send(QStringLiteral("input_audio_buffer.commit"));
        // The two earlier frames plus "pong" and "committed" make 4. The second commit's
        // "transcript.done" is not among them, because the clock is not moved again.
        QTRY_COMPARE_WITH_TIMEOUT(client.types().size(), 4, LongWait);
        QCOMPARE(
            client.types().mid(2), (QStringList { QStringLiteral("pong"), QStringLiteral("committed") }));
        QCOMPARE(server.receivedOfType(QStringLiteral("ping")).size(), 2);
    }

    // Covers the four pairings of closing or dropping with a direct call or a scripted step.
    void closesOrDropsTheConnection_data()
    {
        QTest::addColumn<bool>("drop");
        QTest::addColumn<bool>("scripted");
        QTest::addRow("close now") << false << false;
        QTest::addRow("close scripted") << false << true;
        QTest::addRow("drop now") << true << false;
        QTest::addRow("drop scripted") << true << true;
    }
    void closesOrDropsTheConnection()
    {
        QFETCH(bool, drop);
        QFETCH(bool, scripted);
        LoopbackWebSocketServer server;
        // Set up before the client connects, so that it counts every disconnection; exactly one is
        // expected.
        QSignalSpy gone(&server, &LoopbackWebSocketServer::clientDisconnected);
        if (scripted) {
            // This server was given no virtual clock, so the 10 ms pass without the test moving
            // time.
            server.replyTo(QStringLiteral("bye"),
                { drop ? Step::drop(10)
                       : Step::close(
                           QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("quota"), 10) });
        }
        Client client;
        client.socket.open(server.url());
        // Both ends must be ready: the scripted rows send from the client, the others act on the
        // server's connection.
        QTRY_VERIFY_WITH_TIMEOUT(client.isOpen() && server.isClientConnected(), LongWait);
        if (scripted)
            client.send(QStringLiteral("bye"));
        else if (drop)
            server.drop();
        else
            server.close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("quota"));

        // Client and server notice the end separately, so each is awaited before the server's
        // state is checked.
        QTRY_VERIFY_WITH_TIMEOUT(client.disconnected, LongWait);
        QTRY_COMPARE_WITH_TIMEOUT(gone.size(), 1, LongWait);
        QVERIFY(!server.isClientConnected());
        if (drop) {
            QVERIFY(client.socket.closeReason().isEmpty()); // no close frame came
        } else {
            QCOMPARE(client.socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
            QCOMPARE(client.socket.closeReason(), QStringLiteral("quota"));
        }

        // The next connection is recorded on its own.
        Client again;
        again.socket.open(server.url(QStringLiteral("/second")));
        QTRY_COMPARE_WITH_TIMEOUT(server.connectionCount(), 2, LongWait);
        QCOMPARE(server.lastHandshake().path, QStringLiteral("/second"));
        // The earlier handshake is kept and stays first in the list; its URL was made without a
        // path, which is recorded as "/".
        QCOMPARE(server.handshakes().first().path, QStringLiteral("/"));
    }
};

QTEST_GUILESS_MAIN(tst_LoopbackWebSocketServer)
#include "tst_LoopbackWebSocketServer.moc"
