#include "Utils/SoundPlayer.h"
#include "Utils/WavBuilder.h"

#include <QDir>
#include <QFile>
#include <QSoundEffect>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <cmath>
#include <numbers>

namespace {
// A short 16 kHz tone as a WAV file.
bool writeTone(const QString &path, double hz, int samples = 8000)
{
    QByteArray pcm;
    for (int i = 0; i < samples; ++i) {
        char bytes[2];
        qToLittleEndian(qint16(8000 * std::sin(2 * std::numbers::pi * hz * i / 16000.0)), bytes);
        pcm.append(bytes, 2);
    }
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(WavBuilder::build(pcm, 16000, 1, 16)) > 0;
}
} // namespace

class tst_SoundPlayer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void loadsBothCuesAndPlaysThem()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("audio")));
        QVERIFY(writeTone(dir.filePath(QStringLiteral("audio/beg.WAV")), 660, 16000)); // one second
        QVERIFY(writeTone(dir.filePath(QStringLiteral("audio/end.WAV")), 440));
        SoundPlayer player({ dir.path(), QString() });
        QVERIFY(player.hasPlayer(QStringLiteral("beg")));
        QVERIFY(player.hasPlayer(QStringLiteral("end")));
        QSoundEffect *beg = player.player(QStringLiteral("beg"));
        QTRY_COMPARE_WITH_TIMEOUT(beg->status(), QSoundEffect::Ready, 10000);

        // A second play while it sounds starts it again instead of being ignored. With three
        // loops, a cue that has finished its first loop has two left; started over, it has three.
        beg->setLoopCount(3);
        player.play(QStringLiteral("beg"));
        QVERIFY(beg->isPlaying());
        QTRY_VERIFY_WITH_TIMEOUT(beg->loopsRemaining() < 3, 10000);
        QVERIFY(beg->isPlaying());
        player.play(QStringLiteral("beg"));
        QCOMPARE(beg->loopsRemaining(), 3);
        QVERIFY(beg->isPlaying());
        beg->setLoopCount(1);

        // "end" may sound at the same time.
        player.play(QStringLiteral("end"));
        QTRY_VERIFY_WITH_TIMEOUT(player.player(QStringLiteral("end"))->isPlaying(), 10000);

        player.play(QStringLiteral("missing"));
        QVERIFY(!player.hasPlayer(QStringLiteral("missing")));
    }

    void findsCuesOutsideTheAudioFolder()
    {
        QTemporaryDir dir;
        QVERIFY(writeTone(dir.filePath(QStringLiteral("end.WAV")), 440));
        SoundPlayer player({ dir.path(), QString() });
        QVERIFY(!player.hasPlayer(QStringLiteral("beg")));
        QVERIFY(player.hasPlayer(QStringLiteral("end")));
        // It loads. (A cue still loading on the sound's own thread when the program ends
        // takes that thread down with it.)
        QTRY_COMPARE_WITH_TIMEOUT(player.player(QStringLiteral("end"))->status(), QSoundEffect::Ready, 10000);
        // A silent cue does nothing when played.
        player.play(QStringLiteral("beg"));
    }

    void unreadableOrMissingCuesStaySilent()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("audio")));
        QFile broken(dir.filePath(QStringLiteral("audio/beg.WAV")));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("this is not a sound file");
        broken.close();
        SoundPlayer player({ dir.path(), QString() });
        QVERIFY(!player.hasPlayer(QStringLiteral("end")));
        QTRY_VERIFY_WITH_TIMEOUT(!player.hasPlayer(QStringLiteral("beg")), 10000);
        player.play(QStringLiteral("beg"));
        player.play(QStringLiteral("end"));

        SoundPlayer nothing({ QString(), QString() });
        QVERIFY(!nothing.hasPlayer(QStringLiteral("beg")));
        QVERIFY(!nothing.hasPlayer(QStringLiteral("end")));
    }
};

QTEST_GUILESS_MAIN(tst_SoundPlayer)
#include "tst_SoundPlayer.moc"
