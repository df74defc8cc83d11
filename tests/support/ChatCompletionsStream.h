#pragma once

#include "LoopbackHttpServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

// Replies of a streamed chat-completions service (the Alibaba Cloud endpoints, the router and
// the built-in proxy share the dialect): "data: " lines with choices[0].delta.content, ended
// by "data: [DONE]".
namespace ChatCompletionsStream {

inline QByteArray deltaLine(const QString &content)
{
    const QJsonObject object { { QStringLiteral("choices"),
        QJsonArray { QJsonObject {
            { QStringLiteral("delta"), QJsonObject { { QStringLiteral("content"), content } } } } } } };
    return "data: " + QJsonDocument(object).toJson(QJsonDocument::Compact) + "\n\n";
}

// The deltas, each in its own chunk `delayMs` apart, then the end line.
inline LoopbackHttpServer::Reply reply(const QStringList &deltas, int delayMs = 0)
{
    QList<LoopbackHttpServer::Chunk> chunks;
    for (const QString &delta : deltas)
        chunks.append({ deltaLine(delta), delayMs });
    chunks.append({ QByteArray("data: [DONE]\n\n"), delayMs });
    return LoopbackHttpServer::Reply::stream(chunks);
}

// The deltas, then the connection dropped before the end line. The reply declares the length
// of the whole body, end line included, so the cut shows on the wire: a client cannot take the
// bytes it got for a complete reply (as it may where a chunked reply stops between two chunks).
inline LoopbackHttpServer::Reply cutOff(const QStringList &deltas)
{
    LoopbackHttpServer::Reply reply = ChatCompletionsStream::reply(deltas);
    qint64 whole = 0;
    for (const LoopbackHttpServer::Chunk &chunk : std::as_const(reply.chunks))
        whole += chunk.data.size();
    reply.chunks.removeLast();
    reply.framing = LoopbackHttpServer::Framing::ContentLength;
    reply.contentLength = whole;
    reply.ending = LoopbackHttpServer::Ending::Drop;
    return reply;
}

// The "messages" of a request body.
inline QJsonArray messages(const LoopbackHttpServer::Request &request)
{
    return request.json().value(QStringLiteral("messages")).toArray();
}

} // namespace ChatCompletionsStream
