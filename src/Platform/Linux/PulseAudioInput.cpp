#include "PulseAudioInput.h"

#include "Utils/Error.h"
#include "Utils/Log.h"

#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>
#include <QPointer>

#include <cstring>

namespace {
const Logger logCapture(u"AudioCapture");

// Error codes of the capture stream (Audio domain, beside the recorder's own 1 and 2).
enum CaptureCode { NoDevice = 100, OpenFailed = 101, StreamFailed = 102 };

Error captureError(CaptureCode code)
{
    switch (code) {
    case NoDevice:
        return Error(Error::Domain::Audio, code, QStringLiteral("No microphone is available"));
    case OpenFailed:
        return Error(Error::Domain::Audio, code, QStringLiteral("The microphone could not be opened"));
    case StreamFailed:
        return Error(Error::Domain::Audio, code, QStringLiteral("The microphone stopped delivering sound"));
    }
    return Error(Error::Domain::Audio, code, QString());
}
} // namespace

// Lives on the capture thread: owns the QAudioSource and receives what it writes.
class CaptureWorker : public QIODevice
{
public:
    explicit CaptureWorker(QtCaptureEngine *engine)
        : m_engine(engine)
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
                m_engine->onStreamFailed();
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
        const QAudioFormat format = m_engine->m_format;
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
        m_engine->deliver(m_samples.data(), int(frames));
        return len;
    }

private:
    QtCaptureEngine *m_engine;
    QAudioSource *m_source = nullptr;
    QByteArray m_carry;
    std::vector<float> m_samples;
};

QtCaptureEngine::QtCaptureEngine(QAudioDevice device, PulseSourceMonitor *monitor)
    : m_device(std::move(device))
{
    if (!m_device.isNull()) {
        m_format = m_device.preferredFormat();
        QAudioFormat asFloat = m_format;
        asFloat.setSampleFormat(QAudioFormat::Float);
        if (m_device.isFormatSupported(asFloat))
            m_format = asFloat;
    }
    m_thread.setObjectName(QStringLiteral("AudioCapture"));
    m_worker = new CaptureWorker(this);
    m_worker->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread.start(QThread::TimeCriticalPriority);
    if (monitor)
        watchServer(monitor);
}

QtCaptureEngine::~QtCaptureEngine()
{
    stop();
    m_thread.quit();
    m_thread.wait();
}

void QtCaptureEngine::watchServer(PulseSourceMonitor *monitor)
{
    // The stream stays on the device it opened; a new default, or its device vanishing or
    // changing its format, is a route change for the recorder to judge.
    connect(monitor, &PulseSourceMonitor::defaultSourceChanged, this,
        [this](const QByteArray &) { Q_EMIT configurationChanged(); });
    connect(monitor, &PulseSourceMonitor::sourceRemoved, this, [this](const QByteArray &name) {
        if (name == m_device.id())
            Q_EMIT configurationChanged();
    });
    connect(monitor, &PulseSourceMonitor::sourceFormatChanged, this, [this](const QByteArray &name) {
        if (name == m_device.id())
            Q_EMIT configurationChanged();
    });
}

AudioInputFormat QtCaptureEngine::inputFormat() const
{
    if (m_device.isNull() || !m_format.isValid())
        return {};
    return { double(m_format.sampleRate()), m_format.channelCount() };
}

void QtCaptureEngine::installTap(int frames, Tap tap)
{
    QMutexLocker lock(&m_tapMutex);
    m_tap = std::move(tap);
    m_tapFrames = frames;
    ++m_tapGeneration;
}

void QtCaptureEngine::removeTap()
{
    QMutexLocker lock(&m_tapMutex);
    m_tap = nullptr;
    m_tapFrames = 0;
    ++m_tapGeneration;
}

void QtCaptureEngine::start()
{
    if (m_device.isNull() || !m_format.isValid())
        throw captureError(NoDevice);
    std::optional<Error> failure;
    auto open = [&] {
        m_pending.clear();
        failure = m_worker->open(m_device, m_format);
    };
    if (QThread::currentThread() == &m_thread)
        open();
    else
        QMetaObject::invokeMethod(m_worker, open, Qt::BlockingQueuedConnection);
    if (failure) {
        logCapture(QStringLiteral("Opening ") + QString::fromUtf8(m_device.id()) + QStringLiteral(" failed"));
        throw *failure;
    }
    m_running = true;
}

void QtCaptureEngine::stop()
{
    m_running = false;
    if (!m_thread.isRunning())
        return;
    auto close = [this] { m_worker->close(); };
    if (QThread::currentThread() == &m_thread)
        close();
    else
        QMetaObject::invokeMethod(m_worker, close, Qt::BlockingQueuedConnection);
}

void QtCaptureEngine::deliver(const float *samples, int frames)
{
    const int channels = m_format.channelCount();
    Tap tap;
    int tapFrames;
    quint64 generation;
    {
        QMutexLocker lock(&m_tapMutex);
        tap = m_tap;
        tapFrames = m_tapFrames;
        generation = m_tapGeneration;
    }
    // Sound gathered for an earlier tap (the start's probe) is not the new tap's.
    if (generation != m_pendingGeneration) {
        m_pending.clear();
        m_pendingGeneration = generation;
    }
    if (!tap || tapFrames <= 0) {
        m_pending.clear();
        return;
    }
    // The server's reads do not follow the tap's block size; blocks of exactly tapFrames are
    // cut from the stream.
    m_pending.insert(m_pending.end(), samples, samples + size_t(frames) * size_t(channels));
    const size_t blockSamples = size_t(tapFrames) * size_t(channels);
    size_t offset = 0;
    while (m_pending.size() - offset >= blockSamples) {
        AudioTapBuffer buffer;
        buffer.samples = m_pending.data() + offset;
        buffer.frames = tapFrames;
        buffer.channels = channels;
        buffer.sampleRate = m_format.sampleRate();
        tap(buffer);
        offset += blockSamples;
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + qsizetype(offset));
}

void QtCaptureEngine::onStreamFailed()
{
    m_running = false;
    QMetaObject::invokeMethod(
        this,
        [this] {
            logCapture(QStringLiteral("The stream of ") + QString::fromUtf8(m_device.id())
                + QStringLiteral(" stopped: ") + captureError(StreamFailed).description());
            Q_EMIT configurationChanged();
        },
        Qt::QueuedConnection);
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
    QAudioDevice device = deviceForId(defaultInputDeviceId());
    if (device.isNull())
        device = QMediaDevices::defaultAudioInput();
    return std::make_shared<QtCaptureEngine>(device, &m_monitor);
}

bool PulseAudioInput::isAvailable() const
{
    return m_monitor.isConnected() || !QMediaDevices::audioInputs().isEmpty();
}
