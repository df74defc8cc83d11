/*
 * Runs a program over QProcess and blocks until it ends or runs out of time. The Result is filled
 * step by step, so an early return leaves the later fields at their failure defaults.
 */
#include "ProcessRunner.h"

#include <QProcess>

ProcessRunner::Result SystemProcessRunner::run(
    const QString &program, const QStringList &arguments, int timeoutMs)
{
    Result result;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(timeoutMs))
        return result;
    result.started = true;
    process.closeWriteChannel();
    // The limit counts anew for starting and for finishing: with 10000, a call can take about 21
    // seconds, counting the last second after the kill.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        result.standardOutput = process.readAllStandardOutput();
        result.standardError = process.readAllStandardError();
        return result;
    }
    result.finished = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    return result;
}

ProcessRunner::Result FakeProcessRunner::run(const QString &program, const QStringList &arguments, int)
{
    calls.append({ program, arguments });
    if (script.isEmpty())
        return {};
    return script.takeFirst();
}
