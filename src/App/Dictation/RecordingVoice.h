#pragma once

#include "Services/STT/AliyunSTTProvider.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>

class AudioRecorder;
class KeyListener;

// The microphone, the speech recogniser and the key listener as a recording uses them while the
// user speaks: dictation and the instruction reply start and transcribe their recordings
// through it. The controller's own components stand behind it in the program; tests put a fake
// there.
class RecordingVoice
{
public:
    virtual ~RecordingVoice() = default;

    // The default input is a Bluetooth device / a warm engine runs.
    virtual bool inputIsBluetooth() = 0;
    virtual bool isWarm() = 0;
    // Called once, on the GUI thread, when the first buffer of the recording arrives; none to
    // stop listening.
    virtual void setOnFirstBuffer(std::function<void()> handler) = 0;
    virtual QCoro::Task<> startRecording() = 0;
    virtual bool isRecording() = 0;
    // The whole recording as WAV.
    virtual QByteArray stopRecording() = 0;
    virtual void cancelRecording() = 0;

    virtual void startStreaming() = 0;
    virtual bool isStreaming() = 0;
    virtual QCoro::Task<AliyunSTTProvider::StreamResult> stopStreaming() = 0;
    virtual QCoro::Task<QString> transcribe(QByteArray wav) = 0;
    // Ends this recording's speech session; a dictation confirmed before it keeps its own.
    virtual void cancelStreaming() = 0;

    // While waiting, fn, Return and Space confirm and Esc cancels.
    virtual void setWaitingForConfirm(bool waiting) = 0;
    virtual void setRecording(bool recording) = 0;
    virtual void markRecordingActuallyStarted() = 0;
    virtual void resetRecordingInteractionState() = 0;

    // Over the controller's components.
    static std::shared_ptr<RecordingVoice> over(
        KeyListener &keys, AudioRecorder &recorder, AliyunSTTProvider &speech);
};
