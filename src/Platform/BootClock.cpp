/*
 * Runs callbacks after a wait measured in boot time, using one timerfd per call. schedule() arms
 * the descriptor and hands it to a BootTimer, a child of the context, whose notifier fires through
 * the event loop. The timer and the returned handle share one atomic mark, and whichever clears it
 * first decides whether the callback runs.
 */
#include "BootClock.h"

#include <QSocketNotifier>

#include <sys/timerfd.h>
#include <unistd.h>

#include <ctime>

namespace {
// One armed timerfd; closes itself after it fired or when its context goes.
class BootTimer : public QObject
{
public:
    BootTimer(int fd, QObject *ctx, std::function<void()> fn, std::shared_ptr<std::atomic_bool> alive)
        : QObject(ctx)
        , m_fd(fd)
        , m_notifier(fd, QSocketNotifier::Read, this)
        , m_fn(std::move(fn))
        , m_alive(std::move(alive))
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, [this] {
            quint64 expirations = 0;
            [[maybe_unused]] const auto n = ::read(m_fd, &expirations, sizeof expirations);
            m_notifier.setEnabled(false);
            // Cancelling only clears the mark, so a cancelled timer still wakes here at its due
            // time, runs nothing and is deleted.
            const bool run = m_alive->exchange(false);
            // Moved to a local because the callback may delete the context, and this child with
            // it.
            auto fn = std::move(m_fn);
            deleteLater();
            if (run && fn)
                fn();
        });
    }
    ~BootTimer() override { ::close(m_fd); }

private:
    int m_fd;
    QSocketNotifier m_notifier;
    std::function<void()> m_fn;
    std::shared_ptr<std::atomic_bool> m_alive;
};

class SystemBootClock : public BootClock
{
public:
    qint64 elapsedMs() const override
    {
        timespec ts {};
        clock_gettime(CLOCK_BOOTTIME, &ts);
        return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

    TimerHandle schedule(qint64 ms, QObject *ctx, std::function<void()> fn) override
    {
        auto alive = std::make_shared<std::atomic_bool>(true);
        const int fd = timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) {
            // No timerfd: fall back to the ordinary monotonic wait.
            return Clock::system().schedule(ms, ctx, std::move(fn));
        }
        itimerspec due {};
        ms = std::max<qint64>(ms, 1); // zero would disarm the timer
        // Splits the wait so that the nanoseconds stay below one second: 1500 ms becomes 1 s and
        // 500000000 ns.
        due.it_value.tv_sec = time_t(ms / 1000);
        due.it_value.tv_nsec = long(ms % 1000) * 1000000;
        timerfd_settime(fd, 0, &due, nullptr);
        new BootTimer(fd, ctx, std::move(fn), alive);
        return TimerHandle(alive);
    }
};
} // namespace

BootClock &BootClock::system()
{
    static SystemBootClock instance;
    return instance;
}
