// The desktop pieces the permission flow uses, on an X server with a window manager: the settings
// page each desktop opens, by the tool it has, and an alert that comes forward over the
// application the user works in.
#include "Platform/Linux/LinuxDesktop.h"
#include "Platform/Linux/LinuxDesktopLauncher.h"
#include "Platform/Linux/X11Connection.h"
#include "Platform/Linux/X11WindowSystem.h"
#include "TextFieldProcess.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

class tst_LinuxDesktop : public QObject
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

    // Another application is in front; the alert comes forward over it, focused, so the user sees
    // it and can answer it from the keyboard.
    void alertComesForward()
    {
        if (qgetenv("DISPLAY").isEmpty())
            QSKIP("needs an X server");
        X11Connection x;
        QVERIFY(x.isValid());
        X11WindowSystem windows(x);
        const auto frontPid = [&windows] {
            const auto front = windows.frontmostApplication();
            return front ? front->pid : 0;
        };
        TextFieldProcess field;
        QVERIFY(field.start());
        QTRY_COMPARE_WITH_TIMEOUT(frontPid(), field.pid(), 10000);

        bool cameForward = false;
        QTimer watch;
        QElapsedTimer waited;
        waited.start();
        connect(&watch, &QTimer::timeout, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            cameForward = frontPid() == QCoreApplication::applicationPid();
            // Answered once it is in front; left after a generous bound either way.
            if (cameForward || waited.elapsed() > 20000)
                box->buttons().first()->click();
        });
        watch.start(50);
        WidgetAlerts alerts(&x);
        const int answer = alerts.runModal(Alerts::Style::warning, QStringLiteral("Title"),
            QStringLiteral("Body"), { QStringLiteral("Open Settings"), QStringLiteral("Cancel") });
        QVERIFY(cameForward);
        QVERIFY(answer >= 0);
    }
};

int main(int argc, char **argv)
{
    if (TextFieldProcess::isFieldRun(argc, argv))
        return TextFieldProcess::runField(argc, argv);
    QApplication app(argc, argv);
    tst_LinuxDesktop test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_LinuxDesktop.moc"
