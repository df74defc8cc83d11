#pragma once

#include "AnswerMarkdown.h"
#include "MarkdownStream.h"

#include <QAbstractListModel>
#include <QByteArray>
#include <QtQml/qqmlregistration.h>

// What a view draws as one row: a row of the answer, or one row of a table's rows.
struct MarkdownViewRow
{
    MarkdownBlock::Kind kind = MarkdownBlock::Kind::paragraph;
    int level = 0;
    QString text;
    QString marker;
    // Goes on from the view row before it: no gap (a table's later rows, a long element's pieces).
    bool continues = false;
    // A table row's cells in rich text.
    QStringList cells;
    // The header row of a table.
    bool header = false;

    friend bool operator==(const MarkdownViewRow &, const MarkdownViewRow &) = default;
};

// The answer's blocks. The answer streams in: a step parses only the open end of the text, and
// only the rows that changed are reported (see MarkdownStream). A long element is shown as
// several rows, each going on from the one before. Views draw the rows through
// MarkdownViewRows, which gives a table's rows one by one.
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

    static constexpr qsizetype openBound = MarkdownStream::openBound;

    explicit MarkdownBlockModel(QObject *parent = nullptr);

    QString text() const { return QString::fromUtf8(m_stream.utf8()); }
    void setText(const QString &text);
    // The text so far followed by `chunk`.
    Q_INVOKABLE void append(const QString &chunk);

    // Every row as shown (each closed row parsed again: for checks, not for the view).
    QList<MarkdownBlock> blocks() const;

    qsizetype viewRowCount() const { return m_stream.viewRowCount(); }
    MarkdownViewRow viewRow(qsizetype index) const;
    qsizetype firstViewRowOf(qsizetype row) const { return m_stream.firstViewRowOf(row); }
    // The first view row that later text may change without a row before the open ones changing.
    qsizetype openViewRow() const { return m_stream.openViewRow(); }

    // Opens an http or https link with the desktop's browser; anything else is refused.
    Q_INVOKABLE bool openLink(const QString &url) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void textChanged();
    // After the rows changed (their signals sent): the rows from `row` on may read otherwise.
    void rowsStepped(qsizetype row);

private:
    // Tells the view what the last step changed.
    void publish();

    MarkdownStream m_stream;
    // The rows the view knows of.
    qsizetype m_rows = 0;
};
