#include "LogRateLimiter.h"

#include <QStringList>

#include <algorithm>

LogRateLimiter::LogRateLimiter(Bounds bounds, std::function<void(qint64 delayMs)> armTimer,
    std::function<void(const QString &summary)> report)
    : m_bounds(bounds)
    , m_armTimer(std::move(armTimer))
    , m_report(std::move(report))
{ }

void LogRateLimiter::setKindBound(QLatin1String kind, int bound)
{
    m_kindBounds.insert(kind, bound);
}

int LogRateLimiter::kindBound(QLatin1String kind) const
{
    return m_kindBounds.value(kind, m_bounds.perKind);
}

bool LogRateLimiter::admit(QLatin1String kind, const QString &peer, qint64 nowMs)
{
    if (m_open && nowMs - m_start >= m_bounds.intervalMs)
        close(nowMs); // the timer is late: the summary comes before the next interval's lines
    if (!m_open) {
        m_open = true;
        m_start = nowMs;
    }
    int &ofKind = m_writtenByKind[kind];
    int *ofPeer = peer.isEmpty() ? nullptr : &m_writtenByPeer[peer][kind];
    if (m_written < m_bounds.total && ofKind < kindBound(kind) && (!ofPeer || *ofPeer < m_bounds.perPeer)) {
        ++m_written;
        ++ofKind;
        if (ofPeer)
            ++*ofPeer;
        return true;
    }
    leaveOut(kind, nowMs);
    return false;
}

bool LogRateLimiter::admitBytes(QLatin1String kind, qint64 bytes, qint64 nowMs)
{
    if (m_bounds.bytes <= 0)
        return true;
    // Counted over the last interval's length rather than within the interval: no stretch of
    // that length holds more than the budget, wherever it begins.
    while (!m_recent.empty() && nowMs - m_recent.front().first >= m_bounds.intervalMs) {
        m_recentBytes -= m_recent.front().second;
        m_recent.pop_front();
    }
    if (m_recentBytes + bytes <= m_bounds.bytes) {
        m_recent.emplace_back(nowMs, bytes);
        m_recentBytes += bytes;
        return true;
    }
    ++m_overBudget;
    m_bytesLeftOut += bytes;
    leaveOut(kind, nowMs);
    return false;
}

void LogRateLimiter::leaveOut(QLatin1String kind, qint64 nowMs)
{
    auto it = std::find_if(
        m_leftOut.begin(), m_leftOut.end(), [kind](const auto &entry) { return entry.first == kind; });
    if (it == m_leftOut.end())
        m_leftOut.append({ kind, 1 });
    else
        ++it->second;
    if (!m_timerArmed) {
        m_timerArmed = true;
        m_armTimer(m_start + m_bounds.intervalMs - nowMs);
    }
}

void LogRateLimiter::forget(const QString &peer)
{
    m_writtenByPeer.remove(peer);
}

void LogRateLimiter::intervalEnded(qint64 nowMs)
{
    m_timerArmed = false;
    if (m_open && nowMs - m_start >= m_bounds.intervalMs) {
        close(nowMs);
    } else if (!m_leftOut.isEmpty()) {
        // Lines left out of an interval that began after this timer was set.
        m_timerArmed = true;
        m_armTimer(m_start + m_bounds.intervalMs - nowMs);
    }
}

void LogRateLimiter::close(qint64 nowMs)
{
    // The summary names the time the interval was open: all of it once it has run its course,
    // less when the owner stops sooner. In whole seconds, rounded up, so that every line it
    // counts lies within the time it names.
    const qint64 openMs = std::clamp<qint64>(nowMs - m_start, 0, m_bounds.intervalMs);
    const qint64 openSeconds = std::max<qint64>(1, (openMs + 999) / 1000);
    m_open = false;
    m_written = 0;
    m_writtenByKind.clear();
    m_writtenByPeer.clear();
    if (m_leftOut.isEmpty())
        return;
    qint64 total = 0;
    QStringList counts;
    for (const auto &[kind, count] : std::as_const(m_leftOut)) {
        total += count;
        counts.append(kind + QLatin1Char(' ') + QString::number(count));
    }
    m_leftOut.clear();
    QString overBudget;
    if (m_overBudget > 0) {
        overBudget = QStringLiteral("; ") + QString::number(m_overBudget) + QStringLiteral(" of them (")
            + QString::number(m_bytesLeftOut) + QStringLiteral(" bytes) past the budget of ")
            + QString::number(m_bounds.bytes) + QStringLiteral(" bytes");
    }
    m_overBudget = 0;
    m_bytesLeftOut = 0;
    m_report(QStringLiteral("Left out ") + QString::number(total) + QStringLiteral(" lines of the last ")
        + QString::number(openSeconds) + QStringLiteral(" s: ") + counts.join(QStringLiteral(", "))
        + overBudget);
}
