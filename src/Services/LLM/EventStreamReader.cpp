/*
 * Turns the raw bytes of a streamed answer into events. The splitter cuts the chunks into lines,
 * take() puts each through the stateless parseLine, and only object and error events reach the
 * caller's list. The end marker is not listed: it sets m_done, after which feed and finish return
 * empty lists. Feed the chunks in order, then call finish once for a last line that has no break.
 */
#include "EventStreamReader.h"

#include <QJsonDocument>
#include <QJsonParseError>

EventStreamReader::Event EventStreamReader::parseLine(QByteArrayView line, EventStreamDialect dialect)
{
    using Kind = Event::Kind;
    QByteArrayView payload;
    if (dialect.prefix == EventStreamDialect::Prefix::dataBlank) {
        if (!line.startsWith("data: "))
            return {};
        payload = line.sliced(6);
    } else {
        if (!line.startsWith("data:"))
            return {};
        payload = line.sliced(5);
        while (!payload.isEmpty() && (payload.front() == ' ' || payload.front() == '\t'))
            payload = payload.sliced(1);
        while (!payload.isEmpty() && (payload.back() == ' ' || payload.back() == '\t'))
            payload.chop(1);
    }
    // Tested before the JSON parse, which would reject this text and turn the end marker into a
    // skipped line.
    if (payload == "[DONE]")
        return { Kind::done, {}, {} };

    QJsonParseError parseError;
    // Parsed where it lies: the line is not copied first.
    const QJsonDocument document
        = QJsonDocument::fromJson(QByteArray::fromRawData(payload.data(), payload.size()), &parseError);
    // An empty payload fails the parse too, so a bare "data:" line is skipped.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return {};
    QJsonObject object = document.object();
    if (dialect.errorMember && object.contains(QLatin1String("error"))) {
        const QJsonValue error = object.value(QLatin1String("error"));
        return { Kind::error, std::move(object), error };
    }
    return { Kind::object, std::move(object), {} };
}

QList<EventStreamReader::Event> EventStreamReader::feed(QByteArrayView bytes)
{
    QList<Event> events;
    if (!m_done)
        m_splitter.feedEach(bytes, [this, &events](QByteArrayView line) { take(line, events); });
    return events;
}

QList<EventStreamReader::Event> EventStreamReader::finish()
{
    QList<Event> events;
    if (!m_done)
        m_splitter.finishEach([this, &events](QByteArrayView line) { take(line, events); });
    return events;
}

// feed and finish test m_done once per call, so the test is repeated here per line: of an object,
// "[DONE]" and another object in one chunk, the last is dropped.
void EventStreamReader::take(QByteArrayView line, QList<Event> &events)
{
    if (m_done)
        return; // the lines behind "[DONE]" are not read
    Event event = parseLine(line, m_dialect);
    if (event.kind == Event::Kind::done)
        m_done = true;
    else if (event.kind != Event::Kind::skip)
        events.append(std::move(event));
}
