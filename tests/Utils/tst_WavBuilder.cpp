/*
 * Checks the WAV clips that WavBuilder makes, byte by byte: a 44-byte header with little-endian
 * fields, followed by the PCM unchanged. Further tests cover formats whose derived fields
 * overflow, which give an empty result, and removal of the header, which goes by length alone.
 */
#include "Utils/WavBuilder.h"

#include <QTest>
#include <QtEndian>

class tst_WavBuilder : public QObject
{
    Q_OBJECT

private:
    // The offset is in bytes and need not be aligned; the caller makes sure that four bytes follow
    // it.
    static quint32 u32(const QByteArray &clip, int offset)
    {
        return qFromLittleEndian<quint32>(clip.constData() + offset);
    }
    static quint16 u16(const QByteArray &clip, int offset)
    {
        return qFromLittleEndian<quint16>(clip.constData() + offset);
    }

private Q_SLOTS:
    void header_data()
    {
        QTest::addColumn<int>("pcmBytes");
        QTest::addColumn<quint32>("sampleRate");
        QTest::addColumn<quint16>("channels");
        QTest::addColumn<quint16>("bits");
        QTest::addColumn<quint32>("byteRate");
        QTest::addColumn<quint16>("blockAlign");
        QTest::addRow("empty recording") << 0 << 16000u << quint16(1) << quint16(16) << 32000u << quint16(2);
        QTest::addRow("0.1 s of recorder audio")
            << 3200 << 16000u << quint16(1) << quint16(16) << 32000u << quint16(2);
        // A frame is 2 channels of 3 bytes, so the block align is 6 and the byte rate is 44100 * 6
        // = 264600.
        QTest::addRow("stereo 44.1 kHz 24-bit")
            << 6 << 44100u << quint16(2) << quint16(24) << 264600u << quint16(6);
        QTest::addRow("8-bit mono") << 1 << 8000u << quint16(1) << quint16(8) << 8000u << quint16(1);
        // 12 / 8 is cut to 1 before the sample rate comes in: the byte rate is 16000, not the
        // 24000 that multiplying first would give.
        QTest::addRow("12 bits: integer division")
            << 4 << 16000u << quint16(1) << quint16(12) << 16000u << quint16(1);
    }

    void header()
    {
        QFETCH(int, pcmBytes);
        QFETCH(quint32, sampleRate);
        QFETCH(quint16, channels);
        QFETCH(quint16, bits);
        QFETCH(quint32, byteRate);
        QFETCH(quint16, blockAlign);

        QByteArray pcm(pcmBytes, Qt::Uninitialized);
        for (int i = 0; i < pcmBytes; ++i)
            pcm[i] = char(i * 7 + 1);
        const QByteArray clip = WavBuilder::build(pcm, sampleRate, channels, bits);

        // Checked first, so that the reads below stay inside the clip.
        QCOMPARE(clip.size(), 44 + pcmBytes);
        QCOMPARE(clip.left(4), QByteArray("RIFF"));
        // Counts everything after the first eight bytes: 44 + pcmBytes - 8.
        QCOMPARE(u32(clip, 4), quint32(36 + pcmBytes));
        QCOMPARE(clip.mid(8, 4), QByteArray("WAVE"));
        QCOMPARE(clip.mid(12, 4), QByteArray("fmt "));
        QCOMPARE(u32(clip, 16), 16u);
        QCOMPARE(u16(clip, 20), quint16(1));
        QCOMPARE(u16(clip, 22), channels);
        QCOMPARE(u32(clip, 24), sampleRate);
        QCOMPARE(u32(clip, 28), byteRate);
        QCOMPARE(u16(clip, 32), blockAlign);
        QCOMPARE(u16(clip, 34), bits);
        QCOMPARE(clip.mid(36, 4), QByteArray("data"));
        QCOMPARE(u32(clip, 40), quint32(pcmBytes));
        QCOMPARE(clip.mid(44), pcm);
    }

    void refusesFieldsThatDoNotFit_data()
    {
        QTest::addColumn<quint32>("sampleRate");
        QTest::addColumn<quint16>("channels");
        QTest::addColumn<quint16>("bits");
        // 4000000000 * 2 * 2 bytes is 16000000000, far above 4294967295, while the block align of
        // 4 fits.
        QTest::addRow("byte rate beyond 32 bits") << 4000000000u << quint16(2) << quint16(16);
        // 65535 * 4 = 262140 exceeds 65535, although the byte rate of 2097120000 still fits its 32
        // bits.
        QTest::addRow("block align beyond 16 bits") << 8000u << quint16(65535) << quint16(32);
    }

    void refusesFieldsThatDoNotFit()
    {
        QFETCH(quint32, sampleRate);
        QFETCH(quint16, channels);
        QFETCH(quint16, bits);
        QVERIFY(WavBuilder::build(QByteArray(4, 'x'), sampleRate, channels, bits).isEmpty());
    }

    void strip_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray pcm("\x01\x02\x03\x04\x05", 5);
        QTest::addRow("built clip gives its PCM") << WavBuilder::build(pcm, 16000, 1, 16) << pcm;
        // The first 44 bytes are no WAV header, yet they are removed.
        const QByteArray fortyFive = QByteArray(44, 'h') + QByteArray("z");
        QTest::addRow("45 bytes give the last byte") << fortyFive << QByteArray("z");
        // Exactly 44 bytes stay as they are; stripping starts at 45.
        const QByteArray empty = WavBuilder::build({}, 16000, 1, 16);
        QTest::addRow("header of an empty recording unchanged") << empty << empty;
        QTest::addRow("shorter than a header unchanged") << QByteArray("RIFF") << QByteArray("RIFF");
        QTest::addRow("nothing") << QByteArray() << QByteArray();
    }

    void strip()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        QCOMPARE(WavBuilder::stripHeader(input), expected);
    }
};

QTEST_GUILESS_MAIN(tst_WavBuilder)
#include "tst_WavBuilder.moc"
