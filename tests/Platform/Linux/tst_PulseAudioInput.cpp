/*
 * Records through a running sound server and checks what AudioRecorder and its engines deliver
 * when PulseAudioInput supplies the microphone. The tests steer the server with pactl, and the
 * recording ones feed raw sound into a source's fifo with PipeMicrophone::Writer, wait for
 * streamed chunks and then examine the finished WAV. The server and its default source are shared
 * by all the tests, so those that move the default set it back to dictra_mic, which others expect
 * to find. Sources and defaults change asynchronously, hence the many waits with a timeout before
 * an engine is made or a result compared.
 */
#include "Core/AudioRecorder.h"
#include "Core/SettingsStore.h"
#include "Platform/Linux/PulseAudioInput.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Utils/WavBuilder.h"

#include "PipeMicrophone.h"
#include "TaskOutcome.h"
#include "TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <QCoroTask>

#include <atomic>
#include <cmath>
#include <csignal>

namespace {
const QString Sentence = QStringLiteral("Dictra listens to the microphone and turns speech into text. This "
                                        "sentence is spoken for the recording test.");

// False when pactl cannot start, needs more than ten seconds, crashes or exits with an error. For
// load-module the trimmed output is the new module's index, which the tests keep to unload it
// again.
bool pactl(const QStringList &arguments, QString *output = nullptr)
{
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(10000))
        return false;
    if (output)
        *output = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// A sine of `hz` as the pipe source's raw format: s16le, `channels` interleaved.
QByteArray makeTone(int rate, int channels, double hz, double seconds)
{
    const int frames = int(rate * seconds);
    // Left uninitialized because the loops below write every byte. For 44100 Hz, two channels and
    // 3 seconds that is 132300 frames of 4 bytes, 529200 bytes in all.
    QByteArray out(qsizetype(frames) * channels * 2, Qt::Uninitialized);
    for (int f = 0; f < frames; ++f) {
        // An amplitude of 16000 fits into 16 bits and gives an RMS of about 11300, well above the
        // 5000 that the tone test asks for.
        const auto v = qint16(16000 * std::sin(2 * M_PI * hz * f / rate));
        // Every channel gets the same sample, so a mix to mono by averaging or by picking one
        // channel leaves the tone as it was.
        for (int c = 0; c < channels; ++c)
            qToLittleEndian(v, out.data() + (qsizetype(f) * channels + c) * 2);
    }
    return out;
}

// The tone's frequency in 16 kHz mono PCM, from its upward zero crossings (the first 0.25 s,
// where the stream settles, left out), and its RMS.
std::pair<double, double> toneOf(const QByteArray &pcm)
{
    const qsizetype samples = pcm.size() / 2;
    const qsizetype from = 4000;
    // At least 0.1 s must remain after the part left out, so a clip of 5600 samples or fewer is
    // not measured. The zero frequency returned for it fails the callers' comparison with the
    // tone.
    if (samples <= from + 1600)
        return { 0, 0 };
    int crossings = 0;
    double sum = 0;
    qint16 previous = qFromLittleEndian<qint16>(pcm.constData() + 2 * from);
    for (qsizetype i = from + 1; i < samples; ++i) {
        const qint16 v = qFromLittleEndian<qint16>(pcm.constData() + 2 * i);
        // One step from below zero to zero or above happens per period. Two seconds of 1234 Hz
        // leave 28000 samples, or 1.75 s, with about 2160 such steps, and 2160 / 1.75 is again
        // about 1234. Silence has none and gives 0 Hz.
        crossings += previous < 0 && v >= 0 ? 1 : 0;
        sum += double(v) * v;
        previous = v;
    }
    const double seconds = double(samples - from) / 16000.0;
    return { crossings / seconds, std::sqrt(sum / double(samples - from)) };
}

} // namespace

class tst_PulseAudioInput : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this slot before the others, and a skip or failure here keeps them from
    // running, so the need for a sound server is stated once for the whole class.
    void initTestCase() { DICTRA_NEEDS(TestSupport::Session::SoundServer); }

    // Follows speech along the whole path, from the fifo through the default source and the
    // capture engine to the chunk callback and the finished WAV.
    void recordsRealSpeechThroughTheDefaultSource()
    {
        QTemporaryDir dir;
        const QByteArray speech = PipeMicrophone::speech(Sentence, dir.path());
        QVERIFY2(speech.size() > 32000, "espeak-ng and sox made no speech");

        PulseAudioInput input;
        QCOMPARE(input.defaultInputDeviceId(), QByteArray("dictra_mic"));
        QVERIFY(!input.isBluetooth("dictra_mic"));

        MemoryUserDefaults defaults;
        MemorySecretStore secrets;
        SettingsStore settings(
            defaults, secrets, { QStringLiteral("https://backend.invalid"), { QStringLiteral("en") }, {} });
        AudioRecorder recorder(input, Clock::system(), settings);
        // Atomic because chunks may be delivered on another thread while this one polls the total.
        std::atomic<qint64> streamed { 0 };
        recorder.setOnAudioChunk([&](const QByteArray &chunk) { streamed += chunk.size(); });
        bool firstBuffer = false;
        recorder.setOnFirstBuffer([&] { firstBuffer = true; });

        // The start is a coroutine. The waiting macro below keeps the event loop running, so that
        // work posted to this thread can go on until the task has finished.
        auto start = startVoidTask(recorder.startRecording());
        QTRY_VERIFY_WITH_TIMEOUT(start.finished(), 20000);
        // The message may be built even when the check passes, so it must look for an error before
        // reading its description.
        QVERIFY2(!start.outcome->error,
            qPrintable(start.outcome->error ? start.outcome->error->description() : QString()));
        QVERIFY(recorder.isRecording());
        auto *engine = dynamic_cast<QtCaptureEngine *>(recorder.audioEngine().get());
        QVERIFY(engine);
        QCOMPARE(engine->deviceId(), QByteArray("dictra_mic"));
        QCOMPARE(engine->captureFormat().sampleFormat(), QAudioFormat::Float);

        // The speech is written only once the recorder is running, so it is not used up before the
        // stream is open.
        PipeMicrophone::Writer writer(PipeMicrophone::fifoPath(), speech);
        // Two seconds of 16 kHz 16-bit sound, however the server cuts it.
        QTRY_VERIFY_WITH_TIMEOUT(streamed.load() >= 64000, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(firstBuffer, 5000); // posted to this thread, may trail the chunks
        const QByteArray wav = recorder.stopRecording();
        QVERIFY(!writer.failed());

        QCOMPARE(wav.left(4), QByteArray("RIFF"));
        // Offsets in the usual 44-byte WAV header: 22 holds the channel count, 24 the sample rate,
        // 34 the bits per sample and 40 the size of the sound data in bytes.
        QCOMPARE(qFromLittleEndian<quint16>(wav.constData() + 22), quint16(1));
        QCOMPARE(qFromLittleEndian<quint32>(wav.constData() + 24), 16000u);
        QCOMPARE(qFromLittleEndian<quint16>(wav.constData() + 34), quint16(16));
        const QByteArray pcm = WavBuilder::stripHeader(wav);
        QCOMPARE(qFromLittleEndian<quint32>(wav.constData() + 40), quint32(pcm.size()));
        QVERIFY(pcm.size() >= 64000);

        // Speech, not silence: the loudest 100 ms and the whole clip are well above zero.
        double sum = 0;
        double loudest = 0;
        const qsizetype samples = pcm.size() / 2;
        double window = 0;
        for (qsizetype i = 0; i < samples; ++i) {
            const double v = qFromLittleEndian<qint16>(pcm.constData() + 2 * i);
            sum += v * v;
            window += v * v;
            // 1600 samples are 100 ms at 16 kHz. The windows follow each other without overlap. An
            // incomplete one at the end cannot become the loudest, but its samples still count in
            // the RMS of the whole clip.
            if ((i + 1) % 1600 == 0) {
                loudest = std::max(loudest, std::sqrt(window / 1600));
                window = 0;
            }
        }
        const double rms = std::sqrt(sum / double(samples));
        QVERIFY2(rms > 100, qPrintable(QStringLiteral("RMS %1").arg(rms)));
        QVERIFY2(loudest > 1000, qPrintable(QStringLiteral("loudest 100 ms RMS %1").arg(loudest)));
        QVERIFY(!recorder.audioEngine()); // not Bluetooth: released at the stop
    }

    // Takes one engine through its warm life: opened by warmUp(), used by a recording, kept after
    // the stop, and dropped when the server's default source changes.
    void keepsABluetoothSourceWarmUntilTheDefaultMoves()
    {
        QTemporaryDir dir;
        const QByteArray speech = PipeMicrophone::speech(Sentence, dir.path());
        QVERIFY(!speech.isEmpty());
        QString module;
        // The remapped source draws its sound from dictra_mic, so whatever is written to that
        // microphone's fifo arrives here too. Its device.bus property is what makes it a Bluetooth
        // input without any such hardware.
        QVERIFY(pactl({ QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                          QStringLiteral("source_name=dictra_bt_mic"), QStringLiteral("master=dictra_mic"),
                          QStringLiteral("source_properties=device.bus=bluetooth") },
            &module));
        QVERIFY(pactl({ QStringLiteral("set-default-source"), QStringLiteral("dictra_bt_mic") }));

        PulseAudioInput input;
        QTRY_COMPARE_WITH_TIMEOUT(input.defaultInputDeviceId(), QByteArray("dictra_bt_mic"), 10000);
        QVERIFY(input.isBluetooth("dictra_bt_mic"));
        // The server's default and Qt's device list are updated separately. Both must know the
        // source before the recorder opens an engine on it.
        QTRY_VERIFY_WITH_TIMEOUT(!PulseAudioInput::deviceForId("dictra_bt_mic").isNull(), 10000);

        MemoryUserDefaults defaults;
        MemorySecretStore secrets;
        SettingsStore settings(
            defaults, secrets, { QStringLiteral("https://backend.invalid"), { QStringLiteral("en") }, {} });
        AudioRecorder recorder(input, Clock::system(), settings);
        recorder.warmUp();
        QTRY_VERIFY_WITH_TIMEOUT(recorder.isWarm(), 20000);
        QVERIFY(recorder.isBluetoothInput());
        QCOMPARE(recorder.audioEngine()->deviceId(), QByteArray("dictra_bt_mic"));
        // This copy keeps the engine alive after the recorder has let go of it, so the end of the
        // test can still ask whether it is running.
        const auto warmEngine = recorder.audioEngine();

        std::atomic<qint64> streamed { 0 };
        recorder.setOnAudioChunk([&](const QByteArray &chunk) { streamed += chunk.size(); });
        auto start = startVoidTask(recorder.startRecording());
        QVERIFY(start.finished()); // the warm path does not wait
        QCOMPARE(recorder.audioEngine(), warmEngine);
        {
            PipeMicrophone::Writer writer(PipeMicrophone::fifoPath(), speech);
            // 16000 bytes are 8000 samples, half a second of sound.
            QTRY_VERIFY_WITH_TIMEOUT(streamed.load() >= 16000, 30000);
        }
        QVERIFY(WavBuilder::stripHeader(recorder.stopRecording()).size() >= 16000);
        // Kept warm after the recording.
        QVERIFY(recorder.isWarm());
        QVERIFY(warmEngine->isRunning());

        // The server's default moves to another microphone: the warm engine is dropped.
        QVERIFY(pactl({ QStringLiteral("set-default-source"), QStringLiteral("dictra_mic") }));
        QTRY_VERIFY_WITH_TIMEOUT(!recorder.isWarm(), 10000);
        QVERIFY(!recorder.audioEngine());
        QVERIFY(!warmEngine->isRunning());
        // Unloaded only now, so that the drop checked above was caused by the moved default and
        // not by the source vanishing.
        QVERIFY(pactl({ QStringLiteral("unload-module"), module }));
    }

    void recordsAToneAtTheSourcesOwnFormat_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<double>("hz");
        QTest::addRow("16 kHz mono") << 16000 << 1 << 1234.0;
        QTest::addRow("44.1 kHz stereo") << 44100 << 2 << 987.0;
    }
    void recordsAToneAtTheSourcesOwnFormat()
    {
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(double, hz);
        QTemporaryDir dir;
        QString fifo = PipeMicrophone::fifoPath();
        QByteArray source("dictra_mic");
        QString module;
        // The first row matches dictra_mic's own format and uses that source as it is. The other
        // row, 44100 Hz with two channels, loads a pipe source of that format with a fifo of its
        // own and makes it the default.
        if (rate != 16000 || channels != 1) {
            fifo = dir.filePath(QStringLiteral("mic.fifo"));
            source = "dictra_mic_own_format";
            QVERIFY(
                pactl({ QStringLiteral("load-module"), QStringLiteral("module-pipe-source"),
                          QStringLiteral("source_name=") + QString::fromUtf8(source),
                          QStringLiteral("file=") + fifo, QStringLiteral("format=s16le"),
                          QStringLiteral("rate=%1").arg(rate), QStringLiteral("channels=%1").arg(channels) },
                    &module));
            QVERIFY(pactl({ QStringLiteral("set-default-source"), QString::fromUtf8(source) }));
        }
        // Also runs when a failed check returns early, so later tests get dictra_mic back as the
        // default. Being declared before the input and the recorder, it runs after both are
        // destroyed, but before dir removes the folder holding the fifo. For the first row module
        // is empty and there is nothing to undo.
        auto restore = qScopeGuard([&] {
            if (!module.isEmpty()) {
                pactl({ QStringLiteral("unload-module"), module });
                pactl({ QStringLiteral("set-default-source"), QStringLiteral("dictra_mic") });
            }
        });
        PulseAudioInput input;
        QTRY_COMPARE_WITH_TIMEOUT(input.defaultInputDeviceId(), source, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!PulseAudioInput::deviceForId(source).isNull(), 10000);

        MemoryUserDefaults defaults;
        MemorySecretStore secrets;
        SettingsStore settings(
            defaults, secrets, { QStringLiteral("https://backend.invalid"), { QStringLiteral("en") }, {} });
        AudioRecorder recorder(input, Clock::system(), settings);
        std::atomic<qint64> streamed { 0 };
        recorder.setOnAudioChunk([&](const QByteArray &chunk) { streamed += chunk.size(); });
        auto start = startVoidTask(recorder.startRecording());
        QTRY_VERIFY_WITH_TIMEOUT(start.finished(), 20000);
        QVERIFY2(!start.outcome->error,
            qPrintable(start.outcome->error ? start.outcome->error->description() : QString()));
        QCOMPARE(recorder.audioEngine()->deviceId(), source);
        // The engine reports the source's own rate and channels, while the recording it leads to
        // is 16 kHz mono, as toneOf() requires.
        QCOMPARE(recorder.audioEngine()->inputFormat().sampleRate, double(rate));
        QCOMPARE(recorder.audioEngine()->inputFormat().channels, channels);
        {
            PipeMicrophone::Writer writer(fifo, makeTone(rate, channels, hz, 3.0));
            // 64000 bytes are two seconds of the converted sound, out of the three seconds
            // written.
            QTRY_VERIFY_WITH_TIMEOUT(streamed.load() >= 2 * 16000 * 2, 30000);
        }
        const auto [frequency, rms] = toneOf(WavBuilder::stripHeader(recorder.stopRecording()));
        // A wrong conversion would show here: 44100 Hz samples merely relabelled as 16 kHz would
        // turn 987 Hz into about 358 Hz, far outside the 2 % allowed, which is about 20 Hz either
        // way.
        QVERIFY2(std::abs(frequency - hz) < hz * 0.02, qPrintable(QStringLiteral("%1 Hz").arg(frequency)));
        QVERIFY2(rms > 5000, qPrintable(QStringLiteral("RMS %1").arg(rms)));
    }

    void defaultSourceQtDoesNotListIsReportedAsTheOneOpened()
    {
        // Qt never lists monitor sources: with one as the server's default, the stream opens
        // the microphone Qt offers instead, and the recorder says which.
        QVERIFY(pactl({ QStringLiteral("set-default-source"), QStringLiteral("dictra_null.monitor") }));
        auto restore = qScopeGuard([] {
            pactl({ QStringLiteral("set-default-source"), QStringLiteral("dictra_mic") });
        });
        PulseAudioInput input;
        QTRY_COMPARE_WITH_TIMEOUT(input.defaultInputDeviceId(), QByteArray("dictra_null.monitor"), 10000);
        QVERIFY(PulseAudioInput::deviceForId("dictra_null.monitor").isNull());

        MemoryUserDefaults defaults;
        MemorySecretStore secrets;
        SettingsStore settings(
            defaults, secrets, { QStringLiteral("https://backend.invalid"), { QStringLiteral("en") }, {} });
        AudioRecorder recorder(input, Clock::system(), settings);
        std::atomic<qint64> streamed { 0 };
        recorder.setOnAudioChunk([&](const QByteArray &chunk) { streamed += chunk.size(); });
        auto start = startVoidTask(recorder.startRecording());
        QTRY_VERIFY_WITH_TIMEOUT(start.finished(), 20000);
        QVERIFY2(!start.outcome->error,
            qPrintable(start.outcome->error ? start.outcome->error->description() : QString()));
        const QByteArray opened = recorder.audioEngine()->deviceId();
        QCOMPARE(opened, QByteArray("dictra_mic"));
        QCOMPARE(recorder.warmDeviceId(), opened);
        {
            // The tone goes into dictra_mic's fifo. Hearing it in the recording shows that the
            // sound came from that microphone, beyond the engine merely giving its name.
            PipeMicrophone::Writer writer(PipeMicrophone::fifoPath(), makeTone(16000, 1, 750, 2.0));
            QTRY_VERIFY_WITH_TIMEOUT(streamed.load() >= 16000 * 2, 30000);
        }
        const auto [frequency, rms] = toneOf(WavBuilder::stripHeader(recorder.stopRecording()));
        QVERIFY2(std::abs(frequency - 750) < 15, qPrintable(QStringLiteral("%1 Hz").arg(frequency)));
    }

    // The engine is made while its source exists and started after the source is gone. The start
    // must then end in an Error, neither hanging nor leaving the engine running.
    void microphoneVanishingDuringAStartEndsInAClearError()
    {
        QString module;
        QVERIFY(
            pactl({ QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                      QStringLiteral("source_name=dictra_vanishing"), QStringLiteral("master=dictra_mic") },
                &module));
        QVERIFY(pactl({ QStringLiteral("set-default-source"), QStringLiteral("dictra_vanishing") }));
        auto restore = qScopeGuard([] {
            pactl({ QStringLiteral("set-default-source"), QStringLiteral("dictra_mic") });
        });
        PulseAudioInput input;
        QTRY_COMPARE_WITH_TIMEOUT(input.defaultInputDeviceId(), QByteArray("dictra_vanishing"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!PulseAudioInput::deviceForId("dictra_vanishing").isNull(), 10000);
        std::shared_ptr<AudioEngine> engine = input.makeEngine();
        QCOMPARE(engine->deviceId(), QByteArray("dictra_vanishing"));
        engine->installTap(1024, [](const AudioTapBuffer &) {});

        // The headset goes away just before the stream is opened.
        QVERIFY(pactl({ QStringLiteral("unload-module"), module }));
        // Waits until the monitor has heard of the removal, so that the start below meets a source
        // already known to be gone.
        QTRY_VERIFY_WITH_TIMEOUT(!input.monitor().hasSource("dictra_vanishing"), 10000);
        // 0 while the start is under way, 1 when the engine runs, 2 when an Error was thrown, 3
        // when start() returned without a running engine.
        std::atomic_int result { 0 };
        QString message;
        // start() may block, so it gets a thread of its own while this one keeps its event loop
        // running and can give up after the timeout.
        std::unique_ptr<QThread> starter(QThread::create([engine, &result, &message] {
            try {
                engine->start();
                result = engine->isRunning() ? 1 : 3;
            } catch (const Error &error) {
                // Written before result, so once the test thread reads 2 from the atomic the
                // message is complete.
                message = error.description();
                result = 2;
            }
        }));
        starter->start();
        QTRY_VERIFY_WITH_TIMEOUT(result.load() != 0, 15000);
        QVERIFY(starter->wait(5000));
        QCOMPARE(result.load(), 2);
        QCOMPARE(message, QStringLiteral("The microphone went away while it was being opened"));
        QVERIFY(!engine->isRunning());

        // Letting go of the stream costs the GUI thread a short bound, however the capture
        // thread is doing.
        QElapsedTimer elapsed;
        elapsed.start();
        engine->stop();
        engine.reset();
        QVERIFY2(elapsed.elapsed() < 3000, qPrintable(QStringLiteral("%1 ms").arg(elapsed.elapsed())));
    }

    // A sound server that cannot answer yet holds up nobody until the first question: the
    // monitor is made at once, and the question waits for the server's answer.
    void firstQuestionWaitsForTheServer()
    {
        // An unset or unreadable variable gives 0, and kill() with 0 would stop the test's own
        // process group. The check for a positive number must come before the signal.
        const auto server = pid_t(qEnvironmentVariableIntValue("DICTRA_TEST_PULSE_PID"));
        QVERIFY2(server > 0, "run-test.sh --pulse names the sound server");
        QVERIFY(::kill(server, SIGSTOP) == 0);
        // If the test left early with the server still stopped, every later request to it would
        // hang. The guard is dismissed below because the normal path sends SIGCONT itself and
        // checks that it worked.
        auto resume = qScopeGuard([server] { ::kill(server, SIGCONT); });
        // Made while the server is stopped: a constructor that waited for an answer would never
        // get as far as the SIGCONT below.
        PulseSourceMonitor monitor;
        resume.dismiss();
        QVERIFY(::kill(server, SIGCONT) == 0);
        // Asked without retrying, since the first call itself has to wait for the server and then
        // answer correctly.
        QVERIFY(monitor.isConnected());
        QCOMPARE(monitor.defaultSource(), QByteArray("dictra_mic"));
        QVERIFY(monitor.hasSource("dictra_mic"));
    }

    void followsTheServersDefaultSource()
    {
        PulseAudioInput input;
        QCOMPARE(input.defaultInputDeviceId(), QByteArray("dictra_mic"));
        std::shared_ptr<AudioEngine> engine = input.makeEngine();
        QCOMPARE(engine->deviceId(), QByteArray("dictra_mic"));
        QSignalSpy changed(engine.get(), &AudioEngine::configurationChanged);

        QString module;
        // A second source that says it is on the Bluetooth bus.
        QVERIFY(pactl({ QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                          QStringLiteral("source_name=dictra_headset"), QStringLiteral("master=dictra_mic"),
                          QStringLiteral("source_properties=device.bus=bluetooth") },
            &module));
        QTRY_VERIFY_WITH_TIMEOUT(input.isBluetooth("dictra_headset"), 10000);
        // Loading a source does not make it the default; only the next command moves it.
        QCOMPARE(input.defaultInputDeviceId(), QByteArray("dictra_mic"));

        QVERIFY(pactl({ QStringLiteral("set-default-source"), QStringLiteral("dictra_headset") }));
        QTRY_COMPARE_WITH_TIMEOUT(input.defaultInputDeviceId(), QByteArray("dictra_headset"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() >= 1, 10000);
        // Qt lists the new source on its own schedule; a new stream opens the server's default.
        QTRY_COMPARE_WITH_TIMEOUT(input.makeEngine()->deviceId(), QByteArray("dictra_headset"), 10000);

        // The source vanishing is a route change too, and the default goes elsewhere.
        const int before = changed.count();
        // An engine on the headset itself, beside the first one made on dictra_mic. Both must
        // report the change when the source disappears, and the count taken above separates this
        // change from the earlier one.
        std::shared_ptr<AudioEngine> headset = input.makeEngine();
        QSignalSpy headsetChanged(headset.get(), &AudioEngine::configurationChanged);
        QVERIFY(pactl({ QStringLiteral("unload-module"), module }));
        QTRY_VERIFY_WITH_TIMEOUT(headsetChanged.count() >= 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(input.defaultInputDeviceId() != QByteArray("dictra_headset"), 10000);
        QVERIFY(!input.isBluetooth("dictra_headset"));
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() > before, 10000);
        // The server picked a replacement by itself, which need not be dictra_mic, so the default
        // is named again explicitly.
        QVERIFY(pactl({ QStringLiteral("set-default-source"), QStringLiteral("dictra_mic") }));
    }
};

QTEST_GUILESS_MAIN(tst_PulseAudioInput)
#include "tst_PulseAudioInput.moc"
