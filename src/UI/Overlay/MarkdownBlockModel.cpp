#include "MarkdownBlockModel.h"

#include <QDesktopServices>
#include <QList>
#include <QUrl>

#include <algorithm>

using namespace Qt::StringLiterals;

MarkdownBlockModel::MarkdownBlockModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

void MarkdownBlockModel::setText(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    if (utf8 == m_stream.utf8())
        return;
    m_stream.setText(utf8);
    Q_EMIT textChanged();
}

void MarkdownBlockModel::append(const QString &chunk)
{
    if (chunk.isEmpty())
        return;
    m_stream.append(chunk.toUtf8());
    Q_EMIT textChanged();
}

void MarkdownBlockModel::replaceRows(qsizetype first, qsizetype count, QList<MarkdownBlock> blocks)
{
    const qsizetype common = std::min(count, blocks.size());
    qsizetype firstChanged = -1;
    qsizetype lastChanged = -1;
    for (qsizetype i = 0; i < common; ++i) {
        if (!(m_blocks[first + i] == blocks[i])) {
            if (firstChanged < 0)
                firstChanged = first + i;
            lastChanged = first + i;
            m_blocks[first + i] = std::move(blocks[i]);
        }
    }
    if (firstChanged >= 0)
        Q_EMIT dataChanged(index(int(firstChanged)), index(int(lastChanged)));
    if (blocks.size() < count) {
        beginRemoveRows({}, int(first + common), int(first + count - 1));
        m_blocks.remove(first + common, count - common);
        endRemoveRows();
    } else if (blocks.size() > count) {
        beginInsertRows({}, int(first + common), int(first + blocks.size() - 1));
        m_blocks.insert(first + common, blocks.size() - common, MarkdownBlock());
        std::move(blocks.begin() + common, blocks.end(), m_blocks.begin() + first + common);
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
