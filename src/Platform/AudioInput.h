#pragma once

#include <QByteArray>
#include <QObject>

#include <functional>
#include <memory>

// The shape of the captured sound before the recorder converts it.
struct AudioInputFormat
{
    double sampleRate = 0; // Hz; 0 when there is no usable microphone
    int channels = 0;
};

// One block of captured sound as the device delivers it: interleaved 32-bit float samples in
// [-1, 1], `frames` frames of `channels` samples each.
struct AudioTapBuffer
{
    const float *samples = nullptr;
    int frames = 0;
    int channels = 0;
    double sampleRate = 0;
};

// One capture stream from the default microphone. Its tap is called on the capture (audio)
// thread with blocks of a fixed frame count; everything else is called from the recorder's
// threads and is safe to call from any thread.
class AudioEngine : public QObject
{
    Q_OBJECT
public:
    using Tap = std::function<void(const AudioTapBuffer &)>;

    virtual ~AudioEngine() = default;

    // The input's own format: the device's preferred rate and channel count.
    virtual AudioInputFormat inputFormat() const = 0;
    // The device this stream captures from.
    virtual QByteArray deviceId() const = 0;

    // Replaces the tap; `frames` is the frame count of every block it receives.
    virtual void installTap(int frames, Tap tap) = 0;
    virtual void removeTap() = 0;

    // Opens the device and starts capturing; blocks until it runs or throws the Error of the
    // failed start. Never call it on the GUI thread: opening a headset can take a while.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;

Q_SIGNALS:
    // The route or configuration of the input changed (another default microphone, the device
    // changed or vanished). Emitted on the GUI thread.
    void configurationChanged();
};

// The sound server's microphones: the default input, its transport, and capture streams.
class AudioInput
{
public:
    virtual ~AudioInput() = default;

    // The sound server's default input device; empty when there is none.
    virtual QByteArray defaultInputDeviceId() const = 0;
    // Whether the device is connected over Bluetooth; false for an unknown or empty id.
    virtual bool isBluetooth(const QByteArray &deviceId) const = 0;
    // A new, stopped stream on the current default input.
    virtual std::shared_ptr<AudioEngine> makeEngine() = 0;
    virtual bool isAvailable() const = 0;
};
