#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;

// A tiny HTTP/1.1 server on 127.0.0.1 (port 0) for tests: it records every request and
// answers each path with a canned or computed reply. Replies can be streamed in chunks with
// delays between them, stall (never answer, or stop in the middle of the body), drop the
// connection abruptly, or be held until the test releases them.
class LoopbackHttpServer : public QObject
{
    Q_OBJECT
public:
    struct Request
    {
        QByteArray method;
        QString path; // without the query
        QByteArray target; // as sent on the request line
        QUrlQuery query;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;

        // Case-insensitive header lookup; an empty array when absent.
        QByteArray header(const QByteArray &name) const;
        bool hasHeader(const QByteArray &name) const;
        QJsonObject json() const; // the body as a JSON object (empty when it is not one)
    };

    struct Chunk
    {
        QByteArray data;
        int delayMs = 0; // wait before writing this chunk
    };

    enum class Framing {
        ContentLength, // "Content-Length"; keeps the connection open
        Chunked, // "Transfer-Encoding: chunked"; keeps the connection open
        CloseDelimited, // no length; the body ends when the server closes
    };

    enum class Ending {
        Complete, // finish the body normally
        Stall, // after the last chunk, write nothing more and keep the socket open
        Drop, // after the last chunk, abort the connection
    };

    struct Reply
    {
        int status = 200;
        QByteArray reason; // derived from the status when empty
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body; // written right after the headers
        QList<Chunk> chunks; // then these, each after its delay
        Framing framing = Framing::ContentLength;
        Ending ending = Ending::Complete;
        qint64 contentLength = -1; // with ContentLength framing: declare this length instead
                                   // of the real one (a larger value plus Stall stops mid-body)
        int headerDelayMs = 0; // wait before the status line
        bool stallBeforeHeaders = false; // accept the request and never answer
        bool dropBeforeHeaders = false; // read the request, then abort the connection
        bool hold = false; // park the request until releaseHeld() answers it

        static Reply json(int status, const QByteArray &body);
        static Reply text(
            int status, const QByteArray &body, const QByteArray &contentType = "text/plain; charset=utf-8");
        static Reply stream(const QList<Chunk> &chunks, const QByteArray &contentType = "text/event-stream");
        static Reply stall();
        static Reply drop();
        static Reply held();
    };

    using Handler = std::function<Reply(const Request &)>;

    explicit LoopbackHttpServer(QObject *parent = nullptr);
    ~LoopbackHttpServer() override;

    // Starts listening on 127.0.0.1 with a free port; false when that fails.
    bool listen();
    quint16 port() const;
    QUrl url(const QString &path = QStringLiteral("/")) const;
    QUrl baseUrl() const; // "http://127.0.0.1:<port>" without a trailing slash

    // Answers for one path (exact match, query ignored) or for every other path. A handler
    // wins over a fixed reply for the same path. Without any, requests get 404.
    void setReply(const QString &path, const Reply &reply);
    void setDefaultReply(const Reply &reply);
    void setHandler(const QString &path, Handler handler);
    void setDefaultHandler(Handler handler);
    void clearReplies();

    QList<Request> requests() const;
    QList<Request> requests(const QString &path) const;
    int requestCount() const;
    int requestCount(const QString &path) const;
    Request lastRequest() const;
    void clearRequests();

    // Requests parked by a `hold` reply, oldest first; releaseHeld answers the oldest one
    // (false when none is parked or its client has gone).
    int heldCount() const;
    bool releaseHeld(const Reply &reply);

    // Aborts every open connection.
    void closeAllConnections();
    int openConnectionCount() const;

Q_SIGNALS:
    void requestReceived(const LoopbackHttpServer::Request &request);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    bool parseOne(QTcpSocket *socket, QByteArray &buffer, Request &out);
    Reply replyFor(const Request &request);
    void answer(QTcpSocket *socket, const Reply &reply);
    void writeHeaders(QTcpSocket *socket, const Reply &reply);
    void writeChunks(QPointer<QTcpSocket> socket, Reply reply, int index);
    void finish(QTcpSocket *socket, const Reply &reply);
    void writeBodyPart(QTcpSocket *socket, const Reply &reply, const QByteArray &data);
    void serveNext(QTcpSocket *socket);

    QTcpServer *m_server = nullptr;
    QHash<QString, Reply> m_replies;
    QHash<QString, Handler> m_handlers;
    std::optional<Reply> m_defaultReply;
    Handler m_defaultHandler;
    QList<Request> m_requests;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QList<QPointer<QTcpSocket>> m_sockets;
    QList<QPointer<QTcpSocket>> m_held;
    QHash<QTcpSocket *, bool> m_busy; // a reply is being written; later requests wait
};
