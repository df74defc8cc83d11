#pragma once

#include "Core/SettingsTypes.h"
#include "Services/WeChat/WeChatModels.h"
#include "Utils/CancelToken.h"
#include "Utils/Error.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

class AliyunSTTProvider;
class AppState;
class AudioRecorder;

// One spoken description of a chat situation on its way into a contact's chat settings: the
// microphone and the speech recogniser of its own (beside the dictation's), then the model of
// the selected provider reads the four settings out of the transcript.
//
// A description belongs to the contact it was started for. Abandoning it (its editor closed,
// its contact changed, the tab gone) stops the microphone and the recognition at once and
// drops whatever would still arrive for it. GUI thread only; audio chunks go from the
// recorder's thread straight to the recogniser.
class VoiceDescriptionSession : public QObject
{
    Q_OBJECT
    Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)
    Q_PROPERTY(bool isVoiceDescribing READ isVoiceDescribing NOTIFY phaseChanged)
    Q_PROPERTY(bool isAnalyzingVoice READ isAnalyzingVoice NOTIFY phaseChanged)
    Q_PROPERTY(QString voiceDescriptionText READ voiceDescriptionText NOTIFY voiceDescriptionTextChanged)
    Q_PROPERTY(float voiceAudioLevel READ voiceAudioLevel NOTIFY voiceAudioLevelChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)

public:
    // idle → starting (microphone opening) → recording → analysing (recognition, then the
    // model) → idle.
    enum class Phase { idle, starting, recording, analysing };
    Q_ENUM(Phase)

    explicit VoiceDescriptionSession(AppState &appState, QObject *parent = nullptr);
    // Abandons what runs, without telling anyone (the owner is going away too).
    ~VoiceDescriptionSession() override;

    Phase phase() const { return m_phase; }
    // The microphone runs for a description.
    bool isVoiceDescribing() const { return m_phase == Phase::recording; }
    // Recognition and extraction are under way.
    bool isAnalyzingVoice() const { return m_phase == Phase::analysing; }
    // Interim text while recording, the whole transcript once recognised.
    QString voiceDescriptionText() const { return m_text; }
    float voiceAudioLevel() const { return m_level; }
    // Why the last description gave no settings (nothing heard included), in the window's
    // language of the moment; empty when it did.
    QString errorMessage() const;
    // The contact the running description is for; empty while idle.
    QString contactKey() const { return m_phase == Phase::idle ? QString() : m_contactKey; }

    // Opens the microphone for a description of this contact. Only from idle: a press while
    // the microphone is still opening is ignored, so that start keeps its recorder.
    void start(const QString &contactKey);
    // Done: stops the microphone and turns what was said into settings. Only while recording.
    void stop();
    // Ends the description wherever it is: the microphone and the recognition stop, a model
    // request is aborted and nothing of it is applied any more.
    void abandon();

    // Whether the recogniser streams while the user speaks (else one batch at Done).
    static bool streamsFor(Provider provider);

Q_SIGNALS:
    void phaseChanged();
    void voiceDescriptionTextChanged();
    void voiceAudioLevelChanged();
    void errorMessageChanged();
    // The settings read from a description of the contact with this key.
    void settingsExtracted(const QString &contactKey, const ChatSettings &settings);

private:
    QCoro::Task<> runStart(quint64 generation, std::shared_ptr<AudioRecorder> recorder);
    QCoro::Task<> runAnalysis(quint64 generation, std::shared_ptr<AliyunSTTProvider> recogniser,
        QByteArray wav, CancelToken token, QString contactKey);
    QCoro::Task<QString> transcriptOf(std::shared_ptr<AliyunSTTProvider> recogniser, QByteArray wav);
    QCoro::Task<ChatSettings> extractSettingsFromDescription(QString description, CancelToken token);
    void fail(const Error &error);
    // Shows why the description gave no settings: the error, or none when nothing was heard.
    void showFailure(std::optional<Error> error);
    Provider provider() const;
    AppLanguage language() const;

    void setPhase(Phase phase);
    void setText(const QString &text);
    void setLevel(float level);
    void clearFailure();

    AppState &m_appState;
    Phase m_phase = Phase::idle;
    QString m_text;
    float m_level = 0;
    // Why the last description failed, kept so that its message follows the language.
    struct Failure
    {
        std::optional<Error> error; // none: nothing was heard
    };
    std::optional<Failure> m_failure;
    QString m_contactKey;
    // Raised whenever a description starts or is abandoned; every late callback compares it.
    quint64 m_generation = 0;
    CancelToken m_token;
    std::shared_ptr<AudioRecorder> m_recorder;
    std::shared_ptr<AliyunSTTProvider> m_recogniser;
};
