#include "Platform/Linux/LinuxDesktopLauncher.h"

#include <QDesktopServices>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Stands for the desktop's handler of folder addresses.
class FolderOpener : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl &url) { opened.append(url); }
};

// "Show Folder" with a stand-in dbus-send on PATH: the caller never waits for the file
// manager, and exactly one window is asked for.
class tst_LinuxDesktopLauncher : public QObject
{
    Q_OBJECT

    FolderOpener m_opener;

    QTemporaryDir m_bin;
    QByteArray m_path;

    void tool(const QString &name, const QByteArray &body)
    {
        QFile file(m_bin.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body);
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Lets the hung file manager answer.
    void release()
    {
        QFile file(m_bin.filePath(QStringLiteral("release")));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    int lines(const QString &name)
    {
        QFile file(m_bin.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return int(file.readAll().count('\n'));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_bin.isValid());
        m_path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(m_bin.path()) + ":" + m_path);
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &m_opener, "open");
    }
    void cleanupTestCase()
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        qputenv("PATH", m_path);
    }
    // A hung file manager left waiting goes on once its case has ended.
    void cleanup() { release(); }

    void revealNeverWaitsAndOpensOneWindow_data()
    {
        QTest::addColumn<QByteArray>("fileManager");
        QTest::addColumn<int>("folderOpens");
        // Hangs until the test lets it go (for two minutes at most, should the test never do so).
        QTest::addRow("a hung file manager") << QByteArray(
            "i=0\nwhile [ ! -e \"$(dirname \"$0\")/release\" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); "
            "done\n"
            "echo 'Error org.freedesktop.DBus.Error.NoReply: Did not receive a reply' >&2\nexit 1\n")
                                             << 0;
        QTest::addRow("a file manager that answers") << QByteArray("exit 0\n") << 0;
        QTest::addRow("no file manager")
            << QByteArray("echo 'Error org.freedesktop.DBus.Error.ServiceUnknown: no' >&2\nexit 1\n") << 1;
    }
    void revealNeverWaitsAndOpensOneWindow()
    {
        QFETCH(QByteArray, fileManager);
        QFETCH(int, folderOpens);
        QFile::remove(m_bin.filePath(QStringLiteral("dbus-send.calls")));
        QFile::remove(m_bin.filePath(QStringLiteral("release")));
        m_opener.opened.clear();
        tool(QStringLiteral("dbus-send"),
            "echo called >> \"$(dirname \"$0\")/dbus-send.calls\"\n(\n" + fileManager
                + ")\nstatus=$?\necho ended >> \"$(dirname \"$0\")/dbus-send.calls\"\nexit $status\n");
        LinuxDesktopLauncher launcher;
        QElapsedTimer timer;
        timer.start();
        QVERIFY(launcher.revealInFileManager(m_bin.path()));
        // The hung one answers only once released below: waiting for it would never end within
        // this bound, which leaves a busy machine all the time it needs to start a process.
        QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
        QTRY_VERIFY_WITH_TIMEOUT(lines(QStringLiteral("dbus-send.calls")) >= 1, 10000);
        release();
        QTRY_COMPARE_WITH_TIMEOUT(lines(QStringLiteral("dbus-send.calls")), 2, 20000); // called, ended
        if (folderOpens > 0)
            QTRY_COMPARE_WITH_TIMEOUT(m_opener.opened.size(), folderOpens, 10000);
        // Long enough after its end for any further fallback to run: still no more windows,
        // nor another call.
        QTest::qWait(4000);
        QCOMPARE(m_opener.opened.size(), folderOpens);
        QCOMPARE(lines(QStringLiteral("dbus-send.calls")), 2);
    }
};

QTEST_MAIN(tst_LinuxDesktopLauncher)
#include "tst_LinuxDesktopLauncher.moc"
