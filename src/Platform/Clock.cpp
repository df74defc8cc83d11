#include "Clock.h"

#include "Utils/Error.h"

#include <QElapsedTimer>
#include <QTimer>

namespace {
class SystemClock final : public Clock
{
public:
    SystemClock() { m_started.start(); }
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    qint64 monotonicMs() const override { return m_started.elapsed(); }
    TimerHandle schedule(qint64 ms, QObject *ctx, std::function<void()> fn) override
    {
        auto alive = std::make_shared<std::atomic_bool>(true);
        QTimer::singleShot(std::chrono::milliseconds(qMax<qint64>(0, ms)), ctx,
                           [alive, fn = std::move(fn)] {
                               if (alive->exchange(false))
                                   fn();
                           });
        return TimerHandle(alive);
    }

private:
    QElapsedTimer m_started;
};
} // namespace

Clock &Clock::system()
{
    static SystemClock clock;
    return clock;
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> handle)
{
    m_context = std::make_unique<QObject>();
    auto resumed = std::make_shared<bool>(false);
    auto resume = [handle, resumed] {
        if (*resumed)
            return;
        *resumed = true;
        handle.resume();
    };
    m_timer = m_clock.schedule(m_ms, m_context.get(), resume);
    m_token.onCancel(m_context.get(), resume);
}

void SleepAwaiter::await_resume()
{
    m_timer.cancel();
    // The resume may run inside a call delivered to the context itself. A token cancelled
    // before the wait never suspended, so there is no context then.
    if (m_context)
        m_context.release()->deleteLater();
    m_token.throwIfCancelled();
}
