/*
 * Checks how a captured web page becomes a conversation identity: a short hash of text, the
 * reading of JSON values as text, and the whole identity built from site, title, address and an
 * optional result. The two helpers are tested on values written out here. The whole is tested on
 * cases from a JSON file, each holding its input and the expected key, titles, target and items.
 * The capture time is passed in as a constant, so that results do not depend on the clock.
 */
#include "Services/WebContext/WebConversationIdentity.h"
#include "TestSupport.h"
#include "Utils/TextUtils.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QTimeZone>

namespace {
// A whole second in UTC: goldenCases compares it after a trip through its text form, where a
// fraction or a local zone could make a difference.
const QDateTime CapturedAt(QDate(2026, 1, 5), QTime(9, 30, 15), QTimeZone::utc());

// QJsonDocument is built from an object or an array only, so the value goes into an array of one:
// {"a":1} gives [{"a":1}]. Comparing text makes a failed QCOMPARE print both sides.
QString compact(const QJsonValue &value)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact));
}
} // namespace

class tst_WebConversationIdentity : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The hash is the first 16 hexadecimal digits, 64 bits, of the SHA-256 of the text. The first
    // two rows state it literally, so they do not lean on QCryptographicHash as the others do.
    void stableHash_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("hash");
        QTest::addRow("empty") << ""
                               << "e3b0c44298fc1c14";
        QTest::addRow("abc") << "abc"
                             << "ba7816bf8f01cfea";
        // Three characters that are nine bytes in UTF-8 but six in UTF-16, so hashing the
        // QString's own storage would give another result.
        QTest::addRow("hashed as UTF-8") << QStringLiteral("私信页")
                                         << QString::fromLatin1(QCryptographicHash::hash(
                                                QStringLiteral("私信页").toUtf8(), QCryptographicHash::Sha256)
                                                                    .toHex()
                                                                    .left(16));
        // A comment's length: many blocks of the hash.
        const QString comment = QStringLiteral("评论内容 7\n\"引用\"\t").repeated(40);
        // 24 bytes repeated 40 times make 960, which is 15 full blocks of 64 before the padding.
        QTest::addRow("a comment")
            << comment
            << QString::fromLatin1(
                   QCryptographicHash::hash(comment.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
    }
    void stableHash()
    {
        QFETCH(QString, text);
        QFETCH(QString, hash);
        QCOMPARE(WebIdentity::stableHash(text), hash);
    }

    void stringValue_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("text");
        QTest::addRow("string trimmed") << QJsonValue(QStringLiteral(" \n a b \t")) << true << "a b";
        // Nothing is left after trimming, and that counts as no value rather than as an empty
        // text.
        QTest::addRow("blank string") << QJsonValue(QStringLiteral(" \n ")) << false << "";
        QTest::addRow("integer") << QJsonValue(12345) << true << "12345";
        // This is 2^53 + 1, the first whole number a double cannot hold; read through a double it
        // would end in 2.
        QTest::addRow("large integer") << QJsonValue(qint64(9007199254740993)) << true << "9007199254740993";
        QTest::addRow("fraction") << QJsonValue(8.5) << true << "8.5";
        QTest::addRow("negative") << QJsonValue(-3) << true << "-3";
        QTest::addRow("true") << QJsonValue(true) << true << "1";
        QTest::addRow("false") << QJsonValue(false) << true << "0";
        QTest::addRow("null") << QJsonValue(QJsonValue::Null) << false << "";
        QTest::addRow("object") << QJsonValue(QJsonObject { { QStringLiteral("a"), 1 } }) << false << "";
        QTest::addRow("array") << QJsonValue(QJsonArray { 1 }) << false << "";
        QTest::addRow("missing") << QJsonValue(QJsonValue::Undefined) << false << "";
    }
    void stringValue()
    {
        QFETCH(QJsonValue, value);
        QFETCH(bool, present);
        QFETCH(QString, text);
        const auto result = WebIdentity::stringValue(value);
        QCOMPARE(result.has_value(), present);
        // Rows without a value leave their text column unread, since there is nothing to
        // dereference.
        if (present)
            QCOMPARE(*result, text);
    }

    // The spelling in the JSON text does not survive: 42.0 reads as 42 and 1e3 as 1000, so a
    // number gives the same text however it was written.
    void numbersParsedFromJsonText()
    {
        const QJsonObject object
            = QJsonDocument::fromJson(R"({"a": 42, "b": 42.0, "c": 8.5, "d": 1e3})").object();
        QCOMPARE(*WebIdentity::stringValue(object.value(QStringLiteral("a"))), QStringLiteral("42"));
        QCOMPARE(*WebIdentity::stringValue(object.value(QStringLiteral("b"))), QStringLiteral("42"));
        QCOMPARE(*WebIdentity::stringValue(object.value(QStringLiteral("c"))), QStringLiteral("8.5"));
        QCOMPARE(*WebIdentity::stringValue(object.value(QStringLiteral("d"))), QStringLiteral("1000"));
    }

    void goldenCases_data()
    {
        QTest::addColumn<QJsonObject>("fixture");
        QFile file(TestSupport::dataPath(QStringLiteral("WebContext/identity_cases.json")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonArray cases = QJsonDocument::fromJson(file.readAll()).array();
        // An empty list would give no rows and so compare nothing; it has to fail here.
        QVERIFY(!cases.isEmpty());
        for (const QJsonValue &c : cases)
            QTest::addRow("%s", qPrintable(c.toObject().value(QStringLiteral("name")).toString()))
                << c.toObject();
    }
    void goldenCases()
    {
        QFETCH(QJsonObject, fixture);
        std::optional<QJsonObject> result;
        // A case without a result passes none at all, which is kept apart from a case whose result
        // is an empty object.
        if (fixture.contains(QStringLiteral("result")))
            result = fixture.value(QStringLiteral("result")).toObject();
        const WebConversationIdentity identity
            = WebIdentity::buildConversationIdentity(fixture.value(QStringLiteral("site")).toString(),
                fixture.value(QStringLiteral("title")).toString(),
                fixture.value(QStringLiteral("url")).toString(), result, CapturedAt);

        const QJsonObject expected = fixture.value(QStringLiteral("expected")).toObject();
        QCOMPARE(identity.key, expected.value(QStringLiteral("key")).toString());
        QCOMPARE(identity.title, expected.value(QStringLiteral("title")).toString());
        QCOMPARE(identity.subtitle, expected.value(QStringLiteral("subtitle")).toString());
        // The key's presence in the case decides whether a target is expected, so an unexpected
        // target fails as well as a missing one.
        QCOMPARE(identity.targetItemID.has_value(), expected.contains(QStringLiteral("targetItemID")));
        if (identity.targetItemID)
            QCOMPARE(*identity.targetItemID, expected.value(QStringLiteral("targetItemID")).toString());

        const QJsonArray items = expected.value(QStringLiteral("items")).toArray();
        // A case that lists no items expects none. The sizes must agree before the loop, which
        // indexes both lists by the same i.
        QCOMPARE(identity.items.size(), items.size());
        for (qsizetype i = 0; i < items.size(); ++i) {
            QJsonObject want = items.at(i).toObject();
            // The cases hold no usable capture time of their own, so the constant is put in, in
            // text form, before comparing. QJsonObject orders its keys, so inserting it last does
            // not change the compact text.
            want.insert(QStringLiteral("capturedAt"), Text::formatIso8601(CapturedAt));
            QCOMPARE(compact(identity.items.at(i).toJson()), compact(want));
            // Reading is checked against the expected JSON and not against toJson()'s output, so a
            // mistake shared by writing and reading cannot cancel out.
            const auto decoded = ConversationItem::fromJson(want);
            QVERIFY(decoded);
            QVERIFY(*decoded == identity.items.at(i));
        }
    }
};

QTEST_GUILESS_MAIN(tst_WebConversationIdentity)
#include "tst_WebConversationIdentity.moc"
