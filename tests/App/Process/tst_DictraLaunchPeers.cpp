// Starts the built program the way a user does, in a temporary home, and lets local processes
// flood its browser bridge.
#include "FakeChromeExtension.h"
#include "ProgramLaunch.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

class TestDictraLaunchPeers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // What any local process can do to the browser bridge: a hundred hellos with a 100 KB address
    // that changes each time, then a thousand connections of one hello each. The day's log grows
    // by a few lines, at most 1 MB, every one a line of its own.
    void bridgePeersCannotFillTheDayLog()
    {
        QTemporaryDir home;
        QProcess dictra;
        QVERIFY2(
            startIn(dictra, home.path(), homeEnvironment(home.path())), qPrintable(dictra.errorString()));
        static const QRegularExpression listening(
            QStringLiteral("\\[ChromeBridge\\] Listening on ws://127\\.0\\.0\\.1:(\\d+)/chrome-bridge"));
        VERIFY_RUN(waitWhileRunning(
                       dictra, [&] { return listening.match(logTextIn(home.path())).hasMatch(); }, 90000),
            dictra);
        const quint16 port = quint16(listening.match(logTextIn(home.path())).captured(1).toUInt());
        const qsizetype before = logTextIn(home.path()).toUtf8().size();

        const QString address
            = QStringLiteral("https://example.com/") + QString(100 * 1024, QLatin1Char('u'));
        const auto hello = [&address](int i) {
            const QJsonObject message { { QStringLiteral("type"), QStringLiteral("hello") },
                { QStringLiteral("client"), QStringLiteral("dictra_chrome") },
                { QStringLiteral("site"), QStringLiteral("site") },
                { QStringLiteral("title"), QStringLiteral("title") },
                { QStringLiteral("url"), QString(QString::number(i) + address) },
                { QStringLiteral("version"), QStringLiteral("1.0.0") } };
            return QJsonDocument(message).toJson(QJsonDocument::Compact);
        };
        // A connection of its own, upgraded; what it received so far.
        const auto upgraded = [&](QTcpSocket &socket, QByteArray &received) {
            socket.setProxy(QNetworkProxy::NoProxy);
            socket.connectToHost(QHostAddress::LocalHost, port);
            socket.write(FakeChromeExtension::upgradeRequest(port));
            return waitWhileRunning(
                dictra, [&] { return (received += socket.readAll()).size() >= 129; }, 30000);
        };
        QTcpSocket talker;
        QByteArray heard;
        VERIFY_RUN(upgraded(talker, heard), dictra);
        for (int i = 0; i < 100; ++i)
            talker.write(FakeChromeExtension::maskedFrame(0x1, hello(i)));
        QCOMPARE(
            FakeChromeExtension::connectionPerLine(port, 1000, [&hello](int i) { return hello(1000 + i); }),
            1000);
        // The bridge has read all of that once it answers a ping on a connection opened after it.
        QTcpSocket last;
        QByteArray answer;
        VERIFY_RUN(upgraded(last, answer), dictra);
        last.write(FakeChromeExtension::maskedFrame(0x1, R"({"type":"ping","client":"dictra_chrome"})"));
        VERIFY_RUN(
            waitWhileRunning(
                dictra, [&] { return (answer += last.readAll()).contains(R"({"type":"pong"})"); }, 60000),
            dictra);
        VERIFY_RUN(terminates(dictra, 60000), dictra);

        const QString log = logTextIn(home.path());
        // The premise: the flood came faster than the log may take it, so the bounds below were
        // put to work. The bridge says how many lines it left out when an interval ends and, for
        // the open one, as it stops at the quit; a flood that never reached it would leave out
        // next to nothing and still pass below.
        static const QRegularExpression leftOut(QStringLiteral("\\[ChromeBridge\\] Left out (\\d+) lines"));
        qsizetype leftOutCount = 0;
        for (auto it = leftOut.globalMatch(log.mid(before)); it.hasNext();)
            leftOutCount += it.next().captured(1).toLongLong();
        QVERIFY2(leftOutCount >= 1000, qPrintable(QString::number(leftOutCount)));

        const qsizetype grown = log.toUtf8().size() - before;
        qInfo("The day's log grew by %lld bytes (%lld lines)", qlonglong(grown),
            qlonglong(log.mid(before).count(QLatin1Char('\n'))));
        QVERIFY2(grown <= 1024 * 1024, qPrintable(QString::number(grown)));
        for (const QString &line : log.mid(before).split(QLatin1Char('\n')))
            QVERIFY2(line.size() < 2000, qPrintable(line.left(300)));
    }
};

QTEST_GUILESS_MAIN(TestDictraLaunchPeers)
#include "tst_DictraLaunchPeers.moc"
