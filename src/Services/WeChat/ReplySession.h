#pragma once

#include "Services/WeChat/WeChatModels.h"

// One drafted reply: who it was for, what it was made from and what came out. The fixed
// fields are set when the reply flow starts and never change.
struct ReplySession
{
    QUuid id;
    QDateTime timestamp;
    // Empty while the contact has not been identified.
    QString contactName;
    QString conversationKey;
    QString displaySubtitle;
    std::optional<QString> targetItemID;
    QList<ConversationItem> contextItems;
    // JPEG thumbnail of the captured window.
    std::optional<QByteArray> thumbnailData;
    std::optional<QString> screenshotPath;
    QList<WeChatMessage> chatHistory;
    // The spoken instruction of an instruction reply.
    std::optional<QString> instruction;
    QString reply;
    QString visionSummary;

    QJsonObject toJson() const;
    static std::optional<ReplySession> fromJson(const QJsonValue &json, QString *error = nullptr);
};
