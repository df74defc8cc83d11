#pragma once

#include <QString>

#include <functional>

// Every component logs plain lines "[Tag] message" on standard output; the daily log file
// copies standard output, so there is no other sink in production. Tests install a sink to
// read the lines back.
namespace Log {

// Writes "[tag] message" as one line.
void write(QStringView tag, const QString &message);
// Writes a line as it is (the session header, boxed request logs).
void writeLine(const QString &line);

using Sink = std::function<void(const QString &line)>;
// Replaces the sink that receives every line besides standard output; empty to remove.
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
