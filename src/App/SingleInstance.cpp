#include "App/SingleInstance.h"

#include "Utils/Log.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

namespace {
const Logger logApp(u"App");

// A peer gets this long to send its one short line.
constexpr int RequestTimeoutMs = 2000;
constexpr qsizetype MaxRequestBytes = 16;
} // namespace

SingleInstance::SingleInstance(QString directory, QObject *parent)
    : QObject(parent)
    , m_directory(std::move(directory))
{
}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close(); // removes the socket file
}

QString SingleInstance::defaultDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

QString SingleInstance::socketPath() const
{
    return m_directory + QStringLiteral("/dictra-instance.socket");
}

QString SingleInstance::lockPath() const
{
    return m_directory + QStringLiteral("/dictra-instance.lock");
}

SingleInstance::Claim SingleInstance::claim(int timeoutMs)
{
    if (m_directory.isEmpty() || !QDir().mkpath(m_directory)) {
        // Nowhere to meet another launch: run on our own.
        logApp(QStringLiteral("No runtime folder; not checking for a running Dictra"));
        return Claim::primary;
    }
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
        logApp(QStringLiteral("Cannot use the instance lock ") + lockPath() + QStringLiteral("; not checking for a running Dictra"));
        return Claim::primary;
    }
    return handOver(timeoutMs);
}

bool SingleInstance::listen()
{
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock, so a socket file left here belongs to a process that is gone.
    QLocalServer::removeServer(socketPath());
    if (!m_server->listen(socketPath())) {
        logApp(QStringLiteral("Cannot listen for other launches: ") + m_server->errorString());
        m_server.reset();
        return false;
    }
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

SingleInstance::Claim SingleInstance::handOver(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // The running program may hold the lock a moment before it listens.
    while (!deadline.hasExpired()) {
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

void SingleInstance::accept()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A peer that never finishes its line is dropped.
        QTimer::singleShot(RequestTimeoutMs, socket, [socket] { socket->abort(); });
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
}
