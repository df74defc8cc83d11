// Starts the built program the way a user does, in a temporary home, and looks at what it
// leaves behind.
#include "App/Process/AppLogger.h"
#include "FakeChromeExtension.h"
#include "TestSupport.h"

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <functional>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString Program = QStringLiteral(DICTRA_TEST_PROGRAM);

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QProcessEnvironment homeEnvironment(const QString &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    // A private runtime folder: no session bus, so no Secret Service, whatever the machine runs.
    QDir().mkpath(home + QStringLiteral("/run"));
    QFile::setPermissions(
        home + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
    for (const char *name : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
             "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "LANGUAGE", "LC_ALL", "LC_MESSAGES" })
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("LANG"), QStringLiteral("en_GB.UTF-8"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

// Waits until `done` holds or the program ends, whichever comes first: a program that stopped
// early fails the test at once, with what it wrote.
bool waitWhileRunning(QProcess &program, const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (program.state() == QProcess::NotRunning || timer.elapsed() > timeoutMs)
            return done();
        QTest::qWait(50);
    }
    return true;
}

QString outputOf(QProcess &program)
{
    return QStringLiteral("exit %1, standard error:\n%2\nstandard output:\n%3")
        .arg(program.state() == QProcess::NotRunning ? QString::number(program.exitCode())
                                                     : QStringLiteral("-"),
            QString::fromUtf8(program.readAllStandardError()),
            QString::fromUtf8(program.readAllStandardOutput()));
}

QString logTextIn(const QString &home)
{
    const QString logFolder = home + QStringLiteral("/.local/share/FreeWordlune/logs");
    const QStringList files = QDir(logFolder).entryList({ QStringLiteral("dictra-*.log") }, QDir::Files);
    return files.size() == 1 ? QString::fromUtf8(readFile(logFolder + QLatin1Char('/') + files.first()))
                             : QString();
}

// Checks a condition on a running program; on failure shows what the program wrote (reading it
// only then, as that takes it out of the process's buffers).
#define VERIFY_RUN(condition, program)                                                                       \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            QFAIL(qPrintable(QStringLiteral(#condition "\n") + outputOf(program)));                          \
    } while (false)

// Ends the program with SIGTERM; true when it quit cleanly within the bound.
bool terminates(QProcess &program, int timeoutMs = 30000)
{
    program.terminate();
    if (!program.waitForFinished(timeoutMs)) {
        program.kill();
        program.waitForFinished(10000);
        return false;
    }
    return program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0;
}

// A Secret Service that takes every call and never answers (a hung keyring daemon, or one
// waiting on an unlock prompt), on a session bus of its own.
class SilentSecretService : public QDBusVirtualObject
{
public:
    ~SilentSecretService() override
    {
        if (m_connected)
            QDBusConnection::disconnectFromBus(QStringLiteral("silent-secrets"));
        if (m_bus.state() != QProcess::NotRunning) {
            m_bus.terminate();
            m_bus.waitForFinished(10000);
        }
    }

    // Starts the bus and takes the service's name; the error when that fails.
    QString start(const QString &folder)
    {
        m_bus.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address"),
                QStringLiteral("--address=unix:path=") + folder + QStringLiteral("/bus") });
        if (!m_bus.waitForStarted(10000))
            return QStringLiteral("dbus-daemon: ") + m_bus.errorString();
        QElapsedTimer timer;
        timer.start();
        while (!m_bus.canReadLine() && timer.elapsed() < 10000)
            m_bus.waitForReadyRead(200);
        m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
        if (m_address.isEmpty())
            return QStringLiteral("dbus-daemon gave no address");
        QDBusConnection connection
            = QDBusConnection::connectToBus(m_address, QStringLiteral("silent-secrets"));
        m_connected = true;
        if (!connection.isConnected())
            return QStringLiteral("cannot connect to the test bus");
        if (!connection.registerVirtualObject(QStringLiteral("/"), this, QDBusConnection::SubPath))
            return QStringLiteral("cannot register the service object");
        if (!connection.registerService(QStringLiteral("org.freedesktop.secrets")))
            return QStringLiteral("cannot own org.freedesktop.secrets");
        return {};
    }

    QString address() const { return m_address; }
    int callsTaken() const { return m_calls.load(); }

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &, const QDBusConnection &) override
    {
        ++m_calls;
        return true; // taken, and never answered
    }

private:
    QProcess m_bus;
    QString m_address;
    bool m_connected = false;
    std::atomic_int m_calls { 0 };
};
} // namespace

class TestDictraLaunch : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void firstLaunchWritesLogAndSettings()
    {
        QTemporaryDir home;
        const QString logFolder = home.path() + QStringLiteral("/.local/share/FreeWordlune/logs");
        const QString defaultsFile = home.path() + QStringLiteral("/.config/Dictra/defaults.json");

        QProcess dictra;
        dictra.setProcessEnvironment(homeEnvironment(home.path()));
        dictra.setWorkingDirectory(home.path());
        dictra.start(Program, {});
        QVERIFY2(dictra.waitForStarted(30000), qPrintable(dictra.errorString()));

        // Running: the header is in today's file (named by the date at launch).
        const auto logText = [&] { return logTextIn(home.path()); };
        VERIFY_RUN(waitWhileRunning(
                       dictra, [&] { return logText().contains(QStringLiteral("===== Dictra v")); }, 90000),
            dictra);
        VERIFY_RUN(dictra.state() == QProcess::Running, dictra);
        const QStringList files = QDir(logFolder).entryList({ QStringLiteral("dictra-*.log") }, QDir::Files);
        QVERIFY(files.first() == AppLogger::fileNameFor(QDate::currentDate())
            || files.first() == AppLogger::fileNameFor(QDate::currentDate().addDays(-1)));

        const ino_t settingsInode = [&] {
            struct stat info
            {
            };
            return ::stat(QFile::encodeName(defaultsFile).constData(), &info) == 0 ? info.st_ino : ino_t(0);
        }();
        VERIFY_RUN(terminates(dictra, 60000), dictra);

        const QString log = logText();
        QVERIFY2(log.startsWith(QStringLiteral("\n===== Dictra v" DICTRA_VERSION " (" DICTRA_BUILD ") — ")),
            qPrintable(log));
        // No Secret Service in this home: the run says where the keys stay.
        QVERIFY2(log.contains(QStringLiteral(
                     "[App] No keychain (Secret Service) available; keys are kept in memory for this run")),
            qPrintable(log));
        // What went to the file also reached the terminal.
        QVERIFY(dictra.readAllStandardOutput().contains("===== Dictra v"));

        const QJsonObject environment = QJsonDocument::fromJson(
            readFile(TestSupport::sourceDir() + QStringLiteral("/resources/environment.json")))
                                            .object();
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
        // Start-up wrote the file and then left it alone: a quit rewrites nothing.
        struct stat info
        {
        };
        QCOMPARE(::stat(QFile::encodeName(defaultsFile).constData(), &info), 0);
        QCOMPARE(info.st_ino, settingsInode);
        QCOMPARE(info.st_mode & 07777, mode_t(0600));

        // A second start with the same settings does not replace the file at all.
        QProcess again;
        again.setProcessEnvironment(homeEnvironment(home.path()));
        again.setWorkingDirectory(home.path());
        again.start(Program, {});
        QVERIFY(again.waitForStarted(30000));
        VERIFY_RUN(waitWhileRunning(
                       again, [&] { return logText().count(QStringLiteral("===== Dictra v")) == 2; }, 90000),
            again);
        VERIFY_RUN(terminates(again, 60000), again);
        QCOMPARE(::stat(QFile::encodeName(defaultsFile).constData(), &info), 0);
        QCOMPARE(info.st_ino, settingsInode);
    }

    // Started by a launcher that closed standard output and error: the log still gets every
    // line, and SIGTERM still ends the program.
    void closedStandardOutput()
    {
        QTemporaryDir home;
        QProcess dictra;
        dictra.setProcessEnvironment(homeEnvironment(home.path()));
        dictra.setWorkingDirectory(home.path());
        dictra.setChildProcessModifier([] {
            ::close(STDOUT_FILENO);
            ::close(STDERR_FILENO);
        });
        dictra.start(Program, {});
        QVERIFY2(dictra.waitForStarted(30000), qPrintable(dictra.errorString()));
        const QString keychainLine = QStringLiteral(
            "[App] No keychain (Secret Service) available; keys are kept in memory for this run");
        QVERIFY2(waitWhileRunning(
                     dictra, [&] { return logTextIn(home.path()).contains(keychainLine); }, 90000),
            qPrintable(logTextIn(home.path())));
        QVERIFY2(dictra.state() == QProcess::Running, qPrintable(logTextIn(home.path())));
        QVERIFY2(terminates(dictra), qPrintable(logTextIn(home.path())));
        QVERIFY(logTextIn(home.path()).startsWith(QStringLiteral("\n===== Dictra v")));
    }

    // A Secret Service that never answers costs start-up one short bound; the run goes on
    // without a keychain and says so.
    void silentKeychainCostsOneBound()
    {
        QTemporaryDir home;
        SilentSecretService secrets;
        const QString problem = secrets.start(home.path());
        QVERIFY2(problem.isEmpty(), qPrintable(problem)); // dbus-daemon is one of the tests' packages
        QProcessEnvironment env = homeEnvironment(home.path());
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), secrets.address());
        QProcess dictra;
        dictra.setProcessEnvironment(env);
        dictra.setWorkingDirectory(home.path());
        dictra.start(Program, {});
        QVERIFY2(dictra.waitForStarted(30000), qPrintable(dictra.errorString()));

        // The bound is a few seconds, paid once; without it each unanswered call would hold
        // start-up for the bus's own 25 s, three times over for the three keys.
        const QString keychainLine = QStringLiteral(
            "[App] No keychain (Secret Service) available; keys are kept in memory for this run");
        VERIFY_RUN(waitWhileRunning(
                       dictra, [&] { return logTextIn(home.path()).contains(keychainLine); }, 40000),
            dictra);
        QVERIFY(secrets.callsTaken() > 0);
        VERIFY_RUN(terminates(dictra), dictra);
        QVERIFY(dictra.readAllStandardOutput().contains(
            "[Keychain] The keychain did not answer within 3 s; keys are kept in memory for this run"));
    }

    // SIGTERM while start-up waits for the keychain ends the program; it is not lost.
    void quitWhileWaitingForTheKeychain()
    {
        QTemporaryDir home;
        SilentSecretService secrets;
        const QString problem = secrets.start(home.path());
        QVERIFY2(problem.isEmpty(), qPrintable(problem)); // dbus-daemon is one of the tests' packages
        QProcessEnvironment env = homeEnvironment(home.path());
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), secrets.address());
        QProcess dictra;
        dictra.setProcessEnvironment(env);
        dictra.setWorkingDirectory(home.path());
        dictra.start(Program, {});
        QVERIFY2(dictra.waitForStarted(30000), qPrintable(dictra.errorString()));
        VERIFY_RUN(waitWhileRunning(
                       dictra, [&] { return secrets.callsTaken() > 0; }, 30000),
            dictra);
        VERIFY_RUN(dictra.state() == QProcess::Running, dictra);
        VERIFY_RUN(terminates(dictra, 20000), dictra);
        // It stopped before the main loop: nothing was taken over for the session.
        QVERIFY(!logTextIn(home.path()).contains(QStringLiteral("[ChromeBridge]")));
    }

    // A start after a run that was killed while writing: the temporary files it left beside
    // the settings (beside the file a linked settings file points to, too) and the stores are
    // gone; the user's own files stay, whatever their names look like (a backup, a draft,
    // another program's leftover). Everything the start printed
    // before the day's log opened is in the log too, behind the header; and no line reads like
    // a fault of a step this system does not have.
    void startCleansUpAndLogsEverything()
    {
        QTemporaryDir home;
        const QString config = home.path() + QStringLiteral("/.config/Dictra");
        const QString data = home.path() + QStringLiteral("/.local/share/FreeWordlune");
        // The settings file is a dotfile manager's link to its own copy.
        const QString dotfiles = home.path() + QStringLiteral("/dotfiles");
        const QStringList leftovers { config + QStringLiteral("/.defaults.json.dictra-tmp.Ab12Cd"),
            dotfiles + QStringLiteral("/.dictra.json.dictra-tmp.Mn78Op"),
            data + QStringLiteral("/.reply_sessions.json.dictra-tmp.Xy34Zw"),
            data + QStringLiteral("/chats/.Alice.json.dictra-tmp.Qw56Er") };
        const QStringList kept { config + QStringLiteral("/defaults.json.backup"),
            config + QStringLiteral("/notes.json.draft1"), dotfiles + QStringLiteral("/dictra.json.orig"),
            data + QStringLiteral("/reply_sessions.json.orig12"),
            data + QStringLiteral("/chats/Alice.json.backup"), config + QStringLiteral("/notes.json.bak"),
            data + QStringLiteral("/chats/Bob.json.Qw56") };
        for (const QString &path : leftovers + kept) {
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("{\"half\": ");
        }
        {
            QFile settings(dotfiles + QStringLiteral("/dictra.json"));
            QVERIFY(settings.open(QIODevice::WriteOnly));
            settings.write(R"({"appLanguage": "en"})");
        }
        QVERIFY(QFile::link(
            dotfiles + QStringLiteral("/dictra.json"), config + QStringLiteral("/defaults.json")));

        QProcess dictra;
        dictra.setProcessEnvironment(homeEnvironment(home.path()));
        dictra.setWorkingDirectory(home.path());
        dictra.start(Program, {});
        QVERIFY2(dictra.waitForStarted(30000), qPrintable(dictra.errorString()));
        const QString keychainLine = QStringLiteral(
            "[App] No keychain (Secret Service) available; keys are kept in memory for this run");
        const QString keyMappingLine = QStringLiteral("[HIDKeyMapping] No /usr/bin/hidutil on this system");
        // Both come from the start, in no fixed order: a busy machine can say either one first.
        VERIFY_RUN(waitWhileRunning(
                       dictra,
                       [&] {
                           const QString log = logTextIn(home.path());
                           return log.contains(keychainLine) && log.contains(keyMappingLine);
                       },
                       90000),
            dictra);
        VERIFY_RUN(terminates(dictra, 60000), dictra);

        for (const QString &path : leftovers)
            QVERIFY2(!QFile::exists(path), qPrintable(path));
        for (const QString &path : kept)
            QVERIFY2(QFile::exists(path), qPrintable(path));

        const QString log = logTextIn(home.path());
        const QString out = QString::fromUtf8(dictra.readAllStandardOutput());
        const qsizetype header = out.indexOf(QStringLiteral("===== Dictra v"));
        QVERIFY2(header > 0, qPrintable(out));
        const QStringList early = out.left(header).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(early.contains(QStringLiteral("[App] Removed temporary files left by an earlier run in ")
            + config + QStringLiteral(": .defaults.json.dictra-tmp.Ab12Cd")));
        QVERIFY2(early.contains(QStringLiteral("[App] Removed temporary files left by an earlier run in ")
                     + QFileInfo(dotfiles).canonicalFilePath()
                     + QStringLiteral(": .dictra.json.dictra-tmp.Mn78Op")),
            qPrintable(early.join(u'\n')));
        QVERIFY(QFileInfo(config + QStringLiteral("/defaults.json")).isSymLink());
        const qsizetype logHeader = log.indexOf(QStringLiteral("===== Dictra v"));
        for (const QString &line : early) {
            const qsizetype at = log.indexOf(line + QLatin1Char('\n'));
            QVERIFY2(at > logHeader, qPrintable(line));
        }
        for (const QString &fault : { QStringLiteral("hidutil launch failed"),
                 QStringLiteral("Failed to apply Fn/Globe"), QStringLiteral("current policy:"),
                 QStringLiteral("negotiating HFP"), QStringLiteral("Recording cancelled") })
            QVERIFY2(!log.contains(fault), qPrintable(fault));
        QVERIFY(log.contains(keyMappingLine));
    }

    // Once the window is up, the data folder an older version left open to others becomes the
    // user's only. The stored contacts are not read by a start that is never asked for them: a
    // stored duplicate, which reading removes, is still in the file after the run.
    void storedDataIsMadePrivateAndLeftUnread()
    {
        QTemporaryDir home;
        const QString data = home.path() + QStringLiteral("/.local/share/FreeWordlune");
        const QString bob = data + QStringLiteral("/chats/Bob.json");
        QVERIFY(QDir().mkpath(QFileInfo(bob).path()));
        QJsonObject message { { QStringLiteral("sender"), QStringLiteral("other") },
            { QStringLiteral("content"), QStringLiteral("see you at eight") },
            { QStringLiteral("time"), QStringLiteral("7:58") },
            { QStringLiteral("type"), QStringLiteral("text") },
            { QStringLiteral("capturedAt"), QStringLiteral("2025-03-01T08:00:00Z") },
            { QStringLiteral("metadata"), QJsonObject() } };
        QJsonArray messages;
        for (const char *id :
            { "1D40A3A9-A562-4FC1-A616-5733A1FC7CA3", "FA412FB7-D1FC-4F40-8373-6BD9F22D1E4E" }) {
            message.insert(QStringLiteral("id"), QString::fromLatin1(id));
            messages.append(message);
        }
        const QJsonObject contact { { QStringLiteral("id"),
                                        QStringLiteral("B854DF6A-3790-4DE4-A93C-425C65A9D5E1") },
            { QStringLiteral("name"), QStringLiteral("Bob") },
            { QStringLiteral("conversationKey"), QString() },
            { QStringLiteral("displaySubtitle"), QString() }, { QStringLiteral("source"), QString() },
            { QStringLiteral("contextItems"), QJsonArray() },
            { QStringLiteral("appName"), QStringLiteral("Chat") },
            { QStringLiteral("appBundleID"), QStringLiteral("com.example.chat") },
            { QStringLiteral("messages"), messages },
            { QStringLiteral("lastUpdated"), QStringLiteral("2025-03-01T08:00:00Z") } };
        {
            QFile file(bob);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QJsonDocument(contact).toJson());
        }
        QCOMPARE(::chmod(QFile::encodeName(data).constData(), 0755), 0);
        QCOMPARE(::chmod(QFile::encodeName(bob).constData(), 0644), 0);

        QProcess dictra;
        dictra.setProcessEnvironment(homeEnvironment(home.path()));
        dictra.setWorkingDirectory(home.path());
        dictra.start(Program, {});
        QVERIFY2(dictra.waitForStarted(30000), qPrintable(dictra.errorString()));
        const auto mode = [](const QString &path) {
            struct stat info
            {
            };
            return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
        };
        const QByteArray before = readFile(bob);
        VERIFY_RUN(waitWhileRunning(
                       dictra, [&] { return mode(data) == 0700 && mode(bob) == 0600; }, 90000),
            dictra);
        // The folder's work is done; a reading would come with it.
        QTest::qWait(3000);
        VERIFY_RUN(terminates(dictra, 60000), dictra);
        QVERIFY(!logTextIn(home.path()).contains(QStringLiteral("[ChatStore] Removed")));
        QCOMPARE(readFile(bob), before);
    }

    // A launch killed between creating its instance lock and writing it left the lock empty:
    // with nothing running, the next launch takes it over and starts, and its log says so.
    void emptyInstanceLockDoesNotBlockTheStart()
    {
        QTemporaryDir home;
        const QProcessEnvironment env = homeEnvironment(home.path());
        // Where every launch on this data folder meets.
        const QString instance = home.path() + QStringLiteral("/.local/share/FreeWordlune/instance");
        QVERIFY(QDir().mkpath(instance));
        {
            QFile lock(instance + QStringLiteral("/dictra-instance.lock"));
            QVERIFY(lock.open(QIODevice::WriteOnly));
        }
        QProcess dictra;
        dictra.setProcessEnvironment(env);
        dictra.setWorkingDirectory(home.path());
        dictra.start(Program, {});
        QVERIFY2(dictra.waitForStarted(30000), qPrintable(dictra.errorString()));
        VERIFY_RUN(
            waitWhileRunning(
                dictra, [&] { return logTextIn(home.path()).contains(QStringLiteral("===== Dictra v")); },
                90000),
            dictra);
        VERIFY_RUN(dictra.state() == QProcess::Running, dictra);
        VERIFY_RUN(terminates(dictra, 60000), dictra);
        QVERIFY(logTextIn(home.path())
                    .contains(QStringLiteral("[App] Took over the instance lock ") + instance
                        + QStringLiteral("/dictra-instance.lock: it named no running Dictra and nobody "
                                         "answered on its socket")));
    }

    // What any local process can do to the browser bridge: a hundred hellos with a 100 KB address
    // that changes each time, then a thousand connections of one hello each. The day's log grows
    // by a few lines, at most 1 MB, every one a line of its own.
    void bridgePeersCannotFillTheDayLog()
    {
        QTemporaryDir home;
        QProcess dictra;
        dictra.setProcessEnvironment(homeEnvironment(home.path()));
        dictra.setWorkingDirectory(home.path());
        dictra.start(Program, {});
        QVERIFY2(dictra.waitForStarted(30000), qPrintable(dictra.errorString()));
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

    // An installed program (resources under <prefix>/share/dictra) never reads a ".env" file,
    // wherever one lies.
    void installedRunReadsNoEnvFile()
    {
        QTemporaryDir tree(QStringLiteral(DICTRA_BINARY_DIR "/launch-XXXXXX"));
        QTemporaryDir home;
        const QString prefix = tree.path() + QStringLiteral("/prefix");
        QVERIFY(QDir().mkpath(prefix + QStringLiteral("/bin")));
        QVERIFY(QDir().mkpath(prefix + QStringLiteral("/share/dictra")));
        const QString copy = prefix + QStringLiteral("/bin/dictra");
        if (::link(QFile::encodeName(Program).constData(), QFile::encodeName(copy).constData()) != 0)
            QVERIFY(QFile::copy(Program, copy));
        QVERIFY(QFile::copy(TestSupport::sourceDir() + QStringLiteral("/resources/environment.json"),
            prefix + QStringLiteral("/share/dictra/environment.json")));
        const QByteArray env("ALIYUN_API_KEY=sk-planted\nOPENROUTER_API_KEY=sk-or-planted\n");
        const QStringList envFiles { tree.path() + QStringLiteral("/.env"), prefix + QStringLiteral("/.env"),
            home.path() + QStringLiteral("/.env") };
        for (const QString &path : envFiles) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(env);
        }

        QProcess dictra;
        dictra.setProcessEnvironment(homeEnvironment(home.path()));
        dictra.setWorkingDirectory(home.path());
        dictra.start(copy, {});
        QVERIFY2(dictra.waitForStarted(30000), qPrintable(dictra.errorString()));
        VERIFY_RUN(
            waitWhileRunning(
                dictra, [&] { return logTextIn(home.path()).contains(QStringLiteral("===== Dictra v")); },
                90000),
            dictra);
        VERIFY_RUN(terminates(dictra, 60000), dictra);
        const QString log = logTextIn(home.path());
        QVERIFY2(!log.contains(QStringLiteral("Loaded API keys")), qPrintable(log));
        QVERIFY(!log.contains(QStringLiteral("sk-planted")));
        const QJsonObject settings
            = QJsonDocument::fromJson(readFile(home.path() + QStringLiteral("/.config/Dictra/defaults.json")))
                  .object();
        QVERIFY(!settings.isEmpty());
        QVERIFY(!settings.contains(QStringLiteral("envLoaded")));
    }

    // A broken environment file stops the program before the log or the settings exist. The
    // program is linked into a temporary prefix (<prefix>/bin/dictra) whose
    // share/dictra/environment.json is the broken one; outside the build tree it reads no other.
    void brokenEnvironmentStops_data()
    {
        QTest::addColumn<QByteArray>("content"); // empty: no file
        QTest::addColumn<QString>("message");
        QTest::addRow("missing file") << QByteArray() << QStringLiteral("Missing Resources/environment.json");
        QTest::addRow("not JSON") << QByteArray("{\"prod\": ")
                                  << QStringLiteral("Failed to load Resources/environment.json: ");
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
        QTemporaryDir tree(QStringLiteral(DICTRA_BINARY_DIR "/launch-XXXXXX"));
        QTemporaryDir home;
        const QString prefix = tree.path() + QStringLiteral("/prefix");
        QVERIFY(QDir().mkpath(prefix + QStringLiteral("/bin")));
        QVERIFY(QDir().mkpath(prefix + QStringLiteral("/share/dictra")));
        const QString copy = prefix + QStringLiteral("/bin/dictra");
        if (::link(QFile::encodeName(Program).constData(), QFile::encodeName(copy).constData()) != 0)
            QVERIFY(QFile::copy(Program, copy));
        if (!content.isEmpty()) {
            QFile file(prefix + QStringLiteral("/share/dictra/environment.json"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }

        QProcess dictra;
        dictra.setProcessEnvironment(homeEnvironment(home.path()));
        dictra.setWorkingDirectory(home.path());
        dictra.start(copy, {});
        QVERIFY(dictra.waitForFinished(90000));
        QCOMPARE(dictra.exitStatus(), QProcess::NormalExit);
        QVERIFY(dictra.exitCode() != 0);
        const QStringList lines = QString::fromUtf8(dictra.readAllStandardError()).split(QLatin1Char('\n'));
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

QTEST_GUILESS_MAIN(TestDictraLaunch)
#include "tst_DictraLaunch.moc"
