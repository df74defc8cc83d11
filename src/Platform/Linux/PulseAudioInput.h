#pragma once

#include "Platform/AudioInput.h"
#include "Platform/Linux/PulseSourceMonitor.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QMutex>
#include <QThread>

#include <atomic>

class CaptureWorker;

// A capture stream over QAudioSource on its own thread. It asks for 32-bit float where the
// device allows it and for the device's own rate with a buffer of one tap block, so the sound
// server hands out blocks at the tap's pace.
class QtCaptureEngine : public AudioEngine
{
    Q_OBJECT
public:
    QtCaptureEngine(QAudioDevice device, PulseSourceMonitor *monitor);
    ~QtCaptureEngine() override;

    AudioInputFormat inputFormat() const override;
    QByteArray deviceId() const override { return m_device.id(); }
    void installTap(int frames, Tap tap) override;
    void removeTap() override;
    void start() override;
    void stop() override;
    bool isRunning() const override { return m_running.load(); }

    // The format the stream captures in (float where the device allows it).
    QAudioFormat captureFormat() const { return m_format; }

private:
    friend class CaptureWorker;
    // Called on the capture thread with the converted float samples.
    void deliver(const float *samples, int frames);
    void onStreamFailed();
    void watchServer(PulseSourceMonitor *monitor);

    QAudioDevice m_device;
    QAudioFormat m_format;
    QThread m_thread;
    CaptureWorker *m_worker = nullptr;
    std::atomic_bool m_running { false };

    QMutex m_tapMutex;
    Tap m_tap;
    int m_tapFrames = 0;
    quint64 m_tapGeneration = 0; // raised whenever the tap changes
    // Capture thread only: samples not yet making up a whole block, for the tap they were
    // collected for.
    std::vector<float> m_pending;
    quint64 m_pendingGeneration = 0;
};

// The Linux sound server: the default source as the server sees it (followed through
// libpulse, matched to Qt's device by id) and Bluetooth from the source's bus.
class PulseAudioInput : public QObject, public AudioInput
{
    Q_OBJECT
public:
    explicit PulseAudioInput(QObject *parent = nullptr);

    QByteArray defaultInputDeviceId() const override;
    bool isBluetooth(const QByteArray &deviceId) const override;
    std::shared_ptr<AudioEngine> makeEngine() override;
    bool isAvailable() const override;

    PulseSourceMonitor &monitor() { return m_monitor; }
    // Qt's device for the id; a null device when Qt does not list it.
    static QAudioDevice deviceForId(const QByteArray &id);

private:
    PulseSourceMonitor m_monitor;
};
