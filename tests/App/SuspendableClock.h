/*
 * Keeps time as plain counters beside a list of pending calls. Each call is stored with its due
 * time on the monotonic counter, and advance() steps both counters from one due time to the next,
 * so a callback that reads the clock sees its own due time.
 */
#pragma once

#include "Platform/BootClock.h"
#include "Platform/Clock.h"

#include <QPointer>

#include <atomic>
#include <memory>
#include <vector>

// A clock that moves only when the test says so. Scheduled calls run, in time order, inside
// advance(); suspend() moves the wall and boot clocks but not the monotonic one, as a sleeping
// computer does. It serves as both the wall/monotonic clock and the boot clock.
class SuspendableClock : public Clock, public BootClock
{
public:
    QDateTime wall = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);
    qint64 mono = 0;
    qint64 suspendedMs = 0;

    QDateTime now() const override { return wall; }
    qint64 monotonicMs() const override { return mono; }
    qint64 bootMs() const { return mono + suspendedMs; }
    qint64 elapsedMs() const override { return bootMs(); }

    // A negative delay counts as zero, and even a zero delay waits for the next advance(). The
    // flag is shared by handle and entry; once it is false the entry is skipped. A null ctx means
    // fn will not run.
    TimerHandle schedule(qint64 ms, QObject *ctx, std::function<void()> fn) override
    {
        auto alive = std::make_shared<std::atomic_bool>(true);
        m_entries.push_back({ mono + std::max<qint64>(ms, 0), m_seq++, ctx, std::move(fn), alive });
        return TimerHandle(alive);
    }

    void advance(qint64 ms)
    {
        const qint64 target = mono + ms;
        for (;;) {
            auto best = m_entries.end();
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
                if (!it->alive->load())
                    continue;
                if (it->due > target)
                    continue;
                // Calls due at the same moment run in the order they were scheduled.
                if (best == m_entries.end() || it->due < best->due
                    || (it->due == best->due && it->seq < best->seq))
                    best = it;
            }
            if (best == m_entries.end())
                break;
            // Taken out of the list before it runs, because fn may schedule again and so
            // reallocate the vector. A new call due by the target still runs in this advance().
            Entry entry = std::move(*best);
            m_entries.erase(best);
            wall = wall.addMSecs(entry.due - mono);
            mono = entry.due;
            entry.alive->store(false);
            if (entry.ctx)
                entry.fn();
        }
        wall = wall.addMSecs(target - mono);
        mono = target;
        std::erase_if(m_entries, [](const Entry &e) { return !e.alive->load(); });
    }

    void suspend(qint64 ms)
    {
        // Due times stay as they are: a call due in 50 ms still needs advance(50) after any
        // suspend().
        wall = wall.addMSecs(ms);
        suspendedMs += ms;
    }

    int pendingCount() const
    {
        // Cancelled entries stay in the list until the next advance(), so they are left out here.
        int n = 0;
        for (const auto &e : m_entries)
            n += e.alive->load() ? 1 : 0;
        return n;
    }

private:
    struct Entry
    {
        qint64 due;
        quint64 seq;
        // Becomes null when the context object is destroyed, which drops the call.
        QPointer<QObject> ctx;
        std::function<void()> fn;
        std::shared_ptr<std::atomic_bool> alive;
    };
    std::vector<Entry> m_entries;
    quint64 m_seq = 0;
};
