/*
 * Holds the controller's observable state and passes chat reply requests on to the installed reply
 * flows. Nearly every setter goes through one helper that compares, stores, then signals
 * synchronously, so a directly connected slot already reads the new value. Streamed answer text
 * and the tutorial handler take their own paths, because a plain comparison doesn't fit them.
 * Setters don't touch each other's fields, so a caller changing several sees followers run between
 * the steps and should order its calls accordingly.
 */
#include "App/Dictation/AppState.h"

#include "Core/AudioRecorder.h"
#include "Core/KeyListener.h"
#include "Services/STT/AliyunSTTProvider.h"
#include "Utils/Log.h"
#include "Utils/SoundPlayer.h"

namespace {
const Logger logger(u"AppState");

// Assigns and notifies only on a real change.
template <class T, class Signal> void assign(AppState *self, T &field, const T &value, Signal changed)
{
    // The early return also ends feedback loops: a slot that writes the same value back emits
    // nothing further. Floating-point fields are compared exactly, so 0.5 to 0.501 notifies while
    // 0.5 to 0.5 doesn't.
    if (field == value)
        return;
    // Stored before the signal, since slots read the value through the getter rather than from an
    // argument.
    field = value;
    Q_EMIT(self->*changed)();
}
} // namespace

// The in-class initialisers supply the whole starting state: component pointers are null, and the
// recording session id is already a fresh one.
AppState::AppState(QObject *parent)
    : QObject(parent)
{ }

// The body runs while all members still exist. Afterwards they are destroyed in reverse order of
// declaration, so the reply flows go first. The components are plain pointers and aren't deleted
// here.
AppState::~AppState()
{
    // A question's selection probe still waiting for its copy ends without reading the
    // detector, the clipboard or this controller again: they may go with it.
    m_selectionProbes.cancel();
}

// One signal serves three properties: status, statusKind and statusMessage all refresh from it.
void AppState::setStatus(const AppStatus &status)
{
    assign(this, m_status, status, &AppState::statusChanged);
}

void AppState::setInterimText(const QString &value)
{
    assign(this, m_interimText, value, &AppState::interimTextChanged);
}

void AppState::setAudioLevel(float value)
{
    assign(this, m_audioLevel, value, &AppState::audioLevelChanged);
}

void AppState::setQaQuestion(const QString &value)
{
    assign(this, m_qaQuestion, value, &AppState::qaQuestionChanged);
}

void AppState::setQaContext(const QString &value)
{
    assign(this, m_qaContext, value, &AppState::qaContextChanged);
}

// Replaces the whole text and emits only qaAnswerChanged. A follower that builds its text from
// qaAnswerAppended must watch this signal too, or it would miss a reset.
void AppState::setQaAnswer(const QString &value)
{
    assign(this, m_qaAnswer, value, &AppState::qaAnswerChanged);
}

// Bypasses the comparing helper, because adding a non-empty chunk always changes the text. With
// "Hel" stored and "lo" arriving, qaAnswerAppended carries "lo" while qaAnswer() already returns
// "Hello".
void AppState::appendQaAnswer(const QString &chunk)
{
    if (chunk.isEmpty())
        return;
    m_qaAnswer.append(chunk);
    Q_EMIT qaAnswerAppended(chunk);
    Q_EMIT qaAnswerChanged();
}

void AppState::setQaIsDone(bool value)
{
    assign(this, m_qaIsDone, value, &AppState::qaIsDoneChanged);
}

void AppState::setQaHasError(bool value)
{
    assign(this, m_qaHasError, value, &AppState::qaHasErrorChanged);
}

void AppState::setQaErrorMessage(const QString &value)
{
    assign(this, m_qaErrorMessage, value, &AppState::qaErrorMessageChanged);
}

void AppState::setShowQAWindow(bool value)
{
    assign(this, m_showQAWindow, value, &AppState::showQAWindowChanged);
}

void AppState::setShowOverlay(bool value)
{
    assign(this, m_showOverlay, value, &AppState::showOverlayChanged);
}

void AppState::setProcessingProgress(double value)
{
    assign(this, m_processingProgress, value, &AppState::processingProgressChanged);
}

void AppState::setWechatStatus(WeChatStatus value)
{
    assign(this, m_wechatStatus, value, &AppState::wechatStatusChanged);
}

void AppState::setWechatReplyAnswer(const QString &value)
{
    assign(this, m_wechatReplyAnswer, value, &AppState::wechatReplyAnswerChanged);
}

void AppState::setWechatVisionAnswer(const QString &value)
{
    assign(this, m_wechatVisionAnswer, value, &AppState::wechatVisionAnswerChanged);
}

void AppState::setWechatReplyIsDone(bool value)
{
    assign(this, m_wechatReplyIsDone, value, &AppState::wechatReplyIsDoneChanged);
}

void AppState::setWechatReplyContact(const QString &value)
{
    assign(this, m_wechatReplyContact, value, &AppState::wechatReplyContactChanged);
}

void AppState::setShowReplyOverlay(bool value)
{
    assign(this, m_showReplyOverlay, value, &AppState::showReplyOverlayChanged);
}

void AppState::setReplyProgress(double value)
{
    assign(this, m_replyProgress, value, &AppState::replyProgressChanged);
}

void AppState::setReplyStage(const QString &value)
{
    assign(this, m_replyStage, value, &AppState::replyStageChanged);
}

void AppState::setWechatErrorMessage(const QString &value)
{
    assign(this, m_wechatErrorMessage, value, &AppState::wechatErrorMessageChanged);
}

void AppState::setLastKnownContact(const QString &value)
{
    assign(this, m_lastKnownContact, value, &AppState::lastKnownContactChanged);
}

// Changes the flag alone; instructionText keeps its content when the input is hidden.
void AppState::setShowInstructionInput(bool value)
{
    assign(this, m_showInstructionInput, value, &AppState::showInstructionInputChanged);
}

void AppState::setInstructionText(const QString &value)
{
    assign(this, m_instructionText, value, &AppState::instructionTextChanged);
}

void AppState::setIsStartingInstructionReply(bool value)
{
    assign(this, m_isStartingInstructionReply, value, &AppState::isStartingInstructionReplyChanged);
}

void AppState::setShowNetworkError(bool value)
{
    assign(this, m_showNetworkError, value, &AppState::showNetworkErrorChanged);
}

void AppState::setSelectedTab(MainTab value)
{
    assign(this, m_selectedTab, value, &AppState::selectedTabChanged);
}

void AppState::setPendingSelectedText(const QString &value)
{
    assign(this, m_pendingSelectedText, value, &AppState::pendingSelectedTextChanged);
}

void AppState::setIsConfirmingPersistentRecording(bool value)
{
    assign(this, m_isConfirmingPersistentRecording, value, &AppState::isConfirmingPersistentRecordingChanged);
}

void AppState::setIsConfirmingInstructionRecording(bool value)
{
    assign(
        this, m_isConfirmingInstructionRecording, value, &AppState::isConfirmingInstructionRecordingChanged);
}

// The matching property is a read-only int, so QML can follow the mode but changes it only through
// C++.
void AppState::setPersistentRecordingMode(RecordingMode value)
{
    assign(this, m_persistentRecordingMode, value, &AppState::persistentRecordingModeChanged);
}

void AppState::setTutorialEventHandler(TutorialEventHandler handler)
{
    // Two std::function objects can't be compared, so any non-empty handler counts as a change,
    // even the same one set again. Only empty replacing empty stays silent. This is worked out
    // before the move, which leaves the parameter's content unspecified.
    const bool changed = bool(handler) != bool(m_tutorialEventHandler) || handler;
    m_tutorialEventHandler = std::move(handler);
    if (changed)
        Q_EMIT tutorialEventHandlerChanged();
}

bool AppState::reportTutorialEvent(const TutorialEvent &event) const
{
    if (!m_tutorialEventHandler)
        return false;
    // A copy: the handler may clear itself while it runs.
    const TutorialEventHandler handler = m_tutorialEventHandler;
    return handler(event);
}

// --- chat replies --------------------------------------------------------------------------------

void AppState::setReplies(std::unique_ptr<Replies> replies)
{
    // Takes ownership and destroys any flows held before. Passing null returns the controller to
    // the state without replies.
    m_replies = std::move(replies);
}

void AppState::handleAutoReply()
{
    if (m_replies)
        m_replies->handleAutoReply();
    else
        logger(QStringLiteral("Auto reply is not available: no reply services"));
}

// Without flows there is no reply to cancel, so this stays silent where the trigger would log.
void AppState::cancelAutoReply()
{
    if (m_replies)
        m_replies->cancelAutoReply();
}

void AppState::handleInstructionReplyTrigger()
{
    if (m_replies)
        m_replies->handleInstructionReplyTrigger();
    else
        logger(QStringLiteral("Instruction reply is not available: no reply services"));
}

void AppState::confirmInstructionInput()
{
    if (m_replies)
        m_replies->confirmInstructionInput();
}

void AppState::cancelInstructionInput()
{
    if (m_replies)
        m_replies->cancelInstructionInput();
}
