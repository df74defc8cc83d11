#include "ChromeBridgeService.h"

#include "Platform/Clock.h"
#include "Services/WebContext/ContextResultReader.h"
#include "Services/WebContext/LoopbackPeers.h"
#include "Services/WebContext/SortedJsonWriter.h"
#include "Services/WebContext/WebConversationIdentity.h"
#include "Services/WebContext/WebSocketFraming.h"
#include "Utils/Log.h"
#include "Utils/LogRateLimiter.h"
#include "Utils/Notifier.h"
#include "Utils/PeerLog.h"
#include "Utils/TextUtils.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <coroutine>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const Logger logBridge(u"ChromeBridge");

using namespace WebSocketFraming;

template <class T> using Outcome = std::variant<T, Error>;

template <class T> using Deliver = std::function<void(Outcome<T>)>;

// Where the bridge hands outcomes to the calls of one thread: one object per thread, made when
// the thread first calls and deleted when the thread ends. A call then costs no object of its
// own (and no deferred deletion, which would wake its thread once more). The bridge posts under
// the lock, so an outcome for a thread that has ended is dropped instead of reaching freed
// memory.
class ResumeContext
{
public:
    ResumeContext()
        : m_object(new QObject)
    { }

    void post(std::function<void()> call)
    {
        const std::lock_guard lock(m_mutex);
        if (m_object)
            QMetaObject::invokeMethod(m_object, std::move(call), Qt::QueuedConnection);
    }
    // On the context's own thread: delivers what the bridge has posted to it so far.
    void deliverPosted()
    {
        QObject *object = nullptr;
        {
            const std::lock_guard lock(m_mutex);
            object = m_object;
        }
        if (object)
            QCoreApplication::sendPostedEvents(object);
    }
    // On the context's own thread, as it ends.
    void close()
    {
        const std::lock_guard lock(m_mutex);
        delete std::exchange(m_object, nullptr);
    }

private:
    std::mutex m_mutex;
    QObject *m_object;
};

std::shared_ptr<ResumeContext> resumeContext()
{
    thread_local const struct Holder
    {
        std::shared_ptr<ResumeContext> context = std::make_shared<ResumeContext>();
        ~Holder() { context->close(); }
    } holder;
    return holder.context;
}

// Runs `start` on the bridge thread and suspends the caller until the bridge delivers the
// outcome, which is handed back on the caller's own thread. The bridge delivers exactly once.
// `here`, when given, is tried first on the caller's thread: when it takes the delivery, the
// bridge thread is not woken to start the call.
template <class T> class BridgeCall
{
public:
    using Start = std::function<void(Deliver<T>)>;
    using StartHere = std::function<bool(Deliver<T> &)>;

    BridgeCall(QObject *core, Start start, StartHere here = {})
        : m_core(core)
        , m_start(std::move(start))
        , m_here(std::move(here))
    { }
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        std::shared_ptr<ResumeContext> context = resumeContext(); // of the awaiting thread
        Deliver<T> deliver = [this, context, handle](Outcome<T> outcome) {
            context->post([this, handle, outcome = std::move(outcome)]() mutable {
                m_outcome.emplace(std::move(outcome));
                handle.resume();
            });
        };
        if (m_here && m_here(deliver))
            return;
        QMetaObject::invokeMethod(
            m_core,
            [start = std::move(m_start), deliver = std::move(deliver)]() mutable {
                start(std::move(deliver));
            },
            Qt::QueuedConnection);
    }
    T await_resume()
    {
        if (auto *error = std::get_if<Error>(&*m_outcome))
            throw *error;
        return std::get<T>(std::move(*m_outcome));
    }

private:
    QObject *m_core;
    Start m_start;
    StartHere m_here;
    std::optional<Outcome<T>> m_outcome;
};

QString idText(const QUuid &id)
{
    return Text::uuidString(id);
}

QString textMember(const QJsonObject &object, const QString &key, const QString &fallback = {})
{
    const QJsonValue value = object.value(key);
    return value.isString() ? value.toString() : fallback;
}

std::optional<QString> optionalText(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// A string as QJsonDocument writes it: quotes, backslashes and control characters escaped
// (\b \f \n \r \t, \u00xx for the others), everything else in UTF-8, a lone surrogate as
// \uxxxx.
void appendJsonString(QByteArray &out, QStringView text)
{
    static constexpr char hex[] = "0123456789abcdef";
    // Written into room for the longest form (six bytes for a unit) and cut to what was written:
    // no growing and no check per character.
    const qsizetype from = out.size();
    out.resize(from + 6 * text.size() + 2);
    char *o = out.data() + from;
    *o++ = '"';
    const char16_t *at = text.utf16();
    const char16_t *const end = at + text.size();
    while (at < end) {
        const char16_t c = *at++;
        if (c < 0x80) {
            if (c >= 0x20 && c != u'"' && c != u'\\') {
                *o++ = char(c);
                continue;
            }
            *o++ = '\\';
            switch (c) {
            case u'"':
                *o++ = '"';
                break;
            case u'\\':
                *o++ = '\\';
                break;
            case u'\b':
                *o++ = 'b';
                break;
            case u'\f':
                *o++ = 'f';
                break;
            case u'\n':
                *o++ = 'n';
                break;
            case u'\r':
                *o++ = 'r';
                break;
            case u'\t':
                *o++ = 't';
                break;
            default:
                *o++ = 'u';
                *o++ = '0';
                *o++ = '0';
                *o++ = hex[c >> 4];
                *o++ = hex[c & 0xf];
            }
        } else if (c < 0x800) {
            *o++ = char(0xc0 | (c >> 6));
            *o++ = char(0x80 | (c & 0x3f));
        } else if (!QChar::isSurrogate(c)) {
            *o++ = char(0xe0 | (c >> 12));
            *o++ = char(0x80 | ((c >> 6) & 0x3f));
            *o++ = char(0x80 | (c & 0x3f));
        } else if (QChar::isHighSurrogate(c) && at < end && QChar::isLowSurrogate(*at)) {
            const char32_t u = QChar::surrogateToUcs4(c, *at++);
            *o++ = char(0xf0 | (u >> 18));
            *o++ = char(0x80 | ((u >> 12) & 0x3f));
            *o++ = char(0x80 | ((u >> 6) & 0x3f));
            *o++ = char(0x80 | (u & 0x3f));
        } else {
            *o++ = '\\';
            *o++ = 'u';
            for (int shift = 12; shift >= 0; shift -= 4)
                *o++ = hex[(c >> shift) & 0xf];
        }
    }
    *o++ = '"';
    out.truncate(o - out.constData());
}

// The getContext request, byte for byte as QJsonDocument writes it compactly (members sorted by
// name), written straight: building the object and its document cost more than all the rest
// of a request on the caller's side.
QByteArray getContextRequest(
    const QString &requestId, const QString &mode, qint64 timeoutMs, const QString &instructionText)
{
    QByteArray text;
    text.reserve(120 + 6 * (requestId.size() + mode.size() + instructionText.size()));
    text += "{\"instructionText\":";
    appendJsonString(text, instructionText);
    text += ",\"mode\":";
    appendJsonString(text, mode);
    text += ",\"requestId\":";
    appendJsonString(text, requestId);
    text += ",\"timeoutMs\":";
    text += QByteArray::number(timeoutMs);
    text += ",\"type\":\"getContext\"}";
    return text;
}

// The kinds of line that peers cause, each bounded on its own across all connections.
constexpr QLatin1String HandshakeLines("handshake");
constexpr QLatin1String ConnectLines("connect");
constexpr QLatin1String HelloLines("hello");
constexpr QLatin1String UpdateLines("update");
constexpr QLatin1String IgnoredLines("ignored");
constexpr QLatin1String ClosingLines("closing");
constexpr QLatin1String DisconnectLines("disconnect");
constexpr QLatin1String FailureLines("failure");
constexpr QLatin1String SlotLines("slots");
constexpr QLatin1String RefusalLines("refused");

int rank(const QString &name)
{
    if (name == QLatin1String("dictra_chrome_content"))
        return 0;
    if (name == QLatin1String("dictra_chrome"))
        return 1;
    return 9;
}

// A client's standing: its rank once it has named itself, -1 before.
int standing(const QString &name)
{
    return name == QLatin1String("unknown") ? -1 : rank(name);
}

// The system clock with its wall time in UTC. The bridge stamps every client update and every
// context item and compares and sorts its clients' times; in local time each of those would
// cost a look at the time-zone file.
class UtcSystemClock final : public Clock
{
public:
    QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }
    qint64 monotonicMs() const override { return Clock::system().monotonicMs(); }
    TimerHandle schedule(qint64 ms, QObject *ctx, std::function<void()> fn) override
    {
        return Clock::system().schedule(ms, ctx, std::move(fn));
    }
};

Clock &utcSystemClock()
{
    static UtcSystemClock clock;
    return clock;
}

// The platform's default description of a date: UTC to the second with its offset.
QString dateDescription(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000");
}

} // namespace

class ChromeBridgeService::Core : public QObject
{
public:
    Core(Clock &clock, Notifier *notifier, quint16 basePort, LoopbackPeers::Source peerSource)
        : m_clock(clock)
        , m_notifier(notifier)
        , m_basePort(basePort)
        , m_peerSource(peerSource)
        , m_peerLines(
              { RepeatedLineBurst, KindLineBurst, RepeatedLineTotalBurst, RepeatedLineIntervalMs,
                  PeerLineByteBudget },
              [this](qint64 delayMs) {
                  m_clock.schedule(
                      delayMs, this, [this] { m_peerLines.intervalEnded(m_clock.monotonicMs()); });
              },
              [](const QString &summary) { logBridge(summary); })
    {
        m_peerLines.setKindBound(SlotLines, SlotLineBurst);
        m_peerLines.setKindBound(RefusalLines, RefusalLineBurst);
        m_tableReads.setMaxThreadCount(1);
    }

    ~Core() override
    {
        // A read of the socket tables under way hands its result to this object: it ends first.
        m_tableReads.waitForDone();
        const std::lock_guard lock(m_shared);
        closeRouteDescriptor();
    }

    std::atomic<int> publishedPort { -1 };
    std::atomic<quint64> takenConnections { 0 };

    void start()
    {
        if (!m_listener)
            startListening(0);
    }

    void stop()
    {
        failAllPending(ChromeBridgeErrors::make(ChromeBridgeError::listenerFailed));
        // Every connection goes quietly: stopping posts no status change.
        const auto connections = std::exchange(m_connections, {});
        for (const auto &entry : connections)
            discardSocket(entry.first);
        m_clients.clear();
        // Those still waiting to be checked go too; a read under way finds none of them.
        for (std::vector<Unchecked> *waiting : { &m_unchecked, &m_inTableRead }) {
            for (Unchecked &connection : *waiting) {
                if (connection.socket) {
                    connection.socket->abort();
                    connection.socket->deleteLater();
                }
                connection.socket = nullptr;
            }
        }
        m_unchecked.clear();
        if (m_listener) {
            m_listener->close();
            m_listener->deleteLater();
        }
        m_listener = nullptr;
        m_listeningPort.reset();
        publishedPort = -1;
        // What the open interval left out is said now: at a quit no timer would end it.
        m_peerLines.close(m_clock.monotonicMs());
    }

    void requestContext(const QString &requestId, const QString &mode, const QByteArray &request,
        qint64 timeoutMs, Deliver<ChromeWebContextSnapshot> deliver)
    {
        Client *client = preferredClient();
        if (!client) {
            deliver(ChromeBridgeErrors::make(ChromeBridgeError::noConnectedExtension));
            return;
        }
        const qint64 deadlineMs = m_clock.monotonicMs() + timeoutMs;
        {
            const std::lock_guard lock(m_shared);
            m_pending.insert(
                requestId, Pending { std::move(deliver), client->id, deadlineMs, m_nextPendingOrder++ });
        }
        // Logged once the request is on its way to the extension.
        sendFrame(Opcode::Text, request, client->connection,
            QStringLiteral("→ getContext requestId=") + requestId + QStringLiteral(", mode=") + mode
                + clientLine(*client));
        armDeadline(deadlineMs);
        refreshRoute();
    }

    // On the caller's thread: puts the request on the wire itself when the bridge has a route
    // open to the client it would ask, and registers it, so the bridge thread hears of it only
    // with its answer. True when the request is on its way; false leaves it to requestContext.
    bool requestHere(const QString &requestId, const QString &mode, const QByteArray &request,
        qint64 timeoutMs, Deliver<ChromeWebContextSnapshot> &deliver)
    {
        if (request.size() > DirectFrameLimit)
            return false;
        // Read before the lock: a deadline from a moment earlier only asks more of the wait.
        const qint64 deadlineMs = m_clock.monotonicMs() + timeoutMs;
        const qint64 nowMsecs = m_clock.now().toMSecsSinceEpoch();
        const QByteArray frame = encodeFrame(Opcode::Text, request);
        bool finishLater = false;
        {
            const std::lock_guard lock(m_shared);
            // The shared wait must come no later than this request's deadline, and no client
            // may have gone stale: the bridge would close it before choosing.
            if (!m_route.open || !m_deadlineTimerAt || *m_deadlineTimerAt > deadlineMs
                || nowMsecs > m_route.freshUntilMsecs)
                return false;
            const qsizetype sent = writeNow(m_route.descriptor, frame);
            if (sent == 0)
                return false; // nothing went out: the bridge thread sends it as it always does
            if (sent < frame.size()) {
                // The rest goes out through the bridge thread before anything else it writes to
                // this socket; meanwhile nobody else writes to it.
                m_unsent = UnsentTail { m_route.socket, frame.sliced(sent) };
                m_route.open = false;
                finishLater = true;
            }
            m_pending.insert(requestId,
                Pending { std::move(deliver), m_route.clientId, deadlineMs, m_nextPendingOrder++ });
            // Logged under the lock: the bridge thread takes it up before it logs anything of
            // the answer, or of the client's leaving. Deferred: waking the log's writer would
            // cost the request's way to the extension more than all the rest of it.
            logBridge.deferred(QStringLiteral("→ getContext requestId=") + requestId
                + QStringLiteral(", mode=") + mode + m_route.clientLine);
        }
        if (finishLater)
            QMetaObject::invokeMethod(
                this, [this] { writeUnsentTail(); }, Qt::QueuedConnection);
        return true;
    }

    QList<ChromeBridgeClientSnapshot> clientSnapshots()
    {
        pruneStaleClients(now());
        QList<ChromeBridgeClientSnapshot> list;
        for (const Client &client : m_clients)
            list.append(
                { client.name, client.version, client.site, client.title, client.url, client.lastSeenAt });
        return list;
    }

private:
    struct Client
    {
        QUuid id;
        QString idText; // for the log lines
        QTcpSocket *connection = nullptr;
        QString name = QStringLiteral("unknown");
        QString site;
        QString title;
        QString url;
        QString version;
        QDateTime connectedAt;
        QDateTime lastSeenAt;
        // When it took its rank, in the order of all clients: among clients of one rank the one
        // that held it first is spared when room is made, however chatty the others.
        quint64 rankOrder = 0;
    };

    struct Pending
    {
        Deliver<ChromeWebContextSnapshot> deliver;
        QUuid clientId; // the client asked, the only one whose answer counts
        qint64 deadlineMs; // on the clock's monotonic scale
        quint64 order; // requests due at the same time end in the order they were made
    };

    struct Connection
    {
        bool upgraded = false;
        // When the peer last sent anything: the longest idle one makes room when all slots are
        // taken.
        qint64 lastActiveMs = 0;
        QByteArray handshake;
        // Text is checked as UTF-8 by the JSON parser in handleText, in the same pass that
        // reads it.
        FrameReader reader { FrameBound, FrameReader::TextCheck::ByCaller };
    };

    // Times are kept in UTC: comparing and sorting them then takes no time-zone lookups.
    QDateTime now() const { return m_clock.now().toUTC(); }

    // --- listener -----------------------------------------------------------------------

    quint16 portFor(int offset) const { return m_basePort == 0 ? 0 : quint16(m_basePort + offset); }

    void giveUpOrNext(int offset)
    {
        if (offset >= PortCount - 1) {
            logBridge(QStringLiteral("Failed to start: no available ports in ") + QString::number(portFor(0))
                + QStringLiteral("...") + QString::number(portFor(PortCount - 1)));
            return;
        }
        startListening(offset + 1);
    }

    void startListening(int offset)
    {
        const quint16 port = portFor(offset);
        auto *listener = new QTcpServer(this);
        if (!listener->listen(QHostAddress::LocalHost, port)) {
            logBridge(QStringLiteral("Failed to bind port ") + QString::number(port) + QStringLiteral(": ")
                + listener->errorString());
            delete listener;
            giveUpOrNext(offset);
            return;
        }
        QPointer<QTcpServer> guard(listener);
        // Qt takes connections from the system until AcceptsPerTurn of them wait here, then stops
        // until they are taken; they are taken on the next turn of this thread's loop, so the
        // clients it serves are read between one batch and the next however fast peers connect.
        listener->setMaxPendingConnections(AcceptsPerTurn);
        connect(listener, &QTcpServer::newConnection, this, [this] {
            if (m_acceptQueued)
                return;
            m_acceptQueued = true;
            QMetaObject::invokeMethod(
                this, [this] { acceptWaiting(); }, Qt::QueuedConnection);
        });
        connect(listener, &QTcpServer::acceptError, this,
            [this, guard, port, offset](QAbstractSocket::SocketError error) {
                if (!guard)
                    return;
                if (error == QAbstractSocket::SocketResourceError) {
                    // The process is out of descriptors for a moment: the port stays ours and
                    // accepting resumes shortly, rather than moving the bridge to another port.
                    // One line until a connection is accepted again.
                    if (!m_acceptFailing)
                        logBridge(QStringLiteral("Accept failed on port ") + QString::number(port)
                            + QStringLiteral(": ") + guard->errorString()
                            + QStringLiteral("; trying again shortly"));
                    m_acceptFailing = true;
                    QTimer::singleShot(AcceptRetryMs, guard, [guard] { guard->resumeAccepting(); });
                    return;
                }
                logBridge(QStringLiteral("Listener failed on port ") + QString::number(port)
                    + QStringLiteral(": ") + guard->errorString());
                guard->close();
                guard->deleteLater();
                if (m_listener != guard)
                    return;
                m_listener = nullptr;
                m_listeningPort.reset();
                publishedPort = -1;
                giveUpOrNext(offset);
            });
        if (m_listener)
            m_listener->deleteLater();
        m_listener = listener;
        m_listeningPort = listener->serverPort();
        publishedPort = listener->serverPort();
        logBridge(QStringLiteral("Listening on ws://127.0.0.1:") + QString::number(listener->serverPort())
            + QStringLiteral("/chrome-bridge"));
    }

    // --- connections --------------------------------------------------------------------

    // One batch of the connections waiting on the listener. Whose they are is asked of the
    // kernel's diagnostics at once; the connections only the socket tables can tell about wait
    // for a read of them.
    void acceptWaiting()
    {
        m_acceptQueued = false;
        std::vector<QTcpSocket *> batch;
        std::vector<LoopbackPeers::SocketEnds> ends;
        while (int(batch.size()) < AcceptsPerTurn && uncheckedRoom() > batch.size() && m_listener
            && m_listener->hasPendingConnections()) {
            QTcpSocket *socket = m_listener->nextPendingConnection();
            if (!socket)
                break;
            // Qt's own buffer stays small, also while the connection waits to be checked; we take
            // the bytes as they come.
            socket->setReadBufferSize(65536);
            batch.push_back(socket);
            ends.push_back({ { socket->peerAddress(), socket->peerPort() },
                { socket->localAddress(), socket->localPort() } });
        }
        const auto diagnosed = m_peerSource == LoopbackPeers::Source::Diagnostics
            ? LoopbackPeers::diagnosedOwners(ends)
            : std::vector<std::optional<std::optional<uid_t>>>(batch.size());
        for (size_t i = 0; i < batch.size(); ++i) {
            if (diagnosed[i])
                accept(batch[i], *diagnosed[i]);
            else
                m_unchecked.push_back({ batch[i], ends[i] });
        }
        readTables();
        queueAccepts();
    }

    void queueAccepts()
    {
        if (m_listener && m_listener->hasPendingConnections() && uncheckedRoom() > 0 && !m_acceptQueued) {
            m_acceptQueued = true;
            QMetaObject::invokeMethod(
                this, [this] { acceptWaiting(); }, Qt::QueuedConnection);
        }
    }

    size_t uncheckedRoom() const
    {
        const size_t taken = m_unchecked.size() + m_inTableRead.size();
        return taken < size_t(UncheckedBound) ? size_t(UncheckedBound) - taken : 0;
    }

    // Reads the socket tables for every connection waiting for them, unless a read is under way:
    // what it found may predate these connections, so they wait for the next.
    void readTables()
    {
        if (m_tablesReading || m_unchecked.empty())
            return;
        m_tablesReading = true;
        m_inTableRead = std::exchange(m_unchecked, {});
        std::vector<LoopbackPeers::SocketEnds> ends;
        ends.reserve(m_inTableRead.size());
        for (const Unchecked &connection : m_inTableRead)
            ends.push_back(connection.ends);
        m_tableReads.start([this, ends = std::move(ends)] {
            std::vector<std::optional<uid_t>> owners = LoopbackPeers::tableOwners(ends);
            QMetaObject::invokeMethod(
                this, [this, owners = std::move(owners)] { tablesRead(owners); }, Qt::QueuedConnection);
        });
    }

    void tablesRead(const std::vector<std::optional<uid_t>> &owners)
    {
        m_tablesReading = false;
        const std::vector<Unchecked> read = std::exchange(m_inTableRead, {});
        for (size_t i = 0; i < read.size() && i < owners.size(); ++i) {
            if (read[i].socket)
                accept(read[i].socket, owners[i]);
        }
        readTables();
        queueAccepts();
    }

    // `owner`: the account that owns the peer's socket, when it is live.
    void accept(QTcpSocket *socket, std::optional<uid_t> owner)
    {
        m_acceptFailing = false;
        if (!ownAccount(owner)) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        if (m_connections.size() >= size_t(MaxConnections) && !makeRoom()) {
            // Refused at accept, without a word to the peer.
            logPeerLine(SlotLines, {}, []() -> QString {
                return QStringLiteral("Connection refused: all ") + QString::number(MaxConnections)
                    + QStringLiteral(" connection slots wait for answers");
            });
            socket->abort();
            socket->deleteLater();
            return;
        }
        auto connection = std::make_unique<Connection>();
        connection->lastActiveMs = m_clock.monotonicMs();
        m_connections.emplace(socket, std::move(connection));
        ++takenConnections;
        QPointer<QTcpSocket> guard(socket);
        m_clock.schedule(UpgradeTimeoutMs, socket, [this, guard] {
            if (!guard)
                return;
            const auto it = m_connections.find(guard);
            if (it == m_connections.end() || it->second->upgraded)
                return;
            logPeerLine(FailureLines, {}, []() -> QString {
                return QStringLiteral("Handshake read failed: no complete upgrade within ")
                    + QString::number(UpgradeTimeoutMs / 1000) + QStringLiteral(" s");
            });
            cancelConnection(guard);
        });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        // Once Qt has sent all it held, callers may write to the socket again.
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
            if (socket->bytesToWrite() == 0)
                refreshRoute();
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { cancelConnection(socket); });
        connect(socket, &QTcpSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError error) {
            if (error == QAbstractSocket::RemoteHostClosedError)
                return; // the end of the stream, reported by disconnected()
            // Qt reports a failed receive as an error of the socket: named by the stage it
            // stopped.
            const auto it = m_connections.find(socket);
            const bool upgraded = it != m_connections.end() && it->second->upgraded;
            logPeerLine(FailureLines, {}, [&]() -> QString {
                return (upgraded ? QStringLiteral("Frame read failed: ")
                                 : QStringLiteral("Handshake read failed: "))
                    + socket->errorString();
            });
            cancelConnection(socket);
        });
        read(socket);
    }

    // Whether the peer's socket belongs to the account this runs as: any account on the machine
    // can reach a loopback port, and only the user's own extension is served. A peer of another
    // account, or one whose socket the system no longer lists as live (established and held by
    // a process), is refused at once, before it takes a slot or costs another client its own;
    // one line a minute says so. The kernel's diagnostics are asked for that one socket, so the
    // lookup's cost does not grow with the connections others hold; where the tables must be
    // read instead, one read serves every connection waiting for it (readTables).
    bool ownAccount(std::optional<uid_t> owner)
    {
        if (owner == m_account)
            return true;
        logPeerLine(RefusalLines, {}, [&owner]() -> QString {
            return owner
                ? QStringLiteral("Connection refused: the peer's socket belongs to another account (uid ")
                    + QString::number(*owner) + QLatin1Char(')')
                : QStringLiteral("Connection refused: the system does not list the peer's socket as live");
        });
        return false;
    }

    void read(QTcpSocket *socket)
    {
        readAvailable(socket);
        refreshRoute();
    }

    void readAvailable(QTcpSocket *socket)
    {
        while (true) {
            auto it = m_connections.find(socket);
            if (it == m_connections.end() || socket->bytesAvailable() <= 0)
                return;
            Connection &connection = *it->second;
            connection.lastActiveMs = m_clock.monotonicMs();
            // Asked for exactly what it holds, Qt hands over the block it read into instead of
            // copying it; the frame reader unmasks straight out of that block.
            const QByteArray bytes = socket->read(
                std::min<qint64>(socket->bytesAvailable(), connection.upgraded ? 65536 : 8192));
            if (bytes.isEmpty())
                return;
            if (connection.upgraded)
                readFrames(socket, connection, bytes);
            else
                readHandshake(socket, connection, bytes);
        }
    }

    void readHandshake(QTcpSocket *socket, Connection &connection, QByteArrayView bytes)
    {
        connection.handshake.append(bytes);
        const UpgradeResult upgrade = readUpgrade(connection.handshake);
        if (upgrade.state == UpgradeResult::Incomplete)
            return;
        if (upgrade.state == UpgradeResult::Refused) {
            // No response of any kind: a refused peer learns nothing.
            cancelConnection(socket);
            return;
        }
        logPeerLine(HandshakeLines, {}, [&]() -> QString {
            return QStringLiteral("Handshake request: ") + Log::peerField(upgrade.request.firstLine);
        });
        const QByteArray response = upgradeResponse(acceptValue(upgrade.request.key));
        if (socket->write(response) != response.size()) {
            logPeerLine(FailureLines, {}, [socket]() -> QString {
                return QStringLiteral("Handshake write failed: ") + socket->errorString();
            });
            cancelConnection(socket);
            return;
        }
        // Sent now; a write that fails closes the connection on the spot, and then there is
        // nothing more to do.
        socket->flush();
        if (m_connections.find(socket) == m_connections.end())
            return;
        connection.upgraded = true;
        connection.handshake.clear();
        Client client;
        client.id = QUuid::createUuid();
        client.idText = idText(client.id);
        client.connection = socket;
        client.connectedAt = now();
        client.lastSeenAt = client.connectedAt;
        m_clients.append(client);
        logPeerLine(ConnectLines, {}, [&]() -> QString {
            return QStringLiteral("Extension connected id=") + client.idText
                + QStringLiteral(", pending hello, remainingBytes=")
                + QString::number(upgrade.request.remaining.size());
        });
        QPointer<QTcpSocket> guard(socket);
        m_clock.schedule(IntroductionTimeoutMs, socket, [this, guard] {
            if (!guard)
                return;
            Client *client = clientFor(guard);
            if (!client || client->name != QLatin1String("unknown"))
                return;
            logPeerLine(ClosingLines, {}, [client]() -> QString {
                return QStringLiteral("Closing uninitialized client id=") + client->idText
                    + QStringLiteral(": hello not received");
            });
            cancelConnection(guard);
        });
        if (!upgrade.request.remaining.isEmpty())
            readFrames(socket, connection, upgrade.request.remaining);
    }

    void readFrames(QTcpSocket *socket, Connection &connection, QByteArrayView bytes)
    {
        bool failed = false;
        const QList<Event> events = connection.reader.feed(bytes, &failed);
        QPointer<QTcpSocket> guard(socket);
        for (const Event &event : events) {
            if (!guard || m_connections.find(socket) == m_connections.end())
                return;
            switch (event.kind) {
            case Event::Text:
                handleText(event.payload, socket);
                break;
            case Event::Ping:
                if (!sendFrame(Opcode::Pong, event.payload, socket))
                    return;
                break;
            case Event::Close:
                cancelConnection(socket);
                return;
            }
        }
        if (!guard || m_connections.find(socket) == m_connections.end())
            return;
        if (failed) {
            logPeerLine(FailureLines, {}, []() -> QString {
                return QStringLiteral("Frame read failed: protocol error or oversized frame");
            });
            cancelConnection(socket);
            return;
        }
        if (heldBytes() > MemoryBudget) {
            logPeerLine(FailureLines, {}, []() -> QString {
                return QStringLiteral("Frame read failed: the bridge's memory budget is used up");
            });
            cancelConnection(socket);
        }
    }

    // Bytes held for all connections: unread frames and unsent output.
    qint64 heldBytes() const
    {
        qint64 total = 0;
        for (const auto &[socket, connection] : m_connections)
            total += connection->reader.heldBytes() + connection->handshake.size() + socket->bytesToWrite();
        return total;
    }

    // Sends one frame; a peer that does not read its output (past the output bound or the
    // bridge's budget) is closed instead. False when the connection was closed. `announce`,
    // when given, is logged once the frame is on its way (deferred, as the request it names
    // is), and before any line that a failure to send it causes.
    bool sendFrame(quint8 opcode, QByteArrayView payload, QTcpSocket *socket, const QString &announce = {})
    {
        const QByteArray frame = encodeFrame(opcode, payload);
        const auto announceNow = [&announce] {
            if (!announce.isEmpty())
                logBridge.deferred(announce);
        };
        if (socket->bytesToWrite() + frame.size() > OutputBound
            || heldBytes() + frame.size() > MemoryBudget) {
            announceNow();
            logPeerLine(FailureLines, {}, []() -> QString {
                return QStringLiteral("Send failed: the client does not read what it is sent");
            });
            cancelConnection(socket);
            return false;
        }
        // Straight to the socket while Qt holds nothing unsent, which keeps the frames in order:
        // Qt's own write would switch its write notifier on and off around the send, and each
        // switch wakes this thread's event loop once more. What the socket does not take at
        // once, and any failure, is Qt's to handle as before; a caller's route to the socket
        // closes first. What a caller's request left unsent goes before.
        qsizetype sent = 0;
        QByteArray unsent;
        {
            const std::lock_guard lock(m_shared);
            if (m_unsent.socket == socket)
                unsent = std::exchange(m_unsent, {}).bytes;
            if (unsent.isEmpty() && socket->bytesToWrite() == 0)
                sent = writeNow(socket->socketDescriptor(), frame);
            if (sent < frame.size() && m_route.socket == socket)
                m_route.open = false;
        }
        announceNow();
        if (sent == frame.size())
            return true;
        if (!unsent.isEmpty() && socket->write(unsent) != unsent.size()) {
            logPeerLine(FailureLines, {},
                [socket]() -> QString { return QStringLiteral("Send failed: ") + socket->errorString(); });
            return true;
        }
        const QByteArrayView rest = QByteArrayView(frame).sliced(sent);
        if (socket->write(rest.data(), rest.size()) != rest.size()) {
            logPeerLine(FailureLines, {},
                [socket]() -> QString { return QStringLiteral("Send failed: ") + socket->errorString(); });
            return true;
        }
        // Out now rather than on the next turn of the event loop: a request or a pong is
        // waited for. A write that fails closes the connection on the spot.
        socket->flush();
        return m_connections.find(socket) != m_connections.end();
    }

    // Writes what the socket takes without waiting; the count of bytes written.
    static qsizetype writeNow(qintptr descriptor, QByteArrayView bytes)
    {
        if (descriptor < 0)
            return 0;
        qsizetype written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::send(int(descriptor), bytes.data() + written, size_t(bytes.size() - written),
                MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                written += n;
            else if (n < 0 && errno == EINTR)
                continue;
            else
                break;
        }
        return written;
    }

    // Closes a connection without a word and forgets it; a registered client is removed.
    void cancelConnection(QTcpSocket *socket)
    {
        auto it = m_connections.find(socket);
        if (it == m_connections.end())
            return;
        m_connections.erase(it);
        discardSocket(socket);
        removeClient(socket);
        refreshRoute();
    }

    void discardSocket(QTcpSocket *socket)
    {
        {
            // No caller writes to it from here on, nor finds its descriptor again.
            const std::lock_guard lock(m_shared);
            if (m_route.socket == socket)
                closeRouteDescriptor();
            if (m_unsent.socket == socket)
                m_unsent = {};
        }
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater();
    }

    Client *clientFor(QTcpSocket *socket)
    {
        for (Client &client : m_clients) {
            if (client.connection == socket)
                return &client;
        }
        return nullptr;
    }

    void pruneStaleClients(const QDateTime &now)
    {
        QList<QTcpSocket *> stale;
        for (const Client &client : std::as_const(m_clients)) {
            if (client.lastSeenAt.msecsTo(now) > StaleAfterMs) {
                logPeerLine(ClosingLines, {}, [&client]() -> QString {
                    return QStringLiteral("Closing stale client id=") + client.idText
                        + QStringLiteral(", client=") + Log::peerField(client.name)
                        + QStringLiteral(", lastSeen=") + dateDescription(client.lastSeenAt);
                });
                stale.append(client.connection);
            }
        }
        for (QTcpSocket *socket : stale)
            cancelConnection(socket);
    }

    // --- messages -----------------------------------------------------------------------

    // A text message as its bytes, parsed as they are. The parser rejects any invalid UTF-8
    // (in a string, as a syntax error elsewhere), so a message that is not valid UTF-8 is
    // dropped like any other that does not parse.
    void handleText(const QByteArray &text, QTcpSocket *socket)
    {
        // A large message is most likely a page's context with its comment chain: its
        // comments are read straight from the bytes, when they are in the plain form.
        std::optional<ContextResultReader::Message> quick;
        if (text.size() >= QuickReadFrom)
            quick = ContextResultReader::read(text);
        QJsonObject message;
        if (quick) {
            message = quick->object();
        } else {
            const QJsonDocument document = QJsonDocument::fromJson(text);
            if (!document.isObject())
                return;
            message = document.object();
        }
        const QJsonValue typeValue = message.value(QStringLiteral("type"));
        if (!typeValue.isString())
            return;
        const QString type = typeValue.toString();
        if (type == QLatin1String("hello")) {
            logClientLine(socket, HelloLines,
                [&]() -> QString { return QStringLiteral("← hello ") + shortClientDescription(message); });
            updateClientMetadata(socket, message);
            return;
        }
        if (type == QLatin1String("ping")) {
            updateClientMetadata(socket, message);
            if (Client *client = clientFor(socket))
                sendFrame(Opcode::Text, QByteArrayLiteral("{\"type\":\"pong\"}"), client->connection);
            return;
        }
        if (type == QLatin1String("contextResult") || type == QLatin1String("contextError")) {
            const QJsonValue idValue = message.value(QStringLiteral("requestId"));
            const QString requestId = idValue.toString();
            Client *client = clientFor(socket);
            // Only the client the request went to may answer it.
            std::unique_lock lock(m_shared);
            const auto pending = idValue.isString() ? m_pending.find(requestId) : m_pending.end();
            if (pending != m_pending.end() && client && pending->clientId == client->id) {
                const Deliver<ChromeWebContextSnapshot> deliver = std::move(pending->deliver);
                m_pending.erase(pending);
                m_lastAnswered = client->id;
                // The caller may ask again as soon as it has the answer: not by a route the
                // refresh below may move (a client that answers counts as seen, and may rename
                // itself).
                const QString name = textMember(message, QStringLiteral("client"));
                if (m_route.clientId != client->id || (!name.isEmpty() && name != client->name))
                    m_route.open = false;
                lock.unlock();
                // The caller's thread takes up the answer while this one refreshes the client
                // and logs the result.
                const std::optional<ChromeWebContextSnapshot> snapshot
                    = finishRequest(type, message, deliver, quick ? &*quick : nullptr);
                updateClientMetadata(socket, message, PostStatus::Later);
                if (snapshot)
                    Log::writeLine(contextBlock(*snapshot));
                // After the answer was handed over, so that a caller on the main thread gets
                // both in one wake-up, its answer first.
                postClientStatusChanged();
                return;
            }
        }
        logClientLine(socket, IgnoredLines, [&]() -> QString {
            return QStringLiteral("← ") + Log::peerField(type) + QStringLiteral(" ignored ")
                + shortClientDescription(message);
        });
    }

    enum class PostStatus { Now, Later };

    // Smaller messages are parsed whole at once: hellos, pings, a page without comments.
    static constexpr qsizetype QuickReadFrom = 64 * 1024;

    void updateClientMetadata(
        QTcpSocket *socket, const QJsonObject &message, PostStatus post = PostStatus::Now)
    {
        Client *client = clientFor(socket);
        if (!client)
            return;
        const QDateTime seen = now();
        {
            // A caller sees the client as it was or as it is, never a route to a client no longer
            // the one to ask.
            const std::lock_guard lock(m_shared);
            client->lastSeenAt = seen;
            const QString name = textMember(message, QStringLiteral("client"));
            if (!name.isEmpty()) {
                // A client that renames itself into a rank joins that rank as its newest.
                if (standing(name) != standing(client->name))
                    client->rankOrder = m_nextRankOrder++;
                client->name = name;
            }
            client->site = textMember(message, QStringLiteral("site"), client->site);
            client->title = textMember(message, QStringLiteral("title"), client->title);
            client->url = textMember(message, QStringLiteral("url"), client->url);
            client->version = textMember(message, QStringLiteral("version"), client->version);
            if (m_route.clientId == client->id)
                m_route.clientLine.clear();
            refreshRouteLocked();
        }
        logClientLine(socket, UpdateLines, [client]() -> QString {
            return QStringLiteral("Client hello/update id=") + client->idText + QStringLiteral(", client=")
                + Log::peerField(client->name) + QStringLiteral(", site=") + Log::peerField(client->site)
                + QStringLiteral(", title=") + Log::peerField(client->title);
        });
        if (post == PostStatus::Now)
            postClientStatusChanged();
    }

    // Hands the outcome to the caller and returns the snapshot delivered, if any, to be logged.
    // `quick`: the message as the quick reader read it, its comment chain apart.
    std::optional<ChromeWebContextSnapshot> finishRequest(const QString &type, const QJsonObject &message,
        const Deliver<ChromeWebContextSnapshot> &deliver, ContextResultReader::Message *quick)
    {
        const QJsonValue ok = message.value(QStringLiteral("ok"));
        if (type == QLatin1String("contextError") || (ok.isBool() && !ok.toBool())) {
            deliver(
                ChromeBridgeErrors::extensionFailure(optionalText(message.value(QStringLiteral("error")))));
            return std::nullopt;
        }
        ChromeWebContextSnapshot snapshot;
        snapshot.rawJSON = quick ? quick->rawJson(RawJsonLimit, RawJsonByteLimit)
                                 : SortedJsonWriter::writeTruncated(message, RawJsonLimit, RawJsonByteLimit);

        std::optional<QJsonObject> result;
        if (message.value(QStringLiteral("result")).isObject())
            result = message.value(QStringLiteral("result")).toObject();
        const QJsonObject tab = message.value(QStringLiteral("tab")).toObject();
        auto pick = [&](const QString &key, bool fromTab) {
            if (result) {
                if (auto text = optionalText(result->value(key)))
                    return *text;
            }
            if (auto text = optionalText(message.value(key)))
                return *text;
            if (fromTab) {
                if (auto text = optionalText(tab.value(key)))
                    return *text;
            }
            return QString();
        };
        snapshot.site = pick(QStringLiteral("site"), false);
        snapshot.title = pick(QStringLiteral("title"), true);
        snapshot.url = pick(QStringLiteral("url"), true);

        WebConversationIdentity identity = WebIdentity::buildConversationIdentity(
            snapshot.site, snapshot.title, snapshot.url, result, now(), quick ? &quick->comments() : nullptr);
        snapshot.conversationKey = identity.key;
        snapshot.displayTitle = identity.title;
        snapshot.displaySubtitle = identity.subtitle;
        snapshot.targetItemID = identity.targetItemID;
        snapshot.contextItems = std::move(identity.items);

        // A copy shares every text with the one delivered.
        deliver(snapshot);
        return snapshot;
    }

    // The log block of a context result: a header, the raw text line by line, a footer; every
    // line behind the tag. Built in one string of the right size.
    static QString contextBlock(const ChromeWebContextSnapshot &snapshot)
    {
        static const QString prefix = QStringLiteral("[ChromeBridge] ");
        const QString &raw = snapshot.rawJSON;
        const qsizetype lines = raw.count(QLatin1Char('\n')) + 1;
        QString block;
        block.reserve(raw.size() + (lines + 3) * (prefix.size() + 1) + 1024);
        block += prefix + QStringLiteral("╔══════════ Context result ══════════\n") + prefix
            + QStringLiteral("site=") + Log::peerField(snapshot.site) + QStringLiteral(", key=")
            + Log::peerField(snapshot.conversationKey) + QStringLiteral(", title=")
            + Log::peerField(snapshot.displayTitle) + QStringLiteral(", subtitle=")
            + Log::peerField(snapshot.displaySubtitle) + QStringLiteral(", url=")
            + Log::peerField(snapshot.url) + QLatin1Char('\n');
        qsizetype from = 0;
        while (true) {
            const qsizetype end = raw.indexOf(QLatin1Char('\n'), from);
            block += prefix;
            block += QStringView(raw).sliced(from, (end < 0 ? raw.size() : end) - from);
            block += QLatin1Char('\n');
            if (end < 0)
                break;
            from = end + 1;
        }
        block += prefix + QStringLiteral("╚════════════════════════════════════");
        return block;
    }

    Client *preferredClient()
    {
        pruneStaleClients(now());
        QList<Client *> candidates;
        for (Client &client : m_clients) {
            if (client.name != QLatin1String("unknown"))
                candidates.append(&client);
        }
        if (candidates.isEmpty()) {
            if (!m_clients.isEmpty()) {
                QList<const Client *> all;
                for (const Client &client : std::as_const(m_clients))
                    all.append(&client);
                std::stable_sort(all.begin(), all.end(),
                    [](const Client *a, const Client *b) { return a->connectedAt > b->connectedAt; });
                QStringList entries;
                for (const Client *client : all)
                    entries.append(
                        idText(client->id).left(8) + QLatin1Char(':') + Log::peerField(client->name));
                logBridge(QStringLiteral("No ready client. Connected clients: ")
                    + entries.join(QStringLiteral(", ")));
            }
            return nullptr;
        }
        // Within a rank the client seen most recently: the tab or worker in use.
        std::stable_sort(candidates.begin(), candidates.end(), [](const Client *a, const Client *b) {
            const int ra = rank(a->name);
            const int rb = rank(b->name);
            if (ra != rb)
                return ra < rb;
            return a->lastSeenAt > b->lastSeenAt;
        });
        return candidates.first();
    }

    void removeClient(QTcpSocket *socket)
    {
        const auto it = std::find_if(m_clients.begin(), m_clients.end(),
            [socket](const Client &client) { return client.connection == socket; });
        if (it == m_clients.end())
            return;
        const Client client = *it;
        m_clients.erase(it);
        endPending([&client](const Pending &pending) { return pending.clientId == client.id; },
            ChromeBridgeErrors::make(ChromeBridgeError::noConnectedExtension));
        m_peerLines.forget(client.idText);
        if (m_lastAnswered == client.id)
            m_lastAnswered = QUuid();
        logPeerLine(DisconnectLines, {}, [&client]() -> QString {
            return QStringLiteral("Extension disconnected id=") + client.idText + QStringLiteral(", client=")
                + Log::peerField(client.name);
        });
        postClientStatusChanged();
    }

    // Ends the pending requests that `ends` picks with `error`, in the order they were made.
    template <class Pick> void endPending(Pick ends, const Error &error)
    {
        std::vector<Pending> ended;
        {
            const std::lock_guard lock(m_shared);
            for (auto it = m_pending.begin(); it != m_pending.end();) {
                if (ends(*it)) {
                    ended.push_back(std::move(*it));
                    it = m_pending.erase(it);
                } else {
                    ++it;
                }
            }
        }
        std::sort(
            ended.begin(), ended.end(), [](const Pending &a, const Pending &b) { return a.order < b.order; });
        for (const Pending &pending : ended)
            pending.deliver(error);
    }

    void failAllPending(const Error &error)
    {
        m_deadlineTimer.cancel();
        setDeadlineTimerAt(std::nullopt);
        endPending([](const Pending &) { return true; }, error);
    }

    // The time of the shared wait, which a caller's request relies on: it goes out by itself
    // only while the wait is set for its deadline or sooner.
    void setDeadlineTimerAt(std::optional<qint64> at)
    {
        const std::lock_guard lock(m_shared);
        m_deadlineTimerAt = at;
        if (!at)
            m_route.open = false;
    }

    // Sets the wait for a request due at `deadlineMs`, unless it is set for that time or sooner.
    void armDeadline(qint64 deadlineMs)
    {
        if (m_deadlineTimerAt && *m_deadlineTimerAt <= deadlineMs)
            return;
        m_deadlineTimer.cancel();
        setDeadlineTimerAt(deadlineMs);
        m_deadlineTimer
            = m_clock.schedule(deadlineMs - m_clock.monotonicMs(), this, [this] { deadlineReached(); });
    }

    void deadlineReached()
    {
        setDeadlineTimerAt(std::nullopt);
        const qint64 nowMs = m_clock.monotonicMs();
        endPending([nowMs](const Pending &pending) { return pending.deadlineMs <= nowMs; },
            ChromeBridgeErrors::make(ChromeBridgeError::requestTimedOut));
        // A request made meanwhile may have set it again already.
        std::optional<qint64> next;
        {
            const std::lock_guard lock(m_shared);
            for (const Pending &pending : std::as_const(m_pending))
                next = std::min(next.value_or(pending.deadlineMs), pending.deadlineMs);
        }
        if (next)
            armDeadline(*next);
        refreshRoute();
    }

    void postClientStatusChanged()
    {
        // Observers run on the main thread, after the bridge has moved on.
        if (!m_notifier)
            return;
        QPointer<Notifier> notifier(m_notifier);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [notifier] {
                if (notifier)
                    notifier->post(Notifications::ChromeBridgeClientStatusChanged);
            },
            Qt::QueuedConnection);
    }

    static QString shortClientDescription(const QJsonObject &message)
    {
        return QStringLiteral("client=")
            + Log::peerField(textMember(message, QStringLiteral("client"), QStringLiteral("unknown")))
            + QStringLiteral(", requestId=")
            + Log::peerField(textMember(message, QStringLiteral("requestId"), QStringLiteral("-")))
            + QStringLiteral(", site=") + Log::peerField(textMember(message, QStringLiteral("site")))
            + QStringLiteral(", title=") + Log::peerField(textMember(message, QStringLiteral("title")));
    }

    // --- bounded logging ------------------------------------------------------------------

    // A line that a peer's doing causes (a connection, a message, a failure): written while
    // its kind, its client (`peer`, when it is one client's) and all peers together are within
    // their bounds, and its bytes within what is left of the interval's budget; counted for the
    // interval's summary otherwise. Built only when the line bounds let it through.
    template <class MakeLine> void logPeerLine(QLatin1String kind, const QString &peer, MakeLine makeLine)
    {
        const qint64 nowMs = m_clock.monotonicMs();
        if (!m_peerLines.admit(kind, peer, nowMs))
            return;
        const QString line = makeLine();
        if (m_peerLines.admitBytes(kind, Log::lineBytes(logBridge.tag(), line), nowMs))
            logBridge(line);
    }

    // A line a client's message causes, bounded per client too.
    template <class MakeLine> void logClientLine(QTcpSocket *socket, QLatin1String kind, MakeLine makeLine)
    {
        const Client *client = clientFor(socket);
        logPeerLine(kind, client ? client->idText : QString(), makeLine);
    }

    bool owesAnswer(const QUuid &clientId)
    {
        const std::lock_guard lock(m_shared);
        return std::any_of(m_pending.cbegin(), m_pending.cend(),
            [&clientId](const Pending &pending) { return pending.clientId == clientId; });
    }

    // With every slot taken, closes the connection that has been idle longest among those
    // that never named their client (a peer that holds a slot and says nothing), else among the
    // other clients; the established clients (the one that answered last, and of each rank the
    // one that took it first) go only when no other can, so no newcomer of the same name pushes
    // the extension out by chattering; whom a request goes to is not this rule's to decide. A
    // connection whose client owes an answer stays. False when every connection waits for an
    // answer.
    bool makeRoom()
    {
        const qint64 nowMs = m_clock.monotonicMs();
        // The first of each rank: 0, 1 and 9.
        QHash<int, const Client *> established;
        for (const Client &client : std::as_const(m_clients)) {
            if (client.name == QLatin1String("unknown"))
                continue;
            const Client *&first = established[rank(client.name)];
            if (!first || client.rankOrder < first->rankOrder)
                first = &client;
        }
        QTcpSocket *victim = nullptr;
        int victimTier = 0;
        qint64 victimActiveMs = 0;
        for (const auto &[socket, connection] : m_connections) {
            const Client *client = clientFor(socket);
            if (client && owesAnswer(client->id))
                continue;
            // 0: still upgrading or never named; 1: another client; 2: an established one.
            const int tier = !client || client->name == QLatin1String("unknown")                  ? 0
                : established.value(rank(client->name)) == client || client->id == m_lastAnswered ? 2
                                                                                                  : 1;
            if (!victim || tier < victimTier
                || (tier == victimTier && connection->lastActiveMs < victimActiveMs)) {
                victim = socket;
                victimTier = tier;
                victimActiveMs = connection->lastActiveMs;
            }
        }
        if (!victim)
            return false;
        const Client *client = clientFor(victim);
        logPeerLine(SlotLines, {}, [&]() -> QString {
            return QStringLiteral("All ") + QString::number(MaxConnections)
                + QStringLiteral(" connection slots are taken; closing ")
                + (client ? QStringLiteral("client id=") + client->idText + QStringLiteral(", client=")
                            + Log::peerField(client->name)
                          : QStringLiteral("a connection still upgrading"))
                + QStringLiteral(", idle ") + QString::number(nowMs - victimActiveMs)
                + QStringLiteral(" ms, for a new one");
        });
        cancelConnection(victim);
        return true;
    }

    // --- the callers' own route -------------------------------------------------------------

    // Bytes of a request that the socket did not take at once, for this thread to send first.
    struct UnsentTail
    {
        QTcpSocket *socket = nullptr;
        QByteArray bytes;
    };

    // Where a caller may send a request itself: open while the client is the one this thread
    // would choose, Qt holds nothing unsent for its socket, and no client is stale. The
    // descriptor is our own duplicate of the socket's: it cannot come to name another file
    // while Qt closes the socket before telling us.
    struct Route
    {
        bool open = false;
        QTcpSocket *socket = nullptr;
        int descriptor = -1;
        QUuid clientId;
        QString clientLine;
        qint64 freshUntilMsecs = 0; // wall time past which some client is stale
    };

    // A larger request goes the bridge thread's way, under the bounds it checks.
    static constexpr qsizetype DirectFrameLimit = 64 * 1024;

    static QString clientLine(const Client &client)
    {
        return QStringLiteral(", client=") + Log::peerField(client.name) + QStringLiteral(", site=")
            + Log::peerField(client.site) + QStringLiteral(", title=") + Log::peerField(client.title);
    }

    // Opens, moves or closes the route to match the state of this thread. Takes the lock.
    void refreshRoute()
    {
        const std::lock_guard lock(m_shared);
        refreshRouteLocked();
    }

    void refreshRouteLocked()
    {
        m_route.open = false;
        const Client *client = m_deadlineTimerAt && !m_unsent.socket ? chosenClient() : nullptr;
        if (!client || client->connection->bytesToWrite() > 0
            || heldBytes() + DirectFrameLimit > MemoryBudget)
            return;
        qint64 freshUntil = std::numeric_limits<qint64>::max();
        for (const Client &each : std::as_const(m_clients))
            freshUntil = std::min(freshUntil, each.lastSeenAt.toMSecsSinceEpoch() + StaleAfterMs);
        if (m_clock.now().toMSecsSinceEpoch() > freshUntil)
            return;
        if (m_route.socket != client->connection) {
            closeRouteDescriptor();
            const qintptr descriptor = client->connection->socketDescriptor();
            m_route.descriptor = descriptor < 0 ? -1 : ::fcntl(int(descriptor), F_DUPFD_CLOEXEC, 0);
            if (m_route.descriptor < 0)
                return;
            m_route.socket = client->connection;
        }
        if (m_route.clientId != client->id || m_route.clientLine.isEmpty())
            m_route.clientLine = clientLine(*client);
        m_route.clientId = client->id;
        m_route.freshUntilMsecs = freshUntil;
        m_route.open = true;
    }

    void closeRouteDescriptor()
    {
        if (m_route.descriptor >= 0)
            ::close(m_route.descriptor);
        m_route.descriptor = -1;
        m_route.socket = nullptr;
        m_route.open = false;
    }

    // The client preferredClient() picks, without closing stale clients or logging.
    const Client *chosenClient() const
    {
        const Client *best = nullptr;
        for (const Client &client : m_clients) {
            if (client.name == QLatin1String("unknown"))
                continue;
            if (!best || rank(client.name) < rank(best->name)
                || (rank(client.name) == rank(best->name) && client.lastSeenAt > best->lastSeenAt))
                best = &client;
        }
        return best;
    }

    // Sends what a caller's request left unsent, before anything else goes to its socket.
    void writeUnsentTail()
    {
        UnsentTail unsent;
        {
            const std::lock_guard lock(m_shared);
            unsent = std::exchange(m_unsent, {});
        }
        if (!unsent.socket || m_connections.find(unsent.socket) == m_connections.end())
            return;
        QTcpSocket *socket = unsent.socket;
        if (socket->write(unsent.bytes) != unsent.bytes.size()) {
            logPeerLine(FailureLines, {},
                [socket]() -> QString { return QStringLiteral("Send failed: ") + socket->errorString(); });
            return;
        }
        // A write that fails closes the connection on the spot.
        socket->flush();
    }

    Clock &m_clock;
    Notifier *m_notifier;
    quint16 m_basePort;
    const LoopbackPeers::Source m_peerSource;
    const uid_t m_account = ::geteuid();
    LogRateLimiter m_peerLines;
    // The client that answered the last context request: the extension in use, which an
    // eviction spares while another client can go.
    QUuid m_lastAnswered;
    quint64 m_nextRankOrder = 0;
    bool m_acceptFailing = false; // said so once; quiet until a connection is accepted again
    bool m_acceptQueued = false; // a batch of waiting connections is due on this thread
    // Connections taken from the listener whose peers only the socket tables can name: those
    // waiting for the next read, and those the read under way (at most one) serves.
    struct Unchecked
    {
        QPointer<QTcpSocket> socket;
        LoopbackPeers::SocketEnds ends;
    };
    std::vector<Unchecked> m_unchecked;
    std::vector<Unchecked> m_inTableRead;
    bool m_tablesReading = false;
    // The thread that reads the tables: a read is blocking file reading whose cost grows with the
    // sockets of the whole machine, and the clients' frames and pings are answered meanwhile.
    QThreadPool m_tableReads { this };
    QTcpServer *m_listener = nullptr;
    std::optional<quint16> m_listeningPort;
    QList<Client> m_clients;
    std::unordered_map<QTcpSocket *, std::unique_ptr<Connection>> m_connections;
    // Guards what a caller's thread reaches: the pending requests, the time of the shared wait,
    // the route and its unsent tail. Every write of this thread to a socket happens under it
    // too, so that frames never interleave, and so does a caller's request line.
    std::mutex m_shared;
    Route m_route;
    UnsentTail m_unsent;
    QHash<QString, Pending> m_pending;
    quint64 m_nextPendingOrder = 0;
    // One wait for all pending requests, due at the earliest deadline it was set for. It stays
    // set when its request ends sooner, so a steady flow of requests sets it once per time-out
    // span instead of once per request; when it runs it ends what is due and waits again for
    // what remains.
    TimerHandle m_deadlineTimer;
    std::optional<qint64> m_deadlineTimerAt;
};

ChromeBridgeService::ChromeBridgeService(Options options, QObject *parent)
    : QObject(parent)
    , m_core(new Core(options.clock ? *options.clock : utcSystemClock(), options.notifier, options.basePort,
          options.socketDiagnostics ? LoopbackPeers::Source::Diagnostics : LoopbackPeers::Source::TablesOnly))
{
    m_thread.setObjectName(QStringLiteral("dictra.chrome.bridge"));
    m_core->moveToThread(&m_thread);
    m_thread.start();
}

ChromeBridgeService::~ChromeBridgeService()
{
    Core *core = m_core;
    QMetaObject::invokeMethod(
        core,
        [core] {
            core->stop();
            delete core;
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void ChromeBridgeService::start()
{
    Core *core = m_core;
    QMetaObject::invokeMethod(
        core, [core] { core->start(); }, Qt::QueuedConnection);
}

void ChromeBridgeService::stop()
{
    Core *core = m_core;
    QMetaObject::invokeMethod(
        core, [core] { core->stop(); }, Qt::BlockingQueuedConnection);
    // The calls of this thread that the bridge answered meanwhile end now: a stop at quit comes
    // after the last round of the event loop, which would otherwise leave them waiting.
    resumeContext()->deliverPosted();
}

QCoro::Task<ChromeWebContextSnapshot> ChromeBridgeService::requestContext(
    QString mode, std::optional<QString> instructionText, double timeoutSeconds)
{
    const QString requestId = Text::newUuidString();
    // The time-out is finite and positive by contract; keep a wild value from overflowing.
    const double seconds = std::isfinite(timeoutSeconds) ? std::clamp(timeoutSeconds, 0.0, 1.0e7) : 0.0;
    const qint64 timeoutMs = qint64(seconds * 1000.0); // cut toward zero, as the extension is told
    const qint64 delayMs = qint64(std::ceil(seconds * 1000.0));
    const QByteArray text
        = getContextRequest(requestId, mode, timeoutMs, instructionText.value_or(QString()));
    Core *core = m_core;
    // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
    BridgeCall<ChromeWebContextSnapshot>::Start start
        = [core, requestId, mode, text, delayMs](Deliver<ChromeWebContextSnapshot> deliver) {
              core->requestContext(requestId, mode, text, delayMs, std::move(deliver));
          };
    BridgeCall<ChromeWebContextSnapshot>::StartHere here
        = [core, &requestId, &mode, &text, delayMs](Deliver<ChromeWebContextSnapshot> &deliver) {
              return core->requestHere(requestId, mode, text, delayMs, deliver);
          };
    BridgeCall<ChromeWebContextSnapshot> call(core, std::move(start), std::move(here));
    ChromeWebContextSnapshot snapshot = co_await call;
    co_return snapshot;
}

QCoro::Task<QList<ChromeBridgeClientSnapshot>> ChromeBridgeService::clientSnapshots()
{
    Core *core = m_core;
    BridgeCall<QList<ChromeBridgeClientSnapshot>>::Start start
        = [core](Deliver<QList<ChromeBridgeClientSnapshot>> deliver) { deliver(core->clientSnapshots()); };
    BridgeCall<QList<ChromeBridgeClientSnapshot>> call(core, std::move(start));
    QList<ChromeBridgeClientSnapshot> list = co_await call;
    co_return list;
}

std::optional<quint16> ChromeBridgeService::listeningPort() const
{
    const int port = m_core->publishedPort.load();
    if (port < 0)
        return std::nullopt;
    return quint16(port);
}

quint64 ChromeBridgeService::connectionsTaken() const
{
    return m_core->takenConnections.load();
}
