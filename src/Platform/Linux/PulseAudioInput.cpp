#include "PulseAudioInput.h"

#include "Utils/Error.h"
#include "Utils/Log.h"

#include <QAudioSource>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QIODevice>
#include <QMediaDevices>
#include <QPointer>
#include <QWaitCondition>

#include <algorithm>
#include <cstring>
#include <optional>

namespace {
const Logger logCapture(u"AudioCapture");

// Error codes of the capture stream (Audio domain, beside the recorder's own 1 and 2).
enum CaptureCode {
    NoDevice = 100,
    OpenFailed = 101,
    StreamFailed = 102,
    OpenTimedOut = 103,
    DeviceGone = 104
};

Error captureError(CaptureCode code)
{
    switch (code) {
    case NoDevice:
        return Error(Error::Domain::Audio, code, QStringLiteral("No microphone is available"));
    case OpenFailed:
        return Error(Error::Domain::Audio, code, QStringLiteral("The microphone could not be opened"));
    case StreamFailed:
        return Error(Error::Domain::Audio, code, QStringLiteral("The microphone stopped delivering sound"));
    case OpenTimedOut:
        return Error(Error::Domain::Audio, code, QStringLiteral("The microphone did not answer"));
    case DeviceGone:
        return Error(
            Error::Domain::Audio, code, QStringLiteral("The microphone went away while it was being opened"));
    }
    return Error(Error::Domain::Audio, code, QString());
}
} // namespace

// What the engine shares with its capture thread; it lives as long as either of them, so a
// capture thread that finishes after its engine is gone touches nothing freed.
struct CaptureShared
{
    QAudioFormat format;
    std::atomic_bool running { false };

    QMutex tapMutex;
    AudioEngine::Tap tap;
    int tapFrames = 0;
    quint64 tapGeneration = 0; // raised whenever the tap changes
    // Capture thread only: samples not yet making up a whole block, for the tap they were
    // collected for.
    std::vector<float> pending;
    quint64 pendingGeneration = 0;

    // Requests to the capture thread. Every start and stop takes a new serial; an open that
    // finishes after a later request closes what it opened.
    QMutex callMutex;
    QWaitCondition callChanged;
    quint64 serial = 0;
    bool startDone = false;
    bool started = false;
    std::optional<Error> startError;
    bool deviceGone = false;
    quint64 closedSerial = 0;

    // Called on the capture thread with the converted float samples.
    void deliver(const float *samples, int frames);
};

// Lives on the capture thread: owns the QAudioSource and receives what it writes.
class CaptureWorker : public QIODevice
{
public:
    CaptureWorker(std::shared_ptr<CaptureShared> shared, QPointer<QtCaptureEngine> engine)
        : m_shared(std::move(shared))
        , m_engine(std::move(engine))
    { }

    // Returns the failure, or nothing when the stream runs.
    std::optional<Error> open(const QAudioDevice &device, const QAudioFormat &format)
    {
        close();
        QIODevice::open(QIODevice::WriteOnly | QIODevice::Unbuffered);
        m_source = new QAudioSource(device, format, this);
        m_source->setBufferSize(qsizetype(1024) * format.bytesPerFrame());
        QObject::connect(m_source, &QAudioSource::stateChanged, this, [this](QAudio::State state) {
            if (state == QAudio::StoppedState && m_source && m_source->error() != QAudio::NoError)
                streamFailed();
        });
        m_source->start(this);
        if (m_source->error() != QAudio::NoError || m_source->state() == QAudio::StoppedState) {
            close();
            return captureError(OpenFailed);
        }
        return std::nullopt;
    }

    void close() override
    {
        if (m_source) {
            QAudioSource *source = m_source;
            m_source = nullptr;
            source->disconnect(this);
            source->stop();
            delete source;
        }
        if (isOpen())
            QIODevice::close();
    }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 len) override
    {
        const QAudioFormat &format = m_shared->format;
        const int bytesPerSample = format.bytesPerSample();
        const int channels = format.channelCount();
        if (bytesPerSample <= 0 || channels <= 0)
            return len;
        m_carry.append(data, len);
        const qsizetype frameBytes = qsizetype(bytesPerSample) * channels;
        const qsizetype frames = m_carry.size() / frameBytes;
        if (frames == 0)
            return len;
        m_samples.resize(size_t(frames) * size_t(channels));
        const char *p = m_carry.constData();
        if (format.sampleFormat() == QAudioFormat::Float) {
            std::memcpy(m_samples.data(), p, size_t(frames * frameBytes));
        } else {
            for (size_t i = 0; i < m_samples.size(); ++i)
                m_samples[i] = format.normalizedSampleValue(p + qsizetype(i) * bytesPerSample);
        }
        m_carry.remove(0, frames * frameBytes);
        m_shared->deliver(m_samples.data(), int(frames));
        return len;
    }

private:
    void streamFailed()
    {
        m_shared->running = false;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [engine = m_engine] {
                if (!engine)
                    return;
                logCapture(QStringLiteral("The stream of ") + QString::fromUtf8(engine->deviceId())
                    + QStringLiteral(" stopped: ") + captureError(StreamFailed).description());
                Q_EMIT engine->configurationChanged();
            },
            Qt::QueuedConnection);
    }

    std::shared_ptr<CaptureShared> m_shared;
    QPointer<QtCaptureEngine> m_engine;
    QAudioSource *m_source = nullptr;
    QByteArray m_carry;
    std::vector<float> m_samples;
};

QtCaptureEngine::QtCaptureEngine(QAudioDevice device, PulseSourceMonitor *monitor)
    : m_device(std::move(device))
    , m_monitor(monitor)
    , m_shared(std::make_shared<CaptureShared>())
{
    if (!m_device.isNull()) {
        QAudioFormat format = m_device.preferredFormat();
        QAudioFormat asFloat = format;
        asFloat.setSampleFormat(QAudioFormat::Float);
        if (m_device.isFormatSupported(asFloat))
            format = asFloat;
        m_shared->format = format;
    }
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("AudioCapture"));
    m_worker = new CaptureWorker(m_shared, QPointer<QtCaptureEngine>(this));
    m_worker->moveToThread(m_thread);
    QObject::connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start(QThread::TimeCriticalPriority);
    if (monitor)
        watchServer(monitor);
}

QtCaptureEngine::~QtCaptureEngine()
{
    stop();
    m_thread->quit();
    if (m_thread->wait(closeBoundMs)) {
        delete m_thread;
        return;
    }
    // Stuck in the sound system: the thread ends (and goes away) whenever that returns.
    logCapture(QStringLiteral("The capture thread of ") + QString::fromUtf8(m_device.id())
        + QStringLiteral(" is still busy; it will finish on its own"));
    QObject::connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
}

void QtCaptureEngine::watchServer(PulseSourceMonitor *monitor)
{
    // The stream stays on the device it opened; a new default, or its device vanishing or
    // changing its format, is a route change for the recorder to judge.
    connect(monitor, &PulseSourceMonitor::defaultSourceChanged, this,
        [this](const QByteArray &) { Q_EMIT configurationChanged(); });
    connect(monitor, &PulseSourceMonitor::sourceRemoved, this, [this](const QByteArray &name) {
        if (name != m_device.id())
            return;
        {
            // A start waiting for this device ends now instead of at its bound.
            QMutexLocker lock(&m_shared->callMutex);
            m_shared->deviceGone = true;
            m_shared->callChanged.wakeAll();
        }
        Q_EMIT configurationChanged();
    });
    connect(monitor, &PulseSourceMonitor::sourceFormatChanged, this, [this](const QByteArray &name) {
        if (name == m_device.id())
            Q_EMIT configurationChanged();
    });
}

AudioInputFormat QtCaptureEngine::inputFormat() const
{
    const QAudioFormat &format = m_shared->format;
    if (m_device.isNull() || !format.isValid())
        return {};
    return { double(format.sampleRate()), format.channelCount() };
}

QAudioFormat QtCaptureEngine::captureFormat() const
{
    return m_shared->format;
}

bool QtCaptureEngine::isRunning() const
{
    return m_shared->running.load();
}

void QtCaptureEngine::installTap(int frames, Tap tap)
{
    QMutexLocker lock(&m_shared->tapMutex);
    m_shared->tap = std::move(tap);
    m_shared->tapFrames = frames;
    ++m_shared->tapGeneration;
}

void QtCaptureEngine::removeTap()
{
    QMutexLocker lock(&m_shared->tapMutex);
    m_shared->tap = nullptr;
    m_shared->tapFrames = 0;
    ++m_shared->tapGeneration;
}

void QtCaptureEngine::start()
{
    const std::shared_ptr<CaptureShared> shared = m_shared;
    if (m_device.isNull() || !shared->format.isValid())
        throw captureError(NoDevice);
    quint64 serial;
    {
        QMutexLocker lock(&shared->callMutex);
        serial = ++shared->serial;
        shared->startDone = false;
        shared->started = false;
        shared->startError.reset();
        shared->deviceGone = false;
    }
    CaptureWorker *worker = m_worker;
    const QAudioDevice device = m_device;
    PulseSourceMonitor *monitor = m_monitor;
    QMetaObject::invokeMethod(
        worker,
        [worker, shared, serial, device, monitor] {
            {
                QMutexLocker lock(&shared->callMutex);
                if (shared->serial != serial)
                    return; // stopped or given up before the capture thread got to it
            }
            shared->pending.clear();
            std::optional<Error> failure;
            // Qt waits forever for a stream on a source that no longer exists: a source the
            // server has dropped already is not opened at all.
            if (monitor && monitor->isConnected() && !monitor->hasSource(device.id()))
                failure = captureError(DeviceGone);
            else
                failure = worker->open(device, shared->format);
            QMutexLocker lock(&shared->callMutex);
            if (shared->serial != serial) {
                // Nobody waits for this open any more: let the device go again.
                lock.unlock();
                worker->close();
                return;
            }
            shared->startError = failure;
            shared->started = !failure;
            if (!failure)
                shared->running = true;
            shared->startDone = true;
            shared->callChanged.wakeAll();
        },
        Qt::QueuedConnection);

    QDeadlineTimer deadline(openBoundMs);
    QMutexLocker lock(&shared->callMutex);
    int missing = 0;
    while (!shared->startDone && !shared->deviceGone && shared->serial == serial && !deadline.hasExpired()) {
        shared->callChanged.wait(
            &shared->callMutex, QDeadlineTimer(std::min<qint64>(250, deadline.remainingTime())));
        // A source that vanished before the open began sends no removal now: the server's list
        // tells, once it has had a moment to catch up.
        if (!shared->startDone && m_monitor && m_monitor->isConnected()) {
            missing = m_monitor->hasSource(m_device.id()) ? 0 : missing + 1;
            if (missing >= 2)
                shared->deviceGone = true;
        }
    }
    if (shared->serial != serial)
        return; // a stop came first: not running, nothing to report
    if (!shared->startDone) {
        const bool gone = shared->deviceGone;
        ++shared->serial; // the open, should it ever finish, closes again
        lock.unlock();
        logCapture(QStringLiteral("Opening ") + QString::fromUtf8(m_device.id())
            + (gone ? QStringLiteral(" failed: the source went away") : QStringLiteral(" timed out")));
        throw captureError(gone ? DeviceGone : OpenTimedOut);
    }
    if (shared->startError) {
        const Error error = *shared->startError;
        lock.unlock();
        logCapture(QStringLiteral("Opening ") + QString::fromUtf8(m_device.id()) + QStringLiteral(" failed"));
        throw error;
    }
}

void QtCaptureEngine::stop()
{
    const std::shared_ptr<CaptureShared> shared = m_shared;
    shared->running = false;
    if (!m_thread->isRunning())
        return;
    quint64 serial;
    {
        QMutexLocker lock(&shared->callMutex);
        serial = ++shared->serial;
        shared->callChanged.wakeAll(); // a start waiting for its open gives up
    }
    CaptureWorker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker,
        [worker, shared, serial] {
            worker->close();
            QMutexLocker lock(&shared->callMutex);
            shared->closedSerial = std::max(shared->closedSerial, serial);
            shared->callChanged.wakeAll();
        },
        Qt::QueuedConnection);
    // Usually the device is let go at once; a capture thread stuck in the sound system gets a
    // short bound, and closes when it comes back.
    QDeadlineTimer deadline(closeBoundMs);
    QMutexLocker lock(&shared->callMutex);
    while (shared->closedSerial < serial) {
        if (!shared->callChanged.wait(&shared->callMutex, deadline)) {
            logCapture(QStringLiteral("Closing ") + QString::fromUtf8(m_device.id())
                + QStringLiteral(" did not finish in time; it goes on in the background"));
            break;
        }
    }
}

void CaptureShared::deliver(const float *samples, int frames)
{
    const int channels = format.channelCount();
    AudioEngine::Tap currentTap;
    int currentFrames;
    quint64 generation;
    {
        QMutexLocker lock(&tapMutex);
        currentTap = tap;
        currentFrames = tapFrames;
        generation = tapGeneration;
    }
    // Sound gathered for an earlier tap (the start's probe) is not the new tap's.
    if (generation != pendingGeneration) {
        pending.clear();
        pendingGeneration = generation;
    }
    if (!currentTap || currentFrames <= 0) {
        pending.clear();
        return;
    }
    // The server's reads do not follow the tap's block size; blocks of exactly tapFrames are
    // cut from the stream.
    pending.insert(pending.end(), samples, samples + size_t(frames) * size_t(channels));
    const size_t blockSamples = size_t(currentFrames) * size_t(channels);
    size_t offset = 0;
    while (pending.size() - offset >= blockSamples) {
        AudioTapBuffer buffer;
        buffer.samples = pending.data() + offset;
        buffer.frames = currentFrames;
        buffer.channels = channels;
        buffer.sampleRate = format.sampleRate();
        currentTap(buffer);
        offset += blockSamples;
    }
    pending.erase(pending.begin(), pending.begin() + qsizetype(offset));
}

PulseAudioInput::PulseAudioInput(QObject *parent)
    : QObject(parent)
{ }

QByteArray PulseAudioInput::defaultInputDeviceId() const
{
    if (m_monitor.isConnected()) {
        const QByteArray name = m_monitor.defaultSource();
        if (!name.isEmpty())
            return name;
    }
    return QMediaDevices::defaultAudioInput().id();
}

bool PulseAudioInput::isBluetooth(const QByteArray &deviceId) const
{
    if (deviceId.isEmpty())
        return false;
    return m_monitor.sourceBus(deviceId) == "bluetooth";
}

QAudioDevice PulseAudioInput::deviceForId(const QByteArray &id)
{
    const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
    for (const QAudioDevice &device : inputs) {
        if (device.id() == id)
            return device;
    }
    return {};
}

std::shared_ptr<AudioEngine> PulseAudioInput::makeEngine()
{
    // Qt's default input is its own guess; the server's default is the one the user chose.
    const QByteArray wanted = defaultInputDeviceId();
    QAudioDevice device = deviceForId(wanted);
    if (device.isNull()) {
        // Qt lists the server's sources on its own schedule (and never its monitor sources):
        // the stream opens Qt's default instead, and reports that device as its own.
        device = QMediaDevices::defaultAudioInput();
        if (device.isNull() && !QMediaDevices::audioInputs().isEmpty())
            device = QMediaDevices::audioInputs().first();
        logCapture(QStringLiteral("The default source ") + QString::fromUtf8(wanted)
            + QStringLiteral(" is not listed; opening ")
            + (device.isNull() ? QStringLiteral("nothing") : QString::fromUtf8(device.id())));
    }
    return std::make_shared<QtCaptureEngine>(device, &m_monitor);
}

bool PulseAudioInput::isAvailable() const
{
    return m_monitor.isConnected() || !QMediaDevices::audioInputs().isEmpty();
}
