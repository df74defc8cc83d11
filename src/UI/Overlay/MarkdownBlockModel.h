#pragma once

#include "AnswerMarkdown.h"

#include <QAbstractListModel>
#include <QByteArray>
#include <QtQml/qqmlregistration.h>

// The answer's blocks for the view. The answer streams in, so a text that only grows is parsed
// again from its last top-level element on, and only the rows that changed are reported. An
// element that grows past `openBound` bytes (one long paragraph, list item or code block) is
// closed in pieces, each row going on from the one before, so that only a short end stays open.
// With append() the cost of a step follows that open end, not the whole answer; setText() with a
// longer text first compares it with the one before.
class MarkdownBlockModel : public QAbstractListModel
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)

public:
    enum Role { KindRole = Qt::UserRole + 1, LevelRole, TextRole, MarkerRole, RowsRole, ContinuesRole };
    Q_ENUM(Role)
    enum class Kind { paragraph, heading, codeBlock, quote, listItem, table, rule };
    Q_ENUM(Kind)

    // Past this size the open element is closed up to a boundary near its end; where the text
    // gives no safe one, the element may grow to four times as much before any boundary serves.
    static constexpr qsizetype openBound = 2048;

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
    void closeLongOpenEnd();

    QByteArray m_utf8;
    // A link reference definition can change links before it: once one may be in the text,
    // every step parses it all.
    bool m_mayHaveDefinitions = false;
    QList<MarkdownBlock> m_blocks;
    // Bytes and blocks before the last top-level element: fixed while the text only grows.
    qsizetype m_stableBytes = 0;
    qsizetype m_stableBlocks = 0;
    // Set while the open element goes on from a piece closed before it: parsed behind
    // `m_context`, its first row continues the row before.
    QByteArray m_context;
    bool m_continues = false;
    // The size of the open text at which to look for a boundary again.
    qsizetype m_nextClose = openBound;
};
