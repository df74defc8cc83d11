// The shared loopback server is what every network client test stands on, so its framing,
// stalls and drops are checked against Qt's own HTTP client.
#include "ChatCompletionsStream.h"
#include "LoopbackHttpServer.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

// Every test gets a new client and server from init(), so replies, handlers and request counts
// never carry over. The pattern is fixed: set the reply on m_server, send with post(), then wait
// in a QTRY macro, which runs the event loop that Qt's client needs to make progress.
class tst_LoopbackHttpServer : public QObject
{
    Q_OBJECT
private:
    QNetworkAccessManager *m_nam = nullptr;
    LoopbackHttpServer *m_server = nullptr;

    // The reply returned stays a child of m_nam, so a test may leave it alone: cleanup() deletes
    // it with the manager.
    QNetworkReply *post(const QString &path, const QByteArray &body, int transferTimeoutMs = 0)
    {
        QNetworkRequest request(m_server->url(path));
        // Zero means no limit to Qt, so only a caller that passes a time can see the client give
        // up by itself.
        request.setTransferTimeout(transferTimeoutMs);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        request.setRawHeader("access-token", "tok");
        return m_nam->post(request, body);
    }

private Q_SLOTS:
    void init()
    {
        m_nam = new QNetworkAccessManager(this);
        // Set explicitly, so that a proxy configured for the system or the application cannot come
        // between client and server.
        m_nam->setProxy(QNetworkProxy::NoProxy);
        m_server = new LoopbackHttpServer(this);
        QVERIFY(m_server->listen());
    }
    void cleanup()
    {
        // Both have the test object as parent, and that lives through all tests. Without these
        // deletes the old pair would stay until the end while init() overwrites the pointers.
        delete m_server;
        delete m_nam;
    }

    void recordsRequestsAndAnswersPerPath()
    {
        m_server->setReply(QStringLiteral("/a"), LoopbackHttpServer::Reply::json(201, R"({"x":1})"));
        m_server->setDefaultReply(LoopbackHttpServer::Reply::text(418, "teapot"));
        // The reply is looked up by the path without its query: "/a?q=1" gets the 201 set for
        // "/a", while "/b" below has no entry and falls back to the default 418.
        QNetworkReply *a = post(QStringLiteral("/a?q=1"), R"({"k":"v"})");
        QTRY_VERIFY_WITH_TIMEOUT(a->isFinished(), 10000);
        QCOMPARE(a->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
        QCOMPARE(a->readAll(), QByteArray(R"({"x":1})"));
        QNetworkReply *b = post(QStringLiteral("/b"), "");
        QTRY_VERIFY_WITH_TIMEOUT(b->isFinished(), 10000);
        QCOMPARE(b->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 418);

        QCOMPARE(m_server->requestCount(), 2);
        QCOMPARE(m_server->requestCount(QStringLiteral("/a")), 1);
        const auto first = m_server->requests().first();
        QCOMPARE(first.method, QByteArray("POST"));
        QCOMPARE(first.path, QStringLiteral("/a"));
        QCOMPARE(first.query.queryItemValue(QStringLiteral("q")), QStringLiteral("1"));
        // Sent by post() as "access-token" and asked for in capitals: the lookup must ignore case,
        // as HTTP header names do.
        QCOMPARE(first.header("ACCESS-TOKEN"), QByteArray("tok"));
        QCOMPARE(first.json().value(QStringLiteral("k")).toString(), QStringLiteral("v"));
    }

    void streamsChunks_data()
    {
        QTest::addColumn<int>("framing");
        QTest::addRow("chunked") << int(LoopbackHttpServer::Framing::Chunked);
        QTest::addRow("close-delimited") << int(LoopbackHttpServer::Framing::CloseDelimited);
        QTest::addRow("content-length") << int(LoopbackHttpServer::Framing::ContentLength);
    }
    // The body must arrive whole and without an error whichever way its end is marked. No
    // contentLength is set here, so with that framing the server has to announce one that fits the
    // 44 bytes sent.
    void streamsChunks()
    {
        QFETCH(int, framing);
        auto reply = LoopbackHttpServer::Reply::stream(
            { { "data: {\"n\":1}\n\n", 0 }, { "data: {\"n\":2}\n\n", 30 }, { "data: [DONE]\n\n", 30 } });
        reply.framing = LoopbackHttpServer::Framing(framing);
        m_server->setReply(QStringLiteral("/s"), reply);
        QNetworkReply *r = post(QStringLiteral("/s"), "{}");
        QByteArray got;
        connect(r, &QNetworkReply::readyRead, this, [&] { got += r->readAll(); });
        QTRY_VERIFY_WITH_TIMEOUT(r->isFinished(), 10000);
        // Takes what arrived after the last readyRead was handled; without it the comparison could
        // miss the tail.
        got += r->readAll();
        QCOMPARE(r->error(), QNetworkReply::NoError);
        QCOMPARE(got, QByteArray("data: {\"n\":1}\n\ndata: {\"n\":2}\n\ndata: [DONE]\n\n"));
    }

    void keepsAliveAcrossRequests()
    {
        m_server->setDefaultHandler([](const LoopbackHttpServer::Request &r) {
            return LoopbackHttpServer::Reply::json(200, r.body);
        });
        // Each request waits for the one before, which leaves the connection free for Qt to use
        // again. The bodies "0", "1" and "2" differ, so an answer left over from an earlier round
        // would show.
        for (int i = 0; i < 3; ++i) {
            QNetworkReply *r = post(QStringLiteral("/echo"), QByteArray::number(i));
            QTRY_VERIFY_WITH_TIMEOUT(r->isFinished(), 10000);
            QCOMPARE(r->readAll(), QByteArray::number(i));
        }
        QCOMPARE(m_server->requestCount(), 3);
    }

    // The numbers are the cases of the switch in faults(), which has no default: a new row needs
    // its own case there.
    void faults_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addRow("drop before headers") << 0;
        QTest::addRow("drop mid-body") << 1;
        QTest::addRow("stall until the client gives up") << 2;
        QTest::addRow("stop mid-body, then close") << 3;
    }
    void faults()
    {
        QFETCH(int, kind);
        LoopbackHttpServer::Reply reply;
        switch (kind) {
        case 0:
            reply = LoopbackHttpServer::Reply::drop();
            break;
        case 1:
            reply = LoopbackHttpServer::Reply::stream({ { "data: 1\n\n", 0 } });
            // The cut shows in the framing: a length longer than what comes (a chunked body cut
            // after a whole chunk can pass for a complete one).
            reply.framing = LoopbackHttpServer::Framing::ContentLength;
            // The chunk is 9 bytes long, so the client still expects 91 when the connection drops.
            reply.contentLength = 100;
            reply.ending = LoopbackHttpServer::Ending::Drop;
            break;
        case 2:
            reply = LoopbackHttpServer::Reply::stall();
            break;
        case 3:
            reply = LoopbackHttpServer::Reply::text(200, "abc");
            // Three bytes of the 100 announced are sent, then the connection stays open. That lets
            // the test choose the moment of the close instead of racing the server.
            reply.contentLength = 100;
            reply.ending = LoopbackHttpServer::Ending::Stall;
            break;
        }
        m_server->setDefaultReply(reply);
        // Only the stalled reply needs the client's own limit, since nothing else would end that
        // request.
        QNetworkReply *r = post(QStringLiteral("/f"), "{}", kind == 2 ? 300 : 0);
        QByteArray got;
        connect(r, &QNetworkReply::readyRead, this, [&] { got += r->readAll(); });
        // Qt's client may resend once on a fresh connection after a drop.
        QTRY_VERIFY_WITH_TIMEOUT(m_server->requestCount() >= 1, 10000);
        if (kind == 3) {
            // Close only once the client holds the head and the first bytes of the body.
            QTRY_COMPARE_WITH_TIMEOUT(got, QByteArray("abc"), 10000);
            // With 97 bytes outstanding the client must still be waiting; if it had finished
            // already, the close below would test nothing.
            QVERIFY(!r->isFinished());
            m_server->closeAllConnections();
        }
        QTRY_VERIFY_WITH_TIMEOUT(r->isFinished(), 10000);
        got += r->readAll();
        if (kind == 3) {
            // Qt's client finishes a body cut by a close without an error when the close is
            // seen after the last bytes were read; the cut still shows against the length.
            QCOMPARE(r->header(QNetworkRequest::ContentLengthHeader).toLongLong(), 100);
            QVERIFY2(r->error() != QNetworkReply::NoError || got.size() < 100, got.constData());
            return;
        }
        QVERIFY(r->error() != QNetworkReply::NoError);
    }

    // A streamed answer cut off before its end line reaches the client as an error, every
    // time, with the deltas that came before the cut.
    void aCutOffAnswerStreamEndsInAnError()
    {
        const QStringList deltas { QStringLiteral("Part one, "), QStringLiteral("part two") };
        const QByteArray sent
            = ChatCompletionsStream::deltaLine(deltas.at(0)) + ChatCompletionsStream::deltaLine(deltas.at(1));
        m_server->setReply(QStringLiteral("/cut"), ChatCompletionsStream::cutOff(deltas));
        // How a cut looks to the client can depend on timing, so a single pass would prove little;
        // all 40 attempts must end in an error.
        for (int attempt = 0; attempt < 40; ++attempt) {
            QNetworkReply *r = post(QStringLiteral("/cut"), "{}");
            QByteArray got;
            connect(r, &QNetworkReply::readyRead, this, [&] { got += r->readAll(); });
            QTRY_VERIFY_WITH_TIMEOUT(r->isFinished(), 10000);
            got += r->readAll();
            QVERIFY2(
                r->error() != QNetworkReply::NoError, qPrintable(QStringLiteral("attempt %1").arg(attempt)));
            // An error alone is not enough: both delta lines sent before the cut must have reached
            // the reader unchanged.
            QCOMPARE(got, sent);
            // Frees each finished reply as the loop goes on, rather than keeping 40 of them until
            // cleanup().
            r->deleteLater();
        }
    }

    void heldRequestsAnswerWhenReleased()
    {
        // A held request is counted but not answered, so the test can look at the client while it
        // waits. releaseHeld() then supplies the answer, and its result says whether that worked.
        m_server->setDefaultReply(LoopbackHttpServer::Reply::held());
        QNetworkReply *r = post(QStringLiteral("/h"), "{}");
        QTRY_COMPARE_WITH_TIMEOUT(m_server->heldCount(), 1, 10000);
        QVERIFY(!r->isFinished());
        QVERIFY(m_server->releaseHeld(LoopbackHttpServer::Reply::json(200, "{}")));
        QTRY_VERIFY_WITH_TIMEOUT(r->isFinished(), 10000);
        QCOMPARE(r->error(), QNetworkReply::NoError);
    }
};

// No window is involved, so the test runs on a QCoreApplication and needs no display.
QTEST_GUILESS_MAIN(tst_LoopbackHttpServer)
#include "tst_LoopbackHttpServer.moc"
