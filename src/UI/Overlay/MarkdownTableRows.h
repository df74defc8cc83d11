#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

class MarkdownBlockModel;

// The rows of one table row of a block model, for the view, changed in place: while an answer
// streams, a step adds a row or changes the last one, and only that row is reported, so the
// cells already shown keep their items (each cell is a rich-text item of its own, and remaking
// all of them at every step costs a long table's time and memory). The rows are read from the
// block model directly, never handed through the view's script.
class MarkdownTableRows : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(MarkdownBlockModel *blocks READ blocks WRITE setBlocks NOTIFY blocksChanged)
    // The table's row in the block model.
    Q_PROPERTY(int blockIndex READ blockIndex WRITE setBlockIndex NOTIFY blockIndexChanged)

public:
    enum Role { CellsRole = Qt::UserRole + 1 };

    explicit MarkdownTableRows(QObject *parent = nullptr);

    MarkdownBlockModel *blocks() const { return m_blocks; }
    void setBlocks(MarkdownBlockModel *blocks);
    int blockIndex() const { return m_block; }
    void setBlockIndex(int block);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void blocksChanged();
    void blockIndexChanged();

private:
    void refresh();
    void setRows(QList<QStringList> rows);

    QPointer<MarkdownBlockModel> m_blocks;
    int m_block = -1;
    QList<QStringList> m_rows;
};
