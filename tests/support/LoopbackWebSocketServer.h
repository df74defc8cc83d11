#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWebSocketProtocol>

class Clock;
class QWebSocket;
class QWebSocketServer;

// A WebSocket server on 127.0.0.1 (port chosen by the system) that plays a test's script: it
// records each connection's handshake and every frame it receives, sends what the test asks,
// closes or drops the connection, and answers messages by their JSON "type" with scripted
// steps, each after an optional delay on the given clock.
class LoopbackWebSocketServer : public QObject
{
    Q_OBJECT
public:
    struct Handshake
    {
        QString path;
        QString query; // without "?", as sent
        QList<QPair<QByteArray, QByteArray>> headers;
        // A header's value by case-insensitive name; empty when absent.
        QByteArray header(const QByteArray &name) const;
        QByteArray authorization() const { return header("Authorization"); }
        QByteArray openAIBeta() const { return header("OpenAI-Beta"); }
    };

    // One scripted step toward the client.
    struct Step
    {
        enum class Kind { Text, Binary, Close, Drop };
        Kind kind = Kind::Text;
        QByteArray payload; // the frame (text as UTF-8), or the close reason
        int delayMs = 0; // after the previous step
        QWebSocketProtocol::CloseCode closeCode = QWebSocketProtocol::CloseCodeNormal;

        static Step text(const QString &text, int delayMs = 0);
        static Step json(const QJsonObject &object, int delayMs = 0);
        static Step binary(const QByteArray &data, int delayMs = 0);
        static Step close(QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal,
            const QString &reason = {}, int delayMs = 0);
        // Ends the TCP connection without a close frame.
        static Step drop(int delayMs = 0);
    };

    // Delays run on clock (the real one by default).
    explicit LoopbackWebSocketServer(QObject *parent = nullptr);
    explicit LoopbackWebSocketServer(Clock &clock, QObject *parent = nullptr);
    ~LoopbackWebSocketServer() override;

    bool isListening() const;
    quint16 port() const;
    // ws://127.0.0.1:<port><pathAndQuery>
    QUrl url(const QString &pathAndQuery = QStringLiteral("/")) const;

    // Connections accepted so far (closed ones included), in order.
    int connectionCount() const { return int(m_handshakes.size()); }
    QList<Handshake> handshakes() const { return m_handshakes; }
    Handshake lastHandshake() const { return m_handshakes.value(m_handshakes.size() - 1); }
    bool isClientConnected() const;

    // Every frame received, from all connections, in order.
    QStringList receivedTexts() const { return m_texts; }
    QList<QByteArray> receivedBinaries() const { return m_binaries; }
    // The received text frames that are JSON objects with this "type".
    QList<QJsonObject> receivedOfType(const QString &type) const;
    void clearReceived();

    // Steps played to each new connection right after its handshake.
    void setOnConnect(QList<Step> steps);
    // Steps played each time a text frame with this JSON "type" arrives (replacing earlier
    // ones for the type); once = only for the first such frame.
    void replyTo(const QString &type, QList<Step> steps, bool once = false);

    // Immediate actions on the latest connection.
    void sendText(const QString &text);
    void sendJson(const QJsonObject &object);
    void sendBinary(const QByteArray &data);
    void close(
        QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal, const QString &reason = {});
    void drop();

Q_SIGNALS:
    void clientConnected();
    void clientDisconnected();
    void textReceived(const QString &text);
    void binaryReceived(const QByteArray &data);

private:
    struct Rule
    {
        QList<Step> steps;
        bool once = false;
    };
    void onNewConnection();
    void onText(QWebSocket *socket, const QString &text);
    void play(QWebSocket *socket, QList<Step> steps);
    static void perform(QWebSocket *socket, const Step &step);

    Clock &m_clock;
    QWebSocketServer *m_server;
    QList<QPointer<QWebSocket>> m_sockets;
    QList<Handshake> m_handshakes;
    QStringList m_texts;
    QList<QByteArray> m_binaries;
    QList<Step> m_onConnect;
    QHash<QString, Rule> m_rules;
};
