#include "Core/Palette.h"
#include "Overlay/AnswerMarkdown.h"
#include "Overlay/MarkdownBlockModel.h"

#include <QAbstractItemModelTester>
#include <QDesktopServices>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextImageFormat>

using namespace Qt::StringLiterals;

namespace {
const QString kinds[] = {u"paragraph"_s, u"heading"_s, u"code"_s, u"quote"_s, u"item"_s, u"table"_s, u"rule"_s};

// One line per block: kind, level, marker and text; a table's rows joined with " | " and " / ".
QStringList describe(const QList<MarkdownBlock> &blocks)
{
    QStringList lines;
    for (const MarkdownBlock &block : blocks) {
        QString line = kinds[int(block.kind)] + u' ' + QString::number(block.level);
        if (!block.marker.isEmpty())
            line += u' ' + block.marker;
        if (block.kind == MarkdownBlock::Kind::table) {
            QStringList rows;
            for (const QStringList &row : block.rows)
                rows.append(row.join(u" | "_s));
            line += u": "_s + rows.join(u" / "_s);
        } else {
            line += u": "_s + block.text;
        }
        lines.append(line);
    }
    return lines;
}

// The blocks as one full parse gives them: a block that goes on from the one before is joined to
// it (code by a line break, text as it stands).
QList<MarkdownBlock> joinPieces(const QList<MarkdownBlock> &blocks)
{
    QList<MarkdownBlock> joined;
    for (const MarkdownBlock &block : blocks) {
        if (block.continues && !joined.isEmpty() && joined.last().kind == block.kind) {
            joined.last().text += (block.kind == MarkdownBlock::Kind::codeBlock ? u"\n"_s : QString()) + block.text;
            continue;
        }
        joined.append(block);
        joined.last().continues = false;
    }
    return joined;
}

// No piece holds more of the text than the open end may grow to before it is closed: four
// times the bound, and the half bound it may overshoot by between two looks.
bool fitsOpenBound(const MarkdownBlock &block)
{
    const QString words = QString(block.text).remove(QRegularExpression(u"<[^>]*>"_s));
    return words.toUtf8().size() <= 4 * MarkdownBlockModel::openBound + MarkdownBlockModel::openBound / 2 + 50;
}

QString repeated(const QString &unit, qsizetype bytes)
{
    QString text;
    while (text.toUtf8().size() < bytes)
        text += unit;
    return text;
}

const QString code = u"<span style=\"font-family:monospace; font-size:13px; color:#6366f1\">"_s;

// Records the addresses the desktop was asked to open.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl &url) { opened.append(url); }
};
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
                                     << QStringList{u"paragraph 0: Use "_s + code + u"a&lt;b</span> here"_s};
        QTest::addRow("fenced code") << u"```cpp\nint a = 1;\n  return a;\n```\n"_s
                                     << QStringList{u"code 0: int a = 1;\n  return a;"_s};
        QTest::addRow("unclosed fence while streaming")
            << u"Intro\n\n```\nint a;\nint b;"_s << QStringList{u"paragraph 0: Intro"_s, u"code 0: int a;\nint b;"_s};
        QTest::addRow("table") << u"| a | b |\n|---|:-:|\n| 1 | **2** |\n"_s
                               << QStringList{u"table 0: a | b / 1 | <b>2</b>"_s};
        QTest::addRow("task list") << u"- [ ] todo\n- [x] done\n"_s
                                   << QStringList{u"item 1 ☐: todo"_s, u"item 1 ☑: done"_s};
        QTest::addRow("ordered list from 3") << u"3. one\n4. two\n   - inner\n"_s
                                             << QStringList{u"item 1 3.: one"_s, u"item 1 4.: two"_s,
                                                            u"item 2 •: inner"_s};
        QTest::addRow("strikethrough and emphasis")
            << u"~~old~~ *new* **bold**"_s << QStringList{u"paragraph 0: <s>old</s> <i>new</i> <b>bold</b>"_s};
        QTest::addRow("heading and rule") << u"## Title\n\n---\n"_s
                                          << QStringList{u"heading 2: Title"_s, u"rule 0: "_s};
        QTest::addRow("quote") << u"> said\n"_s << QStringList{u"quote 1: said"_s};
        QTest::addRow("autolink") << u"see https://example.com/a?b=1&c=2"_s
                                  << QStringList{u"paragraph 0: see <a href=\"https://example.com/a?b=1&amp;c=2\" "
                                                 "style=\"color:#6366f1\">https://example.com/a?b=1&amp;c=2</a>"_s};
        QTest::addRow("hard break") << u"one  \ntwo\nthree"_s << QStringList{u"paragraph 0: one<br/>two three"_s};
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
        QTest::addRow("inline HTML shown as text")
            << u"a <img src=\"file:///etc/passwd\"> b"_s << u"a &lt;img src=&quot;file:///etc/passwd&quot;&gt; b"_s;
        QTest::addRow("remote image: its words, never the picture")
            << u"![a cat](https://example.com/cat.png)"_s << u"a cat"_s;
        QTest::addRow("file image") << u"![secret](file:///etc/passwd)"_s << u"secret"_s;
        QTest::addRow("file link is no link") << u"[open](file:///etc/passwd)"_s << u"open"_s;
        QTest::addRow("javascript link is no link") << u"[click](javascript:alert(1))"_s << u"click"_s;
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
                    QVERIFY(format.foreground().color() != Palette::accent);
                }
            }
        }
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
        QTest::addRow("no host") << u"https:///etc/passwd"_s << false;
    }
    void onlyWebLinksOpen()
    {
        QFETCH(QString, url);
        QFETCH(bool, opens);
        UrlRecorder recorder;
        for (const QString &scheme : {u"http"_s, u"https"_s, u"HTTPS"_s, u"javascript"_s, u"file"_s, u"data"_s, u"mailto"_s})
            QDesktopServices::setUrlHandler(scheme, &recorder, "open");
        MarkdownBlockModel model;
        QCOMPARE(model.openLink(url), opens);
        QCOMPARE(recorder.opened.size(), opens ? 1 : 0);
        for (const QString &scheme : {u"http"_s, u"https"_s, u"HTTPS"_s, u"javascript"_s, u"file"_s, u"data"_s, u"mailto"_s})
            QDesktopServices::unsetUrlHandler(scheme);
    }

    void growingAnswerMatchesAFullParse_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<QString>("answer");
        const QString mixed = u"Intro with `code` and a [link](https://example.com).\n"
                              "Setext heading\n==============\n\n"
                              "- one\n- two\n\n  still two\n- [x] three\n\n"
                              "1. first\n2. second\n\n"
                              "```python\nprint('hi')\n\nprint('bye')\n```\n\n"
                              "| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n\n"
                              "> quoted\nlazy line\n\n"
                              "Para with [ref][r] link.\n\n[r]: https://example.com/ref\n\n"
                              "***\n中文段落，含 **粗体**。\r\nCRLF line\r\n\r\nEnd ~~gone~~."_s;
        // Elements that follow each other without blank lines.
        const QString adjacent = u"# Title\nText right below.\n- item\n- item two\n## Next\n"
                                 "| x | y |\n|---|---|\n| 1 | 2 |\nafter the table\n> quote\n"
                                 "```\ncode\n```\nend"_s;
        QTest::addRow("mixed, 50-byte steps") << 50 << mixed;
        QTest::addRow("mixed, 7-byte steps") << 7 << mixed;
        QTest::addRow("mixed, 1-character steps") << 1 << mixed;
        QTest::addRow("adjacent, 1-character steps") << 1 << adjacent;
    }
    void growingAnswerMatchesAFullParse()
    {
        QFETCH(int, step);
        QFETCH(QString, answer);
        MarkdownBlockModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        for (qsizetype end = step; end < answer.size() + step; end += step) {
            const QString prefix = answer.left(end);
            model.setText(prefix);
            const QStringList got = describe(model.blocks());
            const QStringList want = describe(AnswerMarkdown::render(prefix));
            QVERIFY2(got == want, qPrintable(u"after "_s + prefix.right(30) + u"\ngot:  "_s + got.join(u"\n      "_s)
                                             + u"\nwant: "_s + want.join(u"\n      "_s)));
            QCOMPARE(model.rowCount(), int(model.blocks().size()));
        }
        // A new question starts over.
        model.setText(u"New"_s);
        QCOMPARE(describe(model.blocks()), QStringList{u"paragraph 0: New"_s});
        model.setText(QString());
        QCOMPARE(model.rowCount(), 0);
    }

    // A paragraph or code block that grows long is closed in pieces while it streams in, so a
    // step never parses it whole; read together the pieces are the element a full parse gives.
    void longElementsCloseInPieces_data()
    {
        QTest::addColumn<QString>("answer");
        const qsizetype size = 6 * MarkdownBlockModel::openBound;
        const QString sentence = u"The fox jumps over the *lazy* dog and rests for `a while` by the "
                                 "[river](https://example.com/river), 3 * 4 times & more. "_s;
        QTest::addRow("one paragraph without a line break") << u"Intro.\n\n"_s + repeated(sentence, size);
        QTest::addRow("one paragraph over many lines") << repeated(sentence + u"\nNext line "_s, size) + u"\n\nEnd."_s;
        QTest::addRow("one line with a stray star and bar")
            << u"A * B and x | y, "_s + repeated(u"then *one* more "_s, size) + u"**open"_s + repeated(u" word"_s, size);
        QTest::addRow("one long list item")
            << u"Steps:\n\n1. short\n1. "_s + repeated(sentence, size) + u"\n1. last"_s;
        QTest::addRow("one long bullet with a task and a nested list")
            << u"- [x] "_s + repeated(sentence, size) + u"\n  - inner\n- "_s + repeated(sentence, size);
        QTest::addRow("CJK without spaces")
            << repeated(u"这是一个没有空格的很长的段落，模型一直写下去，**不停**。"_s, size);
        const QString words = repeated(u"word "_s, MarkdownBlockModel::openBound - 150);
        QTest::addRow("bold span across the bound")
            << words + u"**bold "_s + repeated(u"still bold "_s, 400) + u"end of bold** "_s
                   + repeated(u"plain "_s, size);
        QTest::addRow("long code block")
            << u"Code:\n\n```cpp\n"_s + repeated(u"int value = compute(*p, [&] { return `x`; });\n\n"_s, size)
                   + u"```\n\nAfter the code."_s;
    }
    void longElementsCloseInPieces()
    {
        QFETCH(QString, answer);
        MarkdownBlockModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        for (qsizetype at = 0; at < answer.size(); at += 50) {
            model.append(answer.mid(at, 50));
            if (at % 2000 == 0) // the rows shown so far, at a few points on the way
                QCOMPARE(describe(joinPieces(model.blocks())), describe(AnswerMarkdown::render(answer.left(at + 50))));
        }
        QCOMPARE(describe(joinPieces(model.blocks())), describe(AnswerMarkdown::render(answer)));
        QVERIFY(model.blocks().size() > joinPieces(model.blocks()).size());
        for (const MarkdownBlock &block : model.blocks())
            QVERIFY2(fitsOpenBound(block), qPrintable(block.text.left(80)));

        // The view is told which rows go on from the row before; such a row has no marker.
        for (int row = 0; row < model.rowCount(); ++row) {
            const bool continues = model.data(model.index(row), MarkdownBlockModel::ContinuesRole).toBool();
            QCOMPARE(continues, model.blocks().at(row).continues);
            QVERIFY(!continues || model.data(model.index(row), MarkdownBlockModel::MarkerRole).toString().isEmpty());
        }

        // The whole answer handed over at once is shown the same way.
        MarkdownBlockModel whole;
        whole.setText(answer);
        QCOMPARE(describe(joinPieces(whole.blocks())), describe(AnswerMarkdown::render(answer)));
        for (const MarkdownBlock &block : whole.blocks())
            QVERIFY2(fitsOpenBound(block), qPrintable(block.text.left(80)));
    }
};

QTEST_MAIN(tst_AnswerMarkdown)
#include "tst_AnswerMarkdown.moc"
