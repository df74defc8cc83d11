/*
 * Turns a reply session into a JSON object and back. toJson() writes the keys that decodeSession()
 * reads, so a key renamed or added on one side needs the same change on the other. Decoding
 * reports trouble by exception inside ModelCodec, and fromJson() is the border where that becomes
 * an empty result with an optional error text.
 */
#include "ReplySession.h"

namespace {

// Fields are read one after another, and the first DecodeError ends the work, so a half-filled
// session is not handed out.
ReplySession decodeSession(const QJsonValue &json)
{
    using namespace ModelCodec;
    const QJsonObject o = asObject(json, QStringLiteral("session"));
    ReplySession s;
    s.id = requiredUuid(o, QStringLiteral("id"));
    s.timestamp = requiredTime(o, QStringLiteral("timestamp"));
    s.contactName = requiredString(o, QStringLiteral("contactName"));
    s.conversationKey = lenientString(o, QStringLiteral("conversationKey"));
    s.displaySubtitle = lenientString(o, QStringLiteral("displaySubtitle"));
    s.targetItemID = optionalString(o, QStringLiteral("targetItemID"));
    s.contextItems = decodeItems(lenientArray(o, QStringLiteral("contextItems")));
    s.thumbnailData = optionalBytes(o, QStringLiteral("thumbnailData"));
    s.screenshotPath = optionalString(o, QStringLiteral("screenshotPath"));
    s.chatHistory = decodeMessages(requiredArray(o, QStringLiteral("chatHistory")));
    s.instruction = optionalString(o, QStringLiteral("instruction"));
    s.reply = requiredString(o, QStringLiteral("reply"));
    s.visionSummary = requiredString(o, QStringLiteral("visionSummary"));
    return s;
}

} // namespace

QJsonObject ReplySession::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), ModelCodec::encodeUuid(id));
    o.insert(QStringLiteral("timestamp"), ModelCodec::encodeTime(timestamp));
    o.insert(QStringLiteral("contactName"), contactName);
    o.insert(QStringLiteral("conversationKey"), conversationKey);
    o.insert(QStringLiteral("displaySubtitle"), displaySubtitle);
    // An absent optional gets no key at all, which keeps "absent" apart from an empty string.
    if (targetItemID)
        o.insert(QStringLiteral("targetItemID"), *targetItemID);
    o.insert(QStringLiteral("contextItems"), ModelCodec::encodeItems(contextItems));
    // JSON has no binary type, so the JPEG bytes travel as Base64 text, four characters for every
    // three bytes.
    if (thumbnailData)
        o.insert(QStringLiteral("thumbnailData"), QString::fromLatin1(thumbnailData->toBase64()));
    if (screenshotPath)
        o.insert(QStringLiteral("screenshotPath"), *screenshotPath);
    o.insert(QStringLiteral("chatHistory"), ModelCodec::encodeMessages(chatHistory));
    if (instruction)
        o.insert(QStringLiteral("instruction"), *instruction);
    o.insert(QStringLiteral("reply"), reply);
    o.insert(QStringLiteral("visionSummary"), visionSummary);
    return o;
}

std::optional<ReplySession> ReplySession::fromJson(const QJsonValue &json, QString *error)
{
    // Only DecodeError is turned into a result here; another exception would pass through to the
    // caller.
    try {
        return decodeSession(json);
    } catch (const ModelCodec::DecodeError &e) {
        // Callers that do not want the reason may pass null.
        if (error)
            *error = e.description;
        return std::nullopt;
    }
}
