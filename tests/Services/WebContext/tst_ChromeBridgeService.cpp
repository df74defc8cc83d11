#include "ChromeBridgeFixture.h"
#include "Services/WebContext/SortedJsonWriter.h"
#include "Services/WebContext/WebConversationIdentity.h"
#include "Services/WebContext/WebSocketFraming.h"
#include "Utils/PeerLog.h"
#include "Utils/TextUtils.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QThread>

namespace {

// Requests made from a thread of their own, a few at a time, each tagged by its instruction text;
// every outcome is kept by tag.
class CallerThread
{
public:
    struct Result
    {
        std::optional<ChromeWebContextSnapshot> snapshot;
        std::optional<Error> error;
    };

    CallerThread(ChromeBridgeService *bridge, QString prefix, int chains, int perChain)
        : m_bridge(bridge)
        , m_prefix(std::move(prefix))
        , m_expected(chains * perChain)
    {
        m_thread.start();
        m_context.moveToThread(&m_thread);
        for (int chain = 0; chain < chains; ++chain)
            QMetaObject::invokeMethod(&m_context, [this, chain, perChain] { run(chain, perChain); });
    }
    ~CallerThread()
    {
        m_thread.quit();
        m_thread.wait();
    }

    bool finished()
    {
        QMutexLocker lock(&m_mutex);
        return m_results.size() == m_expected;
    }
    QHash<QString, Result> results()
    {
        QMutexLocker lock(&m_mutex);
        return m_results;
    }

private:
    QCoro::Task<> run(int chain, int count)
    {
        for (int i = 0; i < count; ++i) {
            // Every fifth request is one the extension refuses.
            const QString tag = m_prefix + QString::number(chain) + QLatin1Char('-') + QString::number(i)
                + (i % 5 == 4 ? QStringLiteral("-refuse") : QString());
            Result result;
            try {
                result.snapshot = co_await m_bridge->requestContext(QStringLiteral("autoReply"), tag, 60.0);
            } catch (const Error &error) {
                result.error = error;
            }
            QMutexLocker lock(&m_mutex);
            m_results.insert(tag, result);
        }
    }

    ChromeBridgeService *m_bridge;
    QString m_prefix;
    qsizetype m_expected;
    QThread m_thread;
    QObject m_context;
    QMutex m_mutex;
    QHash<QString, Result> m_results;
};

QJsonObject page(
    const QString &site, const QString &title, const QString &url = {}, const QString &version = {})
{
    QJsonObject o { { QStringLiteral("site"), site }, { QStringLiteral("title"), title },
        { QStringLiteral("url"), url } };
    if (!version.isEmpty())
        o.insert(QStringLiteral("version"), version);
    return o;
}

} // namespace

class tst_ChromeBridgeService : public ChromeBridgeFixture
{
    Q_OBJECT

private Q_SLOTS:
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void upgradeRefusedWithoutResponse_data()
    {
        QTest::addColumn<QByteArray>("request");
        const QByteArray key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
        const QByteArray origin = "Origin: chrome-extension://abcdefghijklmnop\r\n";
        QTest::addRow("foreign Host")
            << "GET /chrome-bridge HTTP/1.1\r\nHost: example.com:17317\r\n" + key + origin + "\r\n";
        QTest::addRow("localhost without a port")
            << "GET /chrome-bridge HTTP/1.1\r\nHost: localhost\r\n" + key + origin + "\r\n";
        QTest::addRow("no key") << "GET /chrome-bridge HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + origin + "\r\n";
        QTest::addRow("no Origin") << "GET /chrome-bridge HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + key + "\r\n";
        QTest::addRow("web page Origin") << "GET /chrome-bridge HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + key
                + "Origin: https://evil.example\r\n\r\n";
        QTest::addRow("other path") << "GET /other HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + key + origin + "\r\n";
        QTest::addRow("ends before the blank line")
            << QByteArray("GET /chrome-bridge HTTP/1.1\r\nHost: 127.0.0.1:1\r\n");
        QTest::addRow("huge header") << "GET /chrome-bridge HTTP/1.1\r\nX-Fill: " + QByteArray(40000, 'x');
    }
    void upgradeRefusedWithoutResponse()
    {
        QFETCH(QByteArray, request);
        QTcpSocket *socket = rawConnect();
        socket->write(request);
        if (!request.endsWith("\r\n\r\n") && request.size() < 20000)
            socket->disconnectFromHost(); // end of stream before the blank line
        QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(socket->readAll(), QByteArray());
        QVERIFY(clients().isEmpty());
        QCOMPARE(logged(QStringLiteral("[ChromeBridge] Handshake request")), 0);
    }

    void upgradeSentByteByByte()
    {
        QTcpSocket *socket = rawConnect();
        const QByteArray request = upgradeRequest(port());
        for (char c : request) {
            socket->write(&c, 1);
            socket->flush();
        }
        // The first frame rides right behind the blank line.
        socket->write(maskedFrame(
            WebSocketFraming::Text, R"({"type":"hello","client":"dictra_chrome","site":"zhihu"})"));
        QTRY_COMPARE(socket->bytesAvailable(), Switching.size());
        QCOMPARE(socket->readAll(), Switching);
        QTRY_COMPARE(logged(QStringLiteral("[ChromeBridge] Client hello/update")), 1);
        QVERIFY(
            log().contains(QStringLiteral("[ChromeBridge] Handshake request: GET /chrome-bridge HTTP/1.1")));
        const auto list = clients();
        QCOMPARE(list.size(), 1);
        QCOMPARE(list[0].name, QStringLiteral("dictra_chrome"));
        QCOMPARE(list[0].site, QStringLiteral("zhihu"));
    }

    void firstFrameBytesCounted()
    {
        QTcpSocket *socket = rawConnect();
        const QByteArray hello = maskedFrame(WebSocketFraming::Text, R"({"type":"hello","client":"x"})");
        socket->write(upgradeRequest(port()) + hello);
        QTRY_COMPARE(logged(QStringLiteral("[ChromeBridge] Client hello/update")), 1);
        const QRegularExpression line(QStringLiteral(
            R"(^\[ChromeBridge\] Extension connected id=[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}, pending hello, remainingBytes=(\d+)$)"));
        bool found = false;
        for (const QString &l : log()) {
            const auto m = line.match(l);
            if (m.hasMatch()) {
                QCOMPARE(m.captured(1).toInt(), hello.size());
                found = true;
            }
        }
        QVERIFY(found);
    }

    void framesOnTheWire()
    {
        QTcpSocket *socket = rawUpgraded();
        // A WebSocket ping is answered with its payload, without the message layer.
        socket->write(maskedFrame(WebSocketFraming::Ping, "ab"));
        QTRY_COMPARE(socket->bytesAvailable(), 4);
        QCOMPARE(socket->readAll(), QByteArray::fromHex("8a026162"));
        // An unmasked client frame, 16-bit and 64-bit lengths, and a fragmented message.
        const QByteArray padding(70000, ' ');
        socket->write(
            WebSocketFraming::encodeFrame(WebSocketFraming::Text, R"({"type":"ping","client":"a"})"));
        socket->write(
            maskedFrame(WebSocketFraming::Text, R"({"type":"ping","client":"b"})" + QByteArray(200, ' ')));
        socket->write(maskedFrame(WebSocketFraming::Text, R"({"type":"ping","client":"c"})" + padding));
        socket->write(maskedFrame(WebSocketFraming::Text, R"({"type":"ping",)", false));
        socket->write(maskedFrame(WebSocketFraming::Continuation, R"("client":"d"})"));
        const QByteArray pong = WebSocketFraming::encodeFrame(WebSocketFraming::Text, R"({"type":"pong"})");
        QCOMPARE(pong.size(), 17); // 15 bytes of payload
        QTRY_COMPARE(socket->bytesAvailable(), 4 * pong.size());
        QCOMPARE(socket->readAll(), pong.repeated(4));
        QCOMPARE(clients().at(0).name, QStringLiteral("d"));
    }

    void closeFrameAndBrokenFrames_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addRow("close frame") << maskedFrame(WebSocketFraming::Close, {});
        QTest::addRow("64-bit length with its top bit set") << QByteArray::fromHex("81ff8000000000000005");
        QTest::addRow("length past the frame bound") << QByteArray::fromHex("81ff0000000100000000");
        QTest::addRow("ping over 125 bytes") << maskedFrame(WebSocketFraming::Ping, QByteArray(126, 'p'));
        QTest::addRow("1 MiB ping") << maskedFrame(WebSocketFraming::Ping, QByteArray(1024 * 1024, 'p'));
        QTest::addRow("fragmented ping") << maskedFrame(WebSocketFraming::Ping, "ab", false);
        QTest::addRow("close over 125 bytes") << maskedFrame(WebSocketFraming::Close, QByteArray(200, 'c'));
    }
    void closeFrameAndBrokenFrames()
    {
        QFETCH(QByteArray, bytes);
        QSignalSpy posted(m_notifier.get(), &Notifier::posted);
        QTcpSocket *socket = rawUpgraded();
        socket->write(maskedFrame(WebSocketFraming::Text, R"({"type":"hello","client":"dictra_chrome"})"));
        QTRY_COMPARE(posted.size(), 1);
        socket->write(bytes);
        QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(socket->readAll(), QByteArray()); // nothing echoed
        QTRY_COMPARE(logged(QStringLiteral("[ChromeBridge] Extension disconnected id=")), 1);
        QTRY_COMPARE(posted.size(), 2);
        QVERIFY(clients().isEmpty());
    }

    void randomBytesNeverHurtTheBridge()
    {
        QRandomGenerator random(1214);
        for (int round = 0; round < 40; ++round) {
            const quint64 taken = m_bridge->connectionsTaken();
            QTcpSocket *socket = rawConnect();
            // Taken in before the clock moves: its deadlines count from then.
            QTRY_VERIFY(m_bridge->connectionsTaken() > taken);
            QByteArray junk(int(random.bounded(1, 600)), Qt::Uninitialized);
            for (char &c : junk)
                c = char(random.bounded(256));
            if (round % 2 == 0) {
                socket->write(upgradeRequest(port()));
                QTRY_COMPARE(socket->bytesAvailable(), Switching.size());
            } else {
                junk.prepend(
                    "GET /chrome-bridge HTTP/1.1\r\nHost: 127.0.0.1:1\r\nOrigin: chrome-extension://a\r\n");
            }
            socket->write(junk);
            socket->flush();
            // Half-open upgrades and silent clients end on their deadlines, as over time they would.
            m_clock->advance(ChromeBridgeService::UpgradeTimeoutMs);
            QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);
        }
        // Whatever happened to those connections, a well-behaved extension is served.
        FakeChromeExtension *ext = connectExtension(QStringLiteral("dictra_chrome"));
        ext->onRequest
            = [ext](const QJsonObject &r) { ext->answer(r.value(QStringLiteral("requestId")).toString()); };
        auto out = request();
        QTRY_VERIFY(out->done);
        QVERIFY(out->snapshot);
    }

    // A client that sends pings but never reads the pongs is closed once its unsent output
    // passes the bound, instead of growing the program's memory.
    void aClientThatNeverReadsIsClosed()
    {
        QTcpSocket *socket = rawUpgraded();
        // Qt stops taking bytes from the kernel once it holds 4 KiB; the kernel's queue then
        // fills and the peer shows a closed window, as a stalled browser does. Its receive
        // buffer keeps the size the window was opened with: shrinking it now makes the kernel
        // drop what it already let in, and the retransmissions back off for minutes.
        socket->setReadBufferSize(4096);
        const QByteArray ping = maskedFrame(WebSocketFraming::Ping, QByteArray(125, 'p'));
        const qint64 needed = ChromeBridgeService::OutputBound + 16 * 1024 * 1024;
        socket->write(ping.repeated(needed / 127 + 1));
        QTRY_VERIFY_WITH_TIMEOUT(
            logged(QStringLiteral("[ChromeBridge] Send failed: the client does not read what it is sent"))
                == 1,
            180000);
        QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, 20000);
    }

    // Peer-chosen texts are cut short in log lines: a client cannot fill the disk through them.
    // Text that is not UTF-8 is dropped without a word, wherever in the message it sits; the
    // next message is read as usual.
    void invalidUtf8IsDropped_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addRow("in a value") << QByteArray("{\"type\":\"hello\",\"client\":\"x\xc0\xafy\"}");
        QTest::addRow("in a key") << QByteArray("{\"type\":\"hello\",\"client\":\"x\",\"\xed\xa0\x80\":1}");
        QTest::addRow("cut at the end") << QByteArray("{\"type\":\"hello\",\"client\":\"x\"}\xe8\xaf");
        QTest::addRow("fragmented") << QByteArray("{\"type\":\"hello\",\"client\":\"x\xff\"}");
    }
    void invalidUtf8IsDropped()
    {
        QFETCH(QByteArray, payload);
        QTcpSocket *socket = rawUpgraded();
        if (QByteArray(QTest::currentDataTag()) == "fragmented") {
            socket->write(maskedFrame(WebSocketFraming::Text, payload.left(25), false));
            socket->write(maskedFrame(WebSocketFraming::Continuation, payload.mid(25)));
        } else {
            socket->write(maskedFrame(WebSocketFraming::Text, payload));
        }
        socket->write(maskedFrame(WebSocketFraming::Text, R"({"type":"hello","client":"dictra_chrome"})"));
        QTRY_COMPARE(logged(QStringLiteral("[ChromeBridge] Client hello/update")), 1);
        QCOMPARE(logged(QStringLiteral("[ChromeBridge] ← hello")), 1);
        QCOMPARE(clients().at(0).name, QStringLiteral("dictra_chrome"));
    }

    void peerTextsAreCutInLogLines()
    {
        QTcpSocket *socket = rawUpgraded();
        const QString huge(50000, QLatin1Char('t'));
        const QJsonObject hello { { "type", "hello" }, { "client", huge }, { "site", huge },
            { "title", huge } };
        const QJsonObject other { { "type", huge }, { "client", huge }, { "requestId", huge } };
        for (int i = 0; i < 5; ++i) {
            socket->write(
                maskedFrame(WebSocketFraming::Text, QJsonDocument(hello).toJson(QJsonDocument::Compact)));
            socket->write(
                maskedFrame(WebSocketFraming::Text, QJsonDocument(other).toJson(QJsonDocument::Compact)));
        }
        QTRY_COMPARE_WITH_TIMEOUT(logged(QStringLiteral("[ChromeBridge] Client hello/update")), 5, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(logged(QStringLiteral("[ChromeBridge] ← ")), 10, 20000);
        qsizetype total = 0;
        for (const QString &line : log()) {
            QVERIFY2(line.size() < 1000, qPrintable(line.left(200)));
            total += line.size();
        }
        QVERIFY(total < 100000);
    }

    // A name, site or title holding a line feed, a carriage return, terminal escapes or C1
    // controls stays inside its one line, spelled out; no line of the bridge carries a control
    // character.
    void controlCharactersStayInTheirLine()
    {
        QTcpSocket *socket = rawUpgraded();
        const QString forged = QStringLiteral("ext\n[App] Quitting\r\x1b[31mred\u009b2J\u0085end");
        const QJsonObject hello { { "type", "hello" }, { "client", forged }, { "site", forged },
            { "title", forged } };
        socket->write(
            maskedFrame(WebSocketFraming::Text, QJsonDocument(hello).toJson(QJsonDocument::Compact)));
        QTRY_COMPARE(logged(QStringLiteral("[ChromeBridge] Client hello/update")), 1);
        const QString spelled = QStringLiteral("ext\\n[App] Quitting\\r\\x1b[31mred\\x9b2J\\x85end");
        const QStringList update = log().filter(QStringLiteral("[ChromeBridge] Client hello/update"));
        QCOMPARE(update.size(), 1);
        QVERIFY2(update.first().endsWith(QStringLiteral(", client=") + spelled + QStringLiteral(", site=")
                     + spelled + QStringLiteral(", title=") + spelled),
            qPrintable(update.first()));
        static const QRegularExpression control(QStringLiteral("[\\x00-\\x1f\\x7f-\\x9f]"));
        for (const QString &line : log()) {
            QVERIFY2(!line.contains(control), qPrintable(line));
            QVERIFY(!line.startsWith(QLatin1String("[App]")));
        }
    }

    // A client that pings without pause costs a few lines, not a line per ping: the first few,
    // then, when the interval ends, one line with the count, whether the client stayed or left.
    // Other clients' lines still come through.
    void repeatedLinesAreBounded()
    {
        const QByteArray ping
            = maskedFrame(WebSocketFraming::Text, R"({"type":"ping","client":"dictra_chrome"})");
        const QByteArray pong = WebSocketFraming::encodeFrame(WebSocketFraming::Text, R"({"type":"pong"})");
        const int pings = 2000;
        for (const bool leaves : { false, true }) {
            clearLog();
            QTcpSocket *socket = rawUpgraded();
            socket->write(ping.repeated(pings));
            QByteArray answers;
            QTRY_VERIFY_WITH_TIMEOUT((answers += socket->readAll()).size() >= pings * pong.size(), 30000);
            QCOMPARE(answers, pong.repeated(pings));
            const int burst = ChromeBridgeService::RepeatedLineBurst;
            QCOMPARE(logged(QStringLiteral("[ChromeBridge] Client hello/update")), burst);
            qsizetype bytes = 0;
            for (const QString &line : log())
                bytes += line.size();
            QVERIFY2(bytes < 4000, qPrintable(QString::number(bytes)));

            FakeChromeExtension *other = connectExtension(QStringLiteral("dictra_chrome_content"));
            QVERIFY(other->isConnected());
            QCOMPARE(logged(QStringLiteral("[ChromeBridge] Client hello/update")), burst + 1);
            if (leaves) {
                socket->abort();
                QTRY_COMPARE(clients().size(), 1);
            }
            // Nothing is reported before the interval is over, then all of it in one line.
            QCOMPARE(logged(QStringLiteral("[ChromeBridge] Left out")), 0);
            m_clock->advance(ChromeBridgeService::RepeatedLineIntervalMs);
            const QString summary
                = QStringLiteral("[ChromeBridge] Left out %1 lines of the last 60 s: update %1")
                      .arg(pings - burst);
            QTRY_COMPARE(logged(summary), 1);
            QCOMPARE(logged(QStringLiteral("[ChromeBridge] Left out")), 1);
            if (!leaves) {
                // A new interval: the client's lines come through again, after the summary.
                socket->write(ping);
                QTRY_COMPARE(logged(QStringLiteral("[ChromeBridge] Client hello/update")), burst + 2);
                const QStringList lines = log();
                QVERIFY(lines.indexOf(summary) < lines.lastIndexOf(
                            QRegularExpression(QStringLiteral("\\[ChromeBridge\\] Client hello/update.*"))));
            }
            socket->abort();
            m_extensions.clear();
            QTRY_COMPARE(clients().size(), 0);
            m_clock->advance(ChromeBridgeService::RepeatedLineIntervalMs);
        }
    }

    // The bridge stops (at a quit) within an interval that left lines out: the summary is written
    // as it stops, once, and names the time the interval was open (in whole seconds, rounded up),
    // not the length of a full one; the interval's timer, should it still come, adds none.
    void aStopSaysWhatTheOpenIntervalLeftOut_data()
    {
        QTest::addColumn<qint64>("openMs");
        QTest::addColumn<int>("namedSeconds");
        QTest::addRow("half an interval") << ChromeBridgeService::RepeatedLineIntervalMs / 2 << 30;
        QTest::addRow("two and a half seconds") << qint64(2500) << 3;
        QTest::addRow("no time at all") << qint64(0) << 1;
    }
    void aStopSaysWhatTheOpenIntervalLeftOut()
    {
        QFETCH(qint64, openMs);
        QFETCH(int, namedSeconds);
        const QByteArray ping
            = maskedFrame(WebSocketFraming::Text, R"({"type":"ping","client":"dictra_chrome"})");
        const QByteArray pong = WebSocketFraming::encodeFrame(WebSocketFraming::Text, R"({"type":"pong"})");
        const int pings = 300;
        QTcpSocket *socket = rawUpgraded();
        socket->write(ping.repeated(pings));
        QByteArray answers;
        QTRY_VERIFY_WITH_TIMEOUT((answers += socket->readAll()).size() >= pings * pong.size(), 30000);
        m_clock->advance(openMs);
        QCOMPARE(logged(QStringLiteral("[ChromeBridge] Left out")), 0);

        m_bridge->stop();
        const int leftOut = pings - ChromeBridgeService::RepeatedLineBurst;
        QCOMPARE(log().filter(QStringLiteral("[ChromeBridge] Left out")),
            QStringList { QStringLiteral("[ChromeBridge] Left out %1 lines of the last %2 s: update %1")
                              .arg(leftOut)
                              .arg(namedSeconds) });
        m_clock->advance(ChromeBridgeService::RepeatedLineIntervalMs);
        flushBridge();
        QCOMPARE(logged(QStringLiteral("[ChromeBridge] Left out")), 1);
    }

    // Many clients, each within its own allowance, still share one bound per kind and one for
    // all: 32 clients that connect, say hello four times, send a message of no known type and
    // leave cause 384 lines; a few of each kind are written, 100 in all, and once the interval
    // is over one line counts the rest, kind by kind.
    void linesAreBoundedAcrossAllClients()
    {
        const int clientCount = ChromeBridgeService::MaxConnections;
        const int hellos = ChromeBridgeService::RepeatedLineBurst - 1;
        QList<QTcpSocket *> held;
        for (int i = 0; i < clientCount; ++i)
            held.append(rawUpgraded());
        const auto hello = [](int i) {
            return maskedFrame(WebSocketFraming::Text,
                QStringLiteral(R"({"type":"hello","client":"dictra_chrome","title":"%1"})").arg(i).toUtf8());
        };
        for (QTcpSocket *socket : std::as_const(held)) {
            for (int i = 0; i < hellos - 1; ++i)
                socket->write(hello(i));
            socket->write(maskedFrame(WebSocketFraming::Text, R"({"type":"surprise"})"));
            socket->write(hello(hellos - 1));
        }
        // Every client has said all it says once its last title is listed: messages are read in
        // order.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const auto list = clients();
                return list.size() == clientCount
                    && std::all_of(list.cbegin(), list.cend(),
                        [&](const auto &c) { return c.title == QString::number(hellos - 1); });
            }(),
            30000);
        for (QTcpSocket *socket : std::as_const(held))
            socket->abort();
        QTRY_COMPARE_WITH_TIMEOUT(clients().size(), 0, 30000);

        struct Kind
        {
            QString name; // as the summary counts it
            QString line; // how its lines begin
            int caused;
        };
        const Kind kinds[] = {
            { QStringLiteral("handshake"), QStringLiteral("Handshake request"), clientCount },
            { QStringLiteral("connect"), QStringLiteral("Extension connected"), clientCount },
            { QStringLiteral("hello"), QStringLiteral("← hello"), clientCount * hellos },
            { QStringLiteral("update"), QStringLiteral("Client hello/update"), clientCount * hellos },
            { QStringLiteral("ignored"), QStringLiteral("← surprise ignored"), clientCount },
            { QStringLiteral("disconnect"), QStringLiteral("Extension disconnected"), clientCount },
        };
        int caused = 0;
        int written = 0;
        QHash<QString, int> writtenOf;
        for (const Kind &kind : kinds) {
            caused += kind.caused;
            writtenOf[kind.name] = logged(QStringLiteral("[ChromeBridge] ") + kind.line);
            QVERIFY2(writtenOf[kind.name] <= ChromeBridgeService::KindLineBurst, qPrintable(kind.name));
            written += writtenOf[kind.name];
        }
        QCOMPARE(written, ChromeBridgeService::RepeatedLineTotalBurst);
        // And no line of another kind.
        QCOMPARE(log().size() - logged(QStringLiteral("[ChromeBridge] Listening on ")), written);

        m_clock->advance(ChromeBridgeService::RepeatedLineIntervalMs);
        QTRY_COMPARE(logged(QStringLiteral("[ChromeBridge] Left out ")), 1);
        const QString summary = log().filter(QStringLiteral("[ChromeBridge] Left out ")).first();
        QVERIFY2(
            summary.startsWith(
                QStringLiteral("[ChromeBridge] Left out %1 lines of the last 60 s: ").arg(caused - written)),
            qPrintable(summary));
        for (const Kind &kind : kinds) {
            const int leftOut = kind.caused - writtenOf[kind.name];
            const QRegularExpression counted(QStringLiteral("[:,] %1 (\\d+)(,|$)").arg(kind.name));
            const QRegularExpressionMatch match = counted.match(summary);
            QVERIFY2(leftOut == 0 ? !match.hasMatch() : match.captured(1).toInt() == leftOut,
                qPrintable(kind.name + QStringLiteral(": ") + summary));
        }
    }

    void portFallback()
    {
        m_bridge.reset();
        // Eleven consecutive free ports, taken by us.
        std::vector<std::unique_ptr<QTcpServer>> taken;
        quint16 base = 0;
        QRandomGenerator random(QRandomGenerator::global()->generate());
        for (int attempt = 0; attempt < 50 && !base; ++attempt) {
            const quint16 candidate = quint16(20000 + random.bounded(40000));
            taken.clear();
            for (int i = 0; i < ChromeBridgeService::PortCount; ++i) {
                auto server = std::make_unique<QTcpServer>();
                if (!server->listen(QHostAddress::LocalHost, quint16(candidate + i)))
                    break;
                taken.push_back(std::move(server));
            }
            if (int(taken.size()) == ChromeBridgeService::PortCount)
                base = candidate;
        }
        QVERIFY(base);

        m_log.clear();
        makeBridge(base);
        m_bridge->start();
        const QString noPorts
            = QStringLiteral("[ChromeBridge] Failed to start: no available ports in %1...%2")
                  .arg(base)
                  .arg(base + 10);
        QTRY_COMPARE(logged(noPorts), 1);
        QCOMPARE(logged(QStringLiteral("[ChromeBridge] Failed to bind port ")), 11);
        QVERIFY(!m_bridge->listeningPort());

        // The last port frees up; a new start walks the range again.
        taken.back().reset();
        m_bridge->start();
        QTRY_VERIFY(m_bridge->listeningPort().has_value());
        QCOMPARE(*m_bridge->listeningPort(), quint16(base + 10));
        QVERIFY(log().contains(
            QStringLiteral("[ChromeBridge] Listening on ws://127.0.0.1:%1/chrome-bridge").arg(base + 10)));
        QCOMPARE(logged(noPorts), 1);
        FakeChromeExtension *ext = connectExtension(QStringLiteral("dictra_chrome"));
        QVERIFY(ext->isConnected());
    }

    void introductionCheck()
    {
        FakeChromeExtension *silent = connectExtension(QString());
        FakeChromeExtension *emptyName = connectExtension(QString());
        emptyName->sendHello(QString());
        QTRY_COMPARE(logged(QStringLiteral("[ChromeBridge] Client hello/update")), 1);
        FakeChromeExtension *named = connectExtension(QStringLiteral("dictra_chrome"));
        m_clock->advance(2999);
        flushBridge();
        QVERIFY(silent->isConnected());
        m_clock->advance(1);
        QTRY_VERIFY(silent->wasClosed());
        QTRY_VERIFY(emptyName->wasClosed());
        QCOMPARE(logged(QStringLiteral("[ChromeBridge] Closing uninitialized client id=")), 2);
        QVERIFY(log()
                    .filter(QStringLiteral("Closing uninitialized"))
                    .first()
                    .endsWith(QLatin1String(": hello not received")));
        QVERIFY(named->isConnected());
        QCOMPARE(clients().size(), 1);
    }

    void staleClients()
    {
        FakeChromeExtension *ext = connectExtension(QStringLiteral("dictra_chrome"));
        FakeChromeExtension *pinging = connectExtension(QStringLiteral("dictra_chrome_content"));
        m_clock->advance(30000);
        // A WebSocket ping keeps the socket alive but does not count as a sign of life.
        QSignalSpy pong(&ext->socket(), &QWebSocket::pong);
        ext->socket().ping("x");
        QTRY_COMPARE(pong.size(), 1);
        pinging->sendPing(QStringLiteral("dictra_chrome_content"));
        QTRY_COMPARE(logged(QStringLiteral("[ChromeBridge] Client hello/update")), 3);
        m_clock->advance(15000);
        QCOMPARE(clients().size(), 2); // exactly 45 s is not stale
        m_clock->advance(1);
        const auto list = clients();
        QCOMPARE(list.size(), 1);
        QCOMPARE(list[0].name, QStringLiteral("dictra_chrome_content"));
        QTRY_VERIFY(ext->wasClosed());
        QVERIFY(log().contains(QRegularExpression(QStringLiteral(
            R"(^\[ChromeBridge\] Closing stale client id=[0-9A-F-]{36}, client=dictra_chrome, lastSeen=2026-01-05 09:00:00 \+0000$)"))));
    }

    // A request made once some client has gone stale, while the wait of an earlier one is still
    // set, closes that client before it is sent.
    void staleClientClosedBeforeTheNextRequest()
    {
        FakeChromeExtension *asked = connectExtension(QStringLiteral("dictra_chrome"));
        FakeChromeExtension *silent = connectExtension(QStringLiteral("helper"));
        auto first = request(60.0);
        QTRY_COMPARE(asked->requests.size(), 1);
        asked->answer(asked->requests.first().value(QStringLiteral("requestId")).toString());
        QTRY_VERIFY(first->done);
        m_clock->advance(45000);
        asked->sendPing(QStringLiteral("dictra_chrome"));
        QTRY_COMPARE(logged(QStringLiteral("[ChromeBridge] Client hello/update")), 4);
        m_clock->advance(1);
        auto second = request(60.0);
        QTRY_COMPARE(asked->requests.size(), 2);
        QTRY_VERIFY(silent->wasClosed());
        const QString id = asked->requests.last().value(QStringLiteral("requestId")).toString();
        QTRY_VERIFY(log().filter(QStringLiteral("→ getContext requestId=") + id).size() == 1);
        const QStringList lines = log();
        const qsizetype closedAt = lines.indexOf(QRegularExpression(
            QStringLiteral(R"(^\[ChromeBridge\] Closing stale client id=[0-9A-F-]{36}, client=helper, )")
            + QStringLiteral(R"(lastSeen=2026-01-05 09:00:00 \+0000$)")));
        QVERIFY(closedAt >= 0);
        const QString sent = lines.filter(QStringLiteral("→ getContext requestId=") + id).first();
        QVERIFY(closedAt < lines.indexOf(sent));
        asked->answer(id);
        QTRY_VERIFY(second->done);
        QVERIFY(second->snapshot);
    }

    void clientChoice()
    {
        FakeChromeExtension *content = connectExtension(QStringLiteral("dictra_chrome_content"));
        m_clock->advance(30000);
        FakeChromeExtension *chrome = connectExtension(QStringLiteral("dictra_chrome"));
        auto first = request();
        QTRY_COMPARE(content->requests.size(), 1);
        QCOMPARE(chrome->requests.size(), 0);

        // Two clients of the same other name: the one seen most recently is asked, whichever
        // connected first.
        content->close();
        chrome->close();
        QTRY_VERIFY(clients().isEmpty());
        // A ping, once the bridge has taken it in (its pong is back).
        const auto ping = [](FakeChromeExtension *ext, const QString &name) {
            const qsizetype received = ext->texts.size();
            ext->sendPing(name);
            QTRY_COMPARE(ext->texts.size(), received + 1);
        };
        FakeChromeExtension *older = connectExtension(QStringLiteral("helper"));
        m_clock->advance(1000);
        FakeChromeExtension *newer = connectExtension(QStringLiteral("helper"));
        m_clock->advance(1000);
        ping(older, QStringLiteral("helper"));
        auto second = request();
        QTRY_COMPARE(older->requests.size(), 1);
        QCOMPARE(newer->requests.size(), 0);
        // Then the other speaks: it is asked next.
        m_clock->advance(1000);
        ping(newer, QStringLiteral("helper"));
        auto third = request();
        QTRY_COMPARE(newer->requests.size(), 1);
        QCOMPARE(older->requests.size(), 1);
        // A client that renames itself into a higher rank is asked as the one seen last there.
        m_clock->advance(1000);
        ping(newer, QStringLiteral("dictra_chrome"));
        m_clock->advance(1000);
        ping(older, QStringLiteral("dictra_chrome"));
        auto fourth = request();
        QTRY_COMPARE(older->requests.size(), 2);
        QCOMPARE(newer->requests.size(), 1);
        // Logged once the request is on its way: the extension may hold it a moment before.
        QTRY_VERIFY(log().contains(QRegularExpression(QStringLiteral(
            R"(^\[ChromeBridge\] → getContext requestId=[0-9A-F-]{36}, mode=autoReply, client=helper, site=, title=$)"))));
        // Logged as it went out, before the bridge set its time-out.
        flushBridge();
        m_clock->advance(2000);
        QTRY_VERIFY(fourth->done);
    }

    void noReadyClient()
    {
        auto none = request();
        QTRY_VERIFY(none->done);
        QVERIFY(none->error && ChromeBridgeErrors::is(*none->error, ChromeBridgeError::noConnectedExtension));
        QCOMPARE(none->error->description(), QStringLiteral("Chrome extension is not connected"));
        QCOMPARE(logged(QStringLiteral("[ChromeBridge] No ready client")), 0);

        connectExtension(QString());
        m_clock->advance(10); // a later connection is listed first
        connectExtension(QString());
        auto unintroduced = request();
        QTRY_VERIFY(unintroduced->done);
        QVERIFY(ChromeBridgeErrors::is(*unintroduced->error, ChromeBridgeError::noConnectedExtension));
        QVERIFY(log().contains(QRegularExpression(QStringLiteral(
            R"(^\[ChromeBridge\] No ready client\. Connected clients: [0-9A-F]{8}:unknown, [0-9A-F]{8}:unknown$)"))));
    }

    void requestMessage_data()
    {
        QTest::addColumn<double>("timeout");
        QTest::addColumn<qint64>("timeoutMs");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<std::optional<QString>>("instruction");
        const QString mode = QStringLiteral("instructionReply");
        QTest::addRow("2 s") << 2.0 << qint64(2000) << mode << std::optional<QString>();
        QTest::addRow("fractions cut") << 0.0015 << qint64(1) << mode << std::optional<QString>();
        QTest::addRow("longest time-out")
            << 1.0e7 << qint64(10'000'000'000) << mode << std::optional<QString>(QString());
        QTest::addRow("quotes and backslashes")
            << 2.0 << qint64(2000) << QStringLiteral("a\"b\\c/")
            << std::optional<QString>(QStringLiteral("say \"hi\" \\ / end"));
        QString controls;
        for (char16_t c = 0; c < 0x20; ++c)
            controls += QChar(c);
        controls += QChar(0x7f);
        QTest::addRow("control characters")
            << 2.0 << qint64(2000) << mode << std::optional<QString>(controls);
        QTest::addRow("other scripts")
            << 2.0 << qint64(2000) << mode
            << std::optional<QString>(QStringLiteral("回复他 é ß \u2028 \uFFFD \uFFFE 😀𝄞"));
        // High alone, low alone, high before a letter, a pair, low then high, high at the end.
        QString lone
            = QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b") + QChar(0xDC00) + QStringLiteral("c");
        lone += QChar(0xD83D) + QStringLiteral("x") + QChar(0xDBFF) + QChar(0xDFFF) + QChar(0xDC00)
            + QChar(0xD800);
        QTest::addRow("lone surrogates") << 2.0 << qint64(2000) << mode << std::optional<QString>(lone);
    }
    void requestMessage()
    {
        QFETCH(double, timeout);
        QFETCH(qint64, timeoutMs);
        QFETCH(QString, mode);
        QFETCH(std::optional<QString>, instruction);
        FakeChromeExtension *ext = connectExtension(QStringLiteral("dictra_chrome"));
        auto out = std::make_shared<Outcome>();
        collect(m_bridge->requestContext(mode, instruction, timeout), out);
        QTRY_COMPARE(ext->requests.size(), 1);
        const QString text = ext->texts.last();
        QVERIFY(!text.contains(QLatin1Char('\n')));
        const QJsonObject r = ext->requests.first();
        QCOMPARE(r.keys(), (QStringList { "instructionText", "mode", "requestId", "timeoutMs", "type" }));
        QCOMPARE(r.value(QStringLiteral("type")).toString(), QStringLiteral("getContext"));
        QCOMPARE(r.value(QStringLiteral("mode")).toString(), mode);
        QCOMPARE(r.value(QStringLiteral("instructionText")).toString(), instruction.value_or(QString()));
        QVERIFY(r.value(QStringLiteral("instructionText")).isString());
        QCOMPARE(r.value(QStringLiteral("timeoutMs")).toInteger(), timeoutMs);
        QVERIFY(QRegularExpression(
            QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                    .match(r.value(QStringLiteral("requestId")).toString())
                    .hasMatch());
        // Exactly what a compact JSON document of these members is.
        const QJsonObject expected {
            { QStringLiteral("type"), QStringLiteral("getContext") },
            { QStringLiteral("requestId"), r.value(QStringLiteral("requestId")) },
            { QStringLiteral("mode"), mode },
            { QStringLiteral("timeoutMs"), timeoutMs },
            { QStringLiteral("instructionText"), instruction.value_or(QString()) },
        };
        QCOMPARE(text, QString::fromUtf8(QJsonDocument(expected).toJson(QJsonDocument::Compact)));
        // The request reaches the extension before the bridge has set its time-out.
        flushBridge();
        m_clock->advance(qint64(timeout * 1000) + 1);
        QTRY_VERIFY(out->done);
    }

    void contextLifeCycle_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("description");
        QTest::addRow("refusal with a text") << "refuse:page not supported" << 1 << "page not supported";
        QTest::addRow("refusal without a text")
            << "refuse:" << 1 << "Chrome extension returned an invalid response";
        QTest::addRow("contextError") << "fail:tab closed" << 1 << "tab closed";
        QTest::addRow("time-out") << "timeout" << ChromeBridgeErrors::code(ChromeBridgeError::requestTimedOut)
                                  << "Chrome extension context request timed out";
        QTest::addRow("client disconnects")
            << "disconnect" << ChromeBridgeErrors::code(ChromeBridgeError::noConnectedExtension)
            << "Chrome extension is not connected";
        QTest::addRow("client goes stale")
            << "stale" << ChromeBridgeErrors::code(ChromeBridgeError::noConnectedExtension)
            << "Chrome extension is not connected";
        QTest::addRow("bridge stops") << "stop" << ChromeBridgeErrors::code(ChromeBridgeError::listenerFailed)
                                      << "Chrome bridge failed to start";
    }
    void contextLifeCycle()
    {
        QFETCH(QString, ending);
        QFETCH(int, code);
        QFETCH(QString, description);
        FakeChromeExtension *ext = connectExtension(QStringLiteral("dictra_chrome"));
        QSignalSpy posted(m_notifier.get(), &Notifier::posted);
        auto out = request(60.0);
        QTRY_COMPARE(ext->requests.size(), 1);
        // The request reaches the extension before the bridge has set its time-out: the clock
        // moves below only once it has.
        flushBridge();
        const QString id = ext->requests.first().value(QStringLiteral("requestId")).toString();
        if (ending.startsWith(QLatin1String("refuse:")))
            ext->refuse(id, ending.mid(7));
        else if (ending.startsWith(QLatin1String("fail:")))
            ext->fail(id, ending.mid(5));
        else if (ending == QLatin1String("timeout"))
            m_clock->advance(60000);
        else if (ending == QLatin1String("disconnect"))
            ext->close();
        else if (ending == QLatin1String("stale")) {
            m_clock->advance(46000);
            clients();
        } else if (ending == QLatin1String("stop"))
            m_bridge->stop();
        QTRY_VERIFY(out->done);
        QVERIFY(!out->snapshot);
        QVERIFY(out->error);
        QCOMPARE(out->error->domain(), Error::Domain::Bridge);
        QCOMPARE(out->error->code(), code);
        QCOMPARE(out->error->description(), description);

        flushBridge();
        if (ending == QLatin1String("stop")) {
            QCOMPARE(posted.size(), 0); // stopping posts nothing
            QVERIFY(!m_bridge->listeningPort());
            QTRY_VERIFY(ext->wasClosed());
        }
        // The bridge keeps serving.
        if (ending != QLatin1String("stop")) {
            FakeChromeExtension *next = connectExtension(QStringLiteral("dictra_chrome"));
            next->onRequest = [next](const QJsonObject &r) {
                next->answer(r.value(QStringLiteral("requestId")).toString());
            };
            if (!ext->wasClosed())
                ext->close();
            QTRY_COMPARE(clients().size(), 1);
            auto again = request();
            QTRY_VERIFY(again->done);
            QVERIFY(again->snapshot);
        }
    }

    // Requests waiting at once each end at their own time-out: one due sooner than an earlier
    // request, and one made while the wait for an answered request is still set.
    void overlappingTimeOuts()
    {
        FakeChromeExtension *ext = connectExtension(QStringLiteral("dictra_chrome"));
        auto longer = request(10.0);
        QTRY_COMPARE(ext->requests.size(), 1);
        auto sooner = request(2.0);
        QTRY_COMPARE(ext->requests.size(), 2);
        expectTimeOutIn(sooner, 2000);
        if (QTest::currentTestFailed())
            return;
        expectTimeOutIn(longer, 8000);
        if (QTest::currentTestFailed())
            return;

        // Answered in time, then another one a second later: the latter times out at its own
        // time, not at the first one's.
        auto answered = request(5.0);
        QTRY_COMPARE(ext->requests.size(), 3);
        ext->answer(ext->requests.last().value(QStringLiteral("requestId")).toString());
        QTRY_VERIFY(answered->done);
        QVERIFY(answered->snapshot);
        m_clock->advance(1000);
        auto next = request(5.0);
        QTRY_COMPARE(ext->requests.size(), 4);
        expectTimeOutIn(next, 5000);
    }

    void answerWithResult()
    {
        FakeChromeExtension *ext = connectExtension(
            QStringLiteral("dictra_chrome"), page(QStringLiteral("zhihu"), QStringLiteral("old")));
        auto out = request();
        QTRY_COMPARE(ext->requests.size(), 1);
        const QString id = ext->requests.first().value(QStringLiteral("requestId")).toString();
        m_clock->advance(1000);
        ext->answer(id,
            QJsonObject {
                { QStringLiteral("site"), QStringLiteral("news") },
                { QStringLiteral("version"), QStringLiteral("1.2.0") },
                { QStringLiteral("tab"),
                    QJsonObject { { QStringLiteral("title"), QStringLiteral("Tab title") },
                        { QStringLiteral("url"), QStringLiteral("https://news.example/a") } } },
            });
        QTRY_VERIFY(out->done);
        QVERIFY(out->snapshot);
        const ChromeWebContextSnapshot &s = *out->snapshot;
        QCOMPARE(s.site, QStringLiteral("news"));
        QCOMPARE(s.title, QStringLiteral("Tab title"));
        QCOMPARE(s.url, QStringLiteral("https://news.example/a"));
        QVERIFY(s.conversationKey.startsWith(QLatin1String("web:news:")));
        QCOMPARE(s.displaySubtitle, QStringLiteral("网页"));
        QCOMPARE(s.contextItems.size(), 1);
        QVERIFY(s.rawJSON.contains(QStringLiteral("\"url\" : \"https:\\/\\/news.example\\/a\"")));
        // The matched answer refreshed the client.
        const auto list = clients();
        QCOMPARE(list[0].version, QStringLiteral("1.2.0"));
        QCOMPARE(list[0].site, QStringLiteral("news"));
        QCOMPARE(list[0].lastSeenAt, m_clock->now());

        const QStringList lines = log();
        const QStringList blocks = lines.filter(QStringLiteral("[ChromeBridge] ╔"));
        QCOMPARE(blocks.size(), 1);
        const QStringList block = blocks.first().split(QLatin1Char('\n'));
        QCOMPARE(block.first(), QStringLiteral("[ChromeBridge] ╔══════════ Context result ══════════"));
        QCOMPARE(block.at(1),
            QStringLiteral("[ChromeBridge] site=news, key=") + s.conversationKey
                + QStringLiteral(", title=Tab title, subtitle=网页, url=https://news.example/a"));
        QCOMPARE(block.at(2), QStringLiteral("[ChromeBridge] {"));
        QCOMPARE(block.last(), QStringLiteral("[ChromeBridge] ╚════════════════════════════════════"));
        QCOMPARE(block.size(), s.rawJSON.split(QLatin1Char('\n')).size() + 3);
    }

    void rawJsonCut_data()
    {
        QTest::addColumn<int>("length");
        QTest::addRow("8000 kept whole") << 8000;
        QTest::addRow("8001 cut") << 8001;
    }
    void rawJsonCut()
    {
        QFETCH(int, length);
        FakeChromeExtension *ext = connectExtension(QStringLiteral("dictra_chrome"));
        auto out = request();
        QTRY_COMPARE(ext->requests.size(), 1);
        const QString id = ext->requests.first().value(QStringLiteral("requestId")).toString();
        // The answer as the bridge will see it, with an empty filler: its printed length.
        const QString filler = QStringLiteral("字");
        QJsonObject message { { QStringLiteral("type"), QStringLiteral("contextResult") },
            { QStringLiteral("requestId"), id }, { QStringLiteral("ok"), true },
            { QStringLiteral("pad"), QString() } };
        const qsizetype base = SortedJsonWriter::write(message).size();
        message.insert(QStringLiteral("pad"), filler.repeated(length - base));
        QCOMPARE(SortedJsonWriter::write(message).size(), length);
        ext->sendJson(message);
        QTRY_VERIFY(out->done);
        QVERIFY(out->snapshot);
        const QString full = SortedJsonWriter::write(message);
        if (length <= 8000)
            QCOMPARE(out->snapshot->rawJSON, full);
        else
            QCOMPARE(out->snapshot->rawJSON, full.left(8000) + QStringLiteral("\n... [truncated]"));
    }

    // One character of a million combining marks counts as one: the kept text is cut in bytes
    // too, before that character, and so is its log block.
    void rawJsonCutInBytes()
    {
        FakeChromeExtension *ext = connectExtension(QStringLiteral("dictra_chrome"));
        auto out = request();
        QTRY_COMPARE(ext->requests.size(), 1);
        const QString id = ext->requests.first().value(QStringLiteral("requestId")).toString();
        clearLog();
        const QString title = QStringLiteral("a") + QString(1000000, QChar(0x0301));
        ext->answer(id, QJsonObject { { QStringLiteral("title"), title } });
        QTRY_VERIFY_WITH_TIMEOUT(out->done, 30000);
        QVERIFY(out->snapshot);
        const QString &raw = out->snapshot->rawJSON;
        const QString cut = QStringLiteral("\n... [truncated]");
        QVERIFY(raw.endsWith(cut));
        QVERIFY2(raw.toUtf8().size() <= ChromeBridgeService::RawJsonByteLimit + cut.size(),
            qPrintable(QString::number(raw.toUtf8().size())));
        // Cut where the title begins: everything before it is kept.
        QVERIFY2(
            raw.chopped(cut.size()).endsWith(QStringLiteral("\"title\" : \"")), qPrintable(raw.right(100)));
        QTRY_COMPARE(logged(QStringLiteral("[ChromeBridge] ╔")), 1);
        const qsizetype bytes = log().filter(QStringLiteral("[ChromeBridge] ╔")).first().toUtf8().size();
        QVERIFY2(bytes < ChromeBridgeService::RawJsonByteLimit + 4096, qPrintable(QString::number(bytes)));
    }

    // What a page writes into its context items comes out of the bridge cut, so that what is
    // stored and drawn of it is bounded: a selection of one letter under 100,000 marks, a
    // megabyte of text beside the input, and a comment of a megabyte in a page's comment chain,
    // with an author and a time text as long.
    void pageTextsAreCutInTheSnapshot_data()
    {
        QTest::addColumn<QString>("site");
        QTest::addColumn<QJsonObject>("package");
        QTest::addColumn<QString>("itemId");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("time");
        QString words;
        while (words.size() < 1'000'000)
            words += QStringLiteral("a page of words ");
        const QString wordsCut = words.left(Text::PageBodyLimit) + QStringLiteral("…");
        const QString marks = QStringLiteral("e") + QString(100000, QChar(0x0301));
        const QString site = QStringLiteral("news");
        const QString generic = QStringLiteral("web:news:item:") + WebIdentity::stableHash(QString());
        QTest::addRow("a selection of one letter under marks")
            << site << QJsonObject { { QStringLiteral("selectedText"), marks } } << generic
            << QStringLiteral("e") + QString(Text::PageBodyUnitLimit - 1, QChar(0x0301)) + QStringLiteral("…")
            << site << QString();
        QTest::addRow("a megabyte beside the input")
            << site << QJsonObject { { QStringLiteral("nearbyInputContext"), words } } << generic << wordsCut
            << site << QString();
        const QJsonObject comment { { QStringLiteral("id"), QStringLiteral("c1") },
            { QStringLiteral("content"), words }, { QStringLiteral("author"), marks },
            { QStringLiteral("time"), QString(100000, QLatin1Char('9')) } };
        QTest::addRow("a comment, its author and its time")
            << QStringLiteral("zhihu")
            << QJsonObject { { QStringLiteral("question"), QJsonObject { { QStringLiteral("title"), "Q" } } },
                   { QStringLiteral("commentChain"), QJsonArray { comment } } }
            << QStringLiteral("zhihu:comment:c1") << wordsCut
            << QStringLiteral("e") + QString(Text::PeerFieldUnitLimit - 1, QChar(0x0301))
                + QStringLiteral("…")
            << QString(Text::PeerFieldLimit, QLatin1Char('9')) + QStringLiteral("…");
    }
    void pageTextsAreCutInTheSnapshot()
    {
        QFETCH(QString, site);
        QFETCH(QJsonObject, package);
        QFETCH(QString, itemId);
        QFETCH(QString, content);
        QFETCH(QString, sender);
        QFETCH(QString, time);
        FakeChromeExtension *ext = connectExtension(QStringLiteral("dictra_chrome"));
        auto out = request();
        QTRY_COMPARE(ext->requests.size(), 1);
        const QString id = ext->requests.first().value(QStringLiteral("requestId")).toString();
        ext->answer(id,
            QJsonObject { { QStringLiteral("site"), site },
                { QStringLiteral("result"),
                    QJsonObject { { QStringLiteral("contextPackage"), package } } } });
        QTRY_VERIFY_WITH_TIMEOUT(out->done, 30000);
        QVERIFY(out->snapshot);
        const QList<ConversationItem> &items = out->snapshot->contextItems;
        const auto item = std::find_if(
            items.cbegin(), items.cend(), [&itemId](const ConversationItem &i) { return i.id == itemId; });
        QVERIFY(item != items.cend());
        QCOMPARE(item->content, content);
        QCOMPARE(item->sender, sender);
        QCOMPARE(item->createdAtText.value_or(QString()), time);
    }

    // Lines of the widest fields the cut lets through (each field a run of escaped line
    // separators and one character of many combining marks) from 32 clients, of every kind a
    // client causes, add no more than the byte budget in any minute, wherever the minute begins:
    // a flood late in one interval spends the budget for the start of the next. The interval's
    // summary counts what was left out; a minute later the budget is there again.
    void peerLinesHaveAByteBudget()
    {
        const QString widest = QString(Log::PeerFieldLimit - 1, QChar(0x2028)) + QLatin1Char('a')
            + QString(Log::PeerFieldUnitLimit - Log::PeerFieldLimit, QChar(0x20D0));
        // As wide as a field can be in a line.
        QCOMPARE(Log::peerField(widest), Log::escapeControls(widest));
        const QJsonObject hello { { "type", "hello" }, { "client", widest }, { "site", widest },
            { "title", widest } };
        const QJsonObject other { { "type", widest }, { "client", widest }, { "requestId", widest },
            { "site", widest }, { "title", widest } };
        const QByteArray frames
            = maskedFrame(WebSocketFraming::Text, QJsonDocument(hello).toJson(QJsonDocument::Compact))
            + maskedFrame(WebSocketFraming::Text, QJsonDocument(other).toJson(QJsonDocument::Compact));
        const auto flood = [&] {
            QList<QTcpSocket *> held;
            for (int i = 0; i < ChromeBridgeService::MaxConnections; ++i) {
                held.append(rawUpgraded());
                held.last()->write(frames.repeated(4));
            }
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    const auto list = clients();
                    return list.size() == ChromeBridgeService::MaxConnections
                        && std::all_of(
                            list.cbegin(), list.cend(), [&](const auto &c) { return c.name == widest; });
                }(),
                30000);
            // Their last messages are read too: one more round trip behind them.
            for (QTcpSocket *socket : std::as_const(held))
                socket->write(maskedFrame(WebSocketFraming::Ping, "x"));
            QTRY_VERIFY_WITH_TIMEOUT(std::all_of(held.cbegin(), held.cend(),
                                         [](QTcpSocket *socket) { return socket->bytesAvailable() > 0; }),
                30000);
            for (QTcpSocket *socket : std::as_const(held))
                socket->abort();
            QTRY_COMPARE_WITH_TIMEOUT(clients().size(), 0, 30000);
        };
        // The peers' lines, without the summaries (lines of the bridge's own).
        const auto peerBytes = [&] {
            qsizetype bytes = loggedBytesOfSingleLines();
            for (const QString &line : log().filter(QStringLiteral("[ChromeBridge] Left out ")))
                bytes -= line.toUtf8().size() + 1;
            return bytes;
        };
        const auto expectSummary = [&] {
            QTRY_COMPARE(logged(QStringLiteral("[ChromeBridge] Left out ")), 1);
            const QString summary = log().filter(QStringLiteral("[ChromeBridge] Left out ")).first();
            QVERIFY2(summary.contains(QRegularExpression(
                         QStringLiteral("; \\d+ of them \\(\\d+ bytes\\) past the budget of %1 bytes$")
                             .arg(ChromeBridgeService::PeerLineByteBudget))),
                qPrintable(summary));
        };
        const qint64 budget = ChromeBridgeService::PeerLineByteBudget;

        // An interval begins with one short connection (whose lines are a minute old when the
        // next interval begins); 50 s later the flood spends the budget.
        clearLog();
        rawUpgraded()->abort();
        QTRY_COMPARE(logged(QStringLiteral("[ChromeBridge] Extension disconnected")), 1);
        m_clock->advance(50000);
        clearLog();
        flood();
        const qsizetype late = peerBytes();
        QVERIFY2(late <= budget, qPrintable(QString::number(late)));
        // The budget was what held them: without it the lines let through would be far more.
        QVERIFY2(late > budget - 10 * 1024, qPrintable(QString::number(late)));

        // 10 s later a new interval, with new line bounds, but the last minute's bytes are spent.
        m_clock->advance(10000);
        expectSummary();
        clearLog();
        flood();
        QVERIFY2(late + peerBytes() <= budget, qPrintable(QString::number(late + peerBytes())));

        // A minute after the first flood the budget is there again.
        m_clock->advance(60000);
        expectSummary();
        clearLog();
        flood();
        const qsizetype again = peerBytes();
        QVERIFY2(again <= budget && again > budget - 10 * 1024, qPrintable(QString::number(again)));
    }

    // A page's long comment chain is read the quick way: the snapshot is what the whole message
    // gives (its newest comments, as many as a page may bring), and a message with bad UTF-8 deep
    // in its chain is still dropped.
    void longCommentChain_data()
    {
        QTest::addColumn<bool>("broken");
        QTest::addRow("plain") << false;
        QTest::addRow("bad UTF-8 late in the chain") << true;
    }
    void longCommentChain()
    {
        QFETCH(bool, broken);
        QTcpSocket *socket = rawUpgraded();
        socket->write(
            maskedFrame(WebSocketFraming::Text, "{\"type\":\"hello\",\"client\":\"dictra_chrome\"}"));
        QTRY_COMPARE(clients().value(0).name, QStringLiteral("dictra_chrome"));
        auto out = request(2.0);
        QByteArray received;
        WebSocketFraming::ParseResult frame;
        QTRY_VERIFY((received += socket->readAll(), frame = WebSocketFraming::parseFrame(received),
            frame.state == WebSocketFraming::ParseResult::Complete));
        const QByteArray id
            = QJsonDocument::fromJson(frame.frame.payload).object().value("requestId").toString().toUtf8();

        QByteArray comments;
        for (int i = 0; i < 1500; ++i) {
            QByteArray content = "评论 " + QByteArray::number(i) + " 的内容，\\\"引号\\\" ";
            if (broken && i == 1400)
                content += "\xED\xA0\x80";
            comments += (i ? "," : "") + QByteArray("{\"id\":\"c") + QByteArray::number(i)
                + "\",\"content\":\"" + content.repeated(3) + "\",\"author\":\"用户" + QByteArray::number(i)
                + "\"}";
        }
        const QByteArray message = "{\"type\":\"contextResult\",\"requestId\":\"" + id
            + "\",\"ok\":true,\"site\":\"zhihu\",\"result\":{\"contextPackage\":{\"question\":{\"id\":\"1\","
              "\"title\":\"问题\"},"
              "\"commentChain\":["
            + comments + "]},\"replyTarget\":{\"type\":\"answerComment\"}}}";
        QVERIFY(message.size() > 128 * 1024);
        socket->write(maskedFrame(WebSocketFraming::Text, message));
        if (broken) {
            // Read past it: a ping behind it is answered, and the request is still waiting.
            const int updates = logged(QStringLiteral("[ChromeBridge] Client hello/update"));
            socket->write(
                maskedFrame(WebSocketFraming::Text, "{\"type\":\"ping\",\"client\":\"dictra_chrome\"}"));
            QTRY_COMPARE(logged(QStringLiteral("[ChromeBridge] Client hello/update")), updates + 1);
            flushBridge();
            QVERIFY(!out->done);
            m_clock->advance(2000);
            QTRY_VERIFY(out->done);
            QVERIFY(out->error && ChromeBridgeErrors::is(*out->error, ChromeBridgeError::requestTimedOut));
            return;
        }
        QTRY_VERIFY(out->done);
        QVERIFY(out->snapshot);
        const QJsonObject whole = QJsonDocument::fromJson(message).object();
        QVERIFY(!whole.isEmpty());
        QCOMPARE(out->snapshot->rawJSON, SortedJsonWriter::writeTruncated(whole, 8000));
        QCOMPARE(out->snapshot->contextItems.size(), WebIdentity::PageItemLimit);
        const WebConversationIdentity expected
            = WebIdentity::buildConversationIdentity(QStringLiteral("zhihu"), QString(), QString(),
                whole.value("result").toObject(), out->snapshot->contextItems.first().capturedAt);
        QCOMPARE(out->snapshot->conversationKey, expected.key);
        QCOMPARE(out->snapshot->targetItemID, expected.targetItemID);
        QVERIFY(out->snapshot->contextItems == expected.items);
    }

    void lateAndForeignAnswersIgnored()
    {
        FakeChromeExtension *asked = connectExtension(QStringLiteral("dictra_chrome_content"));
        FakeChromeExtension *other = connectExtension(QStringLiteral("dictra_chrome"));
        auto out = request(2.0);
        QTRY_COMPARE(asked->requests.size(), 1);
        const QString id = asked->requests.first().value(QStringLiteral("requestId")).toString();

        // Another client answering the same id changes nothing.
        other->answer(id);
        QTRY_COMPARE(
            logged(QStringLiteral("[ChromeBridge] ← contextResult ignored client=unknown, requestId=") + id),
            1);
        flushBridge();
        QVERIFY(!out->done);

        m_clock->advance(2000);
        QTRY_VERIFY(out->done);
        QVERIFY(ChromeBridgeErrors::is(*out->error, ChromeBridgeError::requestTimedOut));

        // The late answer is logged as ignored and does not refresh the client.
        m_clock->advance(5000);
        const int updates = logged(QStringLiteral("[ChromeBridge] Client hello/update"));
        asked->answer(id,
            QJsonObject { { QStringLiteral("client"), QStringLiteral("dictra_chrome_content") },
                { QStringLiteral("site"), QStringLiteral("zhihu") } });
        QTRY_COMPARE(
            logged(QStringLiteral(
                       "[ChromeBridge] ← contextResult ignored client=dictra_chrome_content, requestId=")
                + id + QStringLiteral(", site=zhihu, title=")),
            1);
        QCOMPARE(logged(QStringLiteral("[ChromeBridge] Client hello/update")), updates);
        for (const auto &client : clients()) {
            if (client.name == QLatin1String("dictra_chrome_content"))
                QVERIFY(client.lastSeenAt < m_clock->now());
        }
    }

    // Callers on two threads of their own ask at once while the extension answers out of order
    // and a preferred client comes and goes: every request reaches one client whole, gets its
    // own answer or its own error, and is logged as sent before its answer.
    void concurrentCallersAndAClientComingAndGoing()
    {
        FakeChromeExtension *steady = connectExtension(QStringLiteral("dictra_chrome"));
        QList<QJsonObject> held;
        const auto answerHeld = [&held, steady] {
            // The latest first.
            while (!held.isEmpty()) {
                const QJsonObject r = held.takeLast();
                const QString id = r.value(QStringLiteral("requestId")).toString();
                const QString tag = r.value(QStringLiteral("instructionText")).toString();
                if (tag.endsWith(QLatin1String("-refuse")))
                    steady->refuse(id, tag);
                else
                    steady->answer(id, QJsonObject { { QStringLiteral("title"), tag } });
            }
        };
        steady->onRequest = [&held, &answerHeld](const QJsonObject &r) {
            held.append(r);
            if (held.size() >= 3)
                answerHeld();
        };

        CallerThread first(m_bridge.get(), QStringLiteral("a"), 4, 30);
        CallerThread second(m_bridge.get(), QStringLiteral("b"), 4, 30);
        // The client preferred over the steady one: it never answers, and leaves once it has
        // been asked or after a short while.
        std::vector<FakeChromeExtension *> comers;
        const auto comerCount = [this] {
            int n = 0;
            for (const auto &client : clients())
                n += client.name == QLatin1String("dictra_chrome_content") ? 1 : 0;
            return n;
        };
        while (!(first.finished() && second.finished()) && comers.size() < 15) {
            m_extensions.push_back(std::make_unique<FakeChromeExtension>());
            FakeChromeExtension *comer = m_extensions.back().get();
            comers.push_back(comer);
            comer->open(port());
            QTRY_VERIFY(comer->isConnected());
            comer->sendHello(QStringLiteral("dictra_chrome_content"));
            QTRY_COMPARE(comerCount(), 1);
            QElapsedTimer stay;
            stay.start();
            while (comer->requests.size() < 2 && stay.elapsed() < 50
                && !(first.finished() && second.finished())) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                answerHeld();
            }
            comer->close();
            QTRY_COMPARE(comerCount(), 0);
            answerHeld();
        }
        QTRY_VERIFY_WITH_TIMEOUT((answerHeld(), first.finished() && second.finished()), 60000);
        QVERIFY(steady->isConnected());

        // Which client each request reached; each reached one at most, once, whole.
        QHash<QString, QString> requestIds; // tag -> request id
        QHash<QString, int> reachedComer; // tag -> the comer's index
        QSet<QString> reachedSteady;
        const auto take = [&requestIds](FakeChromeExtension *ext) {
            QStringList tags;
            for (const QString &text : std::as_const(ext->texts)) {
                const QJsonObject r = QJsonDocument::fromJson(text.toUtf8()).object();
                [&] {
                    QCOMPARE(r.value(QStringLiteral("type")).toString(), QStringLiteral("getContext"));
                    QCOMPARE(r.keys(),
                        (QStringList { "instructionText", "mode", "requestId", "timeoutMs", "type" }));
                }();
                const QString tag = r.value(QStringLiteral("instructionText")).toString();
                [&] { QVERIFY2(!requestIds.contains(tag), qPrintable(tag)); }();
                requestIds.insert(tag, r.value(QStringLiteral("requestId")).toString());
                tags.append(tag);
            }
            return tags;
        };
        for (const QString &tag : take(steady))
            reachedSteady.insert(tag);
        for (size_t i = 0; i < comers.size(); ++i) {
            for (const QString &tag : take(comers[i]))
                reachedComer.insert(tag, int(i));
        }
        QVERIFY(!reachedSteady.isEmpty());
        QVERIFY(!reachedComer.isEmpty());

        auto results = first.results();
        results.insert(second.results());
        QCOMPARE(results.size(), 240);
        for (auto it = results.cbegin(); it != results.cend(); ++it) {
            const QString &tag = it.key();
            const CallerThread::Result &result = it.value();
            if (reachedSteady.contains(tag) && tag.endsWith(QLatin1String("-refuse"))) {
                QVERIFY2(result.error && result.error->code() == ChromeBridgeErrors::ExtensionFailureCode,
                    qPrintable(tag));
                QCOMPARE(result.error->description(), tag);
            } else if (reachedSteady.contains(tag)) {
                QVERIFY2(result.snapshot, qPrintable(tag));
                QCOMPARE(result.snapshot->title, tag);
            } else {
                // Asked of a client that left without answering, or of one already leaving.
                QVERIFY2(result.error
                        && ChromeBridgeErrors::is(*result.error, ChromeBridgeError::noConnectedExtension),
                    qPrintable(tag));
            }
        }

        // Each request line comes once, names the client asked, and comes before the answer's
        // block or the line of its client's leaving. A caller has its answer before the block
        // is written.
        qsizetype answered = 0;
        for (const QString &tag : std::as_const(reachedSteady))
            answered += tag.endsWith(QLatin1String("-refuse")) ? 0 : 1;
        QTRY_COMPARE(log().filter(QStringLiteral("[ChromeBridge] ╔")).size(), answered);
        const QStringList lines = log();
        QList<qsizetype> comerGone;
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (lines[i].startsWith(QLatin1String("[ChromeBridge] Extension disconnected"))
                && lines[i].endsWith(QLatin1String("client=dictra_chrome_content")))
                comerGone.append(i);
        }
        QCOMPARE(comerGone.size(), qsizetype(comers.size()));
        for (auto it = requestIds.cbegin(); it != requestIds.cend(); ++it) {
            const QString &tag = it.key();
            // The steady client's title is the tag it answered last.
            const QString line = QStringLiteral("[ChromeBridge] → getContext requestId=") + it.value()
                + QStringLiteral(", mode=autoReply, client=")
                + (reachedSteady.contains(tag) ? QStringLiteral("dictra_chrome")
                                               : QStringLiteral("dictra_chrome_content"))
                + QStringLiteral(", site=, title=");
            qsizetype sentAt = -1;
            for (qsizetype i = 0; i < lines.size(); ++i) {
                if (lines[i].startsWith(line)) {
                    QVERIFY2(sentAt < 0, qPrintable(tag));
                    sentAt = i;
                }
            }
            QVERIFY2(sentAt >= 0, qPrintable(tag));
            if (reachedComer.contains(tag)) {
                QVERIFY2(sentAt < comerGone[reachedComer.value(tag)], qPrintable(tag));
            } else if (!tag.endsWith(QLatin1String("-refuse"))) {
                qsizetype answeredAt = -1;
                for (qsizetype i = 0; i < lines.size() && answeredAt < 0; ++i) {
                    if (lines[i].startsWith(QStringLiteral("[ChromeBridge] ╔"))
                        && lines[i].contains(it.value()))
                        answeredAt = i;
                }
                QVERIFY2(sentAt < answeredAt,
                    qPrintable(tag + QStringLiteral(" sent at line ") + QString::number(sentAt)
                        + QStringLiteral(", answered at line ") + QString::number(answeredAt)));
            }
        }
    }

    // Requests made faster than the client reads them: whatever the socket does not take at once
    // follows before the next frame, and every request reaches the client whole and in order.
    void requestsToASlowReaderStayWhole()
    {
        FakeChromeExtension *ext = connectExtension(QStringLiteral("dictra_chrome"));
        // The first sets the shared wait; the rest may go out on this thread.
        auto opening = request(60.0);
        QTRY_COMPARE(ext->requests.size(), 1);
        ext->answer(ext->requests.first().value(QStringLiteral("requestId")).toString());
        QTRY_VERIFY(opening->done);
        // Made without this thread reading in between: the socket's buffers fill up.
        const QString filler(50000, QLatin1Char('x'));
        std::vector<std::shared_ptr<Outcome>> outs;
        for (int i = 0; i < 300; ++i) {
            outs.push_back(std::make_shared<Outcome>());
            collect(m_bridge->requestContext(QStringLiteral("autoReply"), QString::number(i) + filler, 60.0),
                outs.back());
        }
        ext->onRequest = [ext](const QJsonObject &r) {
            ext->answer(r.value(QStringLiteral("requestId")).toString(),
                QJsonObject { { QStringLiteral("title"),
                    r.value(QStringLiteral("instructionText")).toString().chopped(50000) } });
        };
        QTRY_COMPARE_WITH_TIMEOUT(ext->requests.size(), 301, 60000);
        for (int i = 0; i < 300; ++i)
            QCOMPARE(ext->requests.at(i + 1).value(QStringLiteral("instructionText")).toString(),
                QString::number(i) + filler);
        for (int i = 0; i < 300; ++i) {
            QTRY_VERIFY_WITH_TIMEOUT(outs[i]->done, 30000);
            QVERIFY(outs[i]->snapshot);
            QCOMPARE(outs[i]->snapshot->title, QString::number(i));
        }
        QVERIFY(ext->isConnected());
    }

    void statusNotifications()
    {
        QSignalSpy posted(m_notifier.get(), &Notifier::posted);
        FakeChromeExtension *ext = connectExtension(QString());
        flushBridge();
        QCOMPARE(posted.size(), 0); // a new connection posts nothing
        ext->sendHello(QStringLiteral("dictra_chrome"));
        QTRY_COMPARE(posted.size(), 1);
        QCOMPARE(posted.first().at(0).toString(), QStringLiteral("dictra.chromeBridgeClientStatusChanged"));
        ext->sendPing(QStringLiteral("dictra_chrome"));
        QTRY_COMPARE(posted.size(), 2);
        QTRY_COMPARE(ext->texts.count(QStringLiteral("{\"type\":\"pong\"}")), 1);
        ext->sendJson(QJsonObject { { QStringLiteral("type"), QStringLiteral("surprise") } });
        ext->sendJson(QJsonObject { { QStringLiteral("kind"), QStringLiteral("no type") } });
        ext->socket().sendTextMessage(QStringLiteral("[1,2]"));
        ext->socket().sendTextMessage(QStringLiteral("not json"));
        QTRY_COMPARE(logged(QStringLiteral(
                         "[ChromeBridge] ← surprise ignored client=unknown, requestId=-, site=, title=")),
            1);
        ext->close();
        QTRY_COMPARE(posted.size(), 3);
        QVERIFY(log().contains(QRegularExpression(QStringLiteral(
            R"(^\[ChromeBridge\] Extension disconnected id=[0-9A-F-]{36}, client=dictra_chrome$)"))));
        // Text that is not a JSON object with a "type" is dropped without a line.
        QCOMPARE(log().filter(QStringLiteral(" ignored ")).size(), 1);
    }

    void displayName_data()
    {
        QTest::addColumn<QString>("displayTitle");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("site");
        QTest::addColumn<QString>("name");
        QTest::addRow("display title") << "D"
                                       << "T"
                                       << "S"
                                       << "D";
        QTest::addRow("page title") << ""
                                    << "T"
                                    << "S"
                                    << "T";
        QTest::addRow("site") << ""
                              << ""
                              << "S"
                              << "S";
        QTest::addRow("nothing") << ""
                                 << ""
                                 << ""
                                 << "Chrome";
        QTest::addRow("blank is not empty") << " "
                                            << "T"
                                            << "S"
                                            << " ";
        // A page chose these: cut at the bound of every peer's field.
        QTest::addRow("long page title") << "" << QString(200, QLatin1Char('t')) << "S"
                                         << QString(120, QLatin1Char('t')) + QStringLiteral("…");
        QTest::addRow("a letter under many marks")
            << QStringLiteral("e") + QString(1000, QChar(0x0301)) << "T"
            << "S" << QStringLiteral("e") + QString(479, QChar(0x0301)) + QStringLiteral("…");
    }
    void displayName()
    {
        QFETCH(QString, displayTitle);
        QFETCH(QString, title);
        QFETCH(QString, site);
        QFETCH(QString, name);
        ChromeWebContextSnapshot s;
        s.displayTitle = displayTitle;
        s.title = title;
        s.site = site;
        QCOMPARE(s.displayName(), name);
    }
};

QTEST_GUILESS_MAIN(tst_ChromeBridgeService)
#include "tst_ChromeBridgeService.moc"
