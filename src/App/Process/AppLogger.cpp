#include "AppLogger.h"

#include "Core/HistoryStoragePaths.h"
#include "Platform/Clock.h"
#include "Utils/AtomicFile.h"
#include "Utils/Log.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <csignal>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int CopyChunk = 4096;

// A terminal that went away must not kill the process with SIGPIPE: the write just fails.
void blockSigpipe()
{
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

// Writes what the descriptor takes and returns how much that was; errno says why when it took
// less. A full disk or a closed terminal must not stop the process.
ssize_t writeAll(int fd, const char *data, ssize_t size)
{
    ssize_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size_t(size - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    return written;
}

void writeBoundNotice(int fd)
{
    static const char notice[] = "[AppLogger] The day's log file reached its size bound; "
                                 "later output of this run is not kept in it\n";
    writeAll(fd, notice, ssize_t(sizeof notice - 1));
}

// The terminal's copy of the output, written by a thread of its own. A terminal that is paused
// or a reader that stopped reading (`dictra | less`) stalls only this thread: the copier hands
// over and goes on, and what does not fit in the queue is left out of the terminal's copy (the
// day file has it all).
class TerminalCopy
{
public:
    static constexpr size_t MaxQueued = 1 << 20;

    explicit TerminalCopy(int fd)
        : m_fd(fd)
    { }

    void start(const std::shared_ptr<TerminalCopy> &self)
    {
        std::thread([self] { self->run(); }).detach();
    }

    void append(const char *data, size_t size)
    {
        std::lock_guard lock(m_mutex);
        if (m_queued.size() + size > MaxQueued)
            return;
        m_queued.append(data, size);
        m_wake.notify_one();
    }

    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_wake.notify_one();
    }

    // At exit: gives the terminal a moment to take the last lines, never more.
    void waitUntilWritten(std::chrono::milliseconds bound)
    {
        std::unique_lock lock(m_mutex);
        m_written.wait_for(lock, bound, [this] { return m_queued.empty() && !m_writing; });
    }

private:
    void run()
    {
        blockSigpipe();
        std::string chunk;
        for (;;) {
            {
                std::unique_lock lock(m_mutex);
                m_writing = false;
                m_written.notify_all();
                m_wake.wait(lock, [this] { return m_closed || !m_queued.empty(); });
                if (m_queued.empty())
                    return;
                chunk.swap(m_queued);
                m_queued.clear();
                m_writing = true;
            }
            writeAll(m_fd, chunk.data(), ssize_t(chunk.size()));
        }
    }

    const int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_written;
    std::string m_queued;
    bool m_writing = false;
    bool m_closed = false;
};
} // namespace

void AppLogger::Gap::add(const char *data, ssize_t size, int why)
{
    bytes += size;
    lines += std::count(data, data + size, '\n');
    error = why;
}

qint64 AppLogger::Gap::report(int fd)
{
    const QByteArray line = QStringLiteral("[AppLogger] %1 lines (%2 bytes) of output are missing above: "
                                           "they could not be written to this file (%3)\n")
                                .arg(lines)
                                .arg(bytes)
                                .arg(QString::fromLocal8Bit(std::strerror(error)))
                                .toUtf8();
    const ssize_t written = writeAll(fd, line.constData(), line.size());
    if (written == line.size())
        *this = {};
    else
        error = errno;
    return written;
}

// Writes into the day file, or counts what it did not take; a gap left by earlier writes is
// reported first, once the file takes output again. The count of bytes written.
qint64 AppLogger::Gap::write(int fd, const char *data, ssize_t size)
{
    qint64 written = 0;
    if (bytes > 0) {
        written = report(fd);
        if (bytes > 0) {
            add(data, size, error);
            return written;
        }
    }
    const ssize_t taken = writeAll(fd, data, size);
    if (taken < size)
        add(data + taken, size - taken, errno);
    return written + taken;
}

struct AppLogger::Copier
{
    std::mutex mutex;
    std::condition_variable stopped;
    bool done = false;
    std::shared_ptr<TerminalCopy> terminal;
};

AppLogger::Options AppLogger::programOptions()
{
    Options options;
    const QString root = HistoryStoragePaths::root();
    if (!root.isEmpty())
        options.logsDirectory = root + QStringLiteral("/logs");
    options.version = QStringLiteral(DICTRA_VERSION);
    options.build = QStringLiteral(DICTRA_BUILD);
    return options;
}

AppLogger::AppLogger(Options options, Clock &clock)
    : m_options(std::move(options))
    , m_clock(clock)
{ }

AppLogger::~AppLogger()
{
    // Once the process's output went through the copier, the file is the copier's: finish()
    // closes it when the copier is done, else it stays open for the copier until the process
    // ends. A logger that never redirected owns nothing but the file.
    if (!m_copier && m_logFd >= 0)
        ::close(m_logFd);
}

void AppLogger::start()
{
    // What the run printed so far is on the terminal already; the file gets it behind the
    // header, ahead of everything printed from now on.
    Log::flush();
    const std::string early = Log::takeEarlyLines();
    if (!createLogsDirectory() || !openLogFile()) {
        reportUnavailable();
        return;
    }
    writeSessionHeader(early);
    redirectStdout();
    pruneOldLogs(7);
}

bool AppLogger::createLogsDirectory()
{
    if (m_options.logsDirectory.isEmpty()) {
        m_problem = QStringLiteral("there is no data folder");
        return false;
    }
    // A failure shows when the file cannot be opened, which then reports this cause. The log
    // holds prompts and recognised text: folders made for it are the user's only.
    makeDirectories(m_options.logsDirectory,
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner, &m_folderProblem);
    return true;
}

void AppLogger::reportUnavailable()
{
    // Straight to standard error, which still reaches whoever started the program.
    const QString where = m_logFilePath.isEmpty() ? m_options.logsDirectory : m_logFilePath;
    const QByteArray line
        = QStringLiteral("[AppLogger] Cannot write the daily log%1: %2; logging to standard output only\n")
              .arg(where.isEmpty() ? QString() : QStringLiteral(" ") + where, m_problem)
              .toUtf8();
    writeAll(STDERR_FILENO, line.constData(), line.size());
}

QString AppLogger::fileNameFor(const QDate &date)
{
    return QStringLiteral("dictra-") + date.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".log");
}

bool AppLogger::openLogFile()
{
    m_logFilePath
        = m_options.logsDirectory + QLatin1Char('/') + fileNameFor(m_clock.now().toLocalTime().date());
    // The log holds prompts and recognised text: readable by the user only, and never written
    // through a link to a file elsewhere, nor into a FIFO or a device (opened without waiting
    // for a reader). A link to the logs folder itself is followed.
    const int fd = ::open(QFile::encodeName(m_logFilePath).constData(),
        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        const int number = errno;
        const QString cause = number == ELOOP ? QStringLiteral("a link, not a file")
                                              : QString::fromLocal8Bit(std::strerror(number));
        m_problem = m_folderProblem.isEmpty() ? cause : m_folderProblem;
        return false;
    }
    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        m_problem = QStringLiteral("not a regular file");
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_logFd = fd;
    return true;
}

void AppLogger::redirectStdout()
{
    if (m_logFd < 0 || m_redirected)
        return;
    // Lines logged before now belong to the output the process was started with.
    Log::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    m_originalStdoutFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    m_originalStderrFd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    m_redirected = true;

    auto copier = std::make_shared<Copier>();
    m_copier = copier;
    std::shared_ptr<TerminalCopy> terminal;
    if (m_originalStdoutFd >= 0) {
        terminal = std::make_shared<TerminalCopy>(m_originalStdoutFd);
        terminal->start(terminal);
        copier->terminal = terminal;
    }
    const int readFd = fds[0];
    const int logFd = m_logFd;
    std::thread([copier, terminal, readFd, logFd, gap = m_headerGap]() mutable {
        blockSigpipe();
        char buffer[CopyChunk];
        struct stat info;
        qint64 fileSize = ::fstat(logFd, &info) == 0 ? qint64(info.st_size) : 0;
        bool full = fileSize >= DayFileBound;
        for (;;) {
            const ssize_t n = ::read(readFd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            if (terminal)
                terminal->append(buffer, size_t(n));
            if (full)
                continue;
            // The file first among the two copies: it is the record, and the terminal may be
            // slow or stalled (its copy only queues).
            if (fileSize + n > DayFileBound) {
                writeBoundNotice(logFd);
                full = true;
                continue;
            }
            fileSize += gap.write(logFd, buffer, n);
        }
        ::close(readFd);
        if (terminal)
            terminal->close();
        std::lock_guard lock(copier->mutex);
        copier->done = true;
        copier->stopped.notify_all();
    }).detach();
}

void AppLogger::finish()
{
    if (!m_redirected)
        return;
    Log::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    // Giving descriptors 1 and 2 back closes the pipe's last write ends, so the copier drains
    // the pipe and stops. A child process that inherited them keeps it open: wait briefly only.
    if (m_originalStdoutFd >= 0)
        ::dup2(m_originalStdoutFd, STDOUT_FILENO);
    if (m_originalStderrFd >= 0)
        ::dup2(m_originalStderrFd, STDERR_FILENO);
    m_redirected = false;
    std::unique_lock lock(m_copier->mutex);
    if (m_copier->stopped.wait_for(lock, std::chrono::seconds(2), [this] { return m_copier->done; })) {
        ::close(m_logFd);
        m_logFd = -1;
    }
    lock.unlock();
    if (m_copier->terminal)
        m_copier->terminal->waitUntilWritten(std::chrono::seconds(1));
}

QString AppLogger::sessionHeader(const QString &version, const QString &build, const QDateTime &launch)
{
    const QString shortVersion = version.isEmpty() ? QStringLiteral("?") : version;
    const QString buildNumber = build.isEmpty() ? QStringLiteral("?") : build;
    return QStringLiteral("\n===== Dictra v") + shortVersion + QStringLiteral(" (") + buildNumber
        + QStringLiteral(") — ") + launch.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
        + QStringLiteral(" =====");
}

void AppLogger::writeSessionHeader(const std::string &earlyLines)
{
    // Straight into the file, ahead of the copier: the header opens the session there, and the
    // lines printed before the file was open follow it. The terminal gets the header only.
    const QByteArray header
        = sessionHeader(m_options.version, m_options.build, m_clock.now().toLocalTime()).toUtf8() + '\n';
    struct stat info;
    const qint64 fileSize = ::fstat(m_logFd, &info) == 0 ? qint64(info.st_size) : 0;
    if (fileSize + header.size() + qint64(earlyLines.size()) > DayFileBound) {
        if (fileSize < DayFileBound)
            writeBoundNotice(m_logFd);
    } else {
        m_headerGap.write(m_logFd, header.constData(), header.size());
        m_headerGap.write(m_logFd, earlyLines.data(), ssize_t(earlyLines.size()));
    }
    std::fflush(stdout);
    writeAll(STDOUT_FILENO, header.constData(), header.size());
}

std::optional<QDateTime> AppLogger::dateFromFileName(const QString &fileName)
{
    // "dictra-YYYY-MM-DD.log", read by hand: the start prunes the folder, and a pattern would
    // bring in a regular expression compiler for this one name.
    const QLatin1String prefix("dictra-");
    const QLatin1String suffix(".log");
    constexpr qsizetype dayLength = 10; // YYYY-MM-DD
    if (fileName.size() != prefix.size() + dayLength + suffix.size() || !fileName.startsWith(prefix)
        || !fileName.endsWith(suffix))
        return std::nullopt;
    const QStringView day = QStringView(fileName).sliced(prefix.size(), dayLength);
    for (qsizetype i = 0; i < day.size(); ++i) {
        const bool separator = i == 4 || i == 7;
        if (separator ? day[i] != u'-' : (day[i] < u'0' || day[i] > u'9'))
            return std::nullopt;
    }
    const QDate date(day.sliced(0, 4).toInt(), day.sliced(5, 2).toInt(), day.sliced(8, 2).toInt());
    if (!date.isValid())
        return std::nullopt;
    return date.startOfDay();
}

std::optional<QDateTime> AppLogger::creationTime(const QString &path)
{
    struct statx info
    {
    };
    if (::statx(AT_FDCWD, QFile::encodeName(path).constData(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) == 0
        && (info.stx_mask & STATX_BTIME)) {
        return QDateTime::fromMSecsSinceEpoch(
            qint64(info.stx_btime.tv_sec) * 1000 + info.stx_btime.tv_nsec / 1000000);
    }
    return dateFromFileName(QFileInfo(path).fileName());
}

void AppLogger::pruneOldLogs(int keepDays)
{
    const QDir dir(m_options.logsDirectory);
    if (m_options.logsDirectory.isEmpty() || !dir.exists())
        return;
    const QDateTime cutoff = m_clock.now().addSecs(-qint64(keepDays) * 86400);
    const QFileInfoList entries
        = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        // The day files this program writes, nothing else: the folder may be a link to one that
        // holds other programs' logs too.
        if (!dateFromFileName(entry.fileName()) || entry.isSymLink() || !entry.isFile())
            continue;
        const auto created = creationTime(entry.filePath());
        if (created && *created < cutoff)
            QFile::remove(entry.filePath());
    }
}
