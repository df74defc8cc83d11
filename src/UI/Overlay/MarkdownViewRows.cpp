/*
 * Lays a block model out as a flat list of view rows and turns each of its steps into narrow
 * change signals. It holds the row count last announced and copies of the open rows; closed rows
 * are fetched when asked for, through a cache of one. step() swaps the copies for fresh ones,
 * compares the two, and only then announces rows added or removed. A new, reset or destroyed block
 * model leads to reset() instead.
 */
#include "MarkdownViewRows.h"

#include <algorithm>

MarkdownViewRows::MarkdownViewRows(QObject *parent)
    : QAbstractListModel(parent)
{ }

void MarkdownViewRows::setBlocks(MarkdownBlockModel *blocks)
{
    if (m_blocks == blocks)
        return;
    if (m_blocks)
        disconnect(m_blocks, nullptr, this, nullptr);
    m_blocks = blocks;
    if (m_blocks) {
        connect(m_blocks, &MarkdownBlockModel::rowsStepped, this, &MarkdownViewRows::step);
        connect(m_blocks, &QAbstractItemModel::modelReset, this, &MarkdownViewRows::reset);
        // Qt clears QPointers before it emits destroyed, so reset() finds no model and the list
        // becomes empty.
        connect(m_blocks, &QObject::destroyed, this, &MarkdownViewRows::reset);
    }
    reset();
    Q_EMIT blocksChanged();
}

void MarkdownViewRows::reset()
{
    beginResetModel();
    m_count = m_blocks ? m_blocks->viewRowCount() : 0;
    m_lastIndex = -1;
    keepOpenRows(m_count);
    endResetModel();
}

void MarkdownViewRows::keepOpenRows(qsizetype count)
{
    m_open.clear();
    // Capped at the count so the start never lies past the end. Without a model the start equals
    // the count and the loop does not run.
    m_openStart = m_blocks ? std::min(m_blocks->openViewRow(), count) : count;
    for (qsizetype i = m_openStart; i < count; ++i)
        m_open.append(m_blocks->viewRow(i));
}

void MarkdownViewRows::step(qsizetype row)
{
    if (!m_blocks)
        return;
    // The cached closed row may read otherwise after this step, so it has to be fetched again.
    m_lastIndex = -1;
    const qsizetype count = m_blocks->viewRowCount();
    // The rows before the changed one take the same view rows as before.
    const qsizetype changed = std::min({ m_blocks->firstViewRowOf(row), count, m_count });
    const qsizetype kept = std::min(count, m_count);
    // What the view was told of the open rows; from here on it reads them as they are now.
    const qsizetype oldStart = m_openStart;
    // The old copies are taken out before keepOpenRows() fills the list anew; the comparison below
    // needs both.
    const QList<MarkdownViewRow> old = std::exchange(m_open, {});
    keepOpenRows(count);
    // Rows closed before (a definition that came later changed them): no copy of them is kept.
    if (changed < std::min(oldStart, kept))
        Q_EMIT dataChanged(index(int(changed)), index(int(std::min(oldStart, kept) - 1)));
    // The open ones: only those that read otherwise now.
    qsizetype from = -1;
    // Neighbouring rows that differ are reported as one range. The loop runs one step past the
    // last shared row to end a range still open there: with 8 shared rows, if 6 and 7 differ, i =
    // 8 emits 6 to 7.
    for (qsizetype i = std::max(changed, oldStart); i <= kept; ++i) {
        const bool differs = i < kept && viewRow(i) != old.at(i - oldStart);
        if (differs && from < 0)
            from = i;
        if (!differs && from >= 0) {
            Q_EMIT dataChanged(index(int(from)), index(int(i - 1)));
            from = -1;
        }
    }
    // m_count keeps the old value until here, so the indexes above are checked against the rows
    // the view knows; it changes only between the begin and end calls.
    if (count < m_count) {
        beginRemoveRows({}, int(count), int(m_count - 1));
        m_count = count;
        endRemoveRows();
    } else if (count > m_count) {
        beginInsertRows({}, int(m_count), int(count - 1));
        m_count = count;
        endInsertRows();
    }
}

// The reference may point into the one-row cache, which the next request for another closed row
// overwrites.
const MarkdownViewRow &MarkdownViewRows::viewRow(qsizetype index) const
{
    if (index >= m_openStart && index - m_openStart < m_open.size())
        return m_open.at(index - m_openStart);
    if (index != m_lastIndex) {
        m_last = m_blocks ? m_blocks->viewRow(index) : MarkdownViewRow();
        m_lastIndex = index;
    }
    return m_last;
}

int MarkdownViewRows::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_count);
}

QVariant MarkdownViewRows::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const MarkdownViewRow &row = viewRow(index.row());
    switch (role) {
    case KindRole:
        return int(row.kind);
    case LevelRole:
        return row.level;
    case TextRole:
        return row.text;
    case MarkerRole:
        return row.marker;
    case ContinuesRole:
        return row.continues;
    case CellsRole:
        return row.cells;
    case HeaderRole:
        return row.header;
    default:
        return {};
    }
}

QHash<int, QByteArray> MarkdownViewRows::roleNames() const
{
    return { { KindRole, "kind" }, { LevelRole, "level" }, { TextRole, "text" }, { MarkerRole, "marker" },
        { ContinuesRole, "continues" }, { CellsRole, "cells" }, { HeaderRole, "header" } };
}
