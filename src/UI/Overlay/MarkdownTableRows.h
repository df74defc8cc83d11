#pragma once

#include <QAbstractListModel>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

// One table's rows for the view, changed in place: while an answer streams, a step adds a row
// or changes the last one, and only that row is reported, so the cells already shown keep
// their items (each cell is a rich-text item of its own, and remaking all of them at every
// step costs a long table's time and memory).
class MarkdownTableRows : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    // The rows as the block model gives them: a list of rows, each a list of cell texts.
    Q_PROPERTY(QVariantList rows READ rows WRITE setRows NOTIFY rowsChanged)

public:
    enum Role { CellsRole = Qt::UserRole + 1 };

    explicit MarkdownTableRows(QObject *parent = nullptr);

    QVariantList rows() const;
    void setRows(const QVariantList &rows);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void rowsChanged();

private:
    QList<QStringList> m_rows;
};
