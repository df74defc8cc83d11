#pragma once

#include "Services/WebContext/ChromeBridgeModels.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QThread>

#include <QCoroTask>

#include <optional>

class Clock;
class Notifier;

// The local WebSocket server through which the companion browser extension hands over the
// context of the open web page. It listens on 127.0.0.1 at /chrome-bridge on the first free
// port of 17317-17327, speaks RFC 6455 itself (the refusals and frames are ours to decide),
// keeps one client per upgraded connection, and asks the preferred client for the page's
// context. All of its state lives on its own thread; the public calls may come from any
// thread and resume their caller on the caller's thread. A context request goes out from the
// caller's thread itself while the bridge keeps a route open to the client it would ask, so
// that its thread hears of the request only with the answer.
class ChromeBridgeService : public QObject
{
    Q_OBJECT
public:
    static constexpr quint16 DefaultBasePort = 17317;
    static constexpr int PortCount = 11;
    // A connection must name its client within this time.
    static constexpr qint64 IntroductionTimeoutMs = 3000;
    // A client silent for longer is closed when clients are listed or chosen.
    static constexpr qint64 StaleAfterMs = 45000;
    // The pretty-printed answer kept and logged is cut after this many characters, and after
    // this many bytes of UTF-8 (one character may carry any number of combining marks).
    static constexpr qsizetype RawJsonLimit = 8000;
    static constexpr qsizetype RawJsonByteLimit = 64 * 1024;
    // Bounds on local peers: an upgrade must complete within this time; at most this many
    // connections are open at once (more are refused at accept); a connection whose unsent
    // output passes the output bound is closed, and so is one that takes all connections
    // together (unsent output, unread frames) past the memory budget.
    static constexpr qint64 UpgradeTimeoutMs = 5000;
    static constexpr int MaxConnections = 32;
    static constexpr qint64 OutputBound = 16 * 1024 * 1024;
    static constexpr qint64 MemoryBudget = 64 * 1024 * 1024;
    // The lines that peers cause (connections, handshakes, hellos, updates, ignored messages,
    // closings, failures), whichever connection they come from: per interval at most
    // RepeatedLineBurst of a kind per client, KindLineBurst of a kind across all connections,
    // RepeatedLineTotalBurst in all, and in any minute PeerLineByteBudget bytes of log in all
    // (each peer field is cut, but a line of several long ones is still long); the rest are
    // counted in one summary line when the interval ends. With every connection slot taken, the
    // connection idle longest makes room for a new one, sparing the established clients (the one
    // that answered last, and of each rank the first to take it); at most SlotLineBurst lines per
    // interval say so.
    static constexpr int RepeatedLineBurst = 5;
    static constexpr int KindLineBurst = 20;
    static constexpr int RepeatedLineTotalBurst = 100;
    static constexpr qint64 RepeatedLineIntervalMs = 60000;
    static constexpr qint64 PeerLineByteBudget = 48 * 1024;
    static constexpr int SlotLineBurst = 5;
    // A loopback peer whose socket belongs to another account, or is no longer live, is refused
    // at accept: one line a minute says so, the summary counts the rest.
    static constexpr int RefusalLineBurst = 1;
    // At most this many new connections are taken (and checked) per turn of the bridge's loop,
    // so that a flood of them never keeps its clients from being read. Where the system's socket
    // tables must be read to check them, they are read on a thread of their own, never on the
    // one that answers the clients, one read at a time, each for every connection taken until it
    // began; at most UncheckedBound connections wait for them, the next ones on the listener.
    static constexpr int AcceptsPerTurn = 8;
    static constexpr int UncheckedBound = 64;
    // A listener that could not accept for want of descriptors tries again after this time.
    static constexpr int AcceptRetryMs = 500;

    struct Options
    {
        // First port of the range of PortCount ports; 0 takes any free port (tests).
        quint16 basePort = DefaultBasePort;
        // The system clock when none is given.
        Clock *clock = nullptr;
        // Receives the client-status notification; none is posted when none is given.
        Notifier *notifier = nullptr;
        // Whether a peer's socket is looked up through the kernel's socket diagnostics; without
        // them it is found in the system's socket tables, as on a kernel that has none (tests).
        bool socketDiagnostics = true;
    };

    explicit ChromeBridgeService(Options options, QObject *parent = nullptr);
    ~ChromeBridgeService() override;

    // Only enqueues its work on the bridge thread.
    void start();
    // Fails waiting requests with listenerFailed and closes every connection and the listener;
    // returns once the bridge thread has done so, with the answers to this thread's calls
    // made before it delivered.
    void stop();

    // Asks the preferred client for the page context ("autoReply" or "instructionReply");
    // throws an Error of the Bridge domain (ChromeBridgeErrors). The request ends only by an
    // answer, its time-out, the loss of its client or stop().
    QCoro::Task<ChromeWebContextSnapshot> requestContext(
        QString mode, std::optional<QString> instructionText, double timeoutSeconds);
    // The clients still connected after the stale check. Never fails.
    QCoro::Task<QList<ChromeBridgeClientSnapshot>> clientSnapshots();

    // The port being listened on, for diagnostics and tests; nothing while not listening.
    std::optional<quint16> listeningPort() const;
    // How many connections the bridge has taken in (its peer checked, a slot given) since it was
    // made, for diagnostics and tests.
    quint64 connectionsTaken() const;

    class Core;

private:
    QThread m_thread;
    Core *m_core;
};
