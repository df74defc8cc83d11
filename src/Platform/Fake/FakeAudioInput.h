#pragma once

#include "Platform/AudioInput.h"
#include "Utils/Error.h"

#include <QList>
#include <QMutex>
#include <QSet>
#include <QWaitCondition>

#include <vector>

// A stream that records what it was asked and delivers the blocks a test feeds it.
class FakeAudioEngine : public AudioEngine
{
    Q_OBJECT
public:
    FakeAudioEngine(QByteArray deviceId, AudioInputFormat format);

    AudioInputFormat inputFormat() const override;
    QByteArray deviceId() const override { return m_deviceId; }
    void installTap(int frames, Tap tap) override;
    void removeTap() override;
    void start() override;
    void stop() override;
    bool isRunning() const override;

    // The next `count` starts throw `error`.
    void failStarts(int count, const Error &error);
    // Starts wait in start() until release() (for a start that is overtaken by another call).
    void holdStarts();
    void release();
    bool isStartWaiting() const;

    // Delivers one block of interleaved samples to the tap, on the calling thread; false when
    // no tap is installed or the stream is not running.
    bool feed(const std::vector<float> &samples);
    // Delivers `blocks` blocks of `value` in every sample.
    void feedConstant(float value, int blocks = 1);
    void setInputFormat(AudioInputFormat format);
    void emitConfigurationChange() { Q_EMIT configurationChanged(); }

    int startAttempts() const;
    int stopCount() const;
    bool hasTap() const;
    int tapFrames() const;
    int tapInstalls() const;

private:
    mutable QMutex m_mutex;
    QWaitCondition m_released;
    QByteArray m_deviceId;
    AudioInputFormat m_format;
    Tap m_tap;
    int m_tapFrames = 0;
    int m_tapInstalls = 0;
    bool m_running = false;
    int m_failuresLeft = 0;
    Error m_failure { Error::Domain::Audio, 0, QString() };
    bool m_holding = false;
    bool m_waiting = false;
    int m_startAttempts = 0;
    int m_stopCount = 0;
};

// A sound server with scripted devices; every stream it makes is kept for inspection.
class FakeAudioInput : public AudioInput
{
public:
    QByteArray defaultInputDeviceId() const override;
    bool isBluetooth(const QByteArray &deviceId) const override;
    std::shared_ptr<AudioEngine> makeEngine() override;
    bool isAvailable() const override { return true; }

    void setDefaultInput(const QByteArray &deviceId, bool bluetooth = false);
    // The streams made from now on open this device instead of the default (one the sound
    // system does not list yet); empty: the default.
    void setOpenedDevice(const QByteArray &deviceId, bool bluetooth = false);
    // The format of the streams made from now on.
    void setFormat(AudioInputFormat format) { m_format = format; }
    // The streams made from now on fail their next `count` starts.
    void setStartFailures(int count, const Error &error);
    // The streams made from now on hold their starts until released.
    void setHoldStarts(bool hold) { m_holdStarts = hold; }

    QList<std::shared_ptr<FakeAudioEngine>> engines() const;
    std::shared_ptr<FakeAudioEngine> lastEngine() const;

private:
    mutable QMutex m_mutex;
    QByteArray m_default;
    QByteArray m_opened;
    QSet<QByteArray> m_bluetooth;
    AudioInputFormat m_format { 48000, 1 };
    int m_startFailures = 0;
    Error m_startError { Error::Domain::Audio, 0, QString() };
    bool m_holdStarts = false;
    QList<std::shared_ptr<FakeAudioEngine>> m_engines;
};
