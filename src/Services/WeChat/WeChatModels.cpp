/*
 * Converts messages, context items, chat settings and contacts to and from JSON, and holds the
 * stored names of their enums and the texts of the setting presets. The decoders throw DecodeError
 * at the first bad member, however deeply nested, and fromJson() turns that into an empty result
 * with a description. Members a decoder does not know are collected, and toJson() starts from
 * them, so they survive reading and writing. Ids and times in the plain written form take quick
 * readers, with general ones behind them for other forms.
 */
#include "WeChatModels.h"

#include "Core/L.h"

#include "Utils/TextUtils.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <type_traits>

namespace {

// These tables are indexed with the enum's numeric value, and fromTable() turns an index back into
// the enum, so the entries must stand in the order of the enumerators. The texts end up in stored
// files; changing one makes existing records unreadable under the old name.
constexpr std::array<const char16_t *, 3> kMessageTypes = { u"text", u"image", u"emoji" };
constexpr std::array<const char16_t *, 10> kItemTypes = { u"text", u"image", u"emoji", u"question", u"answer",
    u"post", u"video", u"comment", u"reply", u"system" };
constexpr std::array<const char16_t *, 5> kTemplates
    = { u"friendChat", u"workmate", u"date", u"client", u"family" };

// Compares exactly, case included: "image" in kMessageTypes is found at index 1 and becomes the
// enumerator with value 1, while "Image" gives none.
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

// Being [[noreturn]], it lets the readers use a value straight after their check without an else
// branch.
[[noreturn]] void fail(const QString &description)
{
    throw DecodeError { description };
}

// Treats an explicit null like an absent member; the lenient and optional readers all rest on
// this.
bool isMissing(const QJsonObject &object, const QString &name)
{
    const auto it = object.constFind(name);
    return it == object.constEnd() || it->isNull();
}

// One value that is not a string fails the whole map, and the error names its key, for example
// "metadata.count is not a string".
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

// An absent value leaves the member out instead of writing null. A present but empty text is
// written, so none and empty stay distinct after a round trip.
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

// 36 characters: hexadecimal digits in groups of 8-4-4-4-12 joined by "-".
bool isPlainUuid(const QString &text)
{
    if (text.size() != 36)
        return false;
    for (qsizetype i = 0; i < 36; ++i) {
        const char16_t c = text.at(i).unicode();
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-')
                return false;
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
            return false;
        }
    }
    return true;
}

// The UUID of a text isPlainUuid() accepts.
QUuid readPlainUuid(const QString &text)
{
    // Does no checking of its own and relies on isPlainUuid() having passed. In character order
    // the digits come before 'A'-'F' and those before 'a'-'f', so two comparisons pick the right
    // offset: 'B' gives 'B' - 'A' + 10 = 11.
    const auto hex = [&](qsizetype at, int digits) {
        quint32 value = 0;
        for (int i = 0; i < digits; ++i) {
            const char16_t c = text.at(at + i).unicode();
            value
                = (value << 4) | quint32(c <= u'9' ? c - u'0' : (c <= u'F' ? c - u'A' + 10 : c - u'a' + 10));
        }
        return value;
    };
    // The offsets step over the dashes at 8, 13, 18 and 23. The first three groups are read as
    // whole numbers, the last two byte by byte, which is how this QUuid constructor takes them.
    return QUuid(hex(0, 8), ushort(hex(9, 4)), ushort(hex(14, 4)), uchar(hex(19, 2)), uchar(hex(21, 2)),
        uchar(hex(24, 2)), uchar(hex(26, 2)), uchar(hex(28, 2)), uchar(hex(30, 2)), uchar(hex(32, 2)),
        uchar(hex(34, 2)));
}

// The year, month, day, hour, minute and second of "yyyy-MM-ddTHH:mm:ssZ" in ASCII digits,
// unchecked against the calendar; none for any other text.
struct TimeFields
{
    int year, month, day, hour, minute, second;
};

// A template because plainUtcTime() passes UTF-16 units and plainTime() passes Latin-1 bytes. The
// size is tested first, so the fixed positions after it are within the text.
template <typename Char> std::optional<TimeFields> timeFields(const Char *chars, qsizetype size)
{
    if (size != 20 || chars[4] != '-' || chars[7] != '-' || chars[10] != 'T' || chars[13] != ':'
        || chars[16] != ':' || chars[19] != 'Z')
        return std::nullopt;
    bool digits = true;
    const auto number = [&](int from, int count) {
        int value = 0;
        for (int i = from; i < from + count; ++i) {
            // The unsigned subtraction folds two range checks into one: '/' lies just below '0'
            // and wraps to a huge value, so d <= 9 rejects it. Going through the unsigned
            // character type keeps bytes above 127 from being sign-extended.
            const unsigned d = unsigned(std::make_unsigned_t<Char>(chars[i])) - '0';
            digits = digits && d <= 9;
            value = value * 10 + int(d);
        }
        return value;
    };
    const TimeFields fields { number(0, 4), number(5, 2), number(8, 2), number(11, 2), number(14, 2),
        number(17, 2) };
    // number() carries on after a character that is no digit and merely clears the flag, so the
    // fields mean nothing until this test has passed.
    if (!digits)
        return std::nullopt;
    return fields;
}

// "yyyy-MM-ddTHH:mm:ssZ" in ASCII digits: the time (an invalid one when the date or time does
// not exist); none for any other text.
std::optional<QDateTime> plainUtcTime(const QString &text)
{
    const auto fields = timeFields(text.utf16(), text.size());
    if (!fields)
        return std::nullopt;
    const QDate date(fields->year, fields->month, fields->day);
    const QTime time(fields->hour, fields->minute, fields->second);
    // An invalid time instead of none: "2025-02-30T08:00:00Z" has the right form but names no real
    // day, and timeFrom() reports it at once rather than trying the full parser.
    if (!date.isValid() || !time.isValid())
        return QDateTime();
    return QDateTime(date, time, Qt::UTC);
}

const QRegularExpression &requiredUuidPattern()
{
    static const QRegularExpression canonical(
        QStringLiteral("^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$"));
    return canonical;
}

QDateTime timeFrom(const QString &text, const QString &name)
{
    // The form this program writes ("2025-03-01T08:00:00Z") is read directly; other forms
    // (offsets, other digits) go through the full parser.
    if (const auto quick = plainUtcTime(text)) {
        if (!quick->isValid())
            fail(name + QStringLiteral(" is not an ISO 8601 time"));
        return *quick;
    }
    const auto time = Text::parseIso8601(text);
    if (!time)
        fail(name + QStringLiteral(" is not an ISO 8601 time"));
    return *time;
}

// The members of an object that are none of the known ones, as they are.
template <std::size_t N>
QJsonObject unknownMembersOf(const QJsonObject &object, const std::array<QLatin1StringView, N> &known)
{
    QJsonObject unknown;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QString name = it.key();
        if (std::find(known.begin(), known.end(), name) == known.end())
            unknown.insert(name, it.value());
    }
    return unknown;
}

// These lists must name each member their decoder reads. One left out would also land in the
// unknown members, and since toJson() starts from those and skips absent optional values, a value
// that had been cleared would come back from there when written.
constexpr std::array<QLatin1StringView, 11> kMessageMembers
    = { QLatin1StringView("id"), QLatin1StringView("externalId"), QLatin1StringView("parentId"),
          QLatin1StringView("sender"), QLatin1StringView("content"), QLatin1StringView("time"),
          QLatin1StringView("type"), QLatin1StringView("capturedAt"), QLatin1StringView("imagePath"),
          QLatin1StringView("source"), QLatin1StringView("metadata") };
constexpr std::array<QLatin1StringView, 10> kItemMembers = { QLatin1StringView("id"),
    QLatin1StringView("parentId"), QLatin1StringView("sender"), QLatin1StringView("senderRole"),
    QLatin1StringView("content"), QLatin1StringView("type"), QLatin1StringView("source"),
    QLatin1StringView("createdAtText"), QLatin1StringView("capturedAt"), QLatin1StringView("metadata") };
constexpr std::array<QLatin1StringView, 4> kSettingsMembers = { QLatin1StringView("chatGoal"),
    QLatin1StringView("otherPersonInfo"), QLatin1StringView("myPersona"), QLatin1StringView("customNotes") };
constexpr std::array<QLatin1StringView, 15> kContactMembers = { QLatin1StringView("id"),
    QLatin1StringView("conversationKey"), QLatin1StringView("name"), QLatin1StringView("displaySubtitle"),
    QLatin1StringView("source"), QLatin1StringView("targetItemID"), QLatin1StringView("contextItems"),
    QLatin1StringView("appName"), QLatin1StringView("appBundleID"), QLatin1StringView("myIdentity"),
    QLatin1StringView("messages"), QLatin1StringView("lastUpdated"), QLatin1StringView("myAvatarData"),
    QLatin1StringView("otherAvatarData"), QLatin1StringView("chatSettings") };

// A message of a type this version does not know: a newer version's, kept rather than read.
bool isOfUnknownType(const QJsonValue &json)
{
    // Answers true just for an object whose type is a text outside the table. Anything else, such
    // as a missing type or a value that is no object, is left to decodeMessage() to read or to
    // report.
    if (!json.isObject())
        return false;
    const QJsonValue type = json.toObject().value(QLatin1StringView("type"));
    return type.isString() && !MessageTypes::fromRawValue(type.toString());
}

// Bridges the throwing decoders to the optional results of fromJson(). Only DecodeError is caught,
// and on success the error text is left untouched.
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
// Follows the order and the length of kItemTypes, so a type added to the table shows up here
// without further change.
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
    // As Text::formatIso8601() writes it ("2025-03-01T08:00:00Z"); years that need another
    // width or a sign take the general way.
    const QDateTime utc = time.toUTC();
    const QDate date = utc.date();
    // The year is tested after the conversion to UTC, because the last evening of 9999 in a zone
    // west of Greenwich already falls in year 10000, which would not fit four digits.
    if (!utc.isValid() || date.year() < 1000 || date.year() > 9999)
        return Text::formatIso8601(time);
    const QTime clock = utc.time();
    // Allocated without being filled, so the writes below must cover exactly 20 characters: 14
    // digits and 6 separators. Fractions of a second are dropped: 08:00:00.750 is written as
    // 08:00:00Z.
    QString text(20, Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(text.data());
    // Fills the digits from the right and pads with zeros, then moves on by the field's width:
    // put(3, 2) writes '3' and then '0' before it, giving "03".
    const auto put = [&](int value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            out[i] = char16_t(u'0' + value % 10);
            value /= 10;
        }
        out += count;
    };
    put(date.year(), 4);
    *out++ = u'-';
    put(date.month(), 2);
    *out++ = u'-';
    put(date.day(), 2);
    *out++ = u'T';
    put(clock.hour(), 2);
    *out++ = u':';
    put(clock.minute(), 2);
    *out++ = u':';
    put(clock.second(), 2);
    *out++ = u'Z';
    return text;
}

// Absent and null are both errors but carry different descriptions, which helps when searching a
// damaged file.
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

// Absent or null gives an empty text; a value of another type still fails. Lenient is meant for
// members that may be lacking, not for malformed ones.
QString lenientString(const QJsonObject &object, const QString &name)
{
    if (isMissing(object, name))
        return QString();
    return requiredString(object, name);
}

// Differs from lenientString() in keeping "not there" apart from "there but empty".
std::optional<QString> optionalString(const QJsonObject &object, const QString &name)
{
    if (isMissing(object, name))
        return std::nullopt;
    return requiredString(object, name);
}

QUuid requiredUuid(const QJsonObject &object, const QString &name)
{
    const QString text = requiredString(object, name);
    // Every id this program writes takes the quick way; anything else goes through the pattern.
    if (isPlainUuid(text))
        return readPlainUuid(text);
    if (!requiredUuidPattern().match(text).hasMatch())
        fail(name + QStringLiteral(" is not a UUID"));
    return QUuid::fromString(text);
}

QDateTime requiredTime(const QJsonObject &object, const QString &name)
{
    return timeFrom(requiredString(object, name), name);
}

std::optional<QByteArray> optionalBytes(const QJsonObject &object, const QString &name)
{
    const auto text = optionalString(object, name);
    if (!text)
        return std::nullopt;
    const auto bytes = decodeBase64(*text);
    // Present but undecodable is an error, not none, so damaged bytes are not silently dropped at
    // the next write.
    if (!bytes)
        fail(name + QStringLiteral(" is not Base64"));
    return bytes;
}

std::optional<QByteArray> decodeBase64(const QString &text)
{
    // The length rule below demands padding: "QUI=" decodes to "AB", while the same text without
    // its "=" is refused.
    const auto result
        = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // Non-Latin-1 characters would turn into '?' above, which the decoder rejects anyway.
    if (!result || text.size() % 4 != 0)
        return std::nullopt;
    return *result;
}

std::optional<QUuid> plainUuid(QLatin1StringView text)
{
    // One pass over the digits, two at a time (no group has an odd number of them), through a
    // table: every message of a contact file has an id.
    static constexpr auto values = [] {
        std::array<signed char, 256> table {};
        // -1 marks a character that is no hexadecimal digit; its sign is what the check after the
        // loop looks for.
        table.fill(-1);
        for (int c = '0'; c <= '9'; ++c)
            table[c] = char(c - '0');
        for (int c = 'a'; c <= 'f'; ++c)
            table[c] = char(c - 'a' + 10);
        for (int c = 'A'; c <= 'F'; ++c)
            table[c] = char(c - 'A' + 10);
        return table;
    }();
    if (text.size() != 36)
        return std::nullopt;
    // Read as unsigned bytes because they index the table; a plain char above 127 could be a
    // negative index.
    const auto *chars = reinterpret_cast<const uchar *>(text.data());
    if (chars[8] != '-' || chars[13] != '-' || chars[18] != '-' || chars[23] != '-')
        return std::nullopt;
    std::array<char, 16> bytes {};
    int invalid = 0;
    qsizetype out = 0;
    for (qsizetype i = 0; i < 36; i += 2) {
        // Steps over a dash so that i stands on the first digit of the next group. After the dash
        // at 8 the pairs start at 9 and 11, then i reaches 13, the next dash, and so on up to the
        // pair at 34.
        if (i == 8 || i == 13 || i == 18 || i == 23)
            ++i;
        const int high = values[chars[i]];
        const int low = values[chars[i + 1]];
        // Collects the sign bit of any invalid digit, so a single test after the loop replaces one
        // per character. For a valid pair such as "3f" the byte is 3 << 4 | 15 = 0x3f.
        invalid |= high | low;
        bytes[out++] = char(high << 4 | low);
    }
    if (invalid < 0)
        return std::nullopt;
    return QUuid::fromRfc4122(QByteArrayView(bytes.data(), bytes.size()));
}

std::optional<QDateTime> plainTime(QLatin1StringView text)
{
    // "yyyy-MM-ddTHH:mm:ssZ", read as QDateTime(QDate(...), QTime(...), Qt::UTC) reads it, without
    // its calendar machinery: every message of a contact file has a time.
    const auto fields = timeFields(text.data(), text.size());
    if (!fields)
        return std::nullopt;
    const auto [year, month, day, hour, minute, second] = *fields;
    // Months must be in range before monthDays is indexed below. A date or time that does not
    // exist gives none here, where plainUtcTime() gives an invalid time.
    if (year < 1 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    // 2024 and 2000 are leap years, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static constexpr std::array<int, 12> monthDays = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    if (day > monthDays[month - 1] + (month == 2 && leap ? 1 : 0))
        return std::nullopt;
    // Days since 1970-01-01 in the proleptic Gregorian calendar (H. Hinnant's days_from_civil).
    const int y = year - (month <= 2 ? 1 : 0);
    // Plain division is enough because the check above keeps year at 1 or more and so y at 0 or
    // more; a negative y would have to be rounded down.
    const int era = y / 400;
    const int yearOfEra = y - era * 400;
    // With March as month 0, (153 * m + 2) / 5 gives the days before month m: 0 for March, 31 for
    // April, 61 for May.
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // For 2025-03-01, era is 5, yearOfEra 25 and dayOfYear 0, so dayOfEra is 9125 + 6 - 1 * 0 =
    // 9131 and days is 730485 + 9131 - 719468 = 20148.
    const qint64 days = qint64(era) * 146097 + dayOfEra - 719468;
    const qint64 seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return QDateTime::fromMSecsSinceEpoch(seconds * 1000, Qt::UTC);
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
    // The readers above, one lookup per member: a contact file holds thousands of messages.
    const QJsonObject o = asObject(json, QStringLiteral("message"));
    const auto get = [&](const char *name) { return o.value(QLatin1StringView(name)); };
    // Takes the value already looked up. QJsonObject::value() returns undefined for an absent
    // member, which is how absent is told from null here. The descriptions match those of
    // requiredMember() and requiredString() and must stay in step with them.
    const auto required = [](const QJsonValue &value, const char *name) {
        if (value.isUndefined())
            fail(QStringLiteral("missing member ") + QLatin1StringView(name));
        if (value.isNull())
            fail(QStringLiteral("member ") + QLatin1StringView(name) + QStringLiteral(" is null"));
        if (!value.isString())
            fail(QLatin1StringView(name) + QStringLiteral(" is not a string"));
        return value.toString();
    };
    const auto optional = [&](const QJsonValue &value, const char *name) -> std::optional<QString> {
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        return required(value, name);
    };
    WeChatMessage m;
    // The same two steps as requiredUuid(): the quick reader first, the pattern for whatever it
    // does not accept.
    const QString id = required(get("id"), "id");
    if (isPlainUuid(id))
        m.id = readPlainUuid(id);
    else if (requiredUuidPattern().match(id).hasMatch())
        m.id = QUuid::fromString(id);
    else
        fail(QStringLiteral("id is not a UUID"));
    m.setExternalId(optional(get("externalId"), "externalId"));
    m.setParentId(optional(get("parentId"), "parentId"));
    m.sender = required(get("sender"), "sender");
    m.content = required(get("content"), "content");
    m.time = required(get("time"), "time");
    // An absent or null type leaves the message with its initial type. An unknown one fails here;
    // decodeContact() sets such messages aside beforehand, but decodeMessages() does not, so there
    // one of them fails the whole list.
    if (const auto raw = optional(get("type"), "type")) {
        const auto type = MessageTypes::fromRawValue(*raw);
        if (!type)
            fail(QStringLiteral("unknown message type ") + *raw);
        m.type = *type;
    }
    m.capturedAt = timeFrom(required(get("capturedAt"), "capturedAt"), QStringLiteral("capturedAt"));
    m.setImagePath(optional(get("imagePath"), "imagePath"));
    m.setSource(optional(get("source"), "source"));
    const QJsonValue metadata = get("metadata");
    if (!metadata.isUndefined() && !metadata.isNull())
        m.setMetadata(decodeStringMap(metadata, QStringLiteral("metadata")));
    m.setUnknownMembers(unknownMembersOf(o, kMessageMembers));
    return m;
}

// Stricter than decodeMessage(): type, source and metadata must be present. The id, on the other
// hand, may be any text and is not checked as a UUID.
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
    item.unknownMembers = unknownMembersOf(o, kItemMembers);
    return item;
}

// All four texts must be present, though they may be empty; a settings object lacking one fails,
// and with it the contact that contains it.
ChatSettings decodeSettings(const QJsonValue &json)
{
    const QJsonObject o = asObject(json, QStringLiteral("chatSettings"));
    ChatSettings s;
    s.chatGoal = requiredString(o, QStringLiteral("chatGoal"));
    s.otherPersonInfo = requiredString(o, QStringLiteral("otherPersonInfo"));
    s.myPersona = requiredString(o, QStringLiteral("myPersona"));
    s.customNotes = requiredString(o, QStringLiteral("customNotes"));
    s.unknownMembers = unknownMembersOf(o, kSettingsMembers);
    return s;
}

// Only id, name, messages and lastUpdated are required; the other members may be absent or null. A
// malformed message or context item fails the whole contact, so a caller never gets one with
// entries silently missing.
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
    // A message of a type this version does not know is kept in its place, and the rest read.
    const QJsonArray messages = requiredArray(o, QStringLiteral("messages"));
    c.messages.reserve(messages.size());
    // An unknown message is stored with the number of messages read before it. For A, X, B with X
    // unknown, messages becomes A, B and X is kept with position 1, which toJson() uses to put it
    // back.
    for (const QJsonValue &value : messages) {
        if (isOfUnknownType(value))
            c.keptMessages.append({ c.messages.size(), value.toObject() });
        else
            c.messages.append(decodeMessage(value));
    }
    c.lastUpdated = requiredTime(o, QStringLiteral("lastUpdated"));
    c.myAvatarData = optionalBytes(o, QStringLiteral("myAvatarData"));
    c.otherAvatarData = optionalBytes(o, QStringLiteral("otherAvatarData"));
    // A null is treated like an absent member, so the contact has no settings rather than failing
    // in asObject().
    if (!isMissing(o, QStringLiteral("chatSettings")))
        c.chatSettings = decodeSettings(o.value(QStringLiteral("chatSettings")));
    c.unknownMembers = unknownMembersOf(o, kContactMembers);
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

// Empties nothing and skips nothing: the first element that can't be decoded throws, and the
// messages read so far are lost with it.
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

const WeChatMessage::Extras &WeChatMessage::none()
{
    // One shared instance returned by reference, which stays valid for as long as messages can
    // refer to it.
    static const Extras empty;
    return empty;
}

WeChatMessage WeChatMessage::make(const QString &sender, const QString &content, const QString &time,
    MessageType type, const QDateTime &capturedAt)
{
    WeChatMessage m;
    // A new random id for each call, so two messages with the same sender and content remain
    // distinct. The optional members are left unset for the caller to fill.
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
    // The unknown members go in first, so a known member of the same name replaces them. Optional
    // values are written just when present, while metadata is written even when empty.
    QJsonObject o = unknownMembers();
    o.insert(QStringLiteral("id"), ModelCodec::encodeUuid(id));
    putOptional(o, QStringLiteral("externalId"), externalId());
    putOptional(o, QStringLiteral("parentId"), parentId());
    o.insert(QStringLiteral("sender"), sender);
    o.insert(QStringLiteral("content"), content);
    o.insert(QStringLiteral("time"), time);
    o.insert(QStringLiteral("type"), MessageTypes::rawValue(type));
    o.insert(QStringLiteral("capturedAt"), ModelCodec::encodeTime(capturedAt));
    putOptional(o, QStringLiteral("imagePath"), imagePath());
    putOptional(o, QStringLiteral("source"), source());
    o.insert(QStringLiteral("metadata"), encodeStringMap(metadata()));
    return o;
}

std::optional<WeChatMessage> WeChatMessage::fromJson(const QJsonValue &json, QString *error)
{
    return catching(&ModelCodec::decodeMessage, json, error);
}

// --- ConversationItem

bool ConversationItem::operator==(const ConversationItem &other) const
{
    // unknownMembers is not compared: two items that differ solely in members this version does
    // not read count as equal.
    return id == other.id && parentId == other.parentId && sender == other.sender
        && senderRole == other.senderRole && content == other.content && type == other.type
        && source == other.source && createdAtText == other.createdAtText && capturedAt == other.capturedAt
        && metadata == other.metadata;
}

QJsonObject ConversationItem::toJson() const
{
    QJsonObject o = unknownMembers;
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

// Maps a preset to the key under which L looks up its label. There is no default case, so a
// compiler can warn when a new preset lacks one; the empty key after the switch is for values
// outside the enumerators.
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

// The four texts are assigned by position, so they must follow the order in which ChatSettings
// declares its members. They are fixed Chinese texts and, unlike the labels, do not go through L.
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
    QJsonObject o = unknownMembers;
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
    QJsonObject o = unknownMembers;
    o.insert(QStringLiteral("id"), ModelCodec::encodeUuid(id));
    // Members read leniently are written even when empty, so a contact read without them has them
    // as empty texts once it is saved.
    o.insert(QStringLiteral("conversationKey"), conversationKey);
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("displaySubtitle"), displaySubtitle);
    o.insert(QStringLiteral("source"), source);
    putOptional(o, QStringLiteral("targetItemID"), targetItemID);
    o.insert(QStringLiteral("contextItems"), ModelCodec::encodeItems(contextItems));
    o.insert(QStringLiteral("appName"), appName);
    o.insert(QStringLiteral("appBundleID"), appBundleID);
    putOptional(o, QStringLiteral("myIdentity"), myIdentity);
    if (keptMessages.isEmpty()) {
        o.insert(QStringLiteral("messages"), ModelCodec::encodeMessages(messages));
    } else {
        // Each kept message after as many messages as stood before it when it was read.
        QJsonArray array;
        auto kept = keptMessages.cbegin();
        // Runs one step past the last message so that kept ones at the end get their turn. With
        // messages A, B and X kept after 1, step 0 writes A, step 1 writes X and B, and step 2
        // finds nothing left.
        for (qsizetype i = 0; i <= messages.size(); ++i) {
            // This walk goes forward once and relies on keptMessages being in ascending position,
            // as decodeContact() appends them. At the last step the rest is written whatever its
            // position, so kept messages are not lost when messages were removed since reading.
            for (; kept != keptMessages.cend() && (kept->after <= i || i == messages.size()); ++kept)
                array.append(kept->json);
            if (i < messages.size())
                array.append(messages.at(i).toJson());
        }
        o.insert(QStringLiteral("messages"), array);
    }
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
