/*
 * Accepts connections on a loopback port, cuts the incoming bytes into HTTP requests, records them
 * and plays back the configured replies. Bytes gather in a buffer per socket; serveNext() parses
 * one request, picks its reply and marks the socket busy until finish() has completed the answer.
 * Writing goes from headers to body to chunks, and each stage may wait on a timer, so sockets are
 * checked again after every wait. Replies must be set before the request they are meant for is
 * parsed, and a parked request stays busy until releaseHeld() answers it.
 */
#include "LoopbackHttpServer.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {
// Used only when a reply names no reason of its own. Unlisted codes still get a word, so 418 gives
// "HTTP/1.1 418 Status".
QByteArray reasonFor(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// With no delay fn runs before this returns, so an undelayed reply is written entirely inside the
// call to answer(). With a delay it runs from the event loop, and not at all once context is
// destroyed.
void afterDelay(int ms, QObject *context, std::function<void()> fn)
{
    if (ms <= 0) {
        fn();
        return;
    }
    QTimer::singleShot(ms, context, std::move(fn));
}
} // namespace

// When a header is repeated, the first one sent is returned. An empty result can also mean a
// header with an empty value; hasHeader() tells the two apart.
QByteArray LoopbackHttpServer::Request::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

bool LoopbackHttpServer::Request::hasHeader(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QJsonObject LoopbackHttpServer::Request::json() const
{
    return QJsonDocument::fromJson(body).object();
}

LoopbackHttpServer::Reply LoopbackHttpServer::Reply::json(int status, const QByteArray &body)
{
    Reply r;
    r.status = status;
    r.headers = { { "Content-Type", "application/json" } };
    r.body = body;
    return r;
}

LoopbackHttpServer::Reply LoopbackHttpServer::Reply::text(
    int status, const QByteArray &body, const QByteArray &contentType)
{
    Reply r;
    r.status = status;
    r.headers = { { "Content-Type", contentType } };
    r.body = body;
    return r;
}

// The status stays at the default 200. Chunked framing means no total length has to be declared
// before the delayed chunks are written.
LoopbackHttpServer::Reply LoopbackHttpServer::Reply::stream(
    const QList<Chunk> &chunks, const QByteArray &contentType)
{
    Reply r;
    r.headers = { { "Content-Type", contentType }, { "Cache-Control", "no-cache" } };
    r.chunks = chunks;
    r.framing = Framing::Chunked;
    return r;
}

LoopbackHttpServer::Reply LoopbackHttpServer::Reply::stall()
{
    Reply r;
    r.stallBeforeHeaders = true;
    return r;
}

LoopbackHttpServer::Reply LoopbackHttpServer::Reply::drop()
{
    Reply r;
    r.dropBeforeHeaders = true;
    return r;
}

LoopbackHttpServer::Reply LoopbackHttpServer::Reply::held()
{
    Reply r;
    r.hold = true;
    return r;
}

LoopbackHttpServer::LoopbackHttpServer(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &LoopbackHttpServer::onNewConnection);
}

// Aborting here, while the members still exist, matters because the disconnected handlers touch
// m_buffers and m_busy.
LoopbackHttpServer::~LoopbackHttpServer()
{
    closeAllConnections();
}

// Port 0 lets the system choose a free port, so port() and the URLs are meaningful only after this
// has succeeded.
bool LoopbackHttpServer::listen()
{
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 LoopbackHttpServer::port() const
{
    return m_server->serverPort();
}

QUrl LoopbackHttpServer::url(const QString &path) const
{
    return QUrl(baseUrl().toString() + path);
}

QUrl LoopbackHttpServer::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()));
}

void LoopbackHttpServer::setReply(const QString &path, const Reply &reply)
{
    m_replies.insert(path, reply);
}

void LoopbackHttpServer::setDefaultReply(const Reply &reply)
{
    m_defaultReply = reply;
}

void LoopbackHttpServer::setHandler(const QString &path, Handler handler)
{
    m_handlers.insert(path, std::move(handler));
}

void LoopbackHttpServer::setDefaultHandler(Handler handler)
{
    m_defaultHandler = std::move(handler);
}

// Later requests get 404 until new replies are set. Recorded requests, parked requests and answers
// already under way are left alone.
void LoopbackHttpServer::clearReplies()
{
    m_replies.clear();
    m_handlers.clear();
    m_defaultReply.reset();
    m_defaultHandler = nullptr;
}

QList<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const
{
    return m_requests;
}

// Compares the decoded path without its query, so "/a?x=1" and "/a?x=2" both count for "/a".
QList<LoopbackHttpServer::Request> LoopbackHttpServer::requests(const QString &path) const
{
    QList<Request> out;
    for (const auto &r : m_requests) {
        if (r.path == path)
            out.append(r);
    }
    return out;
}

int LoopbackHttpServer::requestCount() const
{
    return int(m_requests.size());
}

int LoopbackHttpServer::requestCount(const QString &path) const
{
    return int(requests(path).size());
}

// Returns an empty Request when nothing has been recorded, so check requestCount() where that
// difference matters.
LoopbackHttpServer::Request LoopbackHttpServer::lastRequest() const
{
    return m_requests.isEmpty() ? Request {} : m_requests.last();
}

void LoopbackHttpServer::clearRequests()
{
    m_requests.clear();
}

// Clients that hung up while parked remain in the list until releaseHeld() or
// closeAllConnections() removes them, so only live sockets are counted.
int LoopbackHttpServer::heldCount() const
{
    int n = 0;
    for (const auto &s : m_held) {
        if (s && s->state() == QAbstractSocket::ConnectedState)
            ++n;
    }
    return n;
}

// Parked sockets whose client has gone are discarded on the way to the oldest live one. With A
// gone and B waiting, one call drops A, answers B and returns true.
bool LoopbackHttpServer::releaseHeld(const Reply &reply)
{
    while (!m_held.isEmpty()) {
        QPointer<QTcpSocket> socket = m_held.takeFirst();
        if (socket && socket->state() == QAbstractSocket::ConnectedState) {
            Reply r = reply;
            r.hold = false;
            answer(socket, r);
            return true;
        }
    }
    return false;
}

void LoopbackHttpServer::closeAllConnections()
{
    // The loop walks a copy because abort() can emit disconnected, and with it run other code,
    // before the loop is done.
    const auto sockets = m_sockets;
    for (const auto &s : sockets) {
        if (s)
            s->abort();
    }
    m_sockets.clear();
    m_held.clear();
}

// m_sockets keeps entries for closed connections, as null pointers once the socket is deleted, so
// its size is not the answer.
int LoopbackHttpServer::openConnectionCount() const
{
    int n = 0;
    for (const auto &s : m_sockets) {
        if (s && s->state() == QAbstractSocket::ConnectedState)
            ++n;
    }
    return n;
}

void LoopbackHttpServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        m_sockets.append(socket);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        // Both maps are keyed by the raw pointer, so their entries must go with the socket; a
        // later socket could be given the same address. Deletion is deferred because the socket is
        // still emitting this signal.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            m_busy.remove(socket);
            socket->deleteLater();
        });
    }
}

// A request may arrive in several pieces, so bytes are appended and parsing is tried again each
// time. While the socket is busy the bytes simply wait in the buffer.
void LoopbackHttpServer::onReadyRead(QTcpSocket *socket)
{
    m_buffers[socket].append(socket->readAll());
    serveNext(socket);
}

void LoopbackHttpServer::serveNext(QTcpSocket *socket)
{
    // One request at a time per connection, as HTTP/1.1 without pipelining expects.
    while (!m_busy.value(socket) && socket->state() == QAbstractSocket::ConnectedState) {
        QByteArray &buffer = m_buffers[socket];
        Request request;
        if (!parseOne(socket, buffer, request))
            return;
        // Recorded before the signal and the reply lookup, so slots and handlers already find this
        // request in requests().
        m_requests.append(request);
        Q_EMIT requestReceived(request);
        const Reply reply = replyFor(request);
        // Must be set before answer(): an undelayed reply finishes inside that call and clears the
        // flag, and setting it afterwards would leave the connection blocked.
        m_busy[socket] = true;
        if (reply.hold) {
            m_held.append(socket);
            return;
        }
        answer(socket, reply);
    }
}

// Takes one complete request from the front of buffer. When it returns false for missing bytes,
// buffer is untouched and the next attempt starts again from the first byte.
bool LoopbackHttpServer::parseOne(QTcpSocket *socket, QByteArray &buffer, Request &out)
{
    Q_UNUSED(socket);
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    if (lines.isEmpty())
        return false;
    // value() yields an empty array for a missing part, so a short request line does not index out
    // of range.
    const QList<QByteArray> first = lines.first().trimmed().split(' ');
    Request r;
    r.method = first.value(0);
    r.target = first.value(1);
    // The request line carries only path and query, so a host is put in front to let QUrl split
    // them. "/a%20b?x=1" gives the path "/a b", and replies are looked up by that decoded form.
    const QUrl target = QUrl::fromEncoded(QByteArray("http://127.0.0.1") + r.target);
    r.path = target.path();
    r.query = QUrlQuery(target);
    qsizetype length = 0;
    bool chunked = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        r.headers.append({ name, value });
        if (name.compare("content-length", Qt::CaseInsensitive) == 0)
            length = value.toLongLong();
        if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0
            && value.toLower().contains("chunked"))
            chunked = true;
    }
    // Skips the blank line that ends the headers. For "POST /a HTTP/1.1" with "Content-Length: 5",
    // end is 35, the body starts at 39 and the request is complete at 44 bytes.
    qsizetype consumed = end + 4;
    if (chunked) {
        // Chunked request bodies: decode until the zero-length chunk.
        QByteArray body;
        qsizetype pos = consumed;
        for (;;) {
            const qsizetype lineEnd = buffer.indexOf("\r\n", pos);
            if (lineEnd < 0)
                return false;
            bool ok = false;
            // Sizes are hexadecimal and may be followed by extensions after a semicolon. For
            // "5\r\nhello\r\n0\r\n\r\n", counted from the body's start, the data begins at 3, the
            // next size line at 10, and the body ends at 15.
            const qsizetype size
                = buffer.mid(pos, lineEnd - pos).split(';').first().trimmed().toLongLong(&ok, 16);
            if (!ok)
                return false;
            pos = lineEnd + 2;
            if (size == 0) {
                const qsizetype trailerEnd = buffer.indexOf("\r\n", pos);
                if (trailerEnd < 0)
                    return false;
                pos = trailerEnd + 2;
                break;
            }
            // The two extra bytes are the line break after the chunk data.
            if (buffer.size() < pos + size + 2)
                return false;
            body.append(buffer.mid(pos, size));
            pos += size + 2;
        }
        r.body = body;
        consumed = pos;
    } else {
        if (buffer.size() < consumed + length)
            return false;
        r.body = buffer.mid(consumed, length);
        consumed += length;
    }
    // Only this request's bytes are removed; whatever follows is the start of the next one.
    buffer.remove(0, consumed);
    out = r;
    return true;
}

// The order is path handler, path reply, default handler, default reply, then 404. A fixed reply
// for a path therefore wins over a default handler.
LoopbackHttpServer::Reply LoopbackHttpServer::replyFor(const Request &request)
{
    if (const auto it = m_handlers.constFind(request.path); it != m_handlers.constEnd())
        return (*it)(request);
    if (const auto it = m_replies.constFind(request.path); it != m_replies.constEnd())
        return *it;
    if (m_defaultHandler)
        return m_defaultHandler(request);
    if (m_defaultReply)
        return *m_defaultReply;
    return Reply::text(404, "not found");
}

void LoopbackHttpServer::answer(QTcpSocket *socket, const Reply &reply)
{
    if (reply.stallBeforeHeaders)
        return; // stays busy: the client waits for ever
    if (reply.dropBeforeHeaders) {
        socket->abort();
        return;
    }
    // The client may disconnect and its socket be deleted during the header delay, so the callback
    // holds a guarded pointer and its own copy of the reply.
    QPointer<QTcpSocket> guard(socket);
    afterDelay(reply.headerDelayMs, this, [this, guard, reply] {
        if (!guard || guard->state() != QAbstractSocket::ConnectedState)
            return;
        writeHeaders(guard, reply);
        if (!reply.body.isEmpty())
            writeBodyPart(guard, reply, reply.body);
        writeChunks(guard, reply, 0);
    });
}

void LoopbackHttpServer::writeHeaders(QTcpSocket *socket, const Reply &reply)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' '
        + (reply.reason.isEmpty() ? reasonFor(reply.status) : reply.reason) + "\r\n";
    for (const auto &h : reply.headers)
        head += h.first + ": " + h.second + "\r\n";
    switch (reply.framing) {
    case Framing::ContentLength: {
        // The declared length covers body and chunks: a 3-byte body with chunks of 4 and 5 bytes
        // gives 12. Setting contentLength to 20 instead leaves the client waiting for 8 more
        // bytes.
        qsizetype total = reply.body.size();
        for (const auto &c : reply.chunks)
            total += c.data.size();
        if (reply.contentLength >= 0)
            total = reply.contentLength;
        head += "Content-Length: " + QByteArray::number(total) + "\r\n";
        break;
    }
    case Framing::Chunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
    case Framing::CloseDelimited:
        head += "Connection: close\r\n";
        break;
    }
    head += "\r\n";
    socket->write(head);
    socket->flush();
}

// Empty data is skipped because a zero-length chunk would end a chunked body early. Otherwise 26
// bytes go out after the size line "1a".
void LoopbackHttpServer::writeBodyPart(QTcpSocket *socket, const Reply &reply, const QByteArray &data)
{
    if (data.isEmpty())
        return;
    if (reply.framing == Framing::Chunked)
        socket->write(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
    else
        socket->write(data);
    socket->flush();
}

// Writes one chunk and calls itself for the next, so each delay counts from the previous chunk.
// Past the last index, or at once when there are no chunks, it hands over to finish().
void LoopbackHttpServer::writeChunks(QPointer<QTcpSocket> socket, Reply reply, int index)
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    if (index >= reply.chunks.size()) {
        finish(socket, reply);
        return;
    }
    const Chunk chunk = reply.chunks.at(index);
    afterDelay(chunk.delayMs, this, [this, socket, reply, index, chunk] {
        if (!socket || socket->state() != QAbstractSocket::ConnectedState)
            return;
        writeBodyPart(socket, reply, chunk.data);
        writeChunks(socket, reply, index + 1);
    });
}

void LoopbackHttpServer::finish(QTcpSocket *socket, const Reply &reply)
{
    switch (reply.ending) {
    case Ending::Stall:
        return; // stays busy and open
    case Ending::Drop:
        socket->abort();
        return;
    case Ending::Complete:
        break;
    }
    if (reply.framing == Framing::Chunked) {
        socket->write("0\r\n\r\n");
        socket->flush();
    }
    if (reply.framing == Framing::CloseDelimited) {
        // Closing is what marks the end of the body here. Unlike abort(), this lets pending bytes
        // go out first.
        socket->disconnectFromHost();
        return;
    }
    // Only a completed reply on a connection that stays open gets here. After a delayed or
    // released reply no serveNext() loop is running, so the timer starts one; after an immediate
    // reply the loop goes on by itself and the timer usually finds nothing to do.
    m_busy[socket] = false;
    QPointer<QTcpSocket> guard(socket);
    // Serve a request that arrived while this one was being answered.
    QTimer::singleShot(0, this, [this, guard] {
        if (guard)
            serveNext(guard);
    });
}
