/*
 * Builds the two prompts sent with a chat screenshot and turns the model's JSON answer into an
 * ExtractedChat or an IdentifiedChatContext. Each coroutine composes its prompt, awaits the
 * provider, logs the exchange and hands the answer to its parser, which removes a code fence
 * before decoding. The full reading checks the answer's overall shape first, then reads message by
 * message and has the pictures cut out through the context's cropAndSave. The parsers throw when
 * the answer is unusable, and that error reaches whoever awaits the coroutine.
 */
#include "VisionService.h"

#include "Platform/Clock.h"
#include "Services/LLMError.h"
#include "Utils/Log.h"
#include "Utils/PeerLog.h"
#include "Utils/TextUtils.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include <cmath>

namespace {
const Logger logger(u"VisionService");

const QString kParseFailure = QStringLiteral("Failed to parse vision model response");

// Joins the parts with newlines between them and none at the end, so the prompt heads stop right
// after their last colon and the application's name continues that line. Neighbouring literals
// without a comma form one part; a stray or missing comma changes the line breaks the model sees.
QString lines(std::initializer_list<const char16_t *> parts)
{
    QStringList list;
    for (const char16_t *part : parts)
        list.append(QString::fromUtf16(part));
    return list.join(QLatin1Char('\n'));
}

const QString &extractionHead()
{
    static const QString text = lines({
        u"你是聊天窗口截图解析器。请仔细分析这张截图，提取当前可见聊天信息，并以严格 JSON 输出：",
        u"{\"contact\":\"聊天名称\",\"my_identity\":\"当前用户身份，无法确认则留空\",\"messages\":[{\"type\":"
        u"\"text|image|emoji\",\"content\":\"消息内容\",\"time\":\"时间\",\"bbox\":[x1,y1,x2,y2],\"sender\":"
        u"\"发送者\"}]}",
        u"",
        u"当前应用：",
    });
    return text;
}

const QString &extractionRules()
{
    // The two empty parts put "\n\n" before the heading, which separates the rules from the
    // understanding text inserted ahead of them.
    static const QString text = lines({
        u"",
        u"",
        u"规则：",
        u"- "
        u"只解析聊天窗口里的对话内容，不要把侧边栏会话列表、导航栏、输入框占位文字、按钮、模型设置或系统状态"
        u"当成聊天消息",
        u"- contact：从当前聊天窗口顶部标题栏获取名称，如果是群聊去掉末尾的括号数字如\"(206)\"",
        u"- "
        u"my_"
        u"identity：尽量根据应用识别规则判断当前登录用户是谁；可以确认时填当前用户昵称或\"me\"，不能确认时填"
        u"空字符串",
        u"- "
        u"sender字段：优先遵循应用识别规则。只有能确认是当前用户本人发送的消息才标为\"me\"；其他消息填对方或"
        u"群成员昵称",
        u"- type字段：必须填写，取值为 \"text\"（文字消息）、\"image\"（图片消息）、\"emoji\"（表情包）",
        u"- 只提取截图中真实可见的消息，消息按时间从旧到新排列，最底部消息通常最新",
        u"- 看不到时间戳则time留空字符串",
        u"- type为text时：content填文字内容",
        u"- "
        u"type为image时：content填图片的简要描述，bbox字段必须填写，值为图片在截图中的位置坐标[x1,y1,x2,y2]"
        u"，取值范围0-1000（相对于整张截图的归一化坐标）",
        u"- type为emoji时：content填表情的简要描述",
        u"- "
        u"引用/"
        u"回复消息：聊天软件中引用他人消息时，会在气泡内顶部显示一条灰色小字引用。这种引用和主消息属于同一条"
        u"消息，不要拆分成两条。content格式为\"[引用 原发送者: 原内容] 回复内容\"",
        u"- 忽略语音、系统消息",
        u"- 注意去重：如果有明显重复的消息（相同发送者和内容），只保留一条",
        u"- 图片消息归属的时候需要考虑bbox的位置，不要把图片归属到错误的发送者身上",
        u"- 如果有输入框中已输入但尚未发送的文字，不要当作对方消息；可忽略",
        u"- 只输出 JSON，不要 Markdown 代码块，不要解释，不要任何其他内容",
    });
    return text;
}

const QString &identificationHead()
{
    static const QString text = lines({
        u"这是一张聊天窗口截图。提取当前打开的聊天名称和当前用户身份，以严格 JSON "
        u"输出：{\"contact\":\"名称\",\"my_identity\":\"当前用户身份，无法确认则留空\"}",
        u"当前应用：",
    });
    return text;
}

const QString &identificationRules()
{
    static const QString text = lines({
        u"",
        u"",
        u"规则：",
        u"- 如果是群聊，去掉末尾的括号数字，如\"群名 (206)\" → \"群名\"",
        u"- 不要读取左侧会话列表里的名称",
        u"- my_identity 尽量从当前账号信息、自己发送的消息标识、头像或昵称判断；不能确认时填空字符串",
        u"- 只输出 JSON，不要 Markdown 代码块，不要任何其他内容",
    });
    return text;
}

// Gives "Name（bundle id）", or the bare name when there is no bundle id.
QString appLine(const ChatAppTemplate &appTemplate, const QString &appBundleID, const QString &appDisplayName)
{
    QString line = VisionService::displayName(appTemplate, appDisplayName);
    if (!appBundleID.isEmpty())
        line += QStringLiteral("（") + appBundleID + QStringLiteral("）");
    return line;
}

// Every line of the text behind the box prefix.
std::optional<QString> stringMember(const QJsonObject &object, const QString &name)
{
    // A number, a null or an object counts as missing here; nothing is converted to text.
    const QJsonValue value = object.value(name);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<QString> identityOf(const QJsonObject &object)
{
    const auto raw = stringMember(object, QStringLiteral("my_identity"));
    if (!raw)
        return std::nullopt;
    // The prompts ask for an empty string when the identity can't be confirmed, so a blank answer
    // means none rather than an identity without a name.
    const QString trimmed = Text::trimmed(*raw);
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

// Four numbers, fractions cut toward zero; none when the value is anything else.
std::optional<QList<qint64>> boxOf(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray array = value.toArray();
    if (array.size() != 4)
        return std::nullopt;
    QList<qint64> box;
    for (const QJsonValue &number : array) {
        if (!number.isDouble())
            return std::nullopt;
        // Cuts 12.9 to 12 and -12.9 to -12. The range is not checked against the 0-1000 scale
        // here.
        const double truncated = std::trunc(number.toDouble());
        // Converting a double outside the range of qint64 is undefined, so the limits come first.
        // The upper test is >= because 2^63 itself no longer fits, while -2^63 still does.
        if (!std::isfinite(truncated) || truncated >= 9223372036854775808.0
            || truncated < -9223372036854775808.0)
            return std::nullopt;
        box.append(qint64(truncated));
    }
    return box;
}

// Text for the log line about a picture's box; it shows what the model sent before boxOf() accepts
// or rejects it.
QString describe(const QJsonValue &value)
{
    if (value.isUndefined())
        return QStringLiteral("nil");
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    return value.toVariant().toString();
}

std::optional<QJsonObject> parseObject(const QString &answer)
{
    QJsonParseError error {};
    const QJsonDocument document
        = QJsonDocument::fromJson(VisionService::cleanAnswer(answer).toUtf8(), &error);
    // Valid JSON that is an array at the top level is refused as well, since both readings look up
    // named members.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}
} // namespace

namespace VisionErrors {
Error invalidIdentificationResponse()
{
    return Error(Error::Domain::Vision, InvalidIdentificationResponse,
        QStringLiteral("Failed to parse contact identification response"));
}
} // namespace VisionErrors

namespace VisionService {

QString displayName(const ChatAppTemplate &appTemplate, const QString &appDisplayName)
{
    return appDisplayName.isEmpty() ? appTemplate.displayName : appDisplayName;
}

QString extractionPrompt(
    const ChatAppTemplate &appTemplate, const QString &appBundleID, const QString &appDisplayName)
{
    // The order is instruction, application line, recognition rules from the template, then the
    // general rules. The head has to come directly before appLine(), which completes its last
    // line.
    return extractionHead() + appLine(appTemplate, appBundleID, appDisplayName)
        + QStringLiteral("\n应用识别规则：\n") + appTemplate.understandingPrompt + extractionRules();
}

QString identificationPrompt(
    const ChatAppTemplate &appTemplate, const QString &appBundleID, const QString &appDisplayName)
{
    return identificationHead() + appLine(appTemplate, appBundleID, appDisplayName)
        + QStringLiteral("\n应用识别规则：\n") + appTemplate.understandingPrompt + identificationRules();
}

QString cleanAnswer(const QString &answer)
{
    static const QString fence = QStringLiteral("```");
    QString text = Text::trimmed(answer);
    // The opening fence goes together with the rest of its line, so a language tag disappears too:
    // "```json\n{}\n```" becomes "{}\n```", then "{}\n" without the closing fence, and "{}" after
    // trimming.
    if (text.startsWith(fence)) {
        const qsizetype newline = text.indexOf(QLatin1Char('\n'));
        if (newline >= 0)
            text = text.mid(newline + 1);
    }
    if (text.endsWith(fence))
        text.chop(3);
    return Text::trimmed(text);
}

QString stripMemberCount(const QString &contact)
{
    // Anchored at the end, so a single group is removed: "Team (2) (15)" becomes "Team (2)".
    // Parentheses without digits inside, as in "Team (new)", stay part of the name.
    static const QRegularExpression count(QStringLiteral("\\s*\\(\\d+\\)$"));
    const QRegularExpressionMatch match = count.match(contact);
    return match.hasMatch() ? contact.left(match.capturedStart()) : contact;
}

// Works in two stages. The contact, the messages array and the kind of each element are checked
// first, and a failure there rejects the whole answer; after that, a defect inside one message
// costs no more than that message or its picture.
ExtractedChat parseResponse(const QString &answer, const QByteArray &screenshot, const QString &appBundleID,
    const QString &appDisplayName, const Context &context)
{
    const auto fail = [&]() -> Error {
        logger(QStringLiteral("Failed to parse response: ") + answer.left(500));
        return LLMError::networkError(kParseFailure);
    };
    const auto object = parseObject(answer);
    if (!object)
        throw fail();
    const auto contact = stringMember(*object, QStringLiteral("contact"));
    const QJsonValue messagesValue = object->value(QStringLiteral("messages"));
    if (!contact || !messagesValue.isArray())
        throw fail();
    const QJsonArray elements = messagesValue.toArray();
    // Checked for the whole array before the loop below cuts out pictures, so a rejected answer
    // leaves no image files behind.
    for (const QJsonValue &element : elements)
        if (!element.isObject())
            throw fail();

    ExtractedChat chat;
    chat.contact = stripMemberCount(*contact);
    chat.myIdentity = identityOf(*object);
    chat.appBundleID = appBundleID;
    chat.appDisplayName = appDisplayName;
    // Taken once, so all messages of one answer share their capture time and the pictures share
    // the timestamp in their names. Without a clock in the context the system time is used.
    const QDateTime now = context.clock ? context.clock->now() : QDateTime::currentDateTimeUtc();
    const QString timestamp = now.toLocalTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));

    for (qsizetype i = 0; i < elements.size(); ++i) {
        const QJsonObject e = elements[i].toObject();
        const auto sender = stringMember(e, QStringLiteral("sender"));
        const auto content = stringMember(e, QStringLiteral("content"));
        // A message without a sender or content text is dropped, but i still counts it. The
        // numbers in log lines and file names are therefore positions in the model's answer, not
        // indexes into chat.messages.
        if (!sender || !content)
            continue;
        const QString time = stringMember(e, QStringLiteral("time")).value_or(QString());
        const QString typeText = stringMember(e, QStringLiteral("type")).value_or(QStringLiteral("text"));
        // A missing type and one that is not in the table are both read as text, so the message is
        // kept even when the model invents a type.
        const MessageType type = MessageTypes::fromRawValue(typeText).value_or(MessageType::text);
        WeChatMessage message = WeChatMessage::make(*sender, *content, time, type, now);
        if (type == MessageType::image) {
            const QJsonValue raw = e.value(QStringLiteral("bbox"));
            logger(QStringLiteral("Message %1 type=image, bbox raw=%2").arg(i).arg(describe(raw)));
            const auto box = boxOf(raw);
            // From here on a bad box, an unset cropAndSave or a failed crop leaves the message in
            // the list, just without an image path.
            if (!box) {
                logger(QStringLiteral("No valid bbox for image message %1").arg(i));
            } else {
                logger(QStringLiteral("Cropping image with bbox=[%1, %2, %3, %4]")
                           .arg((*box)[0])
                           .arg((*box)[1])
                           .arg((*box)[2])
                           .arg((*box)[3]));
                // The index keeps pictures of the same answer apart: the fourth element captured
                // at 08:00:00 local time on 2025-03-01 becomes "img_20250301_080000_3.jpg".
                const QString name = QStringLiteral("img_%1_%2.jpg").arg(timestamp).arg(i);
                const std::optional<QString> path
                    = context.cropAndSave ? context.cropAndSave(screenshot, *box, name) : std::nullopt;
                if (path) {
                    logger(QStringLiteral("Cropped image saved: ") + *path);
                    message.setImagePath(path);
                } else {
                    logger(QStringLiteral("Failed to crop image for message %1").arg(i));
                }
            }
        }
        chat.messages.append(message);
    }
    return chat;
}

IdentifiedChatContext parseIdentification(const QString &answer)
{
    const auto object = parseObject(answer);
    if (!object) {
        logger(QStringLiteral("Failed to parse Quick ID response: ") + answer.left(500));
        throw VisionErrors::invalidIdentificationResponse();
    }
    IdentifiedChatContext context;
    // Trimmed before the count is removed, because the pattern needs the closing parenthesis at
    // the very end: "Team (5)  " would otherwise keep its "(5)".
    context.contact = stripMemberCount(
        Text::trimmed(stringMember(*object, QStringLiteral("contact")).value_or(QString())));
    context.myIdentity = identityOf(*object);
    return context;
}

// The parameters are taken by value so that they live in the coroutine's frame; references could
// dangle once co_await suspends and the caller moves on. An error thrown by the provider is not
// caught here.
QCoro::Task<ExtractedChat> extractMessages(QByteArray screenshot, ChatAppTemplate appTemplate,
    QString appBundleID, QString appDisplayName, ProviderPtr provider, Context context, ChunkHandler onChunk,
    CancelToken token)
{
    // The resolved name goes into the result too, so appDisplayName holds the template's name when
    // the caller gave none.
    const QString name = displayName(appTemplate, appDisplayName);
    const QString prompt = extractionPrompt(appTemplate, appBundleID, appDisplayName);
    Log::writeLine(QStringLiteral("[VisionService] ╔══════════ REQUEST (1/2: Extract) ══════════\n"
                                  "[VisionService] ║ Model : ")
        + Log::escapeControls(context.model) + QStringLiteral("\n[VisionService] ║ Image : ")
        + QString::number(screenshot.size() / 1024) + QStringLiteral(" KB\n[VisionService] ║ Prompt:\n")
        + Log::textLines(prompt, u"[VisionService] ║  ")
        + QStringLiteral("\n[VisionService] ╚═════════════════════════════════════════════"));
    // Named arguments only: GCC 12 destroys a temporary in a co_await expression twice.
    const ChunkHandler handler = onChunk ? onChunk : ChunkHandler([](const QString &) {});
    const std::optional<QString> model = context.model;
    const QString answer = co_await provider->chatWithImage(screenshot, prompt, model, handler, token);
    Log::writeLine(
        QStringLiteral("[VisionService] ╔══════════ RESPONSE (1/2: Extract) ══════════\n[VisionService] ║\n")
        + Log::textLines(answer, u"[VisionService] ║  ")
        + QStringLiteral(
            "\n[VisionService] ║\n[VisionService] ╚══════════════════════════════════════════════"));
    co_return parseResponse(answer, screenshot, appBundleID, name, context);
}

// Follows the same path as extractMessages() but cuts out no pictures and throws away partial
// output; the complete answer is parsed once it has arrived.
QCoro::Task<IdentifiedChatContext> identifyContact(QByteArray screenshot, ChatAppTemplate appTemplate,
    QString appBundleID, QString appDisplayName, ProviderPtr provider, Context context, CancelToken token)
{
    const QString prompt = identificationPrompt(appTemplate, appBundleID, appDisplayName);
    logger(QStringLiteral("Quick ID model=%1, image=%2KB").arg(context.model).arg(screenshot.size() / 1024));
    const ChunkHandler ignore = [](const QString &) {};
    const std::optional<QString> model = context.model;
    const QString answer = co_await provider->chatWithImage(screenshot, prompt, model, ignore, token);
    logger(QStringLiteral("Quick ID response: ") + answer);
    co_return parseIdentification(answer);
}

} // namespace VisionService
