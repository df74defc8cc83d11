/*
 * Runs one scenario on the system's boot clock in real time: immediate, cancelled, orphaned and 50
 * ms calls share one counter while the event loop spins.
 */
#include "Platform/BootClock.h"

#include <QObject>
#include <QTest>

// The boot clock's waits are real timerfds: they fire, can be called off, and die with their
// context.
class tst_BootClock : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void firesCancelsAndFollowsItsContext()
    {
        BootClock &clock = BootClock::system();
        const qint64 start = clock.elapsedMs();
        QObject ctx;
        int fired = 0;
        clock.schedule(0, &ctx, [&] { ++fired; });
        TimerHandle cancelled = clock.schedule(10, &ctx, [&] { fired += 100; });
        cancelled.cancel();
        auto *gone = new QObject;
        clock.schedule(10, gone, [&] { fired += 1000; });
        delete gone;
        TimerHandle later = clock.schedule(50, &ctx, [&] { ++fired; });
        QVERIFY(later.isActive());
        // Only the 0 ms and 50 ms calls add 1 each; the cancelled one would add 100 and the
        // orphaned one 1000.
        QTRY_COMPARE_WITH_TIMEOUT(fired, 2, 10000);
        QVERIFY(!later.isActive());
        QTest::qWait(100);
        QCOMPARE(fired, 2);
        QVERIFY(clock.elapsedMs() - start >= 50);
    }
};

QTEST_GUILESS_MAIN(tst_BootClock)
#include "tst_BootClock.moc"
