#include "Platform/Linux/LinuxDesktopLauncher.h"
#include "StandInDesktop.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <optional>

// "Show Folder" and the desktop's handlers on a desktop of stand-ins (dbus-send, xdg-open,
// xdg-mime, applications folders): the caller never waits for a tool, exactly one window is
// asked for, a failed opener is reported with its reason, and only an installed handler counts.
class tst_LinuxDesktopLauncher : public QObject
{
    Q_OBJECT

    // The test's own child processes, ended or not: a process the launcher started stays
    // among them until the launcher has heard of its end, and anything it starts in answer
    // is among them from then on.
    static QStringList childProcesses()
    {
        QStringList children;
        for (const QString &task :
            QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile file(QStringLiteral("/proc/self/task/%1/children").arg(task));
            if (file.open(QIODevice::ReadOnly))
                children += QString::fromLatin1(file.readAll()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        }
        return children;
    }
    // Whether a process has ended (gone, or dead and not yet reaped by whoever took it over).
    static bool ended(const QString &pid)
    {
        QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!file.open(QIODevice::ReadOnly))
            return true;
        const QByteArray stat = file.readAll();
        return stat.mid(stat.lastIndexOf(')') + 1).trimmed().startsWith('Z');
    }

private Q_SLOTS:
    void revealNeverWaitsAndOpensOneWindow_data()
    {
        QTest::addColumn<QByteArray>("fileManager");
        QTest::addColumn<QByteArray>("opener");
        QTest::addColumn<int>("folderOpens");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("quit"); // the launcher closes while the file manager is asked
        const QByteArray opens("exit 0\n");
        const QByteArray hung = StandInDesktop::hangs()
            + "echo 'Error org.freedesktop.DBus.Error.NoReply: Did not receive a reply' >&2\nexit 1\n";
        QTest::addRow("a hung file manager") << hung << opens << 0 << QString() << false;
        QTest::addRow("a file manager that answers")
            << QByteArray("exit 0\n") << opens << 0 << QString() << false;
        const QByteArray noFileManager(
            "echo 'Error org.freedesktop.DBus.Error.ServiceUnknown: no' >&2\nexit 1\n");
        QTest::addRow("no file manager") << noFileManager << opens << 1 << QString() << false;
        // What xdg-open does on a desktop with nothing to open a folder with.
        QTest::addRow("no file manager, and the opener fails")
            << noFileManager
            << QByteArray("echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n") << 1
            << QStringLiteral("xdg-open exited with status 3: a required tool could not be found") << false;
        // Its question ends with it, and whatever that question started; nothing is opened in
        // its place and nothing reported.
        QTest::addRow("a quit while the file manager is asked")
            << "sh -c 'echo $PPID' >> \"$0.pids\"\n" + hung << opens << 0 << QString() << true;
    }
    void revealNeverWaitsAndOpensOneWindow()
    {
        QFETCH(QByteArray, fileManager);
        QFETCH(QByteArray, opener);
        QFETCH(int, folderOpens);
        QFETCH(QString, failure);
        QFETCH(bool, quit);
        StandInDesktop desktop;
        QVERIFY(desktop.isValid());
        QVERIFY(desktop.tool(QStringLiteral("dbus-send"),
            "echo called >> \"$0.calls\"\n(\n" + fileManager
                + ")\nstatus=$?\necho ended >> \"$0.calls\"\nexit $status\n"));
        QVERIFY(desktop.tool(QStringLiteral("xdg-open"), StandInDesktop::recordsCall() + opener));
        const QString folder = desktop.bin();
        const auto calls = [&desktop](const char *tool) {
            return desktop.lines(QString::fromLatin1(tool) + QStringLiteral(".calls"));
        };
        QObject context;
        QStringList failures;
        std::optional<LinuxDesktopLauncher> launcher(std::in_place);
        QElapsedTimer timer;
        timer.start();
        launcher->revealInFileManager(
            folder, &context, [&failures](const QString &reason) { failures.append(reason); });
        // The hung one answers only once released below: waiting for it would never end
        // within this bound, which leaves a busy machine all the time it needs to start a
        // process.
        QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
        QTRY_VERIFY_WITH_TIMEOUT(calls("dbus-send").size() >= 1, 10000);
        if (quit) {
            QTRY_VERIFY_WITH_TIMEOUT(!desktop.lines(QStringLiteral("dbus-send.pids")).isEmpty(), 10000);
            const QString asking = desktop.lines(QStringLiteral("dbus-send.pids")).constFirst();
            launcher.reset();
            QTRY_VERIFY_WITH_TIMEOUT(ended(asking), 10000);
        }
        desktop.release();
        if (!quit)
            QTRY_COMPARE_WITH_TIMEOUT(calls("dbus-send").size(), 2, 20000); // called, ended
        if (folderOpens > 0)
            QTRY_COMPARE_WITH_TIMEOUT(calls("xdg-open").size(), folderOpens, 10000);
        if (!failure.isEmpty())
            QTRY_VERIFY_WITH_TIMEOUT(!failures.isEmpty(), 10000);
        // Once the launcher has heard the end of everything it started, nothing more can come
        // of it: no more windows, nor another call, nor another report.
        QTRY_VERIFY_WITH_TIMEOUT(childProcesses().isEmpty(), 20000);
        launcher.reset();
        QCOMPARE(calls("xdg-open"), QStringList(folderOpens, folder));
        const QStringList asked = quit ? QStringList { QStringLiteral("called") }
                                       : QStringList { QStringLiteral("called"), QStringLiteral("ended") };
        QCOMPARE(calls("dbus-send"), asked);
        QCOMPARE(failures, failure.isEmpty() ? QStringList() : QStringList { failure.arg(folder) });
    }

    // What "Show Folder" starts belongs to the desktop: it has none of this program's pipes, so
    // it writes to its standard error and goes on after the launcher is gone.
    void openedProgramOutlivesTheLauncher()
    {
        StandInDesktop desktop;
        QVERIFY(desktop.isValid());
        QVERIFY(desktop.tool(QStringLiteral("dbus-send"),
            "echo 'Error org.freedesktop.DBus.Error.ServiceUnknown: no' >&2\nexit 1\n"));
        // The opener waits for the folder's handler, as xdg-utils' own does on a plain desktop.
        QVERIFY(desktop.tool(QStringLiteral("xdg-open"), StandInDesktop::opensByScheme()));
        QVERIFY(desktop.tool(QStringLiteral("xdg-mime"), "echo files.desktop\n"));
        QVERIFY(
            desktop.install(QStringLiteral("home/applications/files.desktop"), desktop.bin() + "/files %U"));
        QVERIFY(desktop.tool(QStringLiteral("files"),
            StandInDesktop::recordsCall() + StandInDesktop::hangs()
                + "echo 'files: the folder is shown' >&2 && echo wrote >> \"$0.calls\"\n"));
        const QString folder = desktop.bin();
        QObject context;
        QStringList failures;
        {
            LinuxDesktopLauncher launcher;
            launcher.revealInFileManager(
                folder, &context, [&failures](const QString &reason) { failures.append(reason); });
            QTRY_COMPARE_WITH_TIMEOUT(
                desktop.lines(QStringLiteral("files.calls")), QStringList { folder }, 20000);
        }
        desktop.release();
        QTRY_COMPARE_WITH_TIMEOUT(desktop.lines(QStringLiteral("files.calls")),
            (QStringList { folder, QStringLiteral("wrote") }), 20000);
        QVERIFY(failures.isEmpty());
    }

    // Something counts as able to open a folder or a browser's own page only where it is
    // registered: xdg-open opens what xdg-mime names an installed handler for, whose program is
    // installed too; a file manager on the session bus shows folders by itself.
    void handlersAreThoseRegistered_data()
    {
        QTest::addColumn<QStringList>("tools"); // stand-ins on the PATH besides xdg-mime
        QTest::addColumn<QByteArray>("registry"); // xdg-mime's body
        QTest::addColumn<QStringList>("installed"); // desktop files, under the data folders
        QTest::addColumn<QString>("exec"); // what they run
        QTest::addColumn<bool>("folders");
        QTest::addColumn<bool>("chromePages");
        const QByteArray both("case \"$3\" in\ninode/directory) echo files.desktop;;\n"
                              "x-scheme-handler/chrome) echo browser.desktop;;\nesac\n");
        const QStringList opener { QStringLiteral("xdg-open") };
        const QStringList installed { QStringLiteral("system/applications/files.desktop"),
            QStringLiteral("home/applications/browser.desktop") };
        const QString runs = QStringLiteral("/bin/true %U");
        QTest::addRow("both registered and installed") << opener << both << installed << runs << true << true;
        QTest::addRow("no opener") << QStringList() << both << installed << runs << false << false;
        QTest::addRow("an opener, nothing registered")
            << opener << QByteArray("exit 0\n") << installed << runs << false << false;
        QTest::addRow("registered, not installed")
            << opener << both << QStringList() << runs << false << false;
        QTest::addRow("installed, its program not")
            << opener << both << installed << QStringLiteral("gone-files %U") << false << false;
        QTest::addRow("installed, the program it tries first not")
            << opener << both << installed << QStringLiteral("/bin/true %U\nTryExec=gone-files") << false
            << false;
        QTest::addRow("installed, its program named in quotes")
            << opener << both << installed << QStringLiteral("\"/bin/true\" %U") << true << true;
        // A web browser opens web pages; "chrome:" addresses are not among them.
        QTest::addRow("only a web browser registered")
            << opener << QByteArray("[ \"$3\" = x-scheme-handler/https ] && echo browser.desktop\nexit 0\n")
            << installed << runs << false << false;
        QTest::addRow("installed in a folder of its own")
            << opener
            << QByteArray(
                   "[ \"$3\" = inode/directory ] && echo 'kde4-files.desktop;other.desktop;'\nexit 0\n")
            << QStringList { QStringLiteral("system/applications/kde4/files.desktop") } << runs << true
            << false;
        QTest::addRow("a file manager on the session bus")
            << QStringList { QStringLiteral("dbus-send"), QStringLiteral("nemo") } << QByteArray("exit 0\n")
            << QStringList() << runs << true << false;
        QTest::addRow("a hung registry")
            << opener << StandInDesktop::hangs() + both << installed << runs << false << false;
    }
    void handlersAreThoseRegistered()
    {
        QFETCH(QStringList, tools);
        QFETCH(QByteArray, registry);
        QFETCH(QStringList, installed);
        QFETCH(QString, exec);
        QFETCH(bool, folders);
        QFETCH(bool, chromePages);
        StandInDesktop desktop;
        QVERIFY(desktop.isValid());
        for (const QString &name : tools)
            QVERIFY(desktop.tool(name, "exit 0\n"));
        QVERIFY(desktop.tool(QStringLiteral("xdg-mime"), registry));
        for (const QString &file : installed)
            QVERIFY(desktop.install(file, exec));

        LinuxDesktopLauncher launcher;
        QObject context;
        std::optional<DesktopLauncher::Handlers> found;
        QElapsedTimer timer;
        timer.start();
        launcher.findHandlers(&context, [&found](DesktopLauncher::Handlers handlers) { found = handlers; });
        // The caller never waits for the registry: a hung one would hold it up to the bound.
        QVERIFY2(timer.elapsed() < LinuxDesktopLauncher::LookupBoundMs,
            qPrintable(QString::number(timer.elapsed())));
        QTRY_VERIFY_WITH_TIMEOUT(found.has_value(), LinuxDesktopLauncher::LookupBoundMs + 20000);
        QCOMPARE(found->folders, folders);
        QCOMPARE(found->chromePages, chromePages);
    }
};

QTEST_MAIN(tst_LinuxDesktopLauncher)
#include "tst_LinuxDesktopLauncher.moc"
