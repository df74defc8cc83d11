/*
 * Feeds Markdown answers to a MarkdownBlockModel in growing prefixes, in small appended chunks or
 * in one go, and takes one full parse by AnswerMarkdown::render as the truth to compare with. Both
 * sides are turned into lists of strings by describe; where long elements may have been cut,
 * joinPieces first merges the pieces, so a cut may change the number of rows but not what they
 * read. Rows of test data carry the step size and whether cutting is expected. An item model
 * tester is attached while the text grows, so wrong row signals fail the test too.
 */
#include "MarkdownText.h"
#include "Overlay/AnswerMarkdown.h"
#include "Overlay/MarkdownBlockModel.h"

#include <QAbstractItemModelTester>
#include <QRegularExpression>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace MarkdownText;

namespace {

// No piece holds more of the text than the open end may grow to before it is closed: four
// times the bound, and the half bound it may overshoot by between two looks.
bool fitsOpenBound(const MarkdownBlock &block)
{
    // Tags are dropped so that only the words count, on a copy because remove() changes the string
    // in place. The size is taken in UTF-8 bytes, not characters: a Chinese character counts as
    // three.
    const QString words = QString(block.text).remove(QRegularExpression(u"<[^>]*>"_s));
    return words.toUtf8().size()
        <= 4 * MarkdownBlockModel::openBound + MarkdownBlockModel::openBound / 2 + 50;
}

} // namespace

// A streaming answer as the answer window's model shows it: at every step what one parse of the
// text so far shows, long elements closed in pieces.
class tst_MarkdownBlockModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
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
        // Single characters make every prefix a test case, including those that end between the
        // two halves of a CRLF, inside a fence or halfway through a table's delimiter row.
        QTest::addRow("mixed, 1-character steps") << 1 << mixed;
        QTest::addRow("adjacent, 1-character steps") << 1 << adjacent;
    }
    void growingAnswerMatchesAFullParse()
    {
        QFETCH(int, step);
        QFETCH(QString, answer);
        MarkdownBlockModel model;
        // In QtTest mode a broken model rule, such as a row count that does not fit the signals
        // sent, is reported as a failure of the running test.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Running to size + step makes the last pass cover the whole answer whatever the step.
        // With 10 characters and steps of 7, end is 7 and then 14, and left(14) gives all 10.
        for (qsizetype end = step; end < answer.size() + step; end += step) {
            const QString prefix = answer.left(end);
            model.setText(prefix);
            const QStringList got = describe(model.blocks());
            const QStringList want = describe(AnswerMarkdown::render(prefix));
            QVERIFY2(got == want,
                qPrintable(u"after "_s + prefix.right(30) + u"\ngot:  "_s + got.join(u"\n      "_s)
                    + u"\nwant: "_s + want.join(u"\n      "_s)));
            QCOMPARE(model.rowCount(), int(model.blocks().size()));
        }
        // A new question starts over.
        model.setText(u"New"_s);
        QCOMPARE(describe(model.blocks()), QStringList { u"paragraph 0: New"_s });
        model.setText(QString());
        QCOMPARE(model.rowCount(), 0);
    }

    // A long element is closed in pieces while it streams in, so a step never parses it whole;
    // read together the pieces are exactly what one parse of the text so far shows, at every step.
    void longElementsCloseInPieces_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("step"); // characters per step; 0 hands the answer over at once
        QTest::addColumn<bool>("inPieces");
        // Each piece fits the bound; not where later text made the element one whole again.
        QTest::addColumn<bool>("bounded");
        // An element whose words reach six bounds cannot pass fitsOpenBound as one piece, since
        // that allows four and a half bounds and 50 bytes. It has to be cut.
        const qsizetype size = 6 * MarkdownBlockModel::openBound;
        const QString sentence = u"The fox jumps over the *lazy* dog and rests for `a while` by the "
                                 "[river](https://example.com/river), 3 * 4 times & more. "_s;
        QTest::addRow("one paragraph without a line break")
            << u"Intro.\n\n"_s + repeated(sentence, size) << 50 << true << true;
        QTest::addRow("one paragraph over many lines")
            << repeated(sentence + u"\nNext line "_s, size) + u"\n\nEnd."_s << 50 << true << true;
        // Nothing here may become markup: a star with spaces on both sides opens no emphasis, a
        // bar without a delimiter row makes no table, and the late `**open` is never closed. All
        // of them must stay literal across the cuts.
        QTest::addRow("one line with a stray star and bar") << u"A * B and x | y, "_s
                + repeated(u"then *one* more "_s, size) + u"**open"_s
                + repeated(u" word"_s, size) << 50 << true << true;
        QTest::addRow("one long list item")
            << u"Steps:\n\n1. short\n1. "_s + repeated(sentence, size) + u"\n1. last"_s << 50 << true << true;
        QTest::addRow("one long bullet with a task and a nested list")
            << u"- [x] "_s + repeated(sentence, size) + u"\n  - inner\n- "_s + repeated(sentence, size) << 50
            << true << true;
        // There is no space to cut at, and at three bytes a character a bound counted in bytes is
        // reached after a third as many characters.
        QTest::addRow("CJK without spaces")
            << repeated(u"这是一个没有空格的很长的段落，模型一直写下去，**不停**。"_s, size) << 50 << true
            << true;
        // The plain words stop about 150 characters short of the bound and the bold text runs for
        // about 400, so the span opens before the bound and closes beyond it.
        const QString words = repeated(u"word "_s, MarkdownBlockModel::openBound - 150);
        QTest::addRow("bold span across the bound") << words + u"**bold "_s + repeated(u"still bold "_s, 400)
                + u"end of bold** "_s + repeated(u"plain "_s, size)
                                                    << 50 << true << true;
        QTest::addRow("long code block")
            << u"Code:\n\n```cpp\n"_s + repeated(u"int value = compute(*p, [&] { return `x`; });\n\n"_s, size)
                + u"```\n\nAfter the code."_s
            << 50 << true << true;
        QTest::addRow("long table") << u"| name | value |\n|:---|---:|\n"_s
                + repeated(u"| *a* | [1](https://e.com) |\n"_s, size) + u"\nAfter the table."_s
                                    << 50 << true << true;
        // No cut is expected although the text is long: the bare `>` line ends each quoted
        // paragraph, so every element is short by itself. The same holds for the many short items
        // below.
        QTest::addRow("long quote")
            << repeated(u"> A quoted line with **bold** words,\n> and more of them.\n>\n"_s, size)
                + u"\nAfter the quote."_s
            << 50 << false << true;
        QTest::addRow("long quoted paragraph") << u"> "_s + repeated(sentence, size) << 50 << true << true;
        QTest::addRow("many short items")
            << repeated(u"- an item with `code`\n"_s, size) << 50 << false << true;

        // What once showed differently from one parse, each in the steps that showed it.
        auto wordsOf = [](int count) { return u"word "_s.repeated(count); };
        // Holds a link and emphasis that must not be read as such inside a tag, comment,
        // processing instruction or CDATA section. The 405 words before it take 2025 characters,
        // and a parse that started inside the construct would show both.
        const QString target = u"see https://example.com and *this*"_s;
        QTest::addRow("inline HTML across a cut: tag")
            << wordsOf(405) + u"<a title=\""_s + target + u"\">x</a>"_s << 50 << true << true;
        QTest::addRow("inline HTML across a cut: comment")
            << wordsOf(405) + u"<!-- "_s + target + u" -->"_s << 50 << true << true;
        QTest::addRow("inline HTML across a cut: processing instruction")
            << wordsOf(405) + u"<?"_s + target + u"?>"_s << 50 << true << true;
        QTest::addRow("inline HTML across a cut: CDATA")
            << wordsOf(405) + u"<![CDATA["_s + target + u"]]>"_s << 50 << true << true;
        // The three stars open two spans at once. The single star after `Note:` uses one of them
        // up, and the other two wait for `end**`, so what is still open is less than what the
        // source run shows.
        QTest::addRow("delimiter run half used before the cut")
            << wordsOf(405) + u"***Note:* and more words then end** done"_s << 50 << true << true;
        // In CommonMark, whether a star can open or close emphasis depends on the characters on
        // both sides of it, and on whether each counts as space, punctuation or neither. The
        // opening star comes after 1976 characters and its partner some 75 later, so a cut may
        // fall between them.
        for (const QString &symbol : { u"€"_s, u"©"_s, u"→"_s, u"✓"_s, u"\u2028"_s, u"\u0085"_s }) {
            // Names the row by code point, as in `U+20ac` for the euro sign, which keeps the name
            // plain ASCII.
            QTest::addRow(
                "star beside %s", qPrintable(u"U+%1"_s.arg(symbol.at(0).unicode(), 4, 16, QChar(u'0'))))
                << wordsOf(395) + u"x*"_s + symbol + u"y "_s + wordsOf(14) + u"z"_s + symbol + u"* end"_s << 7
                << true << true;
        }
        // The second item counts as 10, but its marker in the source is `9. `, three columns wide,
        // so a line indented by three still belongs to it. Measured against `10. ` it would need
        // four and fall out of the item.
        QTest::addRow("ordered item whose number gains a digit")
            << u"9. first\n9. "_s + wordsOf(420) + u"\n\n   second\n"_s << 50 << true << true;
        // The same one digit further: `99. ` is four columns wide and takes the four-space line
        // in, while the number 100 would ask for five.
        QTest::addRow("ordered item numbered 100 with an indented line")
            << u"99. first\n99. "_s + wordsOf(420) + u"\n\n    second\n"_s << 50 << true << true;
        // The tab carries the content to column four, so by CommonMark's count the line indented
        // by three is one short of belonging to the item.
        QTest::addRow("ordered item with a tab after its marker")
            << u"1.\t"_s + wordsOf(420) + u"\n\n   second\n"_s << 50 << true << true;
        // 558 lines of 11 characters and two fences make 6146 characters. Step 0 hands them over
        // in a single setText call.
        QTest::addRow("code block handed over at once")
            << u"```\n"_s + u"int x = 1;\n"_s.repeated(558) + u"```\n"_s << 0 << true << true;
        const QString lazyList = u"Steps:\n\n1. Open the file.\n\n1. Edit the line.\n\n1. Save it.\n"_s;
        for (int step : { 1, 2, 4, 7 })
            QTest::addRow("lazily numbered loose list, %d-character steps", step)
                << lazyList << step << false << true;
        // The underline makes all lines above it one heading, including those already closed as
        // pieces of a paragraph. Neither the number of pieces nor their size is checked here, only
        // what they show.
        QTest::addRow("paragraph turned into a heading by its last line")
            << repeated(sentence + u"\n"_s, size) + u"===\n\nAfter."_s << 50 << false << false;
        // Until `--|--` arrives, `a | b` is just the last line of the paragraph. The delimiter row
        // then takes that line away from text already shown.
        QTest::addRow("paragraph whose last line becomes a table's header")
            << repeated(sentence + u"\n"_s, size) + u"a | b\n--|--\n1 | 2\n"_s << 50 << false << false;
        // The last lines turn references in every earlier paragraph into links, so blocks finished
        // long ago have to change.
        QTest::addRow("definition at the end")
            << u"See [the docs] and [r][].\n\n"_s + repeated(u"Some [text] with [r] in it.\n\n"_s, size)
                + u"[r]: https://example.com/r\n[the docs]: https://example.com/docs\n\nLast [r]."_s
            << 50 << false << true;
        // `[1:]:` looks much like the start of a link definition but means nothing inside a fence,
        // nor does the `[1:]` after it.
        QTest::addRow("brackets and colons in code") << u"```python\n"_s
                + repeated(u"for x in items[1:]:\n    print(x)\n"_s, size) + u"```\n\nDone [1:]."_s
                                                     << 50 << true << true;
    }
    void longElementsCloseInPieces()
    {
        QFETCH(QString, answer);
        QFETCH(int, step);
        QFETCH(bool, inPieces);
        QFETCH(bool, bounded);
        MarkdownBlockModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        if (step == 0)
            model.setText(answer);
        // At every step; for the longest answers at every fifth, to keep the sanitizer build quick.
        const int checkEvery = answer.size() <= 4096 ? 1 : 5;
        // mid() stops at the end of the text, so the last chunk may be shorter: 120 characters in
        // steps of 50 arrive as 50, 50 and 20. Step 0 skips the loop.
        for (qsizetype at = 0, steps = 0; step > 0 && at < answer.size(); at += step, ++steps) {
            model.append(answer.mid(at, step));
            if (steps % checkEvery != 0)
                continue;
            const QString shown = answer.left(at + step);
            QVERIFY2(describe(joinPieces(model.blocks())) == describe(AnswerMarkdown::render(shown)),
                qPrintable(u"after %1 characters: ...%2"_s.arg(shown.size()).arg(shown.right(40))));
        }
        // With a look at every fifth step only, the last step may have gone unchecked. For step 0
        // this is the first comparison.
        QCOMPARE(describe(joinPieces(model.blocks())), describe(AnswerMarkdown::render(answer)));
        // Joining lowers the count exactly when some element was cut, so a row with inPieces false
        // also fails if anything was cut without need.
        if (bounded)
            QCOMPARE(model.blocks().size() > joinPieces(model.blocks()).size(), inPieces);
        for (const MarkdownBlock &block : model.blocks())
            QVERIFY2(!bounded || fitsOpenBound(block), qPrintable(block.text.left(80)));

        // The view is told which rows go on from the row before; such a row has no marker.
        for (int row = 0; row < model.rowCount(); ++row) {
            const bool continues = model.data(model.index(row), MarkdownBlockModel::ContinuesRole).toBool();
            QCOMPARE(continues, model.blocks().at(row).continues);
            QVERIFY(!continues
                || model.data(model.index(row), MarkdownBlockModel::MarkerRole).toString().isEmpty());
        }

        // The whole text set again when the answer ends shows the same.
        model.setText(answer);
        QCOMPARE(describe(joinPieces(model.blocks())), describe(AnswerMarkdown::render(answer)));

        // The whole answer handed over at once is shown the same way.
        MarkdownBlockModel whole;
        // A fresh model has no pieces left from streaming, so this shows that cutting does not
        // depend on the text having come in steps.
        whole.setText(answer);
        QCOMPARE(describe(joinPieces(whole.blocks())), describe(AnswerMarkdown::render(answer)));
        for (const MarkdownBlock &block : whole.blocks())
            QVERIFY2(!bounded || fitsOpenBound(block), qPrintable(block.text.left(80)));
    }
};

QTEST_MAIN(tst_MarkdownBlockModel)
#include "tst_MarkdownBlockModel.moc"
