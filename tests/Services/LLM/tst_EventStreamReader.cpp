/*
 * Drives the stream parser at three levels: raw bytes into LineSplitter, single lines into
 * EventStreamReader::parseLine(), and whole bodies through feed() and finish(). Each test takes
 * its rows from the matching _data() function, which pairs input with the expected lines, kind or
 * events. Splitter and reader keep state between calls, so a row lists its chunks in arrival order
 * and calls finish() once after the last. Two dialects are covered: dataBlank without error
 * detection, and dataTrimmed with it.
 */
#include "Services/LLM/EventStreamReader.h"
#include "Services/LLM/LineSplitter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using Kind = EventStreamReader::Event::Kind;
using Prefix = EventStreamDialect::Prefix;

namespace {

// "text" for a delta, "error:<json>" for an error event, "object" for any other object.
QString describe(const EventStreamReader::Event &event)
{
    // QJsonDocument takes only an array or object at the top, so an error value that is not a
    // string is wrapped in a one-element array. {"code":"x"} therefore reads error:[{"code":"x"}],
    // while the string "boom" reads error:boom.
    if (event.kind == Kind::error) {
        const QJsonValue error = event.error;
        return QStringLiteral("error:")
            + (error.isString()
                    ? error.toString()
                    : QString::fromUtf8(QJsonDocument(QJsonArray { error }).toJson(QJsonDocument::Compact)));
    }
    // A missing step in this chain gives an undefined value or an empty object or array, so no
    // check is needed on the way. Whatever lacks a string at the end falls through to "object".
    const QJsonValue content = event.object.value(QLatin1String("choices"))
                                   .toArray()
                                   .first()
                                   .toObject()
                                   .value(QLatin1String("delta"))
                                   .toObject()
                                   .value(QLatin1String("content"));
    return content.isString() ? content.toString() : QStringLiteral("object");
}

// Builds one data line with the blank after the colon and no line break; callers append the break
// they want to test. The text goes in unescaped, so it must already be valid inside a JSON string.
QByteArray delta(const char *text)
{
    return QByteArray(R"(data: {"choices":[{"delta":{"content":")") + text + R"("}}]})";
}

} // namespace

class tst_EventStreamReader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every row has one more expected entry than chunks, because finish() adds its own. The
    // position of an entry thus pins when a line is released, not just that it is.
    void splitsLines_data()
    {
        QTest::addColumn<QByteArrayList>("chunks");
        // The lines complete after each chunk, "|"-joined; the last entry is what finish() adds.
        QTest::addColumn<QStringList>("expected");

        QTest::addRow("LF") << QByteArrayList { "a\nb\n" } << QStringList { "a|b", "" };
        QTest::addRow("CRLF") << QByteArrayList { "a\r\nb\r\n" } << QStringList { "a|b", "" };
        QTest::addRow("CR only") << QByteArrayList { "a\rb\rc" } << QStringList { "a|b", "c" };
        // A CR at the end of a chunk may be the first half of a CRLF, so "a" is held back. The "b"
        // that follows shows the CR stood alone, and both lines come out with the second chunk.
        QTest::addRow("CR at a chunk end waits for the next byte")
            << QByteArrayList { "a\r", "b\n" } << QStringList { "", "a|b", "" };
        // The LF that opens the second chunk belongs to the held CR. Treated as a break of its own
        // it would give "a||b".
        QTest::addRow("CRLF split across writes is one break")
            << QByteArrayList { "a\r", "\nb\n" } << QStringList { "", "a|b", "" };
        // Only an LF can join a held CR. The second CR is a break of its own, which leaves an
        // empty line between "a" and "b".
        QTest::addRow("CR then CR is an empty line")
            << QByteArrayList { "a\r", "\rb\n" } << QStringList { "", "a||b", "" };
        // An empty chunk brings no next byte, so it must neither release the line nor forget the
        // CR. The LF in the third chunk then completes a single "a".
        QTest::addRow("empty chunk keeps a pending CR waiting")
            << QByteArrayList { "a\r", "", "\n" } << QStringList { "", "", "a", "" };
        // LF, LF and CRLF follow "a" directly: the first ends it, and the other two each end an
        // empty line.
        QTest::addRow("empty lines are lines")
            << QByteArrayList { "a\n\n\r\nb\n" } << QStringList { "a|||b", "" };
        QTest::addRow("a line across three chunks")
            << QByteArrayList { "da", "ta: x", "y\n" } << QStringList { "", "", "data: xy", "" };
        QTest::addRow("unfinished last line comes at the end")
            << QByteArrayList { "a\nb" } << QStringList { "a", "b" };
        // With no byte left to wait for, finish() releases "a" once and adds no empty line after
        // it.
        QTest::addRow("CR ending the body ends its line")
            << QByteArrayList { "a\r" } << QStringList { "", "a" };
        // The LF releases "x". The second CR holds "y" until "z" shows that no LF follows, and "z"
        // itself has no break, so finish() delivers it.
        QTest::addRow("byte by byte") << QByteArrayList { "x", "\r", "\n", "y", "\r", "z" }
                                      << QStringList { "", "", "x", "", "", "y", "z" };
    }

    void splitsLines()
    {
        QFETCH(QByteArrayList, chunks);
        QFETCH(QStringList, expected);
        LineSplitter splitter;
        QStringList got;
        auto join = [](const QList<QByteArray> &lines) {
            QStringList texts;
            for (const QByteArray &line : lines)
                texts.append(QString::fromUtf8(line));
            return texts.join(QLatin1Char('|'));
        };
        // A new list for each chunk keeps the lines of one feed() call apart from those of the
        // next.
        for (const QByteArray &chunk : chunks) {
            QList<QByteArray> lines;
            splitter.feed(chunk, lines);
            got.append(join(lines));
        }
        QList<QByteArray> last;
        splitter.finish(last);
        got.append(join(last));
        QCOMPARE(got, expected);
    }

    // Prefix and kind travel as int and are cast back in parsesLines(). The row names start with
    // the dialect: "blank" rows run without the error member check, "trimmed" rows with it.
    void parsesLines_data()
    {
        QTest::addColumn<int>("prefix");
        QTest::addColumn<bool>("errorMember");
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("kind");

        const int blank = int(Prefix::dataBlank);
        const int trimmed = int(Prefix::dataTrimmed);
        QTest::addRow("blank: object")
            << blank << false << QByteArray(R"(data: {"a":1})") << int(Kind::object);
        // This dialect wants the blank right after the colon; without it even a valid object is
        // skipped.
        QTest::addRow("blank: no blank after the colon")
            << blank << false << QByteArray(R"(data:{"a":1})") << int(Kind::skip);
        // Only one blank belongs to the prefix. The second stays in the payload, where JSON allows
        // leading white space.
        QTest::addRow("blank: two blanks, object")
            << blank << false << QByteArray(R"(data:  {"a":1})") << int(Kind::object);
        // The end marker is compared exactly, so the extra blank spoils it, and the rest is not a
        // JSON object either.
        QTest::addRow("blank: two blanks, DONE is no end")
            << blank << false << QByteArray("data:  [DONE]") << int(Kind::skip);
        QTest::addRow("blank: DONE") << blank << false << QByteArray("data: [DONE]") << int(Kind::done);
        QTest::addRow("blank: DONE with a trailing blank")
            << blank << false << QByteArray("data: [DONE] ") << int(Kind::skip);
        QTest::addRow("blank: comment") << blank << false << QByteArray(": keep-alive") << int(Kind::skip);
        QTest::addRow("blank: event name")
            << blank << false << QByteArray("event: message") << int(Kind::skip);
        // Valid JSON is not enough: arrays and strings are skipped, and only an object makes an
        // event.
        QTest::addRow("blank: array payload")
            << blank << false << QByteArray("data: [1,2]") << int(Kind::skip);
        QTest::addRow("blank: not JSON") << blank << false << QByteArray("data: hello") << int(Kind::skip);
        QTest::addRow("blank: string payload")
            << blank << false << QByteArray(R"(data: "x")") << int(Kind::skip);
        QTest::addRow("blank: error object is just an object")
            << blank << false << QByteArray(R"(data: {"error":{"message":"x"}})") << int(Kind::object);
        QTest::addRow("blank: empty line") << blank << false << QByteArray() << int(Kind::skip);
        QTest::addRow("trimmed: no blank")
            << trimmed << true << QByteArray(R"(data:{"a":1})") << int(Kind::object);
        QTest::addRow("trimmed: blank")
            << trimmed << true << QByteArray(R"(data: {"a":1})") << int(Kind::object);
        // Here white space on both sides of the payload is removed before the comparison with
        // [DONE].
        QTest::addRow("trimmed: tab and trailing blank around DONE")
            << trimmed << true << QByteArray("data:\t[DONE] ") << int(Kind::done);
        QTest::addRow("trimmed: blank before the colon")
            << trimmed << true << QByteArray(R"(data :{"a":1})") << int(Kind::skip);
        QTest::addRow("trimmed: other field")
            << trimmed << true << QByteArray(R"(id: {"a":1})") << int(Kind::skip);
        QTest::addRow("trimmed: error member")
            << trimmed << true << QByteArray(R"(data:{"error":"boom"})") << int(Kind::error);
        // The presence of the member decides, not its value, so null makes an error even next to
        // "choices".
        QTest::addRow("trimmed: null error member still counts")
            << trimmed << true << QByteArray(R"(data: {"error":null,"choices":[]})") << int(Kind::error);
    }

    void parsesLines()
    {
        QFETCH(int, prefix);
        QFETCH(bool, errorMember);
        QFETCH(QByteArray, line);
        QFETCH(int, kind);
        const EventStreamDialect dialect { Prefix(prefix), errorMember };
        QCOMPARE(int(EventStreamReader::parseLine(line, dialect).kind), kind);
    }

    void readsBodies_data()
    {
        QTest::addColumn<int>("prefix");
        QTest::addColumn<bool>("errorMember");
        QTest::addColumn<QByteArrayList>("chunks");
        QTest::addColumn<QStringList>("events");

        const int blank = int(Prefix::dataBlank);
        const int trimmed = int(Prefix::dataTrimmed);
        // The end marker also cuts off what came in the same chunk, so B never becomes an event.
        QTest::addRow("blank: DONE mid-body ends the reading")
            << blank << false << QByteArrayList { delta("A") + "\n\ndata: [DONE]\n" + delta("B") + "\n" }
            << QStringList { "A" };
        // B lacks the blank that this dialect needs and D comes after the end marker, which leaves
        // A and C.
        QTest::addRow("blank: prefix variants")
            << blank << false
            << QByteArrayList { delta("A") + "\n"
                   + QByteArray(R"(data:{"choices":[{"delta":{"content":"B"}}]})") + "\n: comment\n"
                   + delta("C") + "\ndata: [DONE]\n" + delta("D") + "\n" }
            << QStringList { "A", "C" };
        QTest::addRow("blank: CR-only line ends")
            << blank << false << QByteArrayList { delta("A") + "\r" + delta("B") + "\r" }
            << QStringList { "A", "B" };
        QTest::addRow("blank: CRLF split across writes")
            << blank << false << QByteArrayList { delta("A") + "\r", "\n" + delta("B") + "\r\n" }
            << QStringList { "A", "B" };
        const QByteArray accented = delta("\xc3\xa9") + "\n";
        // "é" is the two bytes C3 A9 in UTF-8. Cutting at A9 puts one byte in each chunk, so text
        // decoded chunk by chunk would come out broken; the line must be put together first.
        const qsizetype cut = accented.indexOf('\xa9');
        QTest::addRow("blank: a character split across writes")
            << blank << false << QByteArrayList { accented.left(cut), accented.mid(cut) }
            << QStringList { QStringLiteral("é") };
        // The body is valid JSON but has no data prefix, so it is skipped without an error.
        QTest::addRow("blank: plain JSON body gives nothing")
            << blank << false << QByteArrayList { R"({"choices":[{"message":{"content":"A"}}]})" }
            << QStringList {};
        QTest::addRow("blank: last line without a break is read")
            << blank << false << QByteArrayList { delta("A") } << QStringList { "A" };
        QTest::addRow("trimmed: both prefixes, then an error")
            << trimmed << true
            << QByteArrayList { delta("A") + "\n",
                   QByteArray(R"(data:{"choices":[{"delta":{"content":"B"}}]})") + "\n",
                   R"(data: {"error":{"code":"x"}})"
                   "\n" }
            << QStringList { "A", "B", R"(error:[{"code":"x"}])" };
        QTest::addRow("trimmed: DONE with blanks ends the reading")
            << trimmed << true << QByteArrayList { "data:  [DONE]  \r\n" + delta("A") + "\n" }
            << QStringList {};
    }

    void readsBodies()
    {
        QFETCH(int, prefix);
        QFETCH(bool, errorMember);
        QFETCH(QByteArrayList, chunks);
        QFETCH(QStringList, events);
        // One reader serves all chunks of a row, since an unfinished line and the end marker must
        // be remembered between calls.
        EventStreamReader reader({ Prefix(prefix), errorMember });
        QStringList got;
        for (const QByteArray &chunk : chunks) {
            for (const auto &event : reader.feed(chunk))
                got.append(describe(event));
        }
        // Needed for bodies whose last line has no break: its event may come only now.
        for (const auto &event : reader.finish())
            got.append(describe(event));
        QCOMPARE(got, events);
    }
};

// The moc output is included below because the Q_OBJECT class is defined in a .cpp file rather
// than in a header.
QTEST_GUILESS_MAIN(tst_EventStreamReader)
#include "tst_EventStreamReader.moc"
