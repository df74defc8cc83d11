/*
 * Parses the JSON bytes of one contact straight into a ChatContact and throws Unsupported at
 * anything it does not take, which read() turns into an empty optional. Control runs from read()
 * into contact(), which calls message(), item() and settings() for the nested objects, all moving
 * one Reader forward over the input. Message contents and times go two steps: a TextBlock notes
 * their raw bytes during parsing, and make() decodes them into one allocation after the message
 * array has ended. Those notes point into the input, so the bytes must stay unchanged until then.
 * The working lists are emptied for reuse, while the set of shared texts carries over between
 * reads.
 */
#include "ContactFileReader.h"

#include "Utils/QuickJson.h"

#include <QByteArrayAlgorithms>
#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <cstring>

using namespace QuickJson;

namespace {

// No escapes, no control characters, nothing but ASCII: the bytes are the text.
bool isPrintableAscii(QByteArrayView text)
{
    // An empty text passes. A quote is not tested for, because repeated() cuts its text at the
    // first one.
    return std::all_of(
        text.begin(), text.end(), [](char c) { return uchar(c) >= 0x20 && uchar(c) < 0x80 && c != '\\'; });
}

// Takes only what the JSON parser takes too, and reads it as the parser does; everything else
// throws Unsupported.
class Reader : public Cursor
{
public:
    using Cursor::Cursor;

    // One pass finds the closing quote and notes whether a byte above 0x7F occurred; pure ASCII
    // then needs no UTF-8 check. At a backslash escaped() takes over with the start of the text,
    // so the part already scanned is kept.
    QString string()
    {
        expect('"');
        const char *start = m_at;
        bool ascii = true;
        for (; m_at != m_end; ++m_at) {
            const uchar c = uchar(*m_at);
            if (c == '"') {
                // The postfix increment measures up to the closing quote but leaves the cursor
                // behind it: for "ab" the view has length 2 and the quote is consumed.
                const QByteArrayView text(start, m_at++ - start);
                return ascii ? QString::fromLatin1(text) : utf8(text);
            }
            if (c == '\\')
                return escaped(start);
            if (c < 0x20)
                unsupported();
            ascii = ascii && c < 0x80;
        }
        // The input ended before a closing quote.
        unsupported();
    }

    // A string without escapes, as its bytes and the number of UTF-16 units they make at most;
    // none, with the reader left where it was, for a string with an escape.
    struct Unescaped
    {
        // A view into the input, not a copy; it is valid only as long as the bytes given to
        // read().
        QByteArrayView bytes;
        qsizetype units = 0;
        bool ascii = true;
    };
    std::optional<Unescaped> unescaped()
    {
        skipSpace();
        // Noted after the spaces, so that rewinding lands exactly on the opening quote and
        // string() can read the same value from its beginning.
        const char *const quote = m_at;
        expect('"');
        const char *start = m_at;
        qsizetype units = 0;
        bool ascii = true;
        for (; m_at != m_end; ++m_at) {
            const uchar c = uchar(*m_at);
            if (c == '"') {
                const QByteArrayView text(start, m_at++ - start);
                // Checked here because TextBlock::make() decodes later without looking for errors,
                // and relies on the unit count, which holds only for valid UTF-8.
                if (!ascii && !QtPrivate::isValidUtf8(text))
                    unsupported();
                return Unescaped { text, units, ascii };
            }
            if (c == '\\') {
                m_at = quote;
                return std::nullopt;
            }
            if (c < 0x20)
                unsupported();
            if (c < 0x80) {
                ++units;
                continue;
            }
            ascii = false;
            // Every sequence makes one unit, counted at its first byte; one of four bytes makes
            // a surrogate pair.
            units += (c & 0xC0) != 0x80;
            // F0 9F 98 80 adds 1 at F0 in the line above and 1 here, while its three continuation
            // bytes add nothing: 2 units from 4 bytes. A three-byte E2 82 AC makes just 1.
            units += c >= 0xF0;
        }
        unsupported();
    }

    // A string that is often one of a few seen just before (senders, times): shares that one's
    // storage instead of making a copy of its own.
    template <std::size_t N> QString repeated(std::array<QString, N> &recent)
    {
        // Up to a match the text is only looked at and the cursor stays on the opening quote, so
        // string() can still read it on a miss.
        skipSpace();
        if (m_at != m_end && *m_at == '"') {
            const QByteArrayView rest(m_at + 1, m_end - m_at - 1);
            // This may find an escaped quote, but then the text before it ends in a backslash and
            // isPrintableAscii() turns it down.
            const qsizetype end = rest.indexOf('"');
            const QByteArrayView text = end < 0 ? QByteArrayView() : rest.first(end);
            if (end >= 0 && isPrintableAscii(text)) {
                for (std::size_t i = 0; i < N; ++i) {
                    // An unused slot is null, and a null QString equals an empty text; without the
                    // first test, "" would come back as a null string.
                    if (!recent[i].isNull() && recent[i].size() == text.size()
                        && QLatin1StringView(text) == recent[i]) {
                        // Skips the text and both quotes: for "Bob", end is 3 and the cursor moves
                        // by 5.
                        m_at += end + 2;
                        // The most recent first.
                        std::rotate(recent.begin(), recent.begin() + i, recent.begin() + i + 1);
                        // With A, B, C, D and a hit on C (i = 2), the order is now C, A, B, D.
                        return recent[0];
                    }
                }
            }
        }
        // On a miss the oldest entry moves to the front and is overwritten: A, B, C, D becomes
        // new, A, B, C. Texts with escapes or non-ASCII characters also come this way, even when
        // an equal one is held.
        std::rotate(recent.begin(), recent.end() - 1, recent.end());
        recent[0] = string();
        return recent[0];
    }

private:
    static QString utf8(QByteArrayView text)
    {
        // QString::fromUtf8() would put replacement characters in place of broken bytes; refusing
        // them keeps altered text out of the result.
        if (!QtPrivate::isValidUtf8(text))
            unsupported();
        return QString::fromUtf8(text);
    }

    // The rest of a string that holds an escape at m_at.
    QString escaped(const char *start)
    {
        return Cursor::escaped(start, [](QByteArrayView text) { return utf8(text); });
    }
};

// Members left out of the required mask may be missing and keep their defaults. With id | sender
// (binary 1001) required and only id seen (0001), the masked value differs and the read ends.
void require(unsigned seen, unsigned required)
{
    if ((seen & required) != required)
        unsupported();
}

QUuid readUuid(Reader &reader)
{
    const auto id = ModelCodec::plainUuid(QLatin1StringView(reader.plain()));
    if (!id)
        unsupported();
    return *id;
}

QDateTime readTime(Reader &reader)
{
    const auto time = ModelCodec::plainTime(QLatin1StringView(reader.plain()));
    if (!time)
        unsupported();
    return *time;
}

QByteArray readBytes(Reader &reader)
{
    // Text that fails to decode ends the whole read instead of leaving an empty avatar.
    const auto bytes = ModelCodec::decodeBase64(reader.string());
    if (!bytes)
        unsupported();
    return *bytes;
}

StringMap stringMap(Reader &reader)
{
    StringMap map;
    reader.expect('{');
    // The loop below expects at least one key, so the empty object is handled first. For the same
    // reason a comma right before the closing brace is refused.
    if (reader.take('}'))
        return map;
    do {
        QString key = reader.string();
        reader.expect(':');
        // A second use of a key is refused, since inserting it would silently replace the first
        // value.
        if (map.contains(key))
            unsupported();
        map.insert(std::move(key), reader.string());
    } while (reader.take(','));
    reader.expect('}');
    return map;
}

// The senders and times of one file, which repeat from message to message.
struct Repeats
{
    // Senders are finished strings, but times are indexes into the TextBlock, as their strings do
    // not exist before make(); -1 marks a free slot. The indexes mean nothing after
    // TextBlock::clear(), so a Repeats must not outlive one message list.
    std::array<QString, 4> senders;
    std::array<qsizetype, 2> times { -1, -1 };
};

// The returned message may still lack its content and time: where pending holds an index,
// contact() fills them in after make(). Texts with escapes are stored in the message at once and
// leave pending untouched.
WeChatMessage message(Reader &reader, Repeats &repeats, TextBlock &texts, MessageTexts &pending)
{
    enum : unsigned {
        // One bit for each member name, collected in seen and checked by require() once the object
        // has ended, so members may come in any order.
        id = 1u << 0,
        externalId = 1u << 1,
        parentId = 1u << 2,
        sender = 1u << 3,
        content = 1u << 4,
        time = 1u << 5,
        type = 1u << 6,
        capturedAt = 1u << 7,
        imagePath = 1u << 8,
        source = 1u << 9,
        metadata = 1u << 10,
    };
    WeChatMessage m;
    unsigned seen = 0;
    reader.object([&](QByteArrayView name) {
        if (is(name, "id")) {
            once(seen, id);
            m.id = readUuid(reader);
        } else if (is(name, "sender")) {
            once(seen, sender);
            m.sender = reader.repeated(repeats.senders);
        } else if (is(name, "content")) {
            once(seen, content);
            // When this gives nothing, the reader is back at the opening quote, and string() below
            // reads the whole value.
            if (const auto text = reader.unescaped())
                pending.content = texts.add(text->bytes, text->units, text->ascii);
            else
                m.content = reader.string();
        } else if (is(name, "time")) {
            once(seen, time);
            if (const auto text = reader.unescaped()) {
                // The same time as one of the last two shares its text.
                auto &recent = repeats.times;
                // Raw bytes are compared, since nothing is decoded yet. A match adds no entry:
                // both messages get the same index and later the same string storage.
                if (recent[0] >= 0 && texts.bytes(recent[0]) == text->bytes) {
                    pending.time = recent[0];
                } else if (recent[1] >= 0 && texts.bytes(recent[1]) == text->bytes) {
                    pending.time = recent[1];
                    std::swap(recent[0], recent[1]);
                } else {
                    pending.time = texts.add(text->bytes, text->units, text->ascii);
                    // The older index must move back before the new one is stored, or it would be
                    // lost.
                    recent[1] = recent[0];
                    recent[0] = pending.time;
                }
            } else {
                m.time = reader.string();
            }
        } else if (is(name, "type")) {
            once(seen, type);
            // A type may be missing, but an unknown one refuses the whole contact.
            const QByteArrayView raw = reader.plain();
            if (is(raw, "text"))
                m.type = MessageType::text;
            else if (is(raw, "image"))
                m.type = MessageType::image;
            else if (is(raw, "emoji"))
                m.type = MessageType::emoji;
            else
                unsupported();
        } else if (is(name, "capturedAt")) {
            once(seen, capturedAt);
            m.capturedAt = readTime(reader);
        } else if (is(name, "metadata")) {
            once(seen, metadata);
            m.setMetadata(stringMap(reader));
        } else if (is(name, "externalId")) {
            once(seen, externalId);
            m.setExternalId(reader.string());
        } else if (is(name, "parentId")) {
            once(seen, parentId);
            m.setParentId(reader.string());
        } else if (is(name, "imagePath")) {
            once(seen, imagePath);
            m.setImagePath(reader.string());
        } else if (is(name, "source")) {
            once(seen, source);
            m.setSource(reader.string());
        } else {
            // An unknown member is refused, not skipped, so a result never silently lacks
            // something the input held.
            unsupported();
        }
    });
    // The type, externalId, parentId, imagePath, source and metadata may be absent.
    require(seen, id | sender | content | time | capturedAt);
    return m;
}

// Works like message(), but builds its strings directly, without a TextBlock, so the item is
// complete on return.
ConversationItem item(Reader &reader)
{
    enum : unsigned {
        id = 1u << 0,
        parentId = 1u << 1,
        sender = 1u << 2,
        senderRole = 1u << 3,
        content = 1u << 4,
        type = 1u << 5,
        source = 1u << 6,
        createdAtText = 1u << 7,
        capturedAt = 1u << 8,
        metadata = 1u << 9,
    };
    ConversationItem i;
    unsigned seen = 0;
    reader.object([&](QByteArrayView name) {
        if (is(name, "id")) {
            once(seen, id);
            i.id = reader.string();
        } else if (is(name, "parentId")) {
            once(seen, parentId);
            i.parentId = reader.string();
        } else if (is(name, "sender")) {
            once(seen, sender);
            i.sender = reader.string();
        } else if (is(name, "senderRole")) {
            once(seen, senderRole);
            i.senderRole = reader.string();
        } else if (is(name, "content")) {
            once(seen, content);
            i.content = reader.string();
        } else if (is(name, "type")) {
            once(seen, type);
            const auto known = ConversationItemTypes::fromRawValue(QString::fromLatin1(reader.plain()));
            if (!known)
                unsupported();
            i.type = *known;
        } else if (is(name, "source")) {
            once(seen, source);
            i.source = reader.string();
        } else if (is(name, "createdAtText")) {
            once(seen, createdAtText);
            i.createdAtText = reader.string();
        } else if (is(name, "capturedAt")) {
            once(seen, capturedAt);
            i.capturedAt = readTime(reader);
        } else if (is(name, "metadata")) {
            once(seen, metadata);
            i.metadata = stringMap(reader);
        } else {
            unsupported();
        }
    });
    // Stricter than message(): type, source and metadata must be present too. Only parentId,
    // senderRole and createdAtText may be absent.
    require(seen, id | sender | content | type | source | capturedAt | metadata);
    return i;
}

ChatSettings settings(Reader &reader)
{
    enum : unsigned {
        chatGoal = 1u << 0,
        otherPersonInfo = 1u << 1,
        myPersona = 1u << 2,
        customNotes = 1u << 3
    };
    ChatSettings s;
    unsigned seen = 0;
    reader.object([&](QByteArrayView name) {
        if (is(name, "chatGoal")) {
            once(seen, chatGoal);
            s.chatGoal = reader.string();
        } else if (is(name, "otherPersonInfo")) {
            once(seen, otherPersonInfo);
            s.otherPersonInfo = reader.string();
        } else if (is(name, "myPersona")) {
            once(seen, myPersona);
            s.myPersona = reader.string();
        } else if (is(name, "customNotes")) {
            once(seen, customNotes);
            s.customNotes = reader.string();
        } else {
            unsupported();
        }
    });
    // All four must be present, though each may be an empty string; an empty object is refused.
    require(seen, chatGoal | otherPersonInfo | myPersona | customNotes);
    return s;
}

// One storage for a text that other contacts read by the same reader hold too.
QString shared(QSet<QString> &texts, QString text)
{
    if (text.isEmpty())
        return text;
    const auto known = texts.constFind(text);
    // Returning the set's own string lets the newly read copy be freed. The set keeps a reference
    // as well, so the storage lives at least as long as the entry.
    if (known != texts.constEnd())
        return *known;
    texts.insert(text);
    return text;
}

// Entry i of pendingTexts belongs to entry i of messageList; both must grow together, once per
// message.
ChatContact contact(Reader &reader, std::vector<WeChatMessage> &messageList, TextBlock &texts,
    std::vector<MessageTexts> &pendingTexts, QSet<QString> &repeated)
{
    enum : unsigned {
        id = 1u << 0,
        conversationKey = 1u << 1,
        name = 1u << 2,
        displaySubtitle = 1u << 3,
        source = 1u << 4,
        targetItemID = 1u << 5,
        contextItems = 1u << 6,
        appName = 1u << 7,
        appBundleID = 1u << 8,
        myIdentity = 1u << 9,
        messages = 1u << 10,
        lastUpdated = 1u << 11,
        myAvatarData = 1u << 12,
        otherAvatarData = 1u << 13,
        chatSettings = 1u << 14,
    };
    ChatContact c;
    unsigned seen = 0;
    Repeats repeats;
    reader.object([&](QByteArrayView member) {
        if (is(member, "messages")) {
            once(seen, messages);
            messageList.clear();
            pendingTexts.clear();
            texts.clear();
            reader.array([&] {
                MessageTexts pending;
                messageList.push_back(message(reader, repeats, texts, pending));
                pendingTexts.push_back(pending);
            });
            // Has to wait for the end of the array, because the block is sized from the sum of all
            // texts and cannot grow afterwards.
            texts.make();
            c.messages.reserve(qsizetype(messageList.size()));
            for (std::size_t i = 0; i < messageList.size(); ++i) {
                WeChatMessage &m = messageList[i];
                // A negative index means that message() already stored the text itself, so it must
                // not be overwritten.
                if (pendingTexts[i].content >= 0)
                    m.content = texts.text(pendingTexts[i].content);
                if (pendingTexts[i].time >= 0)
                    m.time = texts.text(pendingTexts[i].time);
                c.messages.append(std::move(m));
            }
            messageList.clear();
            pendingTexts.clear();
            // Drops just the TextBlock's references; the messages hold their own, so their texts
            // stay valid.
            texts.clear();
        } else if (is(member, "id")) {
            once(seen, id);
            c.id = readUuid(reader);
        } else if (is(member, "conversationKey")) {
            once(seen, conversationKey);
            c.conversationKey = reader.string();
        } else if (is(member, "name")) {
            once(seen, name);
            c.name = reader.string();
        } else if (is(member, "displaySubtitle")) {
            once(seen, displaySubtitle);
            c.displaySubtitle = reader.string();
        } else if (is(member, "source")) {
            once(seen, source);
            c.source = shared(repeated, reader.string());
        } else if (is(member, "targetItemID")) {
            once(seen, targetItemID);
            c.targetItemID = reader.string();
        } else if (is(member, "contextItems")) {
            once(seen, contextItems);
            reader.array([&] { c.contextItems.append(item(reader)); });
        } else if (is(member, "appName")) {
            once(seen, appName);
            c.appName = shared(repeated, reader.string());
        } else if (is(member, "appBundleID")) {
            once(seen, appBundleID);
            c.appBundleID = shared(repeated, reader.string());
        } else if (is(member, "myIdentity")) {
            once(seen, myIdentity);
            c.myIdentity = shared(repeated, reader.string());
        } else if (is(member, "lastUpdated")) {
            once(seen, lastUpdated);
            c.lastUpdated = readTime(reader);
        } else if (is(member, "myAvatarData")) {
            once(seen, myAvatarData);
            c.myAvatarData = readBytes(reader);
        } else if (is(member, "otherAvatarData")) {
            once(seen, otherAvatarData);
            c.otherAvatarData = readBytes(reader);
        } else if (is(member, "chatSettings")) {
            once(seen, chatSettings);
            c.chatSettings = settings(reader);
        } else {
            unsupported();
        }
    });
    require(seen, id | name | messages | lastUpdated);
    return c;
}

} // namespace

// Nothing is decoded or copied yet, so the bytes must outlive make(). The extra unit is for the
// closing NUL: "hi" and "é€" need 3 + 3 = 6 units and get the indexes 0 and 1, which also number
// the finished texts.
qsizetype TextBlock::add(QByteArrayView utf8, qsizetype units, bool ascii)
{
    m_pending.push_back({ utf8, units, ascii });
    m_units += units + 1;
    return qsizetype(m_pending.size()) - 1;
}

void TextBlock::make()
{
    m_texts.clear();
    // With nothing added there is no block to allocate or to take references to.
    if (m_pending.empty())
        return;
    m_texts.reserve(m_pending.size());
    const auto [header, data] = QTypedArrayData<char16_t>::allocate(m_units);
    // Holds the block while the texts take their own references to it.
    const QString::DataPointer block(header, data, 0);
    // Drops a byte order mark opening each text, as QString::fromUtf8() and the JSON parser do.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    char16_t *out = data;
    for (const Pending &p : m_pending) {
        char16_t *const begin = out;
        // In ASCII each byte is one UTF-16 unit of the same value, so widening replaces the
        // decoder.
        if (p.ascii) {
            const char *in = p.utf8.data();
            for (qsizetype i = 0; i < p.utf8.size(); ++i)
                out[i] = uchar(in[i]);
            out += p.utf8.size();
        } else {
            out = reinterpret_cast<char16_t *>(
                decoder.appendToBuffer(reinterpret_cast<QChar *>(out), p.utf8));
        }
        // The units were counted from bytes already checked to be valid UTF-8, so the decoder
        // never writes more (fewer where it drops a byte order mark); the text is what it wrote.
        Q_ASSERT(out - begin <= p.units);
        // Measured from what was written: EF BB BF 41 counts as 2 units but yields 1. The next
        // text starts right after this one's NUL, so unused room gathers at the end of the block.
        const qsizetype size = out - begin;
        // Each text ends in a NUL of its own, as every QString's storage does.
        *out++ = u'\0';
        // The DataPointer below takes over a reference without adding one, so it is counted first.
        // With three texts the count goes from 1 to 4, then to 3 when block is destroyed. The
        // memory is freed with the last text, so a single surviving string keeps the whole block.
        header->ref();
        m_texts.push_back(QString(QString::DataPointer(header, begin, size)));
    }
}

void TextBlock::clear()
{
    m_pending.clear();
    m_texts.clear();
    // Must be reset along with the list, or the next block would be allocated too large by the old
    // total.
    m_units = 0;
}

std::optional<ChatContact> ContactFileReader::read(QByteArrayView bytes)
{
    try {
        Reader reader(bytes);
        ChatContact c = contact(reader, m_messages, m_texts, m_pendingTexts, m_repeated);
        // Comes before the return so that anything left over after the contact's closing brace
        // refuses the input too.
        reader.expectEnd();
        return c;
    } catch (const Unsupported &) {
        // An exception can leave half-filled lists and views into the caller's bytes; they are
        // dropped here so that none outlives this call. The shared texts gathered so far stay in
        // m_repeated.
        m_messages.clear();
        m_pendingTexts.clear();
        m_texts.clear();
        return std::nullopt;
    }
}
