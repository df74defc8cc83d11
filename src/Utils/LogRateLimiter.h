#pragma once

#include <QHash>
#include <QString>

// Keeps a peer from filling the log with one line repeated: under each key (a client and the
// kind of line) the first `burst` lines of an interval are written, and at most `totalBurst`
// lines of all keys together; the rest are counted and reported by one summary line per key
// when its next interval begins or when the key is forgotten.
class LogRateLimiter
{
public:
    LogRateLimiter(int burst, int totalBurst, qint64 intervalMs);

    struct Decision
    {
        bool write = false;
        // Lines of this key left out since its last written line, to be reported before it;
        // 0 when there is nothing to report.
        qint64 leftOut = 0;
    };
    Decision admit(const QString &key, qint64 nowMs);

    // Drops the key (its peer went away); returns the lines of it left out and not yet
    // reported.
    qint64 forget(const QString &key);

    qint64 intervalMs() const { return m_intervalMs; }

private:
    struct Window
    {
        qint64 start = 0;
        int written = 0;
        qint64 leftOut = 0;
    };

    const int m_burst;
    const int m_totalBurst;
    const qint64 m_intervalMs;
    QHash<QString, Window> m_windows;
    Window m_total;
};
