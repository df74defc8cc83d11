#pragma once

#include <QString>

#include <functional>
#include <string>

// Every component logs plain lines "[Tag] message" on standard output; the daily log file
// copies standard output, so there is no other sink in production. Tests install a sink to
// read the lines back.
//
// A line is queued and written by a thread of the logger's own a moment later (a burst goes
// out in one write), so a component that logs never waits for a terminal or a pipe. Whatever
// is still queued is written at exit, before a fatal Qt message ends the process, and whenever
// flush() is called.
namespace Log {

// Writes "[tag] message" as one line: every control character of the message is escaped
// (escapeControls), so text from a peer or a model can neither start a line of its own nor
// reach the terminal as an escape sequence.
void write(QStringView tag, const QString &message);
// Writes a block of lines (the session header, boxed request logs), each of which starts with
// its own tag: line feeds stay, every other control character is escaped.
void writeLine(const QString &line);
// As write(), but the line does not wake the writer: it goes out with the next line that does,
// and within DeferredBoundMs at most. For a line on a path whose every microsecond counts (a
// request on its way to a peer), which must still be seen when nothing follows it.
void writeDeferred(QStringView tag, const QString &message);
constexpr int DeferredBoundMs = 1000;

// The text with every C0 and C1 control character and DEL spelled out: a line feed as "\n",
// a carriage return as "\r", a tab as "\t", any other as "\xNN". Line feeds stay as they are
// when `keepLineFeeds` is set.
QString escapeControls(const QString &text, bool keepLineFeeds = false);

// Writes every queued line to standard output now, in order, and returns when it is written.
void flush();

// Lines are kept from the start of the process (up to a bound) until the daily log takes
// them: they reached the terminal before its file was open, and belong in the file too. Hands
// over what was kept and stops keeping.
std::string takeEarlyLines();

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
    { }
    void operator()(const QString &message) const { Log::write(m_tag, message); }
    void deferred(const QString &message) const { Log::writeDeferred(m_tag, message); }
    QStringView tag() const { return m_tag; }

private:
    QStringView m_tag;
};
