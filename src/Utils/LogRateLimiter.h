#pragma once

#include <QHash>
#include <QLatin1String>
#include <QList>
#include <QString>

#include <deque>
#include <functional>
#include <utility>

// Keeps peers from filling the log, however many of them come and go: within an interval, the
// lines of one kind (a connection, a hello, ...) are written up to a bound per peer, a bound
// for the kind across all peers and a bound for all kinds together; and within any stretch of an
// interval's length all of them together up to a number of bytes (a line may carry several peer
// fields, each cut but still long). The rest are counted and reported in one summary line when
// the interval ends, whether or not another line comes, or when the owner stops.
class LogRateLimiter
{
public:
    struct Bounds
    {
        int perPeer = 0;
        int perKind = 0;
        int total = 0;
        qint64 intervalMs = 0;
        qint64 bytes = 0; // 0: no byte budget
    };
    // `armTimer(delayMs)` asks the owner to call intervalEnded() after that delay (on its clock);
    // it is asked once an interval first leaves a line out. `report` writes the summary.
    LogRateLimiter(Bounds bounds, std::function<void(qint64 delayMs)> armTimer,
        std::function<void(const QString &summary)> report);

    // A kind with a bound of its own across all peers, in place of Bounds::perKind.
    void setKindBound(QLatin1String kind, int bound);

    // Whether a line of `kind` may be written now. `peer` names the one who caused it (empty
    // when the line is not one peer's); a line left out is counted for the summary.
    bool admit(QLatin1String kind, const QString &peer, qint64 nowMs);
    // For a line that admit() let through, built now: whether its `bytes` fit the byte budget,
    // with the lines written within the last interval's length. A line that does not is left
    // out and counted for the summary.
    bool admitBytes(QLatin1String kind, qint64 bytes, qint64 nowMs);
    // The peer went away: its own count goes; what it had left out stays in the summary.
    void forget(const QString &peer);
    // The owner's timer: reports the summary of an interval that is over.
    void intervalEnded(qint64 nowMs);
    // Ends the open interval now and reports what it left out so far, over the time the
    // interval has been open: for the owner's stop (at a quit the interval's timer never comes).
    void close(qint64 nowMs);

private:
    int kindBound(QLatin1String kind) const;
    void leaveOut(QLatin1String kind, qint64 nowMs);

    const Bounds m_bounds;
    const std::function<void(qint64)> m_armTimer;
    const std::function<void(const QString &)> m_report;
    QHash<QLatin1String, int> m_kindBounds;

    bool m_open = false;
    bool m_timerArmed = false;
    qint64 m_start = 0;
    int m_written = 0;
    // The lines written within the last interval's length: when, and their bytes.
    std::deque<std::pair<qint64, qint64>> m_recent;
    qint64 m_recentBytes = 0;
    int m_overBudget = 0; // lines left out for their bytes
    qint64 m_bytesLeftOut = 0;
    QHash<QLatin1String, int> m_writtenByKind;
    QHash<QString, QHash<QLatin1String, int>> m_writtenByPeer;
    // In the order the kinds were first left out, for a summary that reads the same each time.
    QList<std::pair<QLatin1String, qint64>> m_leftOut;
};
