/*
 * Joins the recorder, the speech recogniser and the key listener behind the one interface a
 * recording uses. Each call goes straight to one of the three, and the adapter holds no recording
 * state of its own, so a change made directly on a component shows through it at once. It does not
 * order the calls either: starting the recorder starts neither the speech stream nor the key
 * listener's recording state, so the caller must drive each of them.
 */
#include "RecordingVoice.h"

#include "Core/AudioRecorder.h"
#include "Core/KeyListener.h"

namespace {
class ControllerVoice : public RecordingVoice
{
public:
    ControllerVoice(KeyListener &keys, AudioRecorder &recorder, AliyunSTTProvider &speech)
        : m_keys(keys)
        , m_recorder(recorder)
        , m_speech(speech)
    { }

    bool inputIsBluetooth() override { return m_recorder.currentInputIsBluetooth(); }
    bool isWarm() override { return m_recorder.isWarm(); }
    void setOnFirstBuffer(std::function<void()> handler) override
    {
        m_recorder.setOnFirstBuffer(std::move(handler));
    }
    QCoro::Task<> startRecording() override { return m_recorder.startRecording(); }
    bool isRecording() override { return m_recorder.isRecording(); }
    QByteArray stopRecording() override { return m_recorder.stopRecording(); }
    void cancelRecording() override { m_recorder.cancel(); }

    void startStreaming() override { m_speech.startStreaming(); }
    bool isStreaming() override { return m_speech.isStreaming(); }
    QCoro::Task<AliyunSTTProvider::StreamResult> stopStreaming() override { return m_speech.stopStreaming(); }
    QCoro::Task<QString> transcribe(QByteArray wav) override { return m_speech.transcribe(std::move(wav)); }
    // Only this recording's session: a dictation confirmed before it still waits for its text.
    void cancelStreaming() override { m_speech.cancelRecordingStream(); }

    void setWaitingForConfirm(bool waiting) override { m_keys.setIsWaitingForConfirm(waiting); }
    void setRecording(bool recording) override { m_keys.setIsRecording(recording); }
    void markRecordingActuallyStarted() override { m_keys.markRecordingActuallyStarted(); }
    void resetRecordingInteractionState() override { m_keys.resetRecordingInteractionState(); }

private:
    KeyListener &m_keys;
    AudioRecorder &m_recorder;
    AliyunSTTProvider &m_speech;
};
} // namespace

// The adapter keeps plain references, so the three components must outlive the last shared pointer
// to it, including copies held by a suspended coroutine.
std::shared_ptr<RecordingVoice> RecordingVoice::over(
    KeyListener &keys, AudioRecorder &recorder, AliyunSTTProvider &speech)
{
    return std::make_shared<ControllerVoice>(keys, recorder, speech);
}
