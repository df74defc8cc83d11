#pragma once

#include "App/Dictation/AppStatus.h"
#include "App/Dictation/ModelClients.h"
#include "Core/RecordingMode.h"
#include "Platform/WindowSystem.h"
#include "Utils/CancelToken.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUuid>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class AudioRecorder;
class AliyunSTTProvider;
class Clock;
class Error;
class KeyListener;
class LLMProvider;
class OpenRouterProvider;
class OutputManager;
class RecordingVoice;
class SelectedTextDetector;
class SelectionLookup;
class SettingsStore;
class SoundPlayer;

// The one dictation controller: owns the key listener, the recorder and the speech recogniser,
// and holds every flag and text the floating windows and the main window follow. Main thread
// only. Every setter notifies only when the value really changes.
//
// The dictation operations live in AppStateDictation.cpp; this file and AppState.cpp hold the
// state. The chat reply flows are a class of their own (src/App/Reply) that the controller
// holds and hands the reply operations to.
class AppState : public QObject
{
    Q_OBJECT
    Q_PROPERTY(AppStatus status READ status WRITE setStatus NOTIFY statusChanged)
    Q_PROPERTY(AppStatus::Kind statusKind READ statusKind NOTIFY statusChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusChanged)
    Q_PROPERTY(QString interimText READ interimText WRITE setInterimText NOTIFY interimTextChanged)
    Q_PROPERTY(float audioLevel READ audioLevel WRITE setAudioLevel NOTIFY audioLevelChanged)
    Q_PROPERTY(QString qaQuestion READ qaQuestion WRITE setQaQuestion NOTIFY qaQuestionChanged)
    Q_PROPERTY(QString qaContext READ qaContext WRITE setQaContext NOTIFY qaContextChanged)
    Q_PROPERTY(QString qaAnswer READ qaAnswer WRITE setQaAnswer NOTIFY qaAnswerChanged)
    Q_PROPERTY(bool qaIsDone READ qaIsDone WRITE setQaIsDone NOTIFY qaIsDoneChanged)
    Q_PROPERTY(bool qaHasError READ qaHasError WRITE setQaHasError NOTIFY qaHasErrorChanged)
    Q_PROPERTY(
        QString qaErrorMessage READ qaErrorMessage WRITE setQaErrorMessage NOTIFY qaErrorMessageChanged)
    Q_PROPERTY(bool showQAWindow READ showQAWindow WRITE setShowQAWindow NOTIFY showQAWindowChanged)
    Q_PROPERTY(bool showOverlay READ showOverlay WRITE setShowOverlay NOTIFY showOverlayChanged)
    Q_PROPERTY(double processingProgress READ processingProgress WRITE setProcessingProgress NOTIFY
            processingProgressChanged)
    Q_PROPERTY(AppEnums::WeChatStatus wechatStatus READ wechatStatus WRITE setWechatStatus NOTIFY
            wechatStatusChanged)
    Q_PROPERTY(QString wechatReplyAnswer READ wechatReplyAnswer WRITE setWechatReplyAnswer NOTIFY
            wechatReplyAnswerChanged)
    Q_PROPERTY(QString wechatVisionAnswer READ wechatVisionAnswer WRITE setWechatVisionAnswer NOTIFY
            wechatVisionAnswerChanged)
    Q_PROPERTY(bool wechatReplyIsDone READ wechatReplyIsDone WRITE setWechatReplyIsDone NOTIFY
            wechatReplyIsDoneChanged)
    Q_PROPERTY(QString wechatReplyContact READ wechatReplyContact WRITE setWechatReplyContact NOTIFY
            wechatReplyContactChanged)
    Q_PROPERTY(
        bool showReplyOverlay READ showReplyOverlay WRITE setShowReplyOverlay NOTIFY showReplyOverlayChanged)
    Q_PROPERTY(double replyProgress READ replyProgress WRITE setReplyProgress NOTIFY replyProgressChanged)
    Q_PROPERTY(QString replyStage READ replyStage WRITE setReplyStage NOTIFY replyStageChanged)
    Q_PROPERTY(QString wechatErrorMessage READ wechatErrorMessage WRITE setWechatErrorMessage NOTIFY
            wechatErrorMessageChanged)
    Q_PROPERTY(QString lastKnownContact READ lastKnownContact WRITE setLastKnownContact NOTIFY
            lastKnownContactChanged)
    Q_PROPERTY(bool showInstructionInput READ showInstructionInput WRITE setShowInstructionInput NOTIFY
            showInstructionInputChanged)
    Q_PROPERTY(
        QString instructionText READ instructionText WRITE setInstructionText NOTIFY instructionTextChanged)
    Q_PROPERTY(bool isStartingInstructionReply READ isStartingInstructionReply WRITE
            setIsStartingInstructionReply NOTIFY isStartingInstructionReplyChanged)
    Q_PROPERTY(
        bool showNetworkError READ showNetworkError WRITE setShowNetworkError NOTIFY showNetworkErrorChanged)
    Q_PROPERTY(AppEnums::MainTab selectedTab READ selectedTab WRITE setSelectedTab NOTIFY selectedTabChanged)
    Q_PROPERTY(QString pendingSelectedText READ pendingSelectedText WRITE setPendingSelectedText NOTIFY
            pendingSelectedTextChanged)
    Q_PROPERTY(bool isConfirmingPersistentRecording READ isConfirmingPersistentRecording WRITE
            setIsConfirmingPersistentRecording NOTIFY isConfirmingPersistentRecordingChanged)
    Q_PROPERTY(bool isConfirmingInstructionRecording READ isConfirmingInstructionRecording WRITE
            setIsConfirmingInstructionRecording NOTIFY isConfirmingInstructionRecordingChanged)
    Q_PROPERTY(
        int persistentRecordingMode READ persistentRecordingModeValue NOTIFY persistentRecordingModeChanged)

public:
    // A controller with no components: its state can be read and written (views and their
    // tests), its operations need the components the dictation code adds.
    explicit AppState(QObject *parent = nullptr);
    ~AppState() override;

    // The process's one controller, as the application set it (view tests set their own).
    static AppState &shared();
    static void setShared(AppState *state);

    // --- spoken contact descriptions (contacts tab) --------------------------------------------
    // A microphone recorder and a speech recogniser of their own for one spoken description,
    // beside the dictation's (the sound server lets both record at once).
    struct VoiceParts
    {
        std::unique_ptr<AudioRecorder> recorder;
        std::unique_ptr<AliyunSTTProvider> recogniser;
    };
    using VoicePartsFactory = std::function<VoiceParts()>;

    // --- dictation: components and session (AppStateDictation.cpp) ---------------------------
    // What the controller works with; the caller keeps them alive longer than the controller.
    // Tests hand in their own; the application builds the program's.
    struct Components
    {
        KeyListener *keyListener = nullptr;
        AudioRecorder *audioRecorder = nullptr;
        AliyunSTTProvider *aliyunSTT = nullptr;
        SoundPlayer *soundPlayer = nullptr;
        SettingsStore *settings = nullptr;
        Clock *clock = nullptr;
        ModelClientFactory modelClients;
        // Null: OutputManager::shared() and SelectedTextDetector::shared(), taken at use (the
        // application sets them once the desktop and the copy prompt's panels exist).
        OutputManager *output = nullptr;
        SelectedTextDetector *selectedText = nullptr;
        // Null: the installed WindowSystem (none when nothing is installed).
        WindowSystem *windows = nullptr;
        // Makes the parts of a spoken contact description; none: descriptions cannot record.
        VoicePartsFactory voiceParts;
    };
    // A controller over the given components, wired to them (setupKeyListener and
    // setupAudioCallbacks). The key listener is not started here.
    explicit AppState(const Components &components, QObject *parent = nullptr);

    void setupKeyListener();
    void setupAudioCallbacks();

    QUuid recordingSessionID() const { return m_recordingSessionID; }
    // Monotonic milliseconds of the last recording start; none before the first.
    std::optional<qint64> lastRecordingStartTime() const { return m_lastRecordingStartTime; }
    // The frontmost application when the recording began: the paste target.
    std::optional<AppHandle> recordingSourceApp() const { return m_recordingSourceApp; }
    // Whether a processing task is held (running, or ended but not yet cleared by a cancel).
    bool hasProcessingTask() const { return m_processingToken.has_value(); }
    SettingsStore *settings() const { return m_settings; }
    Clock *clock() const { return m_clock; }
    // A model client of the provider for one request; null in a controller without components.
    std::unique_ptr<MultimodalLLMProvider> makeModelClient(Provider provider) const;
    // New parts for one spoken contact description; empty in a controller without them.
    VoiceParts makeVoiceParts() const;

    // The user's message for an error; raises showNetworkError for a network error.
    QString friendlyError(const Error &error);
    // The same message in that language, with the platform's own words for a network error in
    // that language too (a message kept on screen reads as the window does); raises nothing.
    static QString friendlyErrorText(const Error &error, AppLanguage language);
    static bool isNetworkError(const Error &error);
    // Opens the desktop's network settings, when it has a tool for them.
    static void openNetworkSettings();

    // Question answering into the answer window; both return the whole answer. The session is
    // the recording session the question's confirm set: its end leaves a newer one alone.
    QCoro::Task<QString> processQA(QString question, QString context, LLMProvider &client, QString prompt,
        QUuid session, CancelToken token = {});
    QCoro::Task<QString> processQAAudio(QByteArray wavData, QString context, OpenRouterProvider &client,
        QString prompt, QUuid session, CancelToken token = {});

    // Plays a cue ("beg", "end") through the controller's player.
    void playCue(const QString &name);
    // Whether less than 0.5 s passed since the last recording start.
    bool isTooSoonAfterLastStart() const;

    // The shared part of a recording start, for dictation and the instruction reply: the
    // Bluetooth check with `connectingDevice`, a fresh recordingSessionID, the first-buffer
    // handler, the 5 s Bluetooth timer and the start of streaming recognition and microphone.
    // The recording pill and the key listener's flags are the caller's. Returns the session id.
    struct RecordingStart
    {
        RecordingMode mode = RecordingMode::transcribe;
        bool silent = false; // no "beg" at all (a start too soon after the last)
        bool streaming = true; // open a streaming speech session (not for the router)
        // Plays "beg"; none: the controller's player.
        std::function<void(const QString &cue)> playCue;
        QString coldStartLine = QStringLiteral("🎧 BT cold-start detected — showing .connectingDevice");
        QString directStartLine = QStringLiteral("▶️ Recording start direct (BT="); // + "true)"
        QString firstBufferLine = QStringLiteral("🎧 First audio buffer received");
        QString timeoutLine = QStringLiteral("⚠️ BT first-buffer timeout — forcing .recording");
        // Logged when the microphone started for the same session (empty: nothing).
        QString startedLine;
        // The microphone failed to start; `current` tells whether the session is still the
        // current one. Runs whatever the current session.
        std::function<void(const Error &error, bool current)> onMicError;
    };
    QUuid startRecordingSession(const RecordingStart &start, std::shared_ptr<RecordingVoice> voice);
    // Makes the current recording session stale (a fresh id) and drops its first-buffer handler.
    void renewRecordingSession();
    // The text of a confirmed recording, for dictation and the instruction reply: the streaming
    // session's final text; the whole recording in one batch pass when no session ran, when the
    // session ended on an error or a dropped socket, or when it heard nothing in a recording
    // long enough to hold speech.
    QCoro::Task<QString> recordingTranscript(
        std::shared_ptr<RecordingVoice> voice, QByteArray wav, CancelToken token);
    static inline const QString NoSpeechMessage = QStringLiteral("未检测到语音，请重试");

    // --- state -------------------------------------------------------------------------------
    AppStatus status() const { return m_status; }
    void setStatus(const AppStatus &status);
    AppStatus::Kind statusKind() const { return m_status.kind(); }
    QString statusMessage() const { return m_status.message(); }

    QString interimText() const { return m_interimText; }
    void setInterimText(const QString &value);
    float audioLevel() const { return m_audioLevel; }
    void setAudioLevel(float value);
    QString qaQuestion() const { return m_qaQuestion; }
    void setQaQuestion(const QString &value);
    QString qaContext() const { return m_qaContext; }
    void setQaContext(const QString &value);
    QString qaAnswer() const { return m_qaAnswer; }
    void setQaAnswer(const QString &value);
    // A streamed answer's next delta: qaAnswerAppended, then qaAnswerChanged.
    void appendQaAnswer(const QString &chunk);
    bool qaIsDone() const { return m_qaIsDone; }
    void setQaIsDone(bool value);
    bool qaHasError() const { return m_qaHasError; }
    void setQaHasError(bool value);
    QString qaErrorMessage() const { return m_qaErrorMessage; }
    void setQaErrorMessage(const QString &value);
    bool showQAWindow() const { return m_showQAWindow; }
    void setShowQAWindow(bool value);
    bool showOverlay() const { return m_showOverlay; }
    void setShowOverlay(bool value);
    double processingProgress() const { return m_processingProgress; }
    void setProcessingProgress(double value);

    WeChatStatus wechatStatus() const { return m_wechatStatus; }
    void setWechatStatus(WeChatStatus value);
    QString wechatReplyAnswer() const { return m_wechatReplyAnswer; }
    void setWechatReplyAnswer(const QString &value);
    QString wechatVisionAnswer() const { return m_wechatVisionAnswer; }
    void setWechatVisionAnswer(const QString &value);
    bool wechatReplyIsDone() const { return m_wechatReplyIsDone; }
    void setWechatReplyIsDone(bool value);
    QString wechatReplyContact() const { return m_wechatReplyContact; }
    void setWechatReplyContact(const QString &value);
    bool showReplyOverlay() const { return m_showReplyOverlay; }
    void setShowReplyOverlay(bool value);
    double replyProgress() const { return m_replyProgress; }
    void setReplyProgress(double value);
    QString replyStage() const { return m_replyStage; }
    void setReplyStage(const QString &value);
    QString wechatErrorMessage() const { return m_wechatErrorMessage; }
    void setWechatErrorMessage(const QString &value);
    QString lastKnownContact() const { return m_lastKnownContact; }
    void setLastKnownContact(const QString &value);

    bool showInstructionInput() const { return m_showInstructionInput; }
    void setShowInstructionInput(bool value);
    QString instructionText() const { return m_instructionText; }
    void setInstructionText(const QString &value);
    bool isStartingInstructionReply() const { return m_isStartingInstructionReply; }
    void setIsStartingInstructionReply(bool value);
    bool showNetworkError() const { return m_showNetworkError; }
    void setShowNetworkError(bool value);
    MainTab selectedTab() const { return m_selectedTab; }
    void setSelectedTab(MainTab value);

    // The tutorial installs its handler while it is shown; none otherwise.
    const TutorialEventHandler &tutorialEventHandler() const { return m_tutorialEventHandler; }
    void setTutorialEventHandler(TutorialEventHandler handler);
    // Reports an event to the tutorial's handler; false when none is set or it did not take it.
    bool reportTutorialEvent(const TutorialEvent &event) const;

    QString pendingSelectedText() const { return m_pendingSelectedText; }
    void setPendingSelectedText(const QString &value);
    bool isConfirmingPersistentRecording() const { return m_isConfirmingPersistentRecording; }
    void setIsConfirmingPersistentRecording(bool value);
    bool isConfirmingInstructionRecording() const { return m_isConfirmingInstructionRecording; }
    void setIsConfirmingInstructionRecording(bool value);
    RecordingMode persistentRecordingMode() const { return m_persistentRecordingMode; }
    int persistentRecordingModeValue() const { return static_cast<int>(m_persistentRecordingMode); }
    void setPersistentRecordingMode(RecordingMode value);

    // Components; null in a controller built without them.
    KeyListener *keyListener() const { return m_keyListener; }
    AudioRecorder *audioRecorder() const { return m_audioRecorder; }
    AliyunSTTProvider *aliyunSTT() const { return m_aliyunSTT; }
    SoundPlayer *soundPlayer() const { return m_soundPlayer; }
    // The key listener, recorder and recogniser as a recording uses them; none in a controller
    // built without them.
    std::shared_ptr<RecordingVoice> recordingVoice() const { return m_voice; }

    // --- operations: dictation (AppStateDictation.cpp) ----------------------------------------
    Q_INVOKABLE void handlePersistentRecordingStart(RecordingMode mode);
    Q_INVOKABLE void handleFnHoldHintChanged(bool held);
    Q_INVOKABLE void handleCancel();
    Q_INVOKABLE void cancelPersistentRecording();
    Q_INVOKABLE void handlePersistentRecordingConfirm();

    // --- operations: chat replies (handed to the reply flows) ---------------------------------
    Q_INVOKABLE void handleAutoReply();
    Q_INVOKABLE void handleInstructionReplyTrigger();
    Q_INVOKABLE void confirmInstructionInput();
    Q_INVOKABLE void cancelInstructionInput();
    Q_INVOKABLE void cancelAutoReply();
    // What the controller hands the reply operations to: the chat reply flows, built over this
    // controller (ReplyFlows).
    class Replies
    {
    public:
        virtual ~Replies() = default;
        virtual void handleAutoReply() = 0;
        virtual void cancelAutoReply() = 0;
        virtual void handleInstructionReplyTrigger() = 0;
        virtual void confirmInstructionInput() = 0;
        virtual void cancelInstructionInput() = 0;
    };
    // The controller keeps the flows as long as it lives. Until they are set, fn+R and fn+I
    // only say in the log that replies are not available, and the other reply operations do
    // nothing.
    void setReplies(std::unique_ptr<Replies> replies);

Q_SIGNALS:
    void statusChanged();
    void interimTextChanged();
    void audioLevelChanged();
    void qaQuestionChanged();
    void qaContextChanged();
    void qaAnswerChanged();
    // The answer grew by `chunk` (emitted just before the qaAnswerChanged of that step).
    void qaAnswerAppended(const QString &chunk);
    void qaIsDoneChanged();
    void qaHasErrorChanged();
    void qaErrorMessageChanged();
    void showQAWindowChanged();
    void showOverlayChanged();
    void processingProgressChanged();
    void wechatStatusChanged();
    void wechatReplyAnswerChanged();
    void wechatVisionAnswerChanged();
    void wechatReplyIsDoneChanged();
    void wechatReplyContactChanged();
    void showReplyOverlayChanged();
    void replyProgressChanged();
    void replyStageChanged();
    void wechatErrorMessageChanged();
    void lastKnownContactChanged();
    void showInstructionInputChanged();
    void instructionTextChanged();
    void isStartingInstructionReplyChanged();
    void showNetworkErrorChanged();
    void selectedTabChanged();
    void tutorialEventHandlerChanged();
    void pendingSelectedTextChanged();
    void isConfirmingPersistentRecordingChanged();
    void isConfirmingInstructionRecordingChanged();
    void persistentRecordingModeChanged();

protected:
    // Set by the constructor that builds the components; they live as long as the controller.
    KeyListener *m_keyListener = nullptr;
    AudioRecorder *m_audioRecorder = nullptr;
    AliyunSTTProvider *m_aliyunSTT = nullptr;
    SoundPlayer *m_soundPlayer = nullptr;
    // The three above as a recording uses them; none in a controller built without them.
    std::shared_ptr<RecordingVoice> m_voice;

private:
    struct Processing;
    QCoro::Task<> runProcessing(std::shared_ptr<Processing> job);
    void openAnswerWindow(const QString &question, const QString &context, QUuid session);
    std::function<void(const QString &)> answerAppender(QUuid session);
    // The answer window's end: the error it shows (rethrown), or done.
    void finishQuestion(const std::optional<Error> &failure, QUuid session);
    QCoro::Task<QString> transcriptOf(std::shared_ptr<Processing> job);
    QCoro::Task<QString> modelStep(std::shared_ptr<Processing> job, QString transcript);
    QCoro::Task<> showError(std::shared_ptr<Processing> job, QString message);
    QCoro::Task<> detectSelection(QUuid session);
    QCoro::Task<> startMicrophone(
        QUuid session, RecordingStart start, bool bluetooth, std::shared_ptr<RecordingVoice> voice);
    void playStartCue(const RecordingStart &start);
    void finishProcessing(const Processing &job, bool toReady);
    OutputManager &output() const;
    SelectedTextDetector &selectedText() const;

    // Dictation state that no view follows.
    SettingsStore *m_settings = nullptr;
    Clock *m_clock = nullptr;
    ModelClientFactory m_modelClients;
    VoicePartsFactory m_voiceParts;
    OutputManager *m_output = nullptr;
    SelectedTextDetector *m_selectedText = nullptr;
    WindowSystem *m_windows = nullptr;
    QUuid m_recordingSessionID = QUuid::createUuid();
    std::optional<qint64> m_lastRecordingStartTime;
    std::optional<AppHandle> m_recordingSourceApp;
    std::optional<CancelToken> m_processingToken;
    std::shared_ptr<SelectionLookup> m_pendingSelection;
    // Ends the selection probes of questions when the controller goes.
    CancelToken m_selectionProbes;
    // The session of the question the answer window shows.
    QUuid m_qaSession;

    AppStatus m_status;
    QString m_interimText;
    float m_audioLevel = 0;
    QString m_qaQuestion;
    QString m_qaContext;
    QString m_qaAnswer;
    bool m_qaIsDone = false;
    bool m_qaHasError = false;
    QString m_qaErrorMessage;
    bool m_showQAWindow = false;
    bool m_showOverlay = false;
    double m_processingProgress = 0;
    WeChatStatus m_wechatStatus = WeChatStatus::idle;
    QString m_wechatReplyAnswer;
    QString m_wechatVisionAnswer;
    bool m_wechatReplyIsDone = false;
    QString m_wechatReplyContact;
    bool m_showReplyOverlay = false;
    double m_replyProgress = 0;
    QString m_replyStage;
    QString m_wechatErrorMessage;
    QString m_lastKnownContact;
    bool m_showInstructionInput = false;
    QString m_instructionText;
    bool m_isStartingInstructionReply = false;
    bool m_showNetworkError = false;
    MainTab m_selectedTab = MainTab::home;
    TutorialEventHandler m_tutorialEventHandler;
    QString m_pendingSelectedText;
    bool m_isConfirmingPersistentRecording = false;
    bool m_isConfirmingInstructionRecording = false;
    RecordingMode m_persistentRecordingMode = RecordingMode::transcribe;
    // Last: the flows go first, while what they were built over is still there.
    std::unique_ptr<Replies> m_replies;
};
