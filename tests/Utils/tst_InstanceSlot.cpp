/*
 * Checks that asking for an instance which is not set ends the process with a message naming it.
 * Such an end would take the test run down too, so the program starts itself again as a child with
 * "--ask" and a case name. The child performs that one case in ask(), and the parent judges it by
 * exit status and standard error.
 */
#include "App/Dictation/AppState.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/WindowSystem.h"
#include "Utils/InstanceSlot.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

#include <sys/resource.h>

namespace {

// The child: asks for an instance the way `what` says, and ends normally only when it got one.
int ask(const QByteArray &what)
{
    // Several cases end in a crash on purpose; a core size limit of zero keeps them from leaving
    // core files behind.
    const rlimit noCore { 0, 0 };
    setrlimit(RLIMIT_CORE, &noCore);
    FakeWindowSystem windows;
    AppState state;
    if (what == "interface-never-installed") {
        WindowSystem::current();
    } else if (what == "interface-taken-back") {
        WindowSystem::install(&windows);
        WindowSystem::install(nullptr);
        WindowSystem::current();
    } else if (what == "service-never-set") {
        AppState::shared();
    } else if (what == "service-taken-back") {
        AppState::setShared(&state);
        AppState::setShared(nullptr);
        AppState::shared();
    } else if (what == "service-set") {
        AppState::setShared(&state);
        // Compared while the instance is still set. It is then taken back because state is a
        // local, and the slot would otherwise point to a destroyed object.
        const bool same = &AppState::shared() == &state;
        AppState::setShared(nullptr);
        return same ? 0 : 2;
    }
    // Also reached when an accessor returns where it should have stopped. The child then exits
    // normally, and the parent's check for a crash fails.
    return 0;
}

} // namespace

// An accessor asked before the application set its instance ends the program and names what
// was asked for, rather than handing out something else or reading through a null pointer.
class tst_InstanceSlot : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void askingBeforeTheInstanceIsSetStopsByName_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("name"); // empty: the instance is there, nothing stops
        QTest::addRow("a platform interface never installed")
            << QStringLiteral("interface-never-installed") << QStringLiteral("WindowSystem");
        QTest::addRow("a platform interface taken back")
            << QStringLiteral("interface-taken-back") << QStringLiteral("WindowSystem");
        QTest::addRow("a service never set")
            << QStringLiteral("service-never-set") << QStringLiteral("AppState");
        QTest::addRow("a service taken back")
            << QStringLiteral("service-taken-back") << QStringLiteral("AppState");
        QTest::addRow("a service set") << QStringLiteral("service-set") << QString();
    }
    void askingBeforeTheInstanceIsSetStopsByName()
    {
        QFETCH(QString, what);
        QFETCH(QString, name);
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--ask"), what });
        QVERIFY(child.waitForFinished(30000));
        const QString errors = QString::fromUtf8(child.readAllStandardError());
        if (name.isEmpty()) {
            QCOMPARE(child.exitStatus(), QProcess::NormalExit);
            QCOMPARE(child.exitCode(), 0);
            return;
        }
        // Ending by a signal counts as CrashExit, so a plain exit with an error code would not
        // pass.
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QVERIFY2(errors.contains(name + QStringLiteral(" was asked for before the application set it")),
            qPrintable(errors));
    }
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Has to come before qExec, which would take "--ask" for one of its own options.
    if (argc == 3 && qstrcmp(argv[1], "--ask") == 0)
        return ask(argv[2]);
    tst_InstanceSlot test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_InstanceSlot.moc"
