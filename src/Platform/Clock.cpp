#include "Clock.h"

#include "Utils/Error.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QTimerEvent>

TimerHandle::TimerHandle(std::shared_ptr<std::atomic_bool> alive, QObject *timer)
    : m_alive(std::move(alive))
    , m_timer(timer)
    , m_timerThread(timer ? timer->thread() : nullptr)
{
}

void TimerHandle::cancel()
{
    if (!m_alive || !m_alive->exchange(false))
        return;
    // Only the timer's own thread deletes it, so the pointer cannot go stale under us here.
    if (m_timerThread == QThread::currentThread())
        delete m_timer.data();
}

namespace {
// One call due after a wait on the calling thread: a child of its context, so it goes with it;
// it deletes itself once it ran, and a cancel deletes it before.
class ScheduledCall final : public QObject
{
public:
    ScheduledCall(qint64 ms, QObject *ctx, std::function<void()> fn, std::shared_ptr<std::atomic_bool> alive)
        : QObject(ctx)
        , m_fn(std::move(fn))
        , m_alive(std::move(alive))
    {
        // As QTimer::singleShot chooses: precise below two seconds, coarse above.
        m_timerId = startTimer(std::chrono::milliseconds(ms), ms >= 2000 ? Qt::CoarseTimer : Qt::PreciseTimer);
    }
    ~ScheduledCall() override { m_alive->store(false); }

protected:
    void timerEvent(QTimerEvent *event) override
    {
        if (event->timerId() != m_timerId)
            return;
        killTimer(m_timerId);
        const bool run = m_alive->exchange(false);
        auto fn = std::move(m_fn);
        delete this; // as Qt's own single-shot timers do; nothing below touches this object
        if (run && fn)
            fn();
    }

private:
    std::function<void()> m_fn;
    std::shared_ptr<std::atomic_bool> m_alive;
    int m_timerId = 0;
};

class SystemClock final : public Clock
{
public:
    SystemClock() { m_started.start(); }
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    qint64 monotonicMs() const override { return m_started.elapsed(); }
    TimerHandle schedule(qint64 ms, QObject *ctx, std::function<void()> fn) override
    {
        auto alive = std::make_shared<std::atomic_bool>(true);
        ms = qMax<qint64>(0, ms);
        if (ms == 0 || (ctx && ctx->thread() != QThread::currentThread())) {
            // No wait (Qt queues the call), or the timer has to live on the context's thread:
            // leave it to Qt and cancel by the mark.
            QTimer::singleShot(std::chrono::milliseconds(ms), ctx, [alive, fn = std::move(fn)] {
                if (alive->exchange(false))
                    fn();
            });
            return TimerHandle(alive);
        }
        return TimerHandle(alive, new ScheduledCall(ms, ctx, std::move(fn), alive));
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
