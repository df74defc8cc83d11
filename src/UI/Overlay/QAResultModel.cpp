/*
 * Derives what a question-and-answer window shows from the application state: its sections, the
 * answer as blocks, the copied notice and whether the view follows the end. Answer text comes in
 * by two signals. answerAppended() passes a chunk on and leaves a flag, and answerChanged() then
 * skips taking the whole text. This relies on the append signal coming before the change signal
 * for the same chunk.
 */
#include "QAResultModel.h"

#include "App/Dictation/AppState.h"
#include "Platform/Clipboard.h"

QAResultModel::QAResultModel(AppState &appState, Clipboard &clipboard, Clock &clock, QObject *parent)
    : QObject(parent)
    , m_appState(appState)
    , m_clipboard(clipboard)
    , m_clock(clock)
    , m_hadAnswer(!appState.qaAnswer().isEmpty())
{
    // The state may already hold an answer, and the signals connected below bring only later
    // changes.
    m_answerBlocks.setText(appState.qaAnswer());
    connect(&appState, &AppState::qaAnswerAppended, this, &QAResultModel::answerAppended);
    for (auto signal : { &AppState::qaContextChanged, &AppState::qaQuestionChanged,
             &AppState::qaAnswerChanged, &AppState::qaIsDoneChanged, &AppState::qaHasErrorChanged })
        connect(&appState, signal, this, &QAResultModel::sectionsChanged);
    // Qt calls slots in the order they were connected, so sectionsChanged goes out before
    // answerChanged() runs.
    connect(&appState, &AppState::qaAnswerChanged, this, &QAResultModel::answerChanged);
    connect(&appState, &AppState::showQAWindowChanged, this, &QAResultModel::windowFlagChanged);
}

void QAResultModel::windowFlagChanged()
{
    // Only showing the window resets these two; hiding it leaves them as they are.
    if (!m_appState.showQAWindow())
        return;
    setShowCopied(false);
    setAutoScroll(true);
}

bool QAResultModel::showReference() const
{
    return !m_appState.qaContext().isEmpty();
}

bool QAResultModel::showQuestion() const
{
    return !m_appState.qaQuestion().isEmpty();
}

QAResultModel::AnswerContent QAResultModel::answerContent() const
{
    return answerContent(m_appState.qaHasError(), m_appState.qaAnswer(), m_appState.qaIsDone());
}

QAResultModel::AnswerContent QAResultModel::answerContent(bool hasError, const QString &answer, bool isDone)
{
    // An error wins even when part of an answer has already arrived.
    if (hasError)
        return AnswerContent::error;
    if (answer.isEmpty())
        return isDone ? AnswerContent::nothing : AnswerContent::waiting;
    return AnswerContent::answer;
}

bool QAResultModel::showCopyRow() const
{
    return m_appState.qaIsDone() && !m_appState.qaAnswer().isEmpty();
}

void QAResultModel::copyAnswer()
{
    m_clipboard.setText(m_appState.qaAnswer());
    // With clicks at 0 s and 1.5 s the notice goes at 2 s; the second timer, at 3.5 s, finds it
    // already off and emits nothing.
    setShowCopied(true);
    // Every click ends its own feedback 2 s later; a second click does not extend the first.
    m_clock.schedule(copiedFeedbackMs, this, [this] { setShowCopied(false); });
}

void QAResultModel::reportEndMarker(double bottom, double areaHeight)
{
    setAutoScroll(followsEnd(bottom, areaHeight));
}

void QAResultModel::close()
{
    m_appState.setShowQAWindow(false);
}

void QAResultModel::answerAppended(const QString &chunk)
{
    m_answerBlocks.append(chunk);
    // Excuses just one change signal: answerChanged() clears the flag as it reads it.
    m_appendPending = true;
}

void QAResultModel::answerChanged()
{
    // Any other change (a new question clears it) is taken whole.
    if (!std::exchange(m_appendPending, false))
        m_answerBlocks.setText(m_appState.qaAnswer());
    const bool hasAnswer = !m_appState.qaAnswer().isEmpty();
    // Must be worked out before m_hadAnswer is updated. Clearing the answer sets that to false, so
    // the next text counts as a beginning again.
    const bool began = !m_hadAnswer && hasAnswer;
    m_hadAnswer = hasAnswer;
    // The first chunk of an answer follows the end wherever the user had scrolled.
    if (began)
        setAutoScroll(true);
    // Asked for last, once the blocks hold the new text.
    if (m_autoScroll)
        Q_EMIT scrollToEndRequested();
}

void QAResultModel::setShowCopied(bool value)
{
    if (m_showCopied == value)
        return;
    m_showCopied = value;
    Q_EMIT showCopiedChanged();
}

void QAResultModel::setAutoScroll(bool value)
{
    if (m_autoScroll == value)
        return;
    m_autoScroll = value;
    Q_EMIT autoScrollChanged();
}
