/*
 * Tests clocks in two halves. On a virtual clock, scheduled calls and coroutine sleeps run when
 * advance() reaches their time, so order and due times can be checked to the millisecond. On the
 * system clock the tests spin the event loop and wait with generous limits. sleepInto() turns
 * sleepFor() into a task that records its end in a shared SleepResult, and LoopWaits hooks GLib's
 * poll to see how long the loop means to sleep.
 */
#include "TestSupport.h"

#include "Platform/Clock.h"
#include "Utils/Error.h"

#include <QAbstractEventDispatcher>
#include <QThread>
#include <QtTest>

#include <glib.h>

#include <QCoroTask>

namespace {
// Runs a sleep as a detached coroutine and reports how it ended.
struct SleepResult
{
    bool finished = false;
    bool cancelled = false;
};

// Token and result are taken by value, so they live in the coroutine frame across the suspension;
// the clock is a reference and must outlive the task. finished is set after a normal end and after
// an Error alike, so cancelled is what tells the two apart.
QCoro::Task<> sleepInto(Clock &clock, qint64 ms, CancelToken token, std::shared_ptr<SleepResult> result)
{
    try {
        co_await sleepFor(clock, ms, token);
    } catch (const Error &error) {
        result->cancelled = error.isCancelled();
    }
    result->finished = true;
}

// The time limits the event loop's waits were given while it lives (Qt's GLib loop only).
class LoopWaits
{
public:
    // Saves the default context's poll function before replacing it, since poll() forwards to it
    // and the destructor puts it back. The hook's state is static because a GPollFunc gets no user
    // data, so only one instance may live at a time.
    LoopWaits()
    {
        s_waits = &waits;
        s_poll = g_main_context_get_poll_func(nullptr);
        g_main_context_set_poll_func(nullptr, &LoopWaits::poll);
    }
    ~LoopWaits()
    {
        g_main_context_set_poll_func(nullptr, s_poll);
        s_waits = nullptr;
    }
    // Needs a running application object: without a dispatcher for this thread, instance() is
    // null.
    static bool available() { return QAbstractEventDispatcher::instance()->inherits("QEventDispatcherGlib"); }

    QList<int> waits; // in milliseconds, -1 for none

private:
    static gint poll(GPollFD *fds, guint count, gint timeout)
    {
        // A timeout of 0 only checks for events and never sleeps, so it is not a wait; -1, which
        // sleeps without limit, is recorded.
        if (s_waits && timeout != 0)
            s_waits->append(timeout);
        return s_poll(fds, count, timeout);
    }
    static inline GPollFunc s_poll = nullptr;
    static inline QList<int> *s_waits = nullptr;
};
} // namespace

class tst_Clock : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void virtualTimeMovesOnlyOnAdvance()
    {
        const QDateTime start(QDate(2025, 6, 1), QTime(12, 0), QTimeZone::utc());
        VirtualClock clock(start);
        QCOMPARE(clock.now(), start);
        QCOMPARE(clock.monotonicMs(), 0);
        clock.advance(1500);
        QCOMPARE(clock.now(), start.addMSecs(1500));
        QCOMPARE(clock.monotonicMs(), 1500);

        // Another day on the wall clock leaves the monotonic scale alone.
        clock.setNow(start.addDays(3));
        QCOMPARE(clock.now(), start.addDays(3));
        QCOMPARE(clock.monotonicMs(), 1500);
        // The wall clock moves on from the time given to setNow(), not from the original start.
        clock.advance(10);
        QCOMPARE(clock.now(), start.addDays(3).addMSecs(10));
    }

    void advanceRunsDueCallsInTimeOrder()
    {
        VirtualClock clock;
        QObject ctx;
        QList<std::pair<QString, qint64>> calls;
        // name is copied into the returned callback because the parameter is gone by the time the
        // clock runs it; calls and clock outlive the callback and stay references.
        auto record = [&](const QString &name) {
            return [&, name] { calls.append({ name, clock.monotonicMs() }); };
        };
        clock.schedule(300, &ctx, record(QStringLiteral("c")));
        clock.schedule(100, &ctx, record(QStringLiteral("a")));
        clock.schedule(100, &ctx, record(QStringLiteral("b"))); // same time: order scheduled
        clock.schedule(1000, &ctx, record(QStringLiteral("late")));
        // Scheduled while advancing: 200 + 50 falls inside the window, 200 + 900 does not.
        clock.schedule(200, &ctx, [&] {
            calls.append({ QStringLiteral("chain"), clock.monotonicMs() });
            clock.schedule(50, &ctx, record(QStringLiteral("chained")));
            clock.schedule(900, &ctx, record(QStringLiteral("chainedLate")));
        });

        clock.advance(99);
        QVERIFY(calls.isEmpty());
        // 99 + 401 ends at 500, past everything due up to 300. 'late' at 1000 and 'chainedLate' at
        // 200 + 900 = 1100 stay pending, the nearer one 500 ms away.
        clock.advance(401);
        const QList<std::pair<QString, qint64>> expected { { QStringLiteral("a"), 100 },
            { QStringLiteral("b"), 100 }, { QStringLiteral("chain"), 200 },
            { QStringLiteral("chained"), 250 }, { QStringLiteral("c"), 300 } };
        QCOMPARE(calls, expected);
        QCOMPARE(clock.monotonicMs(), 500);
        QCOMPARE(clock.pendingCount(), 2);
        QCOMPARE(clock.msUntilNext(), 500);

        calls.clear();
        clock.advance(600);
        // Callbacks see their own due time: 'late' records 1000 although the advance runs on to
        // 1100. A call due exactly at the end of the window still runs.
        const QList<std::pair<QString, qint64>> rest { { QStringLiteral("late"), 1000 },
            { QStringLiteral("chainedLate"), 1100 } };
        QCOMPARE(calls, rest);
        QCOMPARE(clock.pendingCount(), 0);
        QCOMPARE(clock.msUntilNext(), -1);
    }

    void zeroDelayRunsOnTheNextAdvance()
    {
        VirtualClock clock;
        int calls = 0;
        // Neither a zero delay nor a null context makes schedule() run the call itself; it waits
        // for an advance, and one of 0 ms is enough.
        clock.schedule(0, nullptr, [&] { ++calls; });
        QCOMPARE(calls, 0);
        clock.advance(0);
        QCOMPARE(calls, 1);
    }

    void cancelledOrOrphanedCallsDoNotRun()
    {
        VirtualClock clock;
        QObject keep;
        auto gone = std::make_unique<QObject>();
        int kept = 0, cancelled = 0, orphaned = 0;
        clock.schedule(100, &keep, [&] { ++kept; });
        TimerHandle handle = clock.schedule(100, &keep, [&] { ++cancelled; });
        clock.schedule(100, gone.get(), [&] { ++orphaned; });

        QVERIFY(handle.isActive());
        handle.cancel();
        QVERIFY(!handle.isActive());
        gone.reset();
        // Only the kept call is counted: cancelling and destroying the context both take effect
        // before any time passes.
        QCOMPARE(clock.pendingCount(), 1);

        clock.advance(100);
        QCOMPARE(kept, 1);
        QCOMPARE(cancelled, 0);
        QCOMPARE(orphaned, 0);

        // A handle of a call that ran is inactive and cancelling it is harmless.
        TimerHandle ran = clock.schedule(5, &keep, [&] { ++kept; });
        clock.advance(5);
        QVERIFY(!ran.isActive());
        ran.cancel();
        QCOMPARE(kept, 2);
    }

    void callForAnotherThreadRunsThere()
    {
        VirtualClock clock;
        QThread worker;
        worker.start();
        QObject ctx;
        // The call follows the thread its context lives in, not the one that advances the clock.
        // It therefore arrives asynchronously, which is why the result is polled and ranOn is
        // atomic.
        ctx.moveToThread(&worker);
        std::atomic<QThread *> ranOn { nullptr };
        clock.schedule(10, &ctx, [&] { ranOn = QThread::currentThread(); });
        clock.advance(10);
        QTRY_COMPARE_WITH_TIMEOUT(ranOn.load(), &worker, 10000);
        // The thread has to end before worker and ctx leave scope: destroying a running QThread is
        // fatal, and ctx belongs to that thread.
        worker.quit();
        worker.wait();
    }

    void sleepForEndsAfterVirtualTime()
    {
        VirtualClock clock;
        auto result = std::make_shared<SleepResult>();
        // The coroutine runs up to its first suspension inside this call, so its wait is already
        // scheduled at time 0: 1999 ms leave it suspended and one more ends it.
        auto task = sleepInto(clock, 2000, CancelToken(), result);
        clock.advance(1999);
        QVERIFY(!result->finished);
        clock.advance(1);
        QVERIFY(result->finished);
        QVERIFY(!result->cancelled);
    }

    void sleepForThrowsCancelled_data()
    {
        QTest::addColumn<bool>("cancelBeforeStart");
        QTest::addRow("cancelled during the wait") << false;
        QTest::addRow("cancelled before the wait") << true;
    }
    void sleepForThrowsCancelled()
    {
        QFETCH(bool, cancelBeforeStart);
        VirtualClock clock;
        CancelToken token;
        if (cancelBeforeStart)
            token.cancel();
        auto result = std::make_shared<SleepResult>();
        auto task = sleepInto(clock, 60000, token, result);
        clock.advance(10);
        // In the row cancelled before the wait this is a second cancel() and must change nothing;
        // in the other it ends the sleep after 10 of its 60000 ms.
        token.cancel();
        QTRY_VERIFY_WITH_TIMEOUT(result->finished, 10000);
        QVERIFY(result->cancelled);
        // The cancelled wait leaves nothing scheduled behind.
        QCOMPARE(clock.pendingCount(), 0);
        clock.advance(60000);
        QVERIFY(result->cancelled);
    }

    void sleepForOnTheSystemClock()
    {
        auto result = std::make_shared<SleepResult>();
        auto task = sleepInto(Clock::system(), 1, CancelToken(), result);
        QTRY_VERIFY_WITH_TIMEOUT(result->finished, 10000);
        QVERIFY(!result->cancelled);

        CancelToken token;
        auto cancelled = std::make_shared<SleepResult>();
        // An hour-long sleep can finish within the 10 s limit below only by being cancelled.
        auto waiting = sleepInto(Clock::system(), 3600 * 1000, token, cancelled);
        token.cancel();
        QTRY_VERIFY_WITH_TIMEOUT(cancelled->finished, 10000);
        QVERIFY(cancelled->cancelled);
    }

    void systemClockCancelLeavesNothingBehind()
    {
        // A cancelled call neither runs nor wakes the event loop at its time: the timer is gone.
        struct TimerEvents : QObject
        {
            int count = 0;
            bool eventFilter(QObject *, QEvent *event) override
            {
                // Counts timer events and lets them through; returning false keeps the filter from
                // swallowing them.
                count += event->type() == QEvent::Timer;
                return false;
            }
        } timerEvents;
        QCoreApplication::instance()->installEventFilter(&timerEvents);
        QObject ctx;
        bool ran = false;
        TimerHandle handle = Clock::system().schedule(20, &ctx, [&] { ran = true; });
        // Copies of a handle refer to the same call, so cancelling through one makes the other
        // inactive too.
        TimerHandle copy = handle;
        handle.cancel();
        QVERIFY(!handle.isActive());
        QVERIFY(!copy.isActive());
        copy.cancel(); // harmless
        // Waits well past the 20 ms due time, so that a timer left running would be counted.
        QTest::qWait(120);
        QCoreApplication::instance()->removeEventFilter(&timerEvents);
        QVERIFY(!ran);
        QCOMPARE(timerEvents.count, 0);

        // One that runs goes the same way once it ran; one whose context goes never runs.
        int runs = 0;
        TimerHandle once = Clock::system().schedule(5, &ctx, [&] { ++runs; });
        auto gone = std::make_unique<QObject>();
        Clock::system().schedule(5, gone.get(), [&] { runs += 100; });
        gone.reset();
        QTRY_COMPARE_WITH_TIMEOUT(runs, 1, 10000);
        QVERIFY(!once.isActive());
        once.cancel();
        QTest::qWait(20);
        QCOMPARE(runs, 1);
    }

    void systemClockCancelDoesNotWakeTheLoop()
    {
        // The loop's next sleep after a cancel lasts until the next thing it waits for, not
        // until the time of the call called off.
        if (!LoopWaits::available())
            QSKIP("needs Qt's GLib event loop");
        QObject ctx;
        bool ran = false;
        Clock::system().schedule(20, &ctx, [&] { ran = true; }).cancel();
        bool guard = false;
        QTimer::singleShot(300, &ctx, [&] { guard = true; });
        // Installed only after the cancel and the guard timer, so the first recorded wait is the
        // loop's next sleep. It is near 300 ms if the 20 ms timer is gone and at most 20 if it is
        // not; the limit of 200 leaves room for time already spent.
        LoopWaits loop;
        while (!guard)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QVERIFY(!ran);
        QVERIFY(!loop.waits.isEmpty());
        QVERIFY2(loop.waits.first() > 200, qPrintable(QString::number(loop.waits.first())));
    }

    void systemClockIsMonotonicAndHonoursCancel()
    {
        Clock &clock = Clock::system();
        const qint64 before = clock.monotonicMs();
        QObject ctx;
        bool ran = false, cancelledRan = false;
        // Cancelling right after schedule() must still be in time, even with a zero delay, so the
        // call may not run inside schedule().
        TimerHandle cancelled = clock.schedule(0, &ctx, [&] { cancelledRan = true; });
        cancelled.cancel();
        clock.schedule(0, &ctx, [&] { ran = true; });
        QTRY_VERIFY_WITH_TIMEOUT(ran, 10000);
        QVERIFY(!cancelledRan);
        QVERIFY(clock.monotonicMs() >= before);
    }
};

QTEST_GUILESS_MAIN(tst_Clock)
#include "tst_Clock.moc"
