#include "App/QuitSignals.h"
#include "Utils/Log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace {
const Logger logTest(u"Test");
constexpr int LineCount = 500;

// The child: logs and then waits (bounded) for its standard input to close.
int logThenWait()
{
    logTest(QStringLiteral("first line"));
    char byte;
    alarm(30);
    while (::read(STDIN_FILENO, &byte, 1) > 0) { }
    return 0;
}

// The child: logs a burst and ends at once, the way `how` says.
int logThenEnd(QCoreApplication &app, const QByteArray &how)
{
    QuitSignals *quit = how == "quit-signal" ? QuitSignals::install(&app) : nullptr;
    // The signal waits in its pipe until the event loop runs, right after the last line.
    if (quit)
        ::raise(SIGTERM);
    for (int i = 0; i < LineCount; ++i)
        logTest(QStringLiteral("line %1").arg(i));
    logTest(QStringLiteral("last line"));
    if (how == "qfatal") {
        const rlimit noCore { 0, 0 };
        setrlimit(RLIMIT_CORE, &noCore);
        qFatal("ending on a fatal message");
    }
    if (quit) {
        app.exec();
        // Without the exit handlers: only the quit itself can have written the lines.
        ::_exit(0);
    }
    return 0;
}
} // namespace

class TestLog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Nobody flushes: the line still reaches the pipe while the process goes on.
    void lineReachesThePipeWithoutAFlush()
    {
        QProcess child;
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments({ QStringLiteral("--log-then-wait") });
        child.start();
        QVERIFY(child.waitForStarted(30000));
        QByteArray out;
        QElapsedTimer waited;
        waited.start();
        while (!out.contains("[Test] first line\n") && waited.elapsed() < 10000) {
            child.waitForReadyRead(100);
            out += child.readAllStandardOutput();
        }
        QCOMPARE(out, QByteArray("[Test] first line\n"));
        QCOMPARE(child.state(), QProcess::Running);
        child.closeWriteChannel();
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
    }

    void linesLoggedJustBeforeTheEndAreKept_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("crashes");
        QTest::addRow("return from main") << QStringLiteral("return") << false;
        QTest::addRow("fatal Qt message") << QStringLiteral("qfatal") << true;
        QTest::addRow("quit signal") << QStringLiteral("quit-signal") << false;
    }

    void linesLoggedJustBeforeTheEndAreKept()
    {
        QFETCH(QString, how);
        QFETCH(bool, crashes);
        QProcess child;
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments({ QStringLiteral("--log-then-end"), how });
        child.start();
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus() == QProcess::CrashExit, crashes);
        if (!crashes)
            QCOMPARE(child.exitCode(), 0);
        const QList<QByteArray> lines = child.readAllStandardOutput().split('\n');
        QCOMPARE(lines.size(), LineCount + 2); // and the empty piece behind the last line end
        for (int i = 0; i < LineCount; ++i)
            QCOMPARE(lines[i], QByteArray("[Test] line ") + QByteArray::number(i));
        QCOMPARE(lines[LineCount], QByteArray("[Test] last line"));
        if (crashes)
            QVERIFY(child.readAllStandardError().contains("ending on a fatal message"));
    }
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc == 2 && qstrcmp(argv[1], "--log-then-wait") == 0)
        return logThenWait();
    if (argc == 3 && qstrcmp(argv[1], "--log-then-end") == 0)
        return logThenEnd(app, argv[2]);
    TestLog test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_Log.moc"
