#pragma once

#include "Platform/Clock.h"

// Time that keeps counting while the computer is suspended (CLOCK_BOOTTIME), for deadlines days
// away that must hold across sleep: a wait scheduled on it that runs out during a suspend ends
// right at resume.
class BootClock
{
public:
    virtual ~BootClock() = default;
    virtual qint64 elapsedMs() const = 0;
    // Calls fn on ctx's thread after ms milliseconds of boot time, unless ctx is gone or the
    // handle was cancelled by then.
    virtual TimerHandle schedule(qint64 ms, QObject *ctx, std::function<void()> fn) = 0;

    // The system's (a timerfd on CLOCK_BOOTTIME).
    static BootClock &system();
};
