/*
 * Lets the instruction reply drive a recording through one interface, by forwarding to the key
 * listener, the recorder and the speech service. The methods keep no state of their own, so the
 * order of calls is the caller's duty. Only stopStreaming adds a rule: it looks at how the session
 * ended before it gives the text out.
 */
#include "InstructionVoice.h"

#include "Core/AudioRecorder.h"
#include "Core/KeyListener.h"
#include "Services/STT/AliyunSTTProvider.h"

namespace {
class ControllerVoice : public InstructionVoice
{
public:
    ControllerVoice(KeyListener &keys, AudioRecorder &recorder, AliyunSTTProvider &speech)
        : m_keys(keys)
        , m_recorder(recorder)
        , m_speech(speech)
    {
    }

    bool inputIsBluetooth() override { return m_recorder.currentInputIsBluetooth(); }
    bool isWarm() override { return m_recorder.isWarm(); }
    void setOnFirstBuffer(std::function<void()> handler) override { m_recorder.setOnFirstBuffer(std::move(handler)); }
    QCoro::Task<> startRecording() override { return m_recorder.startRecording(); }
    QByteArray stopRecording() override { return m_recorder.stopRecording(); }
    void cancelRecording() override { m_recorder.cancel(); }

    void startStreaming() override { m_speech.startStreaming(); }
    bool isStreaming() override { return m_speech.isStreaming(); }
    QCoro::Task<QString> stopStreaming() override
    {
        const AliyunSTTProvider::StreamResult result = co_await m_speech.stopStreaming();
        // A session cut off by an error or a dropped socket holds a cut text: give none, so the
        // whole recording is transcribed in one pass instead.
        if (result.end == AliyunSTTProvider::StreamEnd::errorEvent || result.end == AliyunSTTProvider::StreamEnd::dropped)
            co_return QString();
        // An empty string is therefore the sign for "no usable text", whether the session was cut
        // off or ended normally without any.
        co_return result.text;
    }
    QCoro::Task<QString> transcribe(QByteArray wav) override { return m_speech.transcribe(std::move(wav)); }
    // Only this recording's session: a dictation confirmed before it still waits for its text.
    void cancelStreaming() override { m_speech.cancelRecordingStream(); }

    void setWaitingForConfirm(bool waiting) override { m_keys.setIsWaitingForConfirm(waiting); }
    void setRecording(bool recording) override { m_keys.setIsRecording(recording); }
    void markRecordingActuallyStarted() override { m_keys.markRecordingActuallyStarted(); }
    void resetRecordingInteractionState() override { m_keys.resetRecordingInteractionState(); }

private:
    // Held by reference and not owned: the three objects must outlive every shared pointer that
    // `over` hands out, including copies kept by a running reply.
    KeyListener &m_keys;
    AudioRecorder &m_recorder;
    AliyunSTTProvider &m_speech;
};
} // namespace

// Callers see only the InstructionVoice interface, since ControllerVoice is local to this source;
// another implementation can take its place without changing them.
std::shared_ptr<InstructionVoice> InstructionVoice::over(KeyListener &keys, AudioRecorder &recorder, AliyunSTTProvider &speech)
{
    return std::make_shared<ControllerVoice>(keys, recorder, speech);
}
