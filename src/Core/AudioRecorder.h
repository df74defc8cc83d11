#pragma once

#include "Platform/AudioInput.h"
#include "Platform/Clock.h"
#include "Utils/CancelToken.h"
#include "Utils/Error.h"

#include <QByteArray>
#include <QList>
#include <QObject>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class SettingsStore;

// The recorder's own failures (the engine's start errors come through as they are).
namespace AudioRecorderError {
enum Code { formatError = 1, converterError = 2 };
Error make(Code code);
} // namespace AudioRecorderError

// Captures the default microphone as 16 kHz mono 16-bit PCM: chunks the moment they are made
// (on the audio thread), a smoothed level for the meters (on the GUI thread) and, at the
// stop, the whole recording as a WAV clip. A Bluetooth input is kept warm around recordings
// so that a start does not wait for the headset to change its profile.
//
// Lives on the GUI thread: start, stop, cancel and the warm-engine calls are made there; only
// the tap runs on the capture thread.
class AudioRecorder : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(float audioLevel READ audioLevel NOTIFY audioLevelChanged)
    Q_PROPERTY(bool isBluetoothInput READ isBluetoothInput NOTIFY isBluetoothInputChanged)
    Q_PROPERTY(bool isWarm READ isWarm NOTIFY isWarmChanged)

public:
    using ChunkCallback = std::function<void(const QByteArray &chunk)>;
    using LevelCallback = std::function<void(float level)>;
    using FirstBufferCallback = std::function<void()>;

    static constexpr double sampleRate = 16000.0;
    static constexpr quint32 bufferSize = 1024;
    static constexpr int probeBufferSize = 4096;
    static constexpr int maxStartAttempts = 3;
    static constexpr qint64 startRetryDelayMs = 250;
    static constexpr qint64 warmUpThrottleIntervalMs = 5000;
    static constexpr qint64 bluetoothKeepAliveDurationMs = 45000;
    static constexpr qint64 bluetoothFailureBackoffMs = 120000;

    AudioRecorder(AudioInput &input, Clock &clock, SettingsStore &settings, QObject *parent = nullptr);
    ~AudioRecorder() override;

    // Begins a recording on the warm engine or a new one; returns once buffers are kept (or,
    // when a stop, a cancel, another start or a teardown came while the input was connecting,
    // without recording and with the microphone released).
    // Throws AudioRecorderError's errors or the engine's last start error; after a throw
    // nothing is recording. Does nothing while recording.
    QCoro::Task<void> startRecording();
    // Ends the recording and returns it as a WAV clip (16000 Hz, one channel, 16 bits).
    QByteArray stopRecording();
    // Ends the recording and drops what was captured.
    void cancel();
    // Stops and releases the engine at once (quit).
    void teardownEngine();

    // Builds a warm engine for a Bluetooth default input, at most every 5 s and not while
    // recording, a build runs or warm-up is suspended after start failures.
    void warmUp();
    // Ends the warm engine when no recording runs.
    void stopWarmMonitoring();
    // Whether the default input is a Bluetooth device.
    bool currentInputIsBluetooth() const;

    // Set by the owner before a start. The chunk callback is called on the audio thread and
    // must return at once and never call back into the recorder; the other two are called on
    // the GUI thread. A start's first-buffer callback is cleared by stop and cancel.
    void setOnAudioChunk(ChunkCallback callback);
    void setOnAudioLevel(LevelCallback callback);
    void setOnFirstBuffer(FirstBufferCallback callback);

    bool isRecording() const { return m_isRecording; }
    float audioLevel() const { return m_audioLevel; }
    bool isBluetoothInput() const { return m_isBluetoothInput; }
    bool isWarm() const { return m_isWarm; }

    // Inspection of the engine state (controller diagnostics and tests).
    std::shared_ptr<AudioEngine> audioEngine() const { return m_audioEngine; }
    int engineGeneration() const { return m_engineGeneration; }
    int consecutiveStartFailures() const { return m_consecutiveStartFailures; }
    bool isWarmUpRunning() const { return m_warmUpTask.has_value(); }
    bool isCooldownPending() const { return m_cooldownTask.isActive(); }
    QByteArray warmDeviceId() const { return m_warmDeviceId; }

    // One converted sample per 16-bit value: 1 and above give 32767, -1 and below -32767,
    // truncated toward zero, little-endian.
    static QByteArray float32ToInt16(const float *samples, qsizetype count);

Q_SIGNALS:
    void isRecordingChanged();
    void audioLevelChanged();
    void isBluetoothInputChanged();
    void isWarmChanged();

private:
    struct TapState;
    struct TapContext;
    struct WarmUpTask
    {
        quint64 id;
        CancelToken token;
    };

    QCoro::Task<void> startEngineWithRetry(std::shared_ptr<AudioEngine> engine);
    QCoro::Task<void> buildWarmEngine(CancelToken token);
    void setupRecordingTap(const std::shared_ptr<AudioEngine> &engine);
    static void processTapBuffer(
        const std::shared_ptr<TapState> &state, TapContext &context, const AudioTapBuffer &buffer);
    void beginKeepingBuffers();
    void endKeepingBuffers(QList<QByteArray> *chunks);
    void teardownEngineSilently();
    void scheduleCooldownOrTeardown();
    void coolDown(std::optional<int> expectedGeneration);
    void recordStartFailureIfBluetooth();
    void handleEngineConfigChange(AudioEngine *engine);
    void watchConfiguration(AudioEngine *engine);
    void deliverLevel(quint64 session, float level);
    void deliverFirstBuffer(quint64 session, FirstBufferCallback callback);
    bool isWarmFor(const QByteArray &deviceId) const;

    void setRecording(bool value);
    void setAudioLevel(float value);
    void setBluetoothInput(bool value);
    void setWarm(bool value);

    AudioInput &m_input;
    Clock &m_clock;
    SettingsStore &m_settings;
    std::shared_ptr<bool> m_alive;
    std::shared_ptr<TapState> m_tap;

    bool m_isRecording = false;
    float m_audioLevel = 0;
    bool m_isBluetoothInput = false;
    bool m_isWarm = false;
    LevelCallback m_onAudioLevel;

    std::shared_ptr<AudioEngine> m_audioEngine;
    TimerHandle m_cooldownTask;
    std::optional<WarmUpTask> m_warmUpTask;
    quint64 m_nextWarmUpId = 0;
    int m_engineGeneration = 0;
    quint64 m_startSerial = 0; // raised at every cold start, stop and cancel
    quint64 m_connectingSerial = 0; // the cold start whose device is connecting, 0 when none
    std::optional<qint64> m_lastWarmUpAttemptAtMs;
    std::optional<qint64> m_bluetoothWarmDisabledUntilMs;
    int m_consecutiveStartFailures = 0;
    QByteArray m_warmDeviceId;
};
