/*
 * Pins the exact shape of the extraction prompt and checks how a model's reply becomes the four
 * chat settings. Qt Test runs parse() once for each row of parse_data(). A reply that is not an
 * object of texts must leave the spoken description in the notes.
 */
#include "App/Contacts/VoiceDescription.h"

#include <QTest>

class tst_VoiceDescription : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void promptIsExact();
    void parse_data();
    void parse();
};

void tst_VoiceDescription::promptIsExact()
{
    const QString prompt = VoiceDescription::extractionPrompt();
    QCOMPARE(prompt.size(), 302);
    // A Chinese character is one UTF-16 unit but three UTF-8 bytes, so the 318 extra bytes also
    // catch full-width punctuation swapped for ASCII.
    QCOMPARE(prompt.toUtf8().size(), 620);
    QVERIFY(prompt.startsWith(QStringLiteral("你是一个信息提取助手。")));
    QVERIFY(prompt.endsWith(QStringLiteral("\"customNotes\":\"想约他周末打球\"}")));
    QCOMPARE(prompt.count(QLatin1Char('\n')), 8);
}

void tst_VoiceDescription::parse_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QStringList>("expected");
    // Must equal the description that parse() passes in, or the fallback rows fail.
    const QString said = QStringLiteral("周末约老同学打球");
    QTest::addRow("bare object") << QStringLiteral(
        R"({"chatGoal":"g","otherPersonInfo":"o","myPersona":"p","customNotes":"n"})")
                                 << QStringList { "g", "o", "p", "n" };
    QTest::addRow("goal only: the rest empty")
        << QStringLiteral(R"({"chatGoal":"g"})") << QStringList { "g", "", "", "" };
    QTest::addRow("fenced") << QStringLiteral("```json\n{\"chatGoal\":\"g\",\"myPersona\":\"p\"}\n```")
                            << QStringList { "g", "", "p", "" };
    QTest::addRow("plain fence, padded")
        << QStringLiteral("  ```\n{\"customNotes\":\"n\"}```  \n") << QStringList { "", "", "", "n" };
    QTest::addRow("extra keys ignored")
        << QStringLiteral(R"({"chatGoal":"g","mood":"x"})") << QStringList { "g", "", "", "" };
    QTest::addRow("prose") << QStringLiteral("好的，这是结果：目标是打球")
                           << QStringList { "", "", "", said };
    // One value of the wrong type discards the whole object: even the valid "g" is dropped.
    QTest::addRow("a number") << QStringLiteral(R"({"chatGoal":"g","customNotes":3})")
                              << QStringList { "", "", "", said };
    // Null is not treated like a missing key, which would only leave that field empty.
    QTest::addRow("a null") << QStringLiteral(R"({"chatGoal":null})") << QStringList { "", "", "", said };
    QTest::addRow("an array") << QStringLiteral(R"(["g"])") << QStringList { "", "", "", said };
    QTest::addRow("empty reply") << QString() << QStringList { "", "", "", said };
}

void tst_VoiceDescription::parse()
{
    QFETCH(QString, reply);
    QFETCH(QStringList, expected);
    const ChatSettings s = VoiceDescription::parseExtraction(reply, QStringLiteral("周末约老同学打球"));
    // The outer parentheses keep the macro from splitting the list at its commas.
    QCOMPARE((QStringList { s.chatGoal, s.otherPersonInfo, s.myPersona, s.customNotes }), expected);
}

QTEST_GUILESS_MAIN(tst_VoiceDescription)
#include "tst_VoiceDescription.moc"
