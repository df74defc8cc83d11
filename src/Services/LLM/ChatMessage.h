#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// One message of a model conversation.
struct ChatMessage
{
    enum class Role { system, user, assistant };

    Role role = Role::user;
    QString content; // may be empty

    // "system", "user", "assistant".
    static QString rawValue(Role role);
    // Only the three raw values exactly (case-sensitive); anything else is no role.
    static std::optional<Role> roleFromRawValue(const QString &raw);

    // {"role": raw value, "content": text}, the form every client sends.
    QJsonObject toJson() const;

    bool operator==(const ChatMessage &other) const = default;
};

// A part of a multimodal user message: a JSON object with a "type" member.
using ContentPart = QJsonObject;

namespace ContentParts {

inline const QString JpegDataUrlPrefix = QStringLiteral("data:image/jpeg;base64,");

// {"type": "text", "text": text}
ContentPart text(const QString &text);
// {"type": "image_url", "image_url": {"url": url}}
ContentPart imageUrl(const QString &url);
// An image part with the bytes as a JPEG data URL (base64 without line breaks), whatever the
// bytes really hold.
ContentPart jpegImage(const QByteArray &bytes);

} // namespace ContentParts
