#include "Clock.h"

#include "Utils/Error.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QThread>
#include <QTimer>
#include <QTimerEvent>

// Keeps the system clock's calls waiting in its timers; withdraw() takes one back.
class ClockTimerOwner : public QObject
{
public:
    using QObject::QObject;
    virtual void withdraw(int callId) = 0;
};

TimerHandle::TimerHandle(std::shared_ptr<std::atomic_bool> alive, ClockTimerOwner *owner, int callId)
    : m_alive(std::move(alive))
    , m_owner(owner)
    , m_ownerThread(owner->thread())
    , m_callId(callId)
{
}

void TimerHandle::cancel()
{
    if (!m_alive || !m_alive->exchange(false))
        return;
    // Only the owner's own thread ends it, so the pointer cannot go stale under us here.
    if (m_ownerThread == QThread::currentThread())
        if (auto *owner = static_cast<ClockTimerOwner *>(m_owner.data()))
            owner->withdraw(m_callId);
}

namespace {
// As QTimer::singleShot chooses: precise below two seconds, coarse above.
Qt::TimerType timerTypeFor(qint64 ms)
{
    return ms >= 2000 ? Qt::CoarseTimer : Qt::PreciseTimer;
}

// The calls of the application's main thread, each in a timer of this one object: a wait costs
// no object of its own. A call whose context is gone by its time is dropped then.
class MainThreadCalls final : public ClockTimerOwner
{
public:
    static bool serves(QObject *ctx)
    {
        const QCoreApplication *app = QCoreApplication::instance();
        return app && app->thread() == QThread::currentThread() && (!ctx || ctx->thread() == app->thread());
    }
    static MainThreadCalls &instance()
    {
        static auto *calls = new MainThreadCalls; // lives as long as the process
        return *calls;
    }

    int add(qint64 ms, QObject *ctx, std::function<void()> fn, std::shared_ptr<std::atomic_bool> alive)
    {
        const int id = startTimer(std::chrono::milliseconds(ms), timerTypeFor(ms));
        if (id != 0)
            m_calls.insert(id, Call{QPointer<QObject>(ctx), ctx != nullptr, std::move(fn), std::move(alive)});
        return id;
    }
    void withdraw(int callId) override
    {
        if (m_calls.remove(callId))
            killTimer(callId);
    }

protected:
    void timerEvent(QTimerEvent *event) override
    {
        const auto it = m_calls.find(event->timerId());
        if (it == m_calls.end())
            return;
        killTimer(event->timerId());
        const Call call = std::move(*it);
        m_calls.erase(it);
        if (call.alive->exchange(false) && (!call.hasContext || call.context))
            call.fn();
    }

private:
    struct Call
    {
        QPointer<QObject> context;
        bool hasContext;
        std::function<void()> fn;
        std::shared_ptr<std::atomic_bool> alive;
    };
    QHash<int, Call> m_calls;
};

// One call due after a wait on another thread: a child of its context, so it goes with it; it
// deletes itself once it ran, and a cancel deletes it before.
class ScheduledCall final : public ClockTimerOwner
{
public:
    ScheduledCall(qint64 ms, QObject *ctx, std::function<void()> fn, std::shared_ptr<std::atomic_bool> alive)
        : ClockTimerOwner(ctx)
        , m_fn(std::move(fn))
        , m_alive(std::move(alive))
    {
        m_timerId = startTimer(std::chrono::milliseconds(ms), timerTypeFor(ms));
    }
    ~ScheduledCall() override { m_alive->store(false); }
    void withdraw(int) override { delete this; }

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
        if (MainThreadCalls::serves(ctx)) {
            MainThreadCalls &calls = MainThreadCalls::instance();
            if (const int id = calls.add(ms, ctx, std::move(fn), alive))
                return TimerHandle(alive, &calls, id);
            alive->store(false); // no event loop to wait in: it never runs
            return TimerHandle(alive);
        }
        return TimerHandle(alive, new ScheduledCall(ms, ctx, std::move(fn), alive), 0);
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
