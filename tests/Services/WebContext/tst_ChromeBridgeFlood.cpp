#include "ChromeBridgeFixture.h"
#include "Services/WebContext/LoopbackPeers.h"
#include "Services/WebContext/WebSocketFraming.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <functional>
#include <new>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What a peer in a child process saw of its upgrade: the bridge's 101 answer, a close without
// a byte, or something else.
enum class PeerSaw { Upgraded, ClosedSilently, Other, NoSwitch };

// Forks a child that, as the account `uid` when given (this one otherwise), connects to the
// bridge, sends the extension's upgrade request and reports what came back. The child makes
// only system calls: the fork copied one thread of a process with several.
PeerSaw upgradeFromAccount(quint16 port, std::optional<uid_t> uid)
{
    const QByteArray request = FakeChromeExtension::upgradeRequest(port);
    const char *const data = request.constData();
    const size_t size = size_t(request.size());
    const pid_t child = ::fork();
    if (child == 0) {
        // The account's own groups: none besides its primary one.
        if (uid
            && (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, *uid, *uid, *uid) != 0
                || ::syscall(SYS_setresuid, *uid, *uid, *uid) != 0))
            ::_exit(int(PeerSaw::NoSwitch));
        // Made after the switch: a socket belongs to the account that makes it.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
            || ::write(fd, data, size) != ssize_t(size))
            ::_exit(int(PeerSaw::Other));
        char answer[64] = {};
        size_t got = 0;
        pollfd readable { fd, POLLIN, 0 };
        while (::poll(&readable, 1, 60000) > 0) {
            const ssize_t n = ::read(fd, answer + got, sizeof answer - 1 - got);
            if (n <= 0)
                ::_exit(int(got == 0 ? PeerSaw::ClosedSilently : PeerSaw::Other));
            got += size_t(n);
            static constexpr char switching[] = "HTTP/1.1 101 ";
            if (got >= sizeof switching - 1) {
                size_t same = 0;
                while (same < sizeof switching - 1 && answer[same] == switching[same])
                    ++same;
                ::_exit(int(same == sizeof switching - 1 ? PeerSaw::Upgraded : PeerSaw::Other));
            }
        }
        ::_exit(int(PeerSaw::Other));
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return PeerSaw::Other;
    return PeerSaw(WEXITSTATUS(status));
}

// Child processes that share a block of memory (a `Shared`) with the test: each runs its body,
// which never returns and makes only system calls (the fork copied one thread of a process with
// several). They die with the test however it ends, and are killed and reaped when this goes.
template <class Shared> class ChildProcesses
{
public:
    ChildProcesses()
    {
        void *block
            = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (block != MAP_FAILED)
            m_shared = new (block) Shared;
    }
    ~ChildProcesses()
    {
        for (const pid_t child : m_children)
            ::kill(child, SIGKILL);
        for (const pid_t child : m_children)
            ::waitpid(child, nullptr, 0);
        if (m_shared)
            ::munmap(m_shared, sizeof(Shared));
    }
    ChildProcesses(const ChildProcesses &) = delete;
    ChildProcesses &operator=(const ChildProcesses &) = delete;

    template <class Body> void start(Body body)
    {
        if (!m_shared)
            return;
        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child == 0) {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
                ::_exit(1);
            body(*m_shared);
            ::_exit(1);
        }
        if (child > 0)
            m_children.push_back(child);
    }

    // None until the block is mapped.
    Shared *shared() const { return m_shared; }
    int count() const { return int(m_children.size()); }

private:
    Shared *m_shared = nullptr;
    std::vector<pid_t> m_children;
};

// Processes that connect to the bridge as fast as they can, as the account `uid` when given (this
// one otherwise): each connection is closed at once, or, when the peer waits, once the bridge has
// closed it or 0.7 s have passed (a bridge slower than that finds ever more of them waiting); a
// peer that waits may first close its own end for sending (its socket is then no longer live).
// Every connection made is counted.
class ConnectionFlood
{
public:
    enum class Peer { ClosesAtOnce, WaitsForTheBridge, HalfClosesAndWaits };

    ConnectionFlood(quint16 port, int processes, std::optional<uid_t> uid, Peer peer)
    {
        for (int i = 0; i < processes; ++i)
            m_processes.start([port, uid, peer](Shared &shared) { run(shared, port, uid, peer); });
    }

    bool started() const { return m_processes.shared() && m_processes.count() > 0; }
    quint64 connections() const { return started() ? m_processes.shared()->connections.load() : 0; }
    bool switchFailed() const { return started() && m_processes.shared()->switchFailed.load(); }

private:
    struct Shared
    {
        std::atomic<quint64> connections { 0 };
        std::atomic<bool> switchFailed { false };
    };

    [[noreturn]] static void run(Shared &shared, quint16 port, std::optional<uid_t> uid, Peer peer)
    {
        if (uid
            && (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, *uid, *uid, *uid) != 0
                || ::syscall(SYS_setresuid, *uid, *uid, *uid) != 0)) {
            shared.switchFailed = true;
            ::_exit(1);
        }
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (;;) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                continue;
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
                ++shared.connections;
                if (peer == Peer::HalfClosesAndWaits)
                    ::shutdown(fd, SHUT_WR);
                if (peer != Peer::ClosesAtOnce) {
                    pollfd readable { fd, POLLIN, 0 };
                    ::poll(&readable, 1, 700);
                }
            }
            ::close(fd);
        }
    }

    ChildProcesses<Shared> m_processes;
};

// Established loopback connections that processes of this account hold, both ends, so that the
// system's socket tables list two live entries for each (as another program with many open
// connections would); the processes make them at once and hold them until it goes.
class HeldConnections
{
public:
    static constexpr int PerProcess = 1000;

    explicit HeldConnections(int connections)
    {
        for (int made = 0; made < connections; made += PerProcess) {
            const int count = std::min(PerProcess, connections - made);
            m_processes.start([count](Shared &shared) { run(shared, count); });
        }
    }

    // Every process has made all it could: the number made.
    std::optional<int> made() const
    {
        const Shared *shared = m_processes.shared();
        if (!shared || shared->finished.load() < m_processes.count())
            return std::nullopt;
        return shared->connections.load();
    }

private:
    struct Shared
    {
        std::atomic<int> connections { 0 };
        std::atomic<int> finished { 0 };
    };

    [[noreturn]] static void run(Shared &shared, int count)
    {
        // Two descriptors a connection, and the listener.
        rlimit files {};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener >= 0
            && ::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
            && ::listen(listener, 64) == 0
            && ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) == 0) {
            // Reset when the process ends, both ends: connections closed the ordinary way would
            // stay listed (time-wait) for a minute after.
            const linger reset { 1, 0 };
            for (int i = 0; i < count; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) != 0
                    || ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
                    break;
                const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted < 0 || ::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) != 0)
                    break;
                ++shared.connections;
            }
        }
        ++shared.finished;
        for (;;)
            ::pause();
    }

    ChildProcesses<Shared> m_processes;
};

// Runs this thread's events until `done` holds, sleeping only until the next event comes: the
// pauses of a poll would add to every time measured. False once `boundMs` have passed.
bool runUntil(const std::function<bool()> &done, qint64 boundMs = 30000)
{
    QElapsedTimer waited;
    waited.start();
    QTimer wake; // to see the bound pass while nothing happens
    wake.start(100);
    while (!done()) {
        if (waited.elapsed() > boundMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace

Q_DECLARE_METATYPE(ConnectionFlood::Peer)

class tst_ChromeBridgeFlood : public ChromeBridgeFixture
{
    Q_OBJECT

private Q_SLOTS:
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    // Every account on the machine reaches the loopback port; only the user's own is served. A
    // peer of another account ("nobody") is closed at once without a byte, becomes no client and
    // takes nobody's place; one line a minute says so. The same peer of this account is
    // upgraded.
    void anotherAccountIsRefused()
    {
        if (::geteuid() != 0)
            QSKIP("switching a child to another account needs root; this test runs as another user");
        FakeChromeExtension *extension = connectExtension(QStringLiteral("dictra_chrome_content"));
        clearLog();
        const uid_t nobody = 65534;
        const PeerSaw first = upgradeFromAccount(port(), nobody);
        if (first == PeerSaw::NoSwitch)
            QSKIP("the system does not let this root switch to uid 65534 (a user namespace without it)");
        QCOMPARE(first, PeerSaw::ClosedSilently);
        QCOMPARE(upgradeFromAccount(port(), nobody), PeerSaw::ClosedSilently);
        QCOMPARE(clients().size(), 1);
        QVERIFY(extension->isConnected());
        QCOMPARE(log(),
            QStringList { QStringLiteral("[ChromeBridge] Connection refused: the peer's socket belongs to "
                                         "another account (uid 65534)") });

        QCOMPARE(upgradeFromAccount(port(), std::nullopt), PeerSaw::Upgraded);
        m_clock->advance(ChromeBridgeService::RepeatedLineIntervalMs);
        QTRY_COMPARE(
            logged(QStringLiteral("[ChromeBridge] Left out 1 lines of the last 60 s: refused 1")), 1);
    }

    // 200 connections that never finish their upgrade: at most the cap is open at once, the
    // rest are refused at accept, and the deadline closes the others; then a real extension
    // is served.
    void halfOpenUpgradesAreBounded()
    {
        const QByteArray partial = "GET /chrome-bridge HTTP/1.1\r\nHost: 127.0.0.1:1\r\n";
        QList<QTcpSocket *> sockets;
        for (int i = 0; i < 200; ++i) {
            m_sockets.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket *socket = m_sockets.back().get();
            socket->setProxy(QNetworkProxy::NoProxy);
            socket->connectToHost(QHostAddress::LocalHost, port());
            socket->write(partial);
            sockets.append(socket);
        }
        auto open = [&] {
            return int(std::count_if(sockets.cbegin(), sockets.cend(),
                [](QTcpSocket *s) { return s->state() != QAbstractSocket::UnconnectedState; }));
        };
        QTRY_COMPARE_WITH_TIMEOUT(open(), ChromeBridgeService::MaxConnections, 20000);
        m_clock->advance(ChromeBridgeService::UpgradeTimeoutMs - 1);
        flushBridge();
        QCOMPARE(open(), ChromeBridgeService::MaxConnections);
        m_clock->advance(1);
        QTRY_COMPARE_WITH_TIMEOUT(open(), 0, 20000);
        QCOMPARE(logged(QStringLiteral("[ChromeBridge] Handshake read failed: ")),
            std::min(ChromeBridgeService::MaxConnections, ChromeBridgeService::KindLineBurst));
        FakeChromeExtension *ext = connectExtension(QStringLiteral("dictra_chrome"));
        QVERIFY(ext->isConnected());
        QCOMPARE(clients().size(), 1);
    }

    // A peer that opens a new connection for every line gets no fresh allowance with each:
    // 1,000 connections, each saying hello with long texts that change every time, leave a few
    // short lines of each kind and, once the interval is over, one line with the count.
    void aConnectionPerLineKeepsTheLogSmall()
    {
        const int connections = 1000;
        const QString filler(20000, QLatin1Char('t'));
        clearLog();
        const int upgraded = FakeChromeExtension::connectionPerLine(port(), connections, [&filler](int i) {
            const QJsonObject hello { { "type", "hello" }, { "client", QStringLiteral("dictra_chrome") },
                { "site", QString(QString::number(i) + filler) },
                { "title", QString(QString::number(i) + filler) },
                { "url", QString(QString::number(i) + filler) } };
            return QJsonDocument(hello).toJson(QJsonDocument::Compact);
        });
        QCOMPARE(upgraded, connections);
        QTRY_COMPARE_WITH_TIMEOUT(clients().size(), 0, 30000);
        // Each kind within its bound, across all connections, and all of them together too.
        for (const QString &kind : { QStringLiteral("Handshake request"),
                 QStringLiteral("Extension connected"), QStringLiteral("← hello"),
                 QStringLiteral("Client hello/update"), QStringLiteral("Extension disconnected") })
            QVERIFY2(logged(QStringLiteral("[ChromeBridge] ") + kind) <= ChromeBridgeService::KindLineBurst,
                qPrintable(kind));
        QVERIFY(log().size() <= ChromeBridgeService::RepeatedLineTotalBurst);
        const qsizetype bytes = loggedBytesOfSingleLines();
        QVERIFY2(bytes < 64 * 1024, qPrintable(QString::number(bytes)));

        m_clock->advance(ChromeBridgeService::RepeatedLineIntervalMs);
        QTRY_COMPARE(logged(QStringLiteral("[ChromeBridge] Left out ")), 1);
        const QString summary = log().filter(QStringLiteral("[ChromeBridge] Left out ")).first();
        const QRegularExpressionMatch counted = QRegularExpression(
            QStringLiteral("^\\[ChromeBridge\\] Left out (\\d+) lines of the last 60 s: .*handshake (\\d+)"))
                                                    .match(summary);
        QVERIFY2(counted.hasMatch(), qPrintable(summary));
        QCOMPARE(counted.captured(2).toInt(),
            connections - logged(QStringLiteral("[ChromeBridge] Handshake request")));
    }

    // With every slot held, a newcomer gets in: the connection idle longest among those that
    // never named their client goes first, and only when every client has named itself the one
    // idle longest of all. Each eviction closes exactly one peer, and the lines saying so stay
    // few however many newcomers come.
    void fullSlotsMakeRoomForANewcomer_data()
    {
        QTest::addColumn<int>("introduced"); // how many of the first connections send a hello
        QTest::addColumn<int>("refreshed"); // this one pings again just before the newcomer
        QTest::addColumn<int>("closed"); // the one that must go
        QTest::addRow("silent ones go first") << 10 << 0 << 10;
        QTest::addRow("a silent one that spoke again stays") << 10 << 10 << 11;
        QTest::addRow("all introduced: the one idle longest")
            << ChromeBridgeService::MaxConnections << 0 << 1;
    }
    void fullSlotsMakeRoomForANewcomer()
    {
        QFETCH(int, introduced);
        QFETCH(int, refreshed);
        QFETCH(int, closed);
        const QByteArray hello
            = maskedFrame(WebSocketFraming::Text, R"({"type":"hello","client":"dictra_chrome"})");
        QList<QTcpSocket *> held;
        for (int i = 0; i < ChromeBridgeService::MaxConnections; ++i) {
            held.append(rawUpgraded());
            if (i < introduced) {
                held.last()->write(hello);
                // Taken before the clock moves on: each connection was last active at a time of
                // its own, so which is idle longest is never a tie.
                QTRY_COMPARE(namedClients(QStringLiteral("dictra_chrome")), i + 1);
            }
            m_clock->advance(10);
        }
        QTRY_COMPARE(
            ChromeBridgeService::MaxConnections - namedClients(QStringLiteral("unknown")), introduced);
        // Bytes of any kind count as activity, a WebSocket ping as much as a message.
        held[refreshed]->write(maskedFrame(WebSocketFraming::Ping, "x"));
        QTRY_VERIFY(held[refreshed]->bytesAvailable() > 0);
        m_clock->advance(10);

        FakeChromeExtension *newcomer = connectExtension(QStringLiteral("dictra_chrome_content"));
        QVERIFY(newcomer->isConnected());
        QTRY_COMPARE(held[closed]->state(), QAbstractSocket::UnconnectedState);
        flushBridge();
        for (int i = 0; i < held.size(); ++i)
            QVERIFY2(i == closed || held[i]->state() == QAbstractSocket::ConnectedState,
                qPrintable(QString::number(i)));
        QCOMPARE(logged(QStringLiteral("[ChromeBridge] All %1 connection slots are taken; closing ")
                            .arg(ChromeBridgeService::MaxConnections)),
            1);

        // A stream of newcomers: every one gets in, the log says so a few times only.
        for (int i = 0; i < 20; ++i)
            rawUpgraded();
        QCOMPARE(logged(QStringLiteral("[ChromeBridge] All %1 connection slots are taken")
                            .arg(ChromeBridgeService::MaxConnections)),
            ChromeBridgeService::SlotLineBurst);
    }

    // The extension in use keeps its slot while chattier clients come and go: the client that
    // answered the last request, or the one a request would go to, idle all the while, is never
    // the one that makes room while another introduced client can.
    void theExtensionInUseKeepsItsSlot_data()
    {
        QTest::addColumn<bool>("answered"); // it answered a request; else a request would go to it
        QTest::addRow("it answered the last request") << true;
        QTest::addRow("a request would go to it") << false;
    }
    void theExtensionInUseKeepsItsSlot()
    {
        QFETCH(bool, answered);
        FakeChromeExtension *inUse = connectExtension(QStringLiteral("dictra_chrome_content"));
        if (answered) {
            inUse->onRequest = [inUse](const QJsonObject &r) {
                inUse->answer(r.value(QStringLiteral("requestId")).toString());
            };
            auto out = request();
            QTRY_VERIFY(out->done);
            QVERIFY(out->snapshot);
        }
        // Having answered, it is spared even when the others outrank it as they chatter on.
        const QString others
            = answered ? QStringLiteral("dictra_chrome_content") : QStringLiteral("dictra_chrome");
        const QByteArray hello = maskedFrame(
            WebSocketFraming::Text, QStringLiteral(R"({"type":"hello","client":"%1"})").arg(others).toUtf8());
        const QByteArray ping = maskedFrame(
            WebSocketFraming::Text, QStringLiteral(R"({"type":"ping","client":"%1"})").arg(others).toUtf8());
        QList<QTcpSocket *> chatty;
        const auto newcomer = [&] {
            m_clock->advance(10);
            QTcpSocket *socket = rawUpgraded();
            socket->write(hello);
            chatty.append(socket);
        };
        for (int i = 1; i < ChromeBridgeService::MaxConnections; ++i)
            newcomer();
        QTRY_COMPARE(namedClients(others), ChromeBridgeService::MaxConnections - (answered ? 0 : 1));
        for (int round = 0; round < 31; ++round) {
            for (QTcpSocket *socket : std::as_const(chatty)) {
                if (socket->state() == QAbstractSocket::ConnectedState)
                    socket->write(ping);
            }
            flushBridge();
            newcomer();
        }
        QTRY_COMPARE(namedClients(others), ChromeBridgeService::MaxConnections - (answered ? 0 : 1));
        // Each newcomer pushed out one of the chatty ones; the extension in use, had it been
        // closed, would have heard so before the last of them.
        const auto closed = [&chatty] {
            return int(std::count_if(chatty.cbegin(), chatty.cend(),
                [](QTcpSocket *s) { return s->state() == QAbstractSocket::UnconnectedState; }));
        };
        QTRY_COMPARE_WITH_TIMEOUT(closed(), 31, 20000);
        QVERIFY(inUse->isConnected());
        QVERIFY(!inUse->wasClosed());
    }

    // Squatters that hold every other slot and chatter (a new one every period, each pinging
    // every period), whatever name they give, never push out the extension that connected first
    // and is idle all the while (a ping every 20 s): it stays connected throughout. It is the one
    // asked unless the squatters' name ranks as high as its own or higher: then the squatter
    // seen most recently is.
    void squattersKeepAnIdleFirstClient_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("squatters"); // null: they never name themselves
        QTest::addColumn<int>("periodMs");
        const QString content = QStringLiteral("dictra_chrome_content");
        const QString chrome = QStringLiteral("dictra_chrome");
        QTest::addRow("its own name, every 0.5 s") << content << content << 500;
        QTest::addRow("its own name, every 0.1 s") << content << content << 100;
        QTest::addRow("its own name, every 2 s") << content << content << 2000;
        QTest::addRow("a lower rank, every 0.5 s") << content << chrome << 500;
        QTest::addRow("another name, every 0.5 s") << content << QStringLiteral("helper") << 500;
        QTest::addRow("no name, every 0.5 s") << content << QString() << 500;
        QTest::addRow("a higher rank, every 0.5 s") << chrome << content << 500;
        QTest::addRow("the lower rank's own name, every 0.5 s") << chrome << chrome << 500;
    }
    void squattersKeepAnIdleFirstClient()
    {
        QFETCH(QString, first);
        QFETCH(QString, squatters);
        QFETCH(int, periodMs);
        FakeChromeExtension *extension = connectExtension(first);
        extension->onRequest = [extension](const QJsonObject &r) {
            extension->answer(r.value(QStringLiteral("requestId")).toString());
        };
        const QByteArray hello = maskedFrame(WebSocketFraming::Text,
            QStringLiteral(R"({"type":"hello","client":"%1"})").arg(squatters).toUtf8());
        const QByteArray ping = maskedFrame(WebSocketFraming::Text,
            QStringLiteral(R"({"type":"ping","client":"%1"})").arg(squatters).toUtf8());
        QList<QTcpSocket *> held;
        // Upgraded as rawUpgraded() does, waiting on the socket itself: a round costs the
        // bridge's answer, not a poll interval.
        const auto newcomer = [&] {
            m_sockets.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket *socket = m_sockets.back().get();
            socket->setProxy(QNetworkProxy::NoProxy);
            socket->connectToHost(QHostAddress::LocalHost, port());
            QVERIFY(socket->waitForConnected(30000));
            socket->write(upgradeRequest(port()));
            QByteArray answer;
            while (answer.size() < Switching.size() && socket->waitForReadyRead(30000))
                answer += socket->read(Switching.size() - answer.size());
            QCOMPARE(answer, Switching);
            if (!squatters.isNull())
                socket->write(hello);
            socket->flush();
            held.append(socket);
        };
        for (int i = 1; i < ChromeBridgeService::MaxConnections; ++i) {
            newcomer();
            if (QTest::currentTestFailed())
                return;
        }
        const int rounds = 120;
        qint64 sinceExtensionPing = 0;
        for (int round = 0; round < rounds; ++round) {
            m_clock->advance(periodMs);
            sinceExtensionPing += periodMs;
            if (sinceExtensionPing >= 20000) {
                sinceExtensionPing = 0;
                extension->sendPing(first);
            }
            if (!squatters.isNull()) {
                for (QTcpSocket *socket : std::as_const(held)) {
                    if (socket->state() == QAbstractSocket::ConnectedState) {
                        socket->write(ping);
                        socket->flush();
                    }
                }
            }
            newcomer();
            if (QTest::currentTestFailed())
                return;
            // The extension's own socket hears of its fate.
            QCoreApplication::processEvents();
            QVERIFY2(!extension->wasClosed(), qPrintable(QStringLiteral("closed in round %1").arg(round)));
        }
        // Every newcomer got in; the squatters that made room for them (or never named
        // themselves) are gone.
        QVERIFY(held.last()->state() == QAbstractSocket::ConnectedState);
        if (!squatters.isNull())
            QTRY_COMPARE(clients().size(), ChromeBridgeService::MaxConnections);
        const int closed = int(std::count_if(held.cbegin(), held.cend(),
            [](QTcpSocket *s) { return s->state() == QAbstractSocket::UnconnectedState; }));
        QVERIFY2(closed >= rounds - 1, qPrintable(QString::number(closed)));
        QVERIFY(extension->isConnected());
        QVERIFY(!extension->wasClosed());

        const bool outranked = squatters == QLatin1String("dictra_chrome_content")
            || (squatters == QLatin1String("dictra_chrome") && first == squatters);
        if (outranked) {
            // One squatter speaks last of all (the extension may have pinged at the squatters'
            // own last moment).
            m_clock->advance(10);
            QTcpSocket *last = held.last();
            last->readAll();
            last->write(ping);
            QTRY_VERIFY(last->bytesAvailable() > 0); // its pong
        }
        auto out = request();
        if (outranked) {
            // Asked is a squatter, which never answers.
            flushBridge();
            m_clock->advance(2000);
        }
        QTRY_VERIFY(out->done);
        QCOMPARE(extension->requests.size(), outranked ? 0 : 1);
        QCOMPARE(bool(out->snapshot), !outranked);
    }

    // A client that was sent a request keeps its slot until it has answered, although it is idle
    // longest, never answered before and is no longer the one a request would go to.
    void aClientThatOwesAnAnswerKeepsItsSlot()
    {
        FakeChromeExtension *asked = connectExtension(QStringLiteral("dictra_chrome_content"));
        const QByteArray hello
            = maskedFrame(WebSocketFraming::Text, R"({"type":"hello","client":"dictra_chrome"})");
        QList<QTcpSocket *> others;
        for (int i = 1; i < ChromeBridgeService::MaxConnections; ++i) {
            m_clock->advance(10);
            others.append(rawUpgraded());
            others.last()->write(hello);
        }
        QTRY_COMPARE(namedClients(QStringLiteral("dictra_chrome")), ChromeBridgeService::MaxConnections - 1);
        auto out = request(60.0);
        QTRY_COMPARE(asked->requests.size(), 1);
        // Another client takes the first rank.
        m_clock->advance(10);
        others.first()->write(
            maskedFrame(WebSocketFraming::Text, R"({"type":"hello","client":"dictra_chrome_content"})"));
        QTRY_COMPARE(namedClients(QStringLiteral("dictra_chrome_content")), 2);
        m_clock->advance(10);
        rawUpgraded();
        // The newcomer was let in after room was made: the asked client is still listed.
        QCOMPARE(clients().size(), ChromeBridgeService::MaxConnections);
        QCOMPARE(namedClients(QStringLiteral("dictra_chrome_content")), 2);
        QVERIFY(asked->isConnected());
        QVERIFY(!out->done);
        asked->answer(asked->requests.first().value(QStringLiteral("requestId")).toString());
        QTRY_VERIFY(out->done);
        QVERIFY(out->snapshot);
    }

    // A flood of connections that the bridge refuses (peers that close their socket at once or
    // their end for sending, or peers of another account) does not keep it from its clients, while
    // other programs hold 9,000 loopback connections (18,000 live entries in the system's socket
    // tables), or 30,000 (60,000 entries): again and again while the flood goes on, a ping and a
    // context request of the extension connected before are answered, and a new connection of the
    // user's (a restarted extension) is upgraded. Pings and upgrades are timed against what a read
    // of those tables costs at the same moment, which a busy machine slows alike. Where the
    // kernel's socket diagnostics are asked, the bridge never reads the tables, and nothing waits
    // as long as a read. Where they are not, and the peers are looked up in the tables: pings wait
    // for no read (a small part of one), and the new connection waits a few reads, not a read for
    // every connection taken before it.
    void aFloodOfRefusedConnectionsLeavesRequestsAnswered_data()
    {
        QTest::addColumn<ConnectionFlood::Peer>("peer");
        QTest::addColumn<bool>("anotherAccount");
        QTest::addColumn<bool>("diagnostics");
        QTest::addColumn<int>("heldConnections");
        QTest::addRow("peers that close at once")
            << ConnectionFlood::Peer::ClosesAtOnce << false << true << 9000;
        QTest::addRow("another account's peers")
            << ConnectionFlood::Peer::WaitsForTheBridge << true << true << 9000;
        QTest::addRow("another account's peers, without socket diagnostics")
            << ConnectionFlood::Peer::WaitsForTheBridge << true << false << 9000;
        QTest::addRow("peers that close their end, without socket diagnostics, large tables")
            << ConnectionFlood::Peer::HalfClosesAndWaits << false << false << 30000;
    }
    void aFloodOfRefusedConnectionsLeavesRequestsAnswered()
    {
        QFETCH(ConnectionFlood::Peer, peer);
        QFETCH(bool, anotherAccount);
        QFETCH(bool, diagnostics);
        QFETCH(int, heldConnections);
        if (anotherAccount && ::geteuid() != 0)
            QSKIP("switching a child to another account needs root; this test runs as another user");
        HeldConnections held(heldConnections);
        QTRY_VERIFY_WITH_TIMEOUT(held.made().has_value(), 60000);
        QCOMPARE(*held.made(), heldConnections);
        m_bridge.reset();
        ChromeBridgeService::Options options { 0, nullptr, m_notifier.get() };
        options.socketDiagnostics = diagnostics;
        m_bridge = std::make_unique<ChromeBridgeService>(options);
        m_bridge->start();
        QTRY_VERIFY(m_bridge->listeningPort().has_value());
        FakeChromeExtension *extension = connectExtension(QStringLiteral("dictra_chrome_content"));
        extension->onRequest = [extension](const QJsonObject &r) {
            extension->answer(r.value(QStringLiteral("requestId")).toString());
        };

        const std::optional<uid_t> nobody = anotherAccount ? std::optional<uid_t>(65534) : std::nullopt;
        ConnectionFlood flood(port(), 16, nobody, peer);
        QVERIFY(flood.started());
        // Where each peer is looked up in the tables, peers that wait come again only as fast as
        // the bridge reads them: fewer connections show that the flood is under way, and goes on.
        const quint64 underWay = diagnostics ? 2000 : 100;
        const quint64 goesOn = diagnostics ? 100 : 50;
        QTRY_VERIFY_WITH_TIMEOUT(flood.switchFailed() || flood.connections() >= underWay, 60000);
        if (flood.switchFailed())
            QSKIP("the system does not let this root switch to uid 65534 (a user namespace without it)");
        const QString pong = QStringLiteral(R"({"type":"pong"})");
        QList<qint64> pings;
        QList<qint64> upgrades;
        QList<qint64> reads;
        for (int i = 0; i < 5; ++i) {
            const quint64 before = flood.connections();
            // What the bridge's look at the socket tables costs here and now, for as many peers
            // as it takes in a turn.
            for (int k = 0; k < 2; ++k) {
                const LoopbackPeers::SocketEnds ends { { extension->socket().localAddress(),
                                                           extension->socket().localPort() },
                    { extension->socket().peerAddress(), extension->socket().peerPort() } };
                QElapsedTimer read;
                read.start();
                LoopbackPeers::tableOwners(
                    std::vector<LoopbackPeers::SocketEnds>(ChromeBridgeService::AcceptsPerTurn, ends));
                reads.append(read.nsecsElapsed() / 1000);
            }
            // Each answer is timed as it arrives, in microseconds; a few pings one after another, as
            // a client that waited once pings again at once.
            QElapsedTimer took;
            std::optional<qint64> ponged;
            const QMetaObject::Connection onPong = connect(
                &extension->socket(), &QWebSocket::textMessageReceived, this, [&](const QString &text) {
                    if (text == pong && !ponged)
                        ponged = took.nsecsElapsed() / 1000;
                });
            for (int k = 0; k < 3; ++k) {
                ponged.reset();
                took.start();
                extension->sendPing(QStringLiteral("dictra_chrome_content"));
                QVERIFY(runUntil([&ponged] { return ponged.has_value(); }));
                pings.append(*ponged);
            }
            disconnect(onPong);

            auto out = request(30.0);
            QVERIFY(runUntil([&out] { return out->done; }));
            if (!out->snapshot)
                QFAIL(qPrintable(QStringLiteral("request %1: %2").arg(i).arg(out->error->description())));

            std::optional<qint64> upgraded;
            QTcpSocket restarted;
            connect(&restarted, &QTcpSocket::readyRead, this, [&] {
                if (restarted.bytesAvailable() >= Switching.size() && !upgraded)
                    upgraded = took.nsecsElapsed() / 1000;
            });
            took.restart();
            restarted.setProxy(QNetworkProxy::NoProxy);
            restarted.connectToHost(QHostAddress::LocalHost, port());
            QVERIFY(runUntil([&restarted] { return restarted.state() == QAbstractSocket::ConnectedState; }));
            restarted.write(upgradeRequest(port()));
            QVERIFY(runUntil([&upgraded] { return upgraded.has_value(); }));
            upgrades.append(*upgraded);
            QCOMPARE(restarted.readAll(), Switching);
            restarted.abort();

            // The flood went on meanwhile.
            QTRY_VERIFY_WITH_TIMEOUT(flood.connections() > before + goesOn, 30000);
        }
        const auto list = [](const QList<qint64> &times) {
            QStringList texts;
            for (const qint64 us : times)
                texts.append(QString::number(us));
            return texts.join(QStringLiteral(", "));
        };
        const QString figures = QStringLiteral("pings answered after %1 us; new connections upgraded after "
                                               "%2 us; the tables read in %3 us")
                                    .arg(list(pings), list(upgrades), list(reads));
        qInfo("%s", qPrintable(figures));
        const auto median = [](QList<qint64> times) {
            std::sort(times.begin(), times.end());
            return times.at(times.size() / 2);
        };
        const qint64 read = median(reads);
        if (diagnostics) {
            // The bridge reads no table: nothing waits as long as one read.
            QVERIFY2(median(pings) < read, qPrintable(figures));
            QVERIFY2(median(upgrades) < read, qPrintable(figures));
        } else {
            // The tables are read off the bridge's own thread: a ping waits for no read, while a
            // read that blocked that thread would hold it for the rest of the read under way, and
            // one that came right after the last answer for a whole read.
            QVERIFY2(4 * median(pings) < read, qPrintable(figures));
            // A new connection waits for the read under way and the one after it, a few more on a
            // busy machine, not for a read for every connection waiting ahead of it (the flood's
            // sixteen peers keep as many waiting).
            QVERIFY2(median(upgrades) < 6 * read, qPrintable(figures));
        }
        // None of the flood's peers became a client, and the extension is still connected.
        QTRY_COMPARE(clients().size(), 1);
        QVERIFY(extension->isConnected());
    }

    // The process runs out of descriptors for a moment (another part of it, or a flood on
    // another socket): the bridge keeps its port and takes the waiting connection once it can.
    void outOfDescriptorsKeepsThePort()
    {
        const quint16 before = port();
        QCOMPARE(logged(QStringLiteral("[ChromeBridge] Accept failed on port ")), 0);
        rlimit saved {};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &saved), 0);
        int highest = 0;
        for (const QString &name : QDir(QStringLiteral("/proc/self/fd"))
                                       .entryList(QDir::NoDotAndDotDot | QDir::System | QDir::AllEntries))
            highest = std::max(highest, name.toInt());
        const rlimit tight { rlim_t(highest + 2), saved.rlim_max };
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &tight), 0);
        // Every free descriptor number taken but one, which the connecting peer gets.
        QList<int> fillers;
        for (int i = 0; i < 100000; ++i) {
            const int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
            if (fd < 0)
                break;
            fillers.append(fd);
        }
        QVERIFY(!fillers.isEmpty());
        ::close(fillers.takeLast());
        const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(before);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected
            = peer >= 0 && ::connect(peer, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        QTRY_VERIFY_WITH_TIMEOUT(
            logged(QStringLiteral("[ChromeBridge] Accept failed on port ")) >= 1 || !connected, 10000);
        setrlimit(RLIMIT_NOFILE, &saved);
        for (const int fd : std::as_const(fillers))
            ::close(fd);
        QVERIFY(connected);

        const QByteArray request = upgradeRequest(before);
        QCOMPARE(::write(peer, request.constData(), size_t(request.size())), ssize_t(request.size()));
        QByteArray answer;
        QElapsedTimer waited;
        waited.start();
        while (answer.size() < Switching.size() && waited.elapsed() < 10000) {
            char buffer[512];
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                answer.append(buffer, n);
            else if (n == 0)
                break;
            QTest::qWait(10);
        }
        ::close(peer);
        QCOMPARE(answer, Switching);
        QCOMPARE(m_bridge->listeningPort(), std::optional<quint16>(before));
        QCOMPARE(logged(QStringLiteral("[ChromeBridge] Listener failed")), 0);
    }
};

QTEST_GUILESS_MAIN(tst_ChromeBridgeFlood)
#include "tst_ChromeBridgeFlood.moc"
