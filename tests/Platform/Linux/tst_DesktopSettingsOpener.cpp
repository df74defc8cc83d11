// The settings page each desktop opens for the permission rows, the tutorial and the network
// banner, by the tool it has: the program started, with its arguments, or nothing.
#include "Platform/Linux/LinuxDesktop.h"
#include "Platform/Linux/LinuxDesktopLauncher.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class tst_DesktopSettingsOpener : public QObject
{
    Q_OBJECT

    QTemporaryDir m_bin;
    QByteArray m_path;

    // A stand-in settings tool on the PATH that writes down how it was started.
    void tool(const QString &name)
    {
        QFile file(m_bin.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf ' %s' "
                   "\"$a\"; done; echo; }"
                   " >> \"$(dirname \"$0\")/started\"\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QByteArray started()
    {
        QFile file(m_bin.filePath(QStringLiteral("started")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_bin.isValid());
        m_path = qgetenv("PATH");
        // The stand-ins only, and the shell they run in.
        qputenv("PATH", QFile::encodeName(m_bin.path()) + ":/bin:/usr/bin");
    }
    void cleanupTestCase() { qputenv("PATH", m_path); }

    void settingsPagePerDesktop_data()
    {
        QTest::addColumn<QString>("desktop"); // XDG_CURRENT_DESKTOP
        QTest::addColumn<QStringList>("tools"); // on the PATH
        QTest::addColumn<QString>("anchor");
        QTest::addColumn<QByteArray>("command"); // empty: nothing opens
        const QStringList both { QStringLiteral("gnome-control-center"), QStringLiteral("systemsettings") };
        QTest::addRow("GNOME: accessibility") << "GNOME" << both << "Privacy_Accessibility"
                                              << QByteArray("gnome-control-center universal-access");
        QTest::addRow("ubuntu:GNOME: network")
            << "ubuntu:GNOME" << both << "Network" << QByteArray("gnome-control-center network");
        QTest::addRow("KDE: accessibility, GNOME's tool installed too")
            << "KDE" << both << "Privacy_Accessibility" << QByteArray("systemsettings kcm_access");
        QTest::addRow("KDE: network")
            << "KDE" << both << "Network" << QByteArray("systemsettings kcm_networkmanagement");
        QTest::addRow("older Plasma") << "KDE" << QStringList { QStringLiteral("systemsettings5") }
                                      << "Privacy_Accessibility" << QByteArray("systemsettings5 kcm_access");
        QTest::addRow("another desktop: network")
            << "XFCE" << (both + QStringList { QStringLiteral("nm-connection-editor") }) << "Network"
            << QByteArray("nm-connection-editor");
        QTest::addRow("another desktop: no accessibility page")
            << "XFCE" << both << "Privacy_Accessibility" << QByteArray();
        // No desktop has a page that governs reading other windows: not the screen locking
        // page, not the privacy panel.
        QTest::addRow("KDE: no screen capture page")
            << "KDE" << both << "Privacy_ScreenCapture" << QByteArray();
        QTest::addRow("GNOME: no screen capture page")
            << "GNOME" << both << "Privacy_ScreenCapture" << QByteArray();
    }
    void settingsPagePerDesktop()
    {
        QFETCH(QString, desktop);
        QFETCH(QStringList, tools);
        QFETCH(QString, anchor);
        QFETCH(QByteArray, command);
        for (const QString &name : { QStringLiteral("gnome-control-center"), QStringLiteral("systemsettings"),
                 QStringLiteral("systemsettings5"), QStringLiteral("nm-connection-editor"),
                 QStringLiteral("started") })
            QFile::remove(m_bin.filePath(name));
        for (const QString &name : std::as_const(tools))
            tool(name);
        LinuxDesktopLauncher launcher;
        DesktopSettingsOpener opener(launcher, desktop);
        QCOMPARE(opener.canOpen(anchor), !command.isEmpty());
        QCOMPARE(opener.open(anchor), !command.isEmpty());
        if (!command.isEmpty())
            QTRY_COMPARE_WITH_TIMEOUT(started(), command + '\n', 10000);
        else
            QCOMPARE(started(), QByteArray()); // nothing to wait for: nothing was started
    }
};

QTEST_GUILESS_MAIN(tst_DesktopSettingsOpener)

#include "tst_DesktopSettingsOpener.moc"
