#pragma once

#include "Platform/AudioInput.h"
#include "Platform/Linux/PulseSourceMonitor.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QMutex>
#include <QThread>

#include <atomic>
#include <memory>

class CaptureWorker;
struct CaptureShared;

// A capture stream over QAudioSource on its own thread. It asks for 32-bit float where the
// device allows it and for the device's own rate with a buffer of one tap block, so the sound
// server hands out blocks at the tap's pace.
//
// Nothing here waits on the capture thread without a bound: opening a device that never
// answers (a headset stuck negotiating, a source that vanished while it was opened) ends in an
// error after openBoundMs, or at once when the sound server reports the source gone; stopping
// and destroying wait at most closeBoundMs, after which the capture thread finishes on its own.
class QtCaptureEngine : public AudioEngine
{
    Q_OBJECT
public:
    static constexpr int openBoundMs = 10000;
    static constexpr int closeBoundMs = 500;

    QtCaptureEngine(QAudioDevice device, PulseSourceMonitor *monitor);
    ~QtCaptureEngine() override;

    AudioInputFormat inputFormat() const override;
    QByteArray deviceId() const override { return m_device.id(); }
    void installTap(int frames, Tap tap) override;
    void removeTap() override;
    void start() override;
    void stop() override;
    bool isRunning() const override;

    // The format the stream captures in (float where the device allows it).
    QAudioFormat captureFormat() const;

private:
    void watchServer(PulseSourceMonitor *monitor);

    QAudioDevice m_device;
    PulseSourceMonitor *m_monitor = nullptr;
    QThread *m_thread = nullptr; // ends on its own when it outlives the engine
    CaptureWorker *m_worker = nullptr;
    std::shared_ptr<CaptureShared> m_shared;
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
