#include "App/Process/AppLogger.h"
#include "Platform/Clock.h"
#include "TestSupport.h"
#include "Utils/Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A clock that stands still where the test puts it.
class FixedClock : public Clock
{
public:
    QDateTime current = QDateTime::currentDateTime();
    QDateTime now() const override { return current; }
    qint64 monotonicMs() const override { return 0; }
    TimerHandle schedule(qint64, QObject *, std::function<void()>) override { return {}; }
};

void touch(const QString &path)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
}

// The child: starts a logger on the given folder, writes to both streams and exits the way
// the program does.
int runChild(const char *folder, const char *version, const char *build)
{
    AppLogger logger(
        { QString::fromLocal8Bit(folder), QString::fromLocal8Bit(version), QString::fromLocal8Bit(build) },
        Clock::system());
    logger.start();
    std::fputs("line to stderr\n", stderr);
    std::fputs("line to stdout\n", stdout);
    logger.finish();
    return logger.logFilePath().isEmpty() ? 3 : 0;
}

// The child that logs before its log file opens, as start-up does (the key source, the
// developer file), then runs like runChild.
int runEarlyChild(const char *folder)
{
    Log::write(u"Test", QStringLiteral("logged before the file opened"));
    return runChild(folder, "1.2", "7");
}

// The child for a stalled terminal: logs far more than a pipe holds, then says it is done.
int runChattyChild(const char *folder, int lines)
{
    AppLogger logger(
        { QString::fromLocal8Bit(folder), QStringLiteral("1"), QStringLiteral("1") }, Clock::system());
    logger.start();
    const QString filler(200, QLatin1Char('x'));
    for (int i = 0; i < lines; ++i)
        Log::write(u"Test", QStringLiteral("line %1 ").arg(i) + filler);
    Log::write(u"Test", QStringLiteral("all lines written"));
    logger.finish();
    return 0;
}
// The child that stays: starts a logger, logs one line and waits (bounded) for its standard
// input to close.
int runWaitingChild(const char *folder)
{
    AppLogger logger(
        { QString::fromLocal8Bit(folder), QStringLiteral("1"), QStringLiteral("1") }, Clock::system());
    logger.start();
    Log::write(u"Test", QStringLiteral("still running"));
    char byte;
    alarm(30);
    while (::read(STDIN_FILENO, &byte, 1) > 0) { }
    logger.finish();
    return 0;
}
// Writes refused by the file size limit, as the kernel reports them (one signal per refusal).
std::atomic<int> refusedWrites { 0 };

// The child on a disk that is full at start: nothing fits until the limit is lifted again.
// Logs a line that cannot be written, waits until the day file refused it, lifts the limit and
// logs one more line.
int runFullDiskChild(const char *folder)
{
    struct sigaction refused
    {
    };
    refused.sa_handler = [](int) { ++refusedWrites; };
    sigaction(SIGXFSZ, &refused, nullptr);
    alarm(30);
    rlimit room {};
    getrlimit(RLIMIT_FSIZE, &room);
    const rlimit none { 0, room.rlim_max };
    setrlimit(RLIMIT_FSIZE, &none);
    Log::write(u"Test", QStringLiteral("logged before the file opened"));
    AppLogger logger(
        { QString::fromLocal8Bit(folder), QStringLiteral("1"), QStringLiteral("1") }, Clock::system());
    logger.start();
    const int refusedAtStart = refusedWrites;
    Log::write(u"Test", QStringLiteral("logged while the disk is full"));
    while (refusedWrites == refusedAtStart)
        QThread::msleep(5);
    setrlimit(RLIMIT_FSIZE, &room);
    Log::write(u"Test", QStringLiteral("logged once there is room again"));
    logger.finish();
    return refusedAtStart > 0 ? 0 : 4;
}
} // namespace

class TestAppLogger : public QObject
{
    Q_OBJECT

private:
    struct ChildRun
    {
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
    };
    ChildRun runLoggingChild(const QString &folder)
    {
        QProcess child;
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments(
            { QStringLiteral("--log-child"), folder, QStringLiteral("1.2"), QStringLiteral("7") });
        child.start();
        if (!child.waitForFinished(60000))
            return {};
        return { child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1,
            child.readAllStandardOutput(), child.readAllStandardError() };
    }

private Q_SLOTS:
    void sessionHeader_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("build");
        QTest::addColumn<QString>("expected");
        QTest::addRow("version and build")
            << QStringLiteral("1.2") << QStringLiteral("7")
            << QStringLiteral("\n===== Dictra v1.2 (7) — 2025-03-01 09:15:42 =====");
        QTest::addRow("no version information")
            << QString() << QString() << QStringLiteral("\n===== Dictra v? (?) — 2025-03-01 09:15:42 =====");
    }
    void sessionHeader()
    {
        QFETCH(QString, version);
        QFETCH(QString, build);
        QFETCH(QString, expected);
        const QDateTime launch(QDate(2025, 3, 1), QTime(9, 15, 42));
        QCOMPARE(AppLogger::sessionHeader(version, build, launch), expected);
    }

    void fileNameUsesTheLocalDate()
    {
        QCOMPARE(AppLogger::fileNameFor(QDate(2025, 3, 1)), QStringLiteral("dictra-2025-03-01.log"));
    }

    // Both streams land in the file and on the standard output the process started with; a
    // second launch of the day appends its own header.
    void outputLandsInTodaysFile()
    {
        QTemporaryDir scratch;
        const QString folder = scratch.path() + QStringLiteral("/data/logs");
        const QDate before = QDate::currentDate();
        const ChildRun first = runLoggingChild(folder);
        const ChildRun second = runLoggingChild(folder);
        const QDate after = QDate::currentDate();
        QCOMPARE(first.exitCode, 0);
        QCOMPARE(second.exitCode, 0);

        QVERIFY2(first.out.contains("line to stderr\n"), first.out.constData());
        QVERIFY(first.out.contains("line to stdout\n"));
        QVERIFY2(!first.err.contains("line to stderr"), first.err.constData());

        const QStringList files = QDir(folder).entryList({ QStringLiteral("dictra-*.log") }, QDir::Files);
        QCOMPARE(files.size(), 1);
        QVERIFY(files.first() == AppLogger::fileNameFor(before)
            || files.first() == AppLogger::fileNameFor(after));
        QFile log(folder + QLatin1Char('/') + files.first());
        QCOMPARE(
            log.permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ReadOwner | QFile::WriteOwner),
            QFile::Permissions());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString content = QString::fromUtf8(log.readAll());
        static const QRegularExpression header(QStringLiteral(
            "\n===== Dictra v1\\.2 \\(7\\) — \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d =====\n"));
        QCOMPARE(content.count(header), 2);
        // Each launch adds an empty line and its header.
        QVERIFY(content.startsWith(QStringLiteral("\n===== Dictra v1.2 (7) — ")));
        QCOMPARE(content.count(QStringLiteral("\n\n===== Dictra v1.2 (7) — ")), 1);
        QCOMPARE(content.count(QStringLiteral("line to stderr\n")), 2);
        QCOMPARE(content.count(QStringLiteral("line to stdout\n")), 2);
    }

    // A logged line reaches the day file by itself, while the program goes on.
    void lineReachesTheFileWithoutAFlush()
    {
        QTemporaryDir scratch;
        const QString folder = scratch.path() + QStringLiteral("/logs");
        QProcess child;
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments({ QStringLiteral("--waiting-child"), folder });
        child.start();
        QVERIFY(child.waitForStarted(30000));
        QFile log(folder + QLatin1Char('/') + AppLogger::fileNameFor(QDate::currentDate()));
        QByteArray content;
        QElapsedTimer waited;
        waited.start();
        // The child is this program with the sanitizers: a minute for it to start and log on a
        // busy machine.
        while (!content.contains("[Test] still running\n") && waited.elapsed() < 60000) {
            QTest::qWait(20);
            if (log.isOpen() || log.open(QIODevice::ReadOnly))
                content += log.readAll();
        }
        QVERIFY2(content.contains("[Test] still running\n"), content.constData());
        QCOMPARE(child.state(), QProcess::Running);
        child.closeWriteChannel();
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
    }

    // A day file at its size bound takes one line saying so and nothing more; the terminal
    // still gets everything.
    void dayFileStopsAtItsBound()
    {
        QTemporaryDir scratch;
        const QString folder = scratch.path() + QStringLiteral("/logs");
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + QLatin1Char('/') + AppLogger::fileNameFor(QDate::currentDate());
        {
            QFile day(path);
            QVERIFY(day.open(QIODevice::WriteOnly));
            QVERIFY(day.resize(AppLogger::DayFileBound - 10)); // sparse: takes no room
        }
        const ChildRun run = runLoggingChild(folder);
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.out.contains("line to stdout\n"));
        QFile day(path);
        QVERIFY(day.open(QIODevice::ReadOnly));
        QVERIFY(day.size() < AppLogger::DayFileBound + 200);
        QVERIFY(day.seek(AppLogger::DayFileBound - 10));
        const QByteArray tail = day.readAll();
        QCOMPARE(tail.count("[AppLogger] The day's log file reached its size bound"), 1);
        QVERIFY(!tail.contains("line to stdout"));
    }

    // A disk that is full when the program starts takes nothing (the session header and the
    // early lines included); once it takes output again, the file says first how much is missing
    // and why, then goes on.
    void fullDiskLeavesAMarkedGap()
    {
        QTemporaryDir scratch;
        const QString folder = scratch.path() + QStringLiteral("/logs");
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--full-disk-child"), folder });
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitCode(), 0);
        QFile day(folder + QLatin1Char('/') + AppLogger::fileNameFor(QDate::currentDate()));
        QVERIFY(day.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = day.readAll().split('\n');
        QCOMPARE(lines.size(), 3); // and the empty piece behind the last line end
        static const QRegularExpression gap(QStringLiteral(
            "^\\[AppLogger\\] (\\d+) lines \\((\\d+) bytes\\) of output are missing above: they could not be "
            "written to this file \\(File too large\\)$"));
        const QRegularExpressionMatch match = gap.match(QString::fromUtf8(lines[0]));
        QVERIFY2(match.hasMatch(), lines[0].constData());
        // The header's empty line and the header, the early line and the one logged meanwhile.
        QCOMPARE(match.captured(1).toInt(), 4);
        QVERIFY(match.captured(2).toInt() > 100);
        QCOMPARE(lines[1], QByteArray("[Test] logged once there is room again"));
        QVERIFY(child.readAllStandardOutput().contains("[Test] logged while the disk is full\n"));
    }

    // No folder, or one that cannot be made: output stays on the ordinary streams.
    void unusableFolderLeavesOutputAlone_data()
    {
        QTest::addColumn<bool>("noFolder");
        QTest::addRow("no data folder") << true;
        QTest::addRow("folder under a file") << false;
    }
    void unusableFolderLeavesOutputAlone()
    {
        QFETCH(bool, noFolder);
        QTemporaryDir scratch;
        touch(scratch.path() + QStringLiteral("/file"));
        const QString folder = noFolder ? QString() : scratch.path() + QStringLiteral("/file/logs");
        FixedClock clock;
        AppLogger logger({ folder, QStringLiteral("1"), QStringLiteral("1") }, clock);
        logger.start();
        QVERIFY(!logger.isRedirected());
        QCOMPARE(QDir(scratch.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
            QStringList { QStringLiteral("file") });
        logger.finish();
    }

    // No log file: one line on standard error says so, and the output still reaches the
    // ordinary streams.
    void unusableFolderIsReported()
    {
        QTemporaryDir scratch;
        touch(scratch.path() + QStringLiteral("/file"));
        const ChildRun run = runLoggingChild(scratch.path() + QStringLiteral("/file/logs"));
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err.count("[AppLogger] Cannot write the daily log "), 1);
        QVERIFY2(run.err.contains(QFile::encodeName(scratch.path() + QStringLiteral("/file/logs/dictra-"))),
            run.err.constData());
        QVERIFY(run.err.contains("line to stderr\n"));
        QVERIFY(run.out.contains("line to stdout\n"));
    }

    void dayFileThatIsNoFileIsRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("reason");
        QTest::addRow("a link to a file elsewhere")
            << QStringLiteral("link") << QByteArray("a link, not a file");
        QTest::addRow("a FIFO") << QStringLiteral("fifo") << QByteArray();
    }
    // The day's file is never written through a link (the whole log would land in a file outside
    // the data folder), nor does a FIFO in its place hold the start: one line on standard error
    // says so, what stands there stays as it is, and the output still reaches the streams.
    void dayFileThatIsNoFileIsRefused()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, reason);
        QTemporaryDir scratch;
        QTemporaryDir elsewhere;
        const QString folder = scratch.path() + QStringLiteral("/logs");
        QVERIFY(QDir().mkpath(folder));
        const QString target = elsewhere.path() + QStringLiteral("/precious.txt");
        QFile precious(target);
        QVERIFY(precious.open(QIODevice::WriteOnly));
        precious.write("the user's own\n");
        precious.close();
        QVERIFY(precious.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        // Today's and tomorrow's names, should the run cross midnight.
        QStringList dayFiles;
        for (const QDate &day : { QDate::currentDate(), QDate::currentDate().addDays(1) }) {
            dayFiles.append(folder + QLatin1Char('/') + AppLogger::fileNameFor(day));
            if (kind == QLatin1String("link"))
                QVERIFY(QFile::link(target, dayFiles.last()));
            else
                QCOMPARE(::mkfifo(QFile::encodeName(dayFiles.last()).constData(), 0600), 0);
        }

        const ChildRun run = runLoggingChild(folder);
        QCOMPARE(run.exitCode, 0);
        const QByteArray line
            = "[AppLogger] Cannot write the daily log " + QFile::encodeName(folder) + "/dictra-";
        QCOMPARE(run.err.count(line), 1);
        const QByteArray because = ".log: " + reason;
        QVERIFY2(run.err.contains(because), run.err.constData());
        QVERIFY2(run.err.contains("; logging to standard output only\n"), run.err.constData());
        QVERIFY(run.err.contains("line to stderr\n"));
        QVERIFY(run.out.contains("line to stdout\n"));

        QVERIFY(precious.open(QIODevice::ReadOnly));
        QCOMPARE(precious.readAll(), QByteArray("the user's own\n"));
        QCOMPARE(precious.permissions() & (QFile::ReadOther | QFile::WriteOther), QFile::ReadOther);
        for (const QString &dayFile : std::as_const(dayFiles)) {
            const QFileInfo info(dayFile);
            QVERIFY(kind == QLatin1String("link") ? info.isSymLink() : !info.isFile() && info.exists());
        }
        QCOMPARE(QDir(folder)
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                     .size(),
            2);
    }

    // The system's reason reaches the user when the folder cannot be made, not only the file's.
    void folderProblemIsReported()
    {
        QTemporaryDir scratch;
        touch(scratch.path() + QStringLiteral("/file"));
        const ChildRun run = runLoggingChild(scratch.path() + QStringLiteral("/file/logs"));
        QCOMPARE(run.exitCode, 0);
        const QByteArray expected = "[AppLogger] Cannot write the daily log "
            + QFile::encodeName(scratch.path()) + "/file/logs/dictra-";
        QVERIFY2(run.err.startsWith(expected), run.err.constData());
        QVERIFY2(run.err.contains(QByteArray(".log: " + QFile::encodeName(scratch.path())
                     + "/file is not a folder; logging to standard output only\n")),
            run.err.constData());
    }

    // What the run logged before the file opened is in the file right behind the header, once;
    // the terminal got it once, before the header.
    void linesBeforeTheFileOpensAreKept()
    {
        QTemporaryDir scratch;
        const QString folder = scratch.path() + QStringLiteral("/logs");
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--early-child"), folder });
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitCode(), 0);
        const QByteArray out = child.readAllStandardOutput();
        QCOMPARE(out.count("[Test] logged before the file opened\n"), 1);
        QVERIFY(out.indexOf("[Test] logged before the file opened") < out.indexOf("===== Dictra v1.2 (7)"));

        const QStringList files = QDir(folder).entryList({ QStringLiteral("dictra-*.log") }, QDir::Files);
        QCOMPARE(files.size(), 1);
        QFile log(folder + QLatin1Char('/') + files.first());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray content = log.readAll();
        static const QRegularExpression start(QStringLiteral(
            "^\n===== Dictra v1\\.2 \\(7\\) — [-0-9: ]+ =====\n\\[Test\\] logged before the file opened\n"));
        QVERIFY2(QString::fromUtf8(content).contains(start), content.constData());
        QCOMPARE(content.count("[Test] logged before the file opened"), 1);
        QVERIFY(content.contains("line to stdout\n"));
    }

    // Whoever started the program stopped reading its output (`dictra | less` left alone): the
    // threads that log go on, and every line lands in the day file.
    void stalledReaderNeverBlocksLogging()
    {
        QTemporaryDir scratch;
        const QString folder = scratch.path() + QStringLiteral("/logs");
        int stalled[2];
        QCOMPARE(::pipe2(stalled, O_CLOEXEC), 0);
        const int lines = 3000; // about 650 KB, ten times what a pipe holds
        QProcess child;
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments({ QStringLiteral("--chatty-child"), folder, QString::number(lines) });
        child.setStandardErrorFile(QProcess::nullDevice());
        const int writeEnd = stalled[1];
        child.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDOUT_FILENO); });
        child.start();
        QVERIFY(child.waitForStarted(30000));
        ::close(stalled[1]);
        const bool finished = child.waitForFinished(60000);
        if (!finished) {
            child.kill();
            child.waitForFinished(10000);
        }
        ::close(stalled[0]);
        QVERIFY2(finished, "the child hung on its stalled standard output");
        QCOMPARE(child.exitCode(), 0);
        const QStringList files = QDir(folder).entryList({ QStringLiteral("dictra-*.log") }, QDir::Files);
        QCOMPARE(files.size(), 1);
        QFile log(folder + QLatin1Char('/') + files.first());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray content = log.readAll();
        QCOMPARE(content.count("[Test] line "), lines);
        QVERIFY(content.contains("[Test] all lines written\n"));
    }

    // Only the program's own day files go, also where the log folder is a link to a folder that
    // other programs log to.
    void pruning()
    {
        QTemporaryDir scratch;
        const QString folder = scratch.path() + QStringLiteral("/shared");
        QVERIFY(QDir().mkpath(folder));
        const QString logs = scratch.path() + QStringLiteral("/logs");
        QVERIFY(QFile::link(folder, logs));
        const QString elsewhere = scratch.path() + QStringLiteral("/elsewhere.log");
        touch(elsewhere);
        const QDate today = QDate::currentDate();
        const QString todays = AppLogger::fileNameFor(today);
        touch(folder + QLatin1Char('/') + todays);
        touch(folder + QStringLiteral("/dictra-2000-01-01.log"));
        touch(folder + QStringLiteral("/session.log"));
        touch(folder + QStringLiteral("/other-2000-01-01.log"));
        QVERIFY(QFile::link(elsewhere, folder + QStringLiteral("/dictra-2000-01-02.log")));
        touch(folder + QLatin1Char('/') + todays.chopped(4) + QStringLiteral(".txt"));
        touch(folder + QStringLiteral("/.log"));
        QVERIFY(QDir(folder).mkdir(QStringLiteral("archive.log")));
        QVERIFY(QDir(folder).mkdir(QStringLiteral("old")));
        const bool birthTimes = AppLogger::creationTime(folder + QStringLiteral("/session.log")).has_value();

        FixedClock clock;
        AppLogger logger({ logs, {}, {} }, clock);
        const auto entries = [&] {
            QStringList names
                = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
            names.sort();
            return names;
        };
        const QStringList all = entries();

        // Six days on, nothing is old enough; where the filesystem records creation, its
        // time wins over an old date in the name.
        clock.current = QDateTime::currentDateTime().addDays(6);
        logger.pruneOldLogs(7);
        if (birthTimes)
            QCOMPARE(entries(), all);

        clock.current = QDateTime::currentDateTime().addDays(8);
        logger.pruneOldLogs(7);
        QStringList kept { QStringLiteral(".log"), QStringLiteral("archive.log"), QStringLiteral("old"),
            todays.chopped(4) + QStringLiteral(".txt"), QStringLiteral("session.log"),
            QStringLiteral("other-2000-01-01.log"), QStringLiteral("dictra-2000-01-02.log") };
        kept.sort();
        QCOMPARE(entries(), kept);
        QVERIFY(QFile::exists(elsewhere));
    }

    void dateFromFileName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QDate>("expected");
        QTest::addRow("day file") << QStringLiteral("dictra-2025-03-01.log") << QDate(2025, 3, 1);
        QTest::addRow("no such day") << QStringLiteral("dictra-2025-02-30.log") << QDate();
        QTest::addRow("other extension") << QStringLiteral("dictra-2025-03-01.txt") << QDate();
        QTest::addRow("other name") << QStringLiteral("notes-2025-03-01.log") << QDate();
        QTest::addRow("name inside another") << QStringLiteral("old-dictra-2025-03-01.log") << QDate();
        QTest::addRow("extension twice") << QStringLiteral("dictra-2025-03-01.log.log") << QDate();
        QTest::addRow("letter for a digit") << QStringLiteral("dictra-2025-0a-01.log") << QDate();
        QTest::addRow("sign for a digit") << QStringLiteral("dictra-+025-03-01.log") << QDate();
        QTest::addRow("other separator") << QStringLiteral("dictra-2025_03-01.log") << QDate();
        QTest::addRow("short year") << QStringLiteral("dictra-225-03-011.log") << QDate();
        QTest::addRow("digits of another script")
            << QStringLiteral("dictra-\u0662\u0660\u0662\u0665-03-01.log") << QDate();
        QTest::addRow("year 0001") << QStringLiteral("dictra-0001-12-31.log") << QDate(1, 12, 31);
    }
    void dateFromFileName()
    {
        QFETCH(QString, name);
        QFETCH(QDate, expected);
        const auto date = AppLogger::dateFromFileName(name);
        QCOMPARE(date.has_value(), expected.isValid());
        if (date)
            QCOMPARE(*date, expected.startOfDay());
    }
};

int main(int argc, char *argv[])
{
    if (argc == 5 && qstrcmp(argv[1], "--log-child") == 0) {
        QCoreApplication app(argc, argv);
        return runChild(argv[2], argv[3], argv[4]);
    }
    if (argc == 3 && qstrcmp(argv[1], "--early-child") == 0) {
        QCoreApplication app(argc, argv);
        return runEarlyChild(argv[2]);
    }
    if (argc == 3 && qstrcmp(argv[1], "--waiting-child") == 0) {
        QCoreApplication app(argc, argv);
        return runWaitingChild(argv[2]);
    }
    if (argc == 3 && qstrcmp(argv[1], "--full-disk-child") == 0) {
        QCoreApplication app(argc, argv);
        return runFullDiskChild(argv[2]);
    }
    if (argc == 4 && qstrcmp(argv[1], "--chatty-child") == 0) {
        QCoreApplication app(argc, argv);
        return runChattyChild(argv[2], QByteArray(argv[3]).toInt());
    }
    QCoreApplication app(argc, argv);
    TestAppLogger test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_AppLogger.moc"
