#include "App/Process/QuitSignals.h"
#include "Utils/Log.h"
#include "Utils/PeerLog.h"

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

// The child: logs (`deferred`: without waking the writer) and then waits (bounded) for its
// standard input to close.
int logThenWait(bool deferred)
{
    if (deferred)
        logTest.deferred(QStringLiteral("first line"));
    else
        logTest(QStringLiteral("first line"));
    char byte;
    alarm(30);
    while (::read(STDIN_FILENO, &byte, 1) > 0) { }
    return 0;
}

// The child: logs a burst and ends at once, the way `how` says; with `deferred`, every third
// line and the last are written without waking the writer.
int logThenEnd(QCoreApplication &app, const QByteArray &how, bool deferred)
{
    QuitSignals *quit = how == "quit-signal" ? QuitSignals::install(&app) : nullptr;
    // The signal waits in its pipe until the event loop runs, right after the last line.
    if (quit)
        ::raise(SIGTERM);
    for (int i = 0; i < LineCount; ++i) {
        if (deferred && i % 3 == 0)
            logTest.deferred(QStringLiteral("line %1").arg(i));
        else
            logTest(QStringLiteral("line %1").arg(i));
    }
    if (deferred)
        logTest.deferred(QStringLiteral("last line"));
    else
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
// The child: logs one message holding `text` and a block holding it on its own line.
int logText(const QByteArray &hex)
{
    const QString text = QString::fromUtf8(QByteArray::fromHex(hex));
    logTest(QStringLiteral("peer said ") + text + QStringLiteral(" and stopped"));
    Log::writeLine(QStringLiteral("[Test] block\n[Test] ") + text);
    return 0;
}
} // namespace

class TestLog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void lineReachesThePipeWithoutAFlush_data()
    {
        QTest::addColumn<bool>("deferred");
        QTest::addRow("a line") << false;
        // Nothing else wakes the writer: its own timer must.
        QTest::addRow("a deferred line, and nothing after it") << true;
    }
    // Nobody flushes: the line still reaches the pipe while the process goes on.
    void lineReachesThePipeWithoutAFlush()
    {
        QFETCH(bool, deferred);
        QProcess child;
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments(
            { QStringLiteral("--log-then-wait"), deferred ? QStringLiteral("deferred") : QString() });
        child.start();
        QVERIFY(child.waitForStarted(30000));
        QByteArray out;
        QElapsedTimer waited;
        waited.start();
        while (!out.contains("[Test] first line\n") && waited.elapsed() < 60000) {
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
        QTest::addColumn<bool>("deferred");
        QTest::addRow("return from main") << QStringLiteral("return") << false << false;
        QTest::addRow("fatal Qt message") << QStringLiteral("qfatal") << true << false;
        QTest::addRow("quit signal") << QStringLiteral("quit-signal") << false << false;
        // Deferred lines keep their place among the others, and the end takes them too.
        QTest::addRow("return from main, deferred lines") << QStringLiteral("return") << false << true;
        QTest::addRow("fatal Qt message, deferred lines") << QStringLiteral("qfatal") << true << true;
        QTest::addRow("quit signal, deferred lines") << QStringLiteral("quit-signal") << false << true;
    }

    void linesLoggedJustBeforeTheEndAreKept()
    {
        QFETCH(QString, how);
        QFETCH(bool, crashes);
        QFETCH(bool, deferred);
        QProcess child;
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments(
            { QStringLiteral("--log-then-end"), how, deferred ? QStringLiteral("deferred") : QString() });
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

    // Text from a peer or a model cannot start a line of its own or reach the terminal as a
    // control sequence: every control character is spelled out, as the output shows.
    void controlCharactersAreSpelledOut_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("blockLine");
        QTest::addRow("a forged line") << QStringLiteral("a\n[App] Quitting")
                                       << QByteArray("a\\n[App] Quitting") << QByteArray("a\n[App] Quitting");
        QTest::addRow("carriage return and tab")
            << QStringLiteral("a\rb\tc\r\n") << QByteArray("a\\rb\\tc\\r\\n") << QByteArray("a\\rb\\tc\\r\n");
        QTest::addRow("terminal escapes")
            << QStringLiteral("\x1b[2J\x1b]0;title\x07") << QByteArray("\\x1b[2J\\x1b]0;title\\x07")
            << QByteArray("\\x1b[2J\\x1b]0;title\\x07");
        QTest::addRow("C1 controls and DEL")
            << QStringLiteral("\u009b31m\u0085x\u007f") << QByteArray("\\x9b31m\\x85x\\x7f")
            << QByteArray("\\x9b31m\\x85x\\x7f");
        QTest::addRow("NUL") << QString(QChar(0)) + QStringLiteral("z") << QByteArray("\\x00z")
                             << QByteArray("\\x00z");
        QTest::addRow("plain text stays")
            << QStringLiteral("ok – 好 ✓") << QByteArray("ok – 好 ✓") << QByteArray("ok – 好 ✓");
        QTest::addRow("line and paragraph separators")
            << QStringLiteral("a\u2028[App] Quitting\u2029b") << QByteArray("a\\u2028[App] Quitting\\u2029b")
            << QByteArray("a\\u2028[App] Quitting\\u2029b");
        QTest::addRow("bidirectional controls") << QStringLiteral("\u202egnp.exe\u2066x\u2069\u200f\u061c")
                                                << QByteArray("\\u202egnp.exe\\u2066x\\u2069\\u200f\\u061c")
                                                << QByteArray("\\u202egnp.exe\\u2066x\\u2069\\u200f\\u061c");
    }
    // A peer's field in a line: at most 120 graphemes and a bound of code units (one grapheme
    // can carry any number of marks), cut with "…", its controls spelled out.
    void peerFieldsAreCut_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("field");
        const QString e = QStringLiteral("e\u0301"); // one grapheme, two units
        QTest::addRow("short, kept") << QStringLiteral("dictra_chrome") << QStringLiteral("dictra_chrome");
        QTest::addRow("120 graphemes, kept") << e.repeated(120) << e.repeated(120);
        QTest::addRow("121 graphemes, cut") << e.repeated(121) << e.repeated(120) + QStringLiteral("…");
        QTest::addRow("one grapheme of many marks")
            << QStringLiteral("a") + QString(5000, QChar(0x301))
            << QStringLiteral("a") + QString(Log::PeerFieldUnitLimit - 1, QChar(0x301)) + QStringLiteral("…");
        QTest::addRow("controls spelled out after the cut") << QStringLiteral("\n").repeated(
            200) << QStringLiteral("\\n").repeated(120) + QStringLiteral("…");
    }
    void peerFieldsAreCut()
    {
        QFETCH(QString, text);
        QFETCH(QString, field);
        QCOMPARE(Log::peerField(text), field);
    }

    // What a budget counts for a line is what the line takes in the log.
    void lineBytesAreTheBytesWritten_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addRow("empty") << QString();
        QTest::addRow("ASCII") << QStringLiteral("Client hello/update id=1");
        QTest::addRow("other scripts") << QStringLiteral("知乎 é ü 👨‍👩‍👧");
        QTest::addRow("controls") << QStringLiteral("a\nb\r\t\x1b\u0085\u2028\u202e\u061c\x7f");
        QTest::addRow("marks") << QStringLiteral("e") + QString(300, QChar(0x20D0));
    }
    void lineBytesAreTheBytesWritten()
    {
        QFETCH(QString, message);
        QString written;
        Log::setSink([&written](const QString &line) { written = line; });
        Log::write(u"Test", message);
        Log::setSink({});
        QVERIFY(written.startsWith(QLatin1String("[Test] ")));
        QCOMPARE(Log::lineBytes(u"Test", message), written.toUtf8().size() + 1);
    }

    void controlCharactersAreSpelledOut()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, blockLine);
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
            { QStringLiteral("--log-text"), QString::fromLatin1(text.toUtf8().toHex()) });
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        const QByteArray out = child.readAllStandardOutput();
        // A block keeps its own line feeds, and only those.
        QCOMPARE(out, "[Test] peer said " + line + " and stopped\n[Test] block\n[Test] " + blockLine + "\n");
    }
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "--log-then-wait") == 0)
        return logThenWait(qstrcmp(argv[2], "deferred") == 0);
    if (argc == 3 && qstrcmp(argv[1], "--log-text") == 0)
        return logText(argv[2]);
    if (argc == 4 && qstrcmp(argv[1], "--log-then-end") == 0)
        return logThenEnd(app, argv[2], qstrcmp(argv[3], "deferred") == 0);
    TestLog test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_Log.moc"
