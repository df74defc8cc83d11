#include "Platform/Linux/LinuxDesktopLauncher.h"
#include "StandInDesktop.h"

#include <QElapsedTimer>
#include <QTest>

#include <optional>

// "Show Folder" and the desktop's handlers on a desktop of stand-ins (dbus-send, xdg-open,
// xdg-mime, applications folders): the caller never waits for a tool, exactly one window is
// asked for, a failed opener is reported with its reason, and only an installed handler counts.
class tst_LinuxDesktopLauncher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void revealNeverWaitsAndOpensOneWindow_data()
    {
        QTest::addColumn<QByteArray>("fileManager");
        QTest::addColumn<QByteArray>("opener");
        QTest::addColumn<int>("folderOpens");
        QTest::addColumn<QString>("failure");
        const QByteArray opens("exit 0\n");
        QTest::addRow("a hung file manager") << StandInDesktop::hangs()
                + "echo 'Error org.freedesktop.DBus.Error.NoReply: Did not receive a reply' >&2\nexit 1\n"
                                             << opens << 0 << QString();
        QTest::addRow("a file manager that answers") << QByteArray("exit 0\n") << opens << 0 << QString();
        const QByteArray noFileManager(
            "echo 'Error org.freedesktop.DBus.Error.ServiceUnknown: no' >&2\nexit 1\n");
        QTest::addRow("no file manager") << noFileManager << opens << 1 << QString();
        // What xdg-open says on a desktop with nothing to open a folder with.
        QTest::addRow("no file manager, and the opener fails")
            << noFileManager
            << QByteArray("echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n") << 1
            << QStringLiteral(
                   "xdg-open exited with status 3: xdg-open: no method available for opening '%1'");
    }
    void revealNeverWaitsAndOpensOneWindow()
    {
        QFETCH(QByteArray, fileManager);
        QFETCH(QByteArray, opener);
        QFETCH(int, folderOpens);
        QFETCH(QString, failure);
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
        {
            LinuxDesktopLauncher launcher;
            QElapsedTimer timer;
            timer.start();
            launcher.revealInFileManager(
                folder, &context, [&failures](const QString &reason) { failures.append(reason); });
            // The hung one answers only once released below: waiting for it would never end
            // within this bound, which leaves a busy machine all the time it needs to start a
            // process.
            QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
            QTRY_VERIFY_WITH_TIMEOUT(calls("dbus-send").size() >= 1, 10000);
            desktop.release();
            QTRY_COMPARE_WITH_TIMEOUT(calls("dbus-send").size(), 2, 20000); // called, ended
            if (folderOpens > 0)
                QTRY_COMPARE_WITH_TIMEOUT(calls("xdg-open").size(), folderOpens, 10000);
            if (!failure.isEmpty())
                QTRY_VERIFY_WITH_TIMEOUT(!failures.isEmpty(), 10000);
            // Long enough after its end for any further fallback to run: still no more
            // windows, nor another call, nor another report.
            QTest::qWait(4000);
        }
        QCOMPARE(calls("xdg-open"), QStringList(folderOpens, folder));
        QCOMPARE(calls("dbus-send").size(), 2);
        QCOMPARE(failures, failure.isEmpty() ? QStringList() : QStringList { failure.arg(folder) });
    }

    // Something counts as able to open a folder or a web page only where it is registered:
    // xdg-open opens what xdg-mime names an installed handler for; a file manager on the
    // session bus shows folders by itself.
    void handlersAreThoseRegistered_data()
    {
        QTest::addColumn<QStringList>("tools"); // stand-ins on the PATH besides xdg-mime
        QTest::addColumn<QByteArray>("registry"); // xdg-mime's body
        QTest::addColumn<QStringList>("installed"); // desktop files, under the data folders
        QTest::addColumn<bool>("folders");
        QTest::addColumn<bool>("webPages");
        const QByteArray both("case \"$3\" in\ninode/directory) echo files.desktop;;\n"
                              "x-scheme-handler/https) echo browser.desktop;;\nesac\n");
        const QStringList opener { QStringLiteral("xdg-open") };
        const QStringList installed { QStringLiteral("system/applications/files.desktop"),
            QStringLiteral("home/applications/browser.desktop") };
        QTest::addRow("both registered and installed") << opener << both << installed << true << true;
        QTest::addRow("no opener") << QStringList() << both << installed << false << false;
        QTest::addRow("an opener, nothing registered")
            << opener << QByteArray("exit 0\n") << installed << false << false;
        QTest::addRow("registered, not installed") << opener << both << QStringList() << false << false;
        QTest::addRow("installed in a folder of its own")
            << opener
            << QByteArray(
                   "[ \"$3\" = inode/directory ] && echo 'kde4-files.desktop;other.desktop;'\nexit 0\n")
            << QStringList { QStringLiteral("system/applications/kde4/files.desktop") } << true << false;
        QTest::addRow("a file manager on the session bus")
            << QStringList { QStringLiteral("dbus-send"), QStringLiteral("nemo") } << QByteArray("exit 0\n")
            << QStringList() << true << false;
        QTest::addRow("a hung registry")
            << opener << StandInDesktop::hangs() + both << installed << false << false;
    }
    void handlersAreThoseRegistered()
    {
        QFETCH(QStringList, tools);
        QFETCH(QByteArray, registry);
        QFETCH(QStringList, installed);
        QFETCH(bool, folders);
        QFETCH(bool, webPages);
        StandInDesktop desktop;
        QVERIFY(desktop.isValid());
        for (const QString &name : tools)
            QVERIFY(desktop.tool(name, "exit 0\n"));
        QVERIFY(desktop.tool(QStringLiteral("xdg-mime"), registry));
        for (const QString &file : installed)
            QVERIFY(desktop.install(file));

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
        QCOMPARE(found->webPages, webPages);
    }
};

QTEST_MAIN(tst_LinuxDesktopLauncher)
#include "tst_LinuxDesktopLauncher.moc"
