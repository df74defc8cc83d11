#include "Core/AudioRecorder.h"
#include "Core/SettingsStore.h"
#include "Platform/Linux/PulseAudioInput.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Utils/WavBuilder.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QtEndian>

#include <QCoroTask>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

namespace {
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

// Speech made by espeak-ng, as the pipe source's raw format (16 kHz mono s16le).
QByteArray makeSpeech(const QString &dir)
{
    const QString wav = dir + QStringLiteral("/speech.wav");
    const QString raw = dir + QStringLiteral("/speech.raw");
    if (QProcess::execute(QStringLiteral("espeak-ng"),
            { QStringLiteral("-w"), wav,
                QStringLiteral("Dictra listens to the microphone and turns speech into text. "
                               "This sentence is spoken for the recording test.") })
        != 0)
        return {};
    if (QProcess::execute(QStringLiteral("sox"),
            { wav, QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"), QStringLiteral("1"),
                QStringLiteral("-b"), QStringLiteral("16"), QStringLiteral("-e"),
                QStringLiteral("signed-integer"), QStringLiteral("-t"), QStringLiteral("raw"), raw })
        != 0)
        return {};
    QFile file(raw);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes the samples into the pipe source's FIFO as the server takes them, until done or told
// to stop.
class FifoWriter
{
public:
    FifoWriter(QString path, QByteArray data)
        : m_thread(
            QThread::create([this, path = std::move(path), data = std::move(data)] { run(path, data); }))
    {
        m_thread->start();
    }
    ~FifoWriter()
    {
        m_stop = true;
        m_thread->wait();
    }
    bool failed() const { return m_failed; }

private:
    void run(const QString &path, const QByteArray &data)
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) {
            m_failed = true;
            return;
        }
        qsizetype offset = 0;
        while (!m_stop && offset < data.size()) {
            const ssize_t written
                = ::write(fd, data.constData() + offset, size_t(qMin<qsizetype>(4096, data.size() - offset)));
            if (written > 0)
                offset += written;
            else if (written < 0 && errno != EAGAIN && errno != EINTR)
                break;
            else
                QThread::msleep(5); // the pipe is full: the server reads in real time
        }
        ::close(fd);
    }

    std::unique_ptr<QThread> m_thread;
    std::atomic_bool m_stop { false };
    std::atomic_bool m_failed { false };
};

struct StartOutcome
{
    bool done = false;
    std::optional<Error> error;
};

QCoro::Task<void> runStart(AudioRecorder &recorder, std::shared_ptr<StartOutcome> outcome)
{
    try {
        co_await recorder.startRecording();
    } catch (const Error &error) {
        outcome->error = error;
    }
    outcome->done = true;
}
} // namespace

class tst_PulseAudioInput : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DICTRA_TEST_MIC_FIFO"))
            QSKIP("needs the test sound server (run-test.sh --pulse)");
    }

    void recordsRealSpeechThroughTheDefaultSource()
    {
        QTemporaryDir dir;
        const QByteArray speech = makeSpeech(dir.path());
        QVERIFY2(speech.size() > 32000, "espeak-ng and sox made no speech");

        PulseAudioInput input;
        QCOMPARE(input.defaultInputDeviceId(), QByteArray("dictra_mic"));
        QVERIFY(!input.isBluetooth("dictra_mic"));

        MemoryUserDefaults defaults;
        MemorySecretStore secrets;
        SettingsStore settings(
            defaults, secrets, { QStringLiteral("https://backend.invalid"), { QStringLiteral("en") }, {} });
        AudioRecorder recorder(input, Clock::system(), settings);
        std::atomic<qint64> streamed { 0 };
        recorder.setOnAudioChunk([&](const QByteArray &chunk) { streamed += chunk.size(); });
        bool firstBuffer = false;
        recorder.setOnFirstBuffer([&] { firstBuffer = true; });

        auto outcome = std::make_shared<StartOutcome>();
        QCoro::Task<void> task = runStart(recorder, outcome);
        QTRY_VERIFY_WITH_TIMEOUT(outcome->done, 20000);
        QVERIFY2(!outcome->error, qPrintable(outcome->error ? outcome->error->description() : QString()));
        QVERIFY(recorder.isRecording());
        auto *engine = dynamic_cast<QtCaptureEngine *>(recorder.audioEngine().get());
        QVERIFY(engine);
        QCOMPARE(engine->deviceId(), QByteArray("dictra_mic"));
        QCOMPARE(engine->captureFormat().sampleFormat(), QAudioFormat::Float);

        FifoWriter writer(qEnvironmentVariable("DICTRA_TEST_MIC_FIFO"), speech);
        // Two seconds of 16 kHz 16-bit sound, however the server cuts it.
        QTRY_VERIFY_WITH_TIMEOUT(streamed.load() >= 64000, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(firstBuffer, 5000); // posted to this thread, may trail the chunks
        const QByteArray wav = recorder.stopRecording();
        QVERIFY(!writer.failed());

        QCOMPARE(wav.left(4), QByteArray("RIFF"));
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

    void keepsABluetoothSourceWarmUntilTheDefaultMoves()
    {
        QTemporaryDir dir;
        const QByteArray speech = makeSpeech(dir.path());
        QVERIFY(!speech.isEmpty());
        QString module;
        QVERIFY(pactl({ QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                          QStringLiteral("source_name=dictra_bt_mic"), QStringLiteral("master=dictra_mic"),
                          QStringLiteral("source_properties=device.bus=bluetooth") },
            &module));
        QVERIFY(pactl({ QStringLiteral("set-default-source"), QStringLiteral("dictra_bt_mic") }));

        PulseAudioInput input;
        QTRY_COMPARE_WITH_TIMEOUT(input.defaultInputDeviceId(), QByteArray("dictra_bt_mic"), 10000);
        QVERIFY(input.isBluetooth("dictra_bt_mic"));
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
        const auto warmEngine = recorder.audioEngine();

        std::atomic<qint64> streamed { 0 };
        recorder.setOnAudioChunk([&](const QByteArray &chunk) { streamed += chunk.size(); });
        auto outcome = std::make_shared<StartOutcome>();
        QCoro::Task<void> task = runStart(recorder, outcome);
        QVERIFY(outcome->done); // the warm path does not wait
        QCOMPARE(recorder.audioEngine(), warmEngine);
        {
            FifoWriter writer(qEnvironmentVariable("DICTRA_TEST_MIC_FIFO"), speech);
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
        QVERIFY(pactl({ QStringLiteral("unload-module"), module }));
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
        QCOMPARE(input.defaultInputDeviceId(), QByteArray("dictra_mic"));

        QVERIFY(pactl({ QStringLiteral("set-default-source"), QStringLiteral("dictra_headset") }));
        QTRY_COMPARE_WITH_TIMEOUT(input.defaultInputDeviceId(), QByteArray("dictra_headset"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() >= 1, 10000);
        // Qt lists the new source on its own schedule; a new stream opens the server's default.
        QTRY_COMPARE_WITH_TIMEOUT(input.makeEngine()->deviceId(), QByteArray("dictra_headset"), 10000);

        // The source vanishing is a route change too, and the default goes elsewhere.
        const int before = changed.count();
        std::shared_ptr<AudioEngine> headset = input.makeEngine();
        QSignalSpy headsetChanged(headset.get(), &AudioEngine::configurationChanged);
        QVERIFY(pactl({ QStringLiteral("unload-module"), module }));
        QTRY_VERIFY_WITH_TIMEOUT(headsetChanged.count() >= 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(input.defaultInputDeviceId() != QByteArray("dictra_headset"), 10000);
        QVERIFY(!input.isBluetooth("dictra_headset"));
        QTRY_VERIFY_WITH_TIMEOUT(changed.count() > before, 10000);
        QVERIFY(pactl({ QStringLiteral("set-default-source"), QStringLiteral("dictra_mic") }));
    }
};

QTEST_GUILESS_MAIN(tst_PulseAudioInput)
#include "tst_PulseAudioInput.moc"
