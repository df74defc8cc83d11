/*
 * Runs an AudioRecorder on a fake microphone, a clock moved by hand and settings kept in memory,
 * and checks the sound it returns, its state and its log lines. A start is a coroutine: beginStart
 * sets it going, the event loop carries it on, and its result lands in a StartOutcome. Sound comes
 * from the test, which feeds blocks to the fake engine. Waits for retries and for cooling a warm
 * Bluetooth engine end when the test advances the clock, which it may do only once the wait has
 * been scheduled.
 */
#include "Core/AudioRecorder.h"
#include "Core/SettingsStore.h"
#include "Platform/Fake/FakeAudioInput.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Utils/Log.h"
#include "Utils/WavBuilder.h"

#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QtEndian>

#include <QCoroTask>

#include <atomic>
#include <map>

namespace {

// Time that moves only when the test says so.
class ManualClock : public Clock
{
public:
    // Wall time is a fixed start plus the same counter that monotonicMs returns, so the two move
    // together.
    QDateTime now() const override { return QDateTime::fromMSecsSinceEpoch(1'800'000'000'000 + m_ms); }
    qint64 monotonicMs() const override { return m_ms; }
    // Nothing runs from here, not even a wait of 0 ms; the function is kept until advance reaches
    // its time.
    TimerHandle schedule(qint64 ms, QObject *ctx, std::function<void()> fn) override
    {
        // The list entry and the returned handle share this flag, and a wait whose flag is false
        // is not run.
        auto alive = std::make_shared<std::atomic_bool>(true);
        // A negative delay counts as 0, so no wait falls due in the past. The sequence number
        // keeps waits due at the same moment in the order they were scheduled.
        m_timers.push_back(
            { m_ms + qMax<qint64>(0, ms), m_sequence++, QPointer<QObject>(ctx), alive, std::move(fn) });
        return TimerHandle(alive);
    }

    // Runs every wait that falls due within the next `ms` milliseconds, in time order.
    void advance(qint64 ms)
    {
        const qint64 target = m_ms + ms;
        // The list is searched anew after each wait, since a function may schedule more. In an
        // advance of 1000 ms, a wait due at 300 that schedules another of 500 gets that one run
        // too, at 800.
        for (;;) {
            auto next = m_timers.end();
            for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
                if (it->due <= target
                    && (next == m_timers.end() || it->due < next->due
                        || (it->due == next->due && it->sequence < next->sequence)))
                    next = it;
            }
            if (next == m_timers.end())
                break;
            // The entry is moved out and erased before its function is called, because the
            // function may add to the list and make iterators and references into it invalid.
            Timer timer = std::move(*next);
            m_timers.erase(next);
            // The clock stands at the due time while the function runs, so a wait scheduled from
            // inside it counts from there and not from the end of the advance.
            m_ms = timer.due;
            // A wait is dropped if its context object has been destroyed or its flag was cleared.
            // The exchange clears the flag as it reads it, so the wait is spent before its
            // function runs.
            if (timer.context && timer.alive->exchange(false))
                timer.fn();
        }
        m_ms = target;
    }

    // Entries that were called off stay in the list until their time comes, so the size of the
    // list would count too many.
    int pending() const
    {
        int count = 0;
        for (const Timer &timer : m_timers)
            count += timer.alive->load() && timer.context ? 1 : 0;
        return count;
    }

private:
    struct Timer
    {
        qint64 due;
        quint64 sequence;
        QPointer<QObject> context;
        std::shared_ptr<std::atomic_bool> alive;
        std::function<void()> fn;
    };
    qint64 m_ms = 0;
    quint64 m_sequence = 0;
    std::vector<Timer> m_timers;
};

// The coroutine and the test share this through a shared pointer, so it stays valid for whichever
// of them lasts longer.
struct StartOutcome
{
    bool done = false;
    std::optional<Error> error;
};

// Turns an exception from the start into a value the test can compare. The pointer is taken by
// value, since a coroutine's frame keeps its own copy across suspensions.
QCoro::Task<void> runStart(AudioRecorder &recorder, std::shared_ptr<StartOutcome> outcome)
{
    try {
        co_await recorder.startRecording();
    } catch (const Error &error) {
        outcome->error = error;
    }
    // This comes last, so a test that sees done can rely on error being settled.
    outcome->done = true;
}

// A file that holds just the header gives an empty array, as does one too short to have a header.
QByteArray pcmOf(const QByteArray &wav)
{
    return wav.size() > WavBuilder::HeaderSize ? wav.mid(WavBuilder::HeaderSize) : QByteArray();
}

QList<qint16> samplesOf(const QByteArray &pcm)
{
    QList<qint16> out;
    // The bound stops before an odd byte at the end, which would otherwise be read together with
    // one past the data.
    for (qsizetype i = 0; i + 1 < pcm.size(); i += 2)
        out.append(qFromLittleEndian<qint16>(pcm.constData() + i));
    return out;
}

const Error busy(Error::Domain::Audio, 561, QStringLiteral("The device is busy"));

} // namespace

class tst_AudioRecorder : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<MemoryUserDefaults> m_defaults;
    std::unique_ptr<MemorySecretStore> m_secrets;
    std::unique_ptr<SettingsStore> m_settings;
    std::unique_ptr<FakeAudioInput> m_input;
    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<AudioRecorder> m_recorder;
    QStringList m_log;
    QList<std::shared_ptr<QCoro::Task<void>>> m_tasks;

    // A QCoro task starts running at once, up to its first real wait, so some tests ask for the
    // new engine right after this call. The task is kept in m_tasks until cleanup.
    std::shared_ptr<StartOutcome> beginStart()
    {
        auto outcome = std::make_shared<StartOutcome>();
        m_tasks.append(std::make_shared<QCoro::Task<void>>(runStart(*m_recorder, outcome)));
        return outcome;
    }

    // Starts and waits for the start to finish (no retries needed).
    bool start()
    {
        auto outcome = beginStart();
        // The event loop runs during the wait; without it a suspended start could not go on.
        if (!QTest::qWaitFor([&] { return outcome->done; }, 10000))
            return false;
        return !outcome->error;
    }

    // Lets the retry waits of a start or build pass as their attempts fail.
    void passRetryWaits(int count)
    {
        for (int i = 0; i < count; ++i) {
            // The clock may move only once the failed attempt has scheduled its wait, or that wait
            // would count from the later time and stay pending. It must also be the one wait
            // pending. If the check fails, it leaves this helper alone, not the test that called
            // it.
            QTRY_COMPARE_WITH_TIMEOUT(m_clock->pending(), 1, 10000);
            m_clock->advance(AudioRecorder::startRetryDelayMs);
        }
    }

    // The whole line must match, emoji included, so a change of wording in the recorder must be
    // made here too. countLines compares just the beginning.
    bool hasLine(const QString &text) const
    {
        return m_log.contains(QStringLiteral("[AudioRecorder] ") + text);
    }
    int countLines(const QString &prefix) const
    {
        int n = 0;
        for (const QString &line : m_log)
            n += line.startsWith(QStringLiteral("[AudioRecorder] ") + prefix) ? 1 : 0;
        return n;
    }

    void useBluetooth(const QByteArray &device = "bluez_source.headset")
    {
        m_input->setDefaultInput(device, true);
    }

    // A Bluetooth warm engine built and adopted.
    std::shared_ptr<FakeAudioEngine> warmEngine()
    {
        // warmUp returns before the engine is ready, so the helper waits for isWarm. It gives null
        // if that does not come about in ten seconds, and the tests check for this before they use
        // the engine.
        m_recorder->warmUp();
        if (!QTest::qWaitFor([&] { return m_recorder->isWarm(); }, 10000))
            return nullptr;
        return m_input->lastEngine();
    }

private Q_SLOTS:
    void init()
    {
        m_log.clear();
        // The sink is set before the recorder exists, so lines from its construction are caught as
        // well.
        Log::setSink([this](const QString &line) { m_log.append(line); });
        m_defaults = std::make_unique<MemoryUserDefaults>();
        m_secrets = std::make_unique<MemorySecretStore>();
        // The settings are given the two stores by reference, and the recorder is given the
        // settings, the input and the clock the same way, which fixes the order in which these are
        // made.
        m_settings = std::make_unique<SettingsStore>(*m_defaults, *m_secrets,
            SettingsStore::Environment {
                QStringLiteral("https://backend.invalid"), { QStringLiteral("en") }, {} });
        m_input = std::make_unique<FakeAudioInput>();
        m_input->setDefaultInput("alsa_input.builtin", false);
        // A wired microphone at the recorder's own rate is the starting point of each test. One
        // block of 1024 frames then gives 1024 samples, or 2048 bytes, which the size checks below
        // build on.
        m_input->setFormat({ 16000, 1 });
        m_clock = std::make_unique<ManualClock>();
        m_recorder = std::make_unique<AudioRecorder>(*m_input, *m_clock, *m_settings);
    }

    void cleanup()
    {
        // The recorder goes first, while the input, clock and settings it was given still exist.
        // The sink captures this object and is removed last, so lines written during the teardown
        // can still be taken.
        m_recorder.reset();
        m_tasks.clear();
        Log::setSink({});
    }

    void float32ToInt16_data()
    {
        QTest::addColumn<float>("sample");
        QTest::addColumn<int>("value");
        QTest::addRow("full scale") << 1.0f << 32767;
        QTest::addRow("above full scale") << 1.5f << 32767;
        // Both signs are scaled by 32767, so the lowest 16-bit value does not occur.
        QTest::addRow("negative full scale, never -32768") << -1.0f << -32767;
        QTest::addRow("below negative full scale") << -3.0f << -32767;
        // 0.5 x 32767 is 16383.5, and the fraction is cut off rather than rounded.
        QTest::addRow("half") << 0.5f << 16383;
        QTest::addRow("negative half") << -0.5f << -16383;
        QTest::addRow("zero") << 0.0f << 0;
        // The product is about 32766.67, which rounding would have made full scale.
        QTest::addRow("truncated toward zero") << 0.99999f << 32766;
        QTest::addRow("tiny negative truncates to 0") << -0.00001f << 0;
    }

    void float32ToInt16()
    {
        QFETCH(float, sample);
        QFETCH(int, value);
        // The second sample must come out as 8191 (8191.75 cut) in each row, so a clipped first
        // sample may not disturb its neighbour.
        const float samples[2] = { sample, 0.25f };
        const QByteArray bytes = AudioRecorder::float32ToInt16(samples, 2);
        QCOMPARE(bytes.size(), 4);
        QCOMPARE(int(qFromLittleEndian<qint16>(bytes.constData())), value);
        QCOMPARE(int(qFromLittleEndian<qint16>(bytes.constData() + 2)), 8191);
    }

    void recordsChunksOnTheAudioThreadAndLevelsOnTheMainThread()
    {
        std::atomic<QThread *> chunkThread { nullptr };
        // The chunk callback runs on the capture thread, so what it writes is atomic or guarded by
        // the mutex. The level and first buffer callbacks run on the main thread and can use plain
        // variables.
        std::atomic_int chunkCount { 0 };
        QByteArray streamed;
        QMutex streamedMutex;
        m_recorder->setOnAudioChunk([&](const QByteArray &chunk) {
            chunkThread = QThread::currentThread();
            ++chunkCount;
            QMutexLocker lock(&streamedMutex);
            streamed += chunk;
        });
        QList<float> levels;
        QThread *levelThread = nullptr;
        m_recorder->setOnAudioLevel([&](float level) {
            levels.append(level);
            levelThread = QThread::currentThread();
        });
        int firstBuffers = 0;
        QThread *firstBufferThread = nullptr;
        m_recorder->setOnFirstBuffer([&] {
            ++firstBuffers;
            firstBufferThread = QThread::currentThread();
        });

        QVERIFY(start());
        QVERIFY(m_recorder->isRecording());
        QVERIFY(hasLine(QStringLiteral("▶️ Recording start (cold path, BT=false)")));
        QVERIFY(hasLine(QStringLiteral("▶️ Engine started. Format: 16000Hz 1ch (was 16000Hz)")));
        auto engine = m_input->lastEngine();
        QCOMPARE(engine->tapFrames(), int(AudioRecorder::bufferSize));

        // The capture thread delivers 200 blocks.
        std::unique_ptr<QThread> capture(QThread::create([engine] { engine->feedConstant(0.25f, 200); }));
        capture->start();
        // The main thread is blocked here and runs no events, so the levels pile up and arrive
        // during the wait for 200 of them below.
        QVERIFY(capture->wait(20000));
        // The addresses can still be compared although the thread has ended, since its object
        // lives until the end of the test.
        QCOMPARE(chunkThread.load(), capture.get());
        QTRY_COMPARE(levels.size(), 200);
        QCOMPARE(levelThread, QThread::currentThread());
        QCOMPARE(firstBufferThread, QThread::currentThread());
        QCOMPARE(firstBuffers, 1);
        // A steady tone fills the meter from the first block, as the level meter's own tests show.
        QCOMPARE(levels.first(), 1.0f);
        QCOMPARE(m_recorder->audioLevel(), 1.0f);

        const QByteArray wav = m_recorder->stopRecording();
        QCOMPARE(m_recorder->audioLevel(), 0.0f);
        QVERIFY(!m_recorder->isRecording());
        QVERIFY(hasLine(QStringLiteral("⏹ Recording stopped — 200 chunks captured")));
        // In a WAV header, byte 22 holds the number of channels and byte 24 the sample rate, both
        // little-endian.
        QCOMPARE(qFromLittleEndian<quint32>(wav.constData() + 24), 16000u);
        QCOMPARE(qFromLittleEndian<quint16>(wav.constData() + 22), quint16(1));
        const QByteArray pcm = pcmOf(wav);
        // The clip returned at the end and the chunks streamed on the way must be the same bytes
        // in the same order.
        QCOMPARE(pcm, streamed);
        QCOMPARE(pcm.size(), 200 * 1024 * 2);
        const QList<qint16> samples = samplesOf(pcm);
        // 0.25 x 32767 is 8191.75, cut to 8191.
        QVERIFY(std::all_of(samples.cbegin(), samples.cend(), [](qint16 s) { return s == 8191; }));
        // A non-Bluetooth engine is released at once.
        QVERIFY(hasLine(QStringLiteral("Non-BT: engine stopped, mic released")));
        QVERIFY(!engine->isRunning());
        QVERIFY(!m_recorder->audioEngine());
    }

    void convertsTheDeviceRateToSixteenKilohertz()
    {
        m_input->setFormat({ 48000, 2 });
        QVERIFY(start());
        QVERIFY(hasLine(QStringLiteral("▶️ Engine started. Format: 48000Hz 2ch (was 48000Hz)")));
        m_input->lastEngine()->feedConstant(0.1f, 30);
        const QByteArray pcm = pcmOf(m_recorder->stopRecording());
        // 30 blocks of 1024 frames at 48 kHz are 10240 samples at 16 kHz.
        QCOMPARE(pcm.size(), 10240 * 2);
    }

    void stopWithoutAChunkCallbackKeepsEverything()
    {
        QVERIFY(start());
        m_input->lastEngine()->feedConstant(-0.5f, 3);
        const QList<qint16> samples = samplesOf(pcmOf(m_recorder->stopRecording()));
        QCOMPARE(samples.size(), 3 * 1024);
        QCOMPARE(samples.first(), qint16(-16383));
    }

    // Esc with nothing recording or starting: no line saying a recording was cancelled.
    void cancelWithNothingRecordingSaysNothing()
    {
        m_recorder->cancel();
        QVERIFY(!hasLine(QStringLiteral("✕ Recording cancelled")));
        QVERIFY(start());
        // A recording that was stopped in the normal way leaves nothing to cancel, so the cancel
        // after it must be silent too.
        QVERIFY(m_recorder->stopRecording().size() >= 44);
        m_recorder->cancel();
        QVERIFY(!hasLine(QStringLiteral("✕ Recording cancelled")));
        QVERIFY(start());
        m_recorder->cancel();
        QVERIFY(hasLine(QStringLiteral("✕ Recording cancelled")));
    }

    void stopOrCancelBeforeAnyBuffer()
    {
        int firstBuffers = 0;
        m_recorder->setOnFirstBuffer([&] { ++firstBuffers; });
        QVERIFY(start());
        const QByteArray wav = m_recorder->stopRecording();
        // A clip without sound is still a complete WAV file: 44 bytes of header, with the data
        // length at byte 40 set to 0.
        QCOMPARE(wav.size(), 44);
        QCOMPARE(qFromLittleEndian<quint32>(wav.constData() + 40), 0u);

        QVERIFY(start());
        m_input->lastEngine()->feedConstant(0.3f, 2);
        m_recorder->cancel();
        QVERIFY(hasLine(QStringLiteral("✕ Recording cancelled")));
        // Cancelling threw the two blocks away, so a stop after it has nothing to return.
        QCOMPARE(m_recorder->stopRecording().size(), 44);
        // The first buffer of the cancelled start was posted before the cancel; it is not
        // delivered after it, and the stop cleared the callback.
        QCoreApplication::processEvents();
        QCOMPARE(firstBuffers, 0);
        QCOMPARE(m_recorder->audioLevel(), 0.0f);
    }

    void firstBufferIsReportedOncePerStart()
    {
        int firstBuffers = 0;
        m_recorder->setOnFirstBuffer([&] { ++firstBuffers; });
        QVERIFY(start());
        // There are far more buffers than reports, and the events are run once more below so that
        // a second report still in the queue would be seen.
        m_input->lastEngine()->feedConstant(0.2f, 300);
        QTRY_COMPARE(firstBuffers, 1);
        QCoreApplication::processEvents();
        QCOMPARE(firstBuffers, 1);
        m_recorder->stopRecording();

        // The owner sets the callback again for the next start.
        m_recorder->setOnFirstBuffer([&] { ++firstBuffers; });
        QVERIFY(start());
        m_input->lastEngine()->feedConstant(0.2f, 5);
        QTRY_COMPARE(firstBuffers, 2);
        m_recorder->stopRecording();
    }

    void secondStartWhileRecordingChangesNothing()
    {
        QVERIFY(start());
        m_input->lastEngine()->feedConstant(0.2f, 4);
        const int generation = m_recorder->engineGeneration();
        // The second start ends without an error but leaves the running recording alone: same
        // generation, same engine, and the four blocks fed before it are still in the clip.
        QVERIFY(start());
        QCOMPARE(m_recorder->engineGeneration(), generation);
        QCOMPARE(m_input->engines().size(), 1);
        QCOMPARE(pcmOf(m_recorder->stopRecording()).size(), 4 * 1024 * 2);
    }

    void startRetries_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<bool>("records");
        QTest::addRow("first attempt") << 0 << true;
        QTest::addRow("two failures, then it starts") << 2 << true;
        QTest::addRow("three failures give the error") << 3 << false;
    }

    void startRetries()
    {
        QFETCH(int, failures);
        QFETCH(bool, records);
        m_input->setStartFailures(failures, busy);
        auto outcome = beginStart();
        // There is one wait for each failed attempt, including the third, after which the start
        // gives up.
        passRetryWaits(failures);
        QTRY_VERIFY_WITH_TIMEOUT(outcome->done, 10000);

        for (int attempt = 1; attempt <= 3; ++attempt) {
            const QString line
                = QStringLiteral("⚠️ eng.start() attempt %1 failed: The device is busy").arg(attempt);
            QCOMPARE(hasLine(line), attempt <= failures);
        }
        // The attempts are made on one engine: no failures need 1 attempt, two need 3, and three
        // failures stop at 3 as well.
        QCOMPARE(m_input->lastEngine()->startAttempts(), qMin(failures + 1, 3));
        QCOMPARE(m_recorder->isRecording(), records);
        if (records) {
            QVERIFY(!outcome->error);
            // The retry number does not count the first attempt, so success on the third attempt
            // is logged as retry 2.
            QCOMPARE(hasLine(QStringLiteral("✅ eng.start() succeeded on retry 2")), failures == 2);
            QCOMPARE(m_recorder->audioEngine(), std::static_pointer_cast<AudioEngine>(m_input->lastEngine()));
        } else {
            QVERIFY(outcome->error);
            // The caller gets the engine's own error, not a general one from the recorder.
            QCOMPARE(*outcome->error, busy);
            QVERIFY(!m_recorder->audioEngine());
            // A wired microphone's failures are not counted.
            QCOMPARE(m_recorder->consecutiveStartFailures(), 0);
        }
    }

    void startWithoutAUsableFormatFails_data()
    {
        QTest::addColumn<double>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        // Rate and channels are both 0 here, and the format error is expected, so the missing rate
        // is noticed before the missing channels.
        QTest::addRow("no microphone: no sample rate") << 0.0 << 0 << int(AudioRecorderError::formatError)
                                                       << QStringLiteral("Failed to create audio format");
        // The rate is usable in this row, so the start gets as far as the converter, which rejects
        // 0 channels.
        QTest::addRow("no channels to convert") << 48000.0 << 0 << int(AudioRecorderError::converterError)
                                                << QStringLiteral("Failed to create audio converter");
    }

    void startWithoutAUsableFormatFails()
    {
        QFETCH(double, rate);
        QFETCH(int, channels);
        QFETCH(int, code);
        QFETCH(QString, text);
        m_input->setFormat({ rate, channels });
        auto outcome = beginStart();
        QTRY_VERIFY(outcome->done);
        QVERIFY(outcome->error);
        QCOMPARE(outcome->error->domain(), Error::Domain::Audio);
        QCOMPARE(outcome->error->code(), code);
        QCOMPARE(outcome->error->description(), text);
        QVERIFY(!m_recorder->isRecording());
        QVERIFY(!m_recorder->audioEngine());
        QVERIFY(!m_input->lastEngine()->isRunning());
    }

    void engineReplacedWhileStartingDoesNotRecord()
    {
        // The fake engine now holds its start open until release is called, which gives the test
        // time to act while the recorder is still connecting.
        m_input->setHoldStarts(true);
        auto outcome = beginStart();
        auto engine = m_input->lastEngine();
        QTRY_VERIFY(engine->isStartWaiting());
        m_recorder->teardownEngine();
        QVERIFY(hasLine(QStringLiteral("Engine torn down")));
        engine->release();
        QTRY_VERIFY(outcome->done);
        // A start whose engine was taken away meanwhile ends quietly: the caller sees no error but
        // must look at isRecording to know whether sound is being taken.
        QVERIFY(!outcome->error);
        QVERIFY(!m_recorder->isRecording());
        QVERIFY(!m_recorder->audioEngine());
    }

    void stopOrCancelWhileConnectingEndsTheStart_data()
    {
        QTest::addColumn<bool>("bluetooth");
        QTest::addColumn<bool>("confirm");
        QTest::addRow("Bluetooth cold start, cancel") << true << false;
        QTest::addRow("Bluetooth cold start, confirm") << true << true;
        QTest::addRow("wired, cancel") << false << false;
    }
    void stopOrCancelWhileConnectingEndsTheStart()
    {
        QFETCH(bool, bluetooth);
        QFETCH(bool, confirm);
        if (bluetooth)
            useBluetooth();
        m_input->setHoldStarts(true);
        auto outcome = beginStart();
        auto connecting = m_input->lastEngine();
        QTRY_VERIFY(connecting->isStartWaiting());
        // A stop at this point returns a clip without samples and must also keep the pending start
        // from becoming a recording later.
        if (confirm)
            QCOMPARE(pcmOf(m_recorder->stopRecording()).size(), 0);
        else
            m_recorder->cancel();
        connecting->release(); // the headset answers after all
        QTRY_VERIFY(outcome->done);
        QVERIFY(!outcome->error);
        QVERIFY(!m_recorder->isRecording());
        QVERIFY(!connecting->isRunning()); // the microphone is released
        // A late block must be refused. It is much louder than the one fed to the next engine, so
        // if it slipped through, it would show up in that clip as samples near 29490 instead of
        // 8191.
        QVERIFY(!connecting->feed(std::vector<float>(1024, 0.9f)));

        // The next dictation holds only its own sound.
        m_input->setHoldStarts(false);
        QVERIFY(start());
        QVERIFY(m_recorder->isRecording());
        auto engine = m_input->lastEngine();
        // The abandoned engine must not be used again, even though its start has finished by now.
        QVERIFY(engine != connecting);
        QVERIFY(engine->feed(std::vector<float>(1024, 0.25f)));
        const QList<qint16> samples = samplesOf(pcmOf(m_recorder->stopRecording()));
        QCOMPARE(samples.size(), 1024);
        for (qint16 v : samples)
            QCOMPARE(v, qint16(0.25f * 32767));
    }

    void recordsAndReportsTheDeviceItOpened()
    {
        // The server's default is not one the sound system lists yet: the stream opens another.
        m_input->setDefaultInput("bluez_source.new_headset", true);
        m_input->setOpenedDevice("alsa_input.builtin");
        QVERIFY(start());
        auto engine = m_input->lastEngine();
        QCOMPARE(engine->deviceId(), QByteArray("alsa_input.builtin"));
        QCOMPARE(m_recorder->warmDeviceId(), QByteArray("alsa_input.builtin"));
        // Whether the input counts as Bluetooth follows the device that was really opened, not the
        // default that was asked for. That decides whether the engine is kept warm after the stop.
        QVERIFY(!m_recorder->isBluetoothInput());
        QVERIFY(hasLine(QStringLiteral(
            "Default input bluez_source.new_headset is not available; recording from alsa_input.builtin")));
        QVERIFY(engine->feed(std::vector<float>(1024, 0.5f)));
        QCOMPARE(pcmOf(m_recorder->stopRecording()).size(), 2048);
        QVERIFY(!m_recorder->audioEngine()); // not Bluetooth after all: released at once
    }

    void chunksNeverReachTheNextRecording()
    {
        // A capture thread feeds blocks all the time while recordings start and stop: each
        // recording's WAV holds exactly the chunks its own callback saw, whole.
        useBluetooth();
        // Guards streamed and current, which the callback uses on the capture thread while the
        // test reads and changes them on the main one.
        QMutex mutex;
        std::map<int, QByteArray> streamed;
        // Names the recording to which the callback credits a chunk. It is set to 0 before the
        // capture thread starts and moved on between a stop and the next start.
        int current = -1;
        int brokenChunks = 0;
        m_recorder->setOnAudioChunk([&](const QByteArray &chunk) {
            QMutexLocker lock(&mutex);
            brokenChunks += chunk.size() == 2048 ? 0 : 1;
            streamed[current] += chunk;
        });
        QVERIFY(start());
        auto engine = m_input->lastEngine();
        std::atomic_bool running { true };
        std::unique_ptr<QThread> capture(QThread::create([&] {
            int block = 0;
            while (running) {
                // The value changes from block to block, in a cycle of 50, so a block that is
                // lost, doubled or out of place makes the comparison of the bytes fail.
                engine->feed(std::vector<float>(1024, float(block % 50) / 100.0f));
                ++block;
                QThread::yieldCurrentThread();
            }
        }));
        {
            QMutexLocker lock(&mutex);
            current = 0;
        }
        capture->start();
        QList<QByteArray> clips;
        for (int i = 0; i < 20; ++i) {
            // Waiting for the first chunk makes sure that no clip is empty, as an empty one would
            // prove nothing.
            QTRY_VERIFY([&] {
                QMutexLocker lock(&mutex);
                return streamed[i].size() > 0;
            }());
            // Once the stop has returned, no chunk may come until the next start. One that did
            // would be credited to a recording whose clip is already closed, and the two would
            // differ.
            clips.append(pcmOf(m_recorder->stopRecording()));
            {
                QMutexLocker lock(&mutex);
                // This is the gap in which nothing records, so the number can change without a
                // chunk being credited to the wrong side.
                current = i + 1;
            }
            QVERIFY(start()); // the warm path: the same engine keeps delivering
            QCOMPARE(m_input->engines().size(), 1);
        }
        // The capture thread uses local variables of this test by reference, so it is told to end
        // and waited for before the results are compared.
        running = false;
        capture->wait();
        m_recorder->cancel();
        QCOMPARE(brokenChunks, 0);
        for (int i = 0; i < clips.size(); ++i) {
            QCOMPARE(clips[i].size() % 2048, 0);
            QCOMPARE(clips[i], streamed[i]);
        }
    }

    void warmUpBuildsAWarmEngineForBluetoothOnly()
    {
        m_recorder->warmUp();
        // A wired microphone gets no warm engine, and the call does not even write a log line.
        QCOMPARE(m_input->engines().size(), 0);
        QVERIFY(m_log.isEmpty());

        useBluetooth();
        auto engine = warmEngine();
        QVERIFY(engine);
        QVERIFY(hasLine(QStringLiteral("🎧 Warm engine ready (BT=true)")));
        QVERIFY(m_recorder->isBluetoothInput());
        QVERIFY(engine->isRunning());
        QCOMPARE(engine->tapFrames(), int(AudioRecorder::bufferSize));
        QVERIFY(!m_recorder->isWarmUpRunning());

        // Idle, the warm tap keeps nothing.
        engine->feedConstant(0.4f, 3);
        QTRY_VERIFY(!m_recorder->isWarmUpRunning());

        // A start takes the warm path and records from the next buffer.
        QVERIFY(start());
        QVERIFY(hasLine(QStringLiteral("▶️ Recording start (warm path, BT=true)")));
        QCOMPARE(m_input->engines().size(), 1);
        engine->feedConstant(0.4f, 2);
        // Five blocks were fed but the clip holds two: the three that came while the engine was
        // idle are left out.
        QCOMPARE(pcmOf(m_recorder->stopRecording()).size(), 2 * 1024 * 2);

        // Warm for the same device: nothing more happens, even after the throttle.
        m_clock->advance(6000);
        m_recorder->warmUp();
        QCOMPARE(m_input->engines().size(), 1);
    }

    void warmUpIsThrottled()
    {
        useBluetooth();
        // Three failures use up the attempts of one build, so the first warm-up fails as a whole.
        m_input->setStartFailures(3, busy);
        m_recorder->warmUp();
        QVERIFY(m_recorder->isWarmUpRunning());
        passRetryWaits(1);
        // 2 s after the first call: ignored.
        m_clock->advance(2000 - AudioRecorder::startRetryDelayMs);
        m_recorder->warmUp();
        QCOMPARE(m_input->engines().size(), 1);
        passRetryWaits(2);
        QTRY_VERIFY(!m_recorder->isWarmUpRunning());
        QVERIFY(hasLine(QStringLiteral("warmUp build failed: The device is busy")));
        // A failed Bluetooth build counts as one failure, however many attempts it took.
        QCOMPARE(m_recorder->consecutiveStartFailures(), 1);
        QVERIFY(!m_recorder->isWarm());

        // 6 s after the first call: another build, which starts and resets the count.
        m_input->setStartFailures(0, busy);
        // By now the clock stands at 2000 ms plus two retry waits, and the rest is added to reach
        // 6000.
        m_clock->advance(6000 - 2000 - 2 * AudioRecorder::startRetryDelayMs);
        m_recorder->warmUp();
        QCOMPARE(m_input->engines().size(), 2);
        QTRY_VERIFY(m_recorder->isWarm());
        QCOMPARE(m_recorder->consecutiveStartFailures(), 0);
    }

    void warmUpFollowsANewBluetoothDefault()
    {
        useBluetooth("bluez_source.first");
        auto first = warmEngine();
        QVERIFY(first);
        useBluetooth("bluez_source.second");
        // Five seconds after the first warm-up another one is let through; in warmUpIsThrottled
        // one after two seconds is not.
        m_clock->advance(5000);
        auto second = warmEngine();
        QVERIFY(second);
        QVERIFY(second != first);
        QVERIFY(!first->isRunning());
        QCOMPARE(m_recorder->warmDeviceId(), QByteArray("bluez_source.second"));
    }

    void keepAliveAfterABluetoothRecording()
    {
        useBluetooth();
        QVERIFY(start());
        QVERIFY(
            hasLine(QStringLiteral("▶️ Recording start (cold path, BT=true) — negotiating HFP…")));
        auto engine = m_input->lastEngine();
        m_recorder->stopRecording();
        QVERIFY(hasLine(QStringLiteral("BT: engine kept warm for 45s")));
        QVERIFY(m_recorder->isWarm());
        QVERIFY(engine->isRunning());

        // A start within 45 s takes the warm path and calls the cool-down off.
        m_clock->advance(30000);
        // The same engine goes on being used, so the headset does not have to connect again.
        QVERIFY(start());
        QVERIFY(hasLine(QStringLiteral("▶️ Recording start (warm path, BT=true)")));
        QVERIFY(!m_recorder->isCooldownPending());
        // Had the cool-down from the first stop stayed in force, it would have fallen due at 45 s,
        // in the middle of this recording.
        m_clock->advance(30000); // 60 s after the first stop: the recording goes on
        QVERIFY(m_recorder->isRecording());
        QVERIFY(engine->isRunning());
        QCOMPARE(countLines(QStringLiteral("🔵 Engine cooled")), 0);

        // 45 s after the last stop the engine is cooled.
        m_recorder->stopRecording();
        // One millisecond short of 45 s the engine must still run, and the next millisecond must
        // stop it. The time starts again at the last stop, not at the first.
        m_clock->advance(44999);
        QVERIFY(engine->isRunning());
        m_clock->advance(1);
        QVERIFY(hasLine(QStringLiteral("🔵 Engine cooled — BT may revert to A2DP")));
        QVERIFY(!engine->isRunning());
        QVERIFY(!m_recorder->isWarm());
        QVERIFY(!m_recorder->audioEngine());

        // The next start is cold again.
        QVERIFY(start());
        // The cooled engine is not started again; the recorder asks the input for a new one.
        QCOMPARE(m_input->engines().size(), 2);
        m_recorder->cancel();
    }

    void keepAliveOffReleasesTheMicrophone()
    {
        useBluetooth();
        // The setting is changed after the recorder was made, so the recorder has to look at the
        // current value and not at one from its construction.
        m_settings->setBluetoothKeepAlive(false);
        QVERIFY(start());
        auto engine = m_input->lastEngine();
        m_recorder->stopRecording();
        QVERIFY(hasLine(QStringLiteral("BT keep-alive off: engine stopped, mic released")));
        QVERIFY(!engine->isRunning());
        QVERIFY(!m_recorder->isWarm());
        // With the engine already gone, no cool-down may be left waiting.
        QCOMPARE(m_clock->pending(), 0);
    }

    void repeatedBluetoothFailuresSwitchKeepAliveOff()
    {
        useBluetooth();
        // This is set once for both starts, and each of them must use up its three attempts.
        m_input->setStartFailures(3, busy);
        for (int i = 0; i < 2; ++i) {
            auto outcome = beginStart();
            passRetryWaits(3);
            QTRY_VERIFY(outcome->done);
            QVERIFY(outcome->error);
        }
        // Two failed starts count as 2, not as the 6 attempts behind them. The second one in a row
        // is what switches keep-alive off.
        QCOMPARE(m_recorder->consecutiveStartFailures(), 2);
        QVERIFY(hasLine(QStringLiteral("BT start failed repeatedly — keep-alive disabled for 120s")));
        QVERIFY(hasLine(QStringLiteral("Warm monitoring stopped")));
        QVERIFY(!m_settings->bluetoothKeepAlive());
        // The change also reaches the stored settings, so it outlasts the 120 s for which warm-up
        // is blocked.
        QCOMPARE(m_defaults->value(QStringLiteral("bluetoothKeepAlive")), QJsonValue(false));

        // Warm-up stays blocked for 120 s.
        m_input->setStartFailures(0, busy);
        // The block counts from the second failure: after 119 s a warm-up is still refused, and
        // the 1 s added below makes it exactly 120 s, when it is allowed.
        m_clock->advance(119000);
        m_recorder->warmUp();
        QVERIFY(hasLine(QStringLiteral("Warm-up skipped — BT temporarily disabled after start failures")));
        // The two engines are those of the failed starts; the skipped warm-up asked for none.
        QCOMPARE(m_input->engines().size(), 2);
        m_clock->advance(1000);
        m_recorder->warmUp();
        QTRY_VERIFY(m_recorder->isWarm());
        QCOMPARE(m_recorder->consecutiveStartFailures(), 0);
    }

    void oneSuccessResetsTheFailureCount()
    {
        useBluetooth();
        m_input->setStartFailures(3, busy);
        auto failed = beginStart();
        passRetryWaits(3);
        QTRY_VERIFY(failed->done);
        QCOMPARE(m_recorder->consecutiveStartFailures(), 1);

        m_input->setStartFailures(0, busy);
        QVERIFY(start());
        QCOMPARE(m_recorder->consecutiveStartFailures(), 0);
        m_recorder->cancel();

        m_input->setStartFailures(3, busy);
        // A cancelled Bluetooth recording can leave a warm engine behind, and a start on that
        // would have no engine to start and so could not fail. Tearing it down forces a cold
        // start.
        m_recorder->teardownEngine();
        auto again = beginStart();
        passRetryWaits(3);
        QTRY_VERIFY(again->done);
        // A failure, a success and a failure give 1, so failures count only in a row, and
        // keep-alive stays on.
        QCOMPARE(m_recorder->consecutiveStartFailures(), 1);
        QVERIFY(m_settings->bluetoothKeepAlive());
    }

    void routeChanges_data()
    {
        QTest::addColumn<bool>("otherDevice");
        QTest::addRow("same device keeps the engine") << false;
        QTest::addRow("another device drops the warm engine") << true;
    }

    void routeChanges()
    {
        QFETCH(bool, otherDevice);
        useBluetooth();
        // The engine is warm but not recording, the state in which a change of route may drop it.
        auto engine = warmEngine();
        QVERIFY(engine);
        if (otherDevice)
            m_input->setDefaultInput("alsa_input.usb", false);
        // The fake reports a change whether or not the default moved, so the recorder has to
        // compare the devices itself.
        engine->emitConfigurationChange();
        QVERIFY(hasLine(QStringLiteral("🔄 Audio route changed — isRecording=false, isWarm=true")));
        QCOMPARE(
            hasLine(QStringLiteral("🔄 Warm route update on same device — keeping engine")), !otherDevice);
        QCOMPARE(engine->isRunning(), !otherDevice);
        QCOMPARE(m_recorder->isWarm(), !otherDevice);
        QCOMPARE(bool(m_recorder->audioEngine()), !otherDevice);
        // The Bluetooth flag stays as it was; no new warm-up starts.
        QVERIFY(m_recorder->isBluetoothInput());
        QCOMPARE(m_input->engines().size(), 1);
    }

    void routeChangeDuringARecordingKeepsTheEngine()
    {
        QVERIFY(start());
        auto engine = m_input->lastEngine();
        // The default moves away from the device in use, which would cost a warm engine its place,
        // but a running recording must not be cut off.
        m_input->setDefaultInput("alsa_input.usb", false);
        engine->emitConfigurationChange();
        QVERIFY(hasLine(QStringLiteral("⚠️ Route changed mid-recording — keeping active engine")));
        QVERIFY(engine->isRunning());
        // The blocks after the change must still reach the clip.
        engine->feedConstant(0.2f, 2);
        QCOMPARE(pcmOf(m_recorder->stopRecording()).size(), 2 * 1024 * 2);

        // The next recording on the changed route gets a new engine.
        QVERIFY(start());
        QCOMPARE(m_input->engines().size(), 2);
        QCOMPARE(m_input->lastEngine()->deviceId(), QByteArray("alsa_input.usb"));
        m_recorder->cancel();
    }

    void stopWarmMonitoring()
    {
        useBluetooth();
        auto engine = warmEngine();
        QVERIFY(engine);
        QVERIFY(start());
        // While a recording is running the call does nothing; the engine belongs to the recording.
        m_recorder->stopWarmMonitoring();
        QVERIFY(m_recorder->isRecording());
        QVERIFY(engine->isRunning());
        QVERIFY(!hasLine(QStringLiteral("Warm monitoring stopped")));
        // The cancel leaves the Bluetooth engine warm, which gives the next call something to
        // stop.
        m_recorder->cancel();

        m_recorder->stopWarmMonitoring();
        QVERIFY(hasLine(QStringLiteral("Warm monitoring stopped")));
        QVERIFY(!engine->isRunning());
        QVERIFY(!m_recorder->isWarm());
        QVERIFY(!m_recorder->isBluetoothInput());
        // Stopping by hand also calls off the cool-down, which would otherwise fire later for an
        // engine that is gone.
        QCOMPARE(m_clock->pending(), 0);
    }

    void propertiesNotifyOnlyOnChange()
    {
        QSignalSpy recording(m_recorder.get(), &AudioRecorder::isRecordingChanged);
        QSignalSpy level(m_recorder.get(), &AudioRecorder::audioLevelChanged);
        QVERIFY(start());
        m_input->lastEngine()->feedConstant(0.3f, 3);
        // The levels arrive through the event loop, so the test waits for them. Stopping earlier
        // could discard them and leave no change to count.
        QTRY_COMPARE(m_recorder->audioLevel(), 1.0f);
        m_recorder->stopRecording();
        // One signal for the start and one for the stop.
        QCOMPARE(recording.count(), 2);
        QCOMPARE(level.count(), 2); // to 1 once, back to 0 once
    }
};

// The recorder works with the fake input here, so a core application with an event loop is enough.
QTEST_GUILESS_MAIN(tst_AudioRecorder)
#include "tst_AudioRecorder.moc"
