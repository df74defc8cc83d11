/*
 * Builds the message JSON of a request and picks the streamed text out of a reply, as functions
 * without state. The delta lookups check the type at each JSON level and give nullopt on a
 * mismatch, so a caller can pass over an unusual stream object instead of failing.
 */
#include "ChatWire.h"

namespace ChatWire {

QJsonArray messages(const QList<ChatMessage> &messages)
{
    QJsonArray wire;
    for (const ChatMessage &message : messages)
        wire.append(message.toJson());
    return wire;
}

QJsonObject systemMessage(const QString &content)
{
    return ChatMessage { ChatMessage::Role::system, content }.toJson();
}

QJsonObject userMessage(const QJsonArray &parts)
{
    // Built by hand because ChatMessage holds its content as a string and cannot carry a list of
    // parts.
    return QJsonObject { { QStringLiteral("role"), ChatMessage::rawValue(ChatMessage::Role::user) },
        { QStringLiteral("content"), parts } };
}

QJsonArray parts(const QList<ContentPart> &parts)
{
    QJsonArray wire;
    for (const ContentPart &part : parts)
        wire.append(part);
    return wire;
}

QString firstSystemPrompt(const QList<ChatMessage> &messages)
{
    for (const ChatMessage &message : messages) {
        // The first system message ends the search even when its content is empty.
        if (message.role == ChatMessage::Role::system)
            return message.content;
    }
    return {};
}

std::optional<QJsonObject> firstDelta(const QJsonObject &object)
{
    const QJsonValue choices = object.value(QLatin1String("choices"));
    if (!choices.isArray() || choices.toArray().isEmpty())
        return std::nullopt;
    const QJsonValue first = choices.toArray().first();
    if (!first.isObject())
        return std::nullopt;
    const QJsonValue delta = first.toObject().value(QLatin1String("delta"));
    if (!delta.isObject())
        return std::nullopt;
    return delta.toObject();
}

std::optional<QString> firstDeltaContent(const QJsonObject &object)
{
    const std::optional<QJsonObject> delta = firstDelta(object);
    if (!delta)
        return std::nullopt;
    const QJsonValue content = delta->value(QLatin1String("content"));
    // A null or list content gives nullopt, while an empty string comes back as an empty text.
    if (!content.isString())
        return std::nullopt;
    return content.toString();
}

} // namespace ChatWire
