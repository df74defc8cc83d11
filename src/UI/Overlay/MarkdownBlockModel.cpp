/*
 * Presents a streamed Markdown answer as a flat list model. The stream object owns the text and
 * its parsed rows, while the model keeps only the number of rows it has announced to views. Every
 * text change goes through the stream first and is then published as row removals, changes and
 * insertions. For drawing, rows are also offered one table row at a time.
 */
#include "MarkdownBlockModel.h"

#include <QDesktopServices>
#include <QList>
#include <QUrl>

#include <algorithm>

using namespace Qt::StringLiterals;

MarkdownBlockModel::MarkdownBlockModel(QObject *parent)
    : QAbstractListModel(parent)
{ }

void MarkdownBlockModel::setText(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    if (utf8 == m_stream.utf8())
        return;
    // Rows are published before textChanged goes out, so a listener to that signal finds rows that
    // match the new text.
    m_stream.setText(utf8);
    publish();
    Q_EMIT textChanged();
}

void MarkdownBlockModel::append(const QString &chunk)
{
    if (chunk.isEmpty())
        return;
    m_stream.append(chunk.toUtf8());
    publish();
    Q_EMIT textChanged();
}

void MarkdownBlockModel::publish()
{
    // With 5 rows known, 7 now present and changes from row 3, this reports rows 3 to 4 as changed
    // and 5 to 6 as inserted.
    const qsizetype changed = m_stream.takeChangedFrom();
    const qsizetype count = m_stream.rowCount();
    // Rows go and come at the end only; those before that may read otherwise.
    if (count < m_rows) {
        beginRemoveRows({}, int(count), int(m_rows - 1));
        // The count changes between the begin and end calls, as Qt requires, so rowCount() agrees
        // with what views are told.
        m_rows = count;
        endRemoveRows();
    }
    // Comes after the removal, so the last index still exists, and before the insertion, so new
    // rows are not also reported as changed.
    if (changed < m_rows)
        Q_EMIT dataChanged(index(int(changed)), index(int(m_rows - 1)));
    if (count > m_rows) {
        beginInsertRows({}, int(m_rows), int(count - 1));
        m_rows = count;
        endInsertRows();
    }
    Q_EMIT rowsStepped(changed);
}

QList<MarkdownBlock> MarkdownBlockModel::blocks() const
{
    QList<MarkdownBlock> blocks;
    blocks.reserve(m_rows);
    for (qsizetype row = 0; row < m_rows; ++row)
        blocks.append(m_stream.row(row));
    return blocks;
}

MarkdownViewRow MarkdownBlockModel::viewRow(qsizetype index) const
{
    // An index out of range gives a default row, an empty paragraph.
    if (index < 0 || index >= m_stream.viewRowCount())
        return {};
    // One table block spans several view rows; tableRow says which of its rows this one is.
    const auto [row, tableRow] = m_stream.viewRowAt(index);
    const MarkdownBlock block = m_stream.row(row);
    if (block.kind != MarkdownBlock::Kind::table)
        return { block.kind, block.level, block.text, block.marker, block.continues, {}, false };
    // A table's later pieces have no header row.
    return { block.kind, block.level, {}, {}, block.continues || tableRow > 0, block.rows.value(tableRow),
        tableRow == 0 && !block.continues };
}

bool MarkdownBlockModel::openLink(const QString &url) const
{
    // Strict parsing makes a malformed address invalid instead of repairing it.
    const QUrl link(url, QUrl::StrictMode);
    if (!AnswerMarkdown::isOpenableLink(link))
        return false;
    return QDesktopServices::openUrl(link);
}

int MarkdownBlockModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: rows have no children.
    return parent.isValid() ? 0 : int(m_rows);
}

QVariant MarkdownBlockModel::data(const QModelIndex &index, int role) const
{
    // Rejects invalid indexes, those of another model, those past the end and those with a parent.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    // The whole block is fetched again for each role asked for.
    const MarkdownBlock block = m_stream.row(index.row());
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
        // Each table row goes in as one nested list, which keeps its cells together; other kinds
        // normally give an empty list.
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
    // Delegates refer to roles by these names, so renaming one breaks the views that use it.
    return { { KindRole, "kind" }, { LevelRole, "level" }, { TextRole, "text" }, { MarkerRole, "marker" },
        { RowsRole, "rows" }, { ContinuesRole, "continues" } };
}
