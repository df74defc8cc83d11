#include "AnswerMarkdown.h"

#include "Core/Palette.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <memory>
#include <mutex>

using namespace Qt::StringLiterals;

namespace {

struct ParserDeleter
{
    void operator()(cmark_parser *p) const { cmark_parser_free(p); }
};
struct NodeDeleter
{
    void operator()(cmark_node *n) const { cmark_node_free(n); }
};

QString typeName(cmark_node *node)
{
    const char *name = cmark_node_get_type_string(node);
    return name ? QString::fromLatin1(name) : QString();
}

QString literal(cmark_node *node)
{
    const char *text = cmark_node_get_literal(node);
    return text ? QString::fromUtf8(text) : QString();
}

class Renderer
{
public:
    QList<MarkdownBlock> blocks;

    void renderBlocks(cmark_node *parent, int depth, MarkdownBlock::Kind textKind)
    {
        for (cmark_node *child = cmark_node_first_child(parent); child; child = cmark_node_next(child))
            renderBlock(child, depth, textKind);
    }

    void renderTop(cmark_node *node) { renderBlock(node, 0, MarkdownBlock::Kind::paragraph); }

private:
    // Paragraphs inside a list item or quote take the item's or quote's kind.
    void renderBlock(cmark_node *node, int depth, MarkdownBlock::Kind textKind)
    {
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_PARAGRAPH:
            add(textKind, depth, inlines(node));
            return;
        case CMARK_NODE_HEADING: {
            MarkdownBlock block;
            block.kind = MarkdownBlock::Kind::heading;
            block.level = cmark_node_get_heading_level(node);
            block.text = inlines(node);
            blocks.append(block);
            return;
        }
        case CMARK_NODE_CODE_BLOCK: {
            QString code = literal(node);
            if (code.endsWith(u'\n'))
                code.chop(1);
            add(MarkdownBlock::Kind::codeBlock, depth, code);
            return;
        }
        case CMARK_NODE_HTML_BLOCK: {
            // Raw HTML is shown as the text it is.
            QString html = literal(node);
            while (html.endsWith(u'\n'))
                html.chop(1);
            add(textKind, depth, html.toHtmlEscaped().replace(u'\n', u"<br/>"_s));
            return;
        }
        case CMARK_NODE_BLOCK_QUOTE:
            renderBlocks(node, depth + 1, MarkdownBlock::Kind::quote);
            return;
        case CMARK_NODE_LIST:
            renderList(node, depth);
            return;
        case CMARK_NODE_THEMATIC_BREAK:
            add(MarkdownBlock::Kind::rule, depth, {});
            return;
        default:
            break;
        }
        if (typeName(node) == "table"_L1)
            renderTable(node, depth);
        else
            renderBlocks(node, depth, textKind);
    }

    void renderList(cmark_node *list, int depth)
    {
        const bool ordered = cmark_node_get_list_type(list) == CMARK_ORDERED_LIST;
        int number = cmark_node_get_list_start(list);
        for (cmark_node *item = cmark_node_first_child(list); item; item = cmark_node_next(item), ++number) {
            QString marker = ordered ? QString::number(number) + u'.' : u"•"_s;
            if (typeName(item) == "tasklist"_L1)
                marker = cmark_gfm_extensions_get_tasklist_item_checked(item) ? u"☑"_s : u"☐"_s;
            const qsizetype first = blocks.size();
            renderBlocks(item, depth + 1, MarkdownBlock::Kind::listItem);
            if (blocks.size() > first && blocks[first].kind == MarkdownBlock::Kind::listItem) {
                blocks[first].marker = marker;
            } else {
                // An empty item, or one that opens with a code block or a nested list.
                MarkdownBlock block;
                block.kind = MarkdownBlock::Kind::listItem;
                block.level = depth + 1;
                block.marker = marker;
                blocks.insert(first, block);
            }
        }
    }

    void renderTable(cmark_node *table, int depth)
    {
        MarkdownBlock block;
        block.kind = MarkdownBlock::Kind::table;
        block.level = depth;
        for (cmark_node *row = cmark_node_first_child(table); row; row = cmark_node_next(row)) {
            QStringList cells;
            for (cmark_node *cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell))
                cells.append(inlines(cell));
            block.rows.append(cells);
        }
        blocks.append(block);
    }

    void add(MarkdownBlock::Kind kind, int depth, const QString &text)
    {
        MarkdownBlock block;
        block.kind = kind;
        block.level = depth;
        block.text = text;
        blocks.append(block);
    }

    static QString inlines(cmark_node *parent)
    {
        QString out;
        for (cmark_node *child = cmark_node_first_child(parent); child; child = cmark_node_next(child))
            appendInline(out, child);
        return out;
    }

    static void appendInline(QString &out, cmark_node *node)
    {
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_HTML_INLINE: // raw HTML shown as text
            out += literal(node).toHtmlEscaped();
            return;
        case CMARK_NODE_SOFTBREAK:
            out += u' ';
            return;
        case CMARK_NODE_LINEBREAK:
            out += u"<br/>"_s;
            return;
        case CMARK_NODE_CODE:
            out += u"<span style=\"font-family:monospace; font-size:13px; color:"_s + Palette::accent.name()
                + u"\">"_s + literal(node).toHtmlEscaped() + u"</span>"_s;
            return;
        case CMARK_NODE_EMPH:
            out += u"<i>"_s + inlines(node) + u"</i>"_s;
            return;
        case CMARK_NODE_STRONG:
            out += u"<b>"_s + inlines(node) + u"</b>"_s;
            return;
        case CMARK_NODE_LINK: {
            const QUrl url(QString::fromUtf8(cmark_node_get_url(node)), QUrl::StrictMode);
            if (AnswerMarkdown::isOpenableLink(url)) {
                // In the accent colour: the toolkit's own link blue is hard to read on the dark view.
                out += u"<a href=\""_s + url.toString(QUrl::FullyEncoded).toHtmlEscaped() + u"\" style=\"color:"_s
                    + Palette::accent.name() + u"\">"_s + inlines(node) + u"</a>"_s;
            } else {
                out += inlines(node); // the words stay, the address is dropped
            }
            return;
        }
        case CMARK_NODE_IMAGE:
            // Never fetched: its description stands in for it.
            out += inlines(node);
            return;
        default:
            break;
        }
        if (typeName(node) == "strikethrough"_L1)
            out += u"<s>"_s + inlines(node) + u"</s>"_s;
        else
            out += inlines(node);
    }
};

cmark_parser *newParser()
{
    static std::once_flag registered;
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    cmark_parser *parser = cmark_parser_new(CMARK_OPT_DEFAULT);
    for (const char *name : {"table", "strikethrough", "tasklist", "autolink"}) {
        if (cmark_syntax_extension *extension = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser, extension);
    }
    return parser;
}

using Document = std::unique_ptr<cmark_node, NodeDeleter>;

Document parse(const QByteArray &utf8)
{
    std::unique_ptr<cmark_parser, ParserDeleter> parser(newParser());
    cmark_parser_feed(parser.get(), utf8.constData(), size_t(utf8.size()));
    return Document(cmark_parser_finish(parser.get()));
}

QList<MarkdownBlock> renderDocument(cmark_node *document)
{
    Renderer renderer;
    for (cmark_node *child = cmark_node_first_child(document); child; child = cmark_node_next(child))
        renderer.renderTop(child);
    return std::move(renderer.blocks);
}

cmark_node *lastChild(cmark_node *node)
{
    return node ? cmark_node_last_child(node) : nullptr;
}

// Where each line starts (CR, LF and CRLF end a line, as in the parser).
QList<qsizetype> lineStartsOf(const QByteArray &utf8)
{
    QList<qsizetype> starts{0};
    for (qsizetype at = 0; at < utf8.size(); ++at) {
        if (utf8[at] == '\r' && at + 1 < utf8.size() && utf8[at + 1] == '\n')
            ++at;
        if (utf8[at] == '\n' || utf8[at] == '\r')
            starts.append(at + 1);
    }
    return starts;
}

bool isSpaceByte(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isContinuationByte(char c)
{
    return (uchar(c) & 0xC0) == 0x80;
}

// The code point that starts at byte `at`, or 0.
char32_t codePointAt(const QByteArray &utf8, qsizetype at)
{
    if (at < 0 || at >= utf8.size() || isContinuationByte(utf8[at]))
        return 0;
    qsizetype end = at + 1;
    while (end < utf8.size() && isContinuationByte(utf8[end]))
        ++end;
    const QList<uint> points = QString::fromUtf8(utf8.constData() + at, end - at).toUcs4();
    return points.isEmpty() ? 0 : char32_t(points.first());
}

// The code point that ends just before byte `at`, or 0.
char32_t codePointBefore(const QByteArray &utf8, qsizetype at)
{
    qsizetype start = at - 1;
    while (start > 0 && isContinuationByte(utf8[start]))
        --start;
    return codePointAt(utf8, start);
}

// Scripts written without spaces between words: a line may break between any two characters.
bool isCjk(char32_t c)
{
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF)
        || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FA1F);
}

bool isPunctuation(QChar c)
{
    return c.isPunct() || c.isSymbol();
}

// Whether a text that stayed text could still become part of a span once more text comes: a
// backtick or bracket without its partner, or an emphasis or strikethrough run that can open.
bool mayOpenSpan(const QString &text)
{
    for (qsizetype at = 0; at < text.size(); ++at) {
        const QChar c = text[at];
        if (c == u'`' || c == u'[')
            return true;
        if (c != u'*' && c != u'_' && c != u'~')
            continue;
        qsizetype end = at;
        while (end < text.size() && text[end] == c)
            ++end;
        const QChar before = at > 0 ? text[at - 1] : QChar(u' ');
        const QChar after = end < text.size() ? text[end] : QChar(u' ');
        const bool leftFlanking
            = !after.isSpace() && (!isPunctuation(after) || before.isSpace() || isPunctuation(before));
        if (leftFlanking && (c != u'_' || !before.isLetterOrNumber()))
            return true;
        at = end - 1;
    }
    return false;
}

bool mayOpenSpanIn(cmark_node *node)
{
    for (cmark_node *child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
        if (cmark_node_get_type(child) == CMARK_NODE_TEXT && mayOpenSpan(literal(child)))
            return true;
        if (mayOpenSpanIn(child))
            return true;
    }
    return false;
}

// Whether a paragraph may be cut at `at`: after white space or between two CJK characters,
// before a letter (no block can start there), and, while `strict`, not inside a line that a
// following line could still turn into a table's header.
bool paragraphCut(const QByteArray &utf8, qsizetype at, const QList<qsizetype> &lineStarts, const QList<bool> &piped,
                  bool strict, QByteArray *separator)
{
    if (at <= 0 || at >= utf8.size() || isContinuationByte(utf8[at]))
        return false;
    const char before = utf8[at - 1];
    if (before == '\r' && utf8[at] == '\n')
        return false;
    const char32_t next = codePointAt(utf8, at);
    if (!isCjk(next) && !QChar::isLetter(next))
        return false;
    if (isSpaceByte(before)) {
        *separator = " ";
    } else if (isCjk(codePointBefore(utf8, at)) && isCjk(next)) {
        separator->clear();
    } else {
        return false;
    }
    if (before == '\n' || before == '\r')
        return true;
    const qsizetype line = std::upper_bound(lineStarts.begin(), lineStarts.end(), at) - lineStarts.begin() - 1;
    return !strict || !piped[line];
}

} // namespace

namespace AnswerMarkdown {

QList<MarkdownBlock> render(const QString &markdown)
{
    return renderUtf8(markdown.toUtf8()).blocks;
}

Rendered renderUtf8(const QByteArray &utf8)
{
    Rendered result;
    if (utf8.isEmpty())
        return result;
    Document document = parse(utf8);
    if (!document)
        return result;

    const QList<qsizetype> lineStarts = lineStartsOf(utf8);
    auto blankLine = [&](int line) { // 1-based
        if (line < 1 || line > lineStarts.size())
            return false;
        const qsizetype end = line < lineStarts.size() ? lineStarts[line] : utf8.size();
        for (qsizetype at = lineStarts[line - 1]; at < end; ++at) {
            if (!isSpaceByte(utf8[at]))
                return false;
        }
        return true;
    };

    Renderer renderer;
    for (cmark_node *child = cmark_node_first_child(document.get()); child; child = cmark_node_next(child)) {
        const int line = cmark_node_get_start_line(child);
        // An element that follows the one before it without a blank line may still be taken
        // into it by later text (a table gains the row): such a start is no safe boundary.
        if (!renderer.blocks.isEmpty() && !blankLine(line - 1)) {
            renderer.renderTop(child);
            continue;
        }
        result.lastTopLine = line;
        result.lastTopFirstBlock = renderer.blocks.size();
        renderer.renderTop(child);
    }
    result.blocks = std::move(renderer.blocks);
    return result;
}

std::optional<Closed> closeOpenEnd(const QByteArray &markdown, qsizetype from, qsizetype reach, bool pendingSpans)
{
    const Document document = parse(markdown);
    cmark_node *last = lastChild(document.get());
    if (!last)
        return std::nullopt;
    const cmark_node_type type = cmark_node_get_type(last);
    int fenceLength = 0;
    int fenceOffset = 0;
    char fenceCharacter = 0;
    const bool fenced = type == CMARK_NODE_CODE_BLOCK
        && cmark_node_get_fenced(last, &fenceLength, &fenceOffset, &fenceCharacter) != 0;
    // A list goes on in its last item's paragraph.
    cmark_node *item = type == CMARK_NODE_LIST ? lastChild(last) : nullptr;
    if (item && !(lastChild(item) && cmark_node_get_type(lastChild(item)) == CMARK_NODE_PARAGRAPH))
        return std::nullopt;
    if (type != CMARK_NODE_PARAGRAPH && !fenced && !item)
        return std::nullopt;
    cmark_node *paragraph = item ? lastChild(item) : last;

    const QList<qsizetype> lineStarts = lineStartsOf(markdown);
    // Which lines hold a '|'.
    QList<bool> piped(lineStarts.size(), false);
    for (qsizetype line = 0, at = markdown.indexOf('|'); at >= 0; at = markdown.indexOf('|', at + 1)) {
        while (line + 1 < lineStarts.size() && lineStarts[line + 1] <= at)
            ++line;
        piped[line] = true;
    }
    const int startLine = cmark_node_get_start_line(paragraph);
    if (startLine < 1 || startLine > lineStarts.size() || (fenced && startLine >= lineStarts.size()))
        return std::nullopt;
    // A paragraph keeps at least a character, a code block its fence line and one line of code.
    qsizetype earliest = fenced ? lineStarts[startLine] : lineStarts[startLine - 1];
    const QList<MarkdownBlock> whole = renderDocument(document.get());
    if (whole.isEmpty())
        return std::nullopt;
    const MarkdownBlock::Kind kind = fenced ? MarkdownBlock::Kind::codeBlock
        : item                              ? MarkdownBlock::Kind::listItem
                                            : MarkdownBlock::Kind::paragraph;
    QByteArray context;
    if (fenced)
        context = markdown.mid(lineStarts[startLine - 1], lineStarts[startLine] - lineStarts[startLine - 1]);
    if (item) {
        // The rest goes on behind the item's marker, of the same width, numbered as shown.
        if (cmark_node_get_start_line(item) != startLine)
            return std::nullopt;
        earliest += cmark_node_get_start_column(paragraph) - 1;
        context = markdown.mid(lineStarts[startLine - 1], earliest - lineStarts[startLine - 1]);
        if (cmark_node_get_list_type(last) == CMARK_ORDERED_LIST) {
            QByteArray number = whole.last().marker.toLatin1();
            if (cmark_node_get_list_delim(last) == CMARK_PAREN_DELIM)
                number.back() = ')';
            number += ' ';
            context = number + QByteArray(std::max<qsizetype>(0, context.size() - number.size()), ' ');
        }
    }
    earliest = std::max(from, earliest);
    const qsizetype kept = whole.size() - 1; // the blocks before the open one
    if (whole.last().kind != kind)
        return std::nullopt;

    // The latest boundary at or before `target`; a boundary already tried is not tried again.
    qsizetype tried = markdown.size();
    for (int step = 0; step < 4; ++step) {
        const qsizetype target = std::min(tried - 1, markdown.size() - 1 - reach * step / 4);
        QByteArray separator;
        qsizetype at = target;
        for (; at > earliest; --at) {
            if (fenced ? markdown[at - 1] == '\n' || (markdown[at - 1] == '\r' && markdown[at] != '\n')
                       : paragraphCut(markdown, at, lineStarts, piped, pendingSpans, &separator))
                break;
        }
        if (at <= earliest)
            return std::nullopt;
        tried = at;

        const Document headDocument = parse(markdown.left(at));
        QList<MarkdownBlock> head = renderDocument(headDocument.get());
        if (head.size() != kept + 1 || head.last().kind != kind || head.last().marker != whole.last().marker
            || !std::equal(head.begin(), head.end() - 1, whole.begin()))
            continue;
        cmark_node *headElement = lastChild(headDocument.get());
        if (pendingSpans && !fenced && mayOpenSpanIn(item ? lastChild(lastChild(headElement)) : headElement))
            continue;
        const QList<MarkdownBlock> rest = renderDocument(parse(context + markdown.mid(at)).get());
        const QString joint = fenced ? u"\n"_s : QString::fromLatin1(separator);
        if (rest.size() != 1 || rest.first().kind != kind || rest.first().level != whole.last().level
            || head.last().text + joint + rest.first().text != whole.last().text)
            continue;
        // The white space at the cut stays with the closed part, so the pieces read as the whole.
        if (!fenced)
            head.last().text += joint;
        return Closed{at, std::move(head), context};
    }
    return std::nullopt;
}

bool isOpenableLink(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() && (scheme == "http"_L1 || scheme == "https"_L1);
}

} // namespace AnswerMarkdown
