#include "TestSupport.h"

#include <QAudioDevice>
#include <QAudioSource>
#include <QFile>
#include <QMediaDevices>
#include <QProcess>
#include <QtTest>

#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// The --pulse session: the pipe source "dictra_mic" is the server's default source, Qt lists it,
// and what the test writes into the pipe is what a recording reads.
class tst_SoundSession : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void testMicrophoneIsTheDefaultSource()
    {
        QProcess pactl;
        pactl.start(QStringLiteral("pactl"), { QStringLiteral("get-default-source") });
        QVERIFY(pactl.waitForFinished(20000));
        QCOMPARE(pactl.exitCode(), 0);
        QCOMPARE(pactl.readAllStandardOutput().trimmed(), QByteArray("dictra_mic"));
    }

    void recordingReadsWhatThePipeIsFed()
    {
        const QString fifo = qEnvironmentVariable("DICTRA_TEST_MIC_FIFO");
        QVERIFY(!fifo.isEmpty());

        QAudioDevice mic;
        for (const QAudioDevice &device : QMediaDevices::audioInputs()) {
            if (device.id() == QByteArray("dictra_mic"))
                mic = device;
        }
        QVERIFY2(!mic.isNull(), "Qt does not list the test microphone");

        QAudioFormat format;
        format.setSampleRate(16000);
        format.setChannelCount(1);
        format.setSampleFormat(QAudioFormat::Int16);
        QAudioSource source(mic, format);
        QByteArray recorded;
        QIODevice *io = source.start();
        QVERIFY(io);
        connect(io, &QIODevice::readyRead, this, [&] { recorded += io->readAll(); });

        // One second of a loud square wave; nothing plays into the pipe but this.
        QByteArray tone;
        for (int i = 0; i < 16000; ++i) {
            const qint16 sample = (i / 20) % 2 ? 12000 : -12000;
            tone.append(reinterpret_cast<const char *>(&sample), sizeof sample);
        }
        QFile pipe(fifo);
        QVERIFY(pipe.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        QCOMPARE(pipe.write(tone), tone.size());

        QTRY_VERIFY_WITH_TIMEOUT(recorded.size() >= 8000, 20000);
        source.stop();
        bool loud = false;
        for (qsizetype i = 0; i + 1 < recorded.size() && !loud; i += 2) {
            qint16 sample;
            memcpy(&sample, recorded.constData() + i, sizeof sample);
            loud = qAbs(sample) > 8000;
        }
        QVERIFY2(loud, "the recording does not carry the tone written to the pipe");
    }
};

// Qt 6.4's sound engine, a process-wide object, drops its server connection in the exit handlers
// while its own thread may still be dispatching the server's last messages, which now and then
// ends the process on a signal after every check has passed. The checks are done by then: leave
// without the exit handlers, after the leak check they would have run.
int main(int argc, char *argv[])
{
    int result = 0;
    {
        QCoreApplication app(argc, argv);
        tst_SoundSession test;
        QTEST_SET_MAIN_SOURCE_PATH
        result = QTest::qExec(&test, argc, argv);
    }
    fflush(stdout);
    fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    _exit(result);
}
#include "tst_SoundSession.moc"
