/*
 * Plays the browser side of a WebSocket bridge on loopback, at two levels. An instance wraps one
 * QWebSocket: incoming text is logged, messages of type "getContext" are also stored, signalled
 * and passed to a callback, and the outgoing helpers build a JSON object and send it through
 * sendJson(). The static functions work below that, writing the upgrade request and masked frames
 * as bytes to plain TCP sockets. Both levels need a running event loop, since connecting, sending
 * and receiving are asynchronous.
 */
#include "FakeChromeExtension.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>

#include <memory>
#include <vector>

FakeChromeExtension::FakeChromeExtension(const QString &origin, QObject *parent)
    : QObject(parent)
    , m_socket(origin)
{
    // A proxy set for the application would otherwise apply to the loopback connection too.
    m_socket.setProxy(QNetworkProxy::NoProxy);
    connect(&m_socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
        texts.append(text);
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        if (message.value(QStringLiteral("type")).toString() != QLatin1String("getContext"))
            return;
        // Stored before the signal and the callback, so a handler of either already finds the
        // request in `requests`.
        requests.append(message);
        Q_EMIT requestReceived(message);
        if (onRequest)
            onRequest(message);
    });
    connect(&m_socket, &QWebSocket::disconnected, this, [this] { m_closed = true; });
}

QByteArray FakeChromeExtension::upgradeRequest(quint16 port, const QByteArray &origin)
{
    // The key is constant, so the Sec-WebSocket-Accept value in the response is the same each
    // time; connectionPerLine() relies on that for its fixed response size.
    return "GET /chrome-bridge HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Version: 13\r\nOrigin: "
        + origin + "\r\n\r\n";
}

QByteArray FakeChromeExtension::maskedFrame(quint8 opcode, const QByteArray &payload, bool final)
{
    QByteArray header;
    // The top bit marks the last fragment and the low four bits hold the opcode: a final text
    // frame (0x1) starts with 0x81.
    header.append(char((final ? 0x80 : 0) | opcode));
    if (payload.size() < 126) {
        // A client must set the mask bit, 0x80, in this byte. Up to 125 bytes the length fits
        // beside it: 5 bytes give 0x85.
        header.append(char(0x80 | payload.size()));
    } else if (payload.size() < 65536) {
        // 126 announces a 16-bit length, high byte first: 300 bytes give 0xfe 0x01 0x2c.
        header.append(char(0x80 | 126));
        header.append(char(payload.size() >> 8)).append(char(payload.size() & 0xff));
    } else {
        // 127 announces a 64-bit length, high byte first: 65536 bytes give 0xff, then 00 00 00 00
        // 00 01 00 00.
        header.append(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            header.append(char((quint64(payload.size()) >> shift) & 0xff));
    }
    // A fixed masking key makes the same arguments give the same bytes. The receiver undoes the
    // mask by applying the same XOR again.
    const QByteArray key = QByteArray::fromHex("37fa213d");
    QByteArray frame = header + key;
    frame.reserve(frame.size() + payload.size());
    for (qsizetype i = 0; i < payload.size(); ++i)
        frame.append(char(payload[i] ^ key[i % 4]));
    return frame;
}

int FakeChromeExtension::connectionPerLine(
    quint16 port, int count, const std::function<QByteArray(int)> &lineOf)
{
    // The response to every upgrade request above, whatever the port.
    constexpr qsizetype SwitchingSize = 129;
    struct Peer
    {
        std::unique_ptr<QTcpSocket> socket;
        QByteArray line; // sent once upgraded
    };
    std::vector<Peer> open;
    int upgraded = 0;
    // A connection the bridge keeps waiting (for a deadline on a clock of the test's) must not
    // hold the test for good.
    const QDeadlineTimer deadline(std::chrono::minutes(5));
    for (int next = 0; (next < count || !open.empty()) && !deadline.hasExpired();) {
        // A few at a time: every connection takes its turn, none is pushed out for room.
        while (next < count && open.size() < 8) {
            Peer peer { std::make_unique<QTcpSocket>(), maskedFrame(0x1, lineOf(next)) };
            peer.socket->setProxy(QNetworkProxy::NoProxy);
            peer.socket->connectToHost(QHostAddress::LocalHost, port);
            // Written while still connecting: the socket buffers the request and sends it once the
            // connection is up.
            peer.socket->write(upgradeRequest(port));
            open.push_back(std::move(peer));
            ++next;
        }
        // Runs the event loop; without it the sockets would neither connect nor deliver data.
        QTest::qWait(1);
        for (auto it = open.begin(); it != open.end();) {
            QTcpSocket &socket = *it->socket;
            // A masked frame is never empty, so an empty line means it has been sent. Waiting for
            // the full response keeps the frame from going out before the upgrade is complete.
            if (!it->line.isEmpty() && socket.bytesAvailable() >= SwitchingSize) {
                socket.readAll();
                socket.write(std::exchange(it->line, QByteArray()));
                // Closes only after the buffered bytes are written, so the frame is not lost.
                socket.disconnectFromHost();
                ++upgraded;
            }
            // Also removes a connection that failed before its upgrade; it is then missing from
            // the returned count.
            if (socket.state() == QAbstractSocket::UnconnectedState)
                it = open.erase(it);
            else
                ++it;
        }
    }
    return upgraded;
}

void FakeChromeExtension::open(quint16 port, const QString &path)
{
    m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(port).arg(path)));
}

void FakeChromeExtension::close()
{
    m_socket.close();
}

bool FakeChromeExtension::isConnected() const
{
    return m_socket.state() == QAbstractSocket::ConnectedState;
}

void FakeChromeExtension::sendJson(const QJsonObject &message)
{
    m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void FakeChromeExtension::sendHello(const QString &client, const QJsonObject &page)
{
    QJsonObject message = page;
    // Inserted after copying `page`, so these members replace any of the same name in it.
    message.insert(QStringLiteral("type"), QStringLiteral("hello"));
    message.insert(QStringLiteral("client"), client);
    sendJson(message);
}

void FakeChromeExtension::sendPing(const QString &client, const QJsonObject &page)
{
    QJsonObject message = page;
    message.insert(QStringLiteral("type"), QStringLiteral("ping"));
    message.insert(QStringLiteral("client"), client);
    sendJson(message);
}

void FakeChromeExtension::answer(const QString &requestId, const QJsonObject &members)
{
    QJsonObject message = members;
    message.insert(QStringLiteral("type"), QStringLiteral("contextResult"));
    message.insert(QStringLiteral("requestId"), requestId);
    // An "ok" given by the caller is kept, while "type" and "requestId" are overwritten.
    if (!message.contains(QStringLiteral("ok")))
        message.insert(QStringLiteral("ok"), true);
    sendJson(message);
}

void FakeChromeExtension::refuse(const QString &requestId, const QString &error)
{
    QJsonObject message { { QStringLiteral("type"), QStringLiteral("contextResult") },
        { QStringLiteral("requestId"), requestId }, { QStringLiteral("ok"), false } };
    // Without a text the member is left out, not sent empty.
    if (!error.isEmpty())
        message.insert(QStringLiteral("error"), error);
    sendJson(message);
}

void FakeChromeExtension::fail(const QString &requestId, const QString &error)
{
    sendJson(QJsonObject { { QStringLiteral("type"), QStringLiteral("contextError") },
        { QStringLiteral("requestId"), requestId }, { QStringLiteral("error"), error } });
}
