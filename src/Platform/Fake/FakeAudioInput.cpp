/*
 * Simulates a sound server and its capture streams without audio hardware. The server half holds
 * scripted device ids, format and start behaviour and copies them into a stream when makeEngine()
 * creates it, so later changes reach only later streams. After that the stream is steered
 * directly: start() succeeds, waits or throws as told, and feed() pushes blocks to the installed
 * tap. Methods lock their own object's mutex, which lets one thread inspect or release a stream
 * while another is inside start().
 */
#include "FakeAudioInput.h"

FakeAudioEngine::FakeAudioEngine(QByteArray deviceId, AudioInputFormat format)
    : m_deviceId(std::move(deviceId))
    , m_format(format)
{ }

AudioInputFormat FakeAudioEngine::inputFormat() const
{
    QMutexLocker lock(&m_mutex);
    return m_format;
}

void FakeAudioEngine::setInputFormat(AudioInputFormat format)
{
    QMutexLocker lock(&m_mutex);
    m_format = format;
}

void FakeAudioEngine::installTap(int frames, Tap tap)
{
    QMutexLocker lock(&m_mutex);
    m_tap = std::move(tap);
    m_tapFrames = frames;
    ++m_tapInstalls;
}

void FakeAudioEngine::removeTap()
{
    QMutexLocker lock(&m_mutex);
    m_tap = nullptr;
    m_tapFrames = 0;
}

void FakeAudioEngine::start()
{
    QMutexLocker lock(&m_mutex);
    ++m_startAttempts;
    // The wait gives up the mutex while it sleeps, so release() and isStartWaiting() can get in
    // from another thread. The loop tests m_holding again because a wake-up alone does not prove
    // the hold has ended.
    if (m_holding) {
        m_waiting = true;
        while (m_holding)
            m_released.wait(&m_mutex);
        m_waiting = false;
    }
    // Checked after the hold, so failStarts() called while a start is waiting still affects that
    // start. With a count of 2, two starts throw without setting m_running and the third one runs.
    if (m_failuresLeft > 0) {
        --m_failuresLeft;
        throw m_failure;
    }
    m_running = true;
}

void FakeAudioEngine::stop()
{
    QMutexLocker lock(&m_mutex);
    m_running = false;
    ++m_stopCount;
}

bool FakeAudioEngine::isRunning() const
{
    QMutexLocker lock(&m_mutex);
    return m_running;
}

void FakeAudioEngine::failStarts(int count, const Error &error)
{
    QMutexLocker lock(&m_mutex);
    m_failuresLeft = count;
    m_failure = error;
}

void FakeAudioEngine::holdStarts()
{
    QMutexLocker lock(&m_mutex);
    m_holding = true;
}

void FakeAudioEngine::release()
{
    QMutexLocker lock(&m_mutex);
    m_holding = false;
    m_released.wakeAll();
}

bool FakeAudioEngine::isStartWaiting() const
{
    QMutexLocker lock(&m_mutex);
    return m_waiting;
}

bool FakeAudioEngine::feed(const std::vector<float> &samples)
{
    Tap tap;
    AudioTapBuffer buffer;
    {
        QMutexLocker lock(&m_mutex);
        // Refusing zero channels here also protects the division below.
        if (!m_tap || !m_running || m_format.channels <= 0)
            return false;
        // The copy keeps the callable alive if removeTap() runs before or during the call.
        tap = m_tap;
        // Points into the caller's vector, so the tap may read the samples only until it returns.
        buffer.samples = samples.data();
        buffer.channels = m_format.channels;
        // Integer division drops an incomplete last frame: 5 samples on 2 channels make 2 frames.
        buffer.frames = int(samples.size()) / m_format.channels;
        buffer.sampleRate = m_format.sampleRate;
    }
    // Called outside the lock, as a real capture thread calls its tap while the recorder may
    // be stopping the stream.
    tap(buffer);
    return true;
}

void FakeAudioEngine::feedConstant(float value, int blocks)
{
    int frames;
    int channels;
    {
        QMutexLocker lock(&m_mutex);
        // The lock must be released before the loop, since feed() takes the same mutex. A tap of
        // 512 frames on 2 channels gives blocks of 1024 samples.
        frames = m_tapFrames > 0 ? m_tapFrames : 1024;
        channels = qMax(1, m_format.channels);
    }
    const std::vector<float> samples(size_t(frames) * size_t(channels), value);
    for (int i = 0; i < blocks; ++i)
        feed(samples);
}

int FakeAudioEngine::startAttempts() const
{
    QMutexLocker lock(&m_mutex);
    return m_startAttempts;
}

int FakeAudioEngine::stopCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_stopCount;
}

bool FakeAudioEngine::hasTap() const
{
    QMutexLocker lock(&m_mutex);
    return bool(m_tap);
}

int FakeAudioEngine::tapFrames() const
{
    QMutexLocker lock(&m_mutex);
    return m_tapFrames;
}

int FakeAudioEngine::tapInstalls() const
{
    QMutexLocker lock(&m_mutex);
    return m_tapInstalls;
}

QByteArray FakeAudioInput::defaultInputDeviceId() const
{
    QMutexLocker lock(&m_mutex);
    return m_default;
}

bool FakeAudioInput::isBluetooth(const QByteArray &deviceId) const
{
    QMutexLocker lock(&m_mutex);
    // An empty id means no device, so it is never Bluetooth, even if a setter put it in the set.
    return !deviceId.isEmpty() && m_bluetooth.contains(deviceId);
}

std::shared_ptr<AudioEngine> FakeAudioInput::makeEngine()
{
    QMutexLocker lock(&m_mutex);
    auto engine = std::make_shared<FakeAudioEngine>(m_opened.isEmpty() ? m_default : m_opened, m_format);
    // Applied before the stream is handed out, so its first start already obeys the script. The
    // count is copied, not used up: with 1 set, each new stream fails its own first start.
    if (m_startFailures > 0)
        engine->failStarts(m_startFailures, m_startError);
    if (m_holdStarts)
        engine->holdStarts();
    m_engines.append(engine);
    return engine;
}

void FakeAudioInput::setDefaultInput(const QByteArray &deviceId, bool bluetooth)
{
    QMutexLocker lock(&m_mutex);
    m_default = deviceId;
    if (bluetooth)
        m_bluetooth.insert(deviceId);
    else
        m_bluetooth.remove(deviceId);
}

void FakeAudioInput::setOpenedDevice(const QByteArray &deviceId, bool bluetooth)
{
    QMutexLocker lock(&m_mutex);
    m_opened = deviceId;
    // Passing false leaves an earlier Bluetooth mark in place, whereas setDefaultInput() removes
    // it.
    if (bluetooth)
        m_bluetooth.insert(deviceId);
}

void FakeAudioInput::setStartFailures(int count, const Error &error)
{
    QMutexLocker lock(&m_mutex);
    m_startFailures = count;
    m_startError = error;
}

QList<std::shared_ptr<FakeAudioEngine>> FakeAudioInput::engines() const
{
    QMutexLocker lock(&m_mutex);
    return m_engines;
}

std::shared_ptr<FakeAudioEngine> FakeAudioInput::lastEngine() const
{
    QMutexLocker lock(&m_mutex);
    return m_engines.isEmpty() ? nullptr : m_engines.last();
}
