#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// Runs a program with arguments, never through a shell, and waits for it.
class ProcessRunner
{
public:
    struct Result
    {
        bool started = false; // false: the program does not exist or cannot be run
        bool finished = false; // false: it crashed or was killed after the time limit
        int exitCode = -1;
        QByteArray standardOutput;
        QByteArray standardError;
        bool ok() const { return started && finished && exitCode == 0; }
    };

    virtual ~ProcessRunner() = default;
    virtual Result run(const QString &program, const QStringList &arguments, int timeoutMs = 10000) = 0;
};

// The real runner, over QProcess.
class SystemProcessRunner : public ProcessRunner
{
public:
    Result run(const QString &program, const QStringList &arguments, int timeoutMs = 10000) override;
};

// Answers from a script and records every call.
class FakeProcessRunner : public ProcessRunner
{
public:
    struct Call
    {
        QString program;
        QStringList arguments;
    };
    Result run(const QString &program, const QStringList &arguments, int timeoutMs = 10000) override;

    // Results handed out in order; when they run out, the program "does not exist".
    QList<Result> script;
    QList<Call> calls;
};
