#pragma once

#include "Platform/Clock.h"

#include <QDateTime>
#include <QObject>

#include <atomic>

// A clock that moves only when the test calls advance(). Calls that fall due run on their
// context's thread through a queued connection, so a context on another thread (the browser
// bridge's) is safe: a context that is gone simply never receives the call. Tests wait for
// the effect with QTRY_ macros.
class ManualClock : public QObject, public Clock
{
    Q_OBJECT
public:
    explicit ManualClock(QDateTime start = {});

    QDateTime now() const override;
    qint64 monotonicMs() const override;
    TimerHandle schedule(qint64 ms, QObject *ctx, std::function<void()> fn) override;

    // Moves time forward and hands every call now due to its context's thread.
    void advance(qint64 ms);

Q_SIGNALS:
    void ticked(qint64 nowMs);

private:
    QDateTime m_start;
    std::atomic<qint64> m_nowMs { 0 };
};
