#include "WeChatModels.h"

#include "Core/L.h"

#include "Utils/TextUtils.h"

#include <QRegularExpression>

#include <array>

namespace {

constexpr std::array<const char16_t *, 3> kMessageTypes = { u"text", u"image", u"emoji" };
constexpr std::array<const char16_t *, 10> kItemTypes = { u"text", u"image", u"emoji", u"question", u"answer",
    u"post", u"video", u"comment", u"reply", u"system" };
constexpr std::array<const char16_t *, 5> kTemplates
    = { u"friendChat", u"workmate", u"date", u"client", u"family" };

template <typename Enum, std::size_t N>
std::optional<Enum> fromTable(const std::array<const char16_t *, N> &table, const QString &raw)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (raw == QStringView(table[i]))
            return Enum(int(i));
    }
    return std::nullopt;
}

using ModelCodec::DecodeError;

[[noreturn]] void fail(const QString &description)
{
    throw DecodeError { description };
}

bool isMissing(const QJsonObject &object, const QString &name)
{
    const auto it = object.constFind(name);
    return it == object.constEnd() || it->isNull();
}

StringMap decodeStringMap(const QJsonValue &value, const QString &name)
{
    if (!value.isObject())
        fail(name + QStringLiteral(" is not an object"));
    StringMap map;
    const QJsonObject object = value.toObject();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!it->isString())
            fail(name + QStringLiteral(".") + it.key() + QStringLiteral(" is not a string"));
        map.insert(it.key(), it->toString());
    }
    return map;
}

QJsonObject encodeStringMap(const StringMap &map)
{
    QJsonObject object;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

void putOptional(QJsonObject &object, const QString &name, const std::optional<QString> &value)
{
    if (value)
        object.insert(name, *value);
}

void putOptional(QJsonObject &object, const QString &name, const std::optional<QByteArray> &value)
{
    if (value)
        object.insert(name, QString::fromLatin1(value->toBase64()));
}

template <typename T>
std::optional<T> catching(T (*decode)(const QJsonValue &), const QJsonValue &json, QString *error)
{
    try {
        return decode(json);
    } catch (const DecodeError &e) {
        if (error)
            *error = e.description;
        return std::nullopt;
    }
}

} // namespace

namespace MessageTypes {
QString rawValue(MessageType type)
{
    return QString::fromUtf16(kMessageTypes[std::size_t(type)]);
}
std::optional<MessageType> fromRawValue(const QString &raw)
{
    return fromTable<MessageType>(kMessageTypes, raw);
}
} // namespace MessageTypes

namespace ConversationItemTypes {
QString rawValue(ConversationItemType type)
{
    return QString::fromUtf16(kItemTypes[std::size_t(type)]);
}
std::optional<ConversationItemType> fromRawValue(const QString &raw)
{
    return fromTable<ConversationItemType>(kItemTypes, raw);
}
QList<ConversationItemType> allCases()
{
    QList<ConversationItemType> all;
    for (std::size_t i = 0; i < kItemTypes.size(); ++i)
        all.append(ConversationItemType(int(i)));
    return all;
}
} // namespace ConversationItemTypes

namespace ModelCodec {

QString encodeUuid(const QUuid &uuid)
{
    return Text::uuidString(uuid);
}

QString encodeTime(const QDateTime &time)
{
    return Text::formatIso8601(time);
}

QJsonValue requiredMember(const QJsonObject &object, const QString &name)
{
    const auto it = object.constFind(name);
    if (it == object.constEnd())
        fail(QStringLiteral("missing member ") + name);
    if (it->isNull())
        fail(QStringLiteral("member ") + name + QStringLiteral(" is null"));
    return *it;
}

QString requiredString(const QJsonObject &object, const QString &name)
{
    const QJsonValue value = requiredMember(object, name);
    if (!value.isString())
        fail(name + QStringLiteral(" is not a string"));
    return value.toString();
}

QString lenientString(const QJsonObject &object, const QString &name)
{
    if (isMissing(object, name))
        return QString();
    return requiredString(object, name);
}

std::optional<QString> optionalString(const QJsonObject &object, const QString &name)
{
    if (isMissing(object, name))
        return std::nullopt;
    return requiredString(object, name);
}

QUuid requiredUuid(const QJsonObject &object, const QString &name)
{
    static const QRegularExpression canonical(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    const QString text = requiredString(object, name);
    if (!canonical.match(text).hasMatch())
        fail(name + QStringLiteral(" is not a UUID"));
    return QUuid::fromString(text);
}

QDateTime requiredTime(const QJsonObject &object, const QString &name)
{
    const auto time = Text::parseIso8601(requiredString(object, name));
    if (!time)
        fail(name + QStringLiteral(" is not an ISO 8601 time"));
    return *time;
}

std::optional<QByteArray> optionalBytes(const QJsonObject &object, const QString &name)
{
    const auto text = optionalString(object, name);
    if (!text)
        return std::nullopt;
    const auto result
        = QByteArray::fromBase64Encoding(text->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // Non-Latin-1 characters would turn into '?' above, which the decoder rejects anyway.
    if (!result || text->size() % 4 != 0)
        fail(name + QStringLiteral(" is not Base64"));
    return *result;
}

QJsonObject asObject(const QJsonValue &value, const QString &what)
{
    if (!value.isObject())
        fail(what + QStringLiteral(" is not an object"));
    return value.toObject();
}

QJsonArray requiredArray(const QJsonObject &object, const QString &name)
{
    const QJsonValue value = requiredMember(object, name);
    if (!value.isArray())
        fail(name + QStringLiteral(" is not an array"));
    return value.toArray();
}

QJsonArray lenientArray(const QJsonObject &object, const QString &name)
{
    if (isMissing(object, name))
        return QJsonArray();
    return requiredArray(object, name);
}

WeChatMessage decodeMessage(const QJsonValue &json)
{
    const QJsonObject o = asObject(json, QStringLiteral("message"));
    WeChatMessage m;
    m.id = requiredUuid(o, QStringLiteral("id"));
    m.externalId = optionalString(o, QStringLiteral("externalId"));
    m.parentId = optionalString(o, QStringLiteral("parentId"));
    m.sender = requiredString(o, QStringLiteral("sender"));
    m.content = requiredString(o, QStringLiteral("content"));
    m.time = requiredString(o, QStringLiteral("time"));
    if (const auto raw = optionalString(o, QStringLiteral("type"))) {
        const auto type = MessageTypes::fromRawValue(*raw);
        if (!type)
            fail(QStringLiteral("unknown message type ") + *raw);
        m.type = *type;
    }
    m.capturedAt = requiredTime(o, QStringLiteral("capturedAt"));
    m.imagePath = optionalString(o, QStringLiteral("imagePath"));
    m.source = optionalString(o, QStringLiteral("source"));
    if (!isMissing(o, QStringLiteral("metadata")))
        m.metadata = decodeStringMap(o.value(QStringLiteral("metadata")), QStringLiteral("metadata"));
    return m;
}

ConversationItem decodeItem(const QJsonValue &json)
{
    const QJsonObject o = asObject(json, QStringLiteral("context item"));
    ConversationItem item;
    item.id = requiredString(o, QStringLiteral("id"));
    item.parentId = optionalString(o, QStringLiteral("parentId"));
    item.sender = requiredString(o, QStringLiteral("sender"));
    item.senderRole = optionalString(o, QStringLiteral("senderRole"));
    item.content = requiredString(o, QStringLiteral("content"));
    const QString raw = requiredString(o, QStringLiteral("type"));
    const auto type = ConversationItemTypes::fromRawValue(raw);
    if (!type)
        fail(QStringLiteral("unknown context item type ") + raw);
    item.type = *type;
    item.source = requiredString(o, QStringLiteral("source"));
    item.createdAtText = optionalString(o, QStringLiteral("createdAtText"));
    item.capturedAt = requiredTime(o, QStringLiteral("capturedAt"));
    item.metadata
        = decodeStringMap(requiredMember(o, QStringLiteral("metadata")), QStringLiteral("metadata"));
    return item;
}

ChatSettings decodeSettings(const QJsonValue &json)
{
    const QJsonObject o = asObject(json, QStringLiteral("chatSettings"));
    ChatSettings s;
    s.chatGoal = requiredString(o, QStringLiteral("chatGoal"));
    s.otherPersonInfo = requiredString(o, QStringLiteral("otherPersonInfo"));
    s.myPersona = requiredString(o, QStringLiteral("myPersona"));
    s.customNotes = requiredString(o, QStringLiteral("customNotes"));
    return s;
}

ChatContact decodeContact(const QJsonValue &json)
{
    const QJsonObject o = asObject(json, QStringLiteral("contact"));
    ChatContact c;
    c.id = requiredUuid(o, QStringLiteral("id"));
    c.conversationKey = lenientString(o, QStringLiteral("conversationKey"));
    c.name = requiredString(o, QStringLiteral("name"));
    c.displaySubtitle = lenientString(o, QStringLiteral("displaySubtitle"));
    c.source = lenientString(o, QStringLiteral("source"));
    c.targetItemID = optionalString(o, QStringLiteral("targetItemID"));
    c.contextItems = decodeItems(lenientArray(o, QStringLiteral("contextItems")));
    c.appName = lenientString(o, QStringLiteral("appName"));
    c.appBundleID = lenientString(o, QStringLiteral("appBundleID"));
    c.myIdentity = optionalString(o, QStringLiteral("myIdentity"));
    c.messages = decodeMessages(requiredArray(o, QStringLiteral("messages")));
    c.lastUpdated = requiredTime(o, QStringLiteral("lastUpdated"));
    c.myAvatarData = optionalBytes(o, QStringLiteral("myAvatarData"));
    c.otherAvatarData = optionalBytes(o, QStringLiteral("otherAvatarData"));
    if (!isMissing(o, QStringLiteral("chatSettings")))
        c.chatSettings = decodeSettings(o.value(QStringLiteral("chatSettings")));
    return c;
}

QJsonArray encodeMessages(const QList<WeChatMessage> &messages)
{
    QJsonArray array;
    for (const WeChatMessage &m : messages)
        array.append(m.toJson());
    return array;
}

QJsonArray encodeItems(const QList<ConversationItem> &items)
{
    QJsonArray array;
    for (const ConversationItem &item : items)
        array.append(item.toJson());
    return array;
}

QList<WeChatMessage> decodeMessages(const QJsonArray &array)
{
    QList<WeChatMessage> messages;
    messages.reserve(array.size());
    for (const QJsonValue &value : array)
        messages.append(decodeMessage(value));
    return messages;
}

QList<ConversationItem> decodeItems(const QJsonArray &array)
{
    QList<ConversationItem> items;
    items.reserve(array.size());
    for (const QJsonValue &value : array)
        items.append(decodeItem(value));
    return items;
}

} // namespace ModelCodec

// --- WeChatMessage

WeChatMessage WeChatMessage::make(const QString &sender, const QString &content, const QString &time,
    MessageType type, const QDateTime &capturedAt)
{
    WeChatMessage m;
    m.id = QUuid::createUuid();
    m.sender = sender;
    m.content = content;
    m.time = time;
    m.type = type;
    m.capturedAt = capturedAt;
    return m;
}

QJsonObject WeChatMessage::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), ModelCodec::encodeUuid(id));
    putOptional(o, QStringLiteral("externalId"), externalId);
    putOptional(o, QStringLiteral("parentId"), parentId);
    o.insert(QStringLiteral("sender"), sender);
    o.insert(QStringLiteral("content"), content);
    o.insert(QStringLiteral("time"), time);
    o.insert(QStringLiteral("type"), MessageTypes::rawValue(type));
    o.insert(QStringLiteral("capturedAt"), ModelCodec::encodeTime(capturedAt));
    putOptional(o, QStringLiteral("imagePath"), imagePath);
    putOptional(o, QStringLiteral("source"), source);
    o.insert(QStringLiteral("metadata"), encodeStringMap(metadata));
    return o;
}

std::optional<WeChatMessage> WeChatMessage::fromJson(const QJsonValue &json, QString *error)
{
    return catching(&ModelCodec::decodeMessage, json, error);
}

// --- ConversationItem

bool ConversationItem::operator==(const ConversationItem &other) const
{
    return id == other.id && parentId == other.parentId && sender == other.sender
        && senderRole == other.senderRole && content == other.content && type == other.type
        && source == other.source && createdAtText == other.createdAtText && capturedAt == other.capturedAt
        && metadata == other.metadata;
}

QJsonObject ConversationItem::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    putOptional(o, QStringLiteral("parentId"), parentId);
    o.insert(QStringLiteral("sender"), sender);
    putOptional(o, QStringLiteral("senderRole"), senderRole);
    o.insert(QStringLiteral("content"), content);
    o.insert(QStringLiteral("type"), ConversationItemTypes::rawValue(type));
    o.insert(QStringLiteral("source"), source);
    putOptional(o, QStringLiteral("createdAtText"), createdAtText);
    o.insert(QStringLiteral("capturedAt"), ModelCodec::encodeTime(capturedAt));
    o.insert(QStringLiteral("metadata"), encodeStringMap(metadata));
    return o;
}

std::optional<ConversationItem> ConversationItem::fromJson(const QJsonValue &json, QString *error)
{
    return catching(&ModelCodec::decodeItem, json, error);
}

// --- ChatSettings

QList<ChatSettings::Template> ChatSettings::allTemplates()
{
    return { Template::friendChat, Template::workmate, Template::date, Template::client, Template::family };
}

QString ChatSettings::templateRawValue(Template preset)
{
    return QString::fromUtf16(kTemplates[std::size_t(preset)]);
}

std::optional<ChatSettings::Template> ChatSettings::templateFromRawValue(const QString &raw)
{
    return fromTable<Template>(kTemplates, raw);
}

QString ChatSettings::templateLabel(Template preset)
{
    return L::text(templateLabelKey(preset));
}

QString ChatSettings::templateLabel(Template preset, AppLanguage language)
{
    return L::text(templateLabelKey(preset), language);
}

QString ChatSettings::templateLabelKey(Template preset)
{
    switch (preset) {
    case Template::friendChat:
        return QStringLiteral("templateFriendChat");
    case Template::workmate:
        return QStringLiteral("templateWorkmate");
    case Template::date:
        return QStringLiteral("templateDate");
    case Template::client:
        return QStringLiteral("templateClient");
    case Template::family:
        return QStringLiteral("templateFamily");
    }
    return QString();
}

ChatSettings ChatSettings::templateSettings(Template preset)
{
    switch (preset) {
    case Template::friendChat:
        return { QStringLiteral("维护关系，轻松闲聊"), QStringLiteral("朋友，关系不错"),
            QStringLiteral("随意自然，偶尔开玩笑"), QStringLiteral("语气轻松，可以用口语和表情") };
    case Template::workmate:
        return { QStringLiteral("高效沟通，推进工作"), QStringLiteral("工作同事"),
            QStringLiteral("专业可靠，简洁明了"), QStringLiteral("保持专业，避免过于随意") };
    case Template::date:
        return { QStringLiteral("展现魅力，推进关系"), QStringLiteral("相亲/约会对象"),
            QStringLiteral("幽默风趣，真诚有内涵"), QStringLiteral("适当展现兴趣，不要太急切") };
    case Template::client:
        return { QStringLiteral("建立信任，维护客户关系"), QStringLiteral("客户"),
            QStringLiteral("礼貌专业，值得信赖"), QStringLiteral("注意称呼，及时回应需求") };
    case Template::family:
        return { QStringLiteral("嘘寒问暖，表达关心"), QStringLiteral("家人长辈"),
            QStringLiteral("温暖耐心，体贴孝顺"), QStringLiteral("多关心健康和生活，语气温和") };
    }
    return {};
}

QJsonObject ChatSettings::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("chatGoal"), chatGoal);
    o.insert(QStringLiteral("otherPersonInfo"), otherPersonInfo);
    o.insert(QStringLiteral("myPersona"), myPersona);
    o.insert(QStringLiteral("customNotes"), customNotes);
    return o;
}

std::optional<ChatSettings> ChatSettings::fromJson(const QJsonValue &json, QString *error)
{
    return catching(&ModelCodec::decodeSettings, json, error);
}

// --- ChatContact

QJsonObject ChatContact::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), ModelCodec::encodeUuid(id));
    o.insert(QStringLiteral("conversationKey"), conversationKey);
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("displaySubtitle"), displaySubtitle);
    o.insert(QStringLiteral("source"), source);
    putOptional(o, QStringLiteral("targetItemID"), targetItemID);
    o.insert(QStringLiteral("contextItems"), ModelCodec::encodeItems(contextItems));
    o.insert(QStringLiteral("appName"), appName);
    o.insert(QStringLiteral("appBundleID"), appBundleID);
    putOptional(o, QStringLiteral("myIdentity"), myIdentity);
    o.insert(QStringLiteral("messages"), ModelCodec::encodeMessages(messages));
    o.insert(QStringLiteral("lastUpdated"), ModelCodec::encodeTime(lastUpdated));
    putOptional(o, QStringLiteral("myAvatarData"), myAvatarData);
    putOptional(o, QStringLiteral("otherAvatarData"), otherAvatarData);
    if (chatSettings)
        o.insert(QStringLiteral("chatSettings"), chatSettings->toJson());
    return o;
}

std::optional<ChatContact> ChatContact::fromJson(const QJsonValue &json, QString *error)
{
    return catching(&ModelCodec::decodeContact, json, error);
}
