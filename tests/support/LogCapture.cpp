/*
 * Routes log lines into a list guarded by a mutex that the sink and the query methods share, so
 * lines may arrive while a test reads.
 */
#include "LogCapture.h"

#include "Utils/Log.h"

// The sink holds its own reference to the list and mutex, so both live as long as it does.
LogCapture::LogCapture()
    : m_shared(std::make_shared<Shared>())
{
    // Lines can come from any thread.
    Log::setSink([shared = m_shared](const QString &line) {
        QMutexLocker lock(&shared->mutex);
        shared->lines.append(line);
    });
}

LogCapture::~LogCapture()
{
    Log::setSink({});
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->lines;
}

bool LogCapture::contains(const QString &text) const
{
    QMutexLocker lock(&m_shared->mutex);
    for (const QString &line : std::as_const(m_shared->lines)) {
        if (line.contains(text))
            return true;
    }
    return false;
}

void LogCapture::clear()
{
    QMutexLocker lock(&m_shared->mutex);
    m_shared->lines.clear();
}
