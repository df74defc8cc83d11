#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QSocketNotifier;

// One running Dictra per data folder. The first launch holds a lock file and listens on a local
// socket in a private folder under the data folder; a later launch asks it over that socket to
// bring its window forward, and then ends. The place depends on the data folder only, so a
// launch from a session with a runtime folder and one without (su, some display managers, ssh)
// meet there all the same. Only where the data folder cannot hold them do both live in the
// user's runtime folder instead; with neither, the launch says why and ends: the check is never
// skipped.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    enum class Claim {
        primary, // this process runs the program
        handedOver, // the running one took the launch; this process ends
        unanswered, // another one holds the lock but did not answer in time
        unreachable, // something else sits where the lock, its socket or their folder belongs
    };

    // Lock and socket live in `directory` (a folder under the data folder by default), made the
    // user's only, else in `fallbackDirectory` (the user's runtime folder by default).
    explicit SingleInstance(QString directory = defaultDirectory(),
        QString fallbackDirectory = defaultFallbackDirectory(), QObject *parent = nullptr);
    ~SingleInstance() override;

    // "instance" in the data folder; empty when there is no data folder.
    static QString defaultDirectory();
    // $XDG_RUNTIME_DIR, as Qt finds it (it must be the user's own, mode 0700); empty when none.
    static QString defaultFallbackDirectory();
    // In the folder claim() chose; before it, in `directory`.
    QString socketPath() const;
    QString lockPath() const;

    // Takes the first place, or hands this launch to the running program, waiting at most
    // timeoutMs for its answer. A lock that no live process holds (empty or garbled: a launch
    // killed between creating it and writing it; one that names another host, or a process that
    // is no Dictra holding it) is taken over when nobody answers on the socket.
    Claim claim(int timeoutMs = 5000);
    bool isListening() const { return m_listenFd >= 0; }

    static constexpr char Request[] = "show\n";
    static constexpr char Answer[] = "ok\n";

    // Bounds on local peers, so that no flood of connections takes the process's descriptors
    // or the socket away: at most this many connections are served at once, the next few wait
    // in the listen queue (later ones are refused by the system), and a connection that does
    // not send its line in time is closed.
    static constexpr int MaxOpenConnections = 4;
    static constexpr int ListenBacklog = 8;
    static constexpr int RequestTimeoutMs = 1000;
    // After the system refused an accept for want of descriptors.
    static constexpr int AcceptRetryMs = 200;
    // How long a later launch waits for a socket to appear behind a lock that names no process:
    // its writer, if it lives, listens a moment after it wrote the lock.
    static constexpr int UnreadableLockPatienceMs = 1000;

Q_SIGNALS:
    // Another launch asked the running program to come forward.
    void relaunched();

private:
    // The folder where launches meet, made and checked; none (said why) when there is none.
    std::optional<QString> meetingFolder();
    bool listen();
    Claim handOver(int timeoutMs, int connectPatienceMs);
    // Something other than a socket at the socket's path: said plainly, in one line.
    bool socketPathTaken(const QString &what) const;
    void acceptPending();
    void serve(int fd);
    void closeListener();

    QString m_directory;
    QString m_fallbackDirectory;
    QString m_folder; // where the lock and socket are
    std::unique_ptr<QLockFile> m_lock;
    int m_listenFd = -1;
    QSocketNotifier *m_notifier = nullptr;
    int m_open = 0;
    bool m_retryScheduled = false;
};
