// Starts the built program the way a user does, in a temporary home, and looks at what it
// leaves behind.
#include "App/AppLogger.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <unistd.h>

namespace {
// DICTRA_BINARY_DIR is a string macro joined to the literal when the test is compiled, so the test
// runs the program of this build and not one found on PATH.
const QString Program = QStringLiteral(DICTRA_BINARY_DIR "/bin/dictra");

// A file that is missing or cannot be opened gives the same empty result as an empty one. The
// callers count on that: the log poll just tries again, and the JSON parser turns it into an empty
// object, which fails the comparison.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The copy of the real environment keeps things such as PATH, and then whatever could lead the
// program out of the given home is replaced or taken away. The call also creates the runtime
// folder, so the home must exist already.
QProcessEnvironment homeEnvironment(const QString &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    // A private runtime folder: no session bus, so no Secret Service, whatever the machine runs.
    QDir().mkpath(home + QStringLiteral("/run"));
    // The XDG rules ask for a runtime folder that the owner alone can enter, while mkpath leaves
    // the mode to the umask.
    QFile::setPermissions(
        home + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
    // The XDG folder variables take precedence over the defaults below HOME, so one left set would
    // send the settings or the log to the user's real folders. The bus address would likewise lead
    // past the private runtime folder, and LANGUAGE and the LC_ variables would override LANG
    // below.
    for (const char *name : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
             "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "LANGUAGE", "LC_ALL", "LC_MESSAGES" })
        env.remove(QString::fromLatin1(name));
    // The language has to be fixed because the first launch is expected to store "en" as
    // appLanguage.
    env.insert(QStringLiteral("LANG"), QStringLiteral("en_GB.UTF-8"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}
} // namespace

class TestDictraLaunch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void firstLaunchWritesLogAndSettings()
    {
        QTemporaryDir home;
        // The log and the settings lie under two different folder names. The broken environment
        // test checks that these same two paths are absent, so a change here must be made there
        // too, or that test would pass without looking at anything.
        const QString logFolder = home.path() + QStringLiteral("/.local/share/FreeWordlune/logs");
        const QString defaultsFile = home.path() + QStringLiteral("/.config/Dictra/defaults.json");

        QProcess dictra;
        dictra.setProcessEnvironment(homeEnvironment(home.path()));
        dictra.setWorkingDirectory(home.path());
        dictra.start(Program, {});
        // This covers no more than the creation of the process. How far the program got is found
        // out by polling its log.
        QVERIFY2(dictra.waitForStarted(30000), qPrintable(dictra.errorString()));

        // Running: the header is in today's file (named by the date at launch).
        const auto logText = [&] {
            // Anything but exactly one matching file counts as no log yet, so the poll below goes
            // on until its time runs out if there are none or two.
            const QStringList files
                = QDir(logFolder).entryList({ QStringLiteral("dictra-*.log") }, QDir::Files);
            return files.size() == 1
                ? QString::fromUtf8(readFile(logFolder + QLatin1Char('/') + files.first()))
                : QString();
        };
        QTRY_VERIFY_WITH_TIMEOUT(logText().contains(QStringLiteral("===== Dictra v")), 90000);
        // A program that wrote its header and then quit would also have passed the check above.
        QCOMPARE(dictra.state(), QProcess::Running);
        const QStringList files = QDir(logFolder).entryList({ QStringLiteral("dictra-*.log") }, QDir::Files);
        // The second name covers midnight: a program launched at 23:59 and checked at 00:01 has a
        // file named for the day before.
        QVERIFY(files.first() == AppLogger::fileNameFor(QDate::currentDate())
            || files.first() == AppLogger::fileNameFor(QDate::currentDate().addDays(-1)));

        dictra.terminate(); // SIGTERM
        QVERIFY(dictra.waitForFinished(60000));
        // A process that dies from SIGTERM itself is reported as CrashExit, so this holds only if
        // the program catches the signal and ends by returning.
        QCOMPARE(dictra.exitStatus(), QProcess::NormalExit);
        QCOMPARE(dictra.exitCode(), 0);

        const QString log = logText();
        // The text is read again after the exit, and startsWith also rules out any line written
        // before the header.
        QVERIFY2(log.startsWith(QStringLiteral("\n===== Dictra v" DICTRA_VERSION " (" DICTRA_BUILD ") — ")),
            qPrintable(log));
        // No Secret Service in this home: the run says where the keys stay.
        QVERIFY2(log.contains(QStringLiteral(
                     "[App] No keychain (Secret Service) available; keys are kept in memory for this run")),
            qPrintable(log));
        // What went to the file also reached the terminal.
        QVERIFY(dictra.readAllStandardOutput().contains("===== Dictra v"));

        // The expected backend address comes from the shipped environment file, so a new address
        // there needs no change here.
        const QJsonObject environment = QJsonDocument::fromJson(
            readFile(TestSupport::sourceDir() + QStringLiteral("/resources/environment.json")))
                                            .object();
        // The whole object is compared, so a missing key, an extra key or another value fails. A
        // setting that is newly written on first launch must be added to this list.
        const QJsonObject expected {
            { QStringLiteral("provider"), QStringLiteral("bailian") },
            { QStringLiteral("bailianBaseUrl"),
                QStringLiteral("https://dashscope.aliyuncs.com/compatible-mode/v1") },
            { QStringLiteral("bailianModel"), QStringLiteral("qwen3.6-plus") },
            { QStringLiteral("bailianAsrModel"), QStringLiteral("qwen3-asr-flash-realtime") },
            { QStringLiteral("qwenCloudIntlBaseUrl"),
                QStringLiteral("https://dashscope-intl.aliyuncs.com/compatible-mode/v1") },
            { QStringLiteral("qwenCloudIntlModel"), QStringLiteral("qwen3.6-plus") },
            { QStringLiteral("qwenCloudIntlAsrModel"), QStringLiteral("qwen3-asr-flash-realtime") },
            { QStringLiteral("openRouterModel"), QStringLiteral("google/gemini-2.5-flash") },
            { QStringLiteral("targetLanguage"), QStringLiteral("English") },
            { QStringLiteral("bluetoothKeepAlive"), true },
            { QStringLiteral("appLanguage"), QStringLiteral("en") },
            { QStringLiteral("localizedPromptsMigrated.v1"), true },
            { QStringLiteral("wechatVisionModel"), QStringLiteral("qwen3.6-plus") },
            { QStringLiteral("nimbarosaBaseURL"),
                environment.value(QStringLiteral("prod")).toObject().value(QStringLiteral("apiBaseURL")) },
        };
        QCOMPARE(QJsonDocument::fromJson(readFile(defaultsFile)).object(), expected);
    }

    // A broken environment file stops the program before the log or the settings exist. The
    // program is linked into a temporary prefix (<prefix>/bin/dictra) whose
    // share/dictra/environment.json is the broken one; outside the build tree it reads no other.
    void brokenEnvironmentStops_data()
    {
        QTest::addColumn<QByteArray>("content"); // empty: no file
        // A message ending in ": " is the start of a line that goes on with a reason; one without
        // it must be the entire line.
        QTest::addColumn<QString>("message");
        QTest::addRow("missing file") << QByteArray() << QStringLiteral("Missing Resources/environment.json");
        QTest::addRow("not JSON") << QByteArray("{\"prod\": ")
                                  << QStringLiteral("Failed to load Resources/environment.json: ");
        // The dev entry has all its fields, so the absence of prod is the one thing wrong with it.
        QTest::addRow("no prod entry") << QByteArray(
            "{\"dev\": {\"name\": \"dev\", \"apiBaseURL\": \"https://dev.invalid\", \"updateFeedURL\": \"\", "
            "\"updateDownloadBaseURL\": \"\", \"atsExceptionDomains\": []}}")
                                       << QStringLiteral(
                                              "Missing environment 'prod' in Resources/environment.json");
    }
    void brokenEnvironmentStops()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        // The tree is made in the build folder because a hard link cannot cross file systems, and
        // the usual temporary folder is often on another one.
        QTemporaryDir tree(QStringLiteral(DICTRA_BINARY_DIR "/launch-XXXXXX"));
        QTemporaryDir home;
        const QString prefix = tree.path() + QStringLiteral("/prefix");
        QVERIFY(QDir().mkpath(prefix + QStringLiteral("/bin")));
        QVERIFY(QDir().mkpath(prefix + QStringLiteral("/share/dictra")));
        const QString copy = prefix + QStringLiteral("/bin/dictra");
        // Linux reports a program started through a hard link under the link's own path, whereas a
        // symbolic link would resolve to the built program and its prefix. Where linking is
        // refused, a real copy serves as well.
        if (::link(QFile::encodeName(Program).constData(), QFile::encodeName(copy).constData()) != 0)
            QVERIFY(QFile::copy(Program, copy));
        if (!content.isEmpty()) {
            // The file object goes out of scope before the program starts, which closes it and
            // writes out its buffer.
            QFile file(prefix + QStringLiteral("/share/dictra/environment.json"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }

        QProcess dictra;
        dictra.setProcessEnvironment(homeEnvironment(home.path()));
        dictra.setWorkingDirectory(home.path());
        dictra.start(copy, {});
        QVERIFY(dictra.waitForFinished(90000));
        // The program has to end in an orderly way with an error code; an abort or a crash would
        // not do.
        QCOMPARE(dictra.exitStatus(), QProcess::NormalExit);
        QVERIFY(dictra.exitCode() != 0);
        const QStringList lines = QString::fromUtf8(dictra.readAllStandardError()).split(QLatin1Char('\n'));
        // Each line of the error output is tried, as other messages may surround the wanted one. A
        // bare "Failed to load Resources/environment.json: " without a reason is not accepted.
        const bool found = std::any_of(lines.cbegin(), lines.cend(), [&](const QString &line) {
            return message.endsWith(QStringLiteral(": "))
                ? line.startsWith(message) && line.size() > message.size()
                : line == message;
        });
        QVERIFY2(found, qPrintable(lines.join(QLatin1Char('\n'))));
        QVERIFY(!QFileInfo::exists(home.path() + QStringLiteral("/.local/share/FreeWordlune/logs")));
        QVERIFY(!QFileInfo::exists(home.path() + QStringLiteral("/.config/Dictra/defaults.json")));
    }
};

// The test itself needs no window system, since the program under test runs in its own process.
QTEST_GUILESS_MAIN(TestDictraLaunch)
#include "tst_DictraLaunch.moc"
