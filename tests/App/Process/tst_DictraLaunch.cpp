// Starts the built program the way a user does, in a temporary home, and looks at what it
// leaves behind (the log, the settings, the data folder, the instance lock) and at how it waits
// for a keychain that never answers.
#include "App/Process/AppLogger.h"
#include "ProgramLaunch.h"
#include "TestSupport.h"

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

#include <sys/stat.h>

namespace {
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
        QVERIFY2(
            startIn(dictra, home.path(), homeEnvironment(home.path())), qPrintable(dictra.errorString()));

        // Running: the header is in today's file (named by the date at launch).
        const auto logText = [&] { return logTextIn(home.path()); };
        VERIFY_RUN(writesItsHeader(dictra, home.path()), dictra);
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
        QVERIFY2(startIn(again, home.path(), homeEnvironment(home.path())), qPrintable(again.errorString()));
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
        QVERIFY2(startIn(dictra, home.path(), env), qPrintable(dictra.errorString()));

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
        QVERIFY2(startIn(dictra, home.path(), env), qPrintable(dictra.errorString()));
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
        QVERIFY2(
            startIn(dictra, home.path(), homeEnvironment(home.path())), qPrintable(dictra.errorString()));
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
        QVERIFY2(
            startIn(dictra, home.path(), homeEnvironment(home.path())), qPrintable(dictra.errorString()));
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
        QVERIFY2(startIn(dictra, home.path(), env), qPrintable(dictra.errorString()));
        VERIFY_RUN(writesItsHeader(dictra, home.path()), dictra);
        VERIFY_RUN(dictra.state() == QProcess::Running, dictra);
        VERIFY_RUN(terminates(dictra, 60000), dictra);
        QVERIFY(logTextIn(home.path())
                    .contains(QStringLiteral("[App] Took over the instance lock ") + instance
                        + QStringLiteral("/dictra-instance.lock: it named no running Dictra and nobody "
                                         "answered on its socket")));
    }
};

QTEST_GUILESS_MAIN(TestDictraLaunch)
#include "tst_DictraLaunch.moc"
