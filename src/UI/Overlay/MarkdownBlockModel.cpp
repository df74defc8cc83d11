#include "MarkdownBlockModel.h"

#include <QDesktopServices>
#include <QList>
#include <QUrl>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {
// Byte offset where 1-based `line` starts (CR, LF and CRLF end a line, as in the parser).
qsizetype lineOffset(const QByteArray &text, int line)
{
    qsizetype at = 0;
    for (int current = 1; current < line && at < text.size(); ++current) {
        while (at < text.size() && text[at] != '\n' && text[at] != '\r')
            ++at;
        if (at < text.size() && text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n')
            ++at;
        if (at < text.size())
            ++at;
    }
    return at;
}

// The first block goes on from the row before: an item's piece shows no marker of its own.
void markContinued(QList<MarkdownBlock> &blocks)
{
    if (blocks.isEmpty())
        return;
    blocks.first().continues = true;
    blocks.first().marker.clear();
}
} // namespace

MarkdownBlockModel::MarkdownBlockModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

void MarkdownBlockModel::setText(const QString &text)
{
    QByteArray utf8 = text.toUtf8();
    if (utf8 == m_utf8)
        return;
    if (!m_utf8.isEmpty() && utf8.size() > m_utf8.size() && utf8.startsWith(m_utf8)) {
        append(QString::fromUtf8(utf8.mid(m_utf8.size())));
        return;
    }
    // Taken in as if it streamed in: a long paragraph is then closed in pieces, never parsed whole
    // (the parser's time grows faster than the paragraph). Definitions need the whole text.
    m_mayHaveDefinitions = utf8.contains("]:");
    m_utf8 = m_mayHaveDefinitions ? utf8 : QByteArray();
    parseAll();
    while (m_utf8.size() < utf8.size()) {
        // Steps as long as the open text: few when nothing can be closed.
        qsizetype end = std::min(utf8.size(), m_utf8.size() + std::max(openBound, m_utf8.size() - m_stableBytes));
        while (end < utf8.size() && (uchar(utf8[end]) & 0xC0) == 0x80)
            ++end;
        m_utf8.append(utf8.constData() + m_utf8.size(), end - m_utf8.size());
        parseTail();
    }
    Q_EMIT textChanged();
}

void MarkdownBlockModel::append(const QString &chunk)
{
    if (chunk.isEmpty())
        return;
    const QByteArray added = chunk.toUtf8();
    // A "]:" may straddle the previous end.
    const QByteArray seam = (m_utf8.isEmpty() ? QByteArray() : m_utf8.right(1)) + added;
    const bool wasEmpty = m_utf8.isEmpty();
    m_utf8.append(added);
    m_mayHaveDefinitions = m_mayHaveDefinitions || seam.contains("]:");
    if (wasEmpty || m_mayHaveDefinitions)
        parseAll();
    else
        parseTail();
    Q_EMIT textChanged();
}

void MarkdownBlockModel::parseAll()
{
    AnswerMarkdown::Rendered rendered = AnswerMarkdown::renderUtf8(m_utf8);
    m_stableBytes = lineOffset(m_utf8, rendered.lastTopLine);
    m_stableBlocks = rendered.lastTopFirstBlock;
    m_context.clear();
    m_continues = false;
    m_nextClose = openBound;
    apply(std::move(rendered.blocks), 0);
    closeLongOpenEnd();
}

void MarkdownBlockModel::parseTail()
{
    // Only the last top-level element and what follows it can change.
    const QByteArray tail = m_context + m_utf8.mid(m_stableBytes);
    AnswerMarkdown::Rendered rendered = AnswerMarkdown::renderUtf8(tail);
    if (m_continues)
        markContinued(rendered.blocks);
    const qsizetype first = m_stableBlocks;
    const qsizetype stable = lineOffset(tail, rendered.lastTopLine);
    if (stable > 0) {
        // A new element has begun: the continued one is finished.
        m_stableBytes += stable - m_context.size();
        m_context.clear();
        m_continues = false;
        m_nextClose = openBound;
    }
    m_stableBlocks += rendered.lastTopFirstBlock;
    apply(std::move(rendered.blocks), first);
    closeLongOpenEnd();
}

void MarkdownBlockModel::closeLongOpenEnd()
{
    const qsizetype open = m_utf8.size() - m_stableBytes;
    // With a link reference definition about, every step parses the whole text anyway.
    if (open < m_nextClose || m_mayHaveDefinitions)
        return;
    const QByteArray tail = m_context + m_utf8.mid(m_stableBytes);
    // Past four times the bound a delimiter still waiting for its partner no longer holds the cut
    // back: it stays as the text it is.
    const bool pendingSpans = open < 4 * openBound;
    std::optional<AnswerMarkdown::Closed> closed =
        AnswerMarkdown::closeOpenEnd(tail, m_context.size(), openBound, pendingSpans);
    if (!closed) {
        m_nextClose = open + openBound / 2;
        return;
    }
    QList<MarkdownBlock> blocks = std::move(closed->blocks);
    const qsizetype closedBlocks = blocks.size();
    if (m_continues)
        markContinued(blocks);
    const qsizetype restStart = m_stableBytes + closed->cut - m_context.size();
    QList<MarkdownBlock> rest = AnswerMarkdown::renderUtf8(closed->context + m_utf8.mid(restStart)).blocks;
    markContinued(rest);
    blocks.append(std::move(rest));
    apply(std::move(blocks), m_stableBlocks);
    m_stableBytes += closed->cut - m_context.size();
    m_stableBlocks += closedBlocks;
    m_context = std::move(closed->context);
    m_continues = true;
    m_nextClose = openBound;
}

// `blocks` replace the rows from `first` on; rows before it stay as they are.
void MarkdownBlockModel::apply(QList<MarkdownBlock> blocks, qsizetype first)
{
    const qsizetype oldCount = m_blocks.size();
    const qsizetype newCount = first + blocks.size();
    const qsizetype common = std::min(oldCount, newCount);

    qsizetype firstChanged = -1;
    qsizetype lastChanged = -1;
    for (qsizetype i = first; i < common; ++i) {
        if (!(m_blocks[i] == blocks[i - first])) {
            if (firstChanged < 0)
                firstChanged = i;
            lastChanged = i;
            m_blocks[i] = std::move(blocks[i - first]);
        }
    }
    if (newCount < oldCount) {
        beginRemoveRows({}, int(newCount), int(oldCount - 1));
        m_blocks.resize(newCount);
        endRemoveRows();
    }
    if (firstChanged >= 0)
        Q_EMIT dataChanged(index(int(firstChanged)), index(int(lastChanged)));
    if (newCount > oldCount) {
        beginInsertRows({}, int(oldCount), int(newCount - 1));
        for (qsizetype i = oldCount; i < newCount; ++i)
            m_blocks.append(std::move(blocks[i - first]));
        endInsertRows();
    }
}

bool MarkdownBlockModel::openLink(const QString &url) const
{
    const QUrl link(url, QUrl::StrictMode);
    if (!AnswerMarkdown::isOpenableLink(link))
        return false;
    return QDesktopServices::openUrl(link);
}

int MarkdownBlockModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_blocks.size());
}

QVariant MarkdownBlockModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const MarkdownBlock &block = m_blocks.at(index.row());
    switch (role) {
    case KindRole:
        return int(block.kind);
    case LevelRole:
        return block.level;
    case TextRole:
        return block.text;
    case MarkerRole:
        return block.marker;
    case ContinuesRole:
        return block.continues;
    case RowsRole: {
        QVariantList rows;
        for (const QStringList &row : block.rows)
            rows.append(row);
        return rows;
    }
    default:
        return {};
    }
}

QHash<int, QByteArray> MarkdownBlockModel::roleNames() const
{
    return {{KindRole, "kind"}, {LevelRole, "level"}, {TextRole, "text"}, {MarkerRole, "marker"},
            {RowsRole, "rows"}, {ContinuesRole, "continues"}};
}
