/*
 * Checks how a chat screenshot is turned into data by a vision model: building the prompts,
 * sending them with the picture, and reading the JSON answer. Most tests hand answer strings
 * straight to the static parse functions; the last two run the whole request against a scripted
 * provider and look at what it was sent and what was logged. context() supplies the model name,
 * the clock and a crop callback that records its calls in m_crops, so no picture is ever written.
 * init() empties that record before each test and each table row.
 */
#include "Services/WeChat/VisionService.h"

#include "FakeModelProvider.h"
#include "LogCapture.h"
#include "Services/LLMError.h"
#include "StoreClock.h"
#include "TaskOutcome.h"

#include <QTest>

namespace {
// One call of the crop callback: the box as the parser passed it on, already whole numbers, and
// the file name it chose.
struct Crop
{
    QList<qint64> box;
    QString name;
};

// The display name and the understanding prompt turn up word for word in the prompts expected
// below, so a change here has to be made there too.
ChatAppTemplate wechatTemplate()
{
    ChatAppTemplate t;
    t.displayName = QStringLiteral("微信");
    t.understandingPrompt = QStringLiteral("右侧绿色气泡是我");
    t.replyPrompt = QStringLiteral("以我的身份回复");
    return t;
}
} // namespace

class tst_VisionService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void memberCount_data();
    void memberCount();
    void parseFailures_data();
    void parseFailures();
    void parseReadsMessages();
    void parseFencedAnswer();
    void identification_data();
    void identification();
    void prompts();
    void extractSendsPromptAndModel();
    void extractLogBlocksKeepTheirLines();

private:
    VisionService::Context context();

    // Not reset by init(): a time set by one test stays for those after it. A test that depends on
    // the time sets it itself.
    StoreClock m_clock;
    QList<Crop> m_crops;
    bool m_cropFails = false;
};

void tst_VisionService::init()
{
    m_crops.clear();
    m_cropFails = false;
}

// The result points at m_clock and its callback captures this, so it must not be used after the
// test object is gone.
VisionService::Context tst_VisionService::context()
{
    VisionService::Context c;
    c.model = QStringLiteral("vision-x");
    c.clock = &m_clock;
    // Stands in for saving a crop. The picture's bytes are ignored, and the returned path is only
    // the name behind a fixed folder, which lets a test work out the expected path.
    c.cropAndSave = [this](const QByteArray &, const QList<qint64> &box,
                        const QString &name) -> std::optional<QString> {
        m_crops.append({ box, name });
        if (m_cropFails)
            return std::nullopt;
        return QStringLiteral("/pictures/") + name;
    };
    return c;
}

// Only digits in ASCII brackets at the very end count as a member number, and a blank before them
// goes too. Whatever differs from that is taken as part of the chat's name and must come back
// unchanged.
void tst_VisionService::memberCount_data()
{
    QTest::addColumn<QString>("contact");
    QTest::addColumn<QString>("expected");
    QTest::addRow("group with blank and count")
        << QStringLiteral("产品讨论群 (206)") << QStringLiteral("产品讨论群");
    QTest::addRow("count without blank") << QStringLiteral("项目群(12)") << QStringLiteral("项目群");
    QTest::addRow("full-width brackets kept")
        << QStringLiteral("项目群（12）") << QStringLiteral("项目群（12）");
    QTest::addRow("count not at the end kept")
        << QStringLiteral("项目群 (12) 通知") << QStringLiteral("项目群 (12) 通知");
    QTest::addRow("letters in brackets kept") << QStringLiteral("Team (abc)") << QStringLiteral("Team (abc)");
    QTest::addRow("plain name") << QStringLiteral("张三") << QStringLiteral("张三");
}

void tst_VisionService::memberCount()
{
    QFETCH(QString, contact);
    QFETCH(QString, expected);
    QCOMPARE(VisionService::stripMemberCount(contact), expected);
}

// An answer needs an object at the top, a string contact and an array of messages holding nothing
// but objects. Breaking one of these fails the whole answer, whereas an object with a missing or
// wrong field is merely dropped, as parseReadsMessages() shows.
void tst_VisionService::parseFailures_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addRow("not JSON") << QStringLiteral("Sorry, I cannot read this.");
    QTest::addRow("top level array") << QStringLiteral("[1,2]");
    QTest::addRow("no contact") << QStringLiteral(R"({"messages":[]})");
    QTest::addRow("contact not a string") << QStringLiteral(R"({"contact":5,"messages":[]})");
    QTest::addRow("no messages") << QStringLiteral(R"({"contact":"A"})");
    QTest::addRow("messages not an array") << QStringLiteral(R"({"contact":"A","messages":{"a":1}})");
    // The first element is fine, yet it is not rescued: one element of the wrong kind discards the
    // answer.
    QTest::addRow("an element not an object")
        << QStringLiteral(R"({"contact":"A","messages":[{"sender":"a","content":"b"},"x"]})");
}

void tst_VisionService::parseFailures()
{
    QFETCH(QString, answer);
    LogCapture log;
    try {
        VisionService::parseResponse(answer, {}, QStringLiteral("b"), QStringLiteral("n"), context());
        // Reached only when no error was thrown, so an answer that is wrongly accepted fails the
        // test instead of passing unnoticed.
        QFAIL("parsed");
    } catch (const Error &error) {
        QVERIFY(LLMError::is(error, LLMError::Code::networkError));
        QCOMPARE(error.description(), QStringLiteral("Network error: Failed to parse vision model response"));
    }
    // The log gets at most the first 500 characters of the answer, so a long one does not flood
    // it.
    QVERIFY(log.contains(QStringLiteral("[VisionService] Failed to parse response: ") + answer.left(500)));
}

void tst_VisionService::parseReadsMessages()
{
    // The raw string needs its own delimiter: the contact's (206) is followed by a quote, and that
    // pair of characters would end a plain raw string.
    const QString answer
        = QString::fromUtf8(R"json({"contact":"产品讨论群 (206)","my_identity":"  ","messages":[
        {"sender":"张三","content":"早","time":"09:01","type":"text"},
        {"content":"no sender"},
        {"sender":"me","content":"好的","type":"video"},
        {"sender":"李四","content":"一张图","type":"image","bbox":[10.7,20,300.2,400]},
        {"sender":"李四","content":"三个数","type":"image","bbox":[1,2,3]},
        {"sender":"李四","content":"[微笑]","type":"emoji"},
        {"sender":"王五","content":5},
        {"sender":"王五","content":"没类型","time":7}
    ]})json");
    m_clock.current = QDateTime(QDate(2025, 3, 2), QTime(10, 11, 12), Qt::UTC);
    LogCapture log;
    const ExtractedChat chat = VisionService::parseResponse(
        answer, QByteArray("jpeg"), QStringLiteral("com.x"), QStringLiteral("X"), context());
    QCOMPARE(chat.contact, QStringLiteral("产品讨论群"));
    // An identity made only of blanks counts as none, not as an empty name.
    QVERIFY(!chat.myIdentity);
    QCOMPARE(chat.appBundleID, QStringLiteral("com.x"));
    // Of eight elements two are dropped: the one without a sender and the one whose content is a
    // number. Positions 0, 2, 3, 4, 5 and 7 remain, so chat.messages[2] below is the answer's
    // element 3.
    QCOMPARE(chat.messages.size(), 6);
    QCOMPARE(chat.messages[0].sender, QStringLiteral("张三"));
    QCOMPARE(chat.messages[0].time, QStringLiteral("09:01"));
    QCOMPARE(chat.messages[1].type, MessageType::text); // "video" reads as text
    QCOMPARE(chat.messages[2].type, MessageType::image);
    // The dropped element still counts: the picture keeps its position 3 in the name.
    const QString stamp = m_clock.current.toLocalTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    // The box with three numbers never reaches the callback, so only one crop is requested.
    QCOMPARE(m_crops.size(), 1);
    // Fractions are cut off: 10.7 becomes 10 and 300.2 becomes 300.
    QCOMPARE(m_crops[0].box, (QList<qint64> { 10, 20, 300, 400 }));
    QCOMPARE(m_crops[0].name, QStringLiteral("img_%1_3.jpg").arg(stamp));
    QCOMPARE(chat.messages[2].imagePath(),
        std::optional<QString>(QStringLiteral("/pictures/img_%1_3.jpg").arg(stamp)));
    // A picture without a usable box is still kept as an image message; it merely has no path.
    QCOMPARE(chat.messages[3].type, MessageType::image);
    QVERIFY(!chat.messages[3].imagePath());
    QCOMPARE(chat.messages[4].type, MessageType::emoji);
    QCOMPARE(chat.messages[5].time, QString()); // a time that is no string reads as empty
    QCOMPARE(chat.messages[5].type, MessageType::text);
    QCOMPARE(chat.messages[0].capturedAt, m_clock.current);
    QVERIFY(chat.messages[0].id != chat.messages[1].id);
    QVERIFY(log.contains(QStringLiteral("[VisionService] Cropping image with bbox=[10, 20, 300, 400]")));
    // The number is the element's position in the answer, counted from 0, and not its index among
    // the kept messages, which is 3.
    QVERIFY(log.contains(QStringLiteral("[VisionService] No valid bbox for image message 4")));
}

void tst_VisionService::parseFencedAnswer()
{
    const QString bare
        = QStringLiteral(R"({"contact":"A","my_identity":"me","messages":[{"sender":"me","content":"hi"}]})");
    // Models may wrap their JSON in a Markdown fence despite the prompt. The fence, its language
    // tag and the blanks around it must not change the result.
    const QString fenced = QStringLiteral("  ```json\n") + bare + QStringLiteral("\n```  ");
    const ExtractedChat a = VisionService::parseResponse(bare, {}, {}, {}, context());
    const ExtractedChat b = VisionService::parseResponse(fenced, {}, {}, {}, context());
    QCOMPARE(b.contact, a.contact);
    QCOMPARE(b.myIdentity, std::optional<QString>(QStringLiteral("me")));
    QCOMPARE(b.messages.size(), 1);
    // An empty contact and an empty list are a valid answer; only missing or wrongly typed ones
    // are failures.
    const ExtractedChat empty = VisionService::parseResponse(
        QStringLiteral(R"({"contact":"","messages":[]})"), {}, {}, {}, context());
    QVERIFY(empty.messages.isEmpty());
}

void tst_VisionService::identification_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("contact");
    QTest::addColumn<QString>("identity"); // empty: none
    // Blanks around the values go, and so does the member count: "  老王 (3) " ends as "老王",
    // although a blank follows the bracket.
    QTest::addRow("both") << QStringLiteral(R"({"contact":"  老王 (3) ","my_identity":" 小李 "})")
                          << QStringLiteral("老王") << QStringLiteral("小李");
    QTest::addRow("only identity") << QStringLiteral(R"({"my_identity":"张三"})") << QString()
                                   << QStringLiteral("张三");
    QTest::addRow("fenced") << QStringLiteral("```\n{\"contact\":\"A\"}\n```") << QStringLiteral("A")
                            << QString();
    // Here a contact of the wrong type reads as empty, while parseResponse() treats the same thing
    // as a failure. For identification, only an answer that cannot be read as JSON is expected to
    // throw below.
    QTest::addRow("contact not a string")
        << QStringLiteral(R"({"contact":1,"my_identity":""})") << QString() << QString();
}

void tst_VisionService::identification()
{
    QFETCH(QString, answer);
    QFETCH(QString, contact);
    QFETCH(QString, identity);
    const IdentifiedChatContext c = VisionService::parseIdentification(answer);
    QCOMPARE(c.contact, contact);
    QCOMPARE(c.myIdentity, identity.isEmpty() ? std::nullopt : std::optional<QString>(identity));

    LogCapture log;
    try {
        VisionService::parseIdentification(QStringLiteral("not json"));
        QFAIL("parsed");
    } catch (const Error &error) {
        // Identification has an error of its own, unlike parseResponse(), which reports a network
        // error.
        QCOMPARE(error, VisionErrors::invalidIdentificationResponse());
        QCOMPARE(error.description(), QStringLiteral("Failed to parse contact identification response"));
    }
    QVERIFY(log.contains(QStringLiteral("[VisionService] Failed to parse Quick ID response: not json")));
}

void tst_VisionService::prompts()
{
    ChatAppTemplate t = wechatTemplate();
    // The app name is left empty, so the template's display name stands in the prompt, followed by
    // the bundle in full-width brackets.
    const QString full
        = VisionService::extractionPrompt(t, QStringLiteral("com.tencent.xinWeChat"), QString());
    QVERIFY(full.startsWith(QStringLiteral("你是聊天窗口截图解析器。请仔细分析这张截图，提取当前可见聊天信息"
                                           "，并以严格 JSON 输出：\n{\"contact\":\"聊天名称\"")));
    QVERIFY(full.contains(QStringLiteral(
        "\n\n当前应用：微信（com.tencent.xinWeChat）\n应用识别规则：\n右侧绿色气泡是我\n\n规则：\n- "
        "只解析聊天窗口里的对话内容")));
    QVERIFY(
        full.endsWith(QStringLiteral("\n- 只输出 JSON，不要 Markdown 代码块，不要解释，不要任何其他内容")));
    // Only the start, one passage and the end are compared as text. The count of line breaks, 23
    // for 24 lines, also catches a line added or lost in between.
    QCOMPARE(full.count(QLatin1Char('\n')), 23);

    // The other way round: the given name is used instead of the template's display name, and
    // without a bundle the brackets disappear.
    const QString quick = VisionService::identificationPrompt(t, QString(), QStringLiteral("WeChat"));
    QCOMPARE(quick,
        QStringLiteral(
            "这是一张聊天窗口截图。提取当前打开的聊天名称和当前用户身份，以严格 JSON "
            "输出：{\"contact\":\"名称\",\"my_identity\":\"当前用户身份，无法确认则留空\"}\n"
            "当前应用：WeChat\n应用识别规则：\n右侧绿色气泡是我\n\n规则：\n"
            "- 如果是群聊，去掉末尾的括号数字，如\"群名 (206)\" → \"群名\"\n"
            "- 不要读取左侧会话列表里的名称\n"
            "- my_identity 尽量从当前账号信息、自己发送的消息标识、头像或昵称判断；不能确认时填空字符串\n"
            "- 只输出 JSON，不要 Markdown 代码块，不要任何其他内容"));
}

void tst_VisionService::extractSendsPromptAndModel()
{
    auto provider = std::make_shared<FakeModelProvider>();
    // Neither piece is valid JSON alone. Parsing succeeds only if the pieces are joined first, and
    // the callback still gets each of them as it arrives.
    provider->script(QStringLiteral("image"),
        FakeModelProvider::Script::streamed(
            { QStringLiteral("{\"contact\":\"A\","), QStringLiteral("\"messages\":[]}") }));
    QStringList chunks;
    const auto outcome = outcomeOf(
        VisionService::extractMessages(QByteArray("JPEG"), wechatTemplate(), QStringLiteral("com.x"),
            QString(), provider, context(), [&](const QString &c) { chunks.append(c); }));
    QVERIFY(outcome.value);
    // No app name was passed in, so the result takes the template's display name.
    QCOMPARE(outcome.value->appDisplayName, QStringLiteral("微信"));
    QCOMPARE(chunks.size(), 2);
    QCOMPARE(provider->calls.size(), 1);
    QCOMPARE(provider->calls[0].model, std::optional<QString>(QStringLiteral("vision-x")));
    QCOMPARE(provider->calls[0].image, QByteArray("JPEG"));
    // The prompt is compared with what the builder gives for the same arguments; its wording is
    // the business of prompts().
    QCOMPARE(provider->calls[0].prompt,
        VisionService::extractionPrompt(wechatTemplate(), QStringLiteral("com.x"), QString()));

    // A model failure comes back unchanged.
    provider->script(QStringLiteral("image"), FakeModelProvider::Script::failure(LLMError::contentBlocked()));
    const auto failed = outcomeOf(
        VisionService::identifyContact(QByteArray("JPEG"), wechatTemplate(), {}, {}, provider, context()));
    QVERIFY(failed.error);
    QVERIFY(LLMError::is(*failed.error, LLMError::Code::contentBlocked));
}

// The request and response blocks keep the prompt's and the answer's lines, each behind the
// tag and the box; the model's name, a setting of the user's, stays on its line with its
// controls spelled out.
void tst_VisionService::extractLogBlocksKeepTheirLines()
{
    auto provider = std::make_shared<FakeModelProvider>();
    // The text after the closing brace makes the answer invalid JSON. It also looks like a log
    // line of its own and ends in a terminal control sequence.
    const QString answer = QStringLiteral("{\"contact\":\"A\",\n\"messages\":[]}\n[App] Quitting\x1b[2J");
    provider->script(QStringLiteral("image"), FakeModelProvider::Script::answer(answer));
    VisionService::Context forged = context();
    // Written out raw, this line break would start a new line in the log that seems to come from
    // another part of the app.
    forged.model = QStringLiteral("vision-x\n[App] Quitting");
    LogCapture log;
    // An answer that is no JSON fails to parse, after both blocks were written.
    QVERIFY(outcomeOf(VisionService::extractMessages(QByteArray(2048, 'j'), wechatTemplate(),
                          QStringLiteral("com.x"), QString(), provider, forged, {}))
                .error);
    const QString prompt
        = VisionService::extractionPrompt(wechatTemplate(), QStringLiteral("com.x"), QString());
    QString boxedPrompt = prompt;
    // Each further line of the prompt gets the tag and the box; the first has them from the
    // block's header in the expected text below.
    boxedPrompt.replace(QLatin1Char('\n'), QStringLiteral("\n[VisionService] ║  "));
    // The model's line break appears as a backslash and an n, so the name stays on one line. The
    // image size is 2048 / 1024 = 2 KB.
    QVERIFY(log.contains(QStringLiteral("[VisionService] ╔══════════ REQUEST (1/2: Extract) ══════════\n"
                                        "[VisionService] ║ Model : vision-x\\n[App] Quitting\n"
                                        "[VisionService] ║ Image : 2 KB\n"
                                        "[VisionService] ║ Prompt:\n"
                                        "[VisionService] ║  ")
        + boxedPrompt + QStringLiteral("\n[VisionService] ╚═════════════════════════════════════════════")));
    // The answer's line breaks are real ones, each followed by the tag, while the escape character
    // is spelled out as \x1b. The forged line thus stays visibly inside the box.
    QVERIFY(log.contains(QStringLiteral("[VisionService] ╔══════════ RESPONSE (1/2: Extract) ══════════\n"
                                        "[VisionService] ║\n"
                                        "[VisionService] ║  {\"contact\":\"A\",\n"
                                        "[VisionService] ║  \"messages\":[]}\n"
                                        "[VisionService] ║  [App] Quitting\\x1b[2J\n"
                                        "[VisionService] ║\n"
                                        "[VisionService] ╚══════════════════════════════════════════════")));
}

QTEST_GUILESS_MAIN(tst_VisionService)
#include "tst_VisionService.moc"
