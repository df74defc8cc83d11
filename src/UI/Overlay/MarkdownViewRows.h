#pragma once

#include "MarkdownBlockModel.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

// The rows a view draws of a block model: each of its rows, with a table's rows one by one, so
// that a list view makes only the table rows in sight of a long table rather than the whole
// table (each cell is a rich-text item of its own). While an answer streams, a step reports
// only the view rows whose content changed: the rows and cells already drawn stay as they are.
class MarkdownViewRows : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(MarkdownBlockModel *blocks READ blocks WRITE setBlocks NOTIFY blocksChanged)

public:
    enum Role {
        KindRole = Qt::UserRole + 1,
        LevelRole,
        TextRole,
        MarkerRole,
        ContinuesRole,
        CellsRole,
        HeaderRole
    };

    explicit MarkdownViewRows(QObject *parent = nullptr);

    MarkdownBlockModel *blocks() const { return m_blocks; }
    void setBlocks(MarkdownBlockModel *blocks);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void blocksChanged();

private:
    void reset();
    // Follows a step of the block model whose rows from `row` on may read otherwise.
    void step(qsizetype row);
    const MarkdownViewRow &viewRow(qsizetype index) const;
    // Keeps the open view rows of the `count` there are.
    void keepOpenRows(qsizetype count);

    QPointer<MarkdownBlockModel> m_blocks;
    qsizetype m_count = 0;
    // The view rows from m_openStart on: the open ones, which later text may change; a step
    // compares what they were with what it makes of them.
    qsizetype m_openStart = 0;
    QList<MarkdownViewRow> m_open;
    // The closed view row asked for last: a view asks for each role in turn.
    mutable qsizetype m_lastIndex = -1;
    mutable MarkdownViewRow m_last;
};
