/*
 * Exercises the WebSocket handshake and framing functions in three steps: readUpgrade judges the
 * HTTP request, parseFrame reads a single frame, and FrameReader takes a byte stream in arbitrary
 * cuts, joins fragments and turns frames into events. Slots with a table get their rows from the
 * function of the same name ending in _data. Many wire bytes are written out by hand, so a mistake
 * shared by encodeFrame and the parser would still show. The masked and randomised tests build
 * longer streams and use fixed seeds, so a failing run can be repeated.
 */
#include "Services/WebContext/WebSocketFraming.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTest>

using namespace WebSocketFraming;

namespace {
// Takes int because 0x81 in braces would be a narrowing conversion to a signed char. The cast
// keeps the low eight bits, and zero bytes stay in the array, which a C string would cut off.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

// The last "\r\n" forms the blank line that ends the head. Without it readUpgrade would keep
// answering Incomplete.
QByteArray request(const QByteArray &requestLine, const QList<QByteArray> &headers)
{
    QByteArray out = requestLine + "\r\n";
    for (const QByteArray &h : headers)
        out += h + "\r\n";
    return out + "\r\n";
}

// Both constants are whole header lines, not just values, so they can go straight into the list
// given to request().
const QByteArray Key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==";
const QByteArray Origin = "Origin: chrome-extension://kfjdhgkdjfhgkdjfhgkdfjhgkdjfhgkd";

// 0x81 is the final bit 0x80 plus opcode 1 for text. 0x05 is the length with the mask bit clear,
// and the five letters follow.
QByteArray unmaskedHello()
{
    return bytes({ 0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f });
}
// 0x85 is the mask bit 0x80 plus length 5, and the next four bytes are the key. The payload is
// XORed with the key in turn: 0x7f ^ 0x37 = 0x48 'H', and the fifth byte starts the key again,
// 0x58 ^ 0x37 = 0x6f 'o'.
QByteArray maskedHello()
{
    return bytes({ 0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58 });
}
} // namespace

class tst_WebSocketFraming : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The accept value is a hash over the key text, so a single blank left on the key would change
    // the whole result and the client would reject the handshake.
    void acceptValueOfTheRfcExample()
    {
        QCOMPARE(acceptValue(QStringLiteral("dGhlIHNhbXBsZSBub25jZQ==")),
            QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
        // The key is trimmed first.
        QCOMPARE(acceptValue(QStringLiteral("  dGhlIHNhbXBsZSBub25jZQ==\t")),
            QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
        // The response has to end in a blank line, because the client reads whatever follows it as
        // frames.
        QCOMPARE(upgradeResponse("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
            QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"));
    }

    void headerLookup_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("value");
        QTest::addRow("exact") << "GET / HTTP/1.1\r\nHost: a:1\r\n\r\n"
                               << "Host" << true << "a:1";
        QTest::addRow("name in other case") << "GET /\r\nHOST: a:1\r\n"
                                            << "host" << true << "a:1";
        QTest::addRow("value trimmed") << "GET /\r\nHost:   a:1  \r\n"
                                       << "Host" << true << "a:1";
        QTest::addRow("no blank after colon") << "GET /\r\nHost:a:1\r\n"
                                              << "Host" << true << "a:1";
        QTest::addRow("blank before colon does not match") << "GET /\r\nHost : a:1\r\n"
                                                           << "Host" << false << "";
        // An empty value gives the same result as a missing header, so a caller need not test for
        // both.
        QTest::addRow("nothing after colon is absent") << "GET /\r\nHost:\r\n"
                                                       << "Host" << false << "";
        QTest::addRow("first line wins") << "GET /\r\nHost: one\r\nHost: two\r\n"
                                         << "Host" << true << "one";
        QTest::addRow("missing") << "GET /\r\nOrigin: x\r\n"
                                 << "Host" << false << "";
        // The name has to reach up to the colon; comparing only the beginning of the line would
        // find "Host" in "Hostname".
        QTest::addRow("prefix of a longer name") << "GET /\r\nHostname: x\r\n"
                                                 << "Host" << false << "";
    }
    void headerLookup()
    {
        QFETCH(QString, text);
        QFETCH(QString, name);
        QFETCH(bool, found);
        QFETCH(QString, value);
        const auto result = headerValue(name, text);
        // A mismatch leaves the slot here, so the optional is dereferenced below only when it
        // holds a value.
        QCOMPARE(result.has_value(), found);
        if (found)
            QCOMPARE(*result, value);
    }

    // Each refused row breaks one condition of a request that would otherwise pass: method, path,
    // Host, key, Origin or the encoding. A new condition in readUpgrade needs a row of its own
    // here.
    void upgradeFedByteByByte_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("accepted");
        const QByteArray line = "GET /chrome-bridge HTTP/1.1";
        const QByteArray host = "Host: 127.0.0.1:17317";
        // This row has the full set of headers. The other accepted rows leave out Upgrade,
        // Connection and Sec-WebSocket-Version, so acceptance must not depend on those three.
        QTest::addRow("plain") << request(line,
            { host, "Upgrade: websocket", "Connection: Upgrade", Key, "Sec-WebSocket-Version: 13", Origin })
                               << true;
        QTest::addRow("query string behind the path, port 17318")
            << request("GET /chrome-bridge?v=2&x=y HTTP/1.1", { "Host: 127.0.0.1:17318", Key, Origin })
            << true;
        // The value of Host and the scheme of Origin are matched without regard to case, as the
        // header names are.
        QTest::addRow("header names and Host value in capitals") << request(
            line, { "HOST: LOCALHOST:17317", "SEC-WEBSOCKET-KEY: abc==", "ORIGIN: CHROME-EXTENSION://abc" })
                                                                 << true;
        // The accepted rows use ports 17317, 17318 and 17320: a port has to be present, but its
        // number is not fixed. The row "localhost without a port" is the counterpart.
        QTest::addRow("localhost with a port")
            << request(line, { "Host: localhost:17320", Key, Origin }) << true;
        QTest::addRow("foreign Host") << request(line, { "Host: example.com:17317", Key, Origin }) << false;
        QTest::addRow("Host that only begins with the loopback digits")
            << request(line, { "Host: 127.0.0.1.example.com:80", Key, Origin }) << false;
        QTest::addRow("localhost without a port")
            << request(line, { "Host: localhost", Key, Origin }) << false;
        QTest::addRow("no Host") << request(line, { Key, Origin }) << false;
        QTest::addRow("no key") << request(line, { host, Origin }) << false;
        QTest::addRow("no Origin") << request(line, { host, Key }) << false;
        QTest::addRow("web page Origin")
            << request(line, { host, Key, "Origin: https://example.com" }) << false;
        QTest::addRow("Origin of another scheme")
            << request(line, { host, Key, "Origin: moz-extension://abc" }) << false;
        QTest::addRow("extension Origin without an id")
            << request(line, { host, Key, "Origin: chrome-extension://" }) << false;
        QTest::addRow("other path") << request("GET /other HTTP/1.1", { host, Key, Origin }) << false;
        QTest::addRow("POST") << request("POST /chrome-bridge HTTP/1.1", { host, Key, Origin }) << false;
        // The bytes 0xff and 0xfe occur nowhere in UTF-8. They sit in a header the upgrade does
        // not use, so the head must be valid as a whole, not just in the lines that are looked at.
        QTest::addRow("invalid UTF-8")
            << request(line, { host, Key, Origin, QByteArray("X-Junk: \xff\xfe") }) << false;
    }
    void upgradeFedByteByByte()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, accepted);
        // An empty text frame, standing for data a client sends directly behind its request.
        const QByteArray tail = bytes({ 0x81, 0x00 });
        const QByteArray all = text + tail;
        QByteArray buffer;
        // Stops one byte short of the full request, so the blank line is still incomplete.
        // Requests that will be refused must also wait until then. The whole buffer is passed on
        // each call, as it grows.
        for (qsizetype i = 0; i < text.size() - 1; ++i) {
            buffer.append(text.at(i));
            QCOMPARE(readUpgrade(buffer).state, UpgradeResult::Incomplete);
        }
        buffer = all; // the blank line and the first frame bytes arrive together
        const UpgradeResult result = readUpgrade(buffer);
        QCOMPARE(result.state, accepted ? UpgradeResult::Accepted : UpgradeResult::Refused);
        if (accepted) {
            // These bytes already belong to the first frame. If readUpgrade dropped them, the
            // frame reader would start in the middle of the stream.
            QCOMPARE(result.request.remaining, tail);
            QVERIFY(result.request.firstLine.startsWith(QLatin1String("GET /chrome-bridge")));
            QVERIFY(!result.request.key.isEmpty());
        }
    }

    void upgradeBound()
    {
        // No blank line ever follows, so only the size can end the wait. Otherwise a client could
        // make the buffer grow without end.
        QByteArray huge = "GET /chrome-bridge HTTP/1.1\r\nX-Filler: ";
        huge += QByteArray(UpgradeBound, 'a');
        QCOMPARE(readUpgrade(huge).state, UpgradeResult::Refused);
        // Exactly UpgradeBound bytes still wait; the refusal above comes from the 39 bytes of
        // request line and header name on top.
        QCOMPARE(readUpgrade(huge.left(UpgradeBound)).state, UpgradeResult::Incomplete);
    }

    void helloFramesFromTheRfc()
    {
        // Both forms must give the same frame, since parseFrame has already removed the mask from
        // the payload it returns.
        for (const QByteArray &frame : { unmaskedHello(), maskedHello() }) {
            const ParseResult r = parseFrame(frame);
            QCOMPARE(r.state, ParseResult::Complete);
            QCOMPARE(r.frame.opcode, quint8(Opcode::Text));
            QVERIFY(r.frame.final);
            QCOMPARE(r.frame.payload, QByteArray("Hello"));
            // The count covers header, key and payload, 7 bytes for the first frame and 11 for the
            // second. A caller advances by it to reach the next frame.
            QCOMPARE(r.consumed, frame.size());
            // Every shorter prefix waits for more bytes.
            for (qsizetype n = 0; n < frame.size(); ++n)
                QCOMPARE(parseFrame(QByteArrayView(frame).first(n)).state, ParseResult::Incomplete);
        }
    }

    void extendedLengths()
    {
        // 0x7E is 126 and announces a two-byte length, high byte first: 0x01 0x2C is 256 + 44 =
        // 300.
        const QByteArray payload16(300, 'x');
        QByteArray frame16 = bytes({ 0x82, 0x7E, 0x01, 0x2C }) + payload16;
        ParseResult r = parseFrame(frame16);
        QCOMPARE(r.state, ParseResult::Complete);
        QCOMPARE(r.frame.payload, payload16);

        // 0x7F is 127 and announces an eight-byte length: 0x011170 is 65536 + 4464 = 70000.
        const QByteArray payload64(70000, 'y');
        QByteArray frame64 = bytes({ 0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70 }) + payload64;
        r = parseFrame(frame64);
        QCOMPARE(r.state, ParseResult::Complete);
        QCOMPARE(r.frame.payload.size(), payload64.size());
        QCOMPARE(r.consumed, frame64.size());
        // Nine bytes cut the length field itself, one byte short of its end. The next check has
        // the full header and lacks just the last payload byte.
        QCOMPARE(parseFrame(QByteArrayView(frame64).first(9)).state, ParseResult::Incomplete);
        QCOMPARE(parseFrame(QByteArrayView(frame64).chopped(1)).state, ParseResult::Incomplete);

        // Our own frames: 16-bit up to 65535, then the byte 127 and eight length bytes.
        QCOMPARE(encodeFrame(Opcode::Text, QByteArray(125, 'a')).left(2), bytes({ 0x81, 125 }));
        // 126 is the first length that no longer fits the second byte, because 126 and 127 serve
        // there as markers. It goes out as the marker 126 followed by 0, 126.
        QCOMPARE(encodeFrame(Opcode::Text, QByteArray(126, 'a')).left(4), bytes({ 0x81, 126, 0, 126 }));
        QCOMPARE(encodeFrame(Opcode::Text, QByteArray(65535, 'a')).left(4), bytes({ 0x81, 126, 0xFF, 0xFF }));
        // One more than two bytes can hold, so the header grows from 4 to 10 bytes.
        const QByteArray big = encodeFrame(Opcode::Text, QByteArray(65536, 'a'));
        QCOMPARE(big.left(10), bytes({ 0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0 }));
        QCOMPARE(big.size(), 65536 + 10);
        // 0x8A is the final bit plus opcode 10. The second byte carries no mask bit, as frames
        // from the server go out unmasked.
        QCOMPARE(encodeFrame(Opcode::Pong, "ab"), bytes({ 0x8A, 0x02, 0x61, 0x62 }));
    }

    // The header alone has to be enough to reject these frames. A reader that waited for the
    // announced payload would wait for bytes that may never come.
    void hostileLengths_data()
    {
        QTest::addColumn<QByteArray>("frame");
        // Read as a signed number this length is negative and would slip below a simple "greater
        // than the bound" test.
        QTest::addRow("64-bit length with its top bit set")
            << bytes({ 0x81, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 5 }) + QByteArray("Hello");
        // Adding header and key to this length overflows: 2^64 - 1 plus 14 wraps around to 13,
        // which looks small. The length has to be compared before anything is added.
        QTest::addRow("64-bit length of all ones")
            << bytes({ 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF });
        QTest::addRow("64-bit length past the bound") << bytes({ 0x81, 0x7F, 0, 0, 0, 0, 0x01, 0, 0, 1 });
        // The bound covers the whole frame. With 10 header bytes and 4 key bytes, a payload of
        // FrameBound - 14 just fits, and this one is a byte longer. The loop writes the length
        // high byte first, shifting by 56 down to 0.
        QTest::addRow("length just past the bound with the mask") << [] {
            QByteArray f = bytes({ 0x81, 0xFF });
            const quint64 n = quint64(FrameBound - 10 - 4 + 1);
            for (int i = 7; i >= 0; --i)
                f.append(char((n >> (8 * i)) & 0xFF));
            return f;
        }();
    }
    void hostileLengths()
    {
        QFETCH(QByteArray, frame);
        QCOMPARE(parseFrame(frame).state, ParseResult::Oversized);
        // The reader has to pass the parser's verdict on: no event, and the flag set, so the
        // caller can end the connection.
        FrameReader reader;
        bool failed = false;
        QVERIFY(reader.feed(frame, &failed).isEmpty());
        QVERIFY(failed);
    }

    void readerEvents()
    {
        FrameReader reader;
        bool failed = false;
        // The RFC's fragmented "Hel" + "lo", a ping in between, and an unmasked client frame.
        const QByteArray stream = bytes({ 0x01, 0x03, 0x48, 0x65, 0x6c }) + bytes({ 0x89, 0x02, 0x61, 0x62 })
            + bytes({ 0x80, 0x02, 0x6c, 0x6f }) + unmaskedHello() + maskedHello();
        // Collects the events of all calls, since a one-byte read mostly yields none.
        QList<Event> events;
        // Split at every position: nothing is lost while a frame is incomplete.
        for (char c : stream)
            events += reader.feed(QByteArrayView(&c, 1), &failed);
        QVERIFY(!failed);
        // Five frames give four events, because the two fragments become one text.
        QCOMPARE(events.size(), 4);
        // The ping lies between the two fragments but is reported first: it is complete at once,
        // while the text has to wait for its final fragment. Handling the ping must not disturb
        // the half-built text.
        QCOMPARE(events[0].kind, Event::Ping);
        QCOMPARE(events[0].payload, QByteArray("ab"));
        QCOMPARE(events[1].kind, Event::Text);
        QCOMPARE(events[1].text(), QStringLiteral("Hello"));
        QCOMPARE(events[2].text(), QStringLiteral("Hello"));
        QCOMPARE(events[3].text(), QStringLiteral("Hello"));
        QCOMPARE(reader.bufferedBytes(), 0);
    }

    void readerDropsAndStops()
    {
        FrameReader reader;
        bool failed = false;
        // 0xC3 opens a two-byte sequence, and 0x28 cannot continue it.
        const QByteArray invalidUtf8 = bytes({ 0x81, 0x02, 0xC3, 0x28 });
        const QByteArray binary = bytes({ 0x82, 0x01, 0x41 });
        const QByteArray pong = bytes({ 0x8A, 0x00 });
        // Opcode 0 continues a message, but none has been started here.
        const QByteArray strayContinuation = bytes({ 0x80, 0x01, 0x41 });
        const QByteArray close = bytes({ 0x88, 0x00 });
        // Of these seven frames, the first four are dropped, "Hello" and the close give events,
        // and the "Hello" behind the close is ignored although it came in the same call.
        const QList<Event> events = reader.feed(QByteArray(invalidUtf8 + binary + pong + strayContinuation
                                                    + unmaskedHello() + close + unmaskedHello()),
            &failed);
        // A dropped frame is no failure: its length was readable, so the reader can go on at the
        // next one.
        QVERIFY(!failed);
        QCOMPARE(events.size(), 2);
        QCOMPARE(events[0].text(), QStringLiteral("Hello"));
        QCOMPARE(events[1].kind, Event::Close);
        // Nothing is read after a close frame.
        QVERIFY(reader.feed(unmaskedHello(), &failed).isEmpty());
    }

    // Text is checked as UTF-8 without being decoded: the check must agree with strict decoding.
    void textValidity_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("valid");
        QTest::addRow("ascii") << QByteArray("{\"type\":\"hello\"}") << true;
        QTest::addRow("chinese") << QByteArray("\xe8\xaf\x84\xe8\xae\xba") << true;
        QTest::addRow("four-byte emoji") << QByteArray("\xf0\x9f\x91\x8d") << true;
        // The three mark bytes are ordinary valid UTF-8, so a check must not stumble over them.
        QTest::addRow("byte order mark") << QByteArray("\xef\xbb\xbfx") << true;
        // A noncharacter is still a code point that UTF-8 can encode; only surrogates and values
        // past U+10FFFF are ruled out.
        QTest::addRow("noncharacter U+FFFF") << QByteArray("\xef\xbf\xbf") << true;
        QTest::addRow("bad continuation") << QByteArray("\xc3\x28") << false;
        // These two bytes would decode to 0x2F, a slash, which has to be written in one byte.
        // Accepting longer forms would give one character several spellings.
        QTest::addRow("overlong slash") << QByteArray("\xc0\xaf") << false;
        QTest::addRow("overlong three bytes") << QByteArray("\xe0\x80\xaf") << false;
        // Would decode to U+D800, which belongs to UTF-16 pairs and is not a character of its own.
        QTest::addRow("surrogate half") << QByteArray("\xed\xa0\x80") << false;
        // Would decode to U+110000, one past the last code point. The lead byte 0xF4 is valid, so
        // the check has to look at the second byte as well.
        QTest::addRow("past U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << false;
        // 0xE8 calls for two more bytes and only one is left. The check must notice the end of the
        // payload, not read past it.
        QTest::addRow("cut sequence at the end") << QByteArray("ab\xe8\xaf") << false;
        QTest::addRow("lone continuation") << QByteArray("\x80") << false;
        QTest::addRow("0xff") << QByteArray("a\xff") << false;
    }
    // Runs each payload through three judges that have to agree: decodeUtf8, the reader's own
    // check, and the JSON parser.
    void textValidity()
    {
        QFETCH(QByteArray, payload);
        QFETCH(bool, valid);
        QCOMPARE(decodeUtf8(payload).has_value(), valid);
        FrameReader reader;
        bool failed = false;
        const QList<Event> events = reader.feed(encodeFrame(Opcode::Text, payload), &failed);
        QVERIFY(!failed);
        // Invalid text disappears without an event and without setting the failure flag.
        QCOMPARE(events.size(), valid ? 1 : 0);
        if (valid)
            QCOMPARE(events[0].text(), *decodeUtf8(payload));

        // A reader that leaves the check to its caller hands the bytes over as they are, and the
        // JSON parser the bridge checks them with rejects exactly the invalid ones.
        FrameReader unchecked(FrameBound, FrameReader::TextCheck::ByCaller);
        const QList<Event> raw = unchecked.feed(encodeFrame(Opcode::Text, payload), &failed);
        QVERIFY(!failed);
        // Here an event comes for the invalid payloads too, so the caller must check the bytes
        // before using them as text.
        QCOMPARE(raw.size(), 1);
        QCOMPARE(raw[0].payload, payload);
        // Quotes are the only characters escaped. A new row with a backslash or a control
        // character would need escaping too, or the JSON would fail for a reason other than its
        // UTF-8.
        const QByteArray json = "{\"text\":\"" + QByteArray(payload).replace('"', "\\\"") + "\"}";
        QJsonParseError error;
        QJsonDocument::fromJson(json, &error);
        QCOMPARE(error.error == QJsonParseError::NoError, valid);
    }

    void fragmentsBeyondTheBound()
    {
        // The bound also limits the joined message. Each frame fits into 64 bytes by itself, but
        // 40 + 30 = 70 payload bytes do not, so the failure comes with the second fragment.
        FrameReader reader(64);
        bool failed = false;
        QVERIFY(reader.feed(QByteArray(bytes({ 0x01, 40 }) + QByteArray(40, 'a')), &failed).isEmpty());
        QVERIFY(!failed);
        QVERIFY(reader.feed(QByteArray(bytes({ 0x80, 30 }) + QByteArray(30, 'b')), &failed).isEmpty());
        QVERIFY(failed);

        // Here 30 + 30 = 60 stays within the bound. The flag is still true from above, so feed
        // also has to clear it for the check below to pass.
        FrameReader within(64);
        const auto events = within.feed(
            QByteArray(bytes({ 0x01, 30 }) + QByteArray(30, 'a') + bytes({ 0x80, 30 }) + QByteArray(30, 'b')),
            &failed);
        QVERIFY(!failed);
        QCOMPARE(events.size(), 1);
        QCOMPARE(events[0].text(), QString(30, QLatin1Char('a')) + QString(30, QLatin1Char('b')));
    }

    // Masked frames as a browser sends them, of every short length and of long ones, cut into
    // reads at every offset pattern (inside the header, the key and the payload): the reader
    // gives exactly the bytes a plain byte-by-byte unmasking gives.
    void maskedFramesOfAllLengthsAndCuts()
    {
        QRandomGenerator random(61455);
        // Builds a masked frame from encodeFrame's header: the first byte is replaced, the mask
        // bit set, the filler payload cut off, then key and XORed payload appended. The readable
        // payload is added to *plain for comparison.
        auto masked = [&](quint8 first, const QByteArray &payload, QByteArray *plain) {
            // The filler just makes encodeFrame choose the length form that fits, so its content
            // does not matter.
            QByteArray frame = encodeFrame(first & 0x0F, QByteArray(payload.size(), 'x'));
            frame[0] = char(first);
            frame[1] = char(frame[1] | 0x80);
            // Gives 2, 4 or 10 bytes, depending on the length form.
            const qsizetype header = frame.size() - payload.size();
            uchar key[4];
            for (uchar &k : key)
                k = uchar(random.bounded(256));
            frame.truncate(header);
            frame.append(reinterpret_cast<const char *>(key), 4);
            // The key position counts from the start of this frame's payload. Each fragment has
            // its own key and begins again at key[0].
            for (qsizetype i = 0; i < payload.size(); ++i)
                frame.append(char(uchar(payload.at(i)) ^ key[i % 4]));
            *plain += payload;
            return frame;
        };
        QList<qsizetype> lengths;
        // This range crosses the step from 125 to 126, where the header grows; 65535 and 65536
        // below cross the next one.
        for (qsizetype n = 0; n <= 140; ++n)
            lengths.append(n);
        lengths += { 1000, 65535, 65536, 70001 };
        for (qsizetype length : lengths) {
            QByteArray payload(length, Qt::Uninitialized);
            for (char &c : payload)
                c = char(0x20 + random.bounded(0x5F)); // printable ASCII: valid UTF-8
            // One frame, and the same text in three fragments of odd sizes.
            QByteArray plainOne;
            const QByteArray one = masked(0x81, payload, &plainOne);
            QByteArray plainFragments;
            // Length 140 gives parts of 46, 24 and 70 bytes. Length 1 gives 0, 0 and 1, so empty
            // fragments occur as well.
            const qsizetype a = length / 3, b = length / 2;
            // 0x01 opens a text without the final bit, 0x00 continues it and 0x80 ends it.
            QByteArray fragments = masked(0x01, payload.left(a), &plainFragments);
            fragments += masked(0x00, payload.mid(a, b - a), &plainFragments);
            fragments += masked(0x80, payload.mid(b), &plainFragments);
            QCOMPARE(plainOne, payload);
            QCOMPARE(plainFragments, payload);
            for (const QByteArray &wire : { one, fragments }) {
                // A step of 1 cuts at every position, the odd steps shift against the four-byte
                // key, and wire.size() gives all in one read.
                for (qsizetype step : { qsizetype(1), qsizetype(3), qsizetype(7), qsizetype(13),
                         qsizetype(4096), wire.size() }) {
                    // Limits the longest messages to large reads; byte by byte, the last length
                    // alone would take over 70000 calls.
                    if (length > 1000 && step < 4096)
                        continue;
                    FrameReader reader;
                    bool failed = false;
                    QList<Event> events;
                    for (qsizetype at = 0; at < wire.size(); at += step)
                        events += reader.feed(
                            QByteArrayView(wire).sliced(at, qMin(step, wire.size() - at)), &failed);
                    QVERIFY(!failed);
                    QCOMPARE(events.size(), 1);
                    QCOMPARE(events[0].kind, Event::Text);
                    QCOMPARE(events[0].payload, payload);
                    // Once the message is handed over, the reader must not keep any part of it, or
                    // a long connection would gather memory.
                    QCOMPARE(reader.heldBytes(), 0);
                }
            }
            QCOMPARE(parseFrame(one).frame.payload, payload);
        }
    }

    // Malformed bytes of every kind: the parsers never crash, never report a frame larger
    // than the bound and never hold more than a bound's worth of bytes.
    void randomisedBytes()
    {
        QRandomGenerator random(20261214);
        // Small enough that damaged length fields often exceed it.
        const qsizetype bound = 4096;
        // The last two seeds are bare headers announcing 4096 and 4095 bytes, right at the bound,
        // with no payload behind them.
        const QList<QByteArray> seeds
            = { unmaskedHello(), maskedHello(), bytes({ 0x01, 0x03, 0x48, 0x65, 0x6c }),
                  bytes({ 0x81, 0x7F, 0, 0, 0, 0, 0, 0, 0x10, 0 }), bytes({ 0x81, 0x7E, 0x0F, 0xFF }) };
        for (int round = 0; round < 3000; ++round) {
            QByteArray stream;
            const int pieces = 1 + int(random.bounded(6));
            for (int p = 0; p < pieces; ++p) {
                QByteArray piece = seeds.at(random.bounded(int(seeds.size())));
                // Half of the pieces are pure noise of 0 to 63 bytes. The others are seeds with up
                // to three bytes changed, which get further into the parser before they go wrong.
                if (random.bounded(2)) {
                    piece.resize(int(random.bounded(64)));
                    for (char &c : piece)
                        c = char(random.bounded(256));
                } else {
                    for (int m = 0; m < 3 && !piece.isEmpty(); ++m)
                        piece[int(random.bounded(int(piece.size())))] = char(random.bounded(256));
                }
                stream += piece;
            }
            FrameReader reader(bound);
            bool failed = false;
            qsizetype at = 0;
            while (at < stream.size() && !failed) {
                // bounded(n) yields 0 to n - 1, so a read has 1 to 17 bytes and does not run past
                // the end of the stream.
                const qsizetype n = 1 + random.bounded(int(qMin<qsizetype>(17, stream.size() - at)));
                for (const Event &e : reader.feed(QByteArrayView(stream).sliced(at, n), &failed))
                    QVERIFY(e.payload.size() <= bound);
                // The 17 bytes of slack are the largest single read, which may come on top of a
                // full bound.
                QVERIFY(reader.bufferedBytes() <= bound + 17);
                at += n;
            }

            QByteArray upgrade
                = request("GET /chrome-bridge HTTP/1.1", { "Host: 127.0.0.1:17317", Key, Origin });
            for (int m = 0; m < 4; ++m)
                upgrade[int(random.bounded(int(upgrade.size())))] = char(random.bounded(256));
            // The + 1 makes the uncut request possible too; otherwise its last byte would always
            // be missing.
            const UpgradeResult r = readUpgrade(upgrade.left(int(random.bounded(int(upgrade.size()) + 1))));
            // Damage can miss the parts that are checked, so acceptance is allowed, but only with
            // the right method and path intact.
            if (r.state == UpgradeResult::Accepted)
                QVERIFY(r.request.firstLine.contains(QLatin1String("GET /chrome-bridge")));
        }
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The .moc include has to stay
// below, because a Q_OBJECT class declared in a .cpp file gets its meta-object code from there.
QTEST_GUILESS_MAIN(tst_WebSocketFraming)
#include "tst_WebSocketFraming.moc"
