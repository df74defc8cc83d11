/*
 * Checks how LinuxReachability::hasDefaultRoute judges routing tables handed over as text, one for
 * IPv4 and one for IPv6. The data function builds single rows and combines them into cases, and
 * the test function then compares the answer for each pair of tables with the expected one.
 */
#include "Platform/Linux/LinuxReachability.h"

#include <QTest>

// "No network" from the kernel's routing tables, where Qt's network information cannot tell.
class tst_LinuxReachability : public QObject
{
    Q_OBJECT

    static QString v4(const QStringList &rows)
    {
        // Puts the column header above the given rows and ends the last row with a newline, so the
        // table has the shape of the kernel's own text.
        return QStringLiteral(
                   "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n")
            + rows.join(QLatin1Char('\n')) + QLatin1Char('\n');
    }

private Q_SLOTS:
    void defaultRoute_data()
    {
        QTest::addColumn<QString>("ipv4");
        QTest::addColumn<QString>("ipv6");
        QTest::addColumn<bool>("online");
        const QString lanOnly
            = QStringLiteral("eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0");
        const QString defaultUp
            = QStringLiteral("eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0");
        // Differs from defaultUp only in Flags: 0003 has the up bit 0001 set, 0002 does not. A
        // zero destination and mask must therefore not be enough to count as online.
        const QString defaultDown
            = QStringLiteral("eth0\t00000000\t0100A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0");
        const QString v6Default
            = QStringLiteral("00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                             "fe800000000000000000000000000001 00000400 00000001 00000000 00000003 wlan0");
        const QString v6Loopback
            = QStringLiteral("00000000000000000000000000000001 80 00000000000000000000000000000000 00 "
                             "00000000000000000000000000000000 00000000 00000001 00000000 00000001 lo");
        QTest::addRow("no tables") << QString() << QString() << false;
        QTest::addRow("local network only") << v4({ lanOnly }) << v6Loopback << false;
        QTest::addRow("default route up") << v4({ lanOnly, defaultUp }) << QString() << true;
        QTest::addRow("default route down") << v4({ defaultDown }) << QString() << false;
        QTest::addRow("IPv6 default route") << v4({ lanOnly }) << v6Default << true;
        QTest::addRow("garbage") << QStringLiteral("x\ny z\n\t\t") << QStringLiteral("1 2 3") << false;
    }
    void defaultRoute()
    {
        QFETCH(QString, ipv4);
        QFETCH(QString, ipv6);
        QFETCH(bool, online);
        QCOMPARE(LinuxReachability::hasDefaultRoute(ipv4, ipv6), online);
    }
};

QTEST_GUILESS_MAIN(tst_LinuxReachability)
#include "tst_LinuxReachability.moc"
