/*
 * Runs a client WebSocket against a real loopback server and checks the fate of its frames and its
 * one final error. Network traffic runs in real time through the Qt event loop, while the socket
 * gets a virtual clock that moves only when a test advances it. Each test creates a socket,
 * attaches its listeners, opens it, and then waits with QTRY macros that keep events flowing.
 * Plain QCOMPARE checks right after a call therefore see only what happened synchronously.
 */
#include "LoopbackWebSocketServer.h"
#include "Services/STT/QueuedWebSocket.h"
#include "TestSupport.h"
#include "VirtualClock.h"

#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace {
// Ceiling in real milliseconds for the QTRY waits. They return as soon as their condition holds,
// so only a failing test takes this long.
constexpr int LongWait = 20'000;
using Step = LoopbackWebSocketServer::Step;

struct SendLog
{
    // One entry per finished send, in completion order; nullopt means the send succeeded.
    QList<std::optional<Error>> results;
    // The callback keeps a pointer to this log, so the log must not be moved or destroyed while a
    // send can still complete.
    QueuedWebSocket::SendDone recorder()
    {
        return [this](const std::optional<Error> &error) { results.append(error); };
    }
};

QNetworkRequest requestFor(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer k");
    return request;
}
} // namespace

class tst_QueuedWebSocket : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        // Fresh per test, so virtual time advanced by one test does not carry over into the next.
        m_clock = std::make_unique<VirtualClock>();
        m_server = std::make_unique<LoopbackWebSocketServer>();
        QVERIFY(m_server->isListening());
    }
    void cleanup()
    {
        m_server.reset();
        m_clock.reset();
    }

    // Qt drops frames sent while the handshake runs; ours go out first, in order.
    void framesSentDuringTheHandshakeGoOutInOrder()
    {
        auto socket = QueuedWebSocket::create(*m_clock);
        SendLog log;
        socket->open(requestFor(m_server->url(QStringLiteral("/ws?x=1"))), 60'000);
        for (const auto &text : { "one", "two", "three" })
            socket->sendText(QString::fromLatin1(text), log.recorder());
        // No event has been processed since open(), so the handshake cannot have finished and all
        // three frames are still held, with no result reported.
        QCOMPARE(socket->heldCount(), 3);
        QVERIFY(log.results.isEmpty());

        QTRY_VERIFY_WITH_TIMEOUT(socket->isConnected(), LongWait);
        // Sent after the connection is up, this frame must still arrive behind the three that were
        // held.
        socket->sendText(QStringLiteral("four"), log.recorder());
        QTRY_COMPARE_WITH_TIMEOUT(
            m_server->receivedTexts(), (QStringList { "one", "two", "three", "four" }), LongWait);
        QCOMPARE(log.results, (QList<std::optional<Error>>(4, std::nullopt)));
        const auto handshake = m_server->lastHandshake();
        QCOMPARE(handshake.path, QStringLiteral("/ws"));
        QCOMPARE(handshake.query, QStringLiteral("x=1"));
        QCOMPARE(handshake.authorization(), QByteArray("Bearer k"));
    }

    void receivesTextAndValidUtf8BinaryFrames()
    {
        // The byte 0xff never occurs in UTF-8, so the second frame must produce no signal: four
        // frames go out and three are reported. The closing "end" frame shows that the bad one was
        // skipped, not merely late, because "end" arrives at index 2.
        m_server->setOnConnect({ Step::text(QStringLiteral("a")), Step::binary(QByteArray("\xff\xfe", 2)),
            Step::binary(QStringLiteral("ü").toUtf8()), Step::text(QStringLiteral("end")) });
        auto socket = QueuedWebSocket::create(*m_clock);
        QSignalSpy received(socket.get(), &QueuedWebSocket::textReceived);
        socket->open(requestFor(m_server->url()), 60'000);
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 3, LongWait);
        QCOMPARE(received.at(0).at(0).toString(), QStringLiteral("a"));
        QCOMPARE(received.at(1).at(0).toString(), QStringLiteral("ü"));
        QCOMPARE(received.at(2).at(0).toString(), QStringLiteral("end"));
    }

    void reportsTheEndOnce_data()
    {
        QTest::addColumn<int>("how");
        QTest::addColumn<int>("code");
        // The first column picks who ends the connection, the second the error code expected. Only
        // a close from this side counts as a cancellation.
        QTest::addRow("peer drops the connection") << 0 << int(TransportCode::NetworkConnectionLost);
        QTest::addRow("peer closes normally") << 1 << int(TransportCode::NetworkConnectionLost);
        QTest::addRow("closed from this side") << 2 << int(TransportCode::Cancelled);
    }
    void reportsTheEndOnce()
    {
        QFETCH(int, how);
        QFETCH(int, code);
        auto socket = QueuedWebSocket::create(*m_clock);
        QList<Error> failures;
        connect(socket.get(), &QueuedWebSocket::failed, this,
            [&](const Error &error) { failures.append(error); });
        socket->open(requestFor(m_server->url()), 60'000);
        // Both ends must see the connection first, since the client and the server may notice it
        // at different moments and either may be the one to end it.
        QTRY_VERIFY_WITH_TIMEOUT(socket->isConnected() && m_server->isClientConnected(), LongWait);
        if (how == 0)
            m_server->drop();
        else if (how == 1)
            m_server->close();
        else
            socket->close();
        QTRY_COMPARE_WITH_TIMEOUT(failures.size(), 1, LongWait);
        QCOMPARE(failures.first().code(), code);
        QCOMPARE(failures.first().isCancelled(), how == 2);
        // Nothing can be sent any more: the send fails at once.
        SendLog log;
        // The result is checked with no event loop turn in between, so the callback has to run
        // inside sendText().
        socket->sendText(QStringLiteral("late"), log.recorder());
        QCOMPARE(log.results.size(), 1);
        QVERIFY(log.results.first().has_value());
        // This wait also processes events, giving a second failure the chance to show up before
        // the count is checked again.
        QTRY_VERIFY_WITH_TIMEOUT(!m_server->isClientConnected(), LongWait);
        QCOMPARE(failures.size(), 1);
        QVERIFY(!m_server->receivedTexts().contains(QStringLiteral("late")));
    }

    // A connection that cannot be made ends with its reason, over TLS too (where Qt gives the
    // reason only after the disconnection), and every frame then fails with that reason.
    void heldFramesFailWhenTheConnectionCannotBeMade_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addRow("plain") << QStringLiteral("ws");
        QTest::addRow("TLS") << QStringLiteral("wss");
    }
    void heldFramesFailWhenTheConnectionCannotBeMade()
    {
        QFETCH(QString, scheme);
        // A port nobody listens on.
        QTcpServer probe;
        // Port 0 lets the system pick a free port. Closing the probe then leaves a port number
        // that refuses connections.
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();

        auto socket = QueuedWebSocket::create(*m_clock);
        QList<Error> failures;
        connect(socket.get(), &QueuedWebSocket::failed, this,
            [&](const Error &error) { failures.append(error); });
        SendLog log;
        socket->open(requestFor(QUrl(QStringLiteral("%1://127.0.0.1:%2/").arg(scheme).arg(port))), 60'000);
        // Queued before any event is processed, so the frame is held when the connection attempt
        // fails.
        socket->sendText(QStringLiteral("held"), log.recorder());
        QTRY_COMPARE_WITH_TIMEOUT(failures.size(), 1, LongWait);
        QVERIFY2(failures.first().isTransport(TransportCode::CannotConnectToHost),
            qPrintable(failures.first().description()));
        QCOMPARE(log.results.size(), 1);
        QVERIFY(log.results.first().has_value());
        // The held frame gets the same error as the failed signal, not a generic one.
        QCOMPARE(*log.results.first(), failures.first());
        // A frame sent afterwards learns the same reason.
        socket->sendText(QStringLiteral("late"), log.recorder());
        QCOMPARE(log.results.size(), 2);
        QVERIFY(log.results.last().has_value());
        QCOMPARE(*log.results.last(), failures.first());
    }

    // A server that accepts the connection but never answers the upgrade.
    void aSilentHandshakeTimesOut()
    {
        // Nothing reads from the accepted connection, so TCP connects but the upgrade request
        // stays unanswered.
        QTcpServer silent;
        // Keeps an application-wide proxy setting from affecting this listener.
        silent.setProxy(QNetworkProxy::NoProxy);
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        auto socket = QueuedWebSocket::create(*m_clock);
        QList<Error> failures;
        connect(socket.get(), &QueuedWebSocket::failed, this,
            [&](const Error &error) { failures.append(error); });
        socket->open(requestFor(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(silent.serverPort()))), 60'000);
        // Time moves only once TCP is connected, so the timeout is hit while waiting for the
        // upgrade and not while connecting.
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), LongWait);
        // Checks the exact limit: at 59,999 of 60,000 ms nothing has failed, and one more
        // millisecond triggers the timeout.
        m_clock->advance(59'999);
        QCOMPARE(failures.size(), 0);
        m_clock->advance(1);
        QTRY_COMPARE_WITH_TIMEOUT(failures.size(), 1, LongWait);
        QVERIFY(failures.first().isTransport(TransportCode::TimedOut));
    }

private:
    // Declared before the server so that it is destroyed after it, the same order cleanup() uses.
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<LoopbackWebSocketServer> m_server;
};

// Supplies a main() with a QCoreApplication, which gives the sockets an event loop without needing
// a display.
QTEST_GUILESS_MAIN(tst_QueuedWebSocket)
#include "tst_QueuedWebSocket.moc"
