#pragma once

#include "Services/LLM/EventStreamReader.h"
#include "Services/LLM/LineSplitter.h"
#include "Utils/CancelToken.h"
#include "Utils/Error.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QPointer>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QNetworkReply;

// One streamed chat-completion exchange, read as it arrives:
//   EventStream stream(dialect, token);
//   const int status = co_await stream.open(request, body, timeoutMs);
//   while (auto event = co_await stream.next()) ...
// Transport failures (and Error::cancelled() when the token is cancelled) are thrown as they
// are; the stream also stops at the next line once the token is cancelled. A reply still
// running when the stream is dropped is aborted.
class EventStream
{
public:
    EventStream(EventStreamDialect dialect, CancelToken token);
    ~EventStream();
    EventStream(const EventStream &) = delete;
    EventStream &operator=(const EventStream &) = delete;

    // Posts the body and waits for the answer's status. An answer without an HTTP status
    // throws LLMError::networkError("Invalid response").
    QCoro::Task<int> open(QNetworkRequest request, QByteArray body, int timeoutMs);

    // The next object or error event; nothing after "[DONE]" or the end of the body.
    QCoro::Task<std::optional<EventStreamReader::Event>> next();

    // Reads the stream to its end, handing the text of each choices[0].delta.content string to
    // `onChunk` (when set) as it arrives; gives the whole text.
    QCoro::Task<QString> readDeltaText(std::function<void(const QString &)> onChunk);

    // The rest of the body as it is (the body of an error answer), at most ErrorBodyBound
    // bytes; each wait for more is bounded by the request's time-out.
    QCoro::Task<QByteArray> readRemaining();

    static constexpr qsizetype ErrorBodyBound = 64 * 1024;

private:
    EventStreamDialect m_dialect;
    CancelToken m_token;
    std::unique_ptr<QObject> m_context = std::make_unique<QObject>(); // our reply connections
    QPointer<QNetworkReply> m_reply;
    LineSplitter m_splitter;
    // The lines not yet read: views into the chunk they came in, or into a line put together
    // across chunks.
    QByteArray m_chunk;
    QList<QByteArray> m_joined;
    QList<QByteArrayView> m_lines;
    qsizetype m_lineIndex = 0;
    bool m_bodyEnded = false;
    bool m_done = false;
};
