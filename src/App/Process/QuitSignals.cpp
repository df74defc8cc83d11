/*
 * Turns SIGINT and SIGTERM into an ordinary event-loop quit, through a flag and a non-blocking
 * pipe shared by the whole process. The handler sets the flag and writes a byte; the notifier then
 * wakes onReadable(), which does the work a signal handler must not do.
 */
#include "QuitSignals.h"

#include "Utils/Log.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
int signalPipe[2] = { -1, -1 };
std::atomic_bool signalArrived { false };
// A lock inside the atomic could deadlock when the signal interrupts its holder.
static_assert(std::atomic_bool::is_always_lock_free);

void onQuitSignal(int)
{
    // The interrupted code may be about to read errno, which write() can change.
    const int saved = errno;
    signalArrived.store(true);
    const char byte = 1;
    // A full pipe refuses the byte, but those already in it wake the notifier.
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}
} // namespace

QuitSignals::QuitSignals(int readFd, QObject *parent)
    : QObject(parent)
    , m_readFd(readFd)
    , m_notifier(new QSocketNotifier(readFd, QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignals::onReadable);
}

QuitSignals *QuitSignals::install(QObject *parent)
{
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return nullptr;
    auto *handler = new QuitSignals(signalPipe[0], parent);
    struct sigaction action
    {
    };
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
        delete handler;
        return nullptr;
    }
    return handler;
}

bool QuitSignals::requested()
{
    return signalArrived.load();
}

void QuitSignals::onReadable()
{
    char buffer[16];
    // Reads until the pipe is empty, so several waiting signals end in one quit and the notifier
    // does not fire again for them.
    while (::read(m_readFd, buffer, sizeof buffer) > 0) { }
    // The lines so far are written now, whatever happens on the way out.
    Log::flush();
    Q_EMIT quitRequested();
    // Ends the main loop when it runs; before that, start-up asks requested().
    QCoreApplication::quit();
}
