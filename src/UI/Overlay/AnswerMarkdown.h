#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

// One block of a rendered answer, as the answer view draws it. Inline text is Qt rich text
// built by us from the parsed document: every character of the answer is escaped, so raw HTML
// shows as text, images are never loaded (their description is shown), and only http and https
// addresses become links.
struct MarkdownBlock
{
    enum class Kind { paragraph, heading, codeBlock, quote, listItem, table, rule };

    Kind kind = Kind::paragraph;
    // Heading level 1-6; nesting depth of list items, quotes and blocks inside them (0 on top).
    int level = 0;
    // Rich text; for a code block its plain text.
    QString text;
    // A list item's marker ("•", "3.", "☐", "☑"); empty for a later paragraph of the same item.
    QString marker;
    // A table's cells in rich text, the header row first (a table's later pieces have none).
    QList<QStringList> rows;
    // The block goes on where the one before it stopped: a long paragraph, list item, code block
    // or table closed in pieces while it streamed in. The view draws it with no gap above it.
    bool continues = false;

    friend bool operator==(const MarkdownBlock &, const MarkdownBlock &) = default;
};

namespace AnswerMarkdown {

// Parses CommonMark with the GitHub table, strikethrough, task-list and autolink extensions.
QList<MarkdownBlock> render(const QString &markdown);

// Whether clicking a link may open it: http and https addresses only.
bool isOpenableLink(const QUrl &url);

// A streamed answer is parsed in parts, each on its own. What goes in front of a part so that
// it goes on as the element it belongs to, and how its first rows are shown.
struct Context
{
    // Container markers, a code fence line, or a table's header and delimiter rows.
    QByteArray text;
    // Numbers the ordered lists opened by the part's first element show for their first item,
    // outermost first; 0 keeps the number as written.
    QList<int> listStarts;
    // The part goes on with a table whose header row was shown by the piece before.
    bool dropsHeader = false;
    // The part's first row goes on from the row before it (no marker, no gap).
    bool continues = false;

    friend bool operator==(const Context &, const Context &) = default;
};

// Link reference definitions found elsewhere in the answer, as text that goes in front of a part:
// a reference is resolved against every definition in the answer, wherever it stands.
class Definitions
{
public:
    // Adds the first definition of `label` (as written between the brackets); a later one of the
    // same label changes nothing. Returns whether it was new.
    bool add(const QByteArray &label, const QByteArray &url);
    bool contains(const QByteArray &label) const;
    const QByteArray &text() const { return m_text; }
    bool isEmpty() const { return m_text.isEmpty(); }
    friend bool operator==(const Definitions &a, const Definitions &b) { return a.m_text == b.m_text; }

    // The labels of the definitions that may start in `source`: a "]:" after a bracketed label.
    static QList<QByteArray> candidates(QByteArrayView source);

private:
    QList<QString> m_keys; // labels as the parser matches them: case and white space folded
    QByteArray m_text;
};

// Inline closers that, once they arrive, may turn text before a cut into a span after all: set
// when a piece was closed while something in it still waited for its partner.
enum Closer : unsigned {
    noCloser = 0,
    emphasisCloser = 1, // '*', '_' or '~'
    bracketCloser = 2, // an unclosed '[': never cut after, it holds back links at once
    angleCloser = 4, // '>' anywhere (raw HTML and autolinks)
    backtickCloser = 8, // '`' anywhere (code spans)
    delimiterRowCloser = 16, // a line that may be a table's delimiter row
    definitionCloser = 32, // a quote or parenthesis that may end a definition's title
};

// The closers in `text`: a delimiter, '>' (past a line's quote markers), '`', a quote or
// parenthesis, a line that may be a delimiter row.
unsigned closersIn(QByteArrayView text);

// One part of an answer parsed on its own.
struct Part
{
    QList<MarkdownBlock> blocks;
    // Where the last top-level element that later text cannot join to the one before begins,
    // in bytes of the part's source and in blocks; 0 when that is the part's first element.
    qsizetype boundary = 0;
    qsizetype boundaryBlock = 0;
    // For each probe label: the address a reference to it resolves to, if any.
    QList<std::optional<QByteArray>> resolved;
};
Part renderPart(const Definitions &definitions, const QList<QByteArray> &probes, const Context &context,
    QByteArrayView source);

// A long element at the end of a part, closed at a boundary that later text can no longer move:
// between a list's items, a quote's blocks or a table's rows, or inside a long paragraph, list
// item or code block (between words or CJK characters, outside every inline span, at a line
// start for code). `blocks` are what the source before `cut` shows; the source from `cut` on is
// parsed behind `rest`. The cut lies at most `reach` bytes before the end where the text allows.
// With `strict` false, a paragraph may be cut where something still waits for its partner (a
// delimiter, a '|' line that a delimiter row could make a table's header, a definition's title):
// `closers` say what would reach back.
struct Closed
{
    qsizetype cut = 0;
    QList<MarkdownBlock> blocks;
    // The white space at the cut, kept at the end of the closed part's last row.
    QString joint;
    Context rest;
    QList<MarkdownBlock> restBlocks;
    // Cut inside a paragraph: later text can still make the element something else as a whole
    // (a setext heading, a table's header row).
    bool insideParagraph = false;
    // Cut inside an element: the kind and level the first row of the rest must keep.
    std::optional<std::pair<MarkdownBlock::Kind, int>> goesOnAs;
    unsigned closers = noCloser;
};
std::optional<Closed> closeOpenEnd(const Definitions &definitions, const Context &context,
    QByteArrayView source, qsizetype reach, bool strict);

} // namespace AnswerMarkdown
