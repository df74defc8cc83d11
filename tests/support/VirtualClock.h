#pragma once

#include "Platform/Clock.h"

#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QPointer>

// A clock whose time moves only when the test says so. Scheduled calls wait until advance()
// reaches their due time, then run in time order (equal times in the order scheduled); a call
// scheduled while advancing runs in the same advance when it falls inside the window. A call
// whose context is gone or whose handle was cancelled is dropped. Calls for a context on
// another thread are queued to that thread.
class VirtualClock : public Clock
{
public:
    // Wall time starts at start (default 2025-03-01T09:00:00Z); monotonic time at 0.
    explicit VirtualClock(QDateTime start = {});

    QDateTime now() const override;
    qint64 monotonicMs() const override;
    TimerHandle schedule(qint64 ms, QObject *ctx, std::function<void()> fn) override;

    // Moves time forward by ms milliseconds, running every call that falls due on the way.
    void advance(qint64 ms);
    // Sets the wall time without moving monotonic time or running anything (a clock change,
    // another day).
    void setNow(const QDateTime &time);

    // Scheduled calls that are still to run (not yet due, not cancelled, context alive).
    int pendingCount() const;
    // Milliseconds until the next pending call, or -1 when none is pending.
    qint64 msUntilNext() const;

private:
    struct Entry
    {
        qint64 due;
        quint64 order;
        bool hasContext;
        QPointer<QObject> context;
        std::function<void()> fn;
        std::shared_ptr<std::atomic_bool> alive;
        bool isLive() const { return alive->load() && (!hasContext || context); }
    };

    mutable QMutex m_mutex;
    QDateTime m_wallStart;
    qint64 m_wallOffsetMs = 0;
    qint64 m_nowMs = 0;
    quint64 m_nextOrder = 0;
    QList<Entry> m_entries;
};
