#pragma once

#include "Utils/CancelToken.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <coroutine>
#include <functional>
#include <memory>

class ClockTimerOwner;
class QThread;

// A scheduled call that can be called off; cancelling twice or after it ran is harmless.
class TimerHandle
{
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<std::atomic_bool> alive)
        : m_alive(std::move(alive))
    { }
    // A call of the system clock waiting with the owner (callId names it there): a cancel on the
    // owner's thread also takes it out of the owner's timer or list, so nothing of the call is
    // left in the event loop. From another thread the call is only marked and leaves at its time.
    TimerHandle(std::shared_ptr<std::atomic_bool> alive, ClockTimerOwner *owner, int callId);

    void cancel();
    bool isActive() const { return m_alive && m_alive->load(); }

private:
    std::shared_ptr<std::atomic_bool> m_alive;
    QPointer<QObject> m_owner;
    QThread *m_ownerThread = nullptr;
    int m_callId = 0;
};

// Time as the system's waits see it. Components take a Clock so tests can run the seconds-long
// waits in virtual time.
class Clock
{
public:
    virtual ~Clock() = default;

    virtual QDateTime now() const = 0;
    // Milliseconds on a monotonic scale.
    virtual qint64 monotonicMs() const = 0;
    // Calls fn on ctx's thread after ms milliseconds, unless ctx is gone or the handle was
    // cancelled by then.
    virtual TimerHandle schedule(qint64 ms, QObject *ctx, std::function<void()> fn) = 0;

    // The real clock.
    static Clock &system();
};

// Awaitable wait of ms milliseconds on a clock; throws Error::cancelled() when the token is
// cancelled before or during the wait.
class SleepAwaiter
{
public:
    SleepAwaiter(Clock &clock, qint64 ms, CancelToken token)
        : m_clock(clock)
        , m_ms(ms)
        , m_token(std::move(token))
    { }
    bool await_ready() const { return m_token.isCancelled(); }
    void await_suspend(std::coroutine_handle<> handle);
    void await_resume();

private:
    Clock &m_clock;
    qint64 m_ms;
    CancelToken m_token;
    std::unique_ptr<QObject> m_context;
    TimerHandle m_timer;
};

inline SleepAwaiter sleepFor(Clock &clock, qint64 ms, CancelToken token = {})
{
    return SleepAwaiter(clock, ms, std::move(token));
}
