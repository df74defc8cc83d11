#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QWebSocket>

#include <functional>

// A stand-in for the companion browser extension: a WebSocket client that connects to the
// bridge the way the extension's service worker does (with a chrome-extension:// Origin) and
// speaks its messages: "hello", "ping", "contextResult" and "contextError" out; "getContext"
// and {"type":"pong"} in.
class FakeChromeExtension : public QObject
{
    Q_OBJECT
public:
    static inline const QString DefaultOrigin
        = QStringLiteral("chrome-extension://dictratestextensionidabcdefghijk");

    explicit FakeChromeExtension(const QString &origin = DefaultOrigin, QObject *parent = nullptr);

    void open(quint16 port, const QString &path = QStringLiteral("/chrome-bridge"));
    void close();
    bool isConnected() const;
    // True once the socket was open and has closed again.
    bool wasClosed() const { return m_closed; }

    void sendJson(const QJsonObject &message);
    // A "hello" naming the client; `page` adds "site", "title", "url" and "version".
    void sendHello(const QString &client, const QJsonObject &page = {});
    void sendPing(const QString &client, const QJsonObject &page = {});
    // A "contextResult" with "ok": true and the given members.
    void answer(const QString &requestId, const QJsonObject &members = {});
    // A "contextResult" with "ok": false and, when given, an "error" text.
    void refuse(const QString &requestId, const QString &error = {});
    // A "contextError" with an "error" text.
    void fail(const QString &requestId, const QString &error);

    // Every "getContext" received, in order.
    QList<QJsonObject> requests;
    // Every text message received, in order, as sent.
    QList<QString> texts;
    // Answers each request as it arrives, when set.
    std::function<void(const QJsonObject &request)> onRequest;

    QWebSocket &socket() { return m_socket; }

    // The raw forms, for peers that speak the protocol byte by byte: the upgrade request of a
    // client with that Origin, and one masked frame (a fragment when not `final`).
    static QByteArray upgradeRequest(quint16 port, const QByteArray &origin = DefaultOrigin.toUtf8());
    static QByteArray maskedFrame(quint8 opcode, const QByteArray &payload, bool final = true);
    // A peer that opens a connection for every line: `count` connections, a few at a time, each
    // of which upgrades, sends the one text frame `lineOf(i)` and closes. The number that were
    // upgraded.
    static int connectionPerLine(quint16 port, int count, const std::function<QByteArray(int)> &lineOf);

Q_SIGNALS:
    void requestReceived(const QJsonObject &request);

private:
    QWebSocket m_socket;
    bool m_closed = false;
};
