// The account at the other end of a loopback connection, from the kernel: its socket-diagnostics
// answers about one socket, and the socket tables it lists.
#include "Services/WebContext/LoopbackPeers.h"
#include "TestSupport.h"

#include <QFile>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using LoopbackPeers::Endpoint;
using LoopbackPeers::Source;
Q_DECLARE_METATYPE(LoopbackPeers::Endpoint)
Q_DECLARE_METATYPE(LoopbackPeers::Source)

namespace {
QByteArray fixture(const QString &name)
{
    QFile file(TestSupport::dataPath(QStringLiteral("WebContext/") + name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

Endpoint endpoint(const char *address, quint16 port)
{
    return { QHostAddress(QString::fromLatin1(address)), port };
}

// The kernel's answer to a socket-diagnostics query, as it sends it: one message describing a
// socket of the given family and state, owner and inode.
QByteArray diagMessage(quint32 sequence, int family, const Endpoint &local, const Endpoint &remote, int state,
    uid_t uid, quint32 inode)
{
    struct
    {
        nlmsghdr header;
        inet_diag_msg socket;
    } message {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_seq = sequence;
    message.socket.idiag_family = quint8(family);
    message.socket.idiag_state = quint8(state);
    message.socket.idiag_uid = uid;
    message.socket.idiag_inode = inode;
    message.socket.id.idiag_sport = htons(local.port);
    message.socket.id.idiag_dport = htons(remote.port);
    if (family == AF_INET) {
        message.socket.id.idiag_src[0] = htonl(local.address.toIPv4Address());
        message.socket.id.idiag_dst[0] = htonl(remote.address.toIPv4Address());
    } else {
        std::memcpy(message.socket.id.idiag_src, local.address.toIPv6Address().c, 16);
        std::memcpy(message.socket.id.idiag_dst, remote.address.toIPv6Address().c, 16);
    }
    return QByteArray(reinterpret_cast<const char *>(&message), sizeof message);
}

QByteArray diagError(quint32 sequence, int error)
{
    struct
    {
        nlmsghdr header;
        nlmsgerr error;
    } message {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = NLMSG_ERROR;
    message.header.nlmsg_seq = sequence;
    message.error.error = -error;
    return QByteArray(reinterpret_cast<const char *>(&message), sizeof message);
}

// A connection to `listener` from a plain socket of the family `family` (AF_INET6 to reach an
// IPv4 listener through its IPv4-mapped address); the socket, or -1.
int connectTo(const QTcpServer &listener, int family)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int result = -1;
    const QHostAddress address = listener.serverAddress();
    if (family == AF_INET) {
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(listener.serverPort());
        to.sin_addr.s_addr = htonl(address.toIPv4Address());
        result = ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    } else {
        sockaddr_in6 to {};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(listener.serverPort());
        const Q_IPV6ADDR v6 = address.protocol() == QAbstractSocket::IPv4Protocol
            ? QHostAddress(QStringLiteral("::ffff:") + address.toString()).toIPv6Address()
            : address.toIPv6Address();
        std::memcpy(&to.sin6_addr, v6.c, 16);
        result = ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
    if (result != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace

class tst_LoopbackPeers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Recorded tables: a bridge on 17317 with a client of its own account (port 58660) and two
    // of the account "nobody" (65534), one through an IPv4 socket (58674) and one through an
    // IPv6 socket with the IPv4-mapped address (58676); connections that ended (time-wait) and
    // an IPv6 loopback connection beside them.
    void ownerOfTheOtherEnd_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<Endpoint>("own");
        QTest::addColumn<Endpoint>("other");
        QTest::addColumn<int>("uid"); // -1: none

        const Endpoint bridge = endpoint("127.0.0.1", 17317);
        QTest::addRow("a peer of this account")
            << "proc-net-tcp" << endpoint("127.0.0.1", 58660) << bridge << 0;
        QTest::addRow("a peer of another account, not our end of it")
            << "proc-net-tcp" << endpoint("127.0.0.1", 58674) << bridge << 65534;
        QTest::addRow("our end of that connection")
            << "proc-net-tcp" << bridge << endpoint("127.0.0.1", 58674) << 0;
        QTest::addRow("an IPv6 socket reaching the IPv4 port")
            << "proc-net-tcp6" << endpoint("127.0.0.1", 58676) << bridge << 65534;
        QTest::addRow("the same in IPv4-mapped form")
            << "proc-net-tcp6" << endpoint("::ffff:127.0.0.1", 58676) << endpoint("::ffff:127.0.0.1", 17317)
            << 65534;
        QTest::addRow("that socket is not in the IPv4 table")
            << "proc-net-tcp" << endpoint("127.0.0.1", 58676) << bridge << -1;
        QTest::addRow("IPv6 loopback in close-wait owns nothing")
            << "proc-net-tcp6" << endpoint("::1", 39188) << endpoint("::1", 57311) << -1;
        // A peer that closed its socket at once: the kernel's now (uid 0), held by nobody.
        QTest::addRow("its peer, closed (fin-wait-2, uid 0, no inode), owns nothing")
            << "proc-net-tcp6" << endpoint("::1", 57311) << endpoint("::1", 39188) << -1;
        QTest::addRow("a connection in time-wait owns nothing")
            << "proc-net-tcp" << endpoint("127.0.0.1", 45300) << endpoint("127.0.0.1", 39939) << -1;
        QTest::addRow("the listener has no other end")
            << "proc-net-tcp" << bridge << endpoint("0.0.0.0", 0) << -1;
        QTest::addRow("another port") << "proc-net-tcp" << endpoint("127.0.0.1", 58661) << bridge << -1;
        QTest::addRow("another address") << "proc-net-tcp" << endpoint("127.0.0.2", 58660) << bridge << -1;
        QTest::addRow("an empty table") << "missing" << endpoint("127.0.0.1", 58660) << bridge << -1;
    }
    void ownerOfTheOtherEnd()
    {
        QFETCH(QString, table);
        QFETCH(Endpoint, own);
        QFETCH(Endpoint, other);
        QFETCH(int, uid);
        const QByteArray text = fixture(table);
        QVERIFY(table == QLatin1String("missing") || !text.isEmpty());
        const auto owner = LoopbackPeers::ownerIn(text, own, other);
        if (uid < 0)
            QVERIFY(!owner);
        else
            QCOMPARE(owner, std::optional<uid_t>(uid_t(uid)));
    }

    // Several sockets asked for at once, in one pass over a table, as the connections of one turn
    // of accepts are: each gets what it gets alone, in the order asked, whatever is asked beside
    // it (the same socket twice, its other end, sockets not live or not listed).
    void severalSocketsInOnePass()
    {
        const Endpoint bridge = endpoint("127.0.0.1", 17317);
        const std::vector<LoopbackPeers::SocketEnds> asked {
            { endpoint("127.0.0.1", 58660), bridge },
            { endpoint("127.0.0.1", 58674), bridge },
            { bridge, endpoint("127.0.0.1", 58674) },
            { endpoint("127.0.0.1", 58676), bridge },
            { endpoint("127.0.0.1", 45300), endpoint("127.0.0.1", 39939) },
            { endpoint("127.0.0.2", 58660), bridge },
            { endpoint("127.0.0.1", 58674), bridge },
        };
        const QByteArray table = fixture(QStringLiteral("proc-net-tcp"));
        QVERIFY(!table.isEmpty());
        const std::vector<std::optional<uid_t>> expected { 0, 65534, 0, std::nullopt, std::nullopt,
            std::nullopt, 65534 };
        QCOMPARE(LoopbackPeers::ownersIn(table, asked), expected);
        for (size_t i = 0; i < asked.size(); ++i)
            QCOMPARE(LoopbackPeers::ownerIn(table, asked[i].own, asked[i].other), expected[i]);

        // The IPv6 table: the IPv4-mapped socket, found by its IPv4 ends too, beside an IPv6 one.
        const QByteArray table6 = fixture(QStringLiteral("proc-net-tcp6"));
        QVERIFY(!table6.isEmpty());
        QCOMPARE(LoopbackPeers::ownersIn(table6,
                     { { endpoint("127.0.0.1", 58676), bridge },
                         { endpoint("::1", 39188), endpoint("::1", 57311) },
                         { endpoint("::ffff:127.0.0.1", 58676), endpoint("::ffff:127.0.0.1", 17317) },
                         { endpoint("127.0.0.1", 58660), bridge } }),
            (std::vector<std::optional<uid_t>> { 65534, std::nullopt, 65534, std::nullopt }));
        QVERIFY(LoopbackPeers::ownersIn(table, {}).empty());
    }

    void malformedLinesAreNoEntries_data()
    {
        QTest::addColumn<QByteArray>("line");
        const QByteArray good
            = "   6: 0100007F:E532 0100007F:43A5 01 00000000:00000000 00:00000000 00000000 65534 0 1";
        QTest::addRow("heading") << QByteArray("  sl  local_address rem_address   st tx_queue rx_queue tr "
                                               "tm->when retrnsmt   uid  timeout inode");
        QTest::addRow("empty") << QByteArray();
        QTest::addRow("cut before the uid") << good.left(good.indexOf("65534"));
        QTest::addRow("no colon after the slot") << QByteArray(good).replace("6:", "6 ");
        QTest::addRow("address of 7 digits") << QByteArray(good).replace("0100007F:E532", "100007F:E532");
        QTest::addRow("port of 5 digits") << QByteArray(good).replace(":E532", ":0E532");
        QTest::addRow("not hexadecimal") << QByteArray(good).replace("0100007F:E532", "0100007G:E532");
        QTest::addRow("uid past 32 bits") << QByteArray(good).replace("65534", "4294967296");
        QTest::addRow("uid not a number") << QByteArray(good).replace("65534", "-1");
        QTest::addRow("cut before the inode") << good.left(good.lastIndexOf(" 0 1") + 2);
        QTest::addRow("inode not a number") << QByteArray(good).replace(" 0 1", " 0 x");
    }
    void malformedLinesAreNoEntries()
    {
        QFETCH(QByteArray, line);
        QVERIFY(!LoopbackPeers::parseLine(line));
        // The line it was made from is one.
        const auto entry = LoopbackPeers::parseLine(
            "   6: 0100007F:E532 0100007F:43A5 01 00000000:00000000 00:00000000 00000000 65534 0 1");
        QVERIFY(entry);
        QCOMPARE(entry->uid, uid_t(65534));
        QCOMPARE(entry->inode, quint64(1));
        QCOMPARE(entry->state, 1);
        QCOMPARE(entry->local.port, quint16(58674));
        QCOMPARE(entry->remote.address, QHostAddress(QHostAddress::LocalHost));
    }

    // The kernel's answers to a diagnostics query about one socket: only a live socket (an
    // established one that a process holds) whose ends are the ones asked for names an owner.
    void ownerInADiagAnswer_data()
    {
        QTest::addColumn<QByteArray>("messages");
        QTest::addColumn<Endpoint>("own");
        QTest::addColumn<Endpoint>("other");
        QTest::addColumn<int>("uid"); // -1: none
        QTest::addColumn<int>("error");

        const quint32 asked = 7;
        const Endpoint bridge = endpoint("127.0.0.1", 17317);
        const Endpoint peer = endpoint("127.0.0.1", 58674);
        QTest::addRow("a live socket of another account")
            << diagMessage(asked, AF_INET, peer, bridge, 1, 65534, 37512) << peer << bridge << 65534 << 0;
        QTest::addRow("an IPv6 socket reaching the IPv4 port") << diagMessage(asked, AF_INET6,
            endpoint("::ffff:127.0.0.1", 58674), endpoint("::ffff:127.0.0.1", 17317), 1, 1000, 37513)
                                                               << peer << bridge << 1000 << 0;
        QTest::addRow("IPv6 loopback")
            << diagMessage(asked, AF_INET6, endpoint("::1", 39188), endpoint("::1", 57311), 1, 0, 41626)
            << endpoint("::1", 39188) << endpoint("::1", 57311) << 0 << 0;
        QTest::addRow("a peer that closed at once (fin-wait-2, uid 0, no inode)")
            << diagMessage(asked, AF_INET, peer, bridge, 5, 0, 0) << peer << bridge << -1 << 0;
        QTest::addRow("established, but held by no process")
            << diagMessage(asked, AF_INET, peer, bridge, 1, 0, 0) << peer << bridge << -1 << 0;
        QTest::addRow("in time-wait")
            << diagMessage(asked, AF_INET, peer, bridge, 6, 0, 0) << peer << bridge << -1 << 0;
        QTest::addRow("a listener found in its place")
            << diagMessage(asked, AF_INET, peer, endpoint("0.0.0.0", 0), 10, 0, 41606) << peer << bridge << -1
            << 0;
        QTest::addRow("another socket than the one asked for")
            << diagMessage(asked, AF_INET, endpoint("127.0.0.1", 58675), bridge, 1, 0, 41623) << peer
            << bridge << -1 << 0;
        QTest::addRow("an answer to another query")
            << diagMessage(asked + 1, AF_INET, peer, bridge, 1, 0, 41623) << peer << bridge << -1 << 0;
        QTest::addRow("no such socket") << diagError(asked, ENOENT) << peer << bridge << -1 << ENOENT;
        QTest::addRow("cut short") << diagMessage(asked, AF_INET, peer, bridge, 1, 0, 41623).left(40) << peer
                                   << bridge << -1 << 0;
    }
    void ownerInADiagAnswer()
    {
        QFETCH(QByteArray, messages);
        QFETCH(Endpoint, own);
        QFETCH(Endpoint, other);
        QFETCH(int, uid);
        QFETCH(int, error);
        const LoopbackPeers::DiagAnswer answer = LoopbackPeers::parseDiagAnswer(messages, 7);
        QCOMPARE(answer.error, error);
        const auto owner = LoopbackPeers::ownerInDiag(answer, own, other);
        if (uid < 0)
            QVERIFY(!owner);
        else
            QCOMPARE(owner, std::optional<uid_t>(uid_t(uid)));
    }

    // The system's own view, asked now: a connection made here is this account's, over IPv4,
    // IPv6, and from an IPv6 socket to the IPv4 port; a peer that closed its socket at once (as
    // a connection flood does) owns nothing, whoever made it. The same from the socket tables
    // alone, as on a kernel without socket diagnostics.
    void aLiveConnectionIsThisAccounts_data()
    {
        QTest::addColumn<QHostAddress>("listenOn");
        QTest::addColumn<int>("family");
        QTest::addColumn<bool>("closedAtOnce");
        QTest::addColumn<Source>("source");
        for (const Source source : { Source::Diagnostics, Source::TablesOnly }) {
            const QByteArray from = source == Source::Diagnostics ? "" : ", from the tables";
            for (const bool closed : { false, true }) {
                const QByteArray what = closed ? "a peer that closed at once, " : "a live peer, ";
                QTest::addRow("%sIPv4%s", what.constData(), from.constData())
                    << QHostAddress(QHostAddress::LocalHost) << AF_INET << closed << source;
                QTest::addRow("%sIPv6%s", what.constData(), from.constData())
                    << QHostAddress(QHostAddress::LocalHostIPv6) << AF_INET6 << closed << source;
                QTest::addRow("%sIPv4-mapped%s", what.constData(), from.constData())
                    << QHostAddress(QHostAddress::LocalHost) << AF_INET6 << closed << source;
            }
        }
    }
    void aLiveConnectionIsThisAccounts()
    {
        QFETCH(QHostAddress, listenOn);
        QFETCH(int, family);
        QFETCH(bool, closedAtOnce);
        QFETCH(Source, source);
        QTcpServer server;
        QVERIFY(server.listen(listenOn));
        const int client = connectTo(server, family);
        QVERIFY2(client >= 0, std::strerror(errno));
        QVERIFY(server.waitForNewConnection(30000));
        QTcpSocket *accepted = server.nextPendingConnection();
        QVERIFY(accepted);
        if (closedAtOnce)
            ::close(client);
        const auto owner = LoopbackPeers::peerOwner({ accepted->peerAddress(), accepted->peerPort() },
            { accepted->localAddress(), accepted->localPort() }, source);
        if (closedAtOnce) {
            QVERIFY(!owner);
            return;
        }
        QCOMPARE(owner, std::optional<uid_t>(::geteuid()));
        // Our own end is found the other way round.
        QCOMPARE(LoopbackPeers::peerOwner({ accepted->localAddress(), accepted->localPort() },
                     { accepted->peerAddress(), accepted->peerPort() }, source),
            std::optional<uid_t>(::geteuid()));
        ::close(client);
    }

    // The connections of one turn of accepts, looked up together: a live IPv4 peer, one that
    // closed at once, and a live one through an IPv6 socket (listed in the IPv6 table); each
    // gets its own answer, from the diagnostics or from the tables.
    void severalConnectionsLookedUpTogether_data()
    {
        QTest::addColumn<Source>("source");
        QTest::addRow("socket diagnostics") << Source::Diagnostics;
        QTest::addRow("the tables") << Source::TablesOnly;
    }
    void severalConnectionsLookedUpTogether()
    {
        QFETCH(Source, source);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        std::vector<int> clients;
        std::vector<LoopbackPeers::SocketEnds> connections;
        for (const int family : { AF_INET, AF_INET, AF_INET6 }) {
            const int client = connectTo(server, family);
            QVERIFY2(client >= 0, std::strerror(errno));
            clients.push_back(client);
            QVERIFY(server.hasPendingConnections() || server.waitForNewConnection(30000));
            QTcpSocket *accepted = server.nextPendingConnection();
            QVERIFY(accepted);
            connections.push_back({ { accepted->peerAddress(), accepted->peerPort() },
                { accepted->localAddress(), accepted->localPort() } });
        }
        ::close(clients[1]);
        const std::vector<std::optional<uid_t>> expected { ::geteuid(), std::nullopt, ::geteuid() };
        QCOMPARE(LoopbackPeers::peerOwners(connections, source), expected);
        ::close(clients[0]);
        ::close(clients[2]);
    }
};

QTEST_GUILESS_MAIN(tst_LoopbackPeers)
#include "tst_LoopbackPeers.moc"
