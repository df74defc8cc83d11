#pragma once

#include "AnswerMarkdown.h"

#include <QAbstractListModel>
#include <QByteArray>
#include <QtQml/qqmlregistration.h>

// The answer's blocks for the view. The answer streams in, so a text that only grows is parsed
// again from its last top-level element on, and only the rows that changed are reported. With
// append() the cost of a step follows the size of that element, not of the whole answer;
// setText() with a longer text first compares it with the one before.
class MarkdownBlockModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)

public:
    enum Role { KindRole = Qt::UserRole + 1, LevelRole, TextRole, MarkerRole, RowsRole };
    Q_ENUM(Role)
    enum class Kind { paragraph, heading, codeBlock, quote, listItem, table, rule };
    Q_ENUM(Kind)

    explicit MarkdownBlockModel(QObject *parent = nullptr);

    QString text() const { return QString::fromUtf8(m_utf8); }
    void setText(const QString &text);
    // The text so far followed by `chunk`.
    Q_INVOKABLE void append(const QString &chunk);

    const QList<MarkdownBlock> &blocks() const { return m_blocks; }

    // Opens an http or https link with the desktop's browser; anything else is refused.
    Q_INVOKABLE bool openLink(const QString &url) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void textChanged();

private:
    void apply(QList<MarkdownBlock> blocks, qsizetype first);
    void parseAll();
    void parseTail();

    QByteArray m_utf8;
    // A link reference definition can change links before it: once one may be in the text,
    // every step parses it all.
    bool m_mayHaveDefinitions = false;
    QList<MarkdownBlock> m_blocks;
    // Bytes and blocks before the last top-level element: fixed while the text only grows.
    qsizetype m_stableBytes = 0;
    qsizetype m_stableBlocks = 0;
};
