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
        const QJsonObject object = QJsonDocument::fromJson(
            "{\"url\":\"https:\\/\\/a.example\\/x\",\"b\":[1,2.5,true,null],\"a\":{},\"c\":[],"
            "\"d\":{\"z\":\"\\\"q\\\"\\n\",\"y\":-3},\"e\":\"中文\"}")
                                       .object();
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
        object.insert(QStringLiteral("k"), QString(QString(QChar(0x01)) + QStringLiteral("\t\r\b\f\\")));
        QCOMPARE(
            SortedJsonWriter::write(object), QStringLiteral("{\n  \"k\" : \"\\u0001\\t\\r\\b\\f\\\\\"\n}"));
    }

    void truncation_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        const QString family = QStringLiteral("👨‍👩‍👧"); // one character of several code points
        QTest::addRow("exactly the limit") << QString(10, QLatin1Char('a')) << QString(10, QLatin1Char('a'));
        QTest::addRow("one over") << QString(11, QLatin1Char('a'))
                                  << QString(10, QLatin1Char('a')) + QStringLiteral("\n... [truncated]");
        QTest::addRow("clusters count once, within the limit") << family.repeated(10) << family.repeated(10);
        QTest::addRow("clusters count once, over the limit")
            << family.repeated(11) << family.repeated(10) + QStringLiteral("\n... [truncated]");
        QTest::addRow("long text cut at its start") << QString(
            100000, QLatin1Char('b')) << QString(10, QLatin1Char('b')) + QStringLiteral("\n... [truncated]");
    }
    void truncation()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(SortedJsonWriter::truncated(text, 10), expected);
    }
};

QTEST_GUILESS_MAIN(tst_SortedJsonWriter)
#include "tst_SortedJsonWriter.moc"
