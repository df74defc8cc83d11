#include "ContextResultReader.h"

#include "Services/WebContext/SortedJsonWriter.h"
#include "Utils/QuickJson.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstring>
#include <vector>

using namespace QuickJson;

namespace {

using WebIdentity::ChainComment;

// True when one of the eight bytes of `word` is a quote, a backslash or a control character:
// the bytes a string's plain run stops at. (Bytes above a true one may be flagged too; the
// caller then looks byte by byte.)
bool anySpecial(quint64 word)
{
    constexpr quint64 ones = 0x0101010101010101ull;
    constexpr quint64 highs = 0x8080808080808080ull;
    const auto zeroByte = [](quint64 v) { return (v - ones) & ~v & highs; };
    const quint64 quote = zeroByte(word ^ (ones * '"'));
    const quint64 backslash = zeroByte(word ^ (ones * '\\'));
    // A byte under 0x20: subtracting 0x20 borrows into its high bit while the byte's own high
    // bit is clear.
    const quint64 control = (word - ones * 0x20) & ~word & highs;
    return (quote | backslash | control) != 0;
}

// Takes only what the JSON parser takes too, and reads it as the parser does; everything else
// throws Unsupported. Values off the way to the chain are only stepped over: the general parser
// checks them when the rest of the message is parsed.
class Reader : public Cursor
{
public:
    using Cursor::Cursor;

    // A member name of a comment: any text without escapes.
    QByteArrayView name()
    {
        expect('"');
        const char *start = m_at;
        bool ascii = true;
        for (; m_at != m_end; ++m_at) {
            const uchar c = uchar(*m_at);
            if (c == '"') {
                const QByteArrayView text(start, m_at++ - start);
                if (!ascii)
                    decode(text); // only checked: no known name has other characters
                return text;
            }
            if (c == '\\' || c < 0x20)
                unsupported();
            ascii = ascii && c < 0x80;
        }
        unsupported();
    }

    // A member's value as the identity reads a text: trimmed, none when empty; null is none.
    // Any other kind of value is left to the general way.
    std::optional<QString> textOrNull()
    {
        skipSpace();
        if (m_at == m_end)
            unsupported();
        if (*m_at == 'n') {
            if (m_end - m_at < 4 || std::memcmp(m_at, "null", 4) != 0)
                unsupported();
            m_at += 4;
            return std::nullopt;
        }
        expect('"');
        const char *start = m_at;
        skipPlainRun();
        if (m_at == m_end)
            unsupported();
        if (*m_at == '"') {
            // The common case: decoded and trimmed in the scratch buffer, then copied once
            // into a text of the right size.
            const char16_t *from = decode(QByteArrayView(start, m_at++ - start));
            const char16_t *to = from + m_decoded;
            while (from != to && QChar::isSpace(from[0]))
                ++from;
            while (to != from && QChar::isSpace(to[-1]))
                --to;
            if (from == to)
                return std::nullopt;
            return QString(reinterpret_cast<const QChar *>(from), to - from);
        }
        if (*m_at != '\\')
            unsupported(); // a control character
        QString text = escaped(start).trimmed();
        if (text.isEmpty())
            return std::nullopt;
        return text;
    }

    // Steps over one value of any kind. The structure must be followed as the parser follows
    // it (strings with their escapes, nesting); whether the value is valid the parser decides.
    void skipValue()
    {
        skipSpace();
        qsizetype depth = 0;
        while (m_at != m_end) {
            const char c = *m_at;
            if (c == '"') {
                skipString();
            } else if (c == '{' || c == '[') {
                ++depth;
                ++m_at;
            } else if (c == '}' || c == ']') {
                if (depth == 0)
                    return; // the end of the enclosing value
                --depth;
                ++m_at;
            } else if (c == ',' && depth == 0) {
                return;
            } else {
                ++m_at;
            }
            if (depth == 0 && (c == '"' || c == '}' || c == ']'))
                return;
        }
    }

private:
    // Moves to the first quote, backslash or control character of a string's run; eight bytes
    // at a time through the plain run, which is most of a comment.
    void skipPlainRun()
    {
        while (m_end - m_at >= 8) {
            quint64 word;
            std::memcpy(&word, m_at, 8);
            if (anySpecial(word))
                break;
            m_at += 8;
        }
        while (m_at != m_end) {
            const uchar c = uchar(*m_at);
            if (c == '"' || c == '\\' || c < 0x20)
                return;
            ++m_at;
        }
    }

    // Strict UTF-8 (no overlong forms, no encoded surrogates, nothing past U+10FFFF) into the
    // scratch buffer, m_decoded code units long. Noncharacters are left to the general way.
    const char16_t *decode(QByteArrayView bytes)
    {
        if (m_scratch.size() < size_t(bytes.size()))
            m_scratch.resize(std::max(size_t(bytes.size()), 2 * m_scratch.size()));
        char16_t *out = m_scratch.data();
        const auto *p = reinterpret_cast<const uchar *>(bytes.data());
        const uchar *const end = p + bytes.size();
        const auto continuation = [](uchar c) { return (c & 0xC0) == 0x80; };
        while (p != end) {
            const uchar b = *p;
            if (b < 0x80) {
                if (end - p >= 8) {
                    quint64 word;
                    std::memcpy(&word, p, 8);
                    if ((word & 0x8080808080808080ull) == 0) {
                        for (int i = 0; i < 8; ++i)
                            out[i] = p[i];
                        p += 8;
                        out += 8;
                        continue;
                    }
                }
                *out++ = b;
                ++p;
                continue;
            }
            // Most of a Chinese page: three bytes below the noncharacters of U+FDD0 on.
            if (b >= 0xE1 && b <= 0xEC && end - p >= 3 && continuation(p[1]) && continuation(p[2])) {
                *out++ = char16_t((b & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
                p += 3;
                continue;
            }
            char32_t code = 0;
            if (b >= 0xC2 && b < 0xE0) {
                if (end - p < 2 || !continuation(p[1]))
                    unsupported();
                code = char32_t(b & 0x1F) << 6 | (p[1] & 0x3F);
                p += 2;
            } else if (b >= 0xE0 && b < 0xF0) {
                if (end - p < 3 || !continuation(p[1]) || !continuation(p[2]))
                    unsupported();
                if ((b == 0xE0 && p[1] < 0xA0) || (b == 0xED && p[1] >= 0xA0))
                    unsupported(); // overlong, or a surrogate
                code = char32_t(b & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
                p += 3;
            } else if (b >= 0xF0 && b < 0xF5) {
                if (end - p < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3]))
                    unsupported();
                if ((b == 0xF0 && p[1] < 0x90) || (b == 0xF4 && p[1] >= 0x90))
                    unsupported(); // overlong, or past U+10FFFF
                code = char32_t(b & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6
                    | (p[3] & 0x3F);
                p += 4;
            } else {
                unsupported();
            }
            if ((code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE)
                unsupported();
            if (code >= 0x10000) {
                *out++ = QChar::highSurrogate(code);
                *out++ = QChar::lowSurrogate(code);
            } else {
                *out++ = char16_t(code);
            }
        }
        m_decoded = out - m_scratch.data();
        return m_scratch.data();
    }

    void skipString()

    {
        ++m_at; // the opening quote
        while (m_at != m_end) {
            const char *quote = static_cast<const char *>(std::memchr(m_at, '"', size_t(m_end - m_at)));
            if (!quote)
                break;
            // Escaped when an odd number of backslashes stands right before it.
            qsizetype backslashes = 0;
            for (const char *p = quote; p != m_at && p[-1] == '\\'; --p)
                ++backslashes;
            m_at = quote + 1;
            if (backslashes % 2 == 0)
                return;
        }
        unsupported();
    }

    QString utf8(QByteArrayView text)
    {
        const char16_t *decoded = decode(text);
        return QString(reinterpret_cast<const QChar *>(decoded), m_decoded);
    }

    // The rest of a string that holds an escape at m_at.
    QString escaped(const char *start)
    {
        return Cursor::escaped(start, [this](QByteArrayView text) { return utf8(text); });
    }

    // Decoded text, reused from string to string.
    std::vector<char16_t> m_scratch;
    qsizetype m_decoded = 0;
};

ChainComment comment(Reader &reader)
{
    enum : unsigned { id = 1u << 0, content = 1u << 1, author = 1u << 2, time = 1u << 3 };
    ChainComment c;
    unsigned seen = 0;
    reader.expect('{');
    if (reader.take('}'))
        return c;
    do {
        const QByteArrayView name = reader.name();
        reader.expect(':');
        std::optional<QString> value = reader.textOrNull();
        if (is(name, "content")) {
            once(seen, content);
            c.content = std::move(value);
        } else if (is(name, "id")) {
            once(seen, id);
            c.id = std::move(value);
        } else if (is(name, "author")) {
            once(seen, author);
            c.author = std::move(value);
        } else if (is(name, "time")) {
            once(seen, time);
            c.time = std::move(value);
        }
    } while (reader.take(','));
    reader.expect('}');
    return c;
}

const QStringList ChainPath { QStringLiteral("result"), QStringLiteral("contextPackage"),
    QStringLiteral("commentChain") };

} // namespace

std::optional<ContextResultReader::Message> ContextResultReader::read(
    const QByteArray &bytes, qsizetype firstCutBytes)
{
    Message message;
    message.m_bytes = bytes;
    Chain &chain = message.m_chain;
    QList<ChainComment> &comments = message.m_comments;
    try {
        Reader reader(bytes);
        bool found = false;
        enum : unsigned { result = 1u << 0, package = 1u << 1, commentChain = 1u << 2 };
        unsigned seen = 0;
        reader.object([&](QByteArrayView name) {
            if (!is(name, "result")) {
                reader.skipValue();
                return;
            }
            once(seen, result);
            reader.object([&](QByteArrayView name) {
                if (!is(name, "contextPackage")) {
                    reader.skipValue();
                    return;
                }
                once(seen, package);
                reader.object([&](QByteArrayView name) {
                    if (!is(name, "commentChain")) {
                        reader.skipValue();
                        return;
                    }
                    once(seen, commentChain);
                    reader.skipSpace();
                    chain.begin = reader.offset();
                    reader.expect('[');
                    // A guess from the bytes left (a page's comments take a few hundred bytes
                    // each); pages reserved but never written cost no memory.
                    comments.reserve((bytes.size() - chain.begin) / 256);
                    if (!reader.take(']')) {
                        do {
                            ChainComment c = comment(reader);
                            if (c.content)
                                comments.append(std::move(c));
                            ++chain.count;
                            // The first cut: as much of the chain as the raw text usually
                            // shows (each character written takes at most a few bytes).
                            if (chain.firstCut == 0 && reader.offset() - chain.begin >= firstCutBytes) {
                                chain.firstCut = chain.count;
                                chain.firstCutEnd = reader.offset();
                            }
                        } while (reader.take(','));
                        reader.expect(']');
                    }
                    chain.end = reader.offset();
                    found = true;
                });
            });
        });
        // What follows the object, if anything, is the parser's to judge: it stays in the
        // bytes parsed below.
        if (!found)
            return std::nullopt;
    } catch (const Unsupported &) {
        return std::nullopt;
    }
    // The start of the chain goes with the rest of the message.
    const qsizetype cut = chain.firstCut > 0 ? chain.firstCut : chain.count;
    if (!message.parseCut(cut))
        return std::nullopt;
    return message;
}

bool ContextResultReader::Message::parseCut(qsizetype count)
{
    qsizetype keep = 0;
    try {
        keep = endOfComments(count);
    } catch (const Unsupported &) {
        return false; // not reached: the chain was read whole before
    }
    const QByteArrayView all(m_bytes);
    const QByteArrayView tail = all.sliced(m_chain.end);
    QByteArray cut;
    cut.reserve(keep + 1 + tail.size());
    cut.append(all.first(keep));
    cut.append(']');
    cut.append(tail);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(cut, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    m_object = document.object();
    m_cut = count;
    // The chain must be where it was read, cut where it was cut.
    const QJsonValue chain = m_object.value(ChainPath[0])[ChainPath[1]][ChainPath[2]];
    return chain.isArray() && chain.toArray().size() == count;
}

qsizetype ContextResultReader::Message::endOfComments(qsizetype count) const
{
    if (count == 0)
        return m_chain.begin + 1;
    if (count == m_chain.count)
        return m_chain.end - 1; // at the ']'
    if (count == m_chain.firstCut)
        return m_chain.firstCutEnd;
    // Stepped over again: the chain was read whole before, so each comment is an object.
    Reader reader(QByteArrayView(m_bytes).first(m_chain.end));
    reader.skipTo(m_chain.begin);
    reader.expect('[');
    for (qsizetype i = 0; i < count; ++i) {
        if (i > 0)
            reader.expect(',');
        reader.skipValue();
    }
    return reader.offset();
}

QString ContextResultReader::Message::rawJson(qsizetype limit, qsizetype byteLimit)
{
    const qsizetype size = m_chain.count;
    while (true) {
        if (m_cut == size)
            return SortedJsonWriter::writeTruncated(m_object, limit, byteLimit);
        if (auto text = SortedJsonWriter::writeTruncated(m_object, limit, { ChainPath, size }, byteLimit))
            return *text;
        // The cut text reaches past the comments at hand: take more.
        if (!parseCut(std::min(size, std::max<qsizetype>(1, 2 * m_cut)))) {
            // Not reached (the message parsed with its first cut); the whole message then.
            return SortedJsonWriter::writeTruncated(
                QJsonDocument::fromJson(m_bytes).object(), limit, byteLimit);
        }
    }
}
