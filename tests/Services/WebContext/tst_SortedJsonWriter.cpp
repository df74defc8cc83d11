/*
 * Pins the exact text a sorted JSON writer produces and the two ways of cutting that text short.
 * The first tests compare written objects and cut strings with results spelled out by hand. The
 * last one takes write() followed by truncated() as its reference for writeTruncated(), so it
 * tells something only while the earlier tests hold. A cut counts user-visible characters against
 * one limit and UTF-8 bytes against another, and ends in a marker.
 */
#include "Services/WebContext/SortedJsonWriter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

class tst_SortedJsonWriter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void layout()
    {
        // Parsing turns \/ into a plain slash, so the escaped slashes expected below come from the
        // writer and not from this input.
        const QJsonObject object = QJsonDocument::fromJson(
            "{\"url\":\"https:\\/\\/a.example\\/x\",\"b\":[1,2.5,true,null],\"a\":{},\"c\":[],"
            "\"d\":{\"z\":\"\\\"q\\\"\\n\",\"y\":-3},\"e\":\"中文\"}")
                                       .object();
        // An empty object or array still has a blank line between its brackets, and text outside
        // ASCII stays unescaped.
        const QString expected
            = QStringLiteral("{\n"
                             "  \"a\" : {\n\n  },\n"
                             "  \"b\" : [\n    1,\n    2.5,\n    true,\n    null\n  ],\n"
                             "  \"c\" : [\n\n  ],\n"
                             "  \"d\" : {\n    \"y\" : -3,\n    \"z\" : \"\\\"q\\\"\\n\"\n  },\n"
                             "  \"e\" : \"中文\",\n"
                             "  \"url\" : \"https:\\/\\/a.example\\/x\"\n"
                             "}");
        QCOMPARE(SortedJsonWriter::write(object), expected);
        // What is written reads back as the same object.
        QCOMPARE(QJsonDocument::fromJson(SortedJsonWriter::write(object).toUtf8()).object(), object);
    }

    void controlCharacters()
    {
        QJsonObject object;
        // U+0001 has no short escape and takes the six-character form; the others have
        // two-character ones.
        object.insert(QStringLiteral("k"), QString(QString(QChar(0x01)) + QStringLiteral("\t\r\b\f\\")));
        QCOMPARE(
            SortedJsonWriter::write(object), QStringLiteral("{\n  \"k\" : \"\\u0001\\t\\r\\b\\f\\\\\"\n}"));
    }

    void truncation_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("byteLimit");
        QTest::addColumn<QString>("expected");
        const QString family
            = QStringLiteral("👨‍👩‍👧"); // one character of several code points, 18 bytes
        // The marker comes on top of the character limit: eleven letters against 10 leave ten
        // letters and then the marker.
        const QString cut = QStringLiteral("\n... [truncated]");
        const qsizetype none = SortedJsonWriter::NoByteLimit;
        QTest::addRow("exactly the limit")
            << QString(10, QLatin1Char('a')) << none << QString(10, QLatin1Char('a'));
        QTest::addRow("one over") << QString(11, QLatin1Char('a')) << none
                                  << QString(10, QLatin1Char('a')) + cut;
        // Ten of these are 80 UTF-16 units, yet only ten characters, so nothing is cut.
        QTest::addRow("clusters count once, within the limit")
            << family.repeated(10) << none << family.repeated(10);
        QTest::addRow("clusters count once, over the limit")
            << family.repeated(11) << none << family.repeated(10) + cut;
        QTest::addRow("long text cut at its start")
            << QString(100000, QLatin1Char('b')) << none << QString(10, QLatin1Char('b')) + cut;
        QTest::addRow("exactly the byte limit") << family.repeated(2) << qsizetype(36) << family.repeated(2);
        // 35 bytes end inside the second 18-byte character, which is dropped whole.
        QTest::addRow("a byte over, cut before the character")
            << family.repeated(2) << qsizetype(35) << family + cut;
        // U+0301 takes two bytes in UTF-8, so the b with its marks is one character of 2,000,001
        // bytes. The text is two characters long, well under 10, so it is the byte limit that
        // cuts.
        const QString marked = QStringLiteral("ab") + QString(1000000, QChar(0x0301));
        QTest::addRow("one character of a million marks, cut before it")
            << marked << qsizetype(1000) << QStringLiteral("a") + cut;
        QTest::addRow("all of it one character") << marked.sliced(1) << qsizetype(1000) << cut;
    }
    void truncation()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, byteLimit);
        QFETCH(QString, expected);
        QCOMPARE(SortedJsonWriter::truncated(text, 10, byteLimit), expected);
    }

    // The cut copy is written only as far as the cut needs: it must equal the whole text cut.
    void cutWhileWriting()
    {
        // Pieces that a cut could split wrongly: characters of several bytes or code points, and
        // ones that grow when escaped, as a newline becomes two characters.
        const QStringList pieces = { QStringLiteral("a"), QStringLiteral("评论"), QStringLiteral("/\"\n"),
            QStringLiteral("👨‍👩‍👧"), QStringLiteral("🇨🇳"), QStringLiteral("e\u0301"),
            QStringLiteral("\u0001") };
        for (int size : { 0, 1, 3, 10, 40, 400 }) {
            QJsonArray items;
            for (int i = 0; i < size; ++i) {
                QString content;
                for (int j = 0; j <= i % 9; ++j)
                    content += pieces.at((i + j) % pieces.size());
                items.append(QJsonObject { { QStringLiteral("content"), content }, { QStringLiteral("n"), i },
                    { QStringLiteral("nested"), QJsonArray { i % 2 == 0, QJsonValue() } } });
            }
            const QJsonObject object { { QStringLiteral("type"), QStringLiteral("contextResult") },
                { QStringLiteral("result"), QJsonObject { { QStringLiteral("items"), items } } } };
            const QString whole = SortedJsonWriter::write(object);
            // With no items the text is shorter than 333, so the larger limits also cover a text
            // left uncut.
            for (qsizetype limit : { 1, 7, 50, 333, 8000 }) {
                QCOMPARE(SortedJsonWriter::writeTruncated(object, limit),
                    SortedJsonWriter::truncated(whole, limit));
                for (qsizetype bytes : { 1, 40, 1000 })
                    QCOMPARE(SortedJsonWriter::writeTruncated(object, limit, bytes),
                        SortedJsonWriter::truncated(whole, limit, bytes));
            }
        }
    }
};

QTEST_GUILESS_MAIN(tst_SortedJsonWriter)
#include "tst_SortedJsonWriter.moc"
