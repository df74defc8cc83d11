#pragma once

#include "MarkdownBlockModel.h"
#include "Platform/Clock.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

class AppState;
class Clipboard;

// The question-answer window's logic: which sections show, the copy button's feedback and
// whether the answer area follows the end of a streaming answer. The window is kept between
// openings: each opening starts with the copied flag false and following on.
class QAResultModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window factory")
    Q_PROPERTY(AppState *appState READ appState CONSTANT)
    Q_PROPERTY(bool showReference READ showReference NOTIFY sectionsChanged)
    Q_PROPERTY(bool showQuestion READ showQuestion NOTIFY sectionsChanged)
    Q_PROPERTY(AnswerContent answerContent READ answerContent NOTIFY sectionsChanged)
    Q_PROPERTY(bool showCopyRow READ showCopyRow NOTIFY sectionsChanged)
    Q_PROPERTY(bool showCopied READ showCopied NOTIFY showCopiedChanged)
    Q_PROPERTY(bool autoScroll READ autoScroll NOTIFY autoScrollChanged)
    // The answer's blocks, fed step by step as the answer streams in.
    Q_PROPERTY(MarkdownBlockModel *answerBlocks READ answerBlocks CONSTANT)

public:
    static constexpr qint64 copiedFeedbackMs = 2000;
    // The end of the answer counts as in view up to this far below the visible bottom.
    static constexpr double followSlack = 30;

    enum class AnswerContent { error, waiting, answer, nothing };
    Q_ENUM(AnswerContent)

    QAResultModel(
        AppState &appState, Clipboard &clipboard, Clock &clock = Clock::system(), QObject *parent = nullptr);

    AppState *appState() const { return &m_appState; }
    bool showReference() const;
    bool showQuestion() const;
    AnswerContent answerContent() const;
    bool showCopyRow() const;
    bool showCopied() const { return m_showCopied; }
    bool autoScroll() const { return m_autoScroll; }
    MarkdownBlockModel *answerBlocks() { return &m_answerBlocks; }

    static AnswerContent answerContent(bool hasError, const QString &answer, bool isDone);
    static bool followsEnd(double endMarkerBottom, double areaHeight)
    {
        return endMarkerBottom <= areaHeight + followSlack;
    }

    // The copy button: the answer goes on the clipboard as plain text, "Copied!" for 2 s.
    Q_INVOKABLE void copyAnswer();
    // The view reports where the end marker's bottom edge sits, in the answer area's frame.
    Q_INVOKABLE void reportEndMarker(double bottom, double areaHeight);
    // The close button and Esc.
    Q_INVOKABLE void close();

Q_SIGNALS:
    void sectionsChanged();
    void showCopiedChanged();
    void autoScrollChanged();
    // Bring the end marker into view.
    void scrollToEndRequested();

private:
    void setShowCopied(bool value);
    void setAutoScroll(bool value);
    void answerChanged();
    void answerAppended(const QString &chunk);
    void windowFlagChanged();

    AppState &m_appState;
    Clipboard &m_clipboard;
    Clock &m_clock;
    MarkdownBlockModel m_answerBlocks;
    // Only whether there was an answer: a copy of it would make every append copy it all.
    bool m_hadAnswer = false;
    bool m_appendPending = false;
    bool m_showCopied = false;
    bool m_autoScroll = true;
};
