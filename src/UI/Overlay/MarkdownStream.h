#pragma once

#include "AnswerMarkdown.h"

#include <QByteArray>
#include <QList>

#include <optional>

// A streamed answer's blocks, kept so that each step costs what its open end costs, not the
// whole answer, and the rows always read as one parse of the whole text shows it.
//
// The text that later text can no longer change is closed: the elements before the last one
// that begins anew, and pieces of a long last element (the items of a list, the blocks of a
// quote, the rows of a table, the words of a paragraph, the lines of a code block), each piece
// going on from the one before. Only the open end is parsed again at each step.
//
// Later text may still reach back in a few ways, each handled where it happens:
// - a line under a paragraph closed in pieces can make all of it a heading or its last line a
//   table's header: the element is parsed again from its start;
// - a piece closed while something in it still waited for its partner (only once the open end
//   grew past four times `openBound`): the partner's arrival parses the element again;
// - a link reference definition resolves references anywhere: the closed pieces that may hold
//   one are shown again whenever the definitions change.
class MarkdownStream
{
public:
    // Where the rows go.
    class Rows
    {
    public:
        virtual qsizetype shownRows() const = 0;
        // The `count` rows from `first` on become `blocks`.
        virtual void replaceRows(qsizetype first, qsizetype count, QList<MarkdownBlock> blocks) = 0;

    protected:
        ~Rows() = default;
    };

    // Past this size the open element is closed up to a boundary near its end.
    static constexpr qsizetype openBound = 2048;

    explicit MarkdownStream(Rows &rows);

    const QByteArray &utf8() const { return m_utf8; }
    // A text that goes on from the one before is taken as appended; any other starts over, taken
    // in as if it streamed in, so a long element is closed in pieces there too.
    void setText(const QByteArray &utf8);
    void append(QByteArrayView added);

private:
    // Closed text that may hold a reference: shown again when the definitions change.
    struct Piece
    {
        qsizetype start = 0;
        qsizetype end = 0;
        AnswerMarkdown::Context context;
        QString joint;
        qsizetype firstRow = 0;
        qsizetype rowCount = 0;
    };

    void parseOpen();
    void closeLongOpenEnd();
    // The open text up to `end` is closed as `rows` rows.
    void closePiece(qsizetype end, qsizetype rows, const QString &joint);
    // Whether `added` brings a closer that a piece closed before its partner came waits for.
    bool reachesBack(qsizetype from) const;
    // Parses the element again from where it began.
    void reparseElement();
    void setDefinitions(AnswerMarkdown::Definitions definitions);
    void startOver();

    Rows &m_rows;
    QByteArray m_utf8;

    // The open text: from `m_openStart`, parsed behind `m_context`, shown from row `m_openRow`.
    qsizetype m_openStart = 0;
    qsizetype m_openRow = 0;
    AnswerMarkdown::Context m_context;
    // Where the open element began, or its last piece that later text cannot change.
    qsizetype m_baseStart = 0;
    qsizetype m_baseRow = 0;
    AnswerMarkdown::Context m_baseContext;
    // After a cut inside a paragraph: the kind and level its next piece must keep.
    std::optional<std::pair<MarkdownBlock::Kind, int>> m_goesOnAs;
    // What the element's pieces still wait for.
    unsigned m_closers = AnswerMarkdown::noCloser;
    // The size of the open text at which to look for a boundary again.
    qsizetype m_nextClose = openBound;

    // Definitions in the closed text, in its order; with those in the open text as well.
    AnswerMarkdown::Definitions m_closedDefinitions;
    AnswerMarkdown::Definitions m_definitions;
    QList<Piece> m_referencing;
};
