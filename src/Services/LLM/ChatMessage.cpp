/*
 * Turns messages and content parts into JSON objects, keeping no state. The role names live only
 * in rawValue, which toJson and roleFromRawValue both use, so the written and the recognised names
 * cannot drift apart.
 */
#include "ChatMessage.h"

QString ChatMessage::rawValue(Role role)
{
    switch (role) {
    case Role::system:
        return QStringLiteral("system");
    case Role::user:
        return QStringLiteral("user");
    case Role::assistant:
        return QStringLiteral("assistant");
    }
    return {};
}

std::optional<ChatMessage::Role> ChatMessage::roleFromRawValue(const QString &raw)
{
    // A role added to the enum must join this list too, or its name would be written but not
    // recognised.
    for (Role role : { Role::system, Role::user, Role::assistant }) {
        if (raw == rawValue(role))
            return role;
    }
    return std::nullopt;
}

QJsonObject ChatMessage::toJson() const
{
    return QJsonObject { { QStringLiteral("role"), rawValue(role) }, { QStringLiteral("content"), content } };
}

namespace ContentParts {

ContentPart text(const QString &text)
{
    return ContentPart { { QStringLiteral("type"), QStringLiteral("text") },
        { QStringLiteral("text"), text } };
}

ContentPart imageUrl(const QString &url)
{
    return ContentPart { { QStringLiteral("type"), QStringLiteral("image_url") },
        { QStringLiteral("image_url"), QJsonObject { { QStringLiteral("url"), url } } } };
}

ContentPart jpegImage(const QByteArray &bytes)
{
    // Base64 is plain ASCII, so the Latin-1 conversion loses nothing.
    return imageUrl(JpegDataUrlPrefix + QString::fromLatin1(bytes.toBase64()));
}

} // namespace ContentParts
