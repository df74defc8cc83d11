#pragma once

#include <QProcess>
#include <QString>

#include <cstdio>

// Ends a helper process a benchmark started (an X server, a tray host), if it still runs.
inline void endHelperProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished(5000);
}

// An Xvfb of our own on a free display number, when no X server is given.
class OwnXServer
{
public:
    explicit OwnXServer(const char *program)
    {
        if (!qEnvironmentVariableIsEmpty("DISPLAY"))
            return;
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start(QStringLiteral("Xvfb"),
            { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                QStringLiteral("tcp"), QStringLiteral("-noreset"), QStringLiteral("-screen"),
                QStringLiteral("0"), QStringLiteral("1024x768x24") });
        QByteArray number;
        while (!number.contains('\n') && m_process.waitForReadyRead(10000))
            number += m_process.readAllStandardOutput();
        number = number.trimmed();
        if (number.isEmpty()) {
            std::fprintf(
                stderr, "%s: could not start Xvfb; the benchmarks that need it are skipped\n", program);
            return;
        }
        qputenv("DISPLAY", ":" + number);
        std::fprintf(stderr, "%s: started Xvfb on :%s\n", program, number.constData());
    }
    ~OwnXServer() { endHelperProcess(m_process); }

private:
    QProcess m_process;
};
