/*
 * Checks how AudioLevelMeter turns the loudness of audio blocks into a level from 0 to 1. The
 * loudness of a block is its RMS, and pushRms takes one value per block in order, because a level
 * depends on the peak left by earlier blocks. The expected levels follow (loudness / peak)^0.6 x
 * 1.2, capped at 1.
 */
#include "Core/AudioLevelMeter.h"

#include <QTest>

#include <cmath>

// (block index, expected level)
using LevelChecks = QList<QPair<int, float>>;

class tst_AudioLevelMeter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void rms_data()
    {
        QTest::addColumn<QList<float>>("samples");
        QTest::addColumn<float>("rms");
        // No samples must give 0, not a division by zero.
        QTest::addRow("no samples") << QList<float> {} << 0.0f;
        QTest::addRow("silence") << QList<float> { 0, 0, 0, 0 } << 0.0f;
        QTest::addRow("square wave") << QList<float> { 0.5f, -0.5f, 0.5f, -0.5f } << 0.5f;
        // The mean of 9 and 16 is 12.5, and the samples may lie above full scale.
        QTest::addRow("mixed") << QList<float> { 3.0f, 4.0f } << float(std::sqrt(12.5));
    }

    void rms()
    {
        QFETCH(QList<float>, samples);
        QFETCH(float, rms);
        QCOMPARE(AudioLevelMeter::rms(samples.constData(), int(samples.size())), rms);
    }

    void levelSequences_data()
    {
        QTest::addColumn<QList<float>>("rmsSequence");
        QTest::addColumn<LevelChecks>("checks");

        QTest::addRow("silence stays at 0") << QList<float>(
            100, 0.0f) << QList<QPair<int, float>> { { 0, 0.0f }, { 50, 0.0f }, { 99, 0.0f } };
        QTest::addRow("steady tone fills the meter")
            << QList<float>(100, 0.2f) << QList<QPair<int, float>> { { 0, 1.0f }, { 1, 1.0f }, { 99, 1.0f } };

        // Ten loud blocks, then quiet speech: the burst holds the peak for as long as it is in
        // the 60-block history (0.05 / 0.5 = 0.1, 0.1^0.6 x 1.2), then the peak moves 5 % of the
        // way to the history's maximum per block until the quiet level fills the meter.
        QList<float> burst(10, 0.5f);
        burst += QList<float>(200, 0.05f);
        // This comes to about 0.301.
        const float held = float(std::pow(0.1, 0.6) * 1.2);
        auto decayed = [](int blocksAfterLeaving) {
            // One block after the burst has left, the peak is 0.05 + 0.45 x 0.95 = 0.4775 and the
            // level about 0.310.
            const double peak = 0.05 + 0.45 * std::pow(0.95, blocksAfterLeaving);
            return float(std::min(1.0, std::pow(0.05 / peak, 0.6) * 1.2));
        };
        // The last loud block is number 9. Block 68 still has it in its history (9 to 68), block
        // 69 does not (10 to 69), so the number passed to decayed is the index less 68.
        QTest::addRow("burst then recovery")
            << burst
            << QList<QPair<int, float>> { { 0, 1.0f }, { 10, held }, { 68, held }, { 69, decayed(1) },
                   { 79, decayed(11) }, { 99, decayed(31) }, { 209, 1.0f } };
    }

    void levelSequences()
    {
        QFETCH(QList<float>, rmsSequence);
        QFETCH(LevelChecks, checks);
        AudioLevelMeter meter;
        QList<float> levels;
        for (float rms : std::as_const(rmsSequence))
            levels.append(meter.pushRms(rms));
        for (const auto &[index, expected] : std::as_const(checks)) {
            // The first step of the decay changes the level by about 0.008, so this tolerance
            // still notices a history one block too long or too short.
            QVERIFY2(std::abs(levels.at(index) - expected) < 1e-3f,
                qPrintable(QStringLiteral("block %1: %2, expected %3")
                               .arg(index)
                               .arg(levels.at(index))
                               .arg(expected)));
        }
        for (float level : std::as_const(levels))
            QVERIFY(level >= 0.0f && level <= 1.0f);
    }

    void resetForgetsTheHistory()
    {
        AudioLevelMeter meter;
        meter.pushRms(0.9f);
        QCOMPARE(meter.recentPeak(), 0.9f);
        meter.reset();
        QCOMPARE(meter.recentPeak(), AudioLevelMeter::InitialPeak);
        QCOMPARE(meter.historySize(), 0);
        // With the old peak of 0.9 still in force, this quiet block would give only about 0.08.
        QCOMPARE(meter.pushRms(0.01f), 1.0f);
    }
};

QTEST_GUILESS_MAIN(tst_AudioLevelMeter)
#include "tst_AudioLevelMeter.moc"
