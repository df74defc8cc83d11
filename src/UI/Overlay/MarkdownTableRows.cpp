/*
 * Presents a single table of a block model as a flat list, one entry per table row, with its cells
 * under one role. A new block model or index, a model reset, and changed data that covers the
 * table all lead to refresh(), which reads the rows again. setRows() then compares them with those
 * held and signals only the differences.
 */
#include "MarkdownTableRows.h"

#include "MarkdownBlockModel.h"

#include <algorithm>

MarkdownTableRows::MarkdownTableRows(QObject *parent)
    : QAbstractListModel(parent)
{ }

void MarkdownTableRows::setBlocks(MarkdownBlockModel *blocks)
{
    if (m_blocks == blocks)
        return;
    if (m_blocks)
        disconnect(m_blocks, nullptr, this, nullptr);
    m_blocks = blocks;
    if (m_blocks) {
        connect(m_blocks, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &from, const QModelIndex &to) {
                if (m_block >= from.row() && m_block <= to.row())
                    refresh();
            });
        // A reset emits no dataChanged, so it needs its own connection.
        connect(m_blocks, &QAbstractItemModel::modelReset, this, &MarkdownTableRows::refresh);
    }
    refresh();
    Q_EMIT blocksChanged();
}

void MarkdownTableRows::setBlockIndex(int block)
{
    if (m_block == block)
        return;
    m_block = block;
    refresh();
    Q_EMIT blockIndexChanged();
}

void MarkdownTableRows::refresh()
{
    // Without a model, or with an index outside it such as the initial -1, the list becomes empty.
    setRows(m_blocks && m_block >= 0 && m_block < m_blocks->rowCount() ? m_blocks->tableRows(m_block)
                                                                       : QList<QStringList>());
}

void MarkdownTableRows::setRows(QList<QStringList> rows)
{
    // Rows present in both lists are compared in place first, then the tail grows or shrinks.
    // Going from 3 rows to 4 with the third altered reports row 2 as changed and inserts row 3.
    const qsizetype kept = std::min(rows.size(), m_rows.size());
    for (qsizetype i = 0; i < kept; ++i) {
        if (rows.at(i) == m_rows.at(i))
            continue;
        m_rows[i] = std::move(rows[i]);
        Q_EMIT dataChanged(index(int(i)), index(int(i)), { CellsRole });
    }
    if (rows.size() < m_rows.size()) {
        // Both bounds are inclusive: shrinking from 5 rows to 3 removes rows 3 to 4.
        beginRemoveRows({}, int(rows.size()), int(m_rows.size() - 1));
        m_rows.resize(rows.size());
        endRemoveRows();
    } else if (rows.size() > m_rows.size()) {
        beginInsertRows({}, int(m_rows.size()), int(rows.size() - 1));
        for (qsizetype i = m_rows.size(); i < rows.size(); ++i)
            m_rows.append(std::move(rows[i]));
        endInsertRows();
    }
}

int MarkdownTableRows::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant MarkdownTableRows::data(const QModelIndex &index, int role) const
{
    if (role != CellsRole
        || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    return m_rows.at(index.row());
}

QHash<int, QByteArray> MarkdownTableRows::roleNames() const
{
    return { { CellsRole, "cells" } };
}
