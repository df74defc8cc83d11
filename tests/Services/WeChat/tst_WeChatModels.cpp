/*
 * Checks that contacts, messages, context items and chat settings are read from JSON, compared and
 * written back by fixed rules. Small builders make one valid object of each main kind, and the
 * decoding tables change one thing at a time in it, so that a row passes or fails for the reason
 * it names. Round-trip tests fill a decoded object, write it, read it again and compare the two.
 * The last tests hold the quick readers and writers of ids and times against the general ones, so
 * their expected results are computed and not typed in. The tests share only constant text and the
 * builders, so they do not depend on the order in which they run.
 */
#include "Services/WeChat/WeChatModels.h"

#include "Utils/TextUtils.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>
#include <QTimeZone>

namespace {

// Text that is not valid JSON gives a null document and so an empty object, with no failure here.
// A slip in a literal therefore shows up later, as a decode that fails for lack of members.
QJsonObject parse(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Leaves out type, metadata and the optional members, so the defaults can be checked from it. The
// id is in lower case on purpose: the round trip expects it back in upper case, which an
// upper-case sample could not show.
const char *kMessage = R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","sender":"me","content":"hi",)"
                       R"("time":"10:02","capturedAt":"2025-03-01T09:15:42Z"})";

// Works on its own copy, so one base object can serve all the rows of a table.
// QJsonValue::Undefined takes the member out, while a default QJsonValue() is a JSON null and is
// stored as one. The tables rely on that difference: for a message, "no time" lacks the key, but
// "null sender" has the key with null in it.
QJsonObject withMember(QJsonObject object, const QString &name, const QJsonValue &value)
{
    if (value.isUndefined())
        object.remove(name);
    else
        object.insert(name, value);
    return object;
}

// Holds just the members that minimalContactDefaults needs to get a contact. Everything else must
// come from defaults, so adding a member here would weaken that test and the one on omitted
// optionals.
QJsonObject minimalContact()
{
    QJsonObject contact;
    contact.insert(QStringLiteral("id"), QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    contact.insert(QStringLiteral("name"), QStringLiteral("Alice"));
    contact.insert(QStringLiteral("messages"), QJsonArray { parse(kMessage) });
    contact.insert(QStringLiteral("lastUpdated"), QStringLiteral("2025-03-01T09:15:42Z"));
    return contact;
}

// The time carries an offset of +08:00 so that itemRoundTrip can see it turned into UTC. The empty
// metadata object has to be present, since an item without it is refused, unlike a message.
QJsonObject item()
{
    return parse(R"({"id":"c1","sender":"Bob","content":"answer","type":"comment",)"
                 R"("source":"zhihu","capturedAt":"2025-03-01T09:15:42+08:00","metadata":{}})");
}

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data is not a test itself:
// it fills the table for the slot of the same name without that ending, which then runs once for
// each row.
class tst_WeChatModels : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void messageDecoding_data();
    void messageDecoding();
    void messageRoundTripAndOmittedOptionals();
    void messageEquality();
    void itemDecoding_data();
    void itemDecoding();
    void itemRoundTrip();
    void contactDecoding_data();
    void contactDecoding();
    void minimalContactDefaults();
    void contactEncodingOmitsAbsentOptionals();
    void contactRoundTripWithEverything();
    void settings();
    void templates();
    void rawValues();
    void idsAndTimesReadAsByTheFullRules_data();
    void idsAndTimesReadAsByTheFullRules();
    void idsAndTimesWrittenAsByTheFullRules();
};

void tst_WeChatModels::messageDecoding_data()
{
    // The column names and types must match the QFETCH lines in messageDecoding, as they are
    // looked up by name at run time and not checked by the compiler.
    QTest::addColumn<QJsonObject>("json");
    QTest::addColumn<bool>("ok");
    const QJsonObject m = parse(kMessage);
    QTest::addRow("minimal, lower-case id") << m << true;
    QTest::addRow("upper-case id") << withMember(
        m, QStringLiteral("id"), m.value(QStringLiteral("id")).toString().toUpper())
                                   << true;
    // For an optional member, null counts as absent. A required one such as sender is refused when
    // null, as a row below shows.
    QTest::addRow("null optional") << withMember(m, QStringLiteral("imagePath"), QJsonValue()) << true;
    QTest::addRow("null metadata") << withMember(m, QStringLiteral("metadata"), QJsonValue()) << true;
    QTest::addRow("type emoji") << withMember(m, QStringLiteral("type"), QStringLiteral("emoji")) << true;
    QTest::addRow("empty time") << withMember(m, QStringLiteral("time"), QString()) << true;
    // A message read by itself is refused when its type is unknown. Inside a contact the same
    // message is kept instead, which contactDecoding_data checks, so the contact reader has to
    // tell this case from a damaged message.
    QTest::addRow("type video") << withMember(m, QStringLiteral("type"), QStringLiteral("video")) << false;
    QTest::addRow("no capturedAt") << withMember(m, QStringLiteral("capturedAt"), QJsonValue::Undefined)
                                   << false;
    // Fractions of a second are refused on reading, so the writer must leave them out or the
    // program could not read its own output.
    QTest::addRow("fractional time") << withMember(
        m, QStringLiteral("capturedAt"), QStringLiteral("2025-03-01T09:15:42.5Z"))
                                     << false;
    QTest::addRow("date only") << withMember(m, QStringLiteral("capturedAt"), QStringLiteral("2025-03-01"))
                               << false;
    QTest::addRow("no time") << withMember(m, QStringLiteral("time"), QJsonValue::Undefined) << false;
    QTest::addRow("null sender") << withMember(m, QStringLiteral("sender"), QJsonValue()) << false;
    QTest::addRow("number content") << withMember(m, QStringLiteral("content"), 3) << false;
    // QUuid::fromString accepts an id in braces, so the decoder needs a stricter check of the form
    // than that call gives.
    QTest::addRow("braced id") << withMember(
        m, QStringLiteral("id"), QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"))
                               << false;
    QTest::addRow("bad id") << withMember(m, QStringLiteral("id"), QStringLiteral("not-a-uuid")) << false;
    // Metadata maps text to text; a number among its values refuses the whole message and is not
    // turned into text.
    QTest::addRow("metadata value number")
        << withMember(m, QStringLiteral("metadata"), QJsonObject { { QStringLiteral("a"), 1 } }) << false;
    QTest::addRow("optional wrong type") << withMember(m, QStringLiteral("source"), true) << false;
}

void tst_WeChatModels::messageDecoding()
{
    QFETCH(QJsonObject, json);
    QFETCH(bool, ok);
    QString error;
    const auto message = WeChatMessage::fromJson(json, &error);
    QCOMPARE(message.has_value(), ok);
    // The error text must be empty exactly when decoding succeeds, so a refusal without a reason
    // fails here too.
    QCOMPARE(error.isEmpty(), ok);
}

void tst_WeChatModels::messageRoundTripAndOmittedOptionals()
{
    const auto m = WeChatMessage::fromJson(parse(kMessage));
    QVERIFY(m);
    // The sample names no type, so this is the default for a message. An item has no such default
    // and is refused without a type.
    QCOMPARE(m->type, MessageType::text);
    QVERIFY(m->metadata().isEmpty());
    QVERIFY(!m->imagePath() && !m->externalId() && !m->parentId() && !m->source());
    const QJsonObject out = m->toJson();
    QCOMPARE(
        out.value(QStringLiteral("id")).toString(), QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E"));
    QCOMPARE(out.value(QStringLiteral("type")).toString(), QStringLiteral("text"));
    // Metadata is written even when empty, as an object, while the optional texts below are left
    // out altogether and not written as null.
    QVERIFY(out.value(QStringLiteral("metadata")).isObject());
    for (const char *name : { "externalId", "parentId", "imagePath", "source" })
        QVERIFY2(!out.contains(QLatin1String(name)), name);

    // Starts from the decoded message and sets all the optional members, to show that what was
    // left out above is written once it has a value.
    WeChatMessage full = *m;
    full.setExternalId(QStringLiteral("ext"));
    full.setParentId(QStringLiteral("p"));
    full.setImagePath(QStringLiteral("/tmp/a.jpg"));
    full.setSource(QStringLiteral("web"));
    full.setMetadata({ { QStringLiteral("k"), QStringLiteral("v") } });
    full.type = MessageType::image;
    // A fraction of a second is lost on the way through the file.
    full.capturedAt = QDateTime::fromMSecsSinceEpoch(1700000000750, Qt::UTC);
    const auto back = WeChatMessage::fromJson(full.toJson());
    // QVERIFY returns from the test when it fails, so the lines below may dereference the result.
    QVERIFY(back);
    QCOMPARE(back->id, full.id);
    QCOMPARE(back->externalId(), QStringLiteral("ext"));
    QCOMPARE(back->parentId(), QStringLiteral("p"));
    QCOMPARE(back->imagePath(), QStringLiteral("/tmp/a.jpg"));
    QCOMPARE(back->source(), QStringLiteral("web"));
    QCOMPARE(back->metadata(), full.metadata());
    QCOMPARE(back->metadata().value(QStringLiteral("k")), QStringLiteral("v"));
    QCOMPARE(back->type, MessageType::image);
    // The fraction is cut off, not rounded: 1700000000750 comes back as 1700000000000, where
    // rounding to the nearest second would give 1700000001000.
    QCOMPARE(back->capturedAt, QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC));
}

// Equality is about what was said, not about when it was captured or which object holds it. The
// two messages differ in id, in shown time (10:00 and 11:00) and in capture time (60 seconds
// apart), and must still be equal until the type changes.
void tst_WeChatModels::messageEquality()
{
    const QDateTime t = QDateTime::currentDateTimeUtc();
    WeChatMessage a = WeChatMessage::make(
        QStringLiteral("Bob"), QStringLiteral("hi"), QStringLiteral("10:00"), MessageType::text, t);
    WeChatMessage b = WeChatMessage::make(QStringLiteral("Bob"), QStringLiteral("hi"),
        QStringLiteral("11:00"), MessageType::text, t.addSecs(60));
    // make gives each message an id of its own, so an equality that looked at ids would fail on
    // the next line.
    QVERIFY(a.id != b.id);
    QVERIFY(a == b);
    b.type = MessageType::emoji;
    QVERIFY(!(a == b));
}

void tst_WeChatModels::itemDecoding_data()
{
    QTest::addColumn<QJsonObject>("json");
    QTest::addColumn<bool>("ok");
    const QJsonObject i = item();
    QTest::addRow("complete") << i << true;
    QTest::addRow("every type") << withMember(i, QStringLiteral("type"), QStringLiteral("system")) << true;
    // Items are stricter than messages here: metadata may be neither missing nor null, though both
    // are accepted in a message.
    QTest::addRow("no metadata") << withMember(i, QStringLiteral("metadata"), QJsonValue::Undefined) << false;
    QTest::addRow("null metadata") << withMember(i, QStringLiteral("metadata"), QJsonValue()) << false;
    QTest::addRow("no source") << withMember(i, QStringLiteral("source"), QJsonValue::Undefined) << false;
    QTest::addRow("no type") << withMember(i, QStringLiteral("type"), QJsonValue::Undefined) << false;
    QTest::addRow("unknown type") << withMember(i, QStringLiteral("type"), QStringLiteral("Post")) << false;
    QTest::addRow("null parentId") << withMember(i, QStringLiteral("parentId"), QJsonValue()) << true;
    QTest::addRow("numeric id") << withMember(i, QStringLiteral("id"), 7) << false;
}

void tst_WeChatModels::itemDecoding()
{
    QFETCH(QJsonObject, json);
    QFETCH(bool, ok);
    QCOMPARE(ConversationItem::fromJson(json).has_value(), ok);
}

void tst_WeChatModels::itemRoundTrip()
{
    auto decoded = ConversationItem::fromJson(item());
    QVERIFY(decoded);
    // 09:15:42 at +08:00 is 01:15:42 UTC on the same day. The comparison is of moments; the
    // written text below shows that the output uses UTC with a Z and drops the original offset.
    QCOMPARE(decoded->capturedAt, QDateTime(QDate(2025, 3, 1), QTime(1, 15, 42), Qt::UTC));
    QCOMPARE(decoded->type, ConversationItemType::comment);
    QVERIFY(decoded->metadata.isEmpty());
    QJsonObject out = decoded->toJson();
    QCOMPARE(out.value(QStringLiteral("capturedAt")).toString(), QStringLiteral("2025-03-01T01:15:42Z"));
    QVERIFY(!out.contains(QStringLiteral("parentId")) && !out.contains(QStringLiteral("senderRole"))
        && !out.contains(QStringLiteral("createdAtText")));

    ConversationItem full = *decoded;
    full.parentId = QStringLiteral("p");
    full.senderRole = QStringLiteral("author");
    full.createdAtText = QStringLiteral("yesterday");
    full.metadata.insert(QStringLiteral("likes"), QStringLiteral("3"));
    const auto back = ConversationItem::fromJson(full.toJson());
    QVERIFY(back);
    QVERIFY(*back == full);
    ConversationItem other = full;
    // Clearing an optional must break equality, so an absent role differs from a set one. The copy
    // is then restored from full, so that the metadata check stands alone.
    other.senderRole.reset();
    QVERIFY(!(other == full));
    other = full;
    other.metadata.clear();
    QVERIFY(!(other == full));
}

void tst_WeChatModels::contactDecoding_data()
{
    QTest::addColumn<QJsonObject>("json");
    QTest::addColumn<bool>("ok");
    const QJsonObject c = minimalContact();
    // Lacks a required member, so it is damaged and not merely of an unknown type.
    QJsonObject badMessage = parse(kMessage);
    badMessage.remove(QStringLiteral("capturedAt"));
    QTest::addRow("minimal") << c << true;
    QTest::addRow("no lastUpdated") << withMember(c, QStringLiteral("lastUpdated"), QJsonValue::Undefined)
                                    << false;
    QTest::addRow("no messages") << withMember(c, QStringLiteral("messages"), QJsonValue::Undefined) << false;
    QTest::addRow("null name") << withMember(c, QStringLiteral("name"), QJsonValue()) << false;
    // One damaged message refuses the whole contact, even beside a good one. Skipping it would
    // silently lose it at the next save.
    QTest::addRow("one bad message") << withMember(
        c, QStringLiteral("messages"), QJsonArray { parse(kMessage), badMessage })
                                     << false;
    // A newer version's message: kept as it is, and the rest of the contact read.
    QTest::addRow("a message of a newer type") << withMember(c, QStringLiteral("messages"),
        QJsonArray {
            parse(kMessage), withMember(parse(kMessage), QStringLiteral("type"), QStringLiteral("video")) })
                                               << true;
    // Settings may be missing or null, but when present they need all four texts. Here customNotes
    // is missing, and that refuses the contact and not just the settings.
    QTest::addRow("settings lacking a text") << withMember(
        c, QStringLiteral("chatSettings"), parse(R"({"chatGoal":"","otherPersonInfo":"","myPersona":""})"))
                                             << false;
    QTest::addRow("null settings") << withMember(c, QStringLiteral("chatSettings"), QJsonValue()) << true;
    QTest::addRow("null key") << withMember(c, QStringLiteral("conversationKey"), QJsonValue()) << true;
    QTest::addRow("key of wrong type") << withMember(c, QStringLiteral("conversationKey"), 1) << false;
    QTest::addRow("null context items")
        << withMember(c, QStringLiteral("contextItems"), QJsonValue()) << true;
    QTest::addRow("bad context item") << withMember(c, QStringLiteral("contextItems"),
        QJsonArray { withMember(item(), QStringLiteral("metadata"), QJsonValue::Undefined) })
                                      << false;
    QTest::addRow("avatar base64") << withMember(c, QStringLiteral("myAvatarData"), QStringLiteral("AAEC"))
                                   << true;
    QTest::addRow("avatar not base64")
        << withMember(c, QStringLiteral("myAvatarData"), QStringLiteral("@@@@")) << false;
    // Base64 goes in groups of four characters, and this text has three. The decoder insists on
    // the closing "=" instead of filling it in.
    QTest::addRow("avatar without padding")
        << withMember(c, QStringLiteral("otherAvatarData"), QStringLiteral("AAE")) << false;
    QTest::addRow("empty object") << QJsonObject() << false;
}

void tst_WeChatModels::contactDecoding()
{
    QFETCH(QJsonObject, json);
    QFETCH(bool, ok);
    QCOMPARE(ChatContact::fromJson(json).has_value(), ok);
}

void tst_WeChatModels::minimalContactDefaults()
{
    const auto c = ChatContact::fromJson(minimalContact());
    QVERIFY(c);
    QCOMPARE(c->id, QUuid::fromString(QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF")));
    // Missing texts and lists become empty, while the members checked next stay unset. The encoder
    // depends on this split: empty texts are written, unset optionals are not.
    QVERIFY(c->conversationKey.isEmpty() && c->displaySubtitle.isEmpty() && c->source.isEmpty()
        && c->appName.isEmpty() && c->appBundleID.isEmpty() && c->contextItems.isEmpty());
    QVERIFY(
        !c->targetItemID && !c->myIdentity && !c->myAvatarData && !c->otherAvatarData && !c->chatSettings);
    QCOMPARE(c->messages.size(), 1);
}

void tst_WeChatModels::contactEncodingOmitsAbsentOptionals()
{
    auto c = ChatContact::fromJson(minimalContact());
    QVERIFY(c);
    const QJsonObject out = c->toJson();
    for (const char *name :
        { "targetItemID", "myIdentity", "myAvatarData", "otherAvatarData", "chatSettings" })
        QVERIFY2(!out.contains(QLatin1String(name)), name);
    // These are written as empty strings, so their keys are present in the output even for a
    // contact that was read without them.
    for (const char *name : { "conversationKey", "displaySubtitle", "source", "appName", "appBundleID" })
        QVERIFY2(out.value(QLatin1String(name)).isString(), name);
    QVERIFY(out.value(QStringLiteral("contextItems")).isArray());
    QVERIFY(out.value(QStringLiteral("contextItems")).toArray().isEmpty());
    QCOMPARE(
        out.value(QStringLiteral("id")).toString(), QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
}

void tst_WeChatModels::contactRoundTripWithEverything()
{
    auto c = *ChatContact::fromJson(minimalContact());
    c.conversationKey = QStringLiteral("web:zhihu:q1");
    c.targetItemID = QStringLiteral("c1");
    c.contextItems = { *ConversationItem::fromJson(item()) };
    c.myIdentity = QStringLiteral("me");
    // The length is given because the data starts with a zero byte; without it the array would end
    // there and be empty.
    c.myAvatarData = QByteArray("\x00\x01\xff", 3);
    // Set but empty, which is not the same as unset. It must be written and come back as a value,
    // so the encoder may not use emptiness as the sign to leave it out.
    c.otherAvatarData = QByteArray();
    c.chatSettings = ChatSettings { QString(), QString(), QString(), QStringLiteral(" ") };
    // What a newer version wrote and this one cannot use goes back as it was, in its place.
    c.unknownMembers = parse(R"({"pinned":true,"folder":{"name":"Friends"}})");
    c.messages[0].setUnknownMembers(parse(R"({"reactions":[{"emoji":"+1"}]})"));
    // The copy carries the unknown members along and gives two readable messages, so that a kept
    // one can stand between them and another after them.
    c.messages.append(c.messages.first());
    // The number is how many readable messages come before the kept one, not its place in the
    // written array. With two readable messages, 1 puts the video between them and 2 puts the poll
    // after both, giving the order message, video, message, poll.
    c.keptMessages
        = { KeptMessage { 1, withMember(parse(kMessage), QStringLiteral("type"), QStringLiteral("video")) },
              KeptMessage { 2, parse(R"({"type":"poll","options":[]})") } };
    c.chatSettings->unknownMembers = parse(R"({"tone":"warm"})");
    c.contextItems.first().unknownMembers = parse(R"({"likes":3})");
    // Goes through bytes, as a saved contact does, so that anything lost in the text form shows up
    // too.
    const QByteArray bytes = QJsonDocument(c.toJson()).toJson(QJsonDocument::Compact);
    const auto back = ChatContact::fromJson(QJsonDocument::fromJson(bytes).object());
    QVERIFY(back);
    QCOMPARE(back->conversationKey, c.conversationKey);
    QCOMPARE(back->targetItemID, c.targetItemID);
    QCOMPARE(back->contextItems.size(), 1);
    QVERIFY(back->contextItems.first() == c.contextItems.first());
    QCOMPARE(back->myAvatarData, c.myAvatarData);
    QCOMPARE(back->otherAvatarData, c.otherAvatarData);
    QVERIFY(back->chatSettings == c.chatSettings);
    QCOMPARE(back->lastUpdated, c.lastUpdated);
    // Unknown members are compared directly at each level, so these checks hold whether or not the
    // equality operators look at them.
    QCOMPARE(back->unknownMembers, c.unknownMembers);
    QCOMPARE(back->messages.size(), 2);
    QCOMPARE(back->messages.first().unknownMembers(), c.messages.first().unknownMembers());
    QVERIFY(back->keptMessages == c.keptMessages);
    QCOMPARE(back->chatSettings->unknownMembers, c.chatSettings->unknownMembers);
    QCOMPARE(back->contextItems.first().unknownMembers, c.contextItems.first().unknownMembers);
    // Reads the array from the raw JSON, without ChatContact, so a mistake in placing that writer
    // and reader share cannot hide.
    const QJsonArray messages
        = QJsonDocument::fromJson(bytes).object().value(QStringLiteral("messages")).toArray();
    // Two readable and two kept messages make four. The kept ones land at 1 and 3: the second has
    // two readable messages and one kept one before it. They must also equal the stored objects
    // member for member.
    QCOMPARE(messages.size(), 4);
    QCOMPARE(messages.at(1).toObject(), c.keptMessages.at(0).json);
    QCOMPARE(messages.at(3).toObject(), c.keptMessages.at(1).json);
}

void tst_WeChatModels::settings()
{
    QVERIFY(!ChatSettings().isConfigured());
    // A single space in one field is enough to count as configured, so the texts are not trimmed
    // before the check.
    QVERIFY((ChatSettings { QString(), QString(), QString(), QStringLiteral(" ") }.isConfigured()));
    QVERIFY(ChatSettings() == (ChatSettings { QString(), QString(), QString(), QString() }));
    const auto decoded = ChatSettings::fromJson(
        parse(R"({"chatGoal":"a","otherPersonInfo":"b","myPersona":"c","customNotes":"d"})"));
    QVERIFY(decoded);
    // Also fixes the order of the fields for brace initialisation: goal, other person, persona,
    // notes. All four are strings, so swapping two of them in the struct would still compile and
    // would mix up the values here.
    QVERIFY(*decoded
        == (ChatSettings {
            QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d") }));
    // With no unknown members read, just the four known texts are written.
    QCOMPARE(decoded->toJson().size(), 4);
}

void tst_WeChatModels::templates()
{
    using T = ChatSettings::Template;
    // The order is compared as well as the contents, so reordering the presets fails here.
    QCOMPARE(ChatSettings::allTemplates(),
        (QList<T> { T::friendChat, T::workmate, T::date, T::client, T::family }));
    QCOMPARE(ChatSettings::templateSettings(T::date).otherPersonInfo, QStringLiteral("相亲/约会对象"));
    QCOMPARE(
        ChatSettings::templateSettings(T::family).customNotes, QStringLiteral("多关心健康和生活，语气温和"));
    QCOMPARE(ChatSettings::templateLabelKey(T::client), QStringLiteral("templateClient"));
    QCOMPARE(ChatSettings::templateLabel(T::friendChat, AppLanguage::en), QStringLiteral("Friend Chat"));
    QCOMPARE(ChatSettings::templateLabel(T::family, AppLanguage::zh), QStringLiteral("家人长辈"));
    // Runs over the full list, so a new preset has to have some text in it and a raw value that
    // leads back to the same preset.
    for (T preset : ChatSettings::allTemplates()) {
        QVERIFY(ChatSettings::templateSettings(preset).isConfigured());
        QCOMPARE(ChatSettings::templateFromRawValue(ChatSettings::templateRawValue(preset)), preset);
    }
}

void tst_WeChatModels::rawValues()
{
    for (ConversationItemType type : ConversationItemTypes::allCases())
        QCOMPARE(ConversationItemTypes::fromRawValue(ConversationItemTypes::rawValue(type)), type);
    // The loop above sees only what allCases returns, so a type missing from that list would go
    // unnoticed there. The fixed count makes a change to the list show up here.
    QCOMPARE(ConversationItemTypes::allCases().size(), 10);
    QCOMPARE(ConversationItemTypes::rawValue(ConversationItemType::system), QStringLiteral("system"));
    QCOMPARE(MessageTypes::fromRawValue(QStringLiteral("emoji")), MessageType::emoji);
    QVERIFY(!MessageTypes::fromRawValue(QStringLiteral("video")));
    // Raw values are matched with regard to case: "text" is a type and "Text" is not.
    QVERIFY(!MessageTypes::fromRawValue(QStringLiteral("Text")));
}

// Ids and times in the form this program writes are read by a quicker way; every text must
// still give what the full rules give (the UUID pattern, the ISO 8601 parser).
void tst_WeChatModels::idsAndTimesReadAsByTheFullRules_data()
{
    // There is no column for the expected result. The test works it out from the pattern or the
    // general parser, so a row only has to name the message member and the text to put in it.
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("text");
    const QString id = QStringLiteral("id");
    const QString at = QStringLiteral("capturedAt");
    QTest::addRow("upper-case id") << id << QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E");
    QTest::addRow("mixed-case id") << id << QStringLiteral("0f8FaD5b-d9cb-469f-A165-70867728950e");
    QTest::addRow("id, all f") << id << QStringLiteral("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
    QTest::addRow("id, g") << id << QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950G");
    // Still 36 characters with four hyphens, so a reader that checks the length and counts hyphens
    // would accept it; their places must be checked.
    QTest::addRow("id, hyphen moved") << id << QStringLiteral("0F8FAD5BD-9CB-469F-A165-70867728950E");
    // In a regular expression "$" also matches just before a final line end, so the pattern
    // accepts this text of 37 characters and the decoder has to agree.
    QTest::addRow("id, line end") << id << QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E\n");
    QTest::addRow("time") << at << QStringLiteral("2025-03-01T09:15:42Z");
    QTest::addRow("leap day") << at << QStringLiteral("2024-02-29T23:59:59Z");
    QTest::addRow("no such day") << at << QStringLiteral("2025-02-29T00:00:00Z");
    QTest::addRow("hour 24") << at << QStringLiteral("2025-03-01T24:00:00Z");
    QTest::addRow("second 60") << at << QStringLiteral("2025-03-01T09:15:60Z");
    QTest::addRow("year 0") << at << QStringLiteral("0000-01-01T00:00:00Z");
    QTest::addRow("lower-case z") << at << QStringLiteral("2025-03-01T09:15:42z");
    QTest::addRow("line end") << at << QStringLiteral("2025-03-01T09:15:42Z\n");
    QTest::addRow("offset") << at << QStringLiteral("2025-03-01T09:15:42+08:00");
    // These are digits to Unicode but not ASCII ones, so a test such as QChar::isDigit would let
    // them through.
    QTest::addRow("other digits") << at << QStringLiteral("\u0662\u0660\u0662\u0665-03-01T09:15:42Z");
    QTest::addRow("full-width digits") << at << QStringLiteral("2025-03-01T09:15:4\uFF12Z");
    QTest::addRow("year 1") << at << QStringLiteral("0001-01-01T00:00:00Z");
    QTest::addRow("before 1970") << at << QStringLiteral("1969-12-31T23:59:59Z");
    // A century year is a leap year only when 400 divides it: 1900 and 2100 are not, 2000 is. A
    // rule that looks only at division by four would accept all three.
    QTest::addRow("1900 is no leap year") << at << QStringLiteral("1900-02-29T00:00:00Z");
    QTest::addRow("1 March 1900") << at << QStringLiteral("1900-03-01T00:00:00Z");
    QTest::addRow("2000 is a leap year") << at << QStringLiteral("2000-02-29T12:00:00Z");
    QTest::addRow("2100 is no leap year") << at << QStringLiteral("2100-02-29T00:00:00Z");
    QTest::addRow("31 April") << at << QStringLiteral("2025-04-31T00:00:00Z");
    QTest::addRow("31 December 9999") << at << QStringLiteral("9999-12-31T23:59:59Z");
    QTest::addRow("month 13") << at << QStringLiteral("2025-13-01T00:00:00Z");
    QTest::addRow("day 0") << at << QStringLiteral("2025-03-00T00:00:00Z");
    QTest::addRow("minute 60") << at << QStringLiteral("2025-03-01T09:60:00Z");
    // QString::toInt reads "+5" as 5, so converting two characters at a time is not enough; each
    // one has to be checked as a digit.
    QTest::addRow("sign in a number") << at << QStringLiteral("2025-03-01T09:+5:00Z");
}

void tst_WeChatModels::idsAndTimesReadAsByTheFullRules()
{
    QFETCH(QString, member);
    QFETCH(QString, text);
    // The rest of the message is valid, so whether it decodes depends on this one text alone.
    const auto decoded = WeChatMessage::fromJson(withMember(parse(kMessage), member, text));
    // The plain readers of the contact file reader take only the written form, as Latin-1, and
    // read it as the full rules do; other forms are left to those.
    const QByteArray latin1 = text.toLatin1();
    // The view does not own its characters, so the byte array has to live as long as it is used.
    const QLatin1StringView plain(latin1);
    // toLatin1 cannot hold characters outside Latin-1 and replaces them, so the way back gives a
    // different text. For such rows the quick reader sees something other than the decoder did,
    // and the two are not required to agree on acceptance.
    const bool isLatin1 = QString::fromLatin1(latin1) == text;
    if (member == QLatin1String("id")) {
        static const QRegularExpression pattern(
            QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
        QCOMPARE(decoded.has_value(), pattern.match(text).hasMatch());
        if (decoded)
            QCOMPARE(decoded->id, QUuid::fromString(text));
        // 36 is the length of the plain form, 32 hex digits and four hyphens. At that length the
        // quick reader must accept and refuse just as the decoder does; at other lengths it may
        // decline, but whatever it accepts must have the decoder's value.
        if (isLatin1 && text.size() == 36)
            QCOMPARE(ModelCodec::plainUuid(plain).has_value(), decoded.has_value());
        if (const auto quick = ModelCodec::plainUuid(plain))
            QCOMPARE(*quick, decoded->id);
    } else {
        const auto expected = Text::parseIso8601(text);
        QCOMPARE(decoded.has_value(), expected.has_value());
        if (decoded) {
            QCOMPARE(decoded->capturedAt, *expected);
            // QDateTime compares moments, so two equal times can still differ in being UTC or
            // having an offset. That is why the kind of time is checked separately.
            QCOMPARE(decoded->capturedAt.timeSpec(), expected->timeSpec());
        }
        // 20 is the length of the written form, as in 2025-03-01T09:15:42Z. A time with an offset,
        // or one ending in a small z, may be declined here even if the full parser takes it.
        if (isLatin1 && text.size() == 20 && text.endsWith(QLatin1Char('Z')))
            QCOMPARE(ModelCodec::plainTime(plain).has_value(), decoded.has_value());
        if (const auto quick = ModelCodec::plainTime(plain)) {
            // The quick reader may not accept a time that the decoder refuses.
            QVERIFY(decoded);
            QCOMPARE(*quick, decoded->capturedAt);
            QCOMPARE(quick->timeSpec(), Qt::UTC);
            QCOMPARE(quick->toMSecsSinceEpoch(), expected->toMSecsSinceEpoch());
        }
    }
}

// Ids and times are written by a quicker way; they must come out as the general formatting
// gives them.
void tst_WeChatModels::idsAndTimesWrittenAsByTheFullRules()
{
    QList<QUuid> ids = { QUuid(), QUuid::fromString(QLatin1String("0f8fad5b-d9cb-469f-a165-70867728950e")),
        QUuid::fromString(QLatin1String("ffffffff-ffff-ffff-ffff-ffffffffffff")) };
    // Random ids put varied digits in all the places, which the fixed ones above do not.
    for (int i = 0; i < 50; ++i)
        ids.append(QUuid::createUuid());
    for (const QUuid &id : std::as_const(ids))
        QCOMPARE(ModelCodec::encodeUuid(id), Text::uuidString(id));

    // Covers where a quick way is likely to differ from the general one: milliseconds, an offset
    // of 8 * 3600 seconds (+08:00), local time, an invalid time, and years that do not fill
    // exactly four digits. The years 999 and 1000, and 9999 and 10000, stand on either side of
    // those limits.
    const QList<QDateTime> times = { QDateTime(QDate(2025, 3, 1), QTime(8, 0, 0), Qt::UTC),
        QDateTime(QDate(2025, 12, 31), QTime(23, 59, 59, 999), Qt::UTC),
        QDateTime(QDate(2025, 3, 1), QTime(1, 2, 3), QTimeZone(8 * 3600)),
        QDateTime(QDate(2025, 7, 1), QTime(12, 0), Qt::LocalTime),
        QDateTime(QDate(1000, 1, 1), QTime(0, 0), Qt::UTC),
        QDateTime(QDate(999, 12, 31), QTime(23, 0), Qt::UTC),
        QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC),
        QDateTime(QDate(10000, 1, 1), QTime(0, 0), Qt::UTC), QDateTime(QDate(-5, 1, 1), QTime(0, 0), Qt::UTC),
        QDateTime(), QDateTime::fromMSecsSinceEpoch(1700000000750, Qt::UTC) };
    // The expected text comes from the general formatter, so a change in how it treats such times
    // must be matched by encodeTime.
    for (const QDateTime &time : times)
        QCOMPARE(ModelCodec::encodeTime(time), Text::formatIso8601(time));
}

// Runs without a GUI application, so no display is needed. The moc file has to be included after
// it because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(tst_WeChatModels)
#include "tst_WeChatModels.moc"
