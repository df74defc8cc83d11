#include "Clock.h"

#include "Utils/Error.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QThread>
#include <QTimer>
#include <QTimerEvent>

#include <glib.h>

#include <algorithm>
#include <limits>
#include <vector>

// Keeps the system clock's calls waiting (in its timers or its list); withdraw() takes one back.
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
{ }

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

// The calls of the application's main thread, all kept by this one object: a wait costs no
// object of its own. A call whose context is gone by its time is dropped then.
//
// Under Qt's GLib event loop (the usual one) the calls wait in a list in time order, watched by
// one GLib source of the loop: scheduling or calling off a call changes that list only, where a
// Qt timer would be registered and unregistered each time (every fn press schedules a call and
// its release calls it off). Under any other event loop each call waits in a Qt timer.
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

    MainThreadCalls()
    {
        const QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
        if (dispatcher && dispatcher->inherits("QEventDispatcherGlib"))
            m_source = WaitSource::attach(this);
    }

    int add(qint64 ms, QObject *ctx, std::function<void()> fn, std::shared_ptr<std::atomic_bool> alive)
    {
        Call call { QPointer<QObject>(ctx), ctx != nullptr, std::move(fn), std::move(alive) };
        if (m_source) {
            const int id = m_nextId;
            m_nextId = m_nextId == std::numeric_limits<int>::max() ? 1 : m_nextId + 1;
            const gint64 now = g_get_monotonic_time();
            const gint64 due
                = now + std::min<gint64>(ms, (std::numeric_limits<gint64>::max() - now) / 1000) * 1000;
            // After those due at the same time: they run in the order scheduled.
            const auto at = std::upper_bound(m_waiting.begin(), m_waiting.end(), due,
                [](gint64 time, const Waiting &waiting) { return time < waiting.due; });
            m_waiting.insert(at, Waiting { due, id, std::move(call) });
            return id;
        }
        const int id = startTimer(std::chrono::milliseconds(ms), timerTypeFor(ms));
        if (id != 0)
            m_calls.insert(id, std::move(call));
        return id;
    }
    void withdraw(int callId) override
    {
        if (m_source) {
            const auto it = std::find_if(m_waiting.begin(), m_waiting.end(),
                [callId](const Waiting &waiting) { return waiting.id == callId; });
            if (it != m_waiting.end())
                m_waiting.erase(it);
            return;
        }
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
        run(call);
    }

private:
    struct Call
    {
        QPointer<QObject> context;
        bool hasContext;
        std::function<void()> fn;
        std::shared_ptr<std::atomic_bool> alive;
    };
    struct Waiting
    {
        gint64 due; // GLib's monotonic time, in microseconds
        int id;
        Call call;
    };

    // The GLib source that wakes the loop when the first waiting call is due.
    struct WaitSource
    {
        GSource source;
        MainThreadCalls *calls;

        static WaitSource *attach(MainThreadCalls *calls)
        {
            static GSourceFuncs funcs { &WaitSource::prepare, &WaitSource::check, &WaitSource::dispatch,
                nullptr, nullptr, nullptr };
            auto *self = reinterpret_cast<WaitSource *>(g_source_new(&funcs, sizeof(WaitSource)));
            self->calls = calls;
            g_source_set_name(&self->source, "Clock calls");
            // A call may run a nested event loop, in which the calls due later still run.
            g_source_set_can_recurse(&self->source, TRUE);
            // Qt's loop on this thread runs the thread's default context.
            GMainContext *context = g_main_context_ref_thread_default();
            g_source_attach(&self->source, context);
            g_main_context_unref(context);
            return self;
        }
        static gint64 firstDue(GSource *source)
        {
            const auto &waiting = reinterpret_cast<WaitSource *>(source)->calls->m_waiting;
            return waiting.empty() ? -1 : waiting.front().due;
        }
        static gboolean prepare(GSource *source, gint *timeout)
        {
            const gint64 due = firstDue(source);
            *timeout = -1;
            if (due < 0)
                return FALSE;
            const gint64 left = due - g_get_monotonic_time();
            if (left <= 0)
                return TRUE;
            *timeout = int(std::min<gint64>((left + 999) / 1000, std::numeric_limits<int>::max()));
            return FALSE;
        }
        static gboolean check(GSource *source)
        {
            const gint64 due = firstDue(source);
            return due >= 0 && due <= g_get_monotonic_time();
        }
        static gboolean dispatch(GSource *source, GSourceFunc, gpointer)
        {
            MainThreadCalls *calls = reinterpret_cast<WaitSource *>(source)->calls;
            // The calls due by now, in time order; what they schedule waits for a later round.
            const gint64 now = g_get_monotonic_time();
            while (!calls->m_waiting.empty() && calls->m_waiting.front().due <= now) {
                const Call call = std::move(calls->m_waiting.front().call);
                calls->m_waiting.erase(calls->m_waiting.begin());
                run(call);
            }
            return G_SOURCE_CONTINUE;
        }
    };

    static void run(const Call &call)
    {
        if (call.alive->exchange(false) && (!call.hasContext || call.context))
            call.fn();
    }

    WaitSource *m_source = nullptr;
    std::vector<Waiting> m_waiting; // under GLib's loop
    int m_nextId = 1;
    QHash<int, Call> m_calls; // under any other loop, by timer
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
