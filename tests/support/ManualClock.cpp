/*
 * Keeps time as a counter of milliseconds that advance() raises, and makes each scheduled call a
 * queued connection to ticked that ends once it is due.
 */
#include "ManualClock.h"

#include <QTimeZone>

#include <memory>

ManualClock::ManualClock(QDateTime start)
    : m_start(
        start.isValid() ? std::move(start) : QDateTime(QDate(2026, 1, 5), QTime(9, 0), QTimeZone::utc()))
{ }

QDateTime ManualClock::now() const
{
    return m_start.addMSecs(m_nowMs.load());
}

qint64 ManualClock::monotonicMs() const
{
    return m_nowMs.load();
}

TimerHandle ManualClock::schedule(qint64 ms, QObject *ctx, std::function<void()> fn)
{
    auto alive = std::make_shared<std::atomic_bool>(true);
    // At 100 ms, a delay of 50 falls due at 150; a zero or negative delay still waits for the next
    // advance().
    const qint64 due = m_nowMs.load() + qMax<qint64>(0, ms);
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(
        this, &ManualClock::ticked, ctx ? ctx : this,
        [due, alive, connection, fn = std::move(fn)](qint64 nowMs) {
            if (nowMs < due)
                return;
            // Ticks queued before this disconnect still arrive, so the exchange lets fn run once.
            QObject::disconnect(*connection);
            if (alive->exchange(false))
                fn();
        },
        Qt::QueuedConnection);
    return TimerHandle(alive);
}

void ManualClock::advance(qint64 ms)
{
    m_nowMs += qMax<qint64>(0, ms);
    Q_EMIT ticked(m_nowMs.load());
}
