#pragma once

// Starting the built program the way a user does, in a temporary home, and reading what it
// leaves behind: what the launch tests share.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <functional>

inline const QString Program = QStringLiteral(DICTRA_TEST_PROGRAM);

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QProcessEnvironment homeEnvironment(const QString &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    // A private runtime folder: no session bus, so no Secret Service, whatever the machine runs.
    QDir().mkpath(home + QStringLiteral("/run"));
    QFile::setPermissions(
        home + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
    for (const char *name : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
             "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "LANGUAGE", "LC_ALL", "LC_MESSAGES" })
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("LANG"), QStringLiteral("en_GB.UTF-8"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

// Waits until `done` holds or the program ends, whichever comes first: a program that stopped
// early fails the test at once, with what it wrote.
inline bool waitWhileRunning(QProcess &program, const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (program.state() == QProcess::NotRunning || timer.elapsed() > timeoutMs)
            return done();
        QTest::qWait(50);
    }
    return true;
}

// Starts the program in the home, the way a login there would; true once it runs.
inline bool startIn(
    QProcess &program, const QString &home, const QProcessEnvironment &env, const QString &binary = Program)
{
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(home);
    program.start(binary, {});
    return program.waitForStarted(30000);
}

inline QString outputOf(QProcess &program)
{
    return QStringLiteral("exit %1, standard error:\n%2\nstandard output:\n%3")
        .arg(program.state() == QProcess::NotRunning ? QString::number(program.exitCode())
                                                     : QStringLiteral("-"),
            QString::fromUtf8(program.readAllStandardError()),
            QString::fromUtf8(program.readAllStandardOutput()));
}

inline QString logTextIn(const QString &home)
{
    const QString logFolder = home + QStringLiteral("/.local/share/FreeWordlune/logs");
    const QStringList files = QDir(logFolder).entryList({ QStringLiteral("dictra-*.log") }, QDir::Files);
    return files.size() == 1 ? QString::fromUtf8(readFile(logFolder + QLatin1Char('/') + files.first()))
                             : QString();
}

// True once the running program has written its log's header.
inline bool writesItsHeader(QProcess &program, const QString &home)
{
    return waitWhileRunning(
        program, [&] { return logTextIn(home).contains(QStringLiteral("===== Dictra v")); }, 90000);
}

// Checks a condition on a running program; on failure shows what the program wrote (reading it
// only then, as that takes it out of the process's buffers).
#define VERIFY_RUN(condition, program)                                                                       \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            QFAIL(qPrintable(QStringLiteral(#condition "\n") + outputOf(program)));                          \
    } while (false)

// Ends the program with SIGTERM; true when it quit cleanly within the bound.
inline bool terminates(QProcess &program, int timeoutMs = 30000)
{
    program.terminate();
    if (!program.waitForFinished(timeoutMs)) {
        program.kill();
        program.waitForFinished(10000);
        return false;
    }
    return program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0;
}
