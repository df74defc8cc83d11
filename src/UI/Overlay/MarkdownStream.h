#pragma once

#include "AnswerMarkdown.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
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
//
// Only the open rows are kept as they are shown; a closed row is shown again from its piece of
// the text when the view asks for it (the last few pieces asked for are kept), so the rows of a
// long answer take little more memory than its text.
class MarkdownStream
{
public:
    // Past this size the open element is closed up to a boundary near its end.
    static constexpr qsizetype openBound = 2048;

    const QByteArray &utf8() const { return m_utf8; }
    // A text that goes on from the one before is taken as appended; any other starts over, taken
    // in as if it streamed in, so a long element is closed in pieces there too.
    void setText(const QByteArray &utf8);
    void append(QByteArrayView added);

    qsizetype rowCount() const { return m_openRow + m_openRows.size(); }
    MarkdownBlock row(qsizetype index) const;
    // The first row that may read otherwise since the last call (rowCount() when none).
    qsizetype takeChangedFrom();

    // The rows a view draws: each row, with a table's rows drawn one by one, so that a view
    // makes only what is in sight of a long table.
    qsizetype viewRowCount() const;
    // The first view row of a row (viewRowCount() past the last row).
    qsizetype firstViewRowOf(qsizetype row) const;
    // The first view row of the open rows: those before it read as they do until a row before
    // the open ones changes.
    qsizetype openViewRow() const { return m_openViewRow; }
    // The row a view row belongs to, and which of a table's rows it is (0 for any other row).
    std::pair<qsizetype, qsizetype> viewRowAt(qsizetype viewRow) const;
    // How many view rows a row takes.
    static qsizetype viewRowsOf(const MarkdownBlock &row);

private:
    // Closed text and how it is parsed again to show its rows.
    struct Piece
    {
        qsizetype start = 0;
        qsizetype end = 0;
        AnswerMarkdown::Context context;
        // White space taken from the cut, kept at the end of the last row.
        QString joint;
        qsizetype firstRow = 0;
        qsizetype rowCount = 0;
        qsizetype firstViewRow = 0;
        qsizetype viewRows = 0;
        // Closed where an element begins anew, not inside one.
        bool atBoundary = false;
    };

    void parseOpen();
    void closeLongOpenEnd();
    // The open rows become `rows`.
    void showOpen(QList<MarkdownBlock> rows);
    // The open text up to `end` is closed as its first `rows` open rows; `atBoundary` when an
    // element begins anew at `end`.
    void closePiece(qsizetype end, qsizetype rows, const QString &joint, bool atBoundary);
    // Whether the text from `from` on brings a closer that a piece closed before its partner came
    // waits for.
    bool reachesBack(qsizetype from) const;
    // Parses the element again from where it began.
    void reparseElement();
    void setDefinitions(AnswerMarkdown::Definitions definitions);
    void changedFrom(qsizetype row) { m_changedFrom = std::min(m_changedFrom, row); }
    void startOver();
    const QList<MarkdownBlock> &rowsOf(const Piece &piece) const;
    // The closed piece that holds the row.
    QList<Piece>::const_iterator pieceOf(qsizetype row) const;

    QByteArray m_utf8;
    QList<Piece> m_pieces;

    // The open text: from `m_openStart`, parsed behind `m_context`, shown from row `m_openRow`
    // (view row `m_openViewRow`).
    qsizetype m_openStart = 0;
    qsizetype m_openRow = 0;
    qsizetype m_openViewRow = 0;
    AnswerMarkdown::Context m_context;
    QList<MarkdownBlock> m_openRows;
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

    qsizetype m_changedFrom = 0;
    // The rows of the pieces shown last, by the piece's start.
    mutable QList<std::pair<qsizetype, QList<MarkdownBlock>>> m_shown;
};
