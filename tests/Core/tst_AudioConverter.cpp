/*
 * Measures what AudioConverter makes of known tones, the target being mono at 16 kHz. A sine is
 * cut into blocks and passed through one converter, the pieces are joined, and the result is
 * judged by its length, its strength (RMS) and its pitch (zero crossings). Tones that fit the
 * target must come through, and those above 8 kHz must be gone. Short hand-made blocks then cover
 * the mixing of channels, unchanged pass-through and formats that cannot be used.
 */
#include "Core/AudioConverter.h"

#include <QTest>

#include <cmath>
#include <numbers>

namespace {
// Interleaved frames of a sine of `hz` (the same in every channel) starting at frame `first`.
std::vector<float> sine(double rate, int channels, double hz, float amplitude, long first, int frames)
{
    std::vector<float> out(size_t(frames) * size_t(channels));
    for (int f = 0; f < frames; ++f) {
        // The phase follows from the frame's place in the whole signal, so one block continues
        // where the last ended. Counting from 0 in each block would put a jump at the edges and
        // spoil the measurements.
        const float v = amplitude * float(std::sin(2 * std::numbers::pi * hz * double(first + f) / rate));
        for (int c = 0; c < channels; ++c)
            out[size_t(f) * size_t(channels) + size_t(c)] = v;
    }
    return out;
}

// Runs `seconds` of a sine through the converter in blocks of `block` frames.
std::vector<float> convertSine(
    double rate, int channels, double hz, float amplitude, int block, double seconds)
{
    // One converter takes the whole signal, because whatever it carries from block to block is
    // part of what is tested.
    AudioConverter converter(rate, channels);
    std::vector<float> all;
    std::vector<float> out;
    const long total = long(rate * seconds);
    for (long first = 0; first < total; first += block) {
        // The last block is usually shorter: ten seconds at 44.1 kHz are 441000 frames, which make
        // 430 blocks of 1024 and one of 680.
        const int frames = int(std::min<long>(block, total - first));
        const auto in = sine(rate, channels, hz, amplitude, first, frames);
        // The converter replaces the content of out, so the samples must be appended to the result
        // before the next call.
        converter.convert(in.data(), frames, out);
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
}

// The caller skips the start-up of the filter with from, which must be below the number of
// samples, or the division has nothing to divide by. A full sine of amplitude 0.5 gives about
// 0.354.
double rmsOf(const std::vector<float> &samples, size_t from)
{
    double sum = 0;
    for (size_t i = from; i < samples.size(); ++i)
        sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(samples.size() - from));
}

int upwardZeroCrossings(const std::vector<float> &samples, size_t from)
{
    int count = 0;
    for (size_t i = from + 1; i < samples.size(); ++i) {
        // A sample of exactly 0 counts once: in -0.1, 0, 0.1 the first pair is a crossing and the
        // second is not. A sine thus gives one crossing per period.
        if (samples[i - 1] < 0 && samples[i] >= 0)
            ++count;
    }
    return count;
}
} // namespace

class tst_AudioConverter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void keepsSixteenThousandSamplesPerSecond_data()
    {
        QTest::addColumn<double>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("block");
        QTest::addRow("48 kHz mono, 1024-frame blocks") << 48000.0 << 1 << 1024;
        QTest::addRow("44.1 kHz stereo") << 44100.0 << 2 << 1024;
        QTest::addRow("16 kHz mono") << 16000.0 << 1 << 1024;
        QTest::addRow("8 kHz headset") << 8000.0 << 1 << 1024;
        // A block of 333 frames makes about 241.6 output samples, so the fraction has to be
        // carried into the next block for the total to come out right.
        QTest::addRow("22.05 kHz, odd blocks") << 22050.0 << 1 << 333;
        QTest::addRow("96 kHz, 6 channels") << 96000.0 << 6 << 1024;
    }

    void keepsSixteenThousandSamplesPerSecond()
    {
        QFETCH(double, rate);
        QFETCH(int, channels);
        QFETCH(int, block);
        // Ten seconds cut into blocks: every input sample is used once, so the output length
        // is the duration at 16 kHz however the blocks fall.
        const auto out = convertSine(rate, channels, 440, 0.5f, block, 10.0);
        // One sample either way is allowed for the fraction left at the end.
        QVERIFY2(std::abs(double(out.size()) - 160000.0) <= 1.0, qPrintable(QString::number(out.size())));
    }

    void keepsSpeechBandTones_data()
    {
        QTest::addColumn<double>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<double>("hz");
        QTest::addRow("1 kHz from 48 kHz") << 48000.0 << 1 << 1000.0;
        QTest::addRow("3 kHz from 44.1 kHz stereo") << 44100.0 << 2 << 3000.0;
        QTest::addRow("300 Hz from 16 kHz") << 16000.0 << 1 << 300.0;
        QTest::addRow("1 kHz from 8 kHz") << 8000.0 << 1 << 1000.0;
    }

    void keepsSpeechBandTones()
    {
        QFETCH(double, rate);
        QFETCH(int, channels);
        QFETCH(double, hz);
        const float amplitude = 0.5f;
        const auto out = convertSine(rate, channels, hz, amplitude, 1024, 2.0);
        // 1600 output samples are 0.1 s.
        const size_t settled = 1600; // the filter's start-up
        const double rms = rmsOf(out, settled);
        // The expected RMS is 0.5 / 1.414 = 0.354, so values between about 0.324 and 0.384 pass.
        QVERIFY2(std::abs(rms - amplitude / std::sqrt(2.0)) < 0.03, qPrintable(QString::number(rms)));
        const double seconds = double(out.size() - settled) / 16000.0;
        // The strength alone would not notice a tone of the wrong pitch. For 1 kHz, 2 s less the
        // 0.1 s skipped leave 1.9 s and 1900 crossings.
        QVERIFY(std::abs(upwardZeroCrossings(out, settled) - hz * seconds) <= 2);
    }

    void removesWhatSixteenKilohertzCannotCarry()
    {
        // A 12 kHz tone would fold back to 4 kHz without the low-pass.
        const auto out = convertSine(48000, 1, 12000, 0.5f, 1024, 1.0);
        // The tone goes in with an RMS of 0.354, so the limit is about 37 dB below it.
        QVERIFY2(rmsOf(out, 1600) < 0.005, qPrintable(QString::number(rmsOf(out, 1600))));
    }

    void suppressesWhatFoldsBackIntoTheSpeechBand_data()
    {
        QTest::addColumn<double>("rate");
        QTest::addColumn<int>("channels");
        QTest::addRow("48 kHz mono") << 48000.0 << 1;
        QTest::addRow("44.1 kHz stereo") << 44100.0 << 2;
        QTest::addRow("96 kHz mono") << 96000.0 << 1;
        QTest::addRow("32 kHz mono") << 32000.0 << 1;
    }
    void suppressesWhatFoldsBackIntoTheSpeechBand()
    {
        QFETCH(double, rate);
        QFETCH(int, channels);
        // A sweep of tones from just above 8 kHz to the input's own limit: each comes out at
        // least 40 dB below what went in.
        const float amplitude = 0.5f;
        const double in = amplitude / std::sqrt(2.0);
        // The steps are fine near the edge, where the filter has least room: 8100, 8500 and so on
        // to 10100, then 13000, 15900 and upwards. A tone at 8100 Hz would fold back to 7900 Hz.
        for (double hz = 8100; hz < rate / 2; hz += hz < 10000 ? 400 : 2900) {
            // A quarter of a second gives about 4000 samples, of which the first 800 are skipped.
            const auto out = convertSine(rate, channels, hz, amplitude, 1024, 0.25);
            const double db = 20 * std::log10(rmsOf(out, 800) / in);
            QVERIFY2(db <= -40, qPrintable(QStringLiteral("%1 Hz: %2 dB").arg(hz).arg(db)));
        }
    }

    void mixesChannelsDown_data()
    {
        QTest::addColumn<float>("left");
        QTest::addColumn<float>("right");
        QTest::addColumn<float>("mono");
        QTest::addRow("equal channels") << 0.3f << 0.3f << 0.3f;
        QTest::addRow("opposite channels cancel") << 0.5f << -0.5f << 0.0f;
        QTest::addRow("one silent channel") << 0.8f << 0.0f << 0.4f;
    }

    void mixesChannelsDown()
    {
        QFETCH(float, left);
        QFETCH(float, right);
        QFETCH(float, mono);
        // At 16 kHz no resampling is needed, so 64 frames in give 64 samples out and the mixing
        // can be checked alone.
        AudioConverter converter(16000, 2);
        std::vector<float> in;
        for (int i = 0; i < 64; ++i) {
            in.push_back(left);
            in.push_back(right);
        }
        std::vector<float> out;
        // The count is in frames, not samples: 64 frames of two channels are the 128 values in the
        // vector.
        converter.convert(in.data(), 64, out);
        QCOMPARE(out.size(), size_t(64));
        for (float v : out)
            QCOMPARE(v, mono);
    }

    void passesSixteenKilohertzMonoThroughUnchanged()
    {
        AudioConverter converter(16000, 1);
        std::vector<float> in(1024);
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = float(i % 200) / 100.0f - 1.0f;
        std::vector<float> out;
        converter.convert(in.data(), 1024, out);
        QCOMPARE(out, in);
        // The second pass shows that nothing of the first is left in the converter or in the
        // output.
        converter.convert(in.data(), 1024, out);
        QCOMPARE(out, in);
    }

    void rejectsAFormatWithoutRateOrChannels()
    {
        QVERIFY(!AudioConverter(0, 1).isValid());
        QVERIFY(!AudioConverter(48000, 0).isValid());
        AudioConverter converter(0, 1);
        float sample = 0.5f;
        // The output starts with an old value, so a converter that merely returned early would
        // leave it there and fail.
        std::vector<float> out { 1.0f };
        converter.convert(&sample, 1, out);
        QVERIFY(out.empty());
    }
};

QTEST_GUILESS_MAIN(tst_AudioConverter)
#include "tst_AudioConverter.moc"
