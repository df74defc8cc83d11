/*
 * Reads web context messages twice, once with the quick reader and once through QJsonDocument, and
 * compares what comes out: the object beside the comment chain, the raw text at several limits,
 * and the conversation identity. Small helpers put the messages together as raw bytes, so that a
 * row can hold broken JSON or broken UTF-8. One data-driven test feeds in rows with a known
 * verdict, the other cuts and alters a good message byte by byte. Both go through sameBothWays,
 * whose false means either "not taken" or "taken but different", so the tests also call read()
 * themselves to tell the two apart.
 */
#include "Services/WebContext/ContextResultReader.h"
#include "Services/WebContext/SortedJsonWriter.h"
#include "Services/WebContext/WebConversationIdentity.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

// The quick reader must give exactly what the general way gives (QJsonDocument, then the raw
// text and the conversation identity from the whole message), or leave the message to it.
class tst_ContextResultReader : public QObject
{
    Q_OBJECT

    static QByteArray message(
        const QByteArray &chain, const QByteArray &before = {}, const QByteArray &after = {})
    {
        // The three arguments go in verbatim, valid or not. `before` lands between two members, so
        // it has to end with a comma; `after` follows the closed result object, so it has to start
        // with one. `chain` stands where the list belongs and may carry further members of the
        // package behind it.
        return "{\"type\":\"contextResult\",\"requestId\":\"R1\",\"ok\":true,\"site\":\"zhihu\"," + before
            + "\"result\":{\"title\":\"T\",\"url\":\"https://www.zhihu.com/question/1\","
              "\"contextPackage\":{\"question\":{\"id\":\"1\",\"title\":\"问题\"},"
              "\"answer\":{\"id\":\"9\",\"content\":\"回答\"},\"commentChain\":"
            + chain
            + ",\"targetComment\":{\"id\":\"c2\",\"content\":\"x\"}},"
              "\"replyTarget\":{\"type\":\"commentReply\",\"commentId\":\"c2\"}}"
            + after + "}";
    }

    static QByteArray chainOf(const QList<QByteArray> &comments)
    {
        QByteArray chain = "[";
        // The comma goes before every comment but the first, so an empty list gives "[]".
        for (qsizetype i = 0; i < comments.size(); ++i)
            chain += (i ? "," : "") + comments.at(i);
        return chain + "]";
    }

    static QByteArray plainChain(int count, const QByteArray &content = "评论内容 ")
    {
        QList<QByteArray> comments;
        for (int i = 0; i < count; ++i) {
            // `content` is pasted unescaped, so a caller can pass JSON escapes. Its length varies
            // with the index: comment 0 holds one copy, comment 6 holds seven, and comment 7
            // starts again at one.
            comments.append("{\"id\":\"c" + QByteArray::number(i) + "\",\"content\":\""
                + content.repeated(1 + i % 7) + "\",\"author\":\"用户" + QByteArray::number(i)
                + "\",\"time\":\"2小时前\"}");
        }
        return chainOf(comments);
    }

    // The message without its comment chain, to compare what is kept beside the chain.
    static QJsonObject withoutChain(QJsonObject object)
    {
        // QJsonObject is a value type, and toObject() returns a copy. The shortened package
        // therefore has to be put back into result, and result back into the message, or the
        // removal would be lost.
        QJsonObject result = object.value(QStringLiteral("result")).toObject();
        QJsonObject package = result.value(QStringLiteral("contextPackage")).toObject();
        package.remove(QStringLiteral("commentChain"));
        result.insert(QStringLiteral("contextPackage"), package);
        object.insert(QStringLiteral("result"), result);
        return object;
    }

    // Checks that a message the quick reader takes reads the same both ways; true when it took it.
    // `wholeText`: also with a limit the whole raw text fits in. `firstCut`: the reader's first
    // cut of the chain, in bytes.
    static bool sameBothWays(const QByteArray &bytes, bool wholeText = true,
        qsizetype firstCut = ContextResultReader::FirstCutBytes)
    {
        // False covers both a message that was not taken and one that was taken but read
        // differently; only the second prints a warning. A caller that expects false has to call
        // read() again to know which it was.
        std::optional<ContextResultReader::Message> quick = ContextResultReader::read(bytes, firstCut);
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
        if (!quick)
            return false;
        // Taking a message that the general parser rejects counts as a difference, since the
        // general way would have dropped it.
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            qWarning(
                "the quick reader took a message the parser refuses: %s", qPrintable(error.errorString()));
            return false;
        }
        const QJsonObject whole = document.object();
        if (withoutChain(quick->object()) != withoutChain(whole)) {
            qWarning("the rest of the message differs");
            return false;
        }
        // The small limits make the text end early, at 40 perhaps before the chain is reached.
        // Without `wholeText` the last entry just repeats 40, which spares the many readings of
        // the truncation test the cost of writing the full text.
        for (qsizetype limit : { qsizetype(8000), qsizetype(40), qsizetype(wholeText ? 1000000 : 40) }) {
            const QString expected = SortedJsonWriter::writeTruncated(whole, limit);
            if (quick->rawJson(limit) != expected) {
                qWarning("the raw text differs at limit %lld", qlonglong(limit));
                return false;
            }
        }
        // Both identities get the same fixed moment, so nothing derived from the time can make
        // them differ.
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
        // A result that is not an object is passed as absent, not as an empty object.
        const std::optional<QJsonObject> result = whole.value(QStringLiteral("result")).isObject()
            ? std::optional(whole.value(QStringLiteral("result")).toObject())
            : std::nullopt;
        const std::optional<QJsonObject> quickResult
            = quick->object().value(QStringLiteral("result")).toObject();
        const QList<const char *> sites = wholeText
            ? QList<const char *> { "zhihu", "douban", "douyin", "xiaohongshu", "example" }
            : QList<const char *> { "zhihu" };
        // The site is given by argument, whatever the message itself says, so one message
        // exercises the identity rules for several names.
        for (const char *site : sites) {
            const QString name = QString::fromLatin1(site);
            const WebConversationIdentity a = WebIdentity::buildConversationIdentity(
                name, QStringLiteral("T"), QStringLiteral("https://x.example/"), result, at);
            // The comments are handed over separately, because the chain inside the quick object
            // is not compared above and cannot be relied on to be complete.
            const WebConversationIdentity b
                = WebIdentity::buildConversationIdentity(name, QStringLiteral("T"),
                    QStringLiteral("https://x.example/"), quickResult, at, &quick->comments());
            if (a.key != b.key || a.title != b.title || a.subtitle != b.subtitle
                || a.targetItemID != b.targetItemID || a.items != b.items) {
                qWarning("the identity for %s differs", site);
                return false;
            }
        }
        return true;
    }

private Q_SLOTS:
    // A row marked true must be taken and read the same both ways; a row marked false must be
    // refused by read() itself.
    void sameAsTheGeneralWay_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("quick"); // whether the quick reader takes it

        const QByteArray plain = message(plainChain(50));
        QTest::newRow("plain") << plain << true;
        // QJsonObject keeps its keys sorted, so the round trip changes the order as well as the
        // spacing: "type" moves from first to last, behind "ok", "requestId", "result" and "site".
        QTest::newRow("pretty, other order")
            << QJsonDocument::fromJson(plain).toJson(QJsonDocument::Indented) << true;
        // Whitespace stands around the tokens and also after the closing brace, where it is still
        // valid, unlike the trailing bytes further down.
        QTest::newRow("chain first, type last")
            << QByteArray("{ \"result\" : { \"contextPackage\" : { \"commentChain\" : "
                          "[ { \"content\" : \"a\" , \"id\" : \"1\" } ] } } , \"site\" : \"zhihu\" , "
                          "\"type\" : \"contextResult\" }\r\n\t ")
            << true;
        QTest::newRow("empty chain") << message("[]") << true;
        QTest::newRow("empty comment") << message("[{}]") << true;
        QTest::newRow("nulls") << message(R"([{"id":null,"content":"a","author":null,"time":null}])") << true;
        // The tab and newline are written as JSON escapes here, so the blanks to trim only appear
        // once the text is decoded: the first content comes down to "a", the second to nothing.
        QTest::newRow("blank texts trimmed") << message(
            "[{\"id\":\"  \",\"content\":\" \\t a \\n\",\"author\":\"\",\"time\":\" \"},{\"content\":\"   "
            "\"}]") << true;
        QTest::newRow("no id: hashed") << message(R"([{"content":"a"},{"content":"a","id":"x"}])") << true;
        // The two unicode escapes take two and three bytes in UTF-8, and their hex digits come in
        // both cases.
        QTest::newRow("simple escapes") << message("[{\"id\":\"\\\"q\\\"\",\"content\":\"a\\nb\\\\c\\/"
                                                   "d\\te\\bf\\fg\\rh\",\"author\":\"\\u00e9\\u4E2D\"}]")
                                        << true;
        QTest::newRow("unknown members")
            << message(R"([{"id":"1","content":"a","likes":"3","名字":"x","":"y","id2":null}])") << true;
        // QJsonObject holds one value per key, so both ways have to settle on the same "x". A
        // repeated id or content, by contrast, is left to the general way.
        QTest::newRow("unknown member repeated") << message(R"([{"content":"a","x":"1","x":"2"}])") << true;
        QTest::newRow("escape-heavy chain, cut text needs more comments")
            << message(plainChain(3000, "\\u4e2d\\u6587")) << true;
        QTest::newRow("tiny comments") << message(plainChain(20000, "a")) << true;
        // Each copy is one letter with thirty combining marks, sixty bytes of them, so a cut by
        // length can fall between a letter and its marks.
        QTest::newRow("combining marks")
            << message(plainChain(40, QByteArray("a") + QString(QChar(0x0301)).toUtf8().repeated(30)))
            << true;
        // U+3000, U+0085 and U+00A0 are spaces beyond ASCII and go at the ends, while U+2028
        // between the letters stays. The literal is split before "a" because a hex escape would
        // otherwise swallow that letter as another digit.
        QTest::newRow("other spaces trimmed") << message("[{\"content\":\"\u3000\xC2\x85\xC2\xA0"
                                                         "a\xE2\x80\xA8 b\xC2\xA0\xE3\x80\x80\"},"
                                                         "{\"content\":\"\xE3\x80\x80\"}]")
                                              << true;
        QTest::newRow("C1 controls and BOM inside") << message("[{\"content\":\"a"
                                                               "\xC2\x80\xC2\x9F\xEF\xBB\xBF"
                                                               "b\"}]")
                                                    << true;
        // One copy is three code points: twelve bytes in UTF-8 but six UTF-16 units. Lengths
        // counted in bytes, characters and QString units all differ here.
        QTest::newRow("emoji") << message(plainChain(40, "😀👍🏽")) << true;
        // The string value holds an escaped quote, a brace and a bracket, which must not count as
        // structure when this member is skipped. The surrogate pair escape in "tab" is accepted
        // because it lies outside the chain; inside a comment it is not.
        QTest::newRow("odd but valid elsewhere")
            << message(plainChain(5), "\"n\":[1,-2.5e3,true,false,null,{\"a\":[{}]},\"\\\"}]\"],",
                   ",\"tab\":{\"title\":\"\\ud83d\\ude00\",\"url\":\"u\"}")
            << true;

        // Left to the general way, which parses them or drops them.
        QTest::newRow("surrogate pair escape") << message("[{\"content\":\"\\ud83d\\ude00\"}]") << false;
        QTest::newRow("lone surrogate escape") << message("[{\"content\":\"\\ud83d\"}]") << false;
        QTest::newRow("low surrogate escape") << message("[{\"content\":\"\\ude00x\"}]") << false;
        QTest::newRow("NUL escape") << message("[{\"content\":\"a\\u0000b\"}]") << false;
        QTest::newRow("bad escape") << message("[{\"content\":\"a\\xb\"}]") << false;
        QTest::newRow("short unicode escape") << message("[{\"content\":\"a\\u12\"}]") << false;
        QTest::newRow("raw control character") << message("[{\"content\":\"a\x01\"}]") << false;
        QTest::newRow("raw newline") << message("[{\"content\":\"a\nb\"}]") << false;
        QTest::newRow("number") << message(R"([{"id":12,"content":"a"}])") << false;
        QTest::newRow("Boolean") << message(R"([{"id":true,"content":"a"}])") << false;
        QTest::newRow("nested value") << message(R"([{"content":"a","x":{"y":"z"}}])") << false;
        QTest::newRow("array value") << message(R"([{"content":"a","x":[]}])") << false;
        QTest::newRow("repeated content") << message(R"([{"content":"a","content":"b"}])") << false;
        QTest::newRow("repeated id") << message(R"([{"id":"a","content":"x","id":"b"}])") << false;
        QTest::newRow("escaped member name") << message("[{\"cont\\u0065nt\":\"a\"}]") << false;
        QTest::newRow("element not an object") << message(R"([{"content":"a"},"b"])") << false;
        QTest::newRow("chain not a list") << message(R"({"content":"a"})") << false;
        // The argument closes the list and then adds a second "commentChain" to the same package.
        QTest::newRow("chain repeated") << message(R"([{"content":"a"}],"commentChain":[])") << false;
        QTest::newRow("result repeated") << message("[]", {}, ",\"result\":{}") << false;
        QTest::newRow("package repeated")
            << QByteArray(R"({"result":{"contextPackage":{"commentChain":[]},"contextPackage":{}}})")
            << false;
        QTest::newRow("escaped path name")
            << QByteArray("{\"result\":{\"contextPackage\":{\"comment\\u0043hain\":[]}}}") << false;
        QTest::newRow("no chain") << QByteArray(R"({"type":"contextResult","result":{"contextPackage":{}}})")
                                  << false;
        QTest::newRow("result not an object") << QByteArray(R"({"type":"hello","result":"x"})") << false;
        QTest::newRow("not an object")
            << QByteArray(R"([{"result":{"contextPackage":{"commentChain":[]}}}])") << false;
        // Five thousand nested lists are well formed but deeper than Qt's parser accepts, so the
        // quick reader must not take them either.
        QTest::newRow("nested too deep elsewhere")
            << message("[]", "\"deep\":" + QByteArray(5000, '[') + QByteArray(5000, ']') + ",") << false;
        QTest::newRow("trailing bytes") << message("[]") + "x" << false;
        QTest::newRow("second value") << message("[]") + "{}" << false;
        QTest::newRow("missing comma") << message(R"([{"content":"a"} {"content":"b"}])") << false;
        QTest::newRow("trailing comma") << message(R"([{"content":"a"},])") << false;
        QTest::newRow("trailing comma in comment") << message(R"([{"content":"a",}])") << false;
        QTest::newRow("bad literal") << message(R"([{"content":nul}])") << false;
        QTest::newRow("invalid JSON elsewhere") << message("[]", "\"x\":tru,") << false;
        // The opening quote of "result" ends this string, so the error shows only in the bare name
        // that follows.
        QTest::newRow("unclosed string elsewhere") << message("[]", "\"x\":\"a,") << false;

        // Invalid UTF-8: dropped either way.
        const QList<std::pair<const char *, QByteArray>> badUtf8 {
            { "overlong", "\xC0\xAF" },
            { "encoded surrogate", "\xED\xA0\x80" },
            { "cut sequence", "\xE4\xB8" },
            { "cut at the end", "\xE4" },
            { "stray continuation", "\x80" },
            { "beyond U+10FFFF", "\xF4\x90\x80\x80" },
            { "F5 lead", "\xF5\x80\x80\x80" },
            { "FF", "\xFF" },
        };
        // Each sequence is tried as comment text, as a member name and outside the chain. In the
        // text a new lead byte follows it, in the other two places a closing quote, so a cut
        // sequence never finds its missing continuation bytes.
        for (const auto &[name, bytes] : badUtf8) {
            QTest::addRow("bad UTF-8 in a comment: %s", name)
                << message("[{\"content\":\"中" + bytes + "文\"}]") << false;
            QTest::addRow("bad UTF-8 in a comment's member name: %s", name)
                << message("[{\"" + bytes + "\":\"a\",\"content\":\"b\"}]") << false;
            QTest::addRow("bad UTF-8 elsewhere: %s", name)
                << message("[{\"content\":\"a\"}]", "\"site2\":\"" + bytes + "\",") << false;
        }
        // Valid, but left to the general way inside the chain.
        const QList<std::pair<const char *, QByteArray>> nonCharacters {
            { "U+FFFE", "\xEF\xBF\xBE" },
            { "U+FDD0", "\xEF\xB7\x90" },
            { "U+10FFFF", "\xF4\x8F\xBF\xBF" },
        };
        for (const auto &[name, bytes] : nonCharacters) {
            QTest::addRow("noncharacter in a comment: %s", name)
                << message("[{\"content\":\"中" + bytes + "文\"}]") << false;
            QTest::addRow("noncharacter elsewhere: %s", name)
                << message("[{\"content\":\"a\"}]", "\"site2\":\"" + bytes + "\",") << true;
        }
    }

    // Runs each row twice: as it stands, and again with its comments pushed far back in the chain.
    // The verdict has to be the same both times.
    void sameAsTheGeneralWay()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, quick);
        const bool took = sameBothWays(bytes);
        QCOMPARE(took, quick);
        if (!quick)
            QVERIFY(!ContextResultReader::read(bytes)); // not taken only because it differed

        // The same behind a thousand plain comments: past the chain's first cut, which goes
        // through the general parser too, only the quick reader looks at these bytes.
        const QByteArray opening = "\"commentChain\":[";
        const qsizetype at = bytes.indexOf(opening);
        // Rows without this exact spelling end here, such as those with spaces around the colon,
        // an escaped name or no list at all.
        if (at < 0)
            return;
        const qsizetype inside = at + opening.size();
        QByteArray late = bytes;
        // Dropping the last and the first byte strips the brackets and leaves the bare comments,
        // ready to go inside another list.
        const QByteArray before = plainChain(1000).chopped(1).sliced(1);
        // An empty chain gets no comma after the inserted comments, since ",]" would be invalid
        // and turn a row that should be taken into a refused one.
        late.insert(inside, late.at(inside) == ']' ? before : before + ",");
        // Makes sure the row's own comments really lie beyond the default first cut of 64 KiB,
        // should plainChain ever produce shorter text.
        QVERIFY(late.size() > 100 * 1024);
        QCOMPARE(sameBothWays(late), quick);
        if (!quick)
            QVERIFY(!ContextResultReader::read(late));
    }

    // Every cut and every single-byte change of a message either reads the same both ways or
    // is left to the general way.
    void everyTruncationAndChange_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qsizetype>("from"); // the first byte cut or changed
        QTest::addColumn<qsizetype>("to"); // past the last byte changed
        QTest::addColumn<qsizetype>("firstCut"); // the reader's first cut of the chain, in bytes
        // Holds raw UTF-8, a simple escape, a unicode escape and a null, so that the changes hit
        // each of them. The opening bracket is left out on purpose: the text can follow "[" or a
        // chain whose end was removed.
        const QByteArray comments
            = "{\"id\":\"a1\",\"content\":\"中文 \\\"x\\\" \\u00e9\",\"author\":\"用户\","
              "\"time\":\"t\"},{\"content\":\"b\",\"id\":null}]";
        const QByteArray tab = "\"tab\":{\"title\":\"T\"},";
        const QByteArray plain = message("[" + comments, tab);
        QTest::newRow("short") << plain << qsizetype(0) << plain.size() << ContextResultReader::FirstCutBytes;
        // Past the first cut, where only the quick reader reads the comments. The cut is made
        // small, so that each of the many readings below reads a small message: the comments
        // past a 64 KiB cut are read the same way (sameAsTheGeneralWay reads every message
        // there too).
        const qsizetype firstCut = 512;
        const QByteArray late = message(plainChain(10).chopped(1) + "," + comments, tab);
        // The first changed comment must start well past the first cut, or the row would test the
        // same path as the short one.
        QVERIFY(late.indexOf("\"a1\"") - late.indexOf("\"commentChain\"") > firstCut + 64);
        // Six bytes, {"id":, stand before "a1", so eight back is the closing brace of the previous
        // comment, followed by its comma. Adding those two bytes to the size of `comments` ends
        // the range just past the closing bracket of the chain.
        const qsizetype from = late.indexOf("\"a1\"") - 8;
        QTest::newRow("late") << late << from << from + comments.size() + 2 << firstCut;
    }

    void everyTruncationAndChange()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(qsizetype, from);
        QFETCH(qsizetype, to);
        QFETCH(qsizetype, firstCut);
        // The untouched message has to be taken first; if it were refused, the loops below could
        // pass without comparing anything.
        QVERIFY(sameBothWays(bytes, true, firstCut));
        // Cuts run to the end of the message, not just to `to`. When `from` is 0, the first one is
        // empty input.
        for (qsizetype n = from; n < bytes.size(); ++n) {
            const QByteArray cut = bytes.first(n);
            // A refusal is always acceptable here, so only cuts that are taken get compared, with
            // the cheaper set of limits and sites.
            if (ContextResultReader::read(cut, firstCut))
                QVERIFY2(sameBothWays(cut, false, firstCut), qPrintable(QStringLiteral("cut at %1").arg(n)));
        }
        for (qsizetype i = from; i < to; ++i) {
            // The bytes are JSON punctuation, a blank, a letter that can begin null or complete an
            // escape, a control character, a stray UTF-8 continuation and a lead byte that lacks
            // its continuations. Where the byte already has that value, the message is simply read
            // unchanged.
            for (char c : { '"', '\\', '{', '}', '[', ']', ',', ':', ' ', 'n', '\x01', '\x80', '\xE4' }) {
                QByteArray changed = bytes;
                // Each change is made on a fresh copy, so exactly one position differs from the
                // good message.
                changed[i] = c;
                if (ContextResultReader::read(changed, firstCut))
                    QVERIFY2(sameBothWays(changed, false, firstCut),
                        qPrintable(QStringLiteral("byte %1 as %2").arg(i).arg(int(uchar(c)))));
            }
        }
    }
};

// Needs only a core application, no display. The moc output is included after it because the
// Q_OBJECT class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(tst_ContextResultReader)
#include "tst_ContextResultReader.moc"
