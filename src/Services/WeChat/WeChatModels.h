#pragma once

#include "Core/SettingsTypes.h"
#include "Utils/SharedOptional.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QSharedData>
#include <QString>
#include <QUuid>

#include <optional>

// The records that describe a conversation the reply assistant works on, and their stored JSON
// form. Times are written in UTC with whole seconds; UUIDs in upper case; bytes as Base64; an
// absent optional member is left out. Decoding is strict except for the fields that explicitly
// fall back to a default; one bad nested record fails everything that contains it.

using StringMap = QMap<QString, QString>;

enum class MessageType { text, image, emoji };

namespace MessageTypes {
QString rawValue(MessageType type);
std::optional<MessageType> fromRawValue(const QString &raw);
} // namespace MessageTypes

enum class ConversationItemType { text, image, emoji, question, answer, post, video, comment, reply, system };

namespace ConversationItemTypes {
QString rawValue(ConversationItemType type);
std::optional<ConversationItemType> fromRawValue(const QString &raw);
QList<ConversationItemType> allCases();
} // namespace ConversationItemTypes

// One chat message. id, sender, content, time, type and capturedAt are fixed once it exists.
struct WeChatMessage
{
    QUuid id;
    // "me" for the user's own messages, otherwise the sender's name as read.
    QString sender;
    QString content;
    // As shown in the chat window; free text, may be empty.
    QString time;
    MessageType type = MessageType::text;
    QDateTime capturedAt;

    // The fields most messages leave absent or empty. They live in one block that copies of a
    // message share (a contact of thousands of messages holds one pointer per message for all
    // five) and that a change copies first.
    const std::optional<QString> &externalId() const { return extras().externalId; }
    const std::optional<QString> &parentId() const { return extras().parentId; }
    const std::optional<QString> &imagePath() const { return extras().imagePath; }
    const std::optional<QString> &source() const { return extras().source; }
    const StringMap &metadata() const { return extras().metadata; }
    // Members this version does not know (a newer version's, another device's), written back as
    // they were read.
    const QJsonObject &unknownMembers() const { return extras().unknownMembers; }
    void setExternalId(const std::optional<QString> &value) { set(&Extras::externalId, value); }
    void setParentId(const std::optional<QString> &value) { set(&Extras::parentId, value); }
    void setImagePath(const std::optional<QString> &value) { set(&Extras::imagePath, value); }
    void setSource(const std::optional<QString> &value) { set(&Extras::source, value); }
    void setMetadata(const StringMap &value) { set(&Extras::metadata, value); }
    void setUnknownMembers(const QJsonObject &value) { set(&Extras::unknownMembers, value); }

    // A message read from the screen: fresh id, no origin fields, empty metadata.
    static WeChatMessage make(const QString &sender, const QString &content, const QString &time,
        MessageType type, const QDateTime &capturedAt);

    // The same message as far as the chat is concerned: sender, content and type.
    bool operator==(const WeChatMessage &other) const
    {
        return sender == other.sender && content == other.content && type == other.type;
    }

    QJsonObject toJson() const;
    static std::optional<WeChatMessage> fromJson(const QJsonValue &json, QString *error = nullptr);

private:
    struct Extras : QSharedData
    {
        std::optional<QString> externalId;
        std::optional<QString> parentId;
        std::optional<QString> imagePath;
        std::optional<QString> source;
        StringMap metadata;
        QJsonObject unknownMembers;
    };
    static const Extras &none();
    const Extras &extras() const { return m_extras ? *m_extras : none(); }
    template <typename T> void set(T Extras::*field, const T &value)
    {
        if (!m_extras) {
            if (value == T())
                return;
            m_extras = new Extras;
        }
        (*m_extras).*field = value;
    }

    // None until one of the fields above is given a value.
    QSharedDataPointer<Extras> m_extras;
};

// The records hold no pointers into themselves: lists move them as plain bytes when they grow.
Q_DECLARE_TYPEINFO(WeChatMessage, Q_RELOCATABLE_TYPE);

// One structured context item of a web conversation (post, answer, comment, ...).
struct ConversationItem
{
    // The item's identifier on the page.
    QString id;
    std::optional<QString> parentId;
    QString sender;
    std::optional<QString> senderRole;
    QString content;
    ConversationItemType type = ConversationItemType::text;
    QString source;
    std::optional<QString> createdAtText;
    QDateTime capturedAt;
    StringMap metadata;
    // Members this version does not know, written back as they were read; no part of equality.
    QJsonObject unknownMembers;

    bool operator==(const ConversationItem &other) const;

    QJsonObject toJson() const;
    static std::optional<ConversationItem> fromJson(const QJsonValue &json, QString *error = nullptr);
};

Q_DECLARE_TYPEINFO(ConversationItem, Q_RELOCATABLE_TYPE);

// The user's reply settings for one contact.
struct ChatSettings
{
    QString chatGoal;
    QString otherPersonInfo;
    QString myPersona;
    QString customNotes;
    // Members this version does not know, written back as they were read; no part of equality.
    QJsonObject unknownMembers;

    // The quick-fill presets; not stored.
    enum class Template { friendChat, workmate, date, client, family };

    // True when any text is non-empty; blanks count as filled.
    bool isConfigured() const
    {
        return !chatGoal.isEmpty() || !otherPersonInfo.isEmpty() || !myPersona.isEmpty()
            || !customNotes.isEmpty();
    }

    bool operator==(const ChatSettings &other) const
    {
        return chatGoal == other.chatGoal && otherPersonInfo == other.otherPersonInfo
            && myPersona == other.myPersona && customNotes == other.customNotes;
    }

    static QList<Template> allTemplates();
    static QString templateRawValue(Template preset);
    static std::optional<Template> templateFromRawValue(const QString &raw);
    // The key of the preset's caption in the UI text table ("templateFriendChat", ...).
    static QString templateLabelKey(Template preset);
    // The preset's caption in the current UI language (or the given one).
    static QString templateLabel(Template preset);
    static QString templateLabel(Template preset, AppLanguage language);
    // The preset's fixed texts, the same in every UI language.
    static ChatSettings templateSettings(Template preset);

    QJsonObject toJson() const;
    static std::optional<ChatSettings> fromJson(const QJsonValue &json, QString *error = nullptr);
};

// A message of a type this version does not know (a newer version's), kept as it was read and
// written back in its place: after `after` of the contact's messages. It is neither shown nor used.
struct KeptMessage
{
    qsizetype after = 0;
    QJsonObject json;

    bool operator==(const KeptMessage &other) const = default;
};

// One conversation: a partner or group in a desktop chat application, or a thread on a web page.
//
// The optional fields, which most contacts leave absent, take one pointer each: the chat store
// keeps every contact in memory for the whole run.
struct ChatContact
{
    QUuid id;
    // The key under which the contact is stored and found; may be empty.
    QString conversationKey;
    QString name;
    QString displaySubtitle;
    // Where the conversation was read (the site of a web conversation).
    QString source;
    SharedOptional<QString> targetItemID;
    QList<ConversationItem> contextItems;
    QString appName;
    QString appBundleID;
    SharedOptional<QString> myIdentity;
    QList<WeChatMessage> messages;
    QDateTime lastUpdated;
    SharedOptional<QByteArray> myAvatarData;
    SharedOptional<QByteArray> otherAvatarData;
    SharedOptional<ChatSettings> chatSettings;
    // What this version cannot use, written back as it was read: members it does not know, and
    // messages of a type it does not know (which `messages` leaves out).
    QJsonObject unknownMembers;
    QList<KeptMessage> keptMessages;

    QJsonObject toJson() const;
    static std::optional<ChatContact> fromJson(const QJsonValue &json, QString *error = nullptr);
};

Q_DECLARE_TYPEINFO(ChatContact, Q_RELOCATABLE_TYPE);

// Shared field codecs, used by every record stored next to these (reply sessions).
namespace ModelCodec {
QString encodeUuid(const QUuid &uuid);
QString encodeTime(const QDateTime &time);

// A decoding failure; carries a short description of what was wrong.
struct DecodeError
{
    QString description;
};

// Readers used inside decoders; they throw DecodeError. `lenient` readers take a missing member
// or null as the default, the `optional` ones as absent, the `required` ones fail.
QJsonValue requiredMember(const QJsonObject &object, const QString &name);
QString requiredString(const QJsonObject &object, const QString &name);
QString lenientString(const QJsonObject &object, const QString &name);
std::optional<QString> optionalString(const QJsonObject &object, const QString &name);
QUuid requiredUuid(const QJsonObject &object, const QString &name);
QDateTime requiredTime(const QJsonObject &object, const QString &name);
std::optional<QByteArray> optionalBytes(const QJsonObject &object, const QString &name);

// Plain readers that fail with none rather than a DecodeError. Base64 as optionalBytes() takes
// it; ids and times only in the form this program writes them ("0F8FAD5B-D9CB-469F-A165-
// 70867728950E", "2025-03-01T08:00:00Z"), where they mean what the full rules give.
std::optional<QByteArray> decodeBase64(const QString &text);
std::optional<QUuid> plainUuid(QLatin1StringView text);
std::optional<QDateTime> plainTime(QLatin1StringView text);

QJsonObject asObject(const QJsonValue &value, const QString &what);
QJsonArray requiredArray(const QJsonObject &object, const QString &name);
// Missing or null gives an empty array.
QJsonArray lenientArray(const QJsonObject &object, const QString &name);

WeChatMessage decodeMessage(const QJsonValue &json);
ConversationItem decodeItem(const QJsonValue &json);
ChatSettings decodeSettings(const QJsonValue &json);
ChatContact decodeContact(const QJsonValue &json);

QJsonArray encodeMessages(const QList<WeChatMessage> &messages);
QJsonArray encodeItems(const QList<ConversationItem> &items);
QList<WeChatMessage> decodeMessages(const QJsonArray &array);
QList<ConversationItem> decodeItems(const QJsonArray &array);
} // namespace ModelCodec
