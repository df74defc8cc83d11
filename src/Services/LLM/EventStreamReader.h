#pragma once

#include "Services/LLM/LineSplitter.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>

// How one service writes its streamed chat-completion answer.
struct EventStreamDialect
{
    enum class Prefix {
        // Data lines begin with exactly "data: "; the payload after it is taken as it is.
        dataBlank,
        // Data lines begin with "data:"; the payload is trimmed of blanks and tabs.
        dataTrimmed,
    };
    Prefix prefix = Prefix::dataBlank;
    // An object with an "error" member reports a failure inside the stream (the built-in
    // proxy); other services' error objects are just lines without a delta.
    bool errorMember = false;

    static EventStreamDialect alibabaCloud() { return { Prefix::dataBlank, false }; }
    static EventStreamDialect openRouter() { return { Prefix::dataBlank, false }; }
    static EventStreamDialect builtInProxy() { return { Prefix::dataTrimmed, true }; }
};

// Reads the data lines of a streamed answer: JSON objects up to "[DONE]".
class EventStreamReader
{
public:
    struct Event
    {
        enum class Kind {
            skip, // not a data line, not JSON, not an object
            object, // a JSON object
            error, // an object with an "error" member, where the dialect reads it
            done, // "[DONE]": the answer is complete
        };
        Kind kind = Kind::skip;
        QJsonObject object;
        QJsonValue error; // the "error" member of an error event
    };

    explicit EventStreamReader(EventStreamDialect dialect)
        : m_dialect(dialect)
    { }

    static Event parseLine(QByteArrayView line, EventStreamDialect dialect);

    // The object and error events of the lines these bytes complete; nothing once done.
    QList<Event> feed(QByteArrayView bytes);
    // End of the body: the events of an unfinished last line.
    QList<Event> finish();
    bool isDone() const { return m_done; }

private:
    void take(QByteArrayView line, QList<Event> &events);

    EventStreamDialect m_dialect;
    LineSplitter m_splitter;
    bool m_done = false;
};
