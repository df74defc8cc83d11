// The names and kinds of applications read from the desktop entries of the user's and the
// system's application folders, as the recorder notes the application in front and the paste
// decides whether it is a terminal.
#include "Platform/Linux/X11WindowSystem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Two temporary folders take the place of the user's and the system's data folders. They are
// filled once, and the data-driven tests then only ask X11WindowSystem for names and kinds.
class tst_X11ApplicationNames : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    QTemporaryDir m_system;

    // A failed check marks the running test as failed but returns only from this helper, so the
    // caller goes on. The file is flushed and closed when it goes out of scope, so its text is
    // there for the next reader.
    static void write(const QString &path, const QByteArray &text)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(text), text.size());
    }

    // The process's name as the kernel gives it, cut to 15 characters: a program called
    // tst_X11ApplicationNames reads tst_X11Applicat. It is therefore read and not written out as a
    // constant. Empty when the file cannot be opened.
    static QString processName()
    {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(QCoreApplication::applicationPid()));
        return comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll()).trimmed() : QString();
    }

private Q_SLOTS:
    // The entries are read once, at the first question, so the folders are made before it.
    void initTestCase()
    {
        QVERIFY(m_home.isValid() && m_system.isValid());
        // Desktop entries are looked up in the applications folder below each of these paths.
        // Setting both keeps entries installed on the machine from answering.
        qputenv("XDG_DATA_HOME", m_home.path().toLocal8Bit());
        qputenv("XDG_DATA_DIRS", m_system.path().toLocal8Bit());
        const QString home = m_home.path() + QStringLiteral("/applications/");
        const QString system = m_system.path() + QStringLiteral("/applications/");
        QVERIFY(QDir().mkpath(home) && QDir().mkpath(system));

        // The action's group has a Name too, which must not replace the Writer of the main group.
        write(home + QStringLiteral("org.example.Writer.desktop"),
            "[Desktop Entry]\nType=Application\nName=Writer\nStartupWMClass=writerwin\n"
            "[Desktop Action new]\nName=New Document\n");
        // Has no window class, so only the file name can match it, whatever the case of name and
        // suffix.
        write(home + QStringLiteral("Shout.DESKTOP"), "[Desktop Entry]\nName=Shout\n");
        // Not an entry: a file beside them that says the same things.
        write(home + QStringLiteral("ghost.txt"), "[Desktop Entry]\nName=Ghost\nStartupWMClass=ghost\n");
        write(home + QStringLiteral("ghost.desktop.bak"),
            "[Desktop Entry]\nName=Ghost\nStartupWMClass=ghost\n");
        // Two entries for one window class: the first by name answers.
        write(home + QStringLiteral("b-second.desktop"),
            "[Desktop Entry]\nName=Second\nStartupWMClass=shared\n");
        // Written after b-second, so the expected First follows from the order of the names and
        // not from the order of writing.
        write(
            home + QStringLiteral("a-first.desktop"), "[Desktop Entry]\nName=First\nStartupWMClass=shared\n");
        // The user's own entry comes before the system's of the same id.
        write(home + QStringLiteral("mail.desktop"), "[Desktop Entry]\nName=My Mail\n");
        write(system + QStringLiteral("mail.desktop"), "[Desktop Entry]\nName=Mail\n");
        write(system + QStringLiteral("termx.desktop"),
            "[Desktop Entry]\nName=TermX\nCategories=System;TerminalEmulator;\n");
    }

    void applicationName_data()
    {
        QTest::addColumn<QString>("wmClass");
        QTest::addColumn<QString>("wmInstance");
        QTest::addColumn<QString>("expected"); // empty: the process's own name
        // WriterWin finds StartupWMClass=writerwin although the case differs.
        QTest::addRow("class named by the entry") << "WriterWin"
                                                  << "writer"
                                                  << "Writer";
        // No entry knows the class Other, so the answer has to come from the instance, which
        // equals the file name without its suffix except for case.
        QTest::addRow("instance is the entry's id") << "Other"
                                                    << "org.example.writer"
                                                    << "Writer";
        QTest::addRow("class is the entry's id") << "org.example.Writer"
                                                 << ""
                                                 << "Writer";
        QTest::addRow("entry with an upper-case suffix") << "shout"
                                                         << ""
                                                         << "Shout";
        QTest::addRow("files that are not entries") << "ghost"
                                                    << "ghost"
                                                    << "";
        QTest::addRow("first entry by name") << "shared"
                                             << ""
                                             << "First";
        QTest::addRow("user's entry before the system's") << "mail"
                                                          << ""
                                                          << "My Mail";
        QTest::addRow("system's entry") << "termx"
                                        << ""
                                        << "TermX";
        QTest::addRow("no entry") << "nothing"
                                  << "nothing"
                                  << "";
    }
    void applicationName()
    {
        QFETCH(QString, wmClass);
        QFETCH(QString, wmInstance);
        QFETCH(QString, expected);
        if (expected.isEmpty())
            expected = processName();
        // Without this, an unreadable process name would let an empty answer pass as correct.
        QVERIFY(!expected.isEmpty());
        QCOMPARE(X11WindowSystem::applicationName(wmClass, wmInstance, QCoreApplication::applicationPid()),
            expected);
    }

    void terminalEmulator_data()
    {
        QTest::addColumn<QString>("wmClass");
        QTest::addColumn<bool>("terminal");
        QTest::addRow("entry in the terminals' category") << "TermX" << true;
        // Neither folder has an entry for xterm, so this answer cannot come from a category.
        QTest::addRow("common terminal without an entry") << "xterm" << true;
        // Has an entry, but one without Categories.
        QTest::addRow("other application") << "writerwin" << false;
        QTest::addRow("unknown class") << "nothing" << false;
    }
    void terminalEmulator()
    {
        QFETCH(QString, wmClass);
        QFETCH(bool, terminal);
        // The instance is left empty, so the class alone decides.
        QCOMPARE(X11WindowSystem::isTerminalEmulator(wmClass, QString()), terminal);
    }
};

QTEST_GUILESS_MAIN(tst_X11ApplicationNames)
#include "tst_X11ApplicationNames.moc"
