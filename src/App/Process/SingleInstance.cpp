#include "App/Process/SingleInstance.h"

#include "Core/HistoryStoragePaths.h"
#include "Utils/Log.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QPointer>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
const Logger logApp(u"App");

constexpr qsizetype MaxRequestBytes = 16;
const QString kLockName = QStringLiteral("/dictra-instance.lock");

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

QString kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISLNK(mode))
        return QStringLiteral("a link");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("a file");
}

// What sits at `path` when it is neither nothing nor a regular file (which a lock is).
std::optional<QString> otherThanFile(const QString &path)
{
    struct stat info
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || S_ISREG(info.st_mode))
        return std::nullopt;
    return kindOf(info.st_mode);
}

// Makes `path` a folder of the user's only; what is wrong with it when it cannot be. Missing
// folders on the way are made too, and the one that cannot be made is named with the system's
// reason (a read-only data folder says "Permission denied", not that the folder is missing).
std::optional<QString> privateFolderProblem(const QString &path)
{
    QStringList missing;
    QString at = QDir::cleanPath(QDir(path).absolutePath());
    struct stat info
    {
    };
    while (::lstat(QFile::encodeName(at).constData(), &info) != 0 && errno == ENOENT) {
        missing.prepend(at);
        const QString up = QFileInfo(at).path();
        if (up == at)
            break;
        at = up;
    }
    for (const QString &folder : std::as_const(missing)) {
        if (::mkdir(QFile::encodeName(folder).constData(), S_IRWXU) != 0 && errno != EEXIST) {
            return QStringLiteral("cannot be made: ")
                + (folder == missing.constLast() ? QString() : folder + QStringLiteral(": ")) + systemError();
        }
    }
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &info) != 0)
        return QStringLiteral("cannot be made: ") + systemError();
    if (!S_ISDIR(info.st_mode))
        return QStringLiteral("is ") + kindOf(info.st_mode) + QStringLiteral(", not a folder");
    if (info.st_uid != ::geteuid())
        return QStringLiteral("belongs to another account (uid ") + QString::number(info.st_uid)
            + QLatin1Char(')');
    if ((info.st_mode & 077) != 0 && ::chmod(native.constData(), S_IRWXU) != 0)
        return QStringLiteral("cannot be made private: ") + systemError();
    return std::nullopt;
}

// Whether a live process holds the lock file: a QLockFile keeps it locked (flock) for as long as
// it holds it. Held where that cannot be told.
bool lockIsHeld(const QString &path)
{
    const int fd
        = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return errno != ENOENT;
    const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    ::close(fd); // and with it the lock just taken
    return !free;
}
} // namespace

SingleInstance::SingleInstance(QString directory, QString fallbackDirectory, QObject *parent)
    : QObject(parent)
    , m_directory(std::move(directory))
    , m_fallbackDirectory(std::move(fallbackDirectory))
    , m_folder(m_directory)
{ }

SingleInstance::~SingleInstance()
{
    closeListener();
}

void SingleInstance::closeListener()
{
    if (m_listenFd < 0)
        return;
    delete m_notifier;
    m_notifier = nullptr;
    ::close(m_listenFd);
    m_listenFd = -1;
    // Only at the end of the run: while it runs, the socket is how later launches find it.
    ::unlink(QFile::encodeName(socketPath()).constData());
}

QString SingleInstance::defaultDirectory()
{
    const QString root = HistoryStoragePaths::root();
    return root.isEmpty() ? QString() : root + QStringLiteral("/instance");
}

QString SingleInstance::defaultFallbackDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

QString SingleInstance::socketPath() const
{
    return m_folder + QStringLiteral("/dictra-instance.socket");
}

QString SingleInstance::lockPath() const
{
    return m_folder + kLockName;
}

std::optional<QString> SingleInstance::meetingFolder()
{
    // Every launch on this data folder meets here, whatever runtime folder its session gave it.
    QString why;
    if (m_directory.isEmpty())
        why = QStringLiteral("No data folder");
    else if (const auto folderProblem = privateFolderProblem(m_directory))
        why = m_directory + QLatin1Char(' ') + *folderProblem;
    else if (const auto what = otherThanFile(m_directory + kLockName))
        why = m_directory + kLockName + QStringLiteral(" is ") + *what
            + QStringLiteral(", not the instance lock");
    else
        return m_directory;
    // Only where the data folder cannot hold them: its launches cannot write there either, and
    // they meet in the user's runtime folder.
    std::optional<QString> problem;
    if (m_fallbackDirectory.isEmpty())
        problem = QStringLiteral("there is no runtime folder of this user's own either");
    else if (!QDir().mkpath(m_fallbackDirectory))
        problem
            = QStringLiteral("the runtime folder ") + m_fallbackDirectory + QStringLiteral(" cannot be made");
    else if (const auto what = otherThanFile(m_fallbackDirectory + kLockName))
        problem = m_fallbackDirectory + kLockName + QStringLiteral(" is ") + *what
            + QStringLiteral(", not the instance lock");
    if (problem) {
        logApp(why + QStringLiteral(", and ") + *problem
            + QStringLiteral("; cannot check for a running Dictra"));
        return std::nullopt;
    }
    logApp(why + QStringLiteral("; the instance lock and socket are in ") + m_fallbackDirectory);
    return m_fallbackDirectory;
}

SingleInstance::Claim SingleInstance::claim(int timeoutMs)
{
    const std::optional<QString> folder = meetingFolder();
    if (!folder)
        return Claim::unreachable; // the line before says why
    m_folder = *folder;
    auto lock = std::make_unique<QLockFile>(lockPath());
    // Held for the whole run: it is never stale while its process lives, and a lock left by
    // a process that died is taken over.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        m_lock = std::move(lock);
        listen();
        return Claim::primary;
    }
    if (lock->error() != QLockFile::LockFailedError) {
        logApp(QStringLiteral("Cannot use the instance lock ") + lockPath()
            + QStringLiteral("; not checking for a running Dictra"));
        return Claim::primary;
    }
    if (socketPathTaken(QStringLiteral("Cannot reach the running Dictra")))
        return Claim::unreachable;
    qint64 pid = 0;
    QString host;
    QString application;
    const bool named = lock->getLockInfo(&pid, &host, &application);
    // A running Dictra holds its lock, and may listen a moment after it took it. A lock nobody
    // holds was left behind, whatever it names (another host, a process of another program
    // called dictra, nobody), unless its writer took it a moment ago: that one listens within
    // a second.
    const bool held = lockIsHeld(lockPath());
    const Claim answer = handOver(timeoutMs, held ? timeoutMs : UnreadableLockPatienceMs);
    if (answer != Claim::unanswered)
        return answer;
    // Nobody answered. A live process that still holds the file (a hung Dictra, or one whose
    // lock was emptied) keeps it.
    if (!lock->removeStaleLockFile() || !lock->tryLock(0))
        return answer;
    logApp(QStringLiteral("Took over the instance lock ") + lockPath()
        + (named ? QStringLiteral(": no running Dictra holds it (it names process ") + QString::number(pid)
                    + QStringLiteral(" on ") + host + QStringLiteral(") and nobody answered on its socket")
                 : QStringLiteral(": it named no running Dictra and nobody answered on its socket")));
    m_lock = std::move(lock);
    listen();
    return Claim::primary;
}

bool SingleInstance::socketPathTaken(const QString &what) const
{
    struct stat info
    {
    };
    if (::lstat(QFile::encodeName(socketPath()).constData(), &info) != 0 || S_ISSOCK(info.st_mode))
        return false;
    logApp(what + QStringLiteral(": ") + socketPath() + QStringLiteral(" is ")
        + (S_ISDIR(info.st_mode) ? QStringLiteral("a folder") : QStringLiteral("a file"))
        + QStringLiteral(", not its socket"));
    return true;
}

// A listener of our own rather than QLocalServer: that one closes itself and removes the
// socket file when an accept fails (out of descriptors), which ends single-instance for the
// session, and it accepts every waiting connection, however many.
bool SingleInstance::listen()
{
    const QByteArray path = QFile::encodeName(socketPath());
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof address.sun_path) {
        logApp(QStringLiteral("Cannot listen for other launches: the path ") + socketPath()
            + QStringLiteral(" is too long"));
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        logApp(QStringLiteral("Cannot listen for other launches: ") + systemError());
        return false;
    }
    // We hold the lock, so a socket file left here belongs to a process that is gone; anything
    // else there is not ours to remove.
    if (socketPathTaken(QStringLiteral("Cannot listen for other launches"))) {
        ::close(fd);
        return false;
    }
    ::unlink(path.constData());
    // Only the user may connect: the file is the user's only before anyone can connect to it.
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        || ::chmod(path.constData(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd, ListenBacklog) != 0) {
        logApp(QStringLiteral("Cannot listen for other launches: ") + systemError());
        ::close(fd);
        ::unlink(path.constData());
        return false;
    }
    m_listenFd = fd;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SingleInstance::acceptPending);
    return true;
}

SingleInstance::Claim SingleInstance::handOver(int timeoutMs, int connectPatienceMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    const QDeadlineTimer connectDeadline(connectPatienceMs);
    // The running program may hold the lock a moment before it listens.
    while (!deadline.hasExpired() && !connectDeadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(int(qMax<qint64>(1, deadline.remainingTime())))) {
            socket.write(Request);
            if (!socket.waitForBytesWritten(int(qMax<qint64>(1, deadline.remainingTime()))))
                return Claim::unanswered;
            QByteArray answer;
            while (!answer.contains('\n') && answer.size() < MaxRequestBytes
                && socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
                answer += socket.read(MaxRequestBytes);
            return answer.startsWith(Answer) ? Claim::handedOver : Claim::unanswered;
        }
        QThread::msleep(50);
    }
    return Claim::unanswered;
}

void SingleInstance::acceptPending()
{
    if (m_listenFd < 0)
        return;
    while (m_open < MaxOpenConnections) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            serve(fd);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            m_notifier->setEnabled(true);
            return;
        }
        // Out of descriptors or memory for a moment: the connection waits in the queue and the
        // socket stays; try again shortly rather than spin on a queue that stays readable.
        m_notifier->setEnabled(false);
        if (!m_retryScheduled) {
            m_retryScheduled = true;
            logApp(QStringLiteral("Cannot accept another launch's connection: ") + systemError()
                + QStringLiteral("; trying again shortly"));
            QTimer::singleShot(AcceptRetryMs, this, [this] {
                m_retryScheduled = false;
                acceptPending();
            });
        }
        return;
    }
    // Every slot is taken: further connections wait in the queue until one ends.
    m_notifier->setEnabled(false);
}

void SingleInstance::serve(int fd)
{
    auto *socket = new QLocalSocket(this);
    if (!socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
        ::close(fd);
        delete socket;
        return;
    }
    ++m_open;
    connect(socket, &QObject::destroyed, this, [this] {
        --m_open;
        // A slot is free: take the next waiting connection on the next turn of the loop.
        QMetaObject::invokeMethod(this, &SingleInstance::acceptPending, Qt::QueuedConnection);
    });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // A peer that never finishes its line is dropped.
    QTimer::singleShot(RequestTimeoutMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
        *buffer += socket->read(MaxRequestBytes - buffer->size());
        if (!buffer->contains('\n')) {
            if (buffer->size() >= MaxRequestBytes)
                socket->abort();
            return;
        }
        if (*buffer == Request) {
            socket->write(Answer);
            socket->flush();
            socket->disconnectFromServer();
            Q_EMIT relaunched();
        } else {
            socket->abort();
        }
    });
}
