#pragma once

#include "Services/LLM/ChatMessage.h"

#include <QJsonArray>
#include <QJsonObject>

// The JSON of chat-completion requests, shared by the clients. Kept out of the coroutines:
// GCC 12 miscompiles brace-initialiser lists inside coroutine bodies.
namespace ChatWire {

QJsonArray messages(const QList<ChatMessage> &messages);
QJsonObject systemMessage(const QString &content);
// A user message whose content is a list of parts.
QJsonObject userMessage(const QJsonArray &parts);
QJsonArray parts(const QList<ContentPart> &parts);
// The content of the first system message, empty when there is none.
QString firstSystemPrompt(const QList<ChatMessage> &messages);
// choices[0].delta of a stream object, when it has one.
std::optional<QJsonObject> firstDelta(const QJsonObject &object);
// choices[0].delta.content of a stream object, when it is a string.
std::optional<QString> firstDeltaContent(const QJsonObject &object);

} // namespace ChatWire
