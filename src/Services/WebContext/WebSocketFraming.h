#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

// The server side of the WebSocket protocol (RFC 6455) as the browser bridge speaks it: the
// upgrade request, single frames, and whole messages put together from fragments. Pure
// functions over bytes, so every hostile byte sequence can be tried without a socket.
namespace WebSocketFraming {

// The largest upgrade request kept while waiting for its blank line.
inline constexpr qsizetype UpgradeBound = 16 * 1024;
// The largest frame (header, masking key and payload) and the largest message put together
// from fragments. A page's context result with many comments runs to a few megabytes.
inline constexpr qsizetype FrameBound = 16 * 1024 * 1024;

// The largest payload of a control frame (close, ping, pong).
inline constexpr qsizetype ControlPayloadBound = 125;

enum Opcode : quint8 {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// Sec-WebSocket-Accept for a Sec-WebSocket-Key value (trimmed first).
QByteArray acceptValue(const QString &key);

// Case-insensitive header lookup in a request text: the first line "Name:value" whose name
// equals `name` ignoring case (a blank before the colon does not match); the value trimmed.
std::optional<QString> headerValue(QStringView name, const QString &request);

struct UpgradeRequest
{
    QString key; // Sec-WebSocket-Key as sent
    QString firstLine; // the request line, for the log
    QByteArray remaining; // bytes behind the blank line: the first frame bytes
};

struct UpgradeResult
{
    enum State { Incomplete, Refused, Accepted };
    State state = Incomplete;
    UpgradeRequest request;
};

// Judges the bytes of an upgrade request received so far. Accepted only for a GET of
// /chrome-bridge with a Host of 127.0.0.1:<port> or localhost:<port>, a Sec-WebSocket-Key,
// and an Origin naming a browser extension (web pages cannot send that Origin).
UpgradeResult readUpgrade(const QByteArray &buffer, qsizetype bound = UpgradeBound);

// The complete 101 response for an accept value.
QByteArray upgradeResponse(const QByteArray &accept);

struct Frame
{
    quint8 opcode = 0;
    bool final = true;
    QByteArray payload; // unmasked
};

struct ParseResult
{
    enum State { Incomplete, Complete, Oversized };
    State state = Incomplete;
    Frame frame;
    qsizetype consumed = 0; // bytes of the buffer taken by the frame
};

// Decodes the frame at the front of the buffer. Masked and unmasked frames are accepted; a
// 64-bit length with its top bit set or a frame larger than `bound` is Oversized.
ParseResult parseFrame(QByteArrayView buffer, qsizetype bound = FrameBound);

// One final, unmasked frame.
QByteArray encodeFrame(quint8 opcode, QByteArrayView payload);

// XORs `size` bytes of `from` with the masking key into `to` (which may be `from` itself),
// eight bytes at a time. `phase` is the position in the key of the first byte (payload offset
// mod 4) and is advanced past the bytes.
void unmask(char *to, const char *from, qsizetype size, const uchar key[4], unsigned &phase);

// What a connection's bytes amount to, in order of arrival.
struct Event
{
    enum Kind { Text, Ping, Close };
    Kind kind = Text;
    // Text: the whole message, valid UTF-8 (unchecked when the reader leaves the check to its
    // caller). Ping: to be echoed in the pong.
    QByteArray payload;

    // The text of a Text event.
    QString text() const;
};

// Turns the byte stream of one upgraded connection into events. Fragmented messages are put
// together up to the frame bound; text that is not valid UTF-8 is dropped; binary messages,
// pongs and stray continuations are ignored. Reading stops at a close frame. A control frame
// over 125 bytes or fragmented is a protocol error.
//
// Payload bytes are unmasked straight from the received bytes into the message they belong
// to: a message is copied once, however it is cut into frames and reads.
class FrameReader
{
public:
    // Where a text message is checked as UTF-8: here, or by a caller whose next step checks
    // it anyway (a strict JSON parser rejects every invalid sequence as it reads, so a pass of
    // its own over a message of megabytes would only double the cost). With ByCaller, Text
    // events carry the bytes unchecked and the caller must drop what does not decode.
    enum class TextCheck { Utf8, ByCaller };

    explicit FrameReader(qsizetype bound = FrameBound, TextCheck check = TextCheck::Utf8);

    // Adds received bytes and returns the events of every frame now complete. `failed` is
    // set when the stream broke a bound; the connection must then be closed.
    QList<Event> feed(QByteArrayView bytes, bool *failed);

    // The bytes of the frame in progress received so far (header and payload).
    qsizetype bufferedBytes() const { return m_frameReceived; }
    // Everything held: the frame in progress and a message being put together.
    qsizetype heldBytes() const { return m_headerSize + m_control.size() + m_message.size(); }

private:
    enum class Sink { Message, Control, Skip };

    // True when the header in m_header is complete (and then checked and taken).
    bool takeHeader(bool *failed);
    void finishFrame(QList<Event> &events);
    void reset();

    qsizetype m_bound;
    TextCheck m_check;
    bool m_closed = false;
    // The frame in progress.
    uchar m_header[14] = {};
    qsizetype m_headerSize = 0;
    bool m_inPayload = false;
    quint8 m_opcode = 0;
    bool m_final = true;
    bool m_masked = false;
    uchar m_key[4] = {};
    unsigned m_phase = 0;
    quint64 m_remaining = 0;
    qsizetype m_frameReceived = 0;
    Sink m_sink = Sink::Skip;
    QByteArray m_control;
    // The message in progress: its first frame's opcode, and whether more fragments follow.
    bool m_assembling = false;
    quint8 m_messageOpcode = 0;
    QByteArray m_message;
};

// Strict UTF-8 decoding; nullopt for any invalid sequence.
std::optional<QString> decodeUtf8(QByteArrayView bytes);

} // namespace WebSocketFraming
