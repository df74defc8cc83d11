#include "EventStream.h"

#include "Services/LLM/ChatWire.h"
#include "Services/LLMError.h"
#include "Utils/Network.h"

#include <QNetworkReply>

#include <coroutine>

namespace {

// Resumes the awaiting coroutine at the reply's next sign of life: its head, more body bytes
// or its end (also an abort). Callers re-check what they wait for.
class ReplyActivity
{
public:
    ReplyActivity(QNetworkReply *reply, QObject *context)
        : m_reply(reply)
        , m_context(context)
    { }
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        auto connections = std::make_shared<std::array<QMetaObject::Connection, 3>>();
        auto resume = [connections, handle] {
            for (auto &connection : *connections)
                QObject::disconnect(connection);
            handle.resume();
        };
        (*connections)[0] = QObject::connect(m_reply, &QNetworkReply::metaDataChanged, m_context, resume);
        (*connections)[1] = QObject::connect(m_reply, &QIODevice::readyRead, m_context, resume);
        (*connections)[2] = QObject::connect(m_reply, &QNetworkReply::finished, m_context, resume);
    }
    void await_resume() { }

private:
    QNetworkReply *m_reply;
    QObject *m_context;
};

bool hasStatus(QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

} // namespace

EventStream::EventStream(EventStreamDialect dialect, CancelToken token)
    : m_dialect(dialect)
    , m_token(std::move(token))
{ }

EventStream::~EventStream()
{
    // Dropping the context first disconnects a coroutine that is still waiting (a task that
    // was destroyed mid-wait) from the reply.
    m_context.reset();
    if (m_reply) {
        QNetworkReply *reply = m_reply;
        if (reply->isRunning())
            reply->abort();
        // Not deleted at once: the reply may be in the middle of the signal that resumed us.
        reply->deleteLater();
    }
}

QCoro::Task<int> EventStream::open(QNetworkRequest request, QByteArray body, int timeoutMs)
{
    m_token.throwIfCancelled();
    QNetworkReply *reply = Network::start(request, QByteArrayLiteral("POST"), body, timeoutMs, m_token);
    m_reply = reply;
    while (!hasStatus(reply) && !reply->isFinished())
        co_await ReplyActivity(reply, m_context.get());
    if (!hasStatus(reply)) {
        if (auto error = Network::transportError(reply))
            throw *error;
        throw LLMError::networkError(QStringLiteral("Invalid response"));
    }
    // The body of an error answer is read only by a caller that asks for it (readRemaining).
    co_return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

QCoro::Task<std::optional<EventStreamReader::Event>> EventStream::next()
{
    using Kind = EventStreamReader::Event::Kind;
    QNetworkReply *reply = m_reply;
    while (!m_done) {
        while (m_lineIndex < m_lines.size()) {
            const QByteArrayView line = m_lines.at(m_lineIndex++);
            m_token.throwIfCancelled();
            EventStreamReader::Event event = EventStreamReader::parseLine(line, m_dialect);
            if (event.kind == Kind::done) {
                m_done = true;
                break;
            }
            if (event.kind != Kind::skip)
                co_return event;
        }
        if (m_done || m_bodyEnded)
            break;
        m_lines.clear();
        m_joined.clear();
        m_lineIndex = 0;
        // Lines inside the chunk stay where they are; only a line across chunks is copied.
        const auto keep = [this](QByteArrayView line) {
            const auto at = quintptr(line.data());
            const auto chunk = quintptr(m_chunk.constData());
            const bool inChunk
                = at >= chunk && at + quintptr(line.size()) <= chunk + quintptr(m_chunk.size());
            if (!inChunk) {
                m_joined.append(line.toByteArray());
                line = m_joined.constLast();
            }
            m_lines.append(line);
        };
        if (reply->bytesAvailable() > 0) {
            m_chunk = reply->readAll();
            m_splitter.feedEach(m_chunk, keep);
        } else if (reply->isFinished()) {
            // Bytes that came before a failure were read above; the failure comes after them.
            if (auto error = Network::transportError(reply))
                throw *error;
            m_chunk.clear();
            m_splitter.finishEach(keep);
            m_bodyEnded = true;
        } else {
            co_await ReplyActivity(reply, m_context.get());
        }
    }
    m_done = true;
    co_return std::nullopt;
}

QCoro::Task<QString> EventStream::readDeltaText(std::function<void(const QString &)> onChunk)
{
    QString whole;
    while (const auto event = co_await next()) {
        const std::optional<QString> text = ChatWire::firstDeltaContent(event->object);
        if (!text)
            continue;
        whole += *text;
        if (onChunk)
            onChunk(*text);
    }
    co_return whole;
}

QCoro::Task<QByteArray> EventStream::readRemaining()
{
    QNetworkReply *reply = m_reply;
    QByteArray body;
    while (true) {
        if (reply->bytesAvailable() > 0) {
            body += reply->read(ErrorBodyBound - body.size());
            if (body.size() >= ErrorBodyBound) {
                // Enough to show; a server that sends more (or never stops) is not waited for.
                reply->abort();
                co_return body;
            }
        } else if (reply->isFinished()) {
            if (auto error = Network::transportError(reply))
                throw *error;
            co_return body;
        } else {
            co_await ReplyActivity(reply, m_context.get());
        }
    }
}
