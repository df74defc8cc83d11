#pragma once

#include <QByteArray>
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
    // A table's cells in rich text, the header row first.
    QList<QStringList> rows;
    // The block goes on where the one before it stopped: a long paragraph, list item or code
    // block closed in pieces while it streamed in. The view draws it with no gap above it.
    bool continues = false;

    friend bool operator==(const MarkdownBlock &, const MarkdownBlock &) = default;
};

namespace AnswerMarkdown {

// Parses CommonMark with the GitHub table, strikethrough, task-list and autolink extensions.
QList<MarkdownBlock> render(const QString &markdown);

// The blocks of UTF-8 Markdown, and where the text that later appended text can still change
// begins: the line (1 for the first) where the last top-level element after a blank line
// starts, and the index of its first block. Link reference definitions are not covered.
struct Rendered
{
    QList<MarkdownBlock> blocks;
    int lastTopLine = 1;
    qsizetype lastTopFirstBlock = 0;
};
Rendered renderUtf8(const QByteArray &markdown);

// A long paragraph, list item's paragraph or fenced code block still open at the end of
// `markdown`, closed at a boundary that later text can no longer change: between words or CJK
// characters, outside every inline span (and before any that may still open) for a paragraph, at
// a line start for code. `blocks` are what the text before `cut` shows; `context` goes in front
// of the text from `cut` on when it is parsed again, so it goes on as the same element (a code
// block's fence line, a list item's marker).
// The cut lies after `from` and at most `reach` bytes before the end; with `pendingSpans`
// false a cut may leave a delimiter that has no partner yet (bold never closed) as text, and
// may fall inside a line with a '|' that a later line could have made a table's header.
struct Closed
{
    qsizetype cut = 0;
    QList<MarkdownBlock> blocks;
    QByteArray context;
};
std::optional<Closed> closeOpenEnd(const QByteArray &markdown, qsizetype from, qsizetype reach, bool pendingSpans);

// Whether clicking a link may open it: http and https addresses only.
bool isOpenableLink(const QUrl &url);

} // namespace AnswerMarkdown
