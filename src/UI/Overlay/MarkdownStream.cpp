#include "MarkdownStream.h"

#include <utility>

using namespace AnswerMarkdown;

namespace {
// Closed pieces that follow each other at boundaries where elements begin anew are kept as one,
// up to this size: showing one again costs a parse of at most that much.
constexpr qsizetype mergedPiece = 2 * MarkdownStream::openBound;
// How many pieces' rows are kept once shown.
constexpr qsizetype shownPieces = 8;
} // namespace

void MarkdownStream::setText(const QByteArray &utf8)
{
    if (utf8 == m_utf8)
        return;
    if (!m_utf8.isEmpty() && utf8.size() > m_utf8.size() && utf8.startsWith(m_utf8)) {
        append(QByteArrayView(utf8).sliced(m_utf8.size()));
        return;
    }
    startOver();
    // Steps as long as the open text: few when nothing can be closed.
    while (m_utf8.size() < utf8.size()) {
        qsizetype end
            = std::min(utf8.size(), m_utf8.size() + std::max(openBound, m_utf8.size() - m_openStart));
        while (end < utf8.size() && (uchar(utf8[end]) & 0xC0) == 0x80)
            ++end;
        append(QByteArrayView(utf8).sliced(m_utf8.size(), end - m_utf8.size()));
    }
}

void MarkdownStream::append(QByteArrayView added)
{
    if (added.isEmpty())
        return;
    const qsizetype from = m_utf8.size();
    m_utf8.append(added);
    if (m_closers != noCloser && reachesBack(from))
        reparseElement();
    else
        parseOpen();
    closeLongOpenEnd();
}

bool MarkdownStream::reachesBack(qsizetype from) const
{
    // From the start of the line the new text goes on, so a delimiter row is seen whole.
    qsizetype lineStart = from;
    while (lineStart > m_openStart && m_utf8[lineStart - 1] != '\n' && m_utf8[lineStart - 1] != '\r')
        --lineStart;
    return (closersIn(QByteArrayView(m_utf8).sliced(lineStart)) & m_closers) != noCloser;
}

void MarkdownStream::parseOpen()
{
    const QByteArrayView source = QByteArrayView(m_utf8).sliced(m_openStart);
    // Each label that a definition in the open text may bring is tried as a reference.
    QList<QByteArray> probes;
    for (const QByteArray &label : Definitions::candidates(source)) {
        if (!m_closedDefinitions.contains(label))
            probes.append(label);
    }
    Part part = renderPart(m_closedDefinitions, probes, m_context, source);
    // A paragraph closed in pieces became something else as a whole.
    const bool keptOn = !m_goesOnAs
        || (!part.blocks.isEmpty() && part.blocks.first().kind == m_goesOnAs->first
            && part.blocks.first().level == m_goesOnAs->second);
    if (!keptOn) {
        reparseElement();
        return;
    }
    showOpen(std::move(part.blocks));
    if (part.boundary > 0) {
        // What stands before an element that begins anew is final.
        closePiece(m_openStart + part.boundary, part.boundaryBlock, {}, true);
        m_context = {};
        m_baseStart = m_openStart;
        m_baseRow = m_openRow;
        m_baseContext = {};
        m_goesOnAs.reset();
        m_closers = noCloser;
    }
    Definitions definitions = m_closedDefinitions;
    for (qsizetype i = 0; i < probes.size(); ++i) {
        if (part.resolved[i])
            definitions.add(probes[i], *part.resolved[i]);
    }
    setDefinitions(std::move(definitions));
}

void MarkdownStream::closeLongOpenEnd()
{
    const qsizetype open = m_utf8.size() - m_openStart;
    if (open < m_nextClose)
        return;
    // Past four times the bound, something still waiting for its partner no longer holds the cut
    // back; its partner's arrival parses the element again.
    const bool strict = open < 4 * openBound;
    std::optional<Closed> closed = closeOpenEnd(
        m_definitions, m_context, QByteArrayView(m_utf8).sliced(m_openStart), openBound, strict);
    if (!closed) {
        m_nextClose = open + openBound / 2;
        return;
    }
    QList<MarkdownBlock> rows = std::move(closed->blocks);
    const qsizetype closedRows = rows.size();
    rows += closed->restBlocks;
    showOpen(std::move(rows));
    closePiece(m_openStart + closed->cut, closedRows, closed->joint, false);
    m_context = std::move(closed->rest);
    if (closed->insideParagraph) {
        m_goesOnAs = closed->goesOnAs;
        m_closers |= closed->closers;
    } else {
        m_baseStart = m_openStart;
        m_baseRow = m_openRow;
        m_baseContext = m_context;
        m_goesOnAs.reset();
        m_closers = noCloser;
    }
    m_nextClose = openBound;
}

void MarkdownStream::showOpen(QList<MarkdownBlock> rows)
{
    qsizetype same = 0;
    while (same < rows.size() && same < m_openRows.size() && rows[same] == m_openRows[same])
        ++same;
    if (same < rows.size() || same < m_openRows.size())
        changedFrom(m_openRow + same);
    m_openRows = std::move(rows);
}

void MarkdownStream::closePiece(qsizetype end, qsizetype rows, const QString &joint, bool atBoundary)
{
    const QByteArrayView text = QByteArrayView(m_utf8).sliced(m_openStart, end - m_openStart);
    // Its definitions hold for the whole answer from now on, after those closed before it.
    QList<QByteArray> labels;
    for (const QByteArray &label : Definitions::candidates(text)) {
        if (!m_closedDefinitions.contains(label))
            labels.append(label);
    }
    if (!labels.isEmpty()) {
        const Part part = renderPart(m_closedDefinitions, labels, m_context, text);
        for (qsizetype i = 0; i < labels.size(); ++i) {
            if (part.resolved[i])
                m_closedDefinitions.add(labels[i], *part.resolved[i]);
        }
    }
    // Whole elements that begin anew right after whole elements closed before go on in their
    // piece. Never a piece of an element cut inside: parsing that element again from its start
    // drops its pieces, not the ones before it.
    qsizetype viewRows = 0;
    for (qsizetype i = 0; i < rows; ++i)
        viewRows += viewRowsOf(m_openRows.at(i));
    Piece *last = m_pieces.isEmpty() ? nullptr : &m_pieces.last();
    if (atBoundary && last && last->atBoundary && last->end == m_openStart && m_context == Context()
        && end - last->start <= mergedPiece) {
        m_shown.removeIf([&](const auto &shown) { return shown.first == last->start; });
        last->end = end;
        last->rowCount += rows;
        last->viewRows += viewRows;
    } else {
        m_pieces.append(Piece {
            m_openStart, end, m_context, joint, m_openRow, rows, m_openViewRow, viewRows, atBoundary });
    }
    m_openRows.remove(0, rows);
    m_openStart = end;
    m_openRow += rows;
    m_openViewRow += viewRows;
}

void MarkdownStream::reparseElement()
{
    m_pieces.removeIf([&](const Piece &piece) { return piece.firstRow >= m_baseRow; });
    m_shown.clear();
    changedFrom(m_baseRow);
    m_openStart = m_baseStart;
    m_openRow = m_baseRow;
    m_openViewRow = m_pieces.isEmpty() ? 0 : m_pieces.last().firstViewRow + m_pieces.last().viewRows;
    m_openRows.clear();
    m_context = m_baseContext;
    m_goesOnAs.reset();
    m_closers = noCloser;
    m_nextClose = openBound;
    parseOpen();
}

void MarkdownStream::setDefinitions(Definitions definitions)
{
    if (definitions == m_definitions)
        return;
    m_definitions = std::move(definitions);
    // Closed text resolves its references against them again when it is shown.
    m_shown.clear();
    for (const Piece &piece : m_pieces) {
        if (QByteArrayView(m_utf8).sliced(piece.start, piece.end - piece.start).contains(']')) {
            changedFrom(piece.firstRow);
            break;
        }
    }
}

const QList<MarkdownBlock> &MarkdownStream::rowsOf(const Piece &piece) const
{
    for (const auto &shown : m_shown) {
        if (shown.first == piece.start)
            return shown.second;
    }
    QList<MarkdownBlock> rows = renderPart(
        m_definitions, {}, piece.context, QByteArrayView(m_utf8).sliced(piece.start, piece.end - piece.start))
                                    .blocks;
    if (!rows.isEmpty())
        rows.last().text += piece.joint;
    // A piece shows the rows it showed when it was closed: a count that differs would mean the
    // parser took it otherwise alone.
    rows.resize(piece.rowCount);
    if (m_shown.size() >= shownPieces)
        m_shown.removeFirst();
    m_shown.append({ piece.start, std::move(rows) });
    return m_shown.last().second;
}

QList<MarkdownStream::Piece>::const_iterator MarkdownStream::pieceOf(qsizetype row) const
{
    return std::upper_bound(m_pieces.cbegin(), m_pieces.cend(), row, [](qsizetype r, const Piece &p) {
        return r < p.firstRow;
    }) - 1;
}

MarkdownBlock MarkdownStream::row(qsizetype index) const
{
    if (index < 0 || index >= rowCount())
        return {};
    if (index >= m_openRow)
        return m_openRows.at(index - m_openRow);
    const auto piece = pieceOf(index);
    return rowsOf(*piece).at(index - piece->firstRow);
}

qsizetype MarkdownStream::viewRowsOf(const MarkdownBlock &row)
{
    return row.kind == MarkdownBlock::Kind::table ? std::max<qsizetype>(1, row.rows.size()) : 1;
}

qsizetype MarkdownStream::viewRowCount() const
{
    qsizetype count = m_openViewRow;
    for (const MarkdownBlock &row : m_openRows)
        count += viewRowsOf(row);
    return count;
}

qsizetype MarkdownStream::firstViewRowOf(qsizetype row) const
{
    if (row >= rowCount())
        return viewRowCount();
    qsizetype first = m_openViewRow;
    if (row >= m_openRow) {
        for (qsizetype i = m_openRow; i < row; ++i)
            first += viewRowsOf(m_openRows.at(i - m_openRow));
        return first;
    }
    const auto piece = pieceOf(std::max<qsizetype>(0, row));
    first = piece->firstViewRow;
    if (row > piece->firstRow) {
        const QList<MarkdownBlock> &rows = rowsOf(*piece);
        for (qsizetype i = piece->firstRow; i < row; ++i)
            first += viewRowsOf(rows.at(i - piece->firstRow));
    }
    return first;
}

std::pair<qsizetype, qsizetype> MarkdownStream::viewRowAt(qsizetype viewRow) const
{
    // Walks the rows of the piece, or the open rows, that hold the view row.
    const auto walk
        = [viewRow](const QList<MarkdownBlock> &rows, qsizetype firstRow, qsizetype firstViewRow) {
              qsizetype at = firstViewRow;
              for (qsizetype i = 0; i < rows.size(); ++i) {
                  const qsizetype count = viewRowsOf(rows.at(i));
                  if (viewRow < at + count || i + 1 == rows.size())
                      return std::pair { firstRow + i, std::clamp<qsizetype>(viewRow - at, 0, count - 1) };
                  at += count;
              }
              return std::pair { firstRow, qsizetype(0) };
          };
    if (viewRow >= m_openViewRow || m_pieces.isEmpty())
        return walk(m_openRows, m_openRow, m_openViewRow);
    const auto piece = std::upper_bound(m_pieces.cbegin(), m_pieces.cend(), viewRow,
                           [](qsizetype v, const Piece &p) { return v < p.firstViewRow; })
        - 1;
    return walk(rowsOf(*piece), piece->firstRow, piece->firstViewRow);
}

qsizetype MarkdownStream::takeChangedFrom()
{
    return std::exchange(m_changedFrom, rowCount());
}

void MarkdownStream::startOver()
{
    changedFrom(0);
    m_utf8.clear();
    m_pieces.clear();
    m_shown.clear();
    m_openStart = 0;
    m_openRow = 0;
    m_openViewRow = 0;
    m_openRows.clear();
    m_context = {};
    m_baseStart = 0;
    m_baseRow = 0;
    m_baseContext = {};
    m_goesOnAs.reset();
    m_closers = noCloser;
    m_nextClose = openBound;
    m_closedDefinitions = {};
    m_definitions = {};
}
