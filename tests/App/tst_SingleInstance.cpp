// One Dictra per user: a later launch (another process) hands over to the running one.
#include "App/SingleInstance.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cstdio>

namespace {
// The later launch: claims in the folder and prints what it got.
int runClaim(const QString &directory)
{
    SingleInstance instance(directory);
    const SingleInstance::Claim claim = instance.claim(3000);
    std::printf("%d\n", int(claim));
    return 0;
}
} // namespace

class tst_SingleInstance : public QObject
{
    Q_OBJECT

    // Runs a later launch in its own process while this one keeps serving.
    static int claimFromAnotherProcess(const QString &directory)
    {
        QProcess other;
        other.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--claim"), directory });
        if (!other.waitForStarted(5000))
            return -1;
        // Our event loop must run meanwhile: the running program answers from it.
        QElapsedTimer waited;
        waited.start();
        while (other.state() != QProcess::NotRunning && waited.elapsed() < 10000)
            QTest::qWait(10);
        if (other.state() != QProcess::NotRunning)
            return -1;
        return other.readAllStandardOutput().trimmed().toInt();
    }

private Q_SLOTS:
    void secondLaunchHandsOver()
    {
        QTemporaryDir directory;
        SingleInstance first(directory.path());
        QCOMPARE(first.claim(), SingleInstance::Claim::primary);
        QVERIFY(first.isListening());
        QSignalSpy relaunched(&first, &SingleInstance::relaunched);

        QCOMPARE(claimFromAnotherProcess(directory.path()), int(SingleInstance::Claim::handedOver));
        QCOMPARE(relaunched.count(), 1);
        QCOMPARE(claimFromAnotherProcess(directory.path()), int(SingleInstance::Claim::handedOver));
        QCOMPARE(relaunched.count(), 2);
        // Only the owner may reach the socket.
        QCOMPARE(QFile::permissions(first.socketPath()) & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
            QFile::Permissions());
    }

    // A running program in another process: serving, hung, then killed.
    void otherProgramServingHungOrKilled()
    {
        QTemporaryDir directory;
        for (const bool serving : { true, false }) {
            QProcess running;
            running.start(QCoreApplication::applicationFilePath(),
                { serving ? QStringLiteral("--hold") : QStringLiteral("--hold-hung"), directory.path() });
            QVERIFY(running.waitForReadyRead(5000));
            QCOMPARE(running.readLine().trimmed().toInt(), int(SingleInstance::Claim::primary));

            SingleInstance later(directory.path());
            QElapsedTimer elapsed;
            elapsed.start();
            QCOMPARE(later.claim(1000),
                serving ? SingleInstance::Claim::handedOver : SingleInstance::Claim::unanswered);
            QVERIFY(elapsed.elapsed() < 3000);

            // It dies without cleaning up: its lock and socket file stay behind.
            running.kill();
            QVERIFY(running.waitForFinished(5000));
            QVERIFY(QFile::exists(later.lockPath()));
            SingleInstance next(directory.path());
            QCOMPARE(next.claim(1000), SingleInstance::Claim::primary);
            QVERIFY(next.isListening());
        }
    }

    void strayPeersAreDropped_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addRow("another request") << QByteArray("quit\n");
        QTest::addRow("no line end, ever") << QByteArray("show");
        QTest::addRow("a flood") << QByteArray(64 * 1024, 'x');
    }
    void strayPeersAreDropped()
    {
        QFETCH(QByteArray, sent);
        QTemporaryDir directory;
        SingleInstance first(directory.path());
        QCOMPARE(first.claim(), SingleInstance::Claim::primary);
        QSignalSpy relaunched(&first, &SingleInstance::relaunched);

        QLocalSocket peer;
        peer.connectToServer(first.socketPath());
        QVERIFY(peer.waitForConnected(2000));
        peer.write(sent);
        // The peer is cut off (at the latest after the request time-out) without an answer.
        QTRY_COMPARE_WITH_TIMEOUT(peer.state(), QLocalSocket::UnconnectedState, 5000);
        QVERIFY(!peer.readAll().contains("ok"));
        QCOMPARE(relaunched.count(), 0);
        // A real launch is still served.
        QCOMPARE(claimFromAnotherProcess(directory.path()), int(SingleInstance::Claim::handedOver));
        QCOMPARE(relaunched.count(), 1);
    }
};

int main(int argc, char **argv)
{
    if (argc > 2 && qstrcmp(argv[1], "--claim") == 0) {
        QCoreApplication app(argc, argv);
        return runClaim(QString::fromLocal8Bit(argv[2]));
    }
    if (argc > 2 && (qstrcmp(argv[1], "--hold") == 0 || qstrcmp(argv[1], "--hold-hung") == 0)) {
        // Claims, says so, then serves later launches (or hangs) until it is killed.
        QCoreApplication app(argc, argv);
        SingleInstance instance(QString::fromLocal8Bit(argv[2]));
        std::printf("%d\n", int(instance.claim()));
        std::fflush(stdout);
        if (qstrcmp(argv[1], "--hold-hung") == 0)
            QThread::sleep(60);
        return app.exec();
    }
    QCoreApplication app(argc, argv);
    tst_SingleInstance test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_SingleInstance.moc"
