#include "MarkdownTableRows.h"

#include <algorithm>

MarkdownTableRows::MarkdownTableRows(QObject *parent)
    : QAbstractListModel(parent)
{ }

QVariantList MarkdownTableRows::rows() const
{
    QVariantList rows;
    rows.reserve(m_rows.size());
    for (const QStringList &row : m_rows)
        rows.append(row);
    return rows;
}

void MarkdownTableRows::setRows(const QVariantList &rows)
{
    bool changed = false;
    const qsizetype kept = std::min(rows.size(), m_rows.size());
    for (qsizetype i = 0; i < kept; ++i) {
        QStringList cells = rows.at(i).toStringList();
        if (cells == m_rows.at(i))
            continue;
        m_rows[i] = std::move(cells);
        changed = true;
        Q_EMIT dataChanged(index(int(i)), index(int(i)), { CellsRole });
    }
    if (rows.size() < m_rows.size()) {
        beginRemoveRows({}, int(rows.size()), int(m_rows.size() - 1));
        m_rows.resize(rows.size());
        endRemoveRows();
        changed = true;
    } else if (rows.size() > m_rows.size()) {
        beginInsertRows({}, int(m_rows.size()), int(rows.size() - 1));
        for (qsizetype i = m_rows.size(); i < rows.size(); ++i)
            m_rows.append(rows.at(i).toStringList());
        endInsertRows();
        changed = true;
    }
    if (changed)
        Q_EMIT rowsChanged();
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
