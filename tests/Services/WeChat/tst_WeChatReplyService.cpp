/*
 * Checks how a chat reply prompt is assembled and how it is sent. Most tests fill a ReplyRequest,
 * hand it to WeChatReplyService::buildPrompt with a fixed time and zone, and compare the text,
 * parts and counts that come back. The sending tests run generateReply against a scripted fake
 * provider, or against a BailianProvider that reaches a loopback HTTP server, and then read both
 * the request and the log. Several tests change one request step by step and build again, so the
 * order of the steps in them matters.
 */
#include "Services/WeChat/WeChatReplyService.h"

#include "Core/SettingsStore.h"
#include "FakeModelProvider.h"
#include "LogCapture.h"
#include "LoopbackHttpServer.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Services/LLM/BailianProvider.h"
#include "TaskOutcome.h"
#include "Utils/Log.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {
// Sunday 2 March 2025, 09:30 in Shanghai.
const QDateTime kNow(QDate(2025, 3, 2), QTime(1, 30, 0), Qt::UTC);
const QTimeZone kZone("Asia/Shanghai");

// Both golden tests expect the user text to begin with this block. kNow is 01:30 UTC and Shanghai
// is eight hours ahead, so 09:30 here also proves that the zone is applied.
const QString kTimeBlock = QStringLiteral(
    "当前时间信息（仅作为理解上下文参考，回复中不要生硬复述，除非对话需要）：\n- "
    "当前日期和时间：2025年3月2日 09:30\n"
    "- 周几：周日\n- ISO 时间：2025-03-02 09:30\n- Weekday: Sunday\n- Time zone: Asia/Shanghai");
// The closing expected when the request has no instruction; with one, the wording differs and is
// spelled out in the second golden test. The leading blank line belongs to it, so it is appended
// directly to the history section.
const QString kPlainClosing = QStringLiteral(
    "\n\n请仔细阅读当前时间信息、网页结构化上下文、最新截图和以上聊天记录，理解当前输入框所在位置、正在回复的"
    "对象和话题走向，然后以「我」的身份生成一条可直接发送到当前输入框的回复。回复必须口语化，像真人发消息一样"
    "随意自然，严禁书面语或 AI "
    "腔，可以用哈、啊、嗯等语气词，自然承接上文。只输出这一条回复，不要解释，不要前缀，不要候选列表：");

// The time is the text shown in brackets in a history line; left out, the line has no brackets.
// Tests that need a picture change the type and set the path afterwards.
WeChatMessage message(const QString &sender, const QString &content, const QString &time = {})
{
    return WeChatMessage::make(sender, content, time, MessageType::text, kNow);
}

// Message i is one letter repeated, 'a' for 0 up to 'z' for 25 and then 'a' again. Text alone
// therefore does not tell message 0 from message 26, and the weighting test compares ids.
QList<WeChatMessage> repeated(int count, int length)
{
    QList<WeChatMessage> list;
    for (int i = 0; i < count; ++i)
        list.append(message(QStringLiteral("A"), QString(length, QChar(u'a' + i % 26))));
    return list;
}
} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the rows for the slot of
// the same name, which then runs once per row. The class has no fields, so each test builds its
// own request.
class tst_WeChatReplyService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void goldenWithEmptySettings();
    void goldenWithEverythingSet();
    void settingsPromptSections();
    void historyWeighting_data();
    void historyWeighting();
    void historyLines();
    void pictureLimits();
    void webContextCut();
    void multimodalLogKeepsItsLines();
    void textOrMultimodalRequest();
    void picturesOnlyFromTheImagesFolder_data();
    void picturesOnlyFromTheImagesFolder();
};

void tst_WeChatReplyService::goldenWithEmptySettings()
{
    ReplyRequest request;
    // Settings that are present but blank must count as none, so that the default system prompt is
    // used instead of one built from empty sections.
    request.chatSettings = ChatSettings();
    request.instruction = QString(); // an empty instruction counts as none
    const ReplyPrompt prompt = WeChatReplyService::buildPrompt(request, kNow, kZone);
    QCOMPARE(prompt.systemPrompt, WeChatReplyService::defaultSystemPrompt());
    // The literal text is compared too, because the check above would still hold if
    // defaultSystemPrompt() itself changed.
    QCOMPARE(prompt.systemPrompt,
        QStringLiteral("你是一个聊天回复助手。根据聊天记录的上下文和对话风格，生成一条口语化的回复，像真人朋"
                       "友之间发消息一样随意自然。严禁使用书面语、总结性语句或任何 AI "
                       "腔调。用词要简短、随意，可以带语气词（哈、啊、嗯、哦等），符合真实聊天习惯。只输出回"
                       "复内容，不要任何解释或前缀。"));
    // Without history a placeholder sentence stands where the chat lines would be, between the
    // time block and the closing.
    QCOMPARE(prompt.userText,
        kTimeBlock + QStringLiteral("\n\n（暂无历史记录，请根据当前截图判断对话内容）") + kPlainClosing);
    QVERIFY(prompt.userContent.isEmpty());
}

void tst_WeChatReplyService::goldenWithEverythingSet()
{
    // The folder is deleted when this object goes out of scope, so it has to outlive the
    // buildPrompt calls that read the picture.
    QTemporaryDir dir;
    const QString picture = dir.filePath(QStringLiteral("p.jpg"));
    QFile file(picture);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("PIC");
    // Closing flushes the buffered bytes; buildPrompt opens the file by its path and has to find
    // them on disk.
    file.close();

    ReplyRequest request;
    request.contact = QStringLiteral("老王");
    request.history
        = { message(QStringLiteral("老王"), QStringLiteral("周末去爬山吗"), QStringLiteral("09:01")),
              message(QStringLiteral("me"), QString()) };
    // message() makes text messages, so the type and the path are set here. The content stays
    // empty, which leaves only the picture's label on that line: "我: [图#1]".
    request.history[1].type = MessageType::image;
    request.history[1].setImagePath(picture);
    request.imagesFolder = dir.path();
    // The fields are goal, other person, persona and notes, in that order. One filled field is
    // enough to get the sectioned system prompt instead of the default one.
    request.chatSettings = ChatSettings { QStringLiteral("约好时间"), QString(), QString(), QString() };
    request.instruction = QStringLiteral("答应他");
    request.screenshot = QByteArray("SHOT");
    ChatAppTemplate t;
    t.displayName = QStringLiteral("微信");
    t.replyPrompt = QStringLiteral("你是微信用户");
    request.appTemplate = t;
    // With an empty display name, the template's own name is expected in the app line.
    request.appDisplayName = QString();
    request.myIdentity = QStringLiteral("小李");
    // Because the settings are configured, this is appended to the system prompt as an extra
    // instruction; with blank settings it would be the whole system prompt.
    request.prompt = QStringLiteral("简短");
    const ReplyPrompt prompt = WeChatReplyService::buildPrompt(request, kNow, kZone);

    // The order is fixed: time, history, note on picture labels, note on the screenshot, app rules
    // with identity, then instruction and closing.
    const QString expectedUser = kTimeBlock
        + QStringLiteral("\n\n以下是我与老王的历史聊天记录：\n\n老王 [09:01]: 周末去爬山吗\n我: [图#1]")
        + QStringLiteral("\n\n（聊天记录中的 [图#N] 标记对应下方附带的图片，请结合图片内容理解上下文）")
        + QStringLiteral("\n\n（【最新轮次截图】已附在上方，它比历史记录更新，优先级最高。请优先根据截图里最"
                         "底部、最靠近输入框的最新消息判断对方刚说了什么、当前对话走到哪里，再结合历史记录生"
                         "成回复。不要把输入框、侧边栏、按钮或模型设置当成聊天消息。）")
        + QStringLiteral(
            "\n当前聊天应用：微信\n应用回复规则：\n你是微信用户\n当前用户身份识别结果：小李\n你必须以当前用户"
            "身份作为「我」回复。不要站在联系人、群里其他成员、机器人或应用系统的角度说话。")
        + QStringLiteral(
            "\n\n用户指令：答应他\n\n请根据当前时间信息、网页结构化上下文、最新截图、聊天记录和用户指令，以「"
            "我」的身份生成一条可直接发送到当前输入框的回复。回复必须口语化，像真人发消息一样随意自然，严禁书"
            "面语或 AI "
            "腔，可以用语气词，按照用户指令的方向来写。只输出这一条回复，不要解释，不要前缀，不要候选列表：");
    QCOMPARE(prompt.userText, expectedUser);
    QVERIFY(prompt.systemPrompt.startsWith(
        QStringLiteral("你是一个聊天回复助手，帮助用户与「老王」自然地沟通。\n\n核心要求：\n")));
    QVERIFY(prompt.systemPrompt.endsWith(
        QStringLiteral("6. 最终只给出一条最适合直接粘贴发送的回复\n\n额外指令：简短")));

    // The parts: picture label, picture, screenshot label, screenshot, the text.
    QCOMPARE(prompt.userContent.size(), 5);
    // Each image follows its own label, so that [图#1] in the text can be matched to a picture.
    // History pictures come before the screenshot, and the full text comes last.
    QCOMPARE(prompt.userContent[0], ContentParts::text(QStringLiteral("图#1:")));
    QCOMPARE(prompt.userContent[1], ContentParts::jpegImage("PIC"));
    QCOMPARE(prompt.userContent[2], ContentParts::text(QStringLiteral("【最新轮次截图】:")));
    QCOMPARE(prompt.userContent[3], ContentParts::jpegImage("SHOT"));
    QCOMPARE(prompt.userContent[4], ContentParts::text(expectedUser));

    // Without a template: only the identity block.
    request.appTemplate.reset();
    // Clearing the history also removes its picture; the screenshot, identity and instruction stay
    // in the request for the next two builds.
    request.history.clear();
    const ReplyPrompt bare = WeChatReplyService::buildPrompt(request, kNow, kZone);
    QVERIFY(bare.userText.contains(
        QStringLiteral("\n\n当前用户身份识别结果：小李\n你必须以该身份作为「我」回复。\n\n用户指令：")));
    // A template without identity: the unconfirmed line.
    request.appTemplate = t;
    request.myIdentity.reset();
    const ReplyPrompt unconfirmed = WeChatReplyService::buildPrompt(request, kNow, kZone);
    QVERIFY(unconfirmed.userText.contains(QStringLiteral(
        "\n当前用户身份识别结果：未确认，请根据截图和应用规则判断\n你必须以当前用户身份作为「我」回复。")));
}

void tst_WeChatReplyService::settingsPromptSections()
{
    // Blank fields produce no section, so a goal alone gives four blocks separated by blank lines:
    // introduction, core requirements, goal and strategy.
    const QString goalOnly = WeChatReplyService::buildSettingsPrompt(
        ChatSettings { QStringLiteral("G"), {}, {}, {} }, QStringLiteral("C"), QString());
    const QStringList sections = goalOnly.split(QStringLiteral("\n\n"));
    QCOMPARE(sections.size(), 4);
    QCOMPARE(sections[0], QStringLiteral("你是一个聊天回复助手，帮助用户与「C」自然地沟通。"));
    QVERIFY(sections[1].startsWith(QStringLiteral("核心要求：\n- 回复必须口语化")));
    // Ten line feeds mean eleven lines: the heading and ten lines below it. Adding or dropping a
    // requirement changes this number.
    QCOMPARE(sections[1].count(QLatin1Char('\n')), 10);
    QVERIFY(sections[2].startsWith(QStringLiteral("聊天目标：G\n- 这是整体方向")));
    QVERIFY(sections[3].startsWith(QStringLiteral("回复策略：\n1. ")));

    const QString all = WeChatReplyService::buildSettingsPrompt(
        ChatSettings { QStringLiteral("G"), QStringLiteral("O"), QStringLiteral("P"), QStringLiteral("N") },
        QStringLiteral("C"), QStringLiteral("X"));
    // The sections do not follow the order of the fields: G, O, P, N go in, but persona comes
    // first, then the other person, the goal and the notes.
    const qsizetype persona = all.indexOf(QStringLiteral("我的人设：P"));
    const qsizetype other = all.indexOf(QStringLiteral("对方信息：O"));
    const qsizetype goal = all.indexOf(QStringLiteral("聊天目标：G"));
    const qsizetype notes = all.indexOf(QStringLiteral("补充说明：N"));
    // indexOf gives -1 for a missing section. Since persona must be above 0 and each later index
    // above the one before, this also proves that all four were found.
    QVERIFY(persona > 0 && persona < other && other < goal && goal < notes);
    QVERIFY(all.endsWith(QStringLiteral("\n\n额外指令：X")));

    // Unconfigured settings with a custom prompt: the prompt itself.
    ReplyRequest request;
    request.chatSettings = ChatSettings();
    request.prompt = QStringLiteral("我的提示");
    QCOMPARE(WeChatReplyService::buildPrompt(request, kNow, kZone).systemPrompt, QStringLiteral("我的提示"));
}

void tst_WeChatReplyService::historyWeighting_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("kept");
    QTest::addRow("30 short messages: the last 20") << 30 << 5 << 20;
    // Besides the count of 20 there is a limit on length: twelve messages of 500 make 6000
    // characters and are kept, while a thirteenth, making 6500, is not.
    QTest::addRow("20 of 500: the newest 12") << 20 << 500 << 12;
    // Messages cannot be weighed at full length here, since seven of 1000 would make 7000, more
    // than was too much in the row above. Cut to 800 each, seven make 5600.
    QTest::addRow("20 of 1000: the newest 7") << 20 << 1000 << 7;
    // The newest message is kept whatever its length, so a history with messages in it never comes
    // out empty.
    QTest::addRow("one huge message is always kept") << 1 << 9000 << 1;
}

void tst_WeChatReplyService::historyWeighting()
{
    QFETCH(int, count);
    QFETCH(int, length);
    QFETCH(int, kept);
    const QList<WeChatMessage> history = repeated(count, length);
    const QList<WeChatMessage> bounded = WeChatReplyService::boundedRecentHistory(history);
    QCOMPARE(bounded.size(), kept);
    // What is kept is the end of the list: with 30 messages and 20 kept, the first one is
    // history[10].
    QCOMPARE(bounded.first().id, history[count - kept].id);
    QCOMPARE(bounded.last().id, history.last().id);

    ReplyRequest request;
    request.contact = QStringLiteral("A");
    request.history = history;
    const ReplyPrompt prompt = WeChatReplyService::buildPrompt(request, kNow, kZone);
    // buildPrompt gets the full history and applies the same bound itself, so callers need not
    // shorten it first.
    QCOMPARE(prompt.historyCount, kept);
    const qsizetype cuts = prompt.userText.count(QStringLiteral("\n... [truncated]"));
    // Every kept message above 800 characters carries one mark: seven in the row of 1000, one for
    // the 9000, none for the 500.
    QCOMPARE(cuts, length > 800 ? kept : 0);
    // The content is a single letter repeated, so its first character is enough to rebuild the
    // expected 800. The name before and the mark after them pin the cut to exactly 800.
    if (length > 800)
        QVERIFY(prompt.userText.contains(QStringLiteral("A: ") + QString(800, bounded.last().content[0])
            + QStringLiteral("\n... [truncated]")));
}

void tst_WeChatReplyService::historyLines()
{
    ReplyRequest request;
    // Only the exact sender "me" becomes 我. "Me" counts as the other side and is printed under the
    // contact's name, not under its own sender; with no contact that name is empty and the line
    // starts with a space.
    request.history = { message(QStringLiteral("me"), QStringLiteral("x")),
        message(QStringLiteral("Me"), QStringLiteral("y"), QStringLiteral("8:00")) };
    const ReplyPrompt anonymous = WeChatReplyService::buildPrompt(request, kNow, kZone);
    QVERIFY(
        anonymous.userText.contains(QStringLiteral("以下是我与对方的历史聊天记录：\n\n我: x\n [8:00]: y")));
    request.contact = QStringLiteral("Bob");
    const ReplyPrompt named = WeChatReplyService::buildPrompt(request, kNow, kZone);
    QVERIFY(named.userText.contains(QStringLiteral("我: x\nBob [8:00]: y")));
}

void tst_WeChatReplyService::pictureLimits()
{
    QTemporaryDir dir;
    ReplyRequest request;
    request.contact = QStringLiteral("A");
    // Two pictures more than the prompt takes, each with different bytes, so that the parts show
    // which ones were chosen.
    for (int i = 0; i < 6; ++i) {
        const QString path = dir.filePath(QStringLiteral("p%1.jpg").arg(i));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("PIC") + QByteArray::number(i));
        WeChatMessage m = message(QStringLiteral("A"), QStringLiteral("pic%1").arg(i));
        m.type = MessageType::image;
        m.setImagePath(path);
        request.history.append(m);
    }
    // This is the newest message, but its file is never created. It keeps its chat line, gets no
    // label and uses up none of the four places.
    WeChatMessage unreadable = message(QStringLiteral("A"), QStringLiteral("gone"));
    unreadable.setImagePath(dir.filePath(QStringLiteral("missing.jpg")));
    request.history.append(unreadable);
    request.imagesFolder = dir.path();

    const ReplyPrompt prompt = WeChatReplyService::buildPrompt(request, kNow, kZone);
    // The newest four pictures are taken but numbered from the oldest of them: pic2 becomes 图#1
    // and pic5 becomes 图#4. The older pic0 and pic1 keep their text without a label.
    QCOMPARE(prompt.pictureCount, 4);
    QVERIFY(prompt.userText.contains(QStringLiteral(
        "A: pic0\nA: pic1\nA: pic2 [图#1]\nA: pic3 [图#2]\nA: pic4 [图#3]\nA: pic5 [图#4]\nA: gone\n")));
    QCOMPARE(prompt.userContent.size(), 9); // four labelled pictures and the text
    // Labels sit at the even indices and pictures at the odd ones, so index 1 belongs to 图#1 and
    // index 7 to 图#4.
    QCOMPARE(prompt.userContent[1], ContentParts::jpegImage("PIC2"));
    QCOMPARE(prompt.userContent[7], ContentParts::jpegImage("PIC5"));

    // Web context displaces the history pictures together with their labels. With no screenshot
    // either, the request falls back to plain text. The spaces around the JSON are trimmed.
    request.webContextJSON = QStringLiteral(" {\"a\":1} ");
    const ReplyPrompt web = WeChatReplyService::buildPrompt(request, kNow, kZone);
    QCOMPARE(web.pictureCount, 0);
    QVERIFY(web.userContent.isEmpty());
    QVERIFY(!web.userText.contains(QStringLiteral("[图#")));
    QVERIFY(web.userText.contains(
        QStringLiteral("\n当前 Chrome 网页结构化上下文（来自 Chrome "
                       "插件；与聊天历史和截图共同作为上下文）：\n{\"a\":1}\n\n使用要求：\n")));
}

void tst_WeChatReplyService::webContextCut()
{
    ReplyRequest request;
    // One character over the limit. The text is not JSON, and it is passed on all the same.
    request.webContextJSON = QString(8001, QLatin1Char('w'));
    const ReplyPrompt prompt = WeChatReplyService::buildPrompt(request, kNow, kZone);
    // The count is taken after the cut and includes the mark: a line feed, three dots, a space and
    // the eleven characters of [truncated] make 16.
    QCOMPARE(prompt.webChars, 8000 + 16);
    QVERIFY(prompt.userText.contains(
        QString(8000, QLatin1Char('w')) + QStringLiteral("\n... [truncated]\n\n使用要求：")));
}

void tst_WeChatReplyService::textOrMultimodalRequest()
{
    auto provider = std::make_shared<FakeModelProvider>();
    provider->script(QStringLiteral("stream"),
        FakeModelProvider::Script::streamed({ QStringLiteral("好"), QStringLiteral("的") }));
    ReplyRequest request;
    QStringList chunks;
    LogCapture log;
    // Each chunk reaches the callback in order, and the returned reply is the chunks joined.
    auto text = outcomeOf(WeChatReplyService::generateReply(
        request, provider, [&](const QString &c) { chunks.append(c); }, kNow, kZone));
    QCOMPARE(text.value, std::optional<QString>(QStringLiteral("好的")));
    QCOMPARE(chunks, (QStringList { QStringLiteral("好"), QStringLiteral("的") }));
    QCOMPARE(provider->calls.size(), 1);
    QCOMPARE(provider->calls[0].kind, QStringLiteral("stream"));
    QCOMPARE(provider->calls[0].messages.size(), 2);
    QCOMPARE(provider->calls[0].messages[0].role, ChatMessage::Role::system);
    QVERIFY(log.contains(QStringLiteral("[WeChatReply] Text-only path, 2 messages")));

    // A screenshot alone is enough to switch the same request from the streaming call to the one
    // with images. The provider records both, so this call is at index 1.
    request.screenshot = QByteArray("SHOT");
    provider->script(QStringLiteral("images"), FakeModelProvider::Script::answer(QStringLiteral("嗯")));
    text = outcomeOf(WeChatReplyService::generateReply(request, provider, {}, kNow, kZone));
    QCOMPARE(text.value, std::optional<QString>(QStringLiteral("嗯")));
    QCOMPARE(provider->calls[1].kind, QStringLiteral("images"));
    // The screenshot's label, the screenshot and the text.
    QCOMPARE(provider->calls[1].parts.size(), 3);
    QVERIFY(
        log.contains(QStringLiteral("[WeChatReply]     [image]: data:image/jpeg;base64,U0hPVA==... (0KB)")));
}

// The multimodal request's log keeps the prompt's and the text part's lines: each behind the
// tag, the first behind its label, the others indented to where the text begins, so that a
// chat message, however it is written, passes for no label and no line of another component.
void tst_WeChatReplyService::multimodalLogKeepsItsLines()
{
    auto provider = std::make_shared<FakeModelProvider>();
    provider->script(QStringLiteral("images"), FakeModelProvider::Script::answer(QStringLiteral("嗯")));
    ReplyRequest request;
    request.screenshot = QByteArray("SHOT");
    request.prompt = QStringLiteral("第一行\n第二行");
    // The content imitates the log's own label line, another component's tag and a terminal escape
    // sequence, each of which must come out indented or escaped.
    request.history = { message(
        QStringLiteral("A"), QStringLiteral("hi\n  [user] multimodal content:\n[App] Quitting\x1b[2J")) };
    // Built from the same request and time as the reply below, so its text is what the log is
    // expected to show.
    const ReplyPrompt prompt = WeChatReplyService::buildPrompt(request, kNow, kZone);
    LogCapture log;
    QVERIFY(outcomeOf(WeChatReplyService::generateReply(request, provider, {}, kNow, kZone)).value);

    // The tag and thirteen spaces, 26 characters in all. Both labels used below are equally wide,
    // which lines their text up with the continued lines.
    const QString continued = QStringLiteral("[WeChatReply]             ");
    const auto expected = [&](const QString &label, const QString &text) {
        QStringList lines = text.split(QLatin1Char('\n'));
        // Escaping happens after the split, so the line feeds remain as line breaks while other
        // control characters are replaced.
        for (QString &line : lines)
            line = continued + Log::escapeControls(line);
        lines.first().replace(0, continued.size(), label);
        return lines.join(QLatin1Char('\n'));
    };
    QVERIFY2(prompt.systemPrompt.contains(QLatin1Char('\n')), qPrintable(prompt.systemPrompt));
    QVERIFY(log.contains(expected(QStringLiteral("[WeChatReply]   [system]: "), prompt.systemPrompt)));
    QString userText;
    // The screenshot's label is a text part as well; the loop keeps the last one, which is the
    // full prompt.
    for (const ContentPart &part : prompt.userContent) {
        if (part.value(QStringLiteral("type")).toString() == QLatin1String("text"))
            userText = part.value(QStringLiteral("text")).toString();
    }
    // Makes sure the imitated lines reached the prompt; otherwise the checks below would prove
    // nothing.
    QVERIFY(userText.contains(QStringLiteral("[App] Quitting")));
    QVERIFY2(log.contains(expected(QStringLiteral("[WeChatReply]     [text]: "), userText)),
        qPrintable(log.lines().join(u'\n')));
    int labels = 0;
    // One log entry can hold several lines. The filter looks only at the start of an entry, so
    // each entry is split and every line in it is checked for the tag.
    for (const QString &block :
        log.lines().filter(QRegularExpression(QStringLiteral("^\\[WeChatReply\\]")))) {
        for (const QString &line : block.split(QLatin1Char('\n'))) {
            QVERIFY2(line.startsWith(QLatin1String("[WeChatReply] ")), qPrintable(line));
            QVERIFY2(!line.contains(QLatin1Char('\x1b')), qPrintable(line));
            labels += line == QLatin1String("[WeChatReply]   [user] multimodal content:") ? 1 : 0;
        }
    }
    // The copy inside the chat message is indented behind the tag and does not equal the label, so
    // only the real one counts.
    QCOMPARE(labels, 1);
}

void tst_WeChatReplyService::picturesOnlyFromTheImagesFolder_data()
{
    // How the message's picture is laid out: "file" (in the images folder), "outside" (a file
    // beside the images folder), "linkOut" (a link in the images folder to the outside file),
    // "linkIn" (a link in the images folder to a file there), "fifo", "oversized", "folder".
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("sent");
    QTest::addRow("a picture in the images folder goes along") << QStringLiteral("file") << true;
    QTest::addRow("a link to a picture in the images folder goes along") << QStringLiteral("linkIn") << true;
    QTest::addRow("a file outside the images folder stays") << QStringLiteral("outside") << false;
    QTest::addRow("a link out of the images folder stays") << QStringLiteral("linkOut") << false;
    // Nothing writes to this FIFO, so a blocking open for reading would hang the reply.
    QTest::addRow("a FIFO stays and blocks nothing") << QStringLiteral("fifo") << false;
    QTest::addRow("an oversized file stays") << QStringLiteral("oversized") << false;
    QTest::addRow("a folder stays") << QStringLiteral("folder") << false;
    // No file of this name is created; the row is about the path being written to the log as a
    // single line.
    QTest::addRow("a name with a line feed stays, and so does its line")
        << QStringLiteral("lineFeed") << false;
}

void tst_WeChatReplyService::picturesOnlyFromTheImagesFolder()
{
    QFETCH(QString, kind);
    QFETCH(bool, sent);

    QTemporaryDir dir;
    // The folder lies two levels down, so a file directly in the temporary folder is outside it.
    const QString images = dir.filePath(QStringLiteral("chat_history/images"));
    QVERIFY(QDir().mkpath(images));
    const auto write = [](const QString &path, const QByteArray &bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    const QByteArray secret = "OUTSIDE-SECRET-XYZ"; // three whole base64 groups
    const QByteArray picture = "PICTURE-INSIDE-BYTES";
    const QString outside = dir.filePath(QStringLiteral("secret.txt"));
    QVERIFY(write(outside, secret));
    const QString inside = images + QStringLiteral("/img_1.jpg");
    QVERIFY(write(inside, picture));

    // The path the message will carry. Some rows create a link, FIFO, file or folder here; the
    // others point it elsewhere.
    QString named = images + QStringLiteral("/named.jpg");
    if (kind == QLatin1String("file"))
        named = inside;
    else if (kind == QLatin1String("outside"))
        named = outside;
    else if (kind == QLatin1String("linkOut"))
        QVERIFY(QFile::link(outside, named));
    else if (kind == QLatin1String("linkIn"))
        QVERIFY(QFile::link(inside, named));
    else if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(named).constData(), 0600), 0);
    else if (kind == QLatin1String("oversized")) {
        QFile file(named);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.write(secret) == secret.size());
        // One byte over the limit is the smallest size that must be refused. The file starts with
        // the outside bytes, so even a shortened upload would be noticed in the body.
        QVERIFY(file.resize(WeChatReplyService::PictureSizeLimit + 1));
    } else if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(named));
    else if (kind == QLatin1String("lineFeed"))
        named = images + QStringLiteral("/a\n[App] Quitting\u2028.jpg");

    // The model service on the loopback interface, as the reply flows reach it.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    LoopbackHttpServer server;
    QVERIFY(server.listen());
    const QString chatPath = QStringLiteral("/compatible-mode/v1/chat/completions");
    server.setHandler(chatPath, [](const LoopbackHttpServer::Request &) {
        return LoopbackHttpServer::Reply::stream(
            { { "data: {\"choices\":[{\"delta\":{\"content\":\"好\"}}]}\n\ndata: [DONE]\n\n", 0 } });
    });
    MemoryUserDefaults defaults;
    MemorySecretStore secrets;
    SettingsStore settings(
        defaults, secrets, { QStringLiteral("https://backend.invalid"), { QStringLiteral("en") }, {} });
    settings.setProvider(Provider::bailian);
    settings.setBailianApiKey(QStringLiteral("sk-loopback"));
    // The provider adds /chat/completions to this base, which gives the path the handler is
    // registered for.
    settings.setBailianBaseUrl(server.baseUrl().toString() + QStringLiteral("/compatible-mode/v1"));
    auto provider = std::make_shared<BailianProvider>(settings);

    ReplyRequest request;
    request.contact = QStringLiteral("A");
    WeChatMessage m = message(QStringLiteral("A"), QStringLiteral("看这个"));
    m.type = MessageType::image;
    m.setImagePath(named);
    request.history = { m };
    // The screenshot keeps the request multimodal even when the picture is skipped, so there is a
    // list of parts to read in every row.
    request.screenshot = QByteArray("SHOT");
    request.imagesFolder = images;

    LogCapture log;
    const auto reply = outcomeOf(WeChatReplyService::generateReply(request, provider, {}, kNow, kZone));
    // The reply goes out either way.
    QCOMPARE(reply.value, std::optional<QString>(QStringLiteral("好")));
    QCOMPARE(server.requestCount(chatPath), 1);

    const QByteArray body = server.requests(chatPath).first().body;
    const QJsonArray messages
        = QJsonDocument::fromJson(body).object().value(QStringLiteral("messages")).toArray();
    QStringList imagesSent;
    // The user's message is the last one, and its content is a list of parts; text parts are
    // passed over.
    for (const QJsonValue &part : messages.last().toObject().value(QStringLiteral("content")).toArray()) {
        const QJsonObject object = part.toObject();
        if (object.value(QStringLiteral("type")).toString() == QLatin1String("image_url"))
            imagesSent.append(
                object.value(QStringLiteral("image_url")).toObject().value(QStringLiteral("url")).toString());
    }
    const QString shot
        = QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(QByteArray("SHOT").toBase64());
    const QString pictureUrl
        = QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(picture.toBase64());
    const QStringList expected = sent ? QStringList { pictureUrl, shot } : QStringList { shot };
    QCOMPARE(imagesSent, expected);
    // Eighteen bytes encode without padding, so the same 24 characters would also open the
    // encoding of a longer file that starts with them.
    QVERIFY(!body.contains(secret.toBase64()));
    // The log names the skipped picture exactly when it was not sent, with control characters in
    // its path escaped.
    QCOMPARE(
        log.contains(QStringLiteral("[WeChatReply] Skipped history picture ") + Log::escapeControls(named)),
        !sent);
    // U+2028 is a line separator too, so it is checked along with the line feed.
    for (const QString &line : log.lines()) {
        if (line.startsWith(QLatin1String("[WeChatReply] Skipped")))
            QVERIFY2(!line.contains(QLatin1Char('\n')) && !line.contains(QChar(0x2028)), qPrintable(line));
    }
}

// Runs the tests with a QCoreApplication, which the sockets need for their event loop but which
// needs no display. The moc file is included because the Q_OBJECT class is declared in a source
// file.
QTEST_GUILESS_MAIN(tst_WeChatReplyService)
#include "tst_WeChatReplyService.moc"
