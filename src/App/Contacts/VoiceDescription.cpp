/*
 * Builds the system prompt that asks for four JSON fields and turns the model's answer into chat
 * settings; the key names in the prompt and in the parser must stay the same.
 */
#include "App/Contacts/VoiceDescription.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace VoiceDescription {

QString extractionPrompt()
{
    return QStringLiteral(
        "你是一个信息提取助手。用户会用一段话描述一个聊天场景，请从中提取以下四个字段，以JSON格式返回：\n"
        "- chatGoal: 聊天目标（想达成什么）\n"
        "- otherPersonInfo: 对方信息（对方是谁、什么关系）\n"
        "- myPersona: 我的人设（想展现什么形象）\n"
        "- customNotes: 补充说明（其他注意事项）\n"
        "\n"
        "如果某个字段从描述中无法推断，就填写空字符串。\n"
        "只返回JSON，不要其他内容。示例格式：\n"
        "{\"chatGoal\":\"维护关系\",\"otherPersonInfo\":\"大学同学，关系不错\",\"myPersona\":\"热情开朗\","
        "\"customNotes\":\"想约他周末打球\"}");
}

namespace {

// One value that is not a string, as in {"chatGoal":1}, rejects the whole object; an empty object
// passes.
std::optional<QJsonObject> objectOfTexts(const QString &text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString())
            return std::nullopt;
    }
    return object;
}

} // namespace

ChatSettings parseExtraction(const QString &reply, const QString &description)
{
    std::optional<QJsonObject> object = objectOfTexts(reply);
    // Fences are stripped only after the reply fails as it came, so backticks inside the texts of
    // a valid object survive.
    if (!object) {
        QString unfenced = reply;
        // The longer marker goes first: removing the bare one before it would leave "json" ahead
        // of the object and fail the parse.
        unfenced.remove(QStringLiteral("```json"));
        unfenced.remove(QStringLiteral("```"));
        object = objectOfTexts(unfenced.trimmed());
    }
    if (!object)
        return ChatSettings { QString(), QString(), QString(), description };
    // A missing key gives an empty text, and extra keys are ignored.
    return ChatSettings { object->value(QStringLiteral("chatGoal")).toString(),
        object->value(QStringLiteral("otherPersonInfo")).toString(),
        object->value(QStringLiteral("myPersona")).toString(),
        object->value(QStringLiteral("customNotes")).toString() };
}

} // namespace VoiceDescription
