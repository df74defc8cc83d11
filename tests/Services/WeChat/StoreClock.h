#pragma once

#include "Platform/Clock.h"

// A clock that stands still until a test moves it; the stores only ask it for the time.
class StoreClock : public Clock
{
public:
    QDateTime current = QDateTime(QDate(2025, 3, 1), QTime(9, 0, 0), Qt::UTC);

    QDateTime now() const override { return current; }
    qint64 monotonicMs() const override { return 0; }
    TimerHandle schedule(qint64, QObject *, std::function<void()>) override { return {}; }
    void advance(qint64 seconds) { current = current.addSecs(seconds); }
};
