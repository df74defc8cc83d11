/*
 * Checks Markdown rendering from three sides: exact output for fixed inputs, the links and images
 * an answer may produce, and streaming. AnswerMarkdown::render, one parse of a whole text, is the
 * yardstick: text appended in steps to a MarkdownBlockModel must read the same once its pieces are
 * joined by joinPieces. Both sides are flattened to lines of text first, so a mismatch can be
 * printed. Random answers go through streamingFault, and shrink cuts a failing one down before it
 * is reported. The last test instead mirrors the rows of MarkdownViewRows from its signals and
 * compares that mirror with viewRowsOf.
 */
#include "Core/Palette.h"
#include "MarkdownText.h"
#include "Overlay/AnswerMarkdown.h"
#include "Overlay/MarkdownBlockModel.h"
#include "Overlay/MarkdownViewRows.h"
#include "UrlRecorder.h"

#include <QAbstractItemModelTester>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextImageFormat>

using namespace Qt::StringLiterals;
using namespace MarkdownText;

namespace {
// The rows a view draws of these blocks, one line each: each block, a table's rows one by one,
// the first of a table that does not go on from a piece before being its header.
QStringList viewRowsOf(const QList<MarkdownBlock> &blocks)
{
    // The format must match viewRowLine character for character, including the space kept before
    // an empty marker. A level 0 table with rows a, b and 1, 2 gives "table 0  header: a | b" and
    // "table 0  ...: 1 | 2".
    QStringList lines;
    for (const MarkdownBlock &block : blocks) {
        const QString head
            = kinds[int(block.kind)] + u' ' + QString::number(block.level) + u' ' + block.marker;
        if (block.kind != MarkdownBlock::Kind::table) {
            lines.append(head + (block.continues ? u" ...: "_s : u": "_s) + block.text);
            continue;
        }
        // A table block without rows still counts as one line; rows.value(row) then gives an empty
        // list instead of reading past the end.
        for (qsizetype row = 0; row < std::max<qsizetype>(1, block.rows.size()); ++row) {
            // Only row 0 of a block that starts a table is a header. Row 0 of a continuing piece
            // is a body row, so it gets the "..." mark like the rows after it.
            const bool header = row == 0 && !block.continues;
            const bool continues = block.continues || row > 0;
            lines.append(head + (header ? u" header"_s : QString()) + (continues ? u" ...: "_s : u": "_s)
                + block.rows.value(row).join(u" | "_s));
        }
    }
    return lines;
}

// A view row as the view reads it through the model's roles.
QString viewRowLine(const MarkdownViewRows &rows, int row)
{
    // Every value comes through data() and a role, not from the block list, so a role that returns
    // the wrong value shows up as a differing line.
    const auto role = [&](MarkdownViewRows::Role r) { return rows.data(rows.index(row), r); };
    const QString head = kinds[role(MarkdownViewRows::KindRole).toInt()] + u' '
        + QString::number(role(MarkdownViewRows::LevelRole).toInt()) + u' '
        + role(MarkdownViewRows::MarkerRole).toString();
    const QString rest = role(MarkdownViewRows::ContinuesRole).toBool() ? u" ...: "_s : u": "_s;
    if (role(MarkdownViewRows::KindRole).toInt() != int(MarkdownBlock::Kind::table))
        return head + rest + role(MarkdownViewRows::TextRole).toString();
    return head + (role(MarkdownViewRows::HeaderRole).toBool() ? u" header"_s : QString()) + rest
        + role(MarkdownViewRows::CellsRole).toStringList().join(u" | "_s);
}

// A random answer: a mix of every block and inline element, some of them long enough to be
// closed in pieces, with the delimiters, brackets and markers that once showed differently.
QString randomAnswer(QRandomGenerator &random)
{
    // Picks one entry with equal chance and uses up one draw. Adding entries or further draws
    // therefore changes what later code makes of the same seed.
    auto pick = [&](std::initializer_list<const char16_t *> items) {
        return QString::fromUtf16(*(items.begin() + random.bounded(int(items.size()))));
    };
    // Appends pieces until the text has at least the asked length, so the last piece can overshoot
    // it. The length is counted in UTF-16 units. A draw of 0 to 99 chooses the piece: 60, for
    // example, falls in 55 to 64 and gives an emphasis delimiter, often one that is never closed.
    auto inlineText = [&](qsizetype bytes) {
        QString text;
        while (text.size() < bytes) {
            const int kind = int(random.bounded(100));
            if (kind < 55)
                text += pick({ u"word", u"the", u"fox", u"中文", u"été", u"x", u"3", u"a_b" }) + u' ';
            else if (kind < 65)
                text += pick({ u"*", u"**", u"***", u"_", u"__", u"~", u"~~", u"*a*", u"**b** ", u"x*€y ",
                    u"z€* ", u"*©", u"→_", u"✓*", u"\u2028*", u"*\u0085" });
            else if (kind < 72)
                text += pick({ u"`", u"``", u"`code` ", u"``a`b`` " });
            else if (kind < 80)
                text += pick({ u"[", u"]", u"](", u")", u"[link](https://example.com/a) ", u"[r] ", u"[r][] ",
                    u"[R] ", u"![img](https://example.com/i.png) ", u"[a](<b c>) ", u"[t](/u \"ti tle\") " });
            else if (kind < 87)
                text += pick({ u"<", u"<a title=\"", u"\">", u"<!-- ", u" -->", u"<?", u"?>", u"<![CDATA[",
                    u"]]>", u"<b>", u"</b> ", u"<https://a.example/b> ", u"https://x.example/y ",
                    u"www.example.com " });
            else if (kind < 92)
                text += pick({ u"&amp; ", u"&copy;", u"& ", u"\\* ", u"\\[", u" | ", u"|" });
            else
                text += pick({ u"\n", u"  \n", u"\\\n", u"\r\n" });
        }
        return text;
    };
    // One text in eight is long, 1500 to 6499; the others are 5 to 304.
    auto length
        = [&] { return random.bounded(8) == 0 ? 1500 + random.bounded(5000) : 5 + random.bounded(300); };
    QString answer;
    const int scale = int(random.bounded(4)); // small, medium twice, large
    // Target sizes are 100 to 1499 for scale 0, 1500 to 4999 for scales 1 and 2, and 5000 to 13999
    // for scale 3. Whole blocks are added until the target is reached, so an answer can end well
    // above it.
    const qsizetype size = scale == 0 ? 100 + random.bounded(1400)
        : scale < 3                   ? 1500 + random.bounded(3500)
                                      : 5000 + random.bounded(9000);
    while (answer.size() < size) {
        const int kind = int(random.bounded(100));
        QString block;
        if (kind < 25) {
            block = inlineText(length());
        } else if (kind < 30) {
            block = pick({ u"# ", u"## ", u"### " }) + inlineText(20).remove(u'\n');
        } else if (kind < 33) {
            // A line of = or - directly under a paragraph makes a heading of it, so text that has
            // already streamed in as a paragraph changes its kind afterwards.
            block = inlineText(length()) + u'\n' + pick({ u"===", u"---", u"--", u"a | b\n--|--" });
        } else if (kind < 45) {
            const QString marker = pick(
                { u"- ", u"* ", u"+ ", u"1. ", u"9. ", u"99. ", u"1) ", u"1.\t", u"- [ ] ", u"- [x] " });
            // The outer draw has a bound of 40 one time in four and of 4 otherwise, giving 1 to 40
            // or 1 to 4 items. The quote, code and table branches vary their length in the same
            // way.
            const qsizetype items = 1 + random.bounded(random.bounded(4) == 0 ? 40 : 4);
            for (qsizetype i = 0; i < items; ++i) {
                // A third of the items swap the list's marker for another one, a nested one or
                // bare indentation, so a list can change type or depth midway.
                block += (random.bounded(3) == 0 ? pick({ u"1. ", u"- ", u"   - ", u"  " }) : marker)
                    + inlineText(random.bounded(6) == 0 ? length() : 30);
                // What follows an item decides how the list goes on: a blank line, a further line
                // of the same item, or an indented paragraph after a blank line.
                block += pick({ u"\n", u"\n\n", u"\n   more\n", u"\n\n    indented\n" });
            }
        } else if (kind < 55) {
            // Line feeds inside the text become spaces, so they do not start lines without a
            // prefix. The empty prefix is there on purpose: such a line can still continue the
            // quoted paragraph above it.
            const qsizetype lines = 1 + random.bounded(random.bounded(4) == 0 ? 60 : 5);
            for (qsizetype i = 0; i < lines; ++i)
                block += pick({ u"> ", u">", u"> > ", u"", u"> - ", u"> 1. " })
                    + inlineText(random.bounded(6) == 0 ? length() : 40).replace(u'\n', u' ') + u'\n';
        } else if (kind < 65) {
            const QString fence = pick({ u"```", u"~~~", u"````" });
            block = fence + pick({ u"", u"cpp", u"python" }) + u'\n';
            // The lines "``" and "~~" look like fences but are shorter than the three characters a
            // closing fence needs, so they have to stay code.
            const qsizetype lines = random.bounded(random.bounded(4) == 0 ? 200 : 8);
            for (qsizetype i = 0; i < lines; ++i)
                block += pick({ u"int x = 1;", u"for x in items[1:]:", u"  `x` *y*", u"", u"``", u"~~" })
                    + u'\n';
            // A quarter of the blocks stay open, so whatever is generated next is code too until a
            // matching fence turns up or the answer ends.
            if (random.bounded(4) != 0)
                block += fence + u'\n';
        } else if (kind < 68) {
            for (qsizetype i = 0, lines = 1 + random.bounded(6); i < lines; ++i)
                block += u"    "_s + pick({ u"code", u"more code", u"" }) + u'\n';
        } else if (kind < 78) {
            // Cells lose both line feeds and carriage returns, which would otherwise end the row
            // in the middle. Stray pipes from the inline text stay, so rows may have more cells
            // than the header.
            block = pick({ u"| a | b |\n|---|:-:|\n", u"a | b\n--|--\n", u"| one |\n| --- |\n" });
            const qsizetype rows = random.bounded(random.bounded(4) == 0 ? 150 : 5);
            for (qsizetype i = 0; i < rows; ++i)
                block += u"| "_s + inlineText(10).remove(u'\n').remove(u'\r') + u" | "_s
                    + inlineText(8).remove(u'\n').remove(u'\r') + u" |\n"_s;
        } else if (kind < 83) {
            // A definition may come after the text that refers to it. Brackets that were shown as
            // plain text then become a link, far above the point where the answer is growing.
            block = pick(
                { u"[r]: https://example.com/r", u"[R]: /x 'title'", u"[the docs]: https://example.com/d",
                    u"[r]:\n  https://example.com/second", u"[a b]: <https://example.com/a b> \"t\"" });
        } else if (kind < 86) {
            // The comment contains a blank line, which would end a paragraph but does not end an
            // HTML comment block.
            block = pick(
                { u"***", u"---", u"___", u"<div>\nraw *html*\n</div>", u"<!--\ncomment\n\nmore -->" });
        } else {
            block = inlineText(length());
        }
        // A single line feed leaves no blank line between two blocks, so the next one may be taken
        // into this one or change how it reads.
        answer += block + pick({ u"\n\n", u"\n", u"\n\n\n", u"\r\n\r\n" });
    }
    return answer;
}

// Where two lists of rows first differ: the row, and both from a little before the first
// character that differs.
QString firstDifference(const QStringList &shown, const QStringList &parsed)
{
    // If one list is just the beginning of the other, row stops at the shorter one's size and
    // value() gives an empty string for the missing line.
    qsizetype row = 0;
    while (row < shown.size() && row < parsed.size() && shown[row] == parsed[row])
        ++row;
    const QString a = shown.value(row);
    const QString b = parsed.value(row);
    qsizetype at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at])
        ++at;
    // Keeps up to 60 characters of matching text for context: a difference at 100 prints from 40,
    // one at 20 prints from 0.
    const qsizetype from = std::max<qsizetype>(0, at - 60);
    return u"row %1 of %2 reads\n  ...%3\nwhere one parse (%4 rows) shows\n  ...%5"_s.arg(row)
        .arg(shown.size())
        .arg(a.mid(from, 200))
        .arg(parsed.size())
        .arg(b.mid(from, 200));
}

// What goes wrong when `answer` streams in `steps`: the first compared step after which the rows
// read other than one parse, or the rows after the whole text is set again; empty when nothing.
// `compared` marks the steps after which the rows are compared, by index; left empty, all are.
QString streamingFault(const QString &answer, const QList<int> &steps, const QList<bool> &compared = {})
{
    MarkdownBlockModel model;
    qsizetype at = 0;
    for (qsizetype i = 0; i < steps.size(); ++i) {
        // shrink passes the original steps with a shorter answer, so steps may be left over once
        // the text has run out.
        if (at >= answer.size())
            break;
        model.append(answer.mid(at, steps[i]));
        // The last step can carry at past the end of the answer; mid() and left() both clamp, so
        // the final comparison covers the whole text.
        at += steps[i];
        // Leaves before either side is rendered, because the parse of the text so far is the
        // costly part.
        if (!compared.isEmpty() && !compared[i])
            continue;
        // The model may hold a long block as several pieces where one parse gives a single block,
        // so the pieces are joined before the comparison.
        const QStringList shown = describe(joinPieces(model.blocks()));
        const QStringList parsed = describe(AnswerMarkdown::render(answer.left(at)));
        if (shown != parsed)
            return u"after %1 characters: %2"_s.arg(at).arg(firstDifference(shown, parsed));
    }
    // A fresh model, so setText is tested without any state left by the appended steps.
    MarkdownBlockModel whole;
    whole.setText(answer);
    if (describe(joinPieces(whole.blocks())) != describe(AnswerMarkdown::render(answer)))
        return u"the whole text handed over at once reads otherwise"_s;
    return {};
}

// A small part of `answer` that still streams wrongly in the same steps, found by cutting away
// ever smaller spans while the fault stays, for at most half a minute.
QString shrink(QString answer, const QList<int> &steps)
{
    QElapsedTimer spent;
    spent.start();
    // The answer held here fails at every moment, since a cut is kept only if the fault stays. For
    // 8 characters the spans tried are 4, 2 and 1. The time limit is looked at between trials, so
    // a slow trial can run past it. No compared list is passed, so every step is checked and a
    // fault seen at fewer steps is found again.
    for (qsizetype span = answer.size() / 2; span >= 1 && spent.elapsed() < 30000; span /= 2) {
        for (qsizetype at = 0; at + span <= answer.size() && spent.elapsed() < 30000;) {
            // After a successful cut at stays where it is, because the text behind the cut has
            // moved up to that position. Only a failed cut moves on by one span.
            const QString smaller = QString(answer).remove(at, span);
            if (!streamingFault(smaller, steps).isEmpty())
                answer = smaller;
            else
                at += span;
        }
    }
    return answer;
}

QString escaped(const QString &text)
{
    QString out = u"\""_s;
    for (QChar c : text) {
        if (c == u'\n')
            out += u"\\n"_s;
        else if (c == u'\r')
            out += u"\\r"_s;
        else if (c == u'\t')
            out += u"\\t"_s;
        else if (c == u'"' || c == u'\\')
            out += u'\\' + QString(c);
        else if (c.unicode() < 0x20 || c.category() == QChar::Separator_Line || c.unicode() == 0x85)
            out += u"\\u%1"_s.arg(c.unicode(), 4, 16, QChar(u'0'));
        else
            out += c;
    }
    return out + u'"';
}

QString stepsText(const QList<int> &steps)
{
    QStringList sizes;
    // first() must not be asked for more entries than the list has, hence the minimum. Longer
    // lists are cut to 40 steps and end in "...".
    for (int step : steps.first(std::min<qsizetype>(steps.size(), 40)))
        sizes.append(QString::number(step));
    return u"steps "_s + sizes.join(u", "_s) + (steps.size() > 40 ? u", ..."_s : QString());
}

// The opening tag expected around inline code. The comparison is of exact text, so a change to the
// renderer's font, size or colour has to be repeated here.
const QString code = u"<span style=\"font-family:monospace; font-size:13px; color:#6366f1\">"_s;
} // namespace

class tst_AnswerMarkdown : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void blocks_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QStringList>("blocks");

        QTest::addRow("empty") << QString() << QStringList();
        QTest::addRow("inline code") << u"Use `a<b` here"_s
                                     << QStringList { u"paragraph 0: Use "_s + code
                                            + u"a&lt;b</span> here"_s };
        // Neither the language name nor the line break before the closing fence belongs to the
        // code's text, while the indentation of the second line does.
        QTest::addRow("fenced code") << u"```cpp\nint a = 1;\n  return a;\n```\n"_s
                                     << QStringList { u"code 0: int a = 1;\n  return a;"_s };
        // While an answer streams its closing fence has not arrived yet; the lines so far must
        // already be code, not a paragraph.
        QTest::addRow("unclosed fence while streaming")
            << u"Intro\n\n```\nint a;\nint b;"_s
            << QStringList { u"paragraph 0: Intro"_s, u"code 0: int a;\nint b;"_s };
        QTest::addRow("table") << u"| a | b |\n|---|:-:|\n| 1 | **2** |\n"_s
                               << QStringList { u"table 0: a | b / 1 | <b>2</b>"_s };
        QTest::addRow("task list") << u"- [ ] todo\n- [x] done\n"_s
                                   << QStringList { u"item 1 ☐: todo"_s, u"item 1 ☑: done"_s };
        // Numbers are taken from the source, so the list starts at 3. The level counts nesting,
        // which makes the inner bullet level 2.
        QTest::addRow("ordered list from 3")
            << u"3. one\n4. two\n   - inner\n"_s
            << QStringList { u"item 1 3.: one"_s, u"item 1 4.: two"_s, u"item 2 •: inner"_s };
        QTest::addRow("strikethrough and emphasis")
            << u"~~old~~ *new* **bold**"_s
            << QStringList { u"paragraph 0: <s>old</s> <i>new</i> <b>bold</b>"_s };
        // A rule has no text, yet describe still writes the colon and the space, so the expected
        // line ends in a space.
        QTest::addRow("heading and rule")
            << u"## Title\n\n---\n"_s << QStringList { u"heading 2: Title"_s, u"rule 0: "_s };
        QTest::addRow("quote") << u"> said\n"_s << QStringList { u"quote 1: said"_s };
        // The ampersand has to be escaped both in the href and in the visible text, as both are
        // read as HTML later.
        QTest::addRow("autolink") << u"see https://example.com/a?b=1&c=2"_s
                                  << QStringList {
                                         u"paragraph 0: see <a href=\"https://example.com/a?b=1&amp;c=2\" "
                                         "style=\"color:#6366f1\">https://example.com/a?b=1&amp;c=2</a>"_s
                                     };
        // Two spaces before a line end make a break; a plain line end becomes a space.
        QTest::addRow("hard break") << u"one  \ntwo\nthree"_s
                                    << QStringList { u"paragraph 0: one<br/>two three"_s };
    }
    void blocks()
    {
        QFETCH(QString, markdown);
        QFETCH(QStringList, blocks);
        QCOMPARE(describe(AnswerMarkdown::render(markdown)), blocks);
    }

    void untrustedAnswersStayInert_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("text");

        QTest::addRow("raw HTML block shown as text")
            << u"<script>alert(1)</script>\n"_s << u"&lt;script&gt;alert(1)&lt;/script&gt;"_s;
        QTest::addRow("inline HTML shown as text") << u"a <img src=\"file:///etc/passwd\"> b"_s
                                                   << u"a &lt;img src=&quot;file:///etc/passwd&quot;&gt; b"_s;
        QTest::addRow("remote image: its words, never the picture")
            << u"![a cat](https://example.com/cat.png)"_s << u"a cat"_s;
        QTest::addRow("file image") << u"![secret](file:///etc/passwd)"_s << u"secret"_s;
        QTest::addRow("file link is no link") << u"[open](file:///etc/passwd)"_s << u"open"_s;
        QTest::addRow("javascript link is no link") << u"[click](javascript:alert(1))"_s << u"click"_s;
        // The entity stands for a literal "<". Were it decoded without being escaped again, the
        // document would read a bold tag where the answer shows characters.
        QTest::addRow("entity stays escaped") << u"&lt;b&gt;"_s << u"&lt;b&gt;"_s;
    }
    void untrustedAnswersStayInert()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, text);
        const QList<MarkdownBlock> blocks = AnswerMarkdown::render(markdown);
        QCOMPARE(blocks.size(), 1);
        QCOMPARE(blocks.first().text, text);

        // What the view builds from it: no image and no link anywhere in the document.
        QTextDocument document;
        // Comparing strings would not show how Qt reads them, so the text is parsed as HTML and
        // every fragment, a run of characters in one format, is inspected.
        document.setHtml(blocks.first().text);
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                QVERIFY(!it.fragment().charFormat().isImageFormat());
                QVERIFY(!it.fragment().charFormat().isAnchor());
            }
        }
    }

    // As the view lays the text out: the link's characters in the accent colour, not the
    // toolkit's link blue.
    void linksTakeTheAccentColour_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addRow("inline link") << u"see [the docs](https://example.com/docs) here"_s;
        QTest::addRow("autolink") << u"see https://example.com here"_s;
        // The bold word and the plain word after it have different formats and so form separate
        // fragments; each must carry the accent colour.
        QTest::addRow("emphasised link text") << u"see [**bold** docs](http://example.com) here"_s;
    }
    void linksTakeTheAccentColour()
    {
        QFETCH(QString, markdown);
        const QList<MarkdownBlock> blocks = AnswerMarkdown::render(markdown);
        QCOMPARE(blocks.size(), 1);
        QTextDocument document;
        document.setHtml(blocks.first().text);
        int anchors = 0;
        for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat format = it.fragment().charFormat();
                if (format.isAnchor()) {
                    ++anchors;
                    QCOMPARE(format.foreground().color(), Palette::accent);
                } else {
                    // The colour must not spill onto the words around the link.
                    QVERIFY(format.foreground().color() != Palette::accent);
                }
            }
        }
        // Without this, a text that produced no link at all would pass, as the colour check inside
        // the loop would never run.
        QVERIFY(anchors > 0);
    }

    void onlyWebLinksOpen_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opens");
        QTest::addRow("https") << u"https://example.com/x"_s << true;
        QTest::addRow("http") << u"http://example.com"_s << true;
        QTest::addRow("upper-case scheme") << u"HTTPS://example.com"_s << true;
        QTest::addRow("javascript") << u"javascript:alert(1)"_s << false;
        QTest::addRow("file") << u"file:///etc/passwd"_s << false;
        QTest::addRow("data") << u"data:text/html,<b>x</b>"_s << false;
        QTest::addRow("mailto") << u"mailto:a@example.com"_s << false;
        // The scheme is an accepted one, but with three slashes the host is empty and the rest is
        // only a path.
        QTest::addRow("no host") << u"https:///etc/passwd"_s << false;
    }
    void onlyWebLinksOpen()
    {
        QFETCH(QString, url);
        QFETCH(bool, opens);
        UrlRecorder recorder;
        // Handlers are set for the refused schemes as well, so a link opened by mistake is counted
        // by the recorder and does not start a program on the machine.
        for (const QString &scheme :
            { u"http"_s, u"https"_s, u"HTTPS"_s, u"javascript"_s, u"file"_s, u"data"_s, u"mailto"_s })
            QDesktopServices::setUrlHandler(scheme, &recorder, "open");
        MarkdownBlockModel model;
        // The return value and the recorder are checked separately: openLink must report the right
        // answer and also act on it.
        QCOMPARE(model.openLink(url), opens);
        QCOMPARE(recorder.opened.size(), opens ? 1 : 0);
        // The handlers are registered for the whole process and point to the recorder, which is a
        // local of this call.
        for (const QString &scheme :
            { u"http"_s, u"https"_s, u"HTTPS"_s, u"javascript"_s, u"file"_s, u"data"_s, u"mailto"_s })
            QDesktopServices::unsetUrlHandler(scheme);
    }

    // Random answers of every element the parser knows, fed in random steps, always show what one
    // parse of the text so far shows. Seeded: a failure names its seed and the smallest input
    // that still fails in the same steps.
    void randomAnswersInRandomStepsShowOneParse()
    {
        constexpr quint32 firstSeed = 4600;
        constexpr int answers = 100;
        for (quint32 seed = firstSeed; seed < firstSeed + answers; ++seed) {
            // Each seed has a generator of its own, so a reported seed can be run alone by making
            // it firstSeed and setting answers to 1.
            QRandomGenerator random(seed);
            const QString answer = randomAnswer(random);
            // Steps from single characters to long runs, a few hundred per answer.
            const int shortest = answer.size() < 1500 ? 2 : answer.size() < 5000 ? 20 : 60;
            // The longest step is 4, 8 or 12 times shortest: 8, 16 or 24 for a small answer, 240,
            // 480 or 720 for a large one.
            const int longest = shortest * (1 + int(random.bounded(3))) * 4;
            QList<int> steps;
            // The steps add up to at least the answer's size. The answer is never empty, so there
            // is at least one step, which both last() and the draw for runStart need.
            for (qsizetype total = 0; total < answer.size(); total += steps.last())
                steps.append(1 + int(random.bounded(longest)));
            // One parse of the text so far costs as much as the text is long: done after every
            // step it would cost the square of the answer. The rows are compared after each step
            // of a run of them at a random place, after every eighth step and after the last.
            QList<bool> compared(steps.size());
            const qsizetype runStart = qsizetype(random.bounded(quint32(steps.size())));
            // With 100 steps and a run starting at 37, the steps compared are 37 to 52, then 0, 8,
            // 16 and so on up to 96, and 99.
            for (qsizetype i = 0; i < steps.size(); ++i)
                compared[i] = (i >= runStart && i < runStart + 16) || i % 8 == 0 || i == steps.size() - 1;
            const QString fault = streamingFault(answer, steps, compared);
            if (fault.isEmpty())
                continue;
            const QString smallest = shrink(answer, steps);
            QFAIL(qPrintable(
                u"seed %1: %2\nsmallest failing input in the same steps (%3):\n%4\nwhich shows: %5"_s
                    .arg(seed)
                    .arg(fault, stepsText(steps), escaped(smallest), streamingFault(smallest, steps))));
        }
    }

    // A view learns what the rows it draws are from the model's signals alone: it reads a row
    // again only when told that it changed, came or went. At every step of a streaming answer
    // what it learned that way is each row of the answer, a table's rows one by one.
    void viewRowsFollowTheStream_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("step");
        // A body row is 29 characters long, all ASCII, so bytes and characters agree. A 50-byte
        // step completes one or two rows, while a 7-byte step stops inside cells and links again
        // and again.
        const QString table = u"| name | value |\n|:---|---:|\n"_s
            + repeated(u"| *a* | [1](https://e.com) |\n"_s, 5 * MarkdownBlockModel::openBound)
            + u"\nAfter it.\n"_s;
        QTest::addRow("long table, 50-byte steps") << table << 50;
        QTest::addRow("long table, 7-byte steps") << table << 7;
        // Single characters make every prefix a state of its own, including half a delimiter line
        // and a row with fewer cells than the header.
        QTest::addRow("tables beside other elements, 1-character steps")
            << u"# T\n| x | y |\n|---|---|\n| 1 | 2 |\ntext\n- a\n| p | q |\n|---|---|\n| 3 | 4 |\n"
               "| 5 |\n\n> | r |\n> |---|\n> | 6 |\n"_s
            << 1;
        // The reference's piece reads otherwise once the definition comes, far down the answer.
        QTest::addRow("a reference defined at the end") << u"See [the docs].\n\n| a | b |\n|---|---|\n"_s
                + repeated(u"| [the docs] | x |\n"_s, 3 * MarkdownBlockModel::openBound)
                + u"\n[the docs]: https://example.com/docs\n"_s
                                                        << 40;
        // A paragraph closed in pieces whose last line turns out to be a table's header.
        QTest::addRow("a paragraph that becomes a table")
            << repeated(u"words and more words "_s, 3 * MarkdownBlockModel::openBound) + u"\n| a | b |\n"_s
                + u"|---|---|\n| 1 | 2 |\n"_s
            << 30;
    }
    void viewRowsFollowTheStream()
    {
        QFETCH(QString, answer);
        QFETCH(int, step);
        MarkdownBlockModel model;
        MarkdownViewRows rows;
        rows.setBlocks(&model);
        // Checks on its own that the model's signals and row counts agree with each other, which
        // the mirror below relies on.
        QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Holds what a view would have on screen. It is changed in the handlers alone and starts
        // empty, as the model does.
        QStringList learned;
        connect(
            &rows, &QAbstractItemModel::rowsInserted, this, [&](const QModelIndex &, int first, int last) {
                // Rows are inserted in ascending order, so each index fits the list as it has
                // grown so far.
                for (int row = first; row <= last; ++row)
                    learned.insert(row, viewRowLine(rows, row));
            });
        connect(&rows, &QAbstractItemModel::rowsRemoved, this,
            [&](const QModelIndex &, int first, int last) { learned.remove(first, last - first + 1); });
        connect(&rows, &QAbstractItemModel::dataChanged, this,
            [&](const QModelIndex &from, const QModelIndex &to) {
                for (int row = from.row(); row <= to.row(); ++row)
                    learned[row] = viewRowLine(rows, row);
            });
        connect(&rows, &QAbstractItemModel::modelReset, this, [&] {
            learned.clear();
            for (int row = 0; row < rows.rowCount(); ++row)
                learned.append(viewRowLine(rows, row));
        });
        for (qsizetype at = 0; at < answer.size(); at += step) {
            model.append(answer.mid(at, step));
            // The pieces are not joined here, because the view draws each one as a row of its own
            // and marks those that continue.
            const QStringList want = viewRowsOf(model.blocks());
            // A row that changed without a signal keeps its old line in learned and fails here,
            // even though reading the model directly would give the right text.
            QVERIFY2(learned == want,
                qPrintable(u"after %1 characters: ...%2\nlearned: %3\nwant:    %4"_s.arg(at + step).arg(
                    answer.mid(at + step - 40, 40), learned.join(u"\n         "_s).right(600),
                    want.join(u"\n         "_s).right(600))));
        }
        // A new answer starts over.
        model.setText(u"| n |\n|---|\n| 1 |\n"_s);
        QCOMPARE(learned, viewRowsOf(model.blocks()));
        // The header and one body row; the delimiter line is not a row, and nothing of the earlier
        // answer may remain.
        QCOMPARE(learned.size(), 2);
    }
};

QTEST_MAIN(tst_AnswerMarkdown)
#include "tst_AnswerMarkdown.moc"
