#include "MarkdownStream.h"

#include <QDebug>
#include <algorithm>

using namespace AnswerMarkdown;

MarkdownStream::MarkdownStream(Rows &rows)
    : m_rows(rows)
{ }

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
    m_rows.replaceRows(m_openRow, m_rows.shownRows() - m_openRow, part.blocks);
    if (part.boundary > 0) {
        // What stands before an element that begins anew is final.
        closePiece(m_openStart + part.boundary, part.boundaryBlock, {});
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
    m_rows.replaceRows(m_openRow, m_rows.shownRows() - m_openRow, std::move(rows));
    closePiece(m_openStart + closed->cut, closedRows, closed->joint);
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

void MarkdownStream::closePiece(qsizetype end, qsizetype rows, const QString &joint)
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
    if (text.contains(']'))
        m_referencing.append(Piece { m_openStart, end, m_context, joint, m_openRow, rows });
    m_openStart = end;
    m_openRow += rows;
}

void MarkdownStream::reparseElement()
{
    m_referencing.erase(std::remove_if(m_referencing.begin(), m_referencing.end(),
                            [&](const Piece &piece) { return piece.firstRow >= m_baseRow; }),
        m_referencing.end());
    m_openStart = m_baseStart;
    m_openRow = m_baseRow;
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
    // Closed text resolves its references against them again.
    qsizetype shift = 0;
    for (Piece &piece : m_referencing) {
        piece.firstRow += shift;
        QList<MarkdownBlock> blocks = renderPart(m_definitions, {}, piece.context,
            QByteArrayView(m_utf8).sliced(piece.start, piece.end - piece.start))
                                          .blocks;
        if (!blocks.isEmpty())
            blocks.last().text += piece.joint;
        const qsizetype count = blocks.size();
        m_rows.replaceRows(piece.firstRow, piece.rowCount, std::move(blocks));
        shift += count - piece.rowCount;
        piece.rowCount = count;
    }
    m_openRow += shift;
    m_baseRow += shift;
}

void MarkdownStream::startOver()
{
    m_rows.replaceRows(0, m_rows.shownRows(), {});
    m_utf8.clear();
    m_openStart = 0;
    m_openRow = 0;
    m_context = {};
    m_baseStart = 0;
    m_baseRow = 0;
    m_baseContext = {};
    m_goesOnAs.reset();
    m_closers = noCloser;
    m_nextClose = openBound;
    m_closedDefinitions = {};
    m_definitions = {};
    m_referencing.clear();
}
