/*
 * Checks the arithmetic and the timing of a sound level meter with nine bars. Scripted numbers
 * replace the random source and a virtual clock replaces real time, so results can be compared
 * with values worked out by hand. Construction draws the bars' speeds first, and later draws give
 * the jitter. From there updateTargets() smooths the level and sets the targets, and animate()
 * moves the bars one frame towards them. The last test leaves both steps to setLevel() and the
 * clock.
 */
#include "Overlay/LevelMeterModel.h"
#include "TestSupport.h"

#include <QSignalSpy>
#include <QTest>

#include <cmath>

namespace {
// Hands out the given numbers in turn, then the last one forever.
LevelMeterModel::RandomSource scripted(QList<double> values)
{
    // The position lives behind a shared pointer, so copies of the returned callable continue one
    // sequence instead of each starting over.
    auto state = std::make_shared<std::pair<QList<double>, int>>(std::move(values), 0);
    return [state] {
        auto &[list, at] = *state;
        // The list needs at least one value: an empty one would give index -1.
        const double value = list.at(std::min<qsizetype>(at, list.size() - 1));
        ++at;
        return value;
    };
}

bool near(double a, double b)
{
    return std::abs(a - b) < 1e-9;
}
} // namespace

class tst_LevelMeterModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void smoothsFastUpAndSlowlyDown()
    {
        VirtualClock clock;
        LevelMeterModel meter(scripted({ 0.5 }), clock);
        meter.updateTargets(1.0);
        QVERIFY(near(meter.currentLevel(), 0.6));
        meter.updateTargets(0.5);
        QVERIFY(near(meter.currentLevel(), 0.58)); // a fall covers a fifth of the gap

        LevelMeterModel other(scripted({ 0.5 }), clock);
        other.updateTargets(1.0);
        // A rise covers 0.6 of the gap: the input is about 0.933, the gap 0.333, so the level
        // gains 0.2.
        other.updateTargets(0.6 + 0.2 / 0.6); // up to 0.8
        QVERIFY(near(other.currentLevel(), 0.8));
        other.updateTargets(0.0);
        QVERIFY(near(other.currentLevel(), 0.64));
    }

    void targetsStayInTheirBands_data()
    {
        QTest::addColumn<double>("random");
        QTest::addColumn<double>("middleFactor");
        QTest::addColumn<double>("bar2Factor");
        // The factor is 0.9 + 0.5 x random, and bar 2 has three quarters of the middle bar's
        // weight: 0.9 x 0.75 = 0.675.
        QTest::addRow("lowest jitter") << 0.0 << 0.9 << 0.675;
        QTest::addRow("highest jitter") << 1.0 << 1.4 << 1.05;
        QTest::addRow("no jitter") << 0.2 << 1.0 << 0.75;
    }
    void targetsStayInTheirBands()
    {
        QFETCH(double, random);
        QFETCH(double, middleFactor);
        QFETCH(double, bar2Factor);

        VirtualClock clock;
        LevelMeterModel meter(scripted({ random }), clock);
        meter.updateTargets(0.5); // current level 0.3
        const double c = meter.currentLevel();
        QVERIFY(near(c, 0.3));
        QVERIFY(near(meter.barTargets()[4], std::min(1.0, c * middleFactor)));
        QVERIFY(near(meter.barTargets()[2], std::min(1.0, c * bar2Factor)));
        QCOMPARE(meter.barTargets()[0], 0.0);
        QCOMPARE(meter.barTargets()[8], 0.0);

        // Loud input caps every target at 1.
        for (int i = 0; i < 10; ++i)
            meter.updateTargets(1.0);
        for (double target : meter.barTargets())
            QVERIFY(target >= 0.0 && target <= 1.0);
        // Ten loud updates bring the level to about 0.9999; times 1.4 that passes 1, so the cap
        // gives exactly 1. With less jitter the target stays just below.
        if (random == 1.0)
            QCOMPARE(meter.barTargets()[4], 1.0);
    }

    void barsRiseFastAndFallSlowly()
    {
        VirtualClock clock;
        // Speeds drawn per bar: rise then fall. 0 gives the slowest of each range, 1 the fastest.
        LevelMeterModel meter(scripted({ 0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
                                  0.0, 0.0, 0.0, 0.0, 0.2 }),
            clock);
        QVERIFY(near(meter.riseSpeeds()[0], 0.45));
        QVERIFY(near(meter.fallSpeeds()[0], 0.10));
        QVERIFY(near(meter.riseSpeeds()[1], 0.75));
        QVERIFY(near(meter.fallSpeeds()[1], 0.20));
        for (int i = 0; i < LevelMeterModel::barCount; ++i) {
            QVERIFY(meter.riseSpeeds()[i] >= 0.45 && meter.riseSpeeds()[i] <= 0.75);
            QVERIFY(meter.fallSpeeds()[i] >= 0.10 && meter.fallSpeeds()[i] <= 0.20);
        }

        meter.updateTargets(1.0); // jitter 0 from here: targets 0.6 x weight
        const double target4 = meter.barTargets()[4];
        QVERIFY(near(target4, 0.6));
        meter.animate();
        QVERIFY(near(meter.barCurrents()[4], 0.45 * target4)); // bar 4 rises at 0.45

        meter.updateTargets(0.0); // current level 0.48, target of bar 4 0.48
        meter.animate();
        const double before = 0.45 * target4;
        // The level fell, yet bar 4 is only at 0.27, so it still rises towards 0.48.
        QVERIFY(meter.barTargets()[4] > before);
        for (int i = 0; i < 20; ++i)
            meter.animate();
        // Now falling towards a lower target: 10 % of the gap per frame.
        meter.updateTargets(0.0);
        // The level goes 0.48, 0.384, 0.3072, well below the bar, which has settled near 0.48.
        meter.updateTargets(0.0);
        const double now = meter.barCurrents()[4];
        const double goal = meter.barTargets()[4];
        QVERIFY(goal < now);
        meter.animate();
        QVERIFY(near(meter.barCurrents()[4], now + (goal - now) * 0.10));
        QCOMPARE(meter.bars().size(), 9);
        QCOMPARE(meter.bars()[0], 0.0); // the outer bars never move
    }

    void framesRunOnlyWhileShown()
    {
        VirtualClock clock;
        LevelMeterModel meter(scripted({ 0.5 }), clock);
        QSignalSpy bars(&meter, &LevelMeterModel::barsChanged);
        meter.setLevel(0.7); // before it is shown: no targets
        QCOMPARE(meter.currentLevel(), 0.0);

        meter.setActive(true);
        QCOMPARE(clock.pendingCount(), 1);
        clock.advance(1000);
        QCOMPARE(bars.count(), 0); // the level never changed since: bars stay at their minimum

        meter.setLevel(0.9);
        // One frame length after the level change holds exactly one tick, hence one signal.
        clock.advance(LevelMeterModel::frameMs);
        QCOMPARE(bars.count(), 1);
        QVERIFY(meter.bars()[4] > 0);

        meter.setActive(false);
        QCOMPARE(clock.pendingCount(), 0);
        clock.advance(1000);
        QCOMPARE(bars.count(), 1);

        meter.setActive(true);
        // Activating twice must not queue a second timer, which would animate the bars twice per
        // frame.
        meter.setActive(true);
        QCOMPARE(clock.pendingCount(), 1);
    }
};

QTEST_GUILESS_MAIN(tst_LevelMeterModel)
#include "tst_LevelMeterModel.moc"
