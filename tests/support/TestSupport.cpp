/*
 * Turns the state of the environment into a verdict for tests: whether a session's variables are
 * set and, when a session was not found, the message to show and whether to fail or skip. It also
 * builds fixture paths from the compiled-in source directory and takes down the thread's network
 * manager in a fixed order.
 */
#include "TestSupport.h"

#include "Utils/Network.h"

#include <QCoreApplication>
#include <QStringList>

namespace TestSupport {
QString sourceDir()
{
    return QStringLiteral(DICTRA_SOURCE_DIR);
}
QString dataPath(const QString &relative)
{
    return sourceDir() + QStringLiteral("/tests/data/") + relative;
}

SessionCheck checkSession(Session session, bool found)
{
    if (found)
        return {};
    // What it is, its name in run-test.sh's options and list, and the dictra_add_test flag.
    QString what, option, flag;
    switch (session) {
    case Session::XServer:
        what = QStringLiteral("an X server"), option = QStringLiteral("x11"), flag = QStringLiteral("X11");
        break;
    case Session::SoundServer:
        what = QStringLiteral("the test sound server"), option = QStringLiteral("pulse"),
        flag = QStringLiteral("PULSE");
        break;
    case Session::Keyring:
        what = QStringLiteral("a keyring"), option = QStringLiteral("keyring"),
        flag = QStringLiteral("KEYRING");
        break;
    }
    // Without this variable a missing session is a skip, not a failure.
    if (qEnvironmentVariableIsEmpty("DICTRA_TEST_SESSION"))
        return { QStringLiteral("needs %1 (run it through tests/support/run-test.sh --%2)").arg(what, option),
            false };
    // The list is split at spaces and compared by whole words: with "x11 pulse", a missing X
    // server ends here, a missing keyring at the last message.
    if (qEnvironmentVariable("DICTRA_TEST_STARTED").split(QLatin1Char(' ')).contains(option))
        return { QStringLiteral("run-test.sh started %1, but the test finds none").arg(what), true };
    return {
        QStringLiteral(
            "needs %1: run-test.sh starts one with --%2 (the %3 flag of the test's dictra_add_test line)")
            .arg(what, option, flag),
        true
    };
}

bool sessionVariablesSet(Session session)
{
    switch (session) {
    case Session::XServer:
        return !qEnvironmentVariableIsEmpty("DISPLAY");
    case Session::SoundServer:
        return !qEnvironmentVariableIsEmpty("DICTRA_TEST_MIC_FIFO");
    case Session::Keyring:
        return !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS");
    }
    return false;
}

void releaseNetworkManager()
{
    // The manager goes first, then the events this causes are run. The deferred deletes are sent
    // explicitly, since processEvents() alone can leave them queued.
    delete &Network::manager();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
} // namespace TestSupport
