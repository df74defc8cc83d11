#include "AnswerMarkdown.h"

#include "Core/Palette.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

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
    std::unique_ptr<cmark_parser, ParserDeleter> parser(newParser());
    cmark_parser_feed(parser.get(), utf8.constData(), size_t(utf8.size()));
    std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
    if (!document)
        return result;

    // Where each line starts (CR, LF and CRLF end a line, as in the parser).
    QList<qsizetype> lineStarts{0};
    for (qsizetype at = 0; at < utf8.size(); ++at) {
        if (utf8[at] == '\r' && at + 1 < utf8.size() && utf8[at + 1] == '\n')
            ++at;
        if (utf8[at] == '\n' || utf8[at] == '\r')
            lineStarts.append(at + 1);
    }
    auto blankLine = [&](int line) { // 1-based
        if (line < 1 || line > lineStarts.size())
            return false;
        const qsizetype end = line < lineStarts.size() ? lineStarts[line] : utf8.size();
        for (qsizetype at = lineStarts[line - 1]; at < end; ++at) {
            if (utf8[at] != ' ' && utf8[at] != '\t' && utf8[at] != '\r' && utf8[at] != '\n')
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

bool isOpenableLink(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() && (scheme == "http"_L1 || scheme == "https"_L1);
}

} // namespace AnswerMarkdown
