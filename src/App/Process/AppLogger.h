#pragma once

#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

class Clock;

// Copies everything the process writes to standard output and standard error into one file
// per day ("dictra-yyyy-MM-dd.log" in the data folder's "logs"), while the lines still reach
// the standard output the process was started with. Started once at launch.
class AppLogger
{
public:
    struct Options
    {
        QString logsDirectory; // empty: there is no log folder, so no log file
        QString version; // empty: written as "?"
        QString build; // empty: written as "?"
    };

    // The day file stops growing past this size (one line says so); the terminal still gets
    // everything. A flood of output must not fill the disk.
    static constexpr qint64 DayFileBound = 256LL * 1024 * 1024;

    // The folder and version of this installation.
    static Options programOptions();

    AppLogger(Options options, Clock &clock);
    ~AppLogger();
    AppLogger(const AppLogger &) = delete;
    AppLogger &operator=(const AppLogger &) = delete;

    // Creates the folder, opens today's file and, only when that worked, writes the session
    // header and the lines logged so far into it, redirects standard output and standard error
    // into it and prunes old files. Without a log file it says so in one line on standard error,
    // with the system's reason.
    void start();

    // Called once at exit: puts the original output back and waits (briefly) until the copier
    // has written what was still in the pipe, so the last lines of a run are not lost.
    void finish();

    QString logsDirectory() const { return m_options.logsDirectory; }
    // Today's file, known once start() has computed it.
    QString logFilePath() const { return m_logFilePath; }
    bool isRedirected() const { return m_redirected; }

    // "\n===== Dictra v1.2 (7) — 2025-03-01 09:15:42 =====" ("?" for a missing version or build).
    static QString sessionHeader(const QString &version, const QString &build, const QDateTime &launch);
    static QString fileNameFor(const QDate &date);

    // Deletes the program's own day files ("dictra-yyyy-MM-dd.log", regular files, not links) in
    // the folder created more than keepDays days before now; any other file stays.
    void pruneOldLogs(int keepDays);

    // When a file was created: the filesystem's birth time where it records one, else the
    // local midnight of the date in a "dictra-yyyy-MM-dd.log" name; nothing when neither is known.
    static std::optional<QDateTime> creationTime(const QString &path);
    static std::optional<QDateTime> dateFromFileName(const QString &fileName);

private:
    bool createLogsDirectory();
    bool openLogFile();
    void redirectStdout();
    void writeSessionHeader(const std::string &earlyLines);
    // One line on standard error when there is no log file: otherwise nobody would know.
    void reportUnavailable();

    // What the day file did not take (a full disk): counted, and reported in one line as soon as
    // the file takes output again.
    struct Gap
    {
        qint64 bytes = 0;
        qint64 lines = 0;
        int error = 0;
        void add(const char *data, ssize_t size, int why);
        qint64 report(int fd);
        qint64 write(int fd, const char *data, ssize_t size);
    };

    Options m_options;
    Clock &m_clock;
    QString m_logFilePath;
    QString m_problem; // why there is no log file
    QString m_folderProblem; // why the folder could not be made, when it could not
    int m_logFd = -1;
    int m_originalStdoutFd = -1;
    int m_originalStderrFd = -1;
    bool m_redirected = false;
    Gap m_headerGap; // left by the session header and the early lines, for the copier to report
    struct Copier;
    std::shared_ptr<Copier> m_copier;
};
