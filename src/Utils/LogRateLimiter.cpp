#include "LogRateLimiter.h"

LogRateLimiter::LogRateLimiter(int burst, int totalBurst, qint64 intervalMs)
    : m_burst(burst)
    , m_totalBurst(totalBurst)
    , m_intervalMs(intervalMs)
{
}

LogRateLimiter::Decision LogRateLimiter::admit(const QString &key, qint64 nowMs)
{
    if (nowMs - m_total.start >= m_intervalMs)
        m_total = { nowMs, 0, 0 };
    auto it = m_windows.find(key);
    if (it == m_windows.end())
        it = m_windows.insert(key, Window { nowMs, 0, 0 });
    Window &window = *it;
    Decision decision;
    if (nowMs - window.start >= m_intervalMs) {
        // A new interval: what the last one left out is reported with the first line of it.
        decision.leftOut = window.leftOut;
        window = { nowMs, 0, 0 };
    }
    if (window.written >= m_burst || m_total.written >= m_totalBurst) {
        // Reported with a later line of this key, never earlier than the next interval.
        window.leftOut += decision.leftOut + 1;
        decision.leftOut = 0;
        return decision;
    }
    ++window.written;
    ++m_total.written;
    decision.write = true;
    return decision;
}

qint64 LogRateLimiter::forget(const QString &key)
{
    return m_windows.take(key).leftOut;
}
