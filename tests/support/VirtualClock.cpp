/*
 * Keeps one monotonic counter that advance() raises and derives wall time as start plus offset
 * plus counter, so setNow() changes only the offset. schedule() adds entries under the mutex;
 * advance() takes them out by due time and runs them or queues them to their context's thread.
 */
#include "VirtualClock.h"

#include <QThread>
#include <QTimeZone>

#include <algorithm>

VirtualClock::VirtualClock(QDateTime start)
    : m_wallStart(
        start.isValid() ? std::move(start) : QDateTime(QDate(2025, 3, 1), QTime(9, 0), QTimeZone::utc()))
{ }

QDateTime VirtualClock::now() const
{
    QMutexLocker lock(&m_mutex);
    return m_wallStart.addMSecs(m_wallOffsetMs + m_nowMs);
}

qint64 VirtualClock::monotonicMs() const
{
    QMutexLocker lock(&m_mutex);
    return m_nowMs;
}

// A negative delay counts as 0. Even then the call waits for an advance(), for which advance(0) is
// enough.
TimerHandle VirtualClock::schedule(qint64 ms, QObject *ctx, std::function<void()> fn)
{
    auto alive = std::make_shared<std::atomic_bool>(true);
    QMutexLocker lock(&m_mutex);
    m_entries.append(Entry { m_nowMs + qMax<qint64>(0, ms), m_nextOrder++, ctx != nullptr,
        QPointer<QObject>(ctx), std::move(fn), alive });
    return TimerHandle(alive);
}

void VirtualClock::advance(qint64 ms)
{
    QMutexLocker lock(&m_mutex);
    const qint64 target = m_nowMs + qMax<qint64>(0, ms);
    for (;;) {
        // Entries can be added by the calls themselves, so look for the earliest one each time.
        auto next = m_entries.end();
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->due > target)
                continue;
            if (next == m_entries.end() || it->due < next->due
                || (it->due == next->due && it->order < next->order))
                next = it;
        }
        if (next == m_entries.end())
            break;
        Entry entry = std::move(*next);
        m_entries.erase(next);
        // Time stops at each due moment: in advance(200) from 0, a call due at 50 that schedules
        // another 100 ms ahead makes it due at 150, so that one runs too.
        m_nowMs = qMax(m_nowMs, entry.due);
        if (!entry.isLive())
            continue;
        QObject *ctx = entry.context.data();
        if (ctx && ctx->thread() != QThread::currentThread()) {
            QMetaObject::invokeMethod(
                ctx,
                [alive = entry.alive, fn = std::move(entry.fn)] {
                    // Checked again on the other thread, so a cancel after queueing still stops
                    // the call.
                    if (alive->exchange(false))
                        fn();
                },
                Qt::QueuedConnection);
            continue;
        }
        entry.alive->store(false);
        // The call may use this clock itself, and the mutex is not recursive.
        lock.unlock();
        entry.fn();
        lock.relock();
    }
    m_nowMs = target;
}

void VirtualClock::setNow(const QDateTime &time)
{
    QMutexLocker lock(&m_mutex);
    // With a start of 9:00 and 5 minutes elapsed, setNow(10:00) stores 55 minutes.
    m_wallOffsetMs = m_wallStart.msecsTo(time) - m_nowMs;
}

int VirtualClock::pendingCount() const
{
    QMutexLocker lock(&m_mutex);
    return int(
        std::count_if(m_entries.cbegin(), m_entries.cend(), [](const Entry &e) { return e.isLive(); }));
}

qint64 VirtualClock::msUntilNext() const
{
    QMutexLocker lock(&m_mutex);
    qint64 best = -1;
    for (const Entry &e : m_entries) {
        if (e.isLive() && (best < 0 || e.due < best))
            best = e.due;
    }
    return best < 0 ? -1 : best - m_nowMs;
}
