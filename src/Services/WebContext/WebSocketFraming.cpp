#include "WebSocketFraming.h"

#include <QCryptographicHash>
#include <QStringDecoder>
#include <QtEndian>

namespace WebSocketFraming {

namespace {
const QByteArray Terminator = QByteArrayLiteral("\r\n\r\n");
const QByteArray AcceptGuid = QByteArrayLiteral("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
const QString ExtensionOriginPrefix = QStringLiteral("chrome-extension://");

bool hostIsLoopback(const QString &host)
{
    const QString lower = host.toLower();
    return lower.startsWith(QLatin1String("127.0.0.1:")) || lower.startsWith(QLatin1String("localhost:"));
}

bool originIsExtension(const std::optional<QString> &origin)
{
    return origin && origin->size() > ExtensionOriginPrefix.size()
        && origin->startsWith(ExtensionOriginPrefix, Qt::CaseInsensitive);
}
} // namespace

std::optional<QString> decodeUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QByteArray acceptValue(const QString &key)
{
    const QByteArray input = key.trimmed().toUtf8() + AcceptGuid;
    return QCryptographicHash::hash(input, QCryptographicHash::Sha1).toBase64();
}

std::optional<QString> headerValue(QStringView name, const QString &request)
{
    const auto lines = QStringView(request).split(u"\r\n");
    for (QStringView line : lines) {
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
    if (buffer.size() > bound) {
        result.state = UpgradeResult::Refused;
        return result;
    }
    const qsizetype end = buffer.indexOf(Terminator);
    if (end < 0)
        return result; // Incomplete
    const qsizetype length = end + Terminator.size();
    result.state = UpgradeResult::Refused;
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
    const qsizetype total = header + keyLength + qsizetype(length);
    if (buffer.size() < total)
        return result;
    QByteArray payload(reinterpret_cast<const char *>(bytes + header + keyLength), qsizetype(length));
    if (masked) {
        const uchar *key = bytes + header;
        char *data = payload.data();
        for (qsizetype i = 0; i < payload.size(); ++i)
            data[i] = char(uchar(data[i]) ^ key[i % 4]);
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
    frame.reserve(length + 10);
    frame.append(char(0x80 | (opcode & 0x0F)));
    if (length <= 125) {
        frame.append(char(length));
    } else if (length <= 0xFFFF) {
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

FrameReader::FrameReader(qsizetype bound)
    : m_bound(bound)
{ }

QList<Event> FrameReader::feed(QByteArrayView bytes, bool *failed)
{
    QList<Event> events;
    *failed = false;
    if (m_closed)
        return events;
    m_buffer.append(bytes);
    while (!m_closed && !*failed) {
        ParseResult parsed = parseFrame(QByteArrayView(m_buffer).sliced(m_offset), m_bound);
        if (parsed.state == ParseResult::Oversized) {
            *failed = true;
            break;
        }
        if (parsed.state == ParseResult::Incomplete)
            break;
        m_offset += parsed.consumed;
        take(std::move(parsed.frame), events, failed);
    }
    // Drop consumed bytes once per read rather than once per frame.
    if (m_offset > 0) {
        m_buffer.remove(0, m_offset);
        m_offset = 0;
    }
    if (m_closed || *failed) {
        m_buffer.clear();
        m_message.clear();
    }
    return events;
}

void FrameReader::take(Frame &&frame, QList<Event> &events, bool *failed)
{
    // Control frames carry at most 125 bytes and are never fragmented (RFC 6455, 5.5).
    if ((frame.opcode & 0x08) && (!frame.final || frame.payload.size() > ControlPayloadBound)) {
        *failed = true;
        return;
    }
    switch (frame.opcode) {
    case Opcode::Ping:
        events.append(Event { Event::Ping, {}, std::move(frame.payload) });
        return;
    case Opcode::Close:
        m_closed = true;
        events.append(Event { Event::Close, {}, {} });
        return;
    case Opcode::Text:
    case Opcode::Binary:
        // A new message; an unfinished earlier one can no longer complete.
        m_assembling = !frame.final;
        m_messageOpcode = frame.opcode;
        m_message = std::move(frame.payload);
        break;
    case Opcode::Continuation:
        if (!m_assembling)
            return; // nothing to continue
        if (m_message.size() + frame.payload.size() > m_bound) {
            *failed = true;
            return;
        }
        m_message.append(frame.payload);
        m_assembling = !frame.final;
        break;
    default:
        return; // pong and reserved opcodes
    }
    if (m_assembling)
        return;
    QByteArray message = std::exchange(m_message, {});
    if (m_messageOpcode != Opcode::Text)
        return;
    if (auto text = decodeUtf8(message))
        events.append(Event { Event::Text, std::move(*text), {} });
}

} // namespace WebSocketFraming
