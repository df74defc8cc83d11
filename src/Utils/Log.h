#pragma once

#include <QString>

#include <functional>

// Every component logs plain lines "[Tag] message" on standard output; the daily log file
// copies standard output, so there is no other sink in production. Tests install a sink to
// read the lines back.
//
// A line is queued and written by a thread of the logger's own a moment later (a burst goes
// out in one write), so a component that logs never waits for a terminal or a pipe. Whatever
// is still queued is written at exit, before a fatal Qt message ends the process, and whenever
// flush() is called.
namespace Log {

// Writes "[tag] message" as one line.
void write(QStringView tag, const QString &message);
// Writes a line as it is (the session header, boxed request logs).
void writeLine(const QString &line);

// Writes every queued line to standard output now, in order, and returns when it is written.
void flush();

using Sink = std::function<void(const QString &line)>;
// Replaces the sink that receives every line besides standard output; empty to remove. The
// sink is called at once, on the thread that logs.
void setSink(Sink sink);

} // namespace Log

// A component's logger: `static const Logger log(u"AppState");  log(u"Showing overlay"_s);`
class Logger
{
public:
    constexpr explicit Logger(QStringView tag)
        : m_tag(tag)
    {
    }
    void operator()(const QString &message) const { Log::write(m_tag, message); }
    QStringView tag() const { return m_tag; }

private:
    QStringView m_tag;
};
