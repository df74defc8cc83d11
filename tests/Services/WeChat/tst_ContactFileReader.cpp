/*
 * Checks ContactFileReader against the general JSON path by running both on the same bytes and
 * comparing the contacts after writing each back as compact JSON. Small builders produce a full
 * contact, a minimal file and single messages, and the table rows alter these by replacing bytes.
 * One test states for each row whether the quick reader must take the file, a second damages a
 * valid file byte by byte, and a third edits the strings of one read to see that they don't affect
 * each other. The first two go through the same long-lived reader, so their cases also test that
 * it starts afresh after a failure.
 */
#include "Services/WeChat/ContactFileReader.h"

#include <QJsonDocument>
#include <QTest>

// The quick reader must give exactly the contact the general way (QJsonDocument and
// ChatContact::fromJson) gives, or leave the file to it; it must never take a file the general
// way rejects.
namespace {

// What the general way reads from the bytes, as compact JSON; empty when it rejects them.
QByteArray general(const QByteArray &bytes)
{
    // fromJson reports a syntax error only through this struct. Bytes such as "[]" parse without
    // error, and object() then gives an empty object, so it is ChatContact::fromJson that has to
    // turn those down.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        return QByteArray();
    const auto contact = ChatContact::fromJson(document.object());
    // Writing the contact out again removes differences of blanks and layout, so two results can
    // be compared as bytes. An empty result can only mean rejection, because even an empty object
    // is written as "{}".
    return contact ? QJsonDocument(contact->toJson()).toJson(QJsonDocument::Compact) : QByteArray();
}

// Returns nullopt when the reader leaves the file to the general way; otherwise the contact in the
// same compact form that general() gives, so the two compare directly.
std::optional<QByteArray> quick(const QByteArray &bytes)
{
    // One reader for every case, as the store reads a whole folder with one: nothing of a file
    // that failed may stay for the next.
    static ContactFileReader reader;
    const auto contact = reader.read(bytes);
    if (!contact)
        return std::nullopt;
    return QJsonDocument(contact->toJson()).toJson(QJsonDocument::Compact);
}

// Whether the quick way must read a file itself (one this program writes), must leave it to the
// general way, or may do either.
enum Quick { yes, no, either };

// Fixed and in whole seconds of UTC, so the contact's times don't depend on the clock or time zone
// of the machine.
const QDateTime kTime = QDateTime(QDate(2025, 3, 1), QTime(9, 15, 42), Qt::UTC);

// A contact with every field, and texts that need escapes or several bytes per character.
ChatContact fullContact()
{
    ChatContact c;
    c.id = QUuid::fromString(QLatin1String("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    c.conversationKey = QStringLiteral("web:zhihu:q1");
    c.name = QStringLiteral("张三 \"Zhang\" \\ / ");
    // The quotes and the backslash must be escaped in JSON, the slash need not be, and the blank
    // at the end must survive.
    c.displaySubtitle = QStringLiteral("第二行\n\t\x01 end");
    // The blank after \x01 ends the hex escape; without it the "e" of "end" would be read as
    // another hex digit.
    c.source = QStringLiteral("zhihu");
    c.targetItemID = QStringLiteral("c1");
    ConversationItem item;
    item.id = QStringLiteral("c1");
    item.parentId = QStringLiteral("q1");
    item.sender = QStringLiteral("Bob");
    item.senderRole = QStringLiteral("author");
    item.content = QStringLiteral("answer 😀");
    item.type = ConversationItemType::comment;
    item.source = QStringLiteral("zhihu");
    item.createdAtText = QStringLiteral("昨天");
    item.capturedAt = kTime;
    // The second entry pairs a key outside ASCII with an empty value.
    item.metadata
        = { { QStringLiteral("likes"), QStringLiteral("12") }, { QStringLiteral("键"), QString() } };
    c.contextItems = { item };
    c.appName = QStringLiteral("Chrome");
    c.appBundleID = QStringLiteral("com.google.Chrome");
    c.myIdentity = QStringLiteral("me");
    WeChatMessage text = WeChatMessage::make(QStringLiteral("other"),
        QStringLiteral("你好 \u00e9\U0001F600 \"q\""), QStringLiteral("10:02"), MessageType::text, kTime);
    text.setExternalId(QStringLiteral("e1"));
    text.setParentId(QStringLiteral("p1"));
    text.setSource(QStringLiteral("web"));
    // U+2028 is a line separator that JSON allows unescaped inside a string; it takes three bytes
    // in UTF-8.
    text.setMetadata({ { QStringLiteral("k"), QStringLiteral("v\u2028") } });
    WeChatMessage image = WeChatMessage::make(
        QStringLiteral("me"), QStringLiteral("[图片]"), QString(), MessageType::image, kTime.addSecs(1));
    image.setImagePath(QStringLiteral("/data/chat_history/images/a b.jpg"));
    WeChatMessage emoji = WeChatMessage::make(
        QStringLiteral("other"), QString(), QStringLiteral("10:02"), MessageType::emoji, kTime.addSecs(2));
    c.messages = { text, image, emoji };
    c.lastUpdated = kTime.addSecs(3);
    // The explicit length is needed because the first byte is NUL. The bytes 00 01 ff are "AAH/"
    // in Base64, the text that the row "avatar not Base64" searches for.
    c.myAvatarData = QByteArray("\x00\x01\xff", 3);
    c.otherAvatarData = QByteArray();
    // The last text, a single blank, is what the row "settings without customNotes" looks for, so
    // both must change together.
    c.chatSettings = ChatSettings { QString(), QStringLiteral("朋友"), QString(), QStringLiteral(" ") };
    return c;
}

QByteArray written(const ChatContact &c, QJsonDocument::JsonFormat format = QJsonDocument::Compact)
{
    return QJsonDocument(c.toJson()).toJson(format);
}

// A file with just the four required members. Rows derive from it by replacing text, which changes
// every match, so patterns like "name" in quotes must stay unique here.
QByteArray minimal()
{
    return R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","name":"A","messages":[],)"
           R"("lastUpdated":"2025-03-01T09:15:42Z"})";
}

// Puts the bytes between the brackets of "messages" as they are, so a caller can pass several
// messages joined by commas, or a stray comma.
QByteArray withMessage(const QByteArray &message)
{
    return R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"A","lastUpdated":"2025-03-01T09:15:42Z",)"
           R"("messages":[)"
        + message + "]}";
}

// The content goes in without escaping: a caller writes JSON escapes itself and can also place
// bytes that are not valid in a string. "10:02" occurs only in the time, so rows can replace it
// safely.
QByteArray plainMessage(const QByteArray &content)
{
    return R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","sender":"me","content":")" + content
        + R"(","time":"10:02","capturedAt":"2025-03-01T09:15:42Z"})";
}

} // namespace

// Q_OBJECT in a source file needs the moc output included at the end of that same file.
class tst_ContactFileReader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs this with the slot of the same name without _data and runs that slot once for
    // each row added here.
    void readsAsTheGeneralWay_data();
    void readsAsTheGeneralWay();
    void damagedFilesAreNeverTakenDifferently();
    void textsReadTogetherStayIndependent();
};

void tst_ContactFileReader::readsAsTheGeneralWay_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("expected");

    const QByteArray full = written(fullContact());
    QTest::addRow("every field, as the store writes it") << full << int(yes);
    QTest::addRow("every field, indented") << written(fullContact(), QJsonDocument::Indented) << int(yes);
    QTest::addRow("only the required members, lower-case id") << minimal() << int(yes);
    QTest::addRow("blanks, tabs and line ends between tokens") << QByteArray(
        " \r\n{ \"id\" :\t\"6F9619FF-8B86-D011-B42D-00C04FC964FF\" ,\n\"name\":\"A\" , \"messages\" : [ ] ,"
        "\"lastUpdated\":\"2025-03-01T09:15:42Z\" }\n\t ") << int(yes);
    // In a raw literal the backslashes reach the reader unchanged, so it sees JSON escapes and not
    // the characters they stand for.
    QTest::addRow("all escapes") << withMessage(plainMessage(R"(\"\\\/\b\f\n\r\t\u00e9\u4E2D)")) << int(yes);
    // "\\n" puts a backslash and an n into the file, an escape between two characters of three
    // bytes each. The row "line end inside a string" uses "\n" instead and so places the bare byte
    // 0x0A.
    QTest::addRow("escape between multi-byte characters")
        << withMessage(plainMessage("\xe4\xb8\xad\\n\xe6\x96\x87")) << int(yes);
    QTest::addRow("characters of one to four bytes")
        << withMessage(plainMessage("a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80z")) << int(yes);
    QTest::addRow("byte order mark opening a text") << withMessage(plainMessage("\xef\xbb\xbfx")) << int(yes);
    QTest::addRow("two byte order marks")
        << withMessage(plainMessage("\xef\xbb\xbf\xef\xbb\xbf")) << int(yes);
    QTest::addRow("byte order mark inside a text") << withMessage(plainMessage("a\xef\xbb\xbf")) << int(yes);
    // The six times are 10:02, 10:02, 10:03, 10:02, empty and 10:03, so a time is met again
    // directly, after another one and after an empty one.
    QTest::addRow("times repeated, alternating and empty") << withMessage(plainMessage("a") + ','
        + plainMessage("b") + ',' + QByteArray(plainMessage("c")).replace("10:02", "10:03") + ','
        + plainMessage("d") + ',' + QByteArray(plainMessage("e")).replace("10:02", "") + ','
        + QByteArray(plainMessage("f")).replace("10:02", "10:03"))
                                                           << int(yes);
    QTest::addRow("non-character U+FFFF") << withMessage(plainMessage("\xef\xbf\xbf")) << int(either);
    QTest::addRow("DEL character") << withMessage(plainMessage("\x7f")) << int(either);

    // Readable, but left to the general way.
    QTest::addRow("null optional member")
        << QByteArray(minimal()).replace(R"("name")", R"("targetItemID":null,"name")") << int(no);
    QTest::addRow("unknown member") << QByteArray(minimal()).replace(
        R"("name")", R"("extra":[1,{"a":true}],"name")")
                                    << int(no);
    QTest::addRow("member twice") << QByteArray(minimal()).replace(
        R"("name":"A")", R"("name":"A","name":"B")")
                                  << int(no);
    QTest::addRow("member name with an escape")
        << QByteArray(minimal()).replace(R"("name")", R"("n\u0061me")") << int(no);
    // The pair stands for U+1F600. The same character as plain UTF-8 bytes must be taken, as in
    // the row with characters of one to four bytes; only the escaped form is left to the general
    // way.
    QTest::addRow("surrogate pair escape") << withMessage(plainMessage(R"(\ud83d\ude00)")) << int(no);
    QTest::addRow("escaped NUL") << withMessage(plainMessage(R"(a\u0000b)")) << int(no);
    QTest::addRow("time with an offset")
        << QByteArray(minimal()).replace("2025-03-01T09:15:42Z", "2025-03-01T09:15:42+08:00") << int(no);
    QTest::addRow("id in braces") << QByteArray(minimal()).replace(
        R"("6f9619ff-8b86-d011-b42d-00c04fc964ff")", R"("{6f9619ff-8b86-d011-b42d-00c04fc964ff}")")
                                  << int(no);
    QTest::addRow("byte order mark") << QByteArray("\xef\xbb\xbf") + minimal() << int(either);
    QTest::addRow("metadata key twice") << withMessage(
        QByteArray(plainMessage("x")).replace(R"("time")", R"("metadata":{"k":"1","k":"2"},"time")"))
                                        << int(no);

    // Not a contact at all.
    QTest::addRow("empty file") << QByteArray() << int(no);
    QTest::addRow("array") << QByteArray("[]") << int(no);
    QTest::addRow("cut short") << full.left(full.size() / 2) << int(no);
    QTest::addRow("garbage after the object") << full + "x" << int(no);
    QTest::addRow("second object") << full + full << int(no);
    QTest::addRow("comma before a closing brace")
        << QByteArray(minimal()).replace("Z\"}", "Z\",}") << int(no);
    QTest::addRow("comma before a closing bracket") << withMessage(plainMessage("x") + ",") << int(no);
    QTest::addRow("missing colon") << QByteArray(minimal()).replace(R"("name":)", R"("name")") << int(no);
    // 0xC3 opens a character of two bytes, but 0x28 is "(" and no continuation byte.
    QTest::addRow("invalid UTF-8") << withMessage(plainMessage("\xc3\x28")) << int(no);
    // C0 AF would spell "/" in two bytes, where UTF-8 allows only the one-byte form.
    QTest::addRow("overlong UTF-8") << withMessage(plainMessage("\xc0\xaf")) << int(no);
    // ED A0 80 would decode to U+D800, half of a surrogate pair, which UTF-8 may not encode.
    QTest::addRow("encoded surrogate") << withMessage(plainMessage("\xed\xa0\x80")) << int(no);
    // F4 90 80 80 would decode to U+110000, one past the last code point.
    QTest::addRow("code point above U+10FFFF") << withMessage(plainMessage("\xf4\x90\x80\x80")) << int(no);
    QTest::addRow("line end inside a string") << withMessage(plainMessage("a\nb")) << int(no);
    QTest::addRow("unknown escape") << withMessage(plainMessage(R"(\x41)")) << int(no);
    QTest::addRow("short unicode escape") << withMessage(plainMessage(R"(\u41)")) << int(no);
    QTest::addRow("name is a number")
        << QByteArray(minimal()).replace(R"("name":"A")", R"("name":1)") << int(no);
    QTest::addRow("name is null") << QByteArray(minimal()).replace(R"("name":"A")", R"("name":null)")
                                  << int(no);
    // The comma goes with the member, so the JSON stays well formed and only the missing name is
    // tested.
    QTest::addRow("no name") << QByteArray(minimal()).replace(R"("name":"A",)", "") << int(no);
    // 2025 is no leap year, so the time has the right form but names a day that does not exist.
    QTest::addRow("no such day") << QByteArray(minimal()).replace("2025-03-01", "2025-02-29") << int(no);
    QTest::addRow("unknown message type")
        << withMessage(QByteArray(plainMessage("x")).replace(R"("time")", R"("type":"video","time")"))
        << int(no);
    QTest::addRow("message without capturedAt")
        << withMessage(QByteArray(plainMessage("x")).replace(R"(,"capturedAt":"2025-03-01T09:15:42Z")", ""))
        << int(no);
    QTest::addRow("metadata value not a string")
        << withMessage(QByteArray(plainMessage("x")).replace(R"("time")", R"("metadata":{"k":1},"time")"))
        << int(no);
    QTest::addRow("settings without customNotes")
        << QByteArray(full).replace(R"(,"customNotes":" ")", "") << int(no);
    // Dropping the "/" leaves three characters, not a full Base64 group of four.
    QTest::addRow("avatar not Base64")
        << QByteArray(full).replace(R"("myAvatarData":"AAH/")", R"("myAvatarData":"AAH")") << int(no);
}

void tst_ContactFileReader::readsAsTheGeneralWay()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, expected);
    const QByteArray reference = general(bytes);
    const auto read = quick(bytes);
    if (expected == yes)
        QVERIFY2(read, "the quick way left a file of ours to the general way");
    if (expected == no)
        QVERIFY(!read);
    // Rows marked either get their only check here: the reader may decline them, but what it takes
    // must equal the reference.
    if (read) {
        QVERIFY2(!reference.isEmpty(), "the quick way took a file the general way rejects");
        QCOMPARE(*read, reference);
    }
}

// Every file one cut or one changed byte away from a valid one.
void tst_ContactFileReader::damagedFilesAreNeverTakenDifferently()
{
    const QByteArray full = written(fullContact());
    // Without this a reader that declined everything would pass the loops below.
    QVERIFY(quick(full));
    // Declining is always acceptable here, so the general way runs only for files the quick one
    // took. If it rejects such a file, its empty result differs from the contact and the check
    // fails. The lambda returns a bool because QVERIFY returns from the function it stands in.
    const auto check = [](const QByteArray &bytes) {
        const auto read = quick(bytes);
        if (!read)
            return true;
        const QByteArray reference = general(bytes);
        if (*read == reference)
            return true;
        qWarning() << "differs:" << bytes;
        return false;
    };
    // Covers lengths from zero to one byte short of the whole file.
    for (qsizetype cut = 0; cut < full.size(); ++cut)
        QVERIFY(check(full.left(cut)));
    // Mostly bytes with a meaning in JSON, plus a lone UTF-8 continuation byte, a bare line end,
    // and a letter and a digit that often leave the file valid but with another value. Where the
    // byte was already the same, the file is simply the intact one.
    const char replacements[] = { '"', '\\', ',', ':', '}', ']', ' ', '\x80', '\n', 'A', '0' };
    for (qsizetype at = 0; at < full.size(); ++at) {
        for (const char c : replacements) {
            QByteArray changed = full;
            changed[at] = c;
            QVERIFY(check(changed));
        }
    }
}

// The texts of one file share their storage; each must still behave as a text of its own.
void tst_ContactFileReader::textsReadTogetherStayIndependent()
{
    // Declared outside the block so that it is still there once the reader and the contact are
    // destroyed.
    std::optional<WeChatMessage> kept;
    {
        ContactFileReader reader;
        auto contact
            = reader.read(withMessage(plainMessage("first") + ',' + plainMessage("\xe4\xb8\xad\xe6\x96\x87")
                + ',' + QByteArray(plainMessage("third")).replace("10:02", "10:03")));
        QVERIFY(contact);
        QList<WeChatMessage> &messages = contact->messages;
        QCOMPARE(messages.size(), 3);
        // constData() gives the characters where they lie. data() could detach the string first
        // and so test the end of a fresh copy.
        for (const WeChatMessage &m : std::as_const(messages)) {
            // Ended where the text ends, as QString promises.
            QCOMPARE(m.content.constData()[m.content.size()], QChar(u'\0'));
            QCOMPARE(m.time.constData()[m.time.size()], QChar(u'\0'));
        }
        QCOMPARE(messages[1].content, QStringLiteral("中文"));

        // Growing and then overwriting the first text must not reach the second, whose content is
        // compared again below.
        messages[0].content.append(QStringLiteral(" and more"));
        messages[0].content[0] = u'F';
        // The first two messages have equal times, so this edit would show in messages[0].time if
        // both still wrote to one string.
        messages[1].time.prepend(QStringLiteral("昨天 "));
        QCOMPARE(messages[0].content, QStringLiteral("First and more"));
        QCOMPARE(messages[1].content, QStringLiteral("中文"));
        QCOMPARE(messages[1].time, QStringLiteral("昨天 10:02"));
        QCOMPARE(messages[0].time, QStringLiteral("10:02"));
        QCOMPARE(messages[2].content, QStringLiteral("third"));
        QCOMPARE(messages[2].time, QStringLiteral("10:03"));
        // Copied before the next read, so the checks after the block show that neither that read
        // nor the destruction of reader and contact changes the text.
        kept = messages[2];
        // The reader goes on to other files with the same storage of its own.
        QVERIFY(reader.read(withMessage(plainMessage("other"))));
    }
    // A message outlives its contact and the reader.
    QCOMPARE(kept->content, QStringLiteral("third"));
    // Appending must also work on a text whose reader is gone.
    kept->content.append(u'!');
    QCOMPARE(kept->content, QStringLiteral("third!"));
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_ContactFileReader)
#include "tst_ContactFileReader.moc"
