#pragma once

#include "LogCapture.h"
#include "LoopbackWebSocketServer.h"
#include "VirtualClock.h"

#include <QString>
#include <QTest>

namespace TestSupport {
// The checkout, for fixtures under tests/data.
QString sourceDir();
QString dataPath(const QString &relative);

// Lets this thread's network access manager go while the event loop still runs, and deletes
// what Qt handed to the loop meanwhile: the connection of a request that ended at its time-out
// goes that way. The application object would delete the manager only after its loop has
// stopped, which leaves such a connection behind as a leak. For the end (cleanupTestCase) of a
// test that lets a request time out; the next request makes a new manager.
void releaseNetworkManager();

// What run-test.sh starts for a test that asks for it.
enum class Session { XServer, SoundServer, Keyring };
// Why the test cannot go on without `session` when it did not find it (`found`), and whether
// that fails it: under run-test.sh it does, whether run-test.sh said it started the session
// or was not asked for it; a test program started by hand without run-test.sh skips instead.
// Empty when the session was found.
struct SessionCheck
{
    QString problem;
    bool fails = false;
};
SessionCheck checkSession(Session session, bool found);
// Whether the session's variables are set: DISPLAY for the X server, the test microphone's
// FIFO for the sound server, the private session bus for the keyring.
bool sessionVariablesSet(Session session);
} // namespace TestSupport

// Ends the calling test function (initTestCase: the whole test) unless `found`: a failure under
// run-test.sh, a skip otherwise.
#define DICTRA_NEEDS_SESSION(session, found)                                                                 \
    do {                                                                                                     \
        const TestSupport::SessionCheck sessionCheck = TestSupport::checkSession(session, found);            \
        if (sessionCheck.fails)                                                                              \
            QFAIL(qPrintable(sessionCheck.problem));                                                         \
        if (!sessionCheck.problem.isEmpty())                                                                 \
            QSKIP(qPrintable(sessionCheck.problem));                                                         \
    } while (false)

// The same, found by the session's variables.
#define DICTRA_NEEDS(session) DICTRA_NEEDS_SESSION(session, TestSupport::sessionVariablesSet(session))
