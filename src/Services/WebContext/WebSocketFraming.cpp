/*
 * Takes a browser connection from its HTTP upgrade request to whole messages. readUpgrade judges
 * the request once its blank line has arrived and returns the key that acceptValue hashes for
 * upgradeResponse, along with any frame bytes received behind the request. FrameReader keeps its
 * place in the stream between calls: feed gathers a header, takeHeader checks it and picks where
 * the payload goes, and finishFrame turns the ended frame into an event or drops it. Control
 * payloads have a buffer of their own, so a ping between two fragments leaves the message
 * untouched. parseFrame keeps no state and needs the whole frame in its buffer.
 */
#include "WebSocketFraming.h"

#include <QCryptographicHash>
#include <QStringDecoder>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace WebSocketFraming {

namespace {
const QByteArray Terminator = QByteArrayLiteral("\r\n\r\n");
const QByteArray AcceptGuid = QByteArrayLiteral("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
const QString ExtensionOriginPrefix = QStringLiteral("chrome-extension://");

// The colon is part of each prefix, so "localhost:9000" passes, while "localhost" without a port
// and "localhost.example:9000" do not.
bool hostIsLoopback(const QString &host)
{
    const QString lower = host.toLower();
    return lower.startsWith(QLatin1String("127.0.0.1:")) || lower.startsWith(QLatin1String("localhost:"));
}

// The size test refuses an Origin that is the bare scheme with no extension id behind it.
bool originIsExtension(const std::optional<QString> &origin)
{
    return origin && origin->size() > ExtensionOriginPrefix.size()
        && origin->startsWith(ExtensionOriginPrefix, Qt::CaseInsensitive);
}
} // namespace

std::optional<QString> decodeUtf8(QByteArrayView bytes)
{
    // Stateless: a sequence cut off at the end is an error, not bytes kept for a next call.
    QStringDecoder decoder(
        QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless);
    // decode() does its work only when its result becomes a QString, so hasError() means something
    // only after this line.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QByteArray acceptValue(const QString &key)
{
    // The key is hashed as the text it was sent as, not decoded from Base64 first. The 20 raw
    // digest bytes, not their hex form, are then encoded, which gives 28 characters.
    const QByteArray input = key.trimmed().toUtf8() + AcceptGuid;
    return QCryptographicHash::hash(input, QCryptographicHash::Sha1).toBase64();
}

std::optional<QString> headerValue(QStringView name, const QString &request)
{
    const auto lines = QStringView(request).split(u"\r\n");
    for (QStringView line : lines) {
        // Only the first colon splits the line: "Host: localhost:9000" gives the name "Host" and
        // keeps the port in the value.
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0)
            continue;
        const QStringView field = line.left(colon);
        const QStringView value = line.mid(colon + 1);
        // Both pieces must be non-empty, as when empty pieces of the split are dropped.
        if (field.isEmpty() || value.isEmpty())
            continue;
        if (field.compare(name, Qt::CaseInsensitive) == 0)
            return value.trimmed().toString();
    }
    return std::nullopt;
}

UpgradeResult readUpgrade(const QByteArray &buffer, qsizetype bound)
{
    UpgradeResult result;
    // The bound covers the whole buffer, including frame bytes that came in behind the blank line.
    if (buffer.size() > bound) {
        result.state = UpgradeResult::Refused;
        return result;
    }
    const qsizetype end = buffer.indexOf(Terminator);
    if (end < 0)
        return result; // Incomplete
    const qsizetype length = end + Terminator.size();
    // From here the request is whole, so each early return below means Refused; before this point
    // a return meant that more bytes are needed.
    result.state = UpgradeResult::Refused;
    // Only the request itself is decoded: the bytes behind it are frames, which need not be UTF-8.
    const auto text = decodeUtf8(QByteArrayView(buffer).first(length));
    if (!text)
        return result;
    if (!text->contains(QLatin1String("GET /chrome-bridge")))
        return result;
    const auto host = headerValue(u"Host", *text);
    if (!host || !hostIsLoopback(*host))
        return result;
    const auto key = headerValue(u"Sec-WebSocket-Key", *text);
    if (!key)
        return result;
    if (!originIsExtension(headerValue(u"Origin", *text)))
        return result;
    result.state = UpgradeResult::Accepted;
    result.request.key = *key;
    result.request.firstLine = text->left(text->indexOf(QLatin1String("\r\n")));
    result.request.remaining = buffer.mid(length);
    return result;
}

QByteArray upgradeResponse(const QByteArray &accept)
{
    return QByteArrayLiteral("HTTP/1.1 101 Switching Protocols\r\n"
                             "Upgrade: websocket\r\n"
                             "Connection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: ")
        + accept + QByteArrayLiteral("\r\n\r\n");
}

ParseResult parseFrame(QByteArrayView buffer, qsizetype bound)
{
    ParseResult result;
    if (buffer.size() < 2)
        return result;
    const auto *bytes = reinterpret_cast<const uchar *>(buffer.data());
    const quint8 opcode = bytes[0] & 0x0F;
    const bool final = (bytes[0] & 0x80) != 0;
    const bool masked = (bytes[1] & 0x80) != 0;
    quint64 length = bytes[1] & 0x7F;
    qsizetype header = 2;
    if (length == 126) {
        if (buffer.size() < 4)
            return result;
        length = qFromBigEndian<quint16>(bytes + 2);
        header = 4;
    } else if (length == 127) {
        if (buffer.size() < 10)
            return result;
        length = qFromBigEndian<quint64>(bytes + 2);
        header = 10;
        // Once the top bit is known to be clear, adding the few header bytes to the length below
        // cannot wrap around.
        if (length & (quint64(1) << 63)) {
            result.state = ParseResult::Oversized;
            return result;
        }
    }
    const qsizetype keyLength = masked ? 4 : 0;
    // Checked before any payload is waited for, so a declared length never reserves memory.
    if (length > quint64(bound) || quint64(header + keyLength) + length > quint64(bound)) {
        result.state = ParseResult::Oversized;
        return result;
    }
    // The cast is exact, as the length is at most `bound` here. A masked payload of 200 bytes
    // needs 4 + 4 + 200 = 208 bytes.
    const qsizetype total = header + keyLength + qsizetype(length);
    if (buffer.size() < total)
        return result;
    const char *from = reinterpret_cast<const char *>(bytes + header + keyLength);
    QByteArray payload;
    if (masked) {
        payload.resize(qsizetype(length));
        unsigned phase = 0;
        unmask(payload.data(), from, qsizetype(length), bytes + header, phase);
    } else {
        payload = QByteArray(from, qsizetype(length));
    }
    result.state = ParseResult::Complete;
    result.frame = Frame { opcode, final, std::move(payload) };
    result.consumed = total;
    return result;
}

QByteArray encodeFrame(quint8 opcode, QByteArrayView payload)
{
    QByteArray frame;
    const qsizetype length = payload.size();
    // Ten bytes is the longest header written here: two, and eight for a 64-bit length.
    frame.reserve(length + 10);
    frame.append(char(0x80 | (opcode & 0x0F)));
    if (length <= 125) {
        frame.append(char(length));
    } else if (length <= 0xFFFF) {
        // The marker 126 says that two big-endian length bytes follow: 300 is written as 126,
        // 0x01, 0x2C. The marker leaves the top bit of its byte clear, which declares the frame
        // unmasked.
        frame.append(char(126));
        uchar size[2];
        qToBigEndian<quint16>(quint16(length), size);
        frame.append(reinterpret_cast<const char *>(size), 2);
    } else {
        frame.append(char(127));
        uchar size[8];
        qToBigEndian<quint64>(quint64(length), size);
        frame.append(reinterpret_cast<const char *>(size), 8);
    }
    frame.append(payload);
    return frame;
}

QString Event::text() const
{
    // Bytes that do not decode give an empty string, so a caller that must tell them from an empty
    // message has to use decodeUtf8 itself.
    return decodeUtf8(payload).value_or(QString());
}

void unmask(char *to, const char *from, qsizetype size, const uchar key[4], unsigned &phase)
{
    // The key repeated from `phase` on: every 8-byte step starts at the same place in it.
    uchar wide[8];
    // With `phase` 3 the eight bytes are key[3], key[0], key[1], key[2] and the same again.
    for (unsigned i = 0; i < 8; ++i)
        wide[i] = key[(phase + i) & 3];
    quint64 key64;
    std::memcpy(&key64, wide, 8);
    qsizetype i = 0;
    for (; i + 8 <= size; i += 8) {
        quint64 word;
        // memcpy allows any alignment, and as key and data are loaded alike the result does not
        // depend on the machine's byte order.
        std::memcpy(&word, from + i, 8);
        word ^= key64;
        std::memcpy(to + i, &word, 8);
    }
    // `i` is a multiple of 8 here, so `i & 7` starts again at wide[0], where the key continues.
    for (; i < size; ++i)
        to[i] = char(uchar(from[i]) ^ wide[i & 7]);
    // Lets a payload split between reads go on at the right key byte: phase 3 and 6 bytes give 9 &
    // 3 = 1.
    phase = unsigned((phase + quint64(size)) & 3);
}

FrameReader::FrameReader(qsizetype bound, TextCheck check)
    : m_bound(bound)
    , m_check(check)
{ }

QList<Event> FrameReader::feed(QByteArrayView bytes, bool *failed)
{
    QList<Event> events;
    *failed = false;
    const char *p = bytes.data();
    const char *const end = p + bytes.size();
    while (p != end && !m_closed && !*failed) {
        if (!m_inPayload) {
            // Gather the header a byte at a time (at most 14), then judge it whole.
            m_header[m_headerSize++] = uchar(*p++);
            ++m_frameReceived;
            // A frame without payload ends here, as the payload branch below would run only once
            // another byte arrived.
            if (takeHeader(failed) && m_remaining == 0)
                finishFrame(events);
            continue;
        }
        const qsizetype n = qsizetype(std::min<quint64>(m_remaining, quint64(end - p)));
        if (m_sink != Sink::Skip) {
            QByteArray &to = m_sink == Sink::Message ? m_message : m_control;
            const qsizetype at = to.size();
            // Grown with the bytes that arrive (never by a declared length alone): at most
            // twice what has arrived, and no further than the frame's end when no fragment
            // follows it. A message in many fragments then grows by doubling, not by a
            // fragment at a time.
            if (at + n > to.capacity()) {
                // `last` is never less than `at + n`, because takeHeader has already held the
                // message and this frame to the bound. With 1000 bytes held at capacity 1000 and
                // 500 arriving, 2000 is reserved, or less if `last` is smaller.
                const quint64 last
                    = m_final || m_sink == Sink::Control ? quint64(at) + m_remaining : quint64(m_bound);
                to.reserve(qsizetype(std::min<quint64>(last, quint64(std::max(at + n, 2 * to.capacity())))));
            }
            to.resize(at + n);
            if (m_masked)
                unmask(to.data() + at, p, n, m_key, m_phase);
            else
                std::memcpy(to.data() + at, p, size_t(n));
        }
        p += n;
        m_frameReceived += n;
        m_remaining -= quint64(n);
        if (m_remaining == 0)
            finishFrame(events);
    }
    // Events completed before a failure are still returned. reset() leaves m_closed set, so bytes
    // fed after a close frame are ignored.
    if (m_closed || *failed)
        reset();
    return events;
}

// Runs again for each header byte. False means either that bytes are missing or, with `failed`
// set, that the frame was refused.
bool FrameReader::takeHeader(bool *failed)
{
    if (m_headerSize < 2)
        return false;
    const quint8 lengthCode = m_header[1] & 0x7F;
    const qsizetype header = 2 + (lengthCode == 126 ? 2 : lengthCode == 127 ? 8 : 0);
    m_masked = (m_header[1] & 0x80) != 0;
    const qsizetype keyLength = m_masked ? 4 : 0;
    if (m_headerSize < header)
        return false;
    quint64 length = lengthCode;
    if (lengthCode == 126)
        length = qFromBigEndian<quint16>(m_header + 2);
    else if (lengthCode == 127)
        length = qFromBigEndian<quint64>(m_header + 2);
    // Judged as soon as the length is known, before the key or any payload is waited for, so
    // a declared length never holds or reserves memory.
    if ((length & (quint64(1) << 63)) || length > quint64(m_bound)
        || quint64(header + keyLength) + length > quint64(m_bound)) {
        *failed = true;
        return false;
    }
    if (m_headerSize < header + keyLength)
        return false;
    m_opcode = m_header[0] & 0x0F;
    m_final = (m_header[0] & 0x80) != 0;
    if (m_masked)
        std::memcpy(m_key, m_header + header, 4);
    // Each frame brings its own key, so the position in it starts over even within one fragmented
    // message.
    m_phase = 0;
    m_remaining = length;
    m_inPayload = true;
    m_sink = Sink::Skip;
    // Opcodes 8 to 15 have this bit set, so the reserved ones among them must keep the control
    // frame limits too.
    if (m_opcode & 0x08) {
        // Control frames carry at most 125 bytes and are never fragmented (RFC 6455, 5.5).
        if (!m_final || length > quint64(ControlPayloadBound)) {
            *failed = true;
            return false;
        }
        m_control.resize(0);
        if (m_opcode == Opcode::Ping)
            m_sink = Sink::Control;
    } else if (m_opcode == Opcode::Text || m_opcode == Opcode::Binary) {
        // A new message; an unfinished earlier one can no longer complete.
        m_assembling = false;
        // Kept because continuation frames carry opcode 0, and finishFrame must still know whether
        // the message is text.
        m_messageOpcode = m_opcode;
        m_message.resize(0);
        m_sink = Sink::Message;
    } else if (m_opcode == Opcode::Continuation && m_assembling) {
        // Frames that each fit can still add up to too much: with a bound of 100, fragments of 60
        // and 50 bytes fail here, before the second one's payload is read.
        if (quint64(m_message.size()) + length > quint64(m_bound)) {
            *failed = true;
            return false;
        }
        m_sink = Sink::Message;
    }
    // Stray continuations, pongs and reserved opcodes are read past.
    return true;
}

void FrameReader::finishFrame(QList<Event> &events)
{
    m_inPayload = false;
    m_headerSize = 0;
    m_frameReceived = 0;
    switch (m_opcode) {
    case Opcode::Ping:
        events.append(Event { Event::Ping, std::exchange(m_control, {}) });
        return;
    case Opcode::Close:
        m_closed = true;
        events.append(Event { Event::Close, {} });
        return;
    case Opcode::Text:
    case Opcode::Binary:
        m_assembling = !m_final;
        break;
    case Opcode::Continuation:
        // takeHeader chose the Message sink only if a message was open, so the sink tells a real
        // continuation from a stray one.
        if (m_sink != Sink::Message)
            return; // nothing to continue
        m_assembling = !m_final;
        break;
    default:
        return; // pong and reserved opcodes
    }
    if (m_assembling)
        return;
    // Taken out before the checks, so a binary or invalid message gives up its memory as well.
    QByteArray message = std::exchange(m_message, {});
    if (m_messageOpcode == Opcode::Text && (m_check == TextCheck::ByCaller || message.isValidUtf8()))
        events.append(Event { Event::Text, std::move(message) });
}

void FrameReader::reset()
{
    m_inPayload = false;
    m_headerSize = 0;
    m_frameReceived = 0;
    m_remaining = 0;
    m_assembling = false;
    // Assigning an empty array lets go of the memory, which resize(0) would keep.
    m_control = QByteArray();
    m_message = QByteArray();
}

} // namespace WebSocketFraming
