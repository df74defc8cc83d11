#include "AnswerMarkdown.h"

#include "Core/Palette.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <QLibrary>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <type_traits>

using namespace Qt::StringLiterals;

namespace {

// The Markdown parser is opened at the first answer rather than linked, so that a start which
// never shows an answer neither loads nor maps it. The extensions' library brings the parser's
// own with it.
#define DICTRA_CMARK_FUNCTIONS(X)                                                                            \
    X(find_syntax_extension)                                                                                 \
    X(gfm_core_extensions_ensure_registered)                                                                 \
    X(gfm_extensions_get_tasklist_item_checked)                                                              \
    X(node_first_child)                                                                                      \
    X(node_free)                                                                                             \
    X(node_get_end_line)                                                                                     \
    X(node_get_fenced)                                                                                       \
    X(node_get_heading_level)                                                                                \
    X(node_get_list_start)                                                                                   \
    X(node_get_list_type)                                                                                    \
    X(node_get_literal)                                                                                      \
    X(node_get_start_column)                                                                                 \
    X(node_get_start_line)                                                                                   \
    X(node_get_type)                                                                                         \
    X(node_get_type_string)                                                                                  \
    X(node_get_url)                                                                                          \
    X(node_last_child)                                                                                       \
    X(node_next)                                                                                             \
    X(node_previous)                                                                                         \
    X(node_set_list_start)                                                                                   \
    X(parser_attach_syntax_extension)                                                                        \
    X(parser_feed)                                                                                           \
    X(parser_finish)                                                                                         \
    X(parser_free)                                                                                           \
    X(parser_new)

struct Cmark
{
#define DICTRA_CMARK_MEMBER(name) decltype(&::cmark_##name) name = nullptr;
    DICTRA_CMARK_FUNCTIONS(DICTRA_CMARK_MEMBER)
#undef DICTRA_CMARK_MEMBER

    Cmark()
    {
        // Stays loaded: QLibrary unloads only when asked to.
        QLibrary library(QStringLiteral("cmark-gfm-extensions"), QStringLiteral(DICTRA_CMARK_VERSION));
        // A program installed without the library it was built with cannot show an answer; it
        // stops as it would have at start, had the library been linked.
        if (!library.load())
            qFatal("Cannot open the Markdown parser: %s", qPrintable(library.errorString()));
        const auto resolve = [&library](auto &function, const char *name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(library.resolve(name));
            if (!function)
                qFatal("The Markdown parser has no %s", name);
        };
#define DICTRA_CMARK_RESOLVE(name) resolve(name, "cmark_" #name);
        DICTRA_CMARK_FUNCTIONS(DICTRA_CMARK_RESOLVE)
#undef DICTRA_CMARK_RESOLVE
    }
};

#undef DICTRA_CMARK_FUNCTIONS

const Cmark &cmark()
{
    static const Cmark instance;
    return instance;
}

struct ParserDeleter
{
    void operator()(cmark_parser *p) const { cmark().parser_free(p); }
};
struct NodeDeleter
{
    void operator()(cmark_node *n) const { cmark().node_free(n); }
};

QString typeName(cmark_node *node)
{
    const char *name = cmark().node_get_type_string(node);
    return name ? QString::fromLatin1(name) : QString();
}

QString literal(cmark_node *node)
{
    const char *text = cmark().node_get_literal(node);
    return text ? QString::fromUtf8(text) : QString();
}

class Renderer
{
public:
    QList<MarkdownBlock> blocks;

    void renderBlocks(cmark_node *parent, int depth, MarkdownBlock::Kind textKind)
    {
        for (cmark_node *child = cmark().node_first_child(parent); child; child = cmark().node_next(child))
            renderBlock(child, depth, textKind);
    }

    void renderTop(cmark_node *node) { renderBlock(node, 0, MarkdownBlock::Kind::paragraph); }

private:
    // Paragraphs inside a list item or quote take the item's or quote's kind.
    void renderBlock(cmark_node *node, int depth, MarkdownBlock::Kind textKind)
    {
        switch (cmark().node_get_type(node)) {
        case CMARK_NODE_PARAGRAPH:
            add(textKind, depth, inlines(node));
            return;
        case CMARK_NODE_HEADING: {
            MarkdownBlock block;
            block.kind = MarkdownBlock::Kind::heading;
            block.level = cmark().node_get_heading_level(node);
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
        const bool ordered = cmark().node_get_list_type(list) == CMARK_ORDERED_LIST;
        int number = cmark().node_get_list_start(list);
        for (cmark_node *item = cmark().node_first_child(list); item;
             item = cmark().node_next(item), ++number) {
            QString marker = ordered ? QString::number(number) + u'.' : u"•"_s;
            if (typeName(item) == "tasklist"_L1)
                marker = cmark().gfm_extensions_get_tasklist_item_checked(item) ? u"☑"_s : u"☐"_s;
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
        for (cmark_node *row = cmark().node_first_child(table); row; row = cmark().node_next(row)) {
            QStringList cells;
            for (cmark_node *cell = cmark().node_first_child(row); cell; cell = cmark().node_next(cell))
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
        for (cmark_node *child = cmark().node_first_child(parent); child; child = cmark().node_next(child))
            appendInline(out, child);
        return out;
    }

    static void appendInline(QString &out, cmark_node *node)
    {
        switch (cmark().node_get_type(node)) {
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
            const QUrl url(QString::fromUtf8(cmark().node_get_url(node)), QUrl::StrictMode);
            if (AnswerMarkdown::isOpenableLink(url)) {
                // In the accent colour: the toolkit's own link blue is hard to read on the dark view.
                out += u"<a href=\""_s + url.toString(QUrl::FullyEncoded).toHtmlEscaped()
                    + u"\" style=\"color:"_s + Palette::accent.name() + u"\">"_s + inlines(node) + u"</a>"_s;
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
    std::call_once(registered, [] { cmark().gfm_core_extensions_ensure_registered(); });
    cmark_parser *parser = cmark().parser_new(CMARK_OPT_DEFAULT);
    for (const char *name : { "table", "strikethrough", "tasklist", "autolink" }) {
        if (cmark_syntax_extension *extension = cmark().find_syntax_extension(name))
            cmark().parser_attach_syntax_extension(parser, extension);
    }
    return parser;
}

using Document = std::unique_ptr<cmark_node, NodeDeleter>;

Document parse(QByteArrayView utf8)
{
    std::unique_ptr<cmark_parser, ParserDeleter> parser(newParser());
    cmark().parser_feed(parser.get(), utf8.data(), size_t(utf8.size()));
    return Document(cmark().parser_finish(parser.get()));
}

cmark_node *lastChild(cmark_node *node)
{
    return node ? cmark().node_last_child(node) : nullptr;
}

bool isTable(cmark_node *node)
{
    return typeName(node) == "table"_L1;
}

bool isContainer(cmark_node *node)
{
    const cmark_node_type type = cmark().node_get_type(node);
    return type == CMARK_NODE_BLOCK_QUOTE || type == CMARK_NODE_LIST || type == CMARK_NODE_ITEM;
}

// The line an element starts on. A table made of a paragraph's last line reports where the
// paragraph started, and the rest of that paragraph no line at all: a table starts on the line
// above its delimiter row, the paragraph where the table said.
int startLine(cmark_node *node)
{
    if (isTable(node)) {
        cmark_node *firstRow = cmark().node_next(cmark().node_first_child(node));
        const int delimiterRow
            = firstRow ? cmark().node_get_start_line(firstRow) - 1 : cmark().node_get_end_line(node);
        return delimiterRow - 1;
    }
    const int line = cmark().node_get_start_line(node);
    cmark_node *next = cmark().node_next(node);
    return line == 0 && next && isTable(next) ? cmark().node_get_start_line(next) : line;
}

// The lines of a text (CR, LF and CRLF end a line, as in the parser), numbered from 1.
class Lines
{
public:
    explicit Lines(QByteArrayView text)
        : m_text(text)
    {
        m_starts.append(0);
        for (qsizetype at = 0; at < text.size(); ++at) {
            if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n')
                ++at;
            if (text[at] == '\n' || text[at] == '\r')
                m_starts.append(at + 1);
        }
    }
    // Where `line` starts; past the last line, the end of the text.
    qsizetype start(int line) const
    {
        return line >= 1 && line <= m_starts.size() ? m_starts[line - 1] : m_text.size();
    }
    // A line break ends the line: what the line is can no longer change.
    bool complete(int line) const { return line >= 1 && line < m_starts.size(); }
    bool blank(int line) const
    {
        if (line < 1 || line > m_starts.size())
            return false;
        for (qsizetype at = start(line); at < start(line + 1); ++at) {
            if (m_text[at] != ' ' && m_text[at] != '\t' && m_text[at] != '\n' && m_text[at] != '\r')
                return false;
        }
        return true;
    }
    int lineAt(qsizetype at) const
    {
        return int(std::upper_bound(m_starts.begin(), m_starts.end(), at) - m_starts.begin());
    }

private:
    QByteArrayView m_text;
    QList<qsizetype> m_starts;
};

// A part as the parser sees it: definitions and probes, the context, then the part's own text.
struct Parsed
{
    QByteArray buffer;
    qsizetype sourceAt = 0;
    Document document;
    QList<cmark_node *> probes;
    QList<cmark_node *> nodes; // the part's top-level elements
};

// Gives the ordered lists that `first` opens, outermost first, the numbers they show.
void applyListStarts(cmark_node *first, const QList<int> &starts)
{
    qsizetype index = 0;
    for (cmark_node *node = first; node && index < starts.size(); node = cmark().node_first_child(node)) {
        if (cmark().node_get_type(node) == CMARK_NODE_LIST) {
            if (starts[index] > 0 && cmark().node_get_list_type(node) == CMARK_ORDERED_LIST)
                cmark().node_set_list_start(node, starts[index]);
            ++index;
        } else if (!isContainer(node)) {
            break;
        }
    }
}

Parsed parsePart(const AnswerMarkdown::Definitions &definitions, const QList<QByteArray> &probes,
    const AnswerMarkdown::Context &context, QByteArrayView source)
{
    Parsed parsed;
    QByteArray &buffer = parsed.buffer;
    buffer.reserve(definitions.text().size() + 1 + context.text.size() + source.size() + 16 * probes.size());
    if (!definitions.isEmpty()) {
        buffer += definitions.text();
        buffer += '\n';
    }
    for (const QByteArray &label : probes) {
        buffer += '[';
        buffer += label;
        buffer += "]\n\n";
    }
    buffer += context.text;
    parsed.sourceAt = buffer.size();
    buffer += source;
    parsed.document = parse(buffer);
    cmark_node *node = parsed.document ? cmark().node_first_child(parsed.document.get()) : nullptr;
    for (qsizetype i = 0; i < probes.size() && node; ++i, node = cmark().node_next(node))
        parsed.probes.append(node);
    for (; node; node = cmark().node_next(node))
        parsed.nodes.append(node);
    applyListStarts(parsed.nodes.value(0), context.listStarts);
    return parsed;
}

// A part's first row as its context shows it.
void finishBlocks(QList<MarkdownBlock> &blocks, const AnswerMarkdown::Context &context)
{
    if (blocks.isEmpty())
        return;
    MarkdownBlock &first = blocks.first();
    if (context.dropsHeader && first.kind == MarkdownBlock::Kind::table && !first.rows.isEmpty())
        first.rows.removeFirst();
    if (context.continues) {
        first.continues = true;
        first.marker.clear();
    }
}

QList<MarkdownBlock> renderNodes(const QList<cmark_node *> &nodes, const AnswerMarkdown::Context &context)
{
    Renderer renderer;
    for (cmark_node *node : nodes)
        renderer.renderTop(node);
    finishBlocks(renderer.blocks, context);
    return std::move(renderer.blocks);
}

// The element an element ends with, through its quotes, lists and items: all but the last are
// finished.
QList<cmark_node *> lastChain(cmark_node *top)
{
    QList<cmark_node *> chain;
    for (cmark_node *node = top; node; node = isContainer(node) ? lastChild(node) : nullptr)
        chain.append(node);
    return chain;
}

void collectText(cmark_node *node, QByteArray &out)
{
    for (cmark_node *child = cmark().node_first_child(node); child; child = cmark().node_next(child)) {
        if (cmark().node_get_type(child) == CMARK_NODE_TEXT)
            out += cmark().node_get_literal(child);
        else
            collectText(child, out);
    }
}

// How the parser took a paragraph's inline text apart: each span's kind and what it holds.
// Raw HTML and the text around it look alike once shown, so the parse itself is compared.
void appendShape(cmark_node *node, QByteArray &out)
{
    for (cmark_node *child = cmark().node_first_child(node); child; child = cmark().node_next(child)) {
        const cmark_node_type type = cmark().node_get_type(child);
        if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE || type == CMARK_NODE_HTML_INLINE) {
            out += type == CMARK_NODE_TEXT ? 't' : type == CMARK_NODE_CODE ? 'c' : 'h';
            out += cmark().node_get_literal(child);
            continue;
        }
        out += '(';
        out += cmark().node_get_type_string(child);
        if (type == CMARK_NODE_LINK || type == CMARK_NODE_IMAGE)
            out += cmark().node_get_url(child);
        out += ' ';
        appendShape(child, out);
        out += '\0'; // no text holds it: the parser replaces it
    }
}

QByteArray shapeOf(cmark_node *paragraph)
{
    QByteArray shape;
    appendShape(paragraph, shape);
    return shape;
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
char32_t codePointAt(QByteArrayView utf8, qsizetype at)
{
    if (at < 0 || at >= utf8.size() || isContinuationByte(utf8[at]))
        return 0;
    qsizetype end = at + 1;
    while (end < utf8.size() && isContinuationByte(utf8[end]))
        ++end;
    const QList<uint> points = QString::fromUtf8(utf8.sliced(at, end - at)).toUcs4();
    return points.isEmpty() ? 0 : char32_t(points.first());
}

// The code point that ends just before byte `at`, or 0.
char32_t codePointBefore(QByteArrayView utf8, qsizetype at)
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

// Whether a paragraph may be cut at `at`: after white space or between two CJK characters, and
// before a letter (no block and no inline span can start there). `separator` is the white space
// that the cut takes from the text.
bool paragraphCut(QByteArrayView utf8, qsizetype at, QByteArray *separator)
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
        return true;
    }
    separator->clear();
    return isCjk(codePointBefore(utf8, at)) && isCjk(next);
}

// Whether `line` may be a table's delimiter row ("|---|:-:|").
bool mayBeDelimiterRow(QByteArrayView line)
{
    bool bar = false;
    bool dash = false;
    for (char c : line) {
        if (c == '|')
            bar = true;
        else if (c == '-')
            dash = true;
        else if (c != ':' && !isSpaceByte(c))
            return false;
    }
    return bar && dash;
}

// A paragraph that opens with what may be a link reference definition: more text can still
// change where the definition ends (a title on the next line).
bool opensWithDefinition(QByteArrayView text)
{
    if (!text.startsWith('['))
        return false;
    for (qsizetype at = 1; at < text.size(); ++at) {
        if (text[at] == '\\')
            ++at;
        else if (text[at] == '[')
            return false;
        else if (text[at] == ']')
            return at + 1 >= text.size() || text[at + 1] == ':';
    }
    return true;
}

// What the paragraph that `head` ends with still waits for: each kind of closer is put behind
// it in turn, and one that changes how the paragraph shows so far means later text could too.
// Only the kinds whose openers the paragraph shows as text are tried.
unsigned waitingClosers(const AnswerMarkdown::Definitions &definitions,
    const AnswerMarkdown::Context &context, QByteArrayView head, cmark_node *paragraph,
    const QList<MarkdownBlock> &shown)
{
    QByteArray text;
    collectText(paragraph, text);
    struct Probe
    {
        AnswerMarkdown::Closer closer;
        QByteArray suffix;
        // The suffix is shown as a link unless something still open holds it back.
        bool link = false;
    };
    QList<Probe> probes;
    auto add = [&](AnswerMarkdown::Closer closer, std::initializer_list<const char *> suffixes) {
        for (const char *suffix : suffixes)
            probes.append({ closer, QByteArray(suffix) });
    };
    if (text.contains('*'))
        add(AnswerMarkdown::emphasisCloser, { "x*", "x**", "x***" });
    if (text.contains('_'))
        add(AnswerMarkdown::emphasisCloser, { "x_", "x__", "x___" });
    if (text.contains('~'))
        add(AnswerMarkdown::emphasisCloser, { "x~", "x~~" });
    if (text.contains('<'))
        add(AnswerMarkdown::angleCloser, { "x>", "x\">", "x'>", "x-->", "x?>", "x]]>", "    >" });
    if (text.contains('[')) {
        add(AnswerMarkdown::bracketCloser, { "x](u)", ")", "')", "\")", ">)" });
        // An unclosed bracket, even one that can no longer make a link, keeps the text after it
        // from becoming a link on its own (www. and scheme addresses).
        probes.append({ AnswerMarkdown::bracketCloser, "x https://a.example", true });
    }
    // A code span closes with a run of exactly as many backticks as opened it.
    QList<qsizetype> runs;
    for (qsizetype at = text.indexOf('`'); at >= 0; at = text.indexOf('`', at)) {
        qsizetype end = at;
        while (end < text.size() && text[end] == '`')
            ++end;
        if (!runs.contains(end - at)) {
            runs.append(end - at);
            probes.append({ AnswerMarkdown::backtickCloser, 'x' + QByteArray(end - at, '`') });
        }
        at = end;
    }

    const bool afterLineBreak = head.endsWith('\n') || head.endsWith('\r');
    // What the paragraph holds so far, up to its last span still open to more text.
    QByteArray before = shapeOf(paragraph);
    while (before.endsWith('\0'))
        before.chop(1);
    unsigned waiting = AnswerMarkdown::noCloser;
    for (const Probe &probe : probes) {
        if ((waiting & probe.closer) || (afterLineBreak && probe.suffix.startsWith('>')))
            continue; // known already, or a '>' that would open a quote
        const Parsed parsed
            = parsePart(definitions, {}, context, QByteArray(head.toByteArray() + probe.suffix));
        const QList<MarkdownBlock> blocks = renderNodes(parsed.nodes, context);
        if (blocks.size() != shown.size() || !std::equal(shown.begin(), shown.end() - 1, blocks.begin())
            || !shapeOf(lastChain(parsed.nodes.last()).last()).startsWith(before))
            waiting |= probe.closer;
        else if (probe.link
            && shapeOf(lastChain(parsed.nodes.last()).last()).indexOf("(link", before.size()) < 0)
            waiting |= probe.closer;
    }
    return waiting;
}

struct Whole
{
    const Parsed &parsed;
    const Lines &lines;
    const QList<MarkdownBlock> &blocks;
};

// The latest line inside `top` where one of its children begins (an item of a list, a block of a
// quote, a body row of a table) on a line already complete, after the part's start.
std::optional<qsizetype> childStart(const Whole &whole, cmark_node *top)
{
    const cmark_node_type type = cmark().node_get_type(top);
    const bool table = isTable(top);
    if (type != CMARK_NODE_LIST && type != CMARK_NODE_BLOCK_QUOTE && !table)
        return std::nullopt;
    // A list or quote keeps its first child; a table its header row.
    cmark_node *first = cmark().node_first_child(top);
    for (cmark_node *child = lastChild(top); child && child != first; child = cmark().node_previous(child)) {
        const int line = startLine(child);
        const qsizetype at = whole.lines.start(line);
        if (at <= whole.parsed.sourceAt)
            break;
        if (whole.lines.complete(line))
            return at;
    }
    return std::nullopt;
}

// Cut before the child of `top` that begins at `at`: what comes after goes on as the same list
// (numbered on), quote or table (behind its header).
std::optional<AnswerMarkdown::Closed> cutBetween(const AnswerMarkdown::Definitions &definitions,
    const AnswerMarkdown::Context &context, QByteArrayView source, const Whole &whole, cmark_node *top,
    qsizetype at)
{
    AnswerMarkdown::Closed closed;
    closed.cut = at - whole.parsed.sourceAt;
    if (cmark().node_get_type(top) == CMARK_NODE_LIST
        && cmark().node_get_list_type(top) == CMARK_ORDERED_LIST) {
        int number = cmark().node_get_list_start(top);
        for (cmark_node *item = cmark().node_first_child(top);
             item && whole.lines.start(cmark().node_get_start_line(item)) < at;
             item = cmark().node_next(item))
            ++number;
        closed.rest.listStarts = { number };
    } else if (isTable(top)) {
        const qsizetype header = whole.lines.start(startLine(top));
        closed.rest.text = whole.parsed.buffer.mid(header, whole.lines.start(startLine(top) + 2) - header);
        closed.rest.dropsHeader = true;
        closed.rest.continues = true;
    }
    const Parsed head = parsePart(definitions, {}, context, source.first(closed.cut));
    closed.blocks = renderNodes(head.nodes, context);
    const Parsed rest = parsePart(definitions, {}, closed.rest, source.sliced(closed.cut));
    closed.restBlocks = renderNodes(rest.nodes, closed.rest);

    QList<MarkdownBlock> joined = closed.blocks;
    qsizetype from = 0;
    if (closed.rest.continues && !joined.isEmpty() && !closed.restBlocks.isEmpty()) {
        joined.last().rows += closed.restBlocks.first().rows;
        from = 1;
    }
    joined += closed.restBlocks.mid(from);
    if (joined != whole.blocks)
        return std::nullopt;
    return closed;
}

// Cut inside the paragraph or code block that the part ends with, at most `reach` bytes before
// the end where the text allows.
std::optional<AnswerMarkdown::Closed> cutInside(const AnswerMarkdown::Definitions &definitions,
    const AnswerMarkdown::Context &context, QByteArrayView source, const Whole &whole, qsizetype reach,
    bool strict)
{
    const QList<cmark_node *> chain = lastChain(whole.parsed.nodes.last());
    cmark_node *leaf = chain.last();
    const cmark_node_type type = cmark().node_get_type(leaf);
    const bool code = type == CMARK_NODE_CODE_BLOCK;
    if (type != CMARK_NODE_PARAGRAPH && !code)
        return std::nullopt;
    int fenceLength = 0;
    int fenceOffset = 0;
    char fenceCharacter = 0;
    const bool fenced
        = code && cmark().node_get_fenced(leaf, &fenceLength, &fenceOffset, &fenceCharacter) != 0;
    const int leafLine = cmark().node_get_start_line(leaf);
    const QByteArray &buffer = whole.parsed.buffer;
    const qsizetype lineStart = whole.lines.start(leafLine);

    // What goes in front of the rest: the markers of the quotes and items around the element
    // (each item must begin on its first line, so the markers are all there) or the fence line.
    AnswerMarkdown::Context rest;
    rest.continues = true;
    for (cmark_node *node : chain) {
        if (cmark().node_get_type(node) == CMARK_NODE_ITEM && cmark().node_get_start_line(node) != leafLine)
            return std::nullopt;
        if (cmark().node_get_type(node) != CMARK_NODE_LIST)
            continue;
        // The rest goes on in the list's last item, numbered as shown.
        int number = 0;
        if (cmark().node_get_list_type(node) == CMARK_ORDERED_LIST) {
            number = cmark().node_get_list_start(node);
            for (cmark_node *item = cmark().node_first_child(node); item != lastChild(node);
                 item = cmark().node_next(item))
                ++number;
        }
        rest.listStarts.append(number);
    }
    qsizetype earliest = 0;
    if (fenced) {
        // A code block keeps its fence line and a line of code.
        if (!whole.lines.complete(leafLine))
            return std::nullopt;
        earliest = whole.lines.start(leafLine + 1);
        rest.text = buffer.mid(lineStart, earliest - lineStart);
    } else if (code) {
        earliest = lineStart;
    } else {
        earliest = lineStart + cmark().node_get_start_column(leaf) - 1;
        rest.text = buffer.mid(lineStart, earliest - lineStart);
    }
    const bool definition = !code && opensWithDefinition(QByteArrayView(buffer).sliced(earliest));
    if (definition && strict)
        return std::nullopt;
    earliest = std::max(earliest, whole.parsed.sourceAt);

    const MarkdownBlock &open = whole.blocks.last();
    const qsizetype kept = whole.blocks.size() - 1;
    // Which lines hold a '|': a line below may still make such a line a table's header.
    QList<bool> piped;
    if (!code) {
        piped.resize(whole.lines.lineAt(buffer.size()), false);
        for (qsizetype at = buffer.indexOf('|', earliest); at >= 0; at = buffer.indexOf('|', at + 1))
            piped[whole.lines.lineAt(at) - 1] = true;
    }

    // The latest boundary at or before `target`; a boundary already tried is not tried again.
    const qsizetype end = buffer.size();
    qsizetype tried = end;
    for (int step = 0; step < 4; ++step) {
        const qsizetype target = std::min(tried - 1, end - 1 - reach * step / 4);
        QByteArray separator;
        qsizetype at = target;
        for (; at > earliest; --at) {
            if (code) {
                // At a line start, before a line already complete: an unfinished one may yet close the fence.
                if ((buffer[at - 1] == '\n' || (buffer[at - 1] == '\r' && buffer[at] != '\n'))
                    && whole.lines.complete(whole.lines.lineAt(at)))
                    break;
            } else if (paragraphCut(buffer, at, &separator)) {
                const int line = whole.lines.lineAt(at);
                if (!strict || at == whole.lines.start(line) || !piped[line - 1])
                    break;
            }
        }
        if (at <= earliest)
            return std::nullopt;
        tried = at;

        const qsizetype cut = at - whole.parsed.sourceAt;
        const Parsed head = parsePart(definitions, {}, context, source.first(cut));
        QList<MarkdownBlock> blocks = renderNodes(head.nodes, context);
        if (blocks.size() != kept + 1 || blocks.last().kind != open.kind || blocks.last().level != open.level
            || blocks.last().marker != open.marker
            || !std::equal(blocks.begin(), blocks.end() - 1, whole.blocks.begin()))
            continue;
        const Parsed restParsed = parsePart(definitions, {}, rest, source.sliced(cut));
        const QList<MarkdownBlock> restBlocks = renderNodes(restParsed.nodes, rest);
        const QString joint = code ? QString() : QString::fromLatin1(separator);
        if (restBlocks.size() != 1 || restBlocks.first().kind != open.kind
            || restBlocks.first().level != open.level
            || blocks.last().text + (code ? u"\n"_s : joint) + restBlocks.first().text != open.text)
            continue;
        unsigned closers = AnswerMarkdown::noCloser;
        if (!code) {
            closers = waitingClosers(
                definitions, context, source.first(cut), lastChain(head.nodes.last()).last(), blocks);
            if (definition)
                closers |= AnswerMarkdown::definitionCloser;
            if (piped[whole.lines.lineAt(at) - 1] && at != whole.lines.start(whole.lines.lineAt(at)))
                closers |= AnswerMarkdown::delimiterRowCloser;
            // An unclosed bracket changes the text after it at once, closer or not.
            if ((closers & AnswerMarkdown::bracketCloser) || (strict && closers != AnswerMarkdown::noCloser))
                continue;
        }
        // The white space at the cut stays with the closed part, so the pieces read as the whole.
        blocks.last().text += joint;
        AnswerMarkdown::Closed closed;
        closed.cut = cut;
        closed.blocks = std::move(blocks);
        closed.joint = joint;
        closed.rest = rest;
        closed.restBlocks = restBlocks;
        closed.insideParagraph = !code;
        closed.goesOnAs = std::pair { open.kind, open.level };
        closed.closers = closers;
        return closed;
    }
    return std::nullopt;
}

// How the parser matches labels: case and runs of white space do not count.
QString labelKey(QByteArrayView label)
{
    return QString::fromUtf8(label).toCaseFolded().simplified();
}

} // namespace

namespace AnswerMarkdown {

QList<MarkdownBlock> render(const QString &markdown)
{
    const QByteArray utf8 = markdown.toUtf8();
    const Document document = parse(utf8);
    Renderer renderer;
    for (cmark_node *child = document ? cmark().node_first_child(document.get()) : nullptr; child;
         child = cmark().node_next(child))
        renderer.renderTop(child);
    return std::move(renderer.blocks);
}

bool isOpenableLink(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() && (scheme == "http"_L1 || scheme == "https"_L1);
}

bool Definitions::add(const QByteArray &label, const QByteArray &url)
{
    const QString key = labelKey(label);
    if (m_keys.contains(key))
        return false;
    m_keys.append(key);
    // The address between angle brackets with every punctuation character escaped parses back
    // to exactly itself.
    m_text += '[' + label + "]: <";
    for (char c : url) {
        if (std::ispunct(uchar(c)))
            m_text += '\\';
        m_text += c;
    }
    m_text += ">\n";
    return true;
}

bool Definitions::contains(const QByteArray &label) const
{
    return m_keys.contains(labelKey(label));
}

QList<QByteArray> Definitions::candidates(QByteArrayView source)
{
    auto escaped = [&](qsizetype at) {
        qsizetype backslashes = 0;
        while (at - backslashes > 0 && source[at - backslashes - 1] == '\\')
            ++backslashes;
        return backslashes % 2 == 1;
    };
    QList<QByteArray> labels;
    for (qsizetype at = source.indexOf("]:"); at >= 0; at = source.indexOf("]:", at + 1)) {
        if (escaped(at))
            continue;
        // Back to the bracket that opens the label: no other bracket on the way, at most 999
        // characters.
        qsizetype open = at - 1;
        for (; open >= 0 && at - open <= 1000; --open) {
            if ((source[open] == '[' || source[open] == ']') && !escaped(open))
                break;
        }
        if (open < 0 || at - open > 1000 || source[open] != '[')
            continue;
        QByteArray label = source.sliced(open + 1, at - open - 1).toByteArray();
        // A label may go on over lines: one line as a probe, matched the same way.
        label.replace('\r', ' ').replace('\n', ' ');
        if (!label.trimmed().isEmpty() && !labels.contains(label))
            labels.append(label);
    }
    return labels;
}

unsigned closersIn(QByteArrayView text)
{
    unsigned found = noCloser;
    if (text.contains('*') || text.contains('_') || text.contains('~'))
        found |= emphasisCloser;
    if (text.contains('`'))
        found |= backtickCloser;
    if (text.contains('"') || text.contains('\'') || text.contains(')'))
        found |= definitionCloser;
    for (qsizetype start = 0; start < text.size();) {
        qsizetype end = start;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r')
            ++end;
        const QByteArrayView line = text.sliced(start, end - start);
        if (mayBeDelimiterRow(line))
            found |= delimiterRowCloser;
        qsizetype markers = 0;
        while (
            markers < line.size() && (line[markers] == '>' || line[markers] == ' ' || line[markers] == '\t'))
            ++markers;
        if (line.sliced(markers).contains('>'))
            found |= angleCloser;
        start = end + 1;
    }
    return found;
}

Part renderPart(const Definitions &definitions, const QList<QByteArray> &probes, const Context &context,
    QByteArrayView source)
{
    const Parsed parsed = parsePart(definitions, probes, context, source);
    Part part;
    for (cmark_node *probe : parsed.probes) {
        cmark_node *link = cmark().node_first_child(probe);
        const bool resolved
            = link && cmark().node_get_type(link) == CMARK_NODE_LINK && !cmark().node_next(link);
        part.resolved.append(resolved ? std::optional<QByteArray>(cmark().node_get_url(link)) : std::nullopt);
    }
    part.resolved.resize(probes.size());

    // An element after a blank line begins anew: later text cannot take it into the one before,
    // unless that one is a list and the element's first line may still become its next item.
    const Lines lines(parsed.buffer);
    Renderer renderer;
    for (qsizetype i = 0; i < parsed.nodes.size(); ++i) {
        cmark_node *node = parsed.nodes[i];
        const int line = startLine(node);
        const qsizetype at = lines.start(line) - parsed.sourceAt;
        if (i > 0 && at > 0 && lines.blank(line - 1)
            && (cmark().node_get_type(parsed.nodes[i - 1]) != CMARK_NODE_LIST || lines.complete(line))) {
            part.boundary = at;
            part.boundaryBlock = renderer.blocks.size();
        }
        renderer.renderTop(node);
    }
    finishBlocks(renderer.blocks, context);
    part.blocks = std::move(renderer.blocks);
    return part;
}

std::optional<Closed> closeOpenEnd(const Definitions &definitions, const Context &context,
    QByteArrayView source, qsizetype reach, bool strict)
{
    const Parsed parsed = parsePart(definitions, {}, context, source);
    if (parsed.nodes.isEmpty())
        return std::nullopt;
    const Lines lines(parsed.buffer);
    const QList<MarkdownBlock> blocks = renderNodes(parsed.nodes, context);
    const Whole whole { parsed, lines, blocks };
    cmark_node *top = parsed.nodes.last();

    // Between children where the last one is short; inside the last one where it is long.
    const std::optional<qsizetype> child = childStart(whole, top);
    if (child && parsed.buffer.size() - *child <= reach) {
        if (std::optional<Closed> closed = cutBetween(definitions, context, source, whole, top, *child))
            return closed;
    }
    if (std::optional<Closed> closed = cutInside(definitions, context, source, whole, reach, strict))
        return closed;
    if (child)
        return cutBetween(definitions, context, source, whole, top, *child);
    return std::nullopt;
}

} // namespace AnswerMarkdown
