/*
 * Checks the HTTP helpers against a small server on the loopback address, so no outside network is
 * needed. A test picks the server's mode, starts a request through sendInto or Network::start, and
 * runs the event loop until it ends. Client and server share one thread and one loop, so a test
 * must wait with the QTRY macros and never block while a request is under way. The main concern is
 * that time-out, cancel, refusal and a lost connection remain distinct errors, while an HTTP
 * status is a normal answer.
 */
#include "TestSupport.h"

#include "Utils/Network.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <QCoroTask>

namespace {
// A one-behaviour HTTP peer: after the request head arrives it answers, stays silent, or sends
// part of a body and hangs up.
class TinyHttpServer : public QObject
{
public:
    // Stall keeps the connection open without a word, so only the client's own time limit or token
    // can end the request.
    enum class Mode { Answer, Stall, DropMidBody };

    TinyHttpServer()
    {
        m_server.setProxy(QNetworkProxy::NoProxy);
        // Port 0 lets the system choose a free port, which url() reads back, so servers in
        // parallel runs do not collide.
        QVERIFY(m_server.listen(QHostAddress::LocalHost, 0));
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several waiting sockets, hence the loop.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { onData(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QUrl url(const QString &path = QStringLiteral("/v1/test")) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }

    // Read only when a complete request head has arrived, so it can be set after construction as
    // long as that is before the request.
    Mode mode = Mode::Answer;
    // Sent byte for byte, so it must hold the status line, the headers and the body.
    QByteArray answer;
    QList<QByteArray> requestHeads;

private:
    void onData(QTcpSocket *socket)
    {
        // A head may arrive in several pieces, so each socket collects its bytes until the blank
        // line shows up.
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        // The blank line is cut off, and with it the line end of the last header. A check on a
        // header should therefore look for the line end before it, not after it.
        requestHeads.append(buffer.left(end));
        buffer.clear();
        switch (mode) {
        case Mode::Answer:
            socket->write(answer);
            socket->disconnectFromHost();
            break;
        case Mode::Stall:
            break;
        case Mode::DropMidBody:
            // Promises 100 bytes and sends 7, so the client can tell that the body was cut short.
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
            socket->flush();
            socket->disconnectFromHost();
            break;
        }
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

// Where the coroutine leaves its result for the test. It is held by shared_ptr so both sides keep
// it alive, and one of response or error is filled before done turns true.
struct Outcome
{
    bool done = false;
    std::optional<Network::Response> response;
    std::optional<Error> error;
};

// The parameters are taken by value because the coroutine goes on after the caller's expression
// has ended. References to the temporaries that tests pass in would dangle at the first
// suspension.
QCoro::Task<> sendInto(
    QNetworkRequest request, int timeoutMs, CancelToken token, std::shared_ptr<Outcome> outcome)
{
    try {
        outcome->response = co_await Network::send(request, "POST", "{}", timeoutMs, token);
    } catch (const Error &error) {
        outcome->error = error;
    }
    outcome->done = true;
}

// In milliseconds. It bounds the waits, and serves as the request's time limit where a time-out is
// not the expected end.
constexpr int LongWait = 20000;
} // namespace

class tst_Network : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The manager is one per thread, so this setting holds for every request the tests make here.
    // A configured proxy could otherwise catch the loopback requests.
    void initTestCase() { Network::manager().setProxy(QNetworkProxy::NoProxy); }

    // The application object owns the GUI thread's manager, so the manager is gone before
    // the application is (no warning at exit).
    void managerGoesWithTheApplication()
    {
        QCOMPARE(Network::manager().parent(), QCoreApplication::instance());
    }

    // QNetworkReply itself reports 4xx and 5xx as errors, and 401 and 407 are sign-in requests to
    // Qt. All of them must still come back as a response with status, headers and body.
    void httpStatusesAreAnswersNotErrors_data()
    {
        QTest::addColumn<int>("status");
        QTest::addRow("ok") << 200;
        QTest::addRow("bad request") << 400;
        QTest::addRow("proxy sign-in") << 407;
        QTest::addRow("teapot") << 418;
        QTest::addRow("not found") << 404;
        QTest::addRow("unauthorized") << 401;
        QTest::addRow("server error") << 500;
        QTest::addRow("bad gateway") << 502;
    }
    void httpStatusesAreAnswersNotErrors()
    {
        QFETCH(int, status);
        TinyHttpServer server;
        // The stated length of 11 is exactly that of {"ok":true}; a larger number would turn the
        // answer into a dropped connection.
        server.answer = QByteArrayLiteral("HTTP/1.1 ") + QByteArray::number(status)
            + QByteArrayLiteral(" Whatever\r\nContent-Type: application/json\r\nX-Trace: abc\r\n"
                                "Content-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}");
        QNetworkRequest request(server.url());
        request.setRawHeader("Authorization", Network::headerSafe(QStringLiteral("Bearer k")));
        auto outcome = std::make_shared<Outcome>();
        auto task = sendInto(request, LongWait, {}, outcome);
        QTRY_VERIFY_WITH_TIMEOUT(outcome->done, LongWait);
        QVERIFY2(!outcome->error, outcome->error ? outcome->error->what() : "");
        QCOMPARE(outcome->response->status, status);
        QCOMPARE(outcome->response->body, QByteArrayLiteral("{\"ok\":true}"));
        QVERIFY(outcome->response->headers.contains({ "X-Trace", "abc" }));
        // One head means the request was not quietly sent again, which matters for a POST.
        QCOMPARE(server.requestHeads.size(), 1);
        QVERIFY(server.requestHeads.first().startsWith("POST /v1/test HTTP/1.1"));
        QVERIFY(server.requestHeads.first().contains("\r\nAuthorization: Bearer k"));
    }

    void refusedConnectionCannotConnect()
    {
        quint16 port = 0;
        {
            // The probe finds a free port and closes at the end of the block, leaving a port where
            // nothing is expected to listen.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        auto outcome = std::make_shared<Outcome>();
        auto task = sendInto(
            QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port))), LongWait, {}, outcome);
        QTRY_VERIFY_WITH_TIMEOUT(outcome->done, LongWait);
        QVERIFY(outcome->error);
        QCOMPARE(outcome->error->code(), int(TransportCode::CannotConnectToHost));
        QCOMPARE(outcome->error->description(), QStringLiteral("Could not connect to the server."));
    }

    void silentServerTimesOut()
    {
        TinyHttpServer server;
        server.mode = TinyHttpServer::Mode::Stall;
        auto outcome = std::make_shared<Outcome>();
        // The request gives up after 150 ms, far below the 20000 ms the test is willing to wait
        // for it.
        auto task = sendInto(QNetworkRequest(server.url()), 150, {}, outcome);
        QTRY_VERIFY_WITH_TIMEOUT(outcome->done, LongWait);
        QVERIFY(outcome->error);
        QVERIFY(outcome->error->isTransport(TransportCode::TimedOut));
        QVERIFY(!outcome->error->isCancelled());
    }

    void droppedConnectionIsLost()
    {
        TinyHttpServer server;
        server.mode = TinyHttpServer::Mode::DropMidBody;
        auto outcome = std::make_shared<Outcome>();
        auto task = sendInto(QNetworkRequest(server.url()), LongWait, {}, outcome);
        QTRY_VERIFY_WITH_TIMEOUT(outcome->done, LongWait);
        // A 200 status and part of the body did arrive, yet the result must be an error and not a
        // short response.
        QVERIFY(outcome->error);
        QVERIFY2(outcome->error->isTransport(TransportCode::NetworkConnectionLost), outcome->error->what());
    }

    void cancelIsCancelledNotTimedOut()
    {
        TinyHttpServer server;
        server.mode = TinyHttpServer::Mode::Stall;
        CancelToken token;
        auto outcome = std::make_shared<Outcome>();
        auto task = sendInto(QNetworkRequest(server.url()), LongWait, token, outcome);
        // Waits until the server has the request, so the cancel hits one that is under way.
        // Cancelling sooner would test the case further down instead.
        QTRY_COMPARE_WITH_TIMEOUT(server.requestHeads.size(), 1, LongWait);
        token.cancel();
        QTRY_VERIFY_WITH_TIMEOUT(outcome->done, LongWait);
        QVERIFY(outcome->error);
        QVERIFY(outcome->error->isCancelled());

        // A token cancelled before the call never sends anything.
        auto early = std::make_shared<Outcome>();
        auto again = sendInto(QNetworkRequest(server.url()), LongWait, token, early);
        QTRY_VERIFY_WITH_TIMEOUT(early->done, LongWait);
        QVERIFY(early->error && early->error->isCancelled());
        QCOMPARE(server.requestHeads.size(), 1);
    }

    void streamedReplyTellsCancelFromTimeOut()
    {
        TinyHttpServer server;
        server.mode = TinyHttpServer::Mode::Stall;
        CancelToken token;
        // The test owns the replies that start() hands back, and unique_ptr frees them even when a
        // check returns early.
        std::unique_ptr<QNetworkReply> cancelled(
            Network::start(QNetworkRequest(server.url()), "GET", {}, LongWait, token));
        std::unique_ptr<QNetworkReply> timedOut(
            Network::start(QNetworkRequest(server.url()), "GET", {}, 150, {}));
        QTRY_COMPARE_WITH_TIMEOUT(server.requestHeads.size(), 2, LongWait);
        token.cancel();
        // Both replies end without an answer from the same silent server, so transportError has to
        // tell the two causes apart.
        QTRY_VERIFY_WITH_TIMEOUT(cancelled->isFinished() && timedOut->isFinished(), LongWait);
        QVERIFY(Network::transportError(cancelled.get())->isCancelled());
        QVERIFY(Network::transportError(timedOut.get())->isTransport(TransportCode::TimedOut));
    }

    // Only the line break characters go and the rest closes up: "sk-1", a line break and "X-Evil:
    // 1" become the single value "sk-1X-Evil: 1", which cannot begin a header of its own.
    void headerSafeStripsLineBreaks_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("expected");
        QTest::addRow("plain") << QStringLiteral("Bearer sk-123") << QByteArray("Bearer sk-123");
        QTest::addRow("pasted with newline") << QStringLiteral("sk-123\n") << QByteArray("sk-123");
        QTest::addRow("header injection")
            << QStringLiteral("sk-1\r\nX-Evil: 1") << QByteArray("sk-1X-Evil: 1");
        QTest::addRow("lone carriage returns") << QStringLiteral("\ra\rb\r") << QByteArray("ab");
        // Text outside ASCII is written as UTF-8, so é becomes the two bytes C3 A9.
        QTest::addRow("unicode kept") << QStringLiteral("clé") << QByteArray("cl\xC3\xA9");
    }
    void headerSafeStripsLineBreaks()
    {
        QFETCH(QString, value);
        QFETCH(QByteArray, expected);
        QCOMPARE(Network::headerSafe(value), expected);
    }

    void managerIsOnePerThread()
    {
        QNetworkAccessManager *here = &Network::manager();
        QCOMPARE(&Network::manager(), here);
        QNetworkAccessManager *there = nullptr;
        // Only the address is kept from the other thread. It is compared after that thread has
        // ended and must not be dereferenced, as its manager may be gone by then.
        std::unique_ptr<QThread> other(QThread::create([&] { there = &Network::manager(); }));
        other->start();
        QVERIFY(other->wait(LongWait));
        QVERIFY(there && there != here);
    }
};

QTEST_GUILESS_MAIN(tst_Network)
#include "tst_Network.moc"
