// The account at the other end of a loopback connection, read from the system's socket tables.
#include "Services/WebContext/LoopbackPeers.h"
#include "TestSupport.h"

#include <QFile>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <unistd.h>

using LoopbackPeers::Endpoint;
Q_DECLARE_METATYPE(LoopbackPeers::Endpoint)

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
        QTest::addRow("IPv6 loopback")
            << "proc-net-tcp6" << endpoint("::1", 39188) << endpoint("::1", 57311) << 0;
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
        QCOMPARE(entry->state, 1);
        QCOMPARE(entry->local.port, quint16(58674));
        QCOMPARE(entry->remote.address, QHostAddress(QHostAddress::LocalHost));
    }

    // The system's own tables, read now: a connection made here is this account's.
    void aLiveConnectionIsThisAccounts()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        QTcpSocket client;
        client.setProxy(QNetworkProxy::NoProxy);
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        QVERIFY(server.waitForNewConnection(30000));
        QTcpSocket *accepted = server.nextPendingConnection();
        QVERIFY(accepted);
        const auto owner = LoopbackPeers::peerOwner({ accepted->peerAddress(), accepted->peerPort() },
            { accepted->localAddress(), accepted->localPort() });
        QCOMPARE(owner, std::optional<uid_t>(::geteuid()));
        // Our own end is found the other way round.
        QCOMPARE(LoopbackPeers::peerOwner({ accepted->localAddress(), accepted->localPort() },
                     { accepted->peerAddress(), accepted->peerPort() }),
            std::optional<uid_t>(::geteuid()));
    }
};

QTEST_GUILESS_MAIN(tst_LoopbackPeers)
#include "tst_LoopbackPeers.moc"
