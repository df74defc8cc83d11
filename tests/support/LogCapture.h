#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>

#include <memory>

// Collects every log line written while it lives (lines still go to standard output too).
// One capture at a time: it owns the log's sink and removes it when destroyed.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Every line so far, as written ("[Tag] message").
    QStringList lines() const;
    // Whether some line contains text.
    bool contains(const QString &text) const;
    void clear();

private:
    struct Shared
    {
        QMutex mutex;
        QStringList lines;
    };
    std::shared_ptr<Shared> m_shared;
};
