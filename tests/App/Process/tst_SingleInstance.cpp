// One Dictra per user: a later launch (another process) hands over to the running one.
#include "App/Process/SingleInstance.h"
#include "LogCapture.h"
#include "Utils/Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// The runtime folder a launch's session gives it.
enum class Runtime { own, none, foreign };

// How long a child of this test may take to start and say what it claimed: a sanitizer build
// starting on a busy machine takes seconds.
constexpr int ChildStartMs = 60'000;

// The later launch: claims in the folder (and its fallback) and prints what it got.
int runClaim(const QString &directory, const QString &fallback)
{
    SingleInstance instance(directory, fallback);
    const SingleInstance::Claim claim = instance.claim(3000);
    Log::flush(); // its lines come before the claim
    std::printf("%d\n", int(claim));
    return 0;
}
// A connection made the raw way, without waiting: -1 when the system refused it at once.
int connectRaw(const QString &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True once the other end closed the connection (end of stream or reset).
bool closedByPeer(int fd)
{
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}
} // namespace

class tst_SingleInstance : public QObject
{
    Q_OBJECT

    // Runs a later launch in its own process while this one keeps serving.
    static int claimFromAnotherProcess(const QString &directory, const QString &fallback = QString())
    {
        QProcess other;
        other.start(
            QCoreApplication::applicationFilePath(), { QStringLiteral("--claim"), directory, fallback });
        if (!other.waitForStarted(ChildStartMs))
            return -1;
        // Our event loop must run meanwhile: the running program answers from it.
        QElapsedTimer waited;
        waited.start();
        while (other.state() != QProcess::NotRunning && waited.elapsed() < ChildStartMs)
            QTest::qWait(10);
        if (other.state() != QProcess::NotRunning)
            return -1;
        // The claim is the last line: a launch may say where it meets the others first.
        return other.readAllStandardOutput().trimmed().split('\n').last().toInt();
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
        QCOMPARE(QFile::permissions(first.socketPath())
                & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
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
            QVERIFY(running.waitForReadyRead(ChildStartMs));
            QCOMPARE(running.readLine().trimmed().toInt(), int(SingleInstance::Claim::primary));

            SingleInstance later(directory.path());
            QElapsedTimer elapsed;
            elapsed.start();
            QCOMPARE(later.claim(1000),
                serving ? SingleInstance::Claim::handedOver : SingleInstance::Claim::unanswered);
            // Within its bound, give or take what a loaded machine adds: short of a launch's
            // usual wait for an answer.
            QVERIFY(elapsed.elapsed() < 4500);

            // It dies without cleaning up: its lock and socket file stay behind.
            running.kill();
            QVERIFY(running.waitForFinished(ChildStartMs));
            QVERIFY(QFile::exists(later.lockPath()));
            SingleInstance next(directory.path());
            QCOMPARE(next.claim(1000), SingleInstance::Claim::primary);
            QVERIFY(next.isListening());
        }
    }

    // A flood of connections that send nothing, against a running program with few
    // descriptors to spare: the socket stays in place and in service, every connection is
    // closed within a bound, and the next launch is handed over as usual.
    void connectionFloodLeavesTheSocketServing()
    {
        QTemporaryDir directory;
        QProcess running;
        running.start(QCoreApplication::applicationFilePath(),
            { QStringLiteral("--hold"), directory.path(), QStringLiteral("64") });
        QVERIFY(running.waitForReadyRead(ChildStartMs));
        QCOMPARE(running.readLine().trimmed().toInt(), int(SingleInstance::Claim::primary));
        const QString socketPath = SingleInstance(directory.path()).socketPath();

        QList<int> held;
        for (int i = 0; i < 300; ++i) {
            const int fd = connectRaw(socketPath);
            if (fd >= 0)
                held.append(fd);
        }
        QVERIFY(!held.isEmpty());
        // Every connection that got in is closed by the running program before long.
        QList<int> open = held;
        QElapsedTimer waited;
        waited.start();
        while (!open.isEmpty() && waited.elapsed() < 30000) {
            open.erase(std::remove_if(open.begin(), open.end(), closedByPeer), open.end());
            QTest::qWait(20);
        }
        for (const int fd : std::as_const(held))
            ::close(fd);
        QVERIFY2(open.isEmpty(),
            qPrintable(QStringLiteral("%1 of %2 still open").arg(open.size()).arg(held.size())));
        QVERIFY(QFile::exists(socketPath));
        QCOMPARE(running.state(), QProcess::Running);

        SingleInstance later(directory.path());
        QCOMPARE(later.claim(5000), SingleInstance::Claim::handedOver);
        running.kill();
        QVERIFY(running.waitForFinished(5000));
    }

    // A lock that names no process (a launch killed between creating it and writing it, or a
    // file that is no lock at all), with nobody answering on the socket: the next launch takes
    // it over, says so, and serves the launches after it.
    void lockThatNamesNobodyIsTakenOver_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addRow("empty") << QByteArray();
        QTest::addRow("garbled") << QByteArray("\xff\xfe not a lock\n\n\n\n");
    }
    void lockThatNamesNobodyIsTakenOver()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir directory;
        SingleInstance next(directory.path());
        {
            QFile lock(next.lockPath());
            QVERIFY(lock.open(QIODevice::WriteOnly));
            QCOMPARE(lock.write(content), content.size());
        }
        LogCapture log;
        QCOMPARE(next.claim(), SingleInstance::Claim::primary);
        QVERIFY(next.isListening());
        QVERIFY2(log.contains(QStringLiteral("[App] Took over the instance lock ") + next.lockPath()
                     + QStringLiteral(": it named no running Dictra and nobody answered on its socket")),
            qPrintable(log.lines().join(u'\n')));
        QSignalSpy relaunched(&next, &SingleInstance::relaunched);
        QCOMPARE(claimFromAnotherProcess(directory.path()), int(SingleInstance::Claim::handedOver));
        QCOMPARE(relaunched.count(), 1);
    }

    // A lock that a process wrote but no live process holds: an old three-line lock from a host
    // of another name, and one naming a live process of another program called dictra. Nobody
    // answers on the socket: the next launch takes it over, says so, and serves the launches
    // after it; the other program runs on.
    void lockThatNoRunningDictraHoldsIsTakenOver_data()
    {
        QTest::addColumn<bool>("otherHost");
        QTest::addRow("an old three-line lock from another host") << true;
        QTest::addRow("a live program called dictra") << false;
    }
    void lockThatNoRunningDictraHoldsIsTakenOver()
    {
        QFETCH(bool, otherHost);
        QTemporaryDir directory;
        SingleInstance next(directory.path(), QString());
        QProcess namesake;
        QByteArray content;
        if (otherHost) {
            content = "4242\ndictra\nanother-host\n";
        } else {
            // A program of that name, alive, in a lock as complete as Qt writes it on this host.
            const QString program = directory.filePath(QStringLiteral("dictra"));
            QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), program));
            namesake.start(program, { QStringLiteral("600") });
            QVERIFY(namesake.waitForStarted(ChildStartMs));
            content = QByteArray::number(namesake.processId()) + "\ndictra\n"
                + QSysInfo::machineHostName().toUtf8() + '\n' + QSysInfo::machineUniqueId() + '\n'
                + QSysInfo::bootUniqueId() + '\n';
        }
        {
            QFile lock(next.lockPath());
            QVERIFY(lock.open(QIODevice::WriteOnly));
            QCOMPARE(lock.write(content), content.size());
        }
        // Qt's own check finds nothing stale about it.
        QLockFile probe(next.lockPath());
        probe.setStaleLockTime(0);
        QVERIFY(!probe.tryLock(0));

        LogCapture log;
        QCOMPARE(next.claim(), SingleInstance::Claim::primary);
        QVERIFY(next.isListening());
        const QByteArray pid = content.left(content.indexOf('\n'));
        const QString host = otherHost ? QStringLiteral("another-host") : QSysInfo::machineHostName();
        QVERIFY2(
            log.contains(QStringLiteral("[App] Took over the instance lock ") + next.lockPath()
                + QStringLiteral(": no running Dictra holds it (it names process ") + QString::fromLatin1(pid)
                + QStringLiteral(" on ") + host + QStringLiteral(") and nobody answered on its socket")),
            qPrintable(log.lines().join(u'\n')));
        QSignalSpy relaunched(&next, &SingleInstance::relaunched);
        QCOMPARE(claimFromAnotherProcess(directory.path()), int(SingleInstance::Claim::handedOver));
        QCOMPARE(relaunched.count(), 1);
        if (!otherHost) {
            QCOMPARE(namesake.state(), QProcess::Running);
            namesake.kill();
            QVERIFY(namesake.waitForFinished(ChildStartMs));
        }
    }

    // A folder where the lock belongs: nothing can hold it, so nothing runs; every launch says
    // what is there, meets the others in the runtime folder instead, and leaves the folder.
    void folderAtTheLockPath()
    {
        QTemporaryDir runtime;
        QTemporaryDir data;
        const QString instance = data.filePath(QStringLiteral("instance"));
        SingleInstance first(instance, runtime.path());
        const QString blocked = first.lockPath();
        QVERIFY(QDir().mkpath(blocked));
        LogCapture log;
        QCOMPARE(first.claim(), SingleInstance::Claim::primary);
        QVERIFY(first.isListening());
        QVERIFY2(
            log.contains(QStringLiteral("[App] ") + blocked
                + QStringLiteral(" is a folder, not the instance lock; the instance lock and socket are in ")
                + runtime.path()),
            qPrintable(log.lines().join(u'\n')));
        QCOMPARE(first.lockPath(), runtime.path() + QStringLiteral("/dictra-instance.lock"));
        QSignalSpy relaunched(&first, &SingleInstance::relaunched);
        QCOMPARE(claimFromAnotherProcess(instance, runtime.path()), int(SingleInstance::Claim::handedOver));
        QCOMPARE(relaunched.count(), 1);
        QVERIFY(QFileInfo(blocked).isDir());
    }

    // One data folder, one program, whatever runtime folder each launch's session gives it: its
    // own (XDG_RUNTIME_DIR), none (su, some display managers, ssh: Qt gives none when the folder
    // it falls back to is not a folder), or another account's (as su leaves XDG_RUNTIME_DIR).
    // The lock and socket live in a private folder under the data folder, and a later launch is
    // handed over to the first, never run beside it.
    void oneDataFolderOneProgram_data()
    {
        QTest::addColumn<Runtime>("first");
        QTest::addColumn<Runtime>("later");
        QTest::addRow("with a runtime folder, then without") << Runtime::own << Runtime::none;
        QTest::addRow("without a runtime folder, then with") << Runtime::none << Runtime::own;
        QTest::addRow("with, then with another account's") << Runtime::own << Runtime::foreign;
        QTest::addRow("without, then without") << Runtime::none << Runtime::none;
    }
    void oneDataFolderOneProgram()
    {
        QFETCH(Runtime, first);
        QFETCH(Runtime, later);
        QTemporaryDir temporary;
        QVERIFY(temporary.isValid());
        const passwd *user = ::getpwuid(::geteuid());
        QVERIFY(user);
        // Where Qt looks when XDG_RUNTIME_DIR is not set: a file, so there is none.
        QFile notAFolder(
            temporary.filePath(QStringLiteral("runtime-") + QString::fromLocal8Bit(user->pw_name)));
        QVERIFY(notAFolder.open(QIODevice::WriteOnly));
        const QString own = temporary.filePath(QStringLiteral("run"));
        QVERIFY(QDir().mkpath(own));
        QVERIFY(QFile::setPermissions(own, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // Another account's folder: one given away when we may, else the root folder.
        QString foreign = QStringLiteral("/");
        if (::geteuid() == 0) {
            foreign = temporary.filePath(QStringLiteral("other"));
            QVERIFY(QDir().mkpath(foreign));
            QCOMPARE(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
        }
        const QString data = temporary.filePath(QStringLiteral("data"));
        const auto environment = [&](Runtime runtime) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("XDG_DATA_HOME"), data);
            environment.insert(QStringLiteral("TMPDIR"), temporary.path());
            if (runtime == Runtime::none)
                environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
            else
                environment.insert(
                    QStringLiteral("XDG_RUNTIME_DIR"), runtime == Runtime::own ? own : foreign);
            return environment;
        };
        // The folder the launches find for that data folder.
        const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(data));
        const QString instance = SingleInstance::defaultDirectory();
        qputenv("XDG_DATA_HOME", dataHome);
        QVERIFY(instance.startsWith(data + QLatin1Char('/')));

        QProcess running;
        running.setProcessEnvironment(environment(first));
        running.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--hold-default") });
        QByteArray said;
        const QByteArray primary = QByteArray::number(int(SingleInstance::Claim::primary)) + '\n';
        while (!said.contains(primary)) {
            if (running.bytesAvailable() == 0)
                QVERIFY2(running.waitForReadyRead(ChildStartMs), said.constData());
            said += running.readAll();
        }
        const auto stop = qScopeGuard([&running] {
            running.kill();
            running.waitForFinished(ChildStartMs);
        });
        QVERIFY2(QFileInfo(instance + QStringLiteral("/dictra-instance.lock")).isFile(), said.constData());
        QVERIFY(QFileInfo(instance + QStringLiteral("/dictra-instance.socket")).exists());
        QCOMPARE(QFileInfo(instance).permissions()
                & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                    | QFile::WriteOther | QFile::ExeOther),
            QFile::Permissions());

        QProcess next;
        next.setProcessEnvironment(environment(later));
        next.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--claim-default") });
        QVERIFY(next.waitForFinished(ChildStartMs));
        const QByteArray answer = next.readAllStandardOutput();
        QVERIFY2(answer.split('\n').contains(QByteArray::number(int(SingleInstance::Claim::handedOver))),
            answer.constData());
    }

    // A data folder the user may not write to and no runtime folder: the launch cannot check for
    // a running Dictra and ends, and its line names the folder that could not be made and the
    // system's reason, not a missing file.
    void unwritableDataFolderWithoutARuntimeFolderSaysWhy()
    {
        QTemporaryDir temporary;
        QVERIFY(temporary.isValid());
        // The launch runs as an account that owns none of it (root may write anywhere).
        const passwd *user = ::getpwuid(::geteuid() == 0 ? 65534 : ::geteuid());
        QVERIFY(user);
        const QFile::Permissions readable = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup
            | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
        QVERIFY(QFile::setPermissions(temporary.path(), readable | QFile::WriteOwner));
        QFile notAFolder(
            temporary.filePath(QStringLiteral("runtime-") + QString::fromLocal8Bit(user->pw_name)));
        QVERIFY(notAFolder.open(QIODevice::WriteOnly));
        const QString data = temporary.filePath(QStringLiteral("data"));
        QVERIFY(QDir().mkpath(data));
        QVERIFY(QFile::setPermissions(data, readable));
        const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(data));
        const QString instance = SingleInstance::defaultDirectory();
        qputenv("XDG_DATA_HOME", dataHome);
        QVERIFY(instance.startsWith(data + QLatin1Char('/')));
        // The first folder below the data home, which cannot be made.
        const QString refused = data + QLatin1Char('/') + instance.mid(data.size() + 1).section(u'/', 0, 0);

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), data);
        environment.insert(QStringLiteral("TMPDIR"), temporary.path());
        environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        QProcess launch;
        launch.setProcessEnvironment(environment);
        launch.start(
            QCoreApplication::applicationFilePath(), { QStringLiteral("--claim-default-unprivileged") });
        QVERIFY(launch.waitForFinished(ChildStartMs));
        const QList<QByteArray> lines = launch.readAllStandardOutput().split('\n');
        const QByteArray expected = "[App] " + QFile::encodeName(instance)
            + " cannot be made: " + QFile::encodeName(refused) + ": " + QByteArray(std::strerror(EACCES))
            + ", and there is no runtime folder of this user's own either; cannot check for a running Dictra";
        QVERIFY2(lines.contains(expected), qPrintable(QString::fromLocal8Bit(lines.join('\n'))));
        QVERIFY(lines.contains(QByteArray::number(int(SingleInstance::Claim::unreachable))));
        QVERIFY(!QFileInfo::exists(refused));
    }

    // A running program whose lock was emptied under it still holds it: a later launch that
    // gets no answer leaves it alone.
    void emptiedLockOfALiveProgramStaysItsOwn()
    {
        QTemporaryDir directory;
        QProcess running;
        running.start(
            QCoreApplication::applicationFilePath(), { QStringLiteral("--hold-hung"), directory.path() });
        QVERIFY(running.waitForReadyRead(ChildStartMs));
        QCOMPARE(running.readLine().trimmed().toInt(), int(SingleInstance::Claim::primary));
        SingleInstance later(directory.path());
        QVERIFY(QFile(later.lockPath()).resize(0));
        QCOMPARE(later.claim(1000), SingleInstance::Claim::unanswered);
        QVERIFY(!later.isListening());
        QVERIFY(QFile::exists(later.lockPath()));
        running.kill();
        QVERIFY(running.waitForFinished(30000));
    }

    // A folder where the socket belongs: the running program and every later launch say so
    // plainly, at once, and leave it where it is.
    void folderAtTheSocketPath()
    {
        QTemporaryDir directory;
        SingleInstance first(directory.path());
        QVERIFY(QDir().mkpath(first.socketPath()));
        LogCapture log;
        QCOMPARE(first.claim(), SingleInstance::Claim::primary);
        QVERIFY(!first.isListening());
        QVERIFY2(log.contains(QStringLiteral("[App] Cannot listen for other launches: ") + first.socketPath()
                     + QStringLiteral(" is a folder, not its socket")),
            qPrintable(log.lines().join(u'\n')));

        QProcess later;
        later.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--claim"), directory.path() });
        QVERIFY(later.waitForFinished(ChildStartMs));
        const QList<QByteArray> lines = later.readAllStandardOutput().split('\n');
        QVERIFY(lines.contains(QByteArray::number(int(SingleInstance::Claim::unreachable))));
        QVERIFY(lines.contains("[App] Cannot reach the running Dictra: "
            + QFile::encodeName(first.socketPath()) + " is a folder, not its socket"));
        QVERIFY(QFileInfo(first.socketPath()).isDir());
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
        return runClaim(
            QString::fromLocal8Bit(argv[2]), argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString());
    }
    // A launch in the folders a real one finds in its environment; unprivileged, as an account of
    // its own when it runs as root.
    const bool unprivileged = argc > 1 && qstrcmp(argv[1], "--claim-default-unprivileged") == 0;
    if (unprivileged && ::geteuid() == 0
        && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
        return 2;
    if (unprivileged
        || (argc > 1
            && (qstrcmp(argv[1], "--claim-default") == 0 || qstrcmp(argv[1], "--hold-default") == 0))) {
        QCoreApplication app(argc, argv);
        SingleInstance instance;
        const SingleInstance::Claim claim = instance.claim(3000);
        Log::flush();
        std::printf("%d\n", int(claim));
        std::fflush(stdout);
        // The leak check at exit cannot trace a process that changed its account.
        if (unprivileged)
            std::_Exit(0);
        return qstrcmp(argv[1], "--claim-default") == 0 ? 0 : app.exec();
    }
    if (argc > 2 && (qstrcmp(argv[1], "--hold") == 0 || qstrcmp(argv[1], "--hold-hung") == 0)) {
        // Claims, says so, then serves later launches (or hangs) until it is killed; with a
        // third argument, on that many descriptors at most.
        if (argc > 3) {
            const rlim_t limit = rlim_t(QByteArray(argv[3]).toInt());
            const rlimit descriptors { limit, limit };
            setrlimit(RLIMIT_NOFILE, &descriptors);
        }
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
