#include "Log.h"

#include <QMutex>

#include <cstdio>

namespace {
QMutex &mutex()
{
    static QMutex m;
    return m;
}
Log::Sink &sink()
{
    static Log::Sink s;
    return s;
}
} // namespace

namespace Log {

void write(QStringView tag, const QString &message)
{
    writeLine(QLatin1Char('[') + tag + QLatin1String("] ") + message);
}

void writeLine(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    QMutexLocker lock(&mutex());
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
    if (sink())
        sink()(line);
}

void setSink(Sink s)
{
    QMutexLocker lock(&mutex());
    sink() = std::move(s);
}

} // namespace Log
