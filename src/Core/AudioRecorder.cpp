/*
 * Records the default microphone as 16-bit mono chunks and returns them as a WAV. A start either
 * reuses a warm engine or opens a new one off the GUI thread, then a tap on the capture thread
 * converts each block and stores it in the shared TapState. Session numbers tie blocks and queued
 * callbacks to one recording, start serials let a stop end a start that is still connecting, and
 * engine generations make old cooldown timers harmless. After a stop, a Bluetooth engine may stay
 * running for a while so that the next start is quick; other engines are released immediately.
 */
#include "AudioRecorder.h"

#include "Core/AudioConverter.h"
#include "Core/AudioLevelMeter.h"
#include "Core/SettingsStore.h"
#include "Utils/Log.h"
#include "Utils/WavBuilder.h"

#include <QCoreApplication>
#include <QMutex>
#include <QPointer>
#include <QThreadPool>
#include <QtEndian>

#include <cmath>
#include <coroutine>

namespace {
const Logger logRecorder(u"AudioRecorder");

QString flag(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// An Error keeps its domain and code; for other exceptions just the text survives.
Error asError(const std::exception &e)
{
    if (const auto *error = dynamic_cast<const Error *>(&e))
        return *error;
    return Error::general(QString::fromUtf8(e.what()));
}

// Runs a blocking call on a pool thread; the awaiting coroutine resumes on the GUI thread with
// the call's error, if any. Opening a device can block for a while (a headset switching to
// its hands-free profile), and the GUI thread must never wait for that.
class OffThreadCall
{
public:
    explicit OffThreadCall(std::function<void()> fn)
        : m_fn(std::move(fn))
    { }
    bool await_ready() const { return false; }
    // The lambda uses `this`, which stays valid because the awaiter lives in the suspended
    // coroutine's frame until the resume. m_error is written before the resume is queued and read
    // after it, so it needs no lock.
    void await_suspend(std::coroutine_handle<> handle)
    {
        QThreadPool::globalInstance()->start([this, handle] {
            try {
                m_fn();
            } catch (const std::exception &e) {
                m_error = asError(e);
            } catch (...) {
                // Catching everything matters: an exception leaving here would skip the resume
                // below, and the coroutine would wait forever.
                m_error = Error::general(QStringLiteral("Unknown audio engine failure"));
            }
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
        });
    }
    std::optional<Error> await_resume() { return std::move(m_error); }

private:
    std::function<void()> m_fn;
    std::optional<Error> m_error;
};
} // namespace

namespace AudioRecorderError {
Error make(Code code)
{
    switch (code) {
    case formatError:
        return Error(Error::Domain::Audio, formatError, QStringLiteral("Failed to create audio format"));
    case converterError:
        return Error(
            Error::Domain::Audio, converterError, QStringLiteral("Failed to create audio converter"));
    }
    // Reached for a value outside the two cases above; the code is kept and the text is empty.
    return Error(Error::Domain::Audio, code, QString());
}
} // namespace AudioRecorderError

// What the capture thread shares with the GUI thread. Every field is guarded by the mutex; the
// chunk callback is called under it, so a chunk is either part of the recording that was
// running when it was made or dropped, and never reaches the next recording.
struct AudioRecorder::TapState
{
    QMutex mutex;
    AudioRecorder *owner = nullptr; // cleared when the recorder goes away
    bool recording = false;
    quint64 session = 0; // raised at every start
    QList<QByteArray> chunks;
    AudioLevelMeter meter;
    bool firstBufferFired = false;
    FirstBufferCallback onFirstBuffer;
    ChunkCallback onAudioChunk;
};

// One recording tap's own converter; used on the capture thread only.
struct AudioRecorder::TapContext
{
    explicit TapContext(AudioConverter c)
        : converter(std::move(c))
    { }
    AudioConverter converter;
    // Sessions of real recordings start at 1, so the first kept block always finds a difference
    // and resets the converter.
    quint64 session = 0;
    std::vector<float> output;
};

AudioRecorder::AudioRecorder(AudioInput &input, Clock &clock, SettingsStore &settings, QObject *parent)
    : QObject(parent)
    , m_input(input)
    , m_clock(clock)
    , m_settings(settings)
    , m_alive(std::make_shared<bool>(true))
    , m_tap(std::make_shared<TapState>())
{
    m_tap->owner = this;
}

AudioRecorder::~AudioRecorder()
{
    {
        // Taking the mutex waits for a capture block that is just being stored. Once the owner is
        // cleared, later blocks are dropped and none can queue a call to this object. Suspended
        // coroutines learn of the destruction through m_alive, which they hold a share of.
        QMutexLocker lock(&m_tap->mutex);
        m_tap->owner = nullptr;
        m_tap->recording = false;
    }
    *m_alive = false;
    m_cooldownTask.cancel();
    if (m_warmUpTask)
        m_warmUpTask->token.cancel();
    if (m_audioEngine) {
        QObject::disconnect(m_audioEngine.get(), nullptr, this, nullptr);
        m_audioEngine->removeTap();
        m_audioEngine->stop();
    }
}

// The callback runs on the capture thread with the mutex held. It must be quick and must not call
// back into methods that lock the same mutex, such as this one or stopRecording(), since QMutex is
// not recursive by default.
void AudioRecorder::setOnAudioChunk(ChunkCallback callback)
{
    QMutexLocker lock(&m_tap->mutex);
    m_tap->onAudioChunk = std::move(callback);
}

void AudioRecorder::setOnAudioLevel(LevelCallback callback)
{
    // No lock here: this callback is read in deliverLevel(), which runs on the recorder's own
    // thread.
    m_onAudioLevel = std::move(callback);
}

// Good for one recording: it is moved out at the first block and dropped at a stop or cancel, so
// it has to be set again before each start.
void AudioRecorder::setOnFirstBuffer(FirstBufferCallback callback)
{
    QMutexLocker lock(&m_tap->mutex);
    m_tap->onFirstBuffer = std::move(callback);
}

bool AudioRecorder::currentInputIsBluetooth() const
{
    const QByteArray device = m_input.defaultInputDeviceId();
    return !device.isEmpty() && m_input.isBluetooth(device);
}

// The running check is needed besides the flag, because m_isWarm records what was last set here
// and not whether the engine is still going.
bool AudioRecorder::isWarmFor(const QByteArray &deviceId) const
{
    return m_audioEngine && m_audioEngine->isRunning() && m_isWarm && m_warmDeviceId == deviceId;
}

QCoro::Task<void> AudioRecorder::startRecording()
{
    if (m_isRecording)
        co_return;
    // A cooldown scheduled under the previous number will find a mismatch and leave the engine
    // alone.
    ++m_engineGeneration;
    m_cooldownTask.cancel();
    m_cooldownTask = {};
    const QByteArray deviceId = m_input.defaultInputDeviceId();

    if (isWarmFor(deviceId)) {
        logRecorder(QStringLiteral("▶️ Recording start (warm path, BT=") + flag(m_isBluetoothInput)
            + QStringLiteral(")"));
        // The tap of a warm engine is already installed and has been dropping its blocks, so
        // switching the recording flag is all it takes.
        beginKeepingBuffers();
        co_return;
    }

    teardownEngineSilently();
    // A stop or cancel from here on ends this start: it must not begin recording afterwards.
    const quint64 startSerial = ++m_startSerial;
    // While this equals m_startSerial, a start is pending and has not been stopped; cancel()
    // relies on that comparison.
    m_connectingSerial = startSerial;
    std::shared_ptr<AudioEngine> engine = m_input.makeEngine();
    // The stream may open another device than the server's default (one the sound system does
    // not list yet): what is recorded, and reported, is the device it opened.
    const QByteArray opened = engine->deviceId();
    if (!opened.isEmpty() && opened != deviceId)
        logRecorder(QStringLiteral("Default input ") + QString::fromUtf8(deviceId)
            + QStringLiteral(" is not available; recording from ") + QString::fromUtf8(opened));
    setBluetoothInput(
        opened.isEmpty() || opened == deviceId ? currentInputIsBluetooth() : m_input.isBluetooth(opened));
    // isWarmFor() compares this with the default input. An engine that opened a substitute device
    // is therefore not reused as warm while the default is still reported as the other one.
    m_warmDeviceId = opened.isEmpty() ? deviceId : opened;
    // Only a Bluetooth headset negotiates its hands-free profile before it records.
    logRecorder(QStringLiteral("▶️ Recording start (cold path, BT=") + flag(m_isBluetoothInput)
        + (m_isBluetoothInput ? QStringLiteral(") — negotiating HFP…") : QStringLiteral(")")));
    // Published before the first suspension, so that a teardown during connecting can find this
    // engine and stop it.
    m_audioEngine = engine;
    const AudioInputFormat hardware = engine->inputFormat();
    // Written as a negation so that a NaN rate is refused as well as zero or a negative one.
    if (!(hardware.sampleRate > 0)) {
        // Nothing was started; an engine left behind would block a later warm-up's adoption.
        m_audioEngine.reset();
        throw AudioRecorderError::make(AudioRecorderError::formatError);
    }
    // A stream with a tap is what lets the engine start; this one keeps nothing.
    engine->installTap(probeBufferSize, [](const AudioTapBuffer &) {});

    const auto alive = m_alive;
    // The error is kept for later, because what to do with it depends on whether the recorder
    // still exists and whether this start is still wanted.
    std::optional<Error> failure;
    try {
        QCoro::Task<void> starting = startEngineWithRetry(engine);
        co_await starting;
    } catch (const Error &error) {
        failure = error;
    }
    // The recorder may have been destroyed during the await. The local copy of the flag is the
    // only thing that may be looked at before this check.
    if (!*alive)
        co_return;
    // A newer start may have written its own serial here by now, and that one must stay.
    if (m_connectingSerial == startSerial)
        m_connectingSerial = 0;
    const bool ended = startSerial != m_startSerial;
    if (ended) {
        // Stopped or cancelled while the device was connecting: the start ends here, and its
        // engine (unless something newer replaced it already) lets the microphone go.
        logRecorder(QStringLiteral("Start ended by a stop or cancel while the input was connecting"));
        if (m_audioEngine == engine)
            teardownEngineSilently();
        else
            engine->stop();
        if (failure)
            recordStartFailureIfBluetooth();
        co_return;
    }
    if (failure) {
        // This can already tear the engine down through stopWarmMonitoring(); m_audioEngine then
        // no longer matches and the else branch below runs.
        recordStartFailureIfBluetooth();
        // Only this start's own engine: a start or warm-up that replaced it keeps its engine.
        if (m_audioEngine == engine)
            teardownEngineSilently();
        else
            engine->stop();
        throw *failure;
    }
    m_consecutiveStartFailures = 0;
    if (m_audioEngine != engine)
        co_return;

    const AudioInputFormat started = engine->inputFormat();
    logRecorder(QStringLiteral("▶️ Engine started. Format: ")
        + QString::number(qint64(started.sampleRate)) + QStringLiteral("Hz ")
        + QString::number(started.channels) + QStringLiteral("ch (was ")
        + QString::number(qint64(hardware.sampleRate)) + QStringLiteral("Hz)"));
    engine->removeTap();
    // Recording is switched on before the real tap goes in, so the first block it delivers is
    // kept. If the tap cannot be set up, the catch block below takes this back.
    beginKeepingBuffers();
    try {
        setupRecordingTap(engine);
    } catch (const Error &) {
        endKeepingBuffers(nullptr);
        setRecording(false);
        teardownEngineSilently();
        throw;
    }
    // Watched from here on, so route changes reported while the device was still connecting do not
    // reach the handler.
    watchConfiguration(engine.get());
}

// Tries to start the engine up to maxStartAttempts times. The engine is taken by value, so the
// coroutine and the pool call both keep it alive even if the recorder drops it meanwhile. A
// destroyed recorder surfaces as a cancelled error, which callers must tell apart by checking
// their own alive flag.
QCoro::Task<void> AudioRecorder::startEngineWithRetry(std::shared_ptr<AudioEngine> engine)
{
    const auto alive = m_alive;
    Clock &clock = m_clock;
    int failed = 0;
    for (;;) {
        // Awaiters are named: GCC 12 destroys some temporaries of a co_await expression twice.
        OffThreadCall call([engine] { engine->start(); });
        std::optional<Error> error = co_await call;
        if (!*alive)
            throw Error::cancelled();
        if (!error) {
            if (failed > 0)
                logRecorder(QStringLiteral("✅ eng.start() succeeded on retry ") + QString::number(failed));
            co_return;
        }
        ++failed;
        logRecorder(QStringLiteral("⚠️ eng.start() attempt ") + QString::number(failed)
            + QStringLiteral(" failed: ") + error->description());
        // The token is a fresh one that nobody else holds, so a stop does not shorten the pause;
        // the caller notices the stop afterwards. The pause also follows the last failure: with a
        // limit of 2 there would be two starts and two pauses before the error is thrown.
        SleepAwaiter pause(clock, startRetryDelayMs, CancelToken());
        co_await std::move(pause);
        if (!*alive)
            throw Error::cancelled();
        if (failed >= maxStartAttempts)
            throw *error;
    }
}

void AudioRecorder::setupRecordingTap(const std::shared_ptr<AudioEngine> &engine)
{
    // Read again after the start, because the device may have changed its rate while connecting
    // and the converter must match what the tap will deliver.
    const AudioInputFormat format = engine->inputFormat();
    if (!(format.sampleRate > 0))
        throw AudioRecorderError::make(AudioRecorderError::formatError);
    AudioConverter converter(format.sampleRate, format.channels);
    if (!converter.isValid())
        throw AudioRecorderError::make(AudioRecorderError::converterError);
    auto context = std::make_shared<TapContext>(std::move(converter));
    // The engine's tap holds the state weakly, so a tap that outlives the recorder finds nothing
    // and does nothing. The converter context belongs to the tap alone, and a new tap gets a new
    // one.
    std::weak_ptr<TapState> weakState = m_tap;
    engine->installTap(int(bufferSize), [weakState, context](const AudioTapBuffer &buffer) {
        if (const auto state = weakState.lock())
            processTapBuffer(state, *context, buffer);
    });
}

// Runs on the capture thread in three steps: note the session under the lock, convert without it,
// then lock again to store. Converting outside the lock keeps the GUI thread from waiting for the
// filter when it stops or starts a recording, and is the reason the session has to be checked a
// second time.
void AudioRecorder::processTapBuffer(
    const std::shared_ptr<TapState> &state, TapContext &context, const AudioTapBuffer &buffer)
{
    quint64 session;
    {
        QMutexLocker lock(&state->mutex);
        if (!state->recording || !state->owner)
            return;
        session = state->session;
    }
    // The converter continues one stream per recording; a new recording starts it afresh.
    if (context.session != session) {
        context.converter.reset();
        context.session = session;
    }
    // The converter is built for one rate and channel count, so a block in another format is
    // dropped instead of being converted at the wrong speed.
    if (buffer.channels != context.converter.channels() || buffer.sampleRate != context.converter.inputRate())
        return;
    context.converter.convert(buffer.samples, buffer.frames, context.output);
    // A very short block may complete no output sample. At 48 kHz one falls on every third input
    // frame, so a block of one frame can come out empty.
    if (context.output.empty())
        return;
    const QByteArray chunk = float32ToInt16(context.output.data(), qsizetype(context.output.size()));
    const float rms = AudioLevelMeter::rms(context.output.data(), int(context.output.size()));

    QMutexLocker lock(&state->mutex);
    // Stopped, or already the next recording, while this block was converted: drop it.
    if (!state->recording || state->session != session || !state->owner)
        return;
    // The pointer stays valid while the mutex is held, as the destructor needs the same mutex to
    // clear it. The queued calls below use the owner as context, so Qt discards them if it is
    // destroyed before they run.
    AudioRecorder *owner = state->owner;
    if (!state->firstBufferFired) {
        state->firstBufferFired = true;
        FirstBufferCallback callback = std::move(state->onFirstBuffer);
        state->onFirstBuffer = nullptr;
        QMetaObject::invokeMethod(
            owner,
            [owner, session, callback = std::move(callback)]() mutable {
                owner->deliverFirstBuffer(session, std::move(callback));
            },
            Qt::QueuedConnection);
    }
    const float level = state->meter.pushRms(rms);
    QMetaObject::invokeMethod(
        owner, [owner, session, level] { owner->deliverLevel(session, level); }, Qt::QueuedConnection);
    // Storing and reporting happen under one lock, so the callback sees the same chunks in the
    // same order as stopRecording() joins.
    state->chunks.append(chunk);
    if (state->onAudioChunk)
        state->onAudioChunk(chunk);
}

// The recording may have ended between queueing and delivery, hence another session check. The
// lock is released before the callback runs, so the callback may stop the recording or set new
// callbacks.
void AudioRecorder::deliverFirstBuffer(quint64 session, FirstBufferCallback callback)
{
    {
        QMutexLocker lock(&m_tap->mutex);
        if (!m_tap->recording || m_tap->session != session)
            return;
    }
    if (callback)
        callback();
}

void AudioRecorder::deliverLevel(quint64 session, float level)
{
    {
        // A level of a recording that has ended would undo the stop's reset to 0.
        QMutexLocker lock(&m_tap->mutex);
        if (!m_tap->recording || m_tap->session != session)
            return;
    }
    setAudioLevel(level);
    // Called for each level delivered, even when the value is unchanged and setAudioLevel() emits
    // nothing.
    if (m_onAudioLevel)
        m_onAudioLevel(m_audioLevel);
}

QByteArray AudioRecorder::float32ToInt16(const float *samples, qsizetype count)
{
    QByteArray out;
    if (!samples || count <= 0)
        return out;
    out.resize(count * 2);
    char *dst = out.data();
    for (qsizetype i = 0; i < count; ++i) {
        const float v = samples[i];
        // Values are clamped to -1...1 and the fraction is cut off: 0.5 gives 16383, -2 gives
        // -32767. A NaN fails the comparison and becomes 32767, which keeps the integer conversion
        // defined.
        const float scaled = v < 1.0f ? std::max(v, -1.0f) * 32767.0f : 32767.0f;
        qToLittleEndian(qint16(scaled), dst + i * 2);
    }
    return out;
}

// The new session number and the recording flag change under one lock, so the capture thread sees
// both or neither. The signal is emitted after the lock is released, because a slot may call
// methods that take it.
void AudioRecorder::beginKeepingBuffers()
{
    {
        QMutexLocker lock(&m_tap->mutex);
        m_tap->chunks.clear();
        m_tap->meter.reset();
        m_tap->firstBufferFired = false;
        ++m_tap->session;
        m_tap->recording = true;
    }
    setRecording(true);
}

void AudioRecorder::endKeepingBuffers(QList<QByteArray> *chunks)
{
    QMutexLocker lock(&m_tap->mutex);
    m_tap->onFirstBuffer = nullptr;
    m_tap->recording = false;
    // Swapping hands the chunks over without copying while the capture thread may be waiting. With
    // a null pointer they are simply discarded by the clear below.
    if (chunks)
        chunks->swap(m_tap->chunks);
    m_tap->chunks.clear();
}

// Keeping ends first, so no block can be added while the chunks are joined. With nothing recorded
// the result is a WAV built from empty data. The engine is then cooled down or released, whether
// or not a recording was running.
QByteArray AudioRecorder::stopRecording()
{
    ++m_startSerial; // a start still connecting ends without recording
    QList<QByteArray> chunks;
    endKeepingBuffers(&chunks);
    setRecording(false);
    setAudioLevel(0);
    qsizetype total = 0;
    for (const QByteArray &chunk : std::as_const(chunks))
        total += chunk.size();
    QByteArray pcm;
    pcm.reserve(total);
    for (const QByteArray &chunk : std::as_const(chunks))
        pcm.append(chunk);
    logRecorder(QStringLiteral("⏹ Recording stopped — ") + QString::number(chunks.size())
        + QStringLiteral(" chunks captured"));
    scheduleCooldownOrTeardown();
    return WavBuilder::build(pcm, quint32(sampleRate), 1, 16);
}

// Ends things as stopRecording() does but throws the chunks away. The active flag has to be worked
// out before the serial is raised, since raising it makes a pending start look ended.
void AudioRecorder::cancel()
{
    // An Esc with nothing recording or starting cancels nothing, and says nothing.
    const bool active = m_isRecording || (m_connectingSerial != 0 && m_connectingSerial == m_startSerial);
    ++m_startSerial; // a start still connecting ends without recording
    endKeepingBuffers(nullptr);
    setRecording(false);
    setAudioLevel(0);
    if (active)
        logRecorder(QStringLiteral("✕ Recording cancelled"));
    scheduleCooldownOrTeardown();
}

// Releases the engine and cancels a running warm-up and cooldown; it works with no engine too. The
// raised generation also disarms a cooldown that was already on its way.
void AudioRecorder::teardownEngineSilently()
{
    ++m_engineGeneration;
    m_cooldownTask.cancel();
    m_cooldownTask = {};
    if (m_warmUpTask) {
        m_warmUpTask->token.cancel();
        m_warmUpTask.reset();
    }
    if (m_audioEngine) {
        // The member is emptied before the engine is stopped, so anything that runs during the
        // stop finds no current engine. The local share keeps the object alive until the end of
        // the block.
        const std::shared_ptr<AudioEngine> engine = std::move(m_audioEngine);
        m_audioEngine.reset();
        QObject::disconnect(engine.get(), nullptr, this, nullptr);
        engine->removeTap();
        engine->stop();
    }
    setWarm(false);
    m_warmDeviceId.clear();
}

void AudioRecorder::teardownEngine()
{
    teardownEngineSilently();
    logRecorder(QStringLiteral("Engine torn down"));
}

// Opens a Bluetooth input ahead of time so that the next recording can take the warm path. The
// checks go through reasons to do nothing; the throttle time is noted after all of them have
// passed, so a skipped call does not delay the next one.
void AudioRecorder::warmUp()
{
    if (m_isRecording)
        return;
    const qint64 now = m_clock.monotonicMs();
    if (m_bluetoothWarmDisabledUntilMs && now < *m_bluetoothWarmDisabledUntilMs) {
        logRecorder(QStringLiteral("Warm-up skipped — BT temporarily disabled after start failures"));
        return;
    }
    if (m_lastWarmUpAttemptAtMs && now - *m_lastWarmUpAttemptAtMs < warmUpThrottleIntervalMs)
        return;
    if (isWarmFor(m_input.defaultInputDeviceId()))
        return;
    if (m_warmUpTask)
        return;
    if (!currentInputIsBluetooth())
        return;

    m_lastWarmUpAttemptAtMs = now;
    // Has to come before the new task is stored, because the teardown cancels and clears whatever
    // is in that slot.
    teardownEngineSilently();
    const quint64 id = ++m_nextWarmUpId;
    CancelToken token;
    m_warmUpTask = WarmUpTask { id, token };
    // The values are passed as parameters, not captured: the lambda object is gone once this
    // statement ends, while parameters are kept in the coroutine frame. The task slot is filled
    // beforehand because the coroutine starts running at once and may finish without suspending.
    [](QPointer<AudioRecorder> self, quint64 id, CancelToken token) -> QCoro::Task<void> {
        QCoro::Task<void> build = self->buildWarmEngine(token);
        co_await build;
        // A later warm-up may own the slot by now; only this build's entry is cleared.
        if (self && self->m_warmUpTask && self->m_warmUpTask->id == id)
            self->m_warmUpTask.reset();
    }(QPointer<AudioRecorder>(this), id, token);
}

// Builds the engine in a local variable and makes it current once it runs, so a recording started
// in the meantime can proceed with its own engine. After the await, members may be used only if
// the alive flag is still true.
QCoro::Task<void> AudioRecorder::buildWarmEngine(CancelToken token)
{
    if (token.isCancelled())
        co_return;
    const auto alive = m_alive;
    const QByteArray deviceId = m_input.defaultInputDeviceId();
    std::shared_ptr<AudioEngine> engine = m_input.makeEngine();
    if (!(engine->inputFormat().sampleRate > 0))
        co_return;
    engine->installTap(probeBufferSize, [](const AudioTapBuffer &) {});

    std::optional<Error> failure;
    try {
        QCoro::Task<void> starting = startEngineWithRetry(engine);
        co_await starting;
    } catch (const Error &error) {
        failure = error;
    }
    if (failure) {
        if (*alive)
            logRecorder(QStringLiteral("warmUp build failed: ") + failure->description());
        // These two calls touch just the local engine, so they are made even when the recorder is
        // gone.
        engine->removeTap();
        engine->stop();
        if (*alive)
            recordStartFailureIfBluetooth();
        co_return;
    }
    if (!*alive) {
        engine->removeTap();
        engine->stop();
        co_return;
    }
    if (m_consecutiveStartFailures != 0)
        m_consecutiveStartFailures = 0;
    // Either a teardown withdrew this warm-up or another engine has taken its place. The device
    // did start, though, so the failure count above is cleared first.
    if (token.isCancelled() || m_audioEngine) {
        engine->removeTap();
        engine->stop();
        co_return;
    }

    engine->removeTap();
    ++m_engineGeneration;
    m_audioEngine = engine;
    const QByteArray opened = engine->deviceId();
    setBluetoothInput(
        opened.isEmpty() || opened == deviceId ? currentInputIsBluetooth() : m_input.isBluetooth(opened));
    m_warmDeviceId = opened.isEmpty() ? deviceId : opened;
    try {
        // The real recording tap is installed already; its blocks are dropped until a recording
        // begins.
        setupRecordingTap(engine);
    } catch (const Error &error) {
        logRecorder(QStringLiteral("warmUp tap setup failed: ") + error.description());
        engine->stop();
        m_audioEngine.reset();
        co_return;
    }
    watchConfiguration(engine.get());
    setWarm(true);
    logRecorder(QStringLiteral("🎧 Warm engine ready (BT=") + flag(m_isBluetoothInput) + QStringLiteral(")"));
}

void AudioRecorder::scheduleCooldownOrTeardown()
{
    if (!m_isBluetoothInput) {
        teardownEngineSilently();
        logRecorder(QStringLiteral("Non-BT: engine stopped, mic released"));
        return;
    }
    m_cooldownTask.cancel();
    m_cooldownTask = {};
    // An engine from a cold start has not been marked warm yet. The mark depends on it still
    // running, and a teardown below removes it again.
    setWarm(m_audioEngine && m_audioEngine->isRunning());
    if (!m_settings.bluetoothKeepAlive()) {
        teardownEngineSilently();
        logRecorder(QStringLiteral("BT keep-alive off: engine stopped, mic released"));
        return;
    }
    // Captured by value: a cooldown scheduled at generation 7 does nothing if a new start has
    // raised the number to 8.
    const int generation = m_engineGeneration;
    m_cooldownTask
        = m_clock.schedule(bluetoothKeepAliveDurationMs, this, [this, generation] { coolDown(generation); });
    logRecorder(QStringLiteral("BT: engine kept warm for ")
        + QString::number(bluetoothKeepAliveDurationMs / 1000) + QStringLiteral("s"));
}

// Without an expected generation the comparison is skipped and the engine is cooled unless a
// recording is running.
void AudioRecorder::coolDown(std::optional<int> expectedGeneration)
{
    if (expectedGeneration && *expectedGeneration != m_engineGeneration) {
        logRecorder(QStringLiteral("Cooldown skipped — engine generation changed"));
        return;
    }
    if (m_isRecording)
        return;
    teardownEngineSilently();
    logRecorder(QStringLiteral("🔵 Engine cooled — BT may revert to A2DP"));
}

void AudioRecorder::recordStartFailureIfBluetooth()
{
    // The default input may have changed since the failed attempt, so either sign of Bluetooth
    // counts.
    if (!currentInputIsBluetooth() && !m_isBluetoothInput)
        return;
    ++m_consecutiveStartFailures;
    // The count is cleared by a successful start and not here, so each further failure moves the
    // end of the pause forward.
    if (m_consecutiveStartFailures >= 2) {
        m_bluetoothWarmDisabledUntilMs = m_clock.monotonicMs() + bluetoothFailureBackoffMs;
        m_settings.setBluetoothKeepAlive(false);
        stopWarmMonitoring();
        logRecorder(QStringLiteral("BT start failed repeatedly — keep-alive disabled for ")
            + QString::number(bluetoothFailureBackoffMs / 1000) + QStringLiteral("s"));
    }
}

void AudioRecorder::stopWarmMonitoring()
{
    if (m_isRecording)
        return;
    teardownEngineSilently();
    setBluetoothInput(false);
    setAudioLevel(0);
    logRecorder(QStringLiteral("Warm monitoring stopped"));
}

void AudioRecorder::watchConfiguration(AudioEngine *engine)
{
    // Drops any earlier connection first, so that watching the same engine twice does not handle a
    // change twice.
    QObject::disconnect(engine, nullptr, this, nullptr);
    connect(engine, &AudioEngine::configurationChanged, this,
        [this, engine] { handleEngineConfigChange(engine); });
}

void AudioRecorder::handleEngineConfigChange(AudioEngine *engine)
{
    logRecorder(QStringLiteral("🔄 Audio route changed — isRecording=") + flag(m_isRecording)
        + QStringLiteral(", isWarm=") + flag(m_isWarm));
    if (m_isRecording) {
        logRecorder(QStringLiteral("⚠️ Route changed mid-recording — keeping active engine"));
        return;
    }
    // With no recording running, the engine is kept only if it is warm, current and on the default
    // device. Otherwise it is released, and the next start takes the cold path.
    const QByteArray deviceId = m_input.defaultInputDeviceId();
    if (m_isWarm && m_warmDeviceId == deviceId && engine == m_audioEngine.get()) {
        logRecorder(QStringLiteral("🔄 Warm route update on same device — keeping engine"));
        return;
    }
    // Keep the engine alive until this handler is done with it.
    std::shared_ptr<AudioEngine> held;
    if (engine && engine == m_audioEngine.get())
        held = m_audioEngine;
    if (engine) {
        QObject::disconnect(engine, nullptr, this, nullptr);
        engine->removeTap();
        engine->stop();
    }
    if (held)
        m_audioEngine.reset();
    setWarm(false);
    m_warmDeviceId.clear();
    m_cooldownTask.cancel();
    m_cooldownTask = {};
}

// This and the setters below store the value before emitting, so a slot reads the new state, and
// an unchanged value emits nothing.
void AudioRecorder::setRecording(bool value)
{
    if (m_isRecording == value)
        return;
    m_isRecording = value;
    Q_EMIT isRecordingChanged();
}

void AudioRecorder::setAudioLevel(float value)
{
    if (m_audioLevel == value)
        return;
    m_audioLevel = value;
    Q_EMIT audioLevelChanged();
}

void AudioRecorder::setBluetoothInput(bool value)
{
    if (m_isBluetoothInput == value)
        return;
    m_isBluetoothInput = value;
    Q_EMIT isBluetoothInputChanged();
}

// When keep-alive is off, stopping a Bluetooth recording after a cold start can set this to true
// and straight back to false, so listeners may see both changes.
void AudioRecorder::setWarm(bool value)
{
    if (m_isWarm == value)
        return;
    m_isWarm = value;
    Q_EMIT isWarmChanged();
}
