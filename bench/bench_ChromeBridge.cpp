// Browser bridge, measured through the real service on loopback against a stand-in extension
// that writes the bytes a browser writes (masked frames, built ahead so that the extension's
// own cost stays out of the figures):
//
// - "decode": a 5 MB context result, from the extension's write until the snapshot (raw text
//   cut, conversation identity) is back with the caller. Floor: the same JSON bytes written on
//   a plain TCP socket, received on a thread of its own into one buffer of the right size,
//   parsed with QJsonDocument and handed back to the caller (before the document is let go,
//   as the bridge hands back its snapshot before it lets go of the message). Two payloads:
//   the plain form the bridge's quick reader takes, and one it declines (escaped texts, nested
//   values and numbers in the comments, comments with ids and without), which goes the general
//   way; the same goal holds for both.
// - "roundtrip": a getContext with a ~100-byte answer. Floor ("roundtrip_direct_ratio", the
//   figure that decides): a plain TCP ping-pong of the same sizes between the caller and a peer
//   on a thread of its own, as the stand-in extension runs on a thread of its own (a browser is
//   another process: our request wakes it, and its answer wakes us).
//   "request_leg_us" is our way there (to the extension's read of the request), beside the
//   ping-pong's ("floor_request_leg_us").
//   "roundtrip_shape_ratio" compares with a ping-pong of the bridge's own shape, which already
//   contains two thread hand-overs: the caller hands the request to a thread of its own, that
//   thread writes it, the peer on a third thread answers, the thread reads the answer and hands
//   it back.
//
// Each "_ratio" counter is our median time over its floor's, both measured in the same
// iterations. Our caller sleeps in its running event loop until an event comes, as the floors'
// callers do and as the program's main thread does.
// The bridge logs on standard output: run with `> /dev/null --benchmark_out=<file>
// --benchmark_out_format=console` to keep the figures apart from the log.
#include "Headline.h"
#include "Services/WebContext/ChromeBridgeService.h"
#include "Services/WebContext/ContextResultReader.h"
#include "Services/WebContext/WebSocketFraming.h"
#include "Utils/Log.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <QCoroTask>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const QByteArray PlaceholderId = QByteArrayLiteral("00000000-0000-0000-0000-000000000000");

// Runs the caller's event loop until `done` holds, sleeping between events as the program's
// main thread does (bounded, so a broken run ends). Processing events for a span of time would
// poll without ever sleeping: the caller would see an answer at once where the program is woken
// for it.
void waitUntil(const std::function<bool()> &done)
{
    // Wakes this thread's loop now and then: a few conditions (a port taken, a connection
    // accepted) turn on another thread without an event here, and the bound is checked while
    // nothing else happens.
    thread_local QTimer *pulse = nullptr;
    if (!pulse) {
        pulse = new QTimer;
        pulse->start(20);
        QThread *thread = QThread::currentThread();
        if (thread == qApp->thread())
            pulse->setParent(qApp);
        else
            QObject::connect(
                thread, &QThread::finished, pulse, [] { delete std::exchange(pulse, nullptr); },
                Qt::DirectConnection);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!done() && Clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (!done())
        qFatal("bench_ChromeBridge: a wait ran out");
}

QJsonObject largeResult(qsizetype bytes)
{
    QJsonArray chain;
    qsizetype size = 0;
    for (int i = 0; size < bytes; ++i) {
        const QString content = QStringLiteral("评论内容 %1 ").arg(i).repeated(20);
        chain.append(QJsonObject { { QStringLiteral("id"), QString::number(i) },
            { QStringLiteral("content"), content },
            { QStringLiteral("author"), QStringLiteral("用户%1").arg(i) } });
        size += content.toUtf8().size() + 40;
    }
    return QJsonObject {
        { QStringLiteral("type"), QStringLiteral("contextResult") },
        { QStringLiteral("requestId"), QString::fromLatin1(PlaceholderId) },
        { QStringLiteral("ok"), true },
        { QStringLiteral("site"), QStringLiteral("zhihu") },
        { QStringLiteral("result"),
            QJsonObject { { QStringLiteral("contextPackage"),
                QJsonObject { { QStringLiteral("question"),
                                  QJsonObject { { QStringLiteral("id"), QStringLiteral("1") },
                                      { QStringLiteral("title"), QStringLiteral("问题") } } },
                    { QStringLiteral("commentChain"), chain } } } } },
    };
}

// The same size of page, in a form the quick reader declines: texts with escapes, comments
// with nested values and numbers, every third one without an id.
QJsonObject generalResult(qsizetype bytes)
{
    QJsonArray chain;
    qsizetype size = 0;
    for (int i = 0; size < bytes; ++i) {
        const QString content = QStringLiteral("评论内容 %1\n\"引用\"\t").arg(i).repeated(20);
        QJsonObject comment { { QStringLiteral("content"), content },
            { QStringLiteral("author"),
                QJsonObject { { QStringLiteral("name"), QStringLiteral("用户%1").arg(i) },
                    { QStringLiteral("verified"), i % 2 == 0 } } },
            { QStringLiteral("likes"), i } };
        if (i % 3 != 0)
            comment.insert(QStringLiteral("id"), QString::number(i));
        chain.append(comment);
        size += content.toUtf8().size() + 80;
    }
    QJsonObject result = largeResult(0);
    QJsonObject package = result.value(QStringLiteral("result"))
                              .toObject()
                              .value(QStringLiteral("contextPackage"))
                              .toObject();
    package.insert(QStringLiteral("commentChain"), chain);
    result.insert(QStringLiteral("result"), QJsonObject { { QStringLiteral("contextPackage"), package } });
    return result;
}

QJsonObject smallResult()
{
    return QJsonObject {
        { QStringLiteral("type"), QStringLiteral("contextResult") },
        { QStringLiteral("requestId"), QString::fromLatin1(PlaceholderId) },
        { QStringLiteral("site"), QStringLiteral("zhihu") },
        { QStringLiteral("title"), QStringLiteral("问题") },
    };
}

// A masked client frame (or the fragments of one message, `fragment` bytes each), as a
// browser writes them.
QByteArray maskedFrames(const QByteArray &payload, qsizetype fragment)
{
    QByteArray wire;
    qsizetype at = 0;
    do {
        const QByteArray part = payload.mid(at, fragment);
        const bool first = at == 0;
        const bool last = at + part.size() >= payload.size();
        QByteArray frame = WebSocketFraming::encodeFrame(
            first ? WebSocketFraming::Text : WebSocketFraming::Continuation, QByteArray(part.size(), 0));
        const qsizetype header = frame.size() - part.size();
        frame.truncate(header);
        if (!last)
            frame[0] = char(frame[0] & 0x7F);
        frame[1] = char(frame[1] | 0x80);
        const quint32 key = QRandomGenerator::global()->generate();
        const auto *k = reinterpret_cast<const uchar *>(&key);
        frame.append(reinterpret_cast<const char *>(k), 4);
        frame.resize(header + 4 + part.size());
        char *out = frame.data() + header + 4;
        for (qsizetype i = 0; i < part.size(); ++i)
            out[i] = char(uchar(part.at(i)) ^ k[i % 4]);
        wire += frame;
        at += part.size();
    } while (at < payload.size());
    return wire;
}

// The stand-in extension: a raw socket that upgrades, says hello and answers each getContext
// with a prepared masked message, writing only the request id into it.
class RawExtension : public QObject
{
public:
    explicit RawExtension(quint16 port)
    {
        m_socket.setProxy(QNetworkProxy::NoProxy);
        connect(&m_socket, &QTcpSocket::readyRead, this, [this] { read(); });
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        waitUntil([this] { return m_socket.state() == QAbstractSocket::ConnectedState; });
        m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_socket.write("GET /chrome-bridge HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
            + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
              "Origin: chrome-extension://dictrabenchextensionabcdefghijk\r\n\r\n");
        waitUntil([this] { return m_upgraded; });
        m_socket.write(maskedFrames(R"({"type":"hello","client":"dictra_chrome","site":"zhihu"})", 1 << 30));
    }

    // The answer to send: the message with PlaceholderId where its request id goes.
    void setAnswer(const QByteArray &message, qsizetype fragment)
    {
        m_answer = maskedFrames(message, fragment);
        // Where the placeholder's bytes lie in the frames, and the key byte each is masked with.
        m_idBytes.clear();
        const qsizetype idAt = message.indexOf(PlaceholderId);
        qsizetype wireAt = 0;
        qsizetype messageAt = 0;
        while (wireAt < m_answer.size()) {
            const WebSocketFraming::ParseResult frame
                = WebSocketFraming::parseFrame(QByteArrayView(m_answer).sliced(wireAt));
            const qsizetype payloadAt = wireAt + frame.consumed - frame.frame.payload.size();
            for (qsizetype i = 0; i < frame.frame.payload.size(); ++i) {
                const qsizetype m = messageAt + i;
                if (m >= idAt && m < idAt + PlaceholderId.size())
                    m_idBytes.append({ payloadAt + i, uchar(m_answer.at(payloadAt - 4 + i % 4)) });
            }
            messageAt += frame.frame.payload.size();
            wireAt += frame.consumed;
        }
    }

    // When the last answer was written (the extension's thread writes it).
    Clock::time_point answeredAt() const { return Clock::time_point(Clock::duration(m_answeredAt.load())); }

private:
    void read()
    {
        m_buffer += m_socket.readAll();
        if (!m_upgraded) {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            m_buffer.remove(0, end + 4);
            m_upgraded = true;
        }
        while (true) {
            const WebSocketFraming::ParseResult frame = WebSocketFraming::parseFrame(m_buffer);
            if (frame.state != WebSocketFraming::ParseResult::Complete)
                return;
            m_buffer.remove(0, frame.consumed);
            const QByteArray &text = frame.frame.payload;
            const qsizetype id = text.indexOf("\"requestId\":\"");
            if (id < 0 || m_answer.isEmpty())
                continue;
            const QByteArray requestId = text.mid(id + 13, PlaceholderId.size());
            for (qsizetype i = 0; i < m_idBytes.size(); ++i)
                m_answer[m_idBytes[i].first] = char(uchar(requestId.at(i)) ^ m_idBytes[i].second);
            m_answeredAt = Clock::now().time_since_epoch().count();
            m_socket.write(m_answer);
        }
    }

    QTcpSocket m_socket;
    QByteArray m_buffer;
    bool m_upgraded = false;
    QByteArray m_answer;
    QList<std::pair<qsizetype, uchar>> m_idBytes;
    std::atomic<Clock::rep> m_answeredAt { 0 };
};

// An object made, used and let go on a thread of its own (a peer in a process of its own).
template <class T> class OnThread
{
public:
    template <class... Args> explicit OnThread(Args... args)
    {
        m_context.moveToThread(&m_thread);
        m_thread.start();
        run([this, args...] { m_object = std::make_unique<T>(args...); });
    }
    ~OnThread()
    {
        run([this] { m_object.reset(); });
        m_thread.quit();
        m_thread.wait();
    }
    // Runs `call` with the object on its thread and waits for it.
    template <class Call> void run(Call call)
    {
        QMetaObject::invokeMethod(&m_context, call, Qt::BlockingQueuedConnection);
    }
    T &operator*() { return *m_object; }
    T *operator->() { return m_object.get(); }

private:
    QThread m_thread;
    QObject m_context;
    std::unique_ptr<T> m_object;
};

// The floors' own thread: a plain TCP end that either receives a whole message and parses it
// ("sink"), echoes what it is sent ("echo"), or writes a request it is handed and hands back
// the answer ("relay").
class PlainEnd : public QObject
{
public:
    enum Mode { Sink, Echo, Relay };

    PlainEnd()
    {
        m_thread.start();
        moveToThread(&m_thread);
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_server = new QTcpServer(this);
                m_server->listen(QHostAddress::LocalHost, 0);
                connect(m_server, &QTcpServer::newConnection, this, [this] {
                    m_socket = m_server->nextPendingConnection();
                    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                    connect(m_socket, &QTcpSocket::readyRead, this, [this] { read(); });
                    accepted = true;
                });
                port = m_server->serverPort();
            },
            Qt::BlockingQueuedConnection);
    }
    ~PlainEnd() override
    {
        QMetaObject::invokeMethod(
            this,
            [this] {
                delete m_server;
                m_server = nullptr;
            },
            Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }

    // Sink: parse once `expected` bytes are in. Echo and Relay: answers are `expected` bytes.
    void set(Mode mode, qsizetype expected)
    {
        m_mode = mode;
        m_expected = expected;
        // The floor receives into one buffer of the right size: no growing, no second copy.
        m_buffer.reserve(expected);
    }

    // Relay: from the caller's thread, hand over a request to write; `onAnswer` runs on the
    // caller's thread.
    void relay(const QByteArray &request, QObject *caller, std::function<void()> onAnswer)
    {
        QMetaObject::invokeMethod(
            this,
            [this, request, caller, onAnswer = std::move(onAnswer)] {
                m_caller = caller;
                m_onAnswer = onAnswer;
                m_socket->write(request);
            },
            Qt::QueuedConnection);
    }

    quint16 port = 0;
    // Set once this end has taken its connection: a relay before that would have no socket.
    std::atomic<bool> accepted { false };
    std::atomic<bool> done { false };
    std::atomic<qsizetype> parsedMembers { 0 };
    // Echo: when the last request was in, before it was echoed.
    std::atomic<Clock::rep> receivedAt { 0 };

private:
    void read()
    {
        while (m_socket->bytesAvailable() > 0) {
            const qsizetype at = m_buffer.size();
            const qint64 n = m_socket->bytesAvailable();
            if (at + n > m_buffer.capacity())
                m_buffer.reserve(at + n);
            m_buffer.resize(at + n);
            m_buffer.resize(at + std::max<qint64>(0, m_socket->read(m_buffer.data() + at, n)));
        }
        if (m_buffer.size() < m_expected)
            return;
        QByteArray bytes;
        bytes.swap(m_buffer);
        m_buffer.reserve(m_expected);
        switch (m_mode) {
        case Sink: {
            // Handed back before the document is let go, as the bridge hands its snapshot back.
            const QJsonDocument document = QJsonDocument::fromJson(bytes);
            parsedMembers = document.object().size();
            QMetaObject::invokeMethod(
                qApp, [this] { done = true; }, Qt::QueuedConnection);
            break;
        }
        case Echo:
            receivedAt = Clock::now().time_since_epoch().count();
            m_socket->write(bytes);
            break;
        case Relay:
            QMetaObject::invokeMethod(m_caller, m_onAnswer, Qt::QueuedConnection);
            break;
        }
    }

    QThread m_thread;
    QTcpServer *m_server = nullptr;
    QTcpSocket *m_socket = nullptr;
    QByteArray m_buffer;
    Mode m_mode = Sink;
    qsizetype m_expected = 0;
    QPointer<QObject> m_caller;
    std::function<void()> m_onAnswer;
};

// A plain client on the caller's thread, connected to `end` once both sides hold the connection.
class PlainPeer : public QObject
{
public:
    explicit PlainPeer(PlainEnd &end)
    {
        m_socket.setProxy(QNetworkProxy::NoProxy);
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), end.port);
        waitUntil(
            [this, &end] { return m_socket.state() == QAbstractSocket::ConnectedState && end.accepted; });
        m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(&m_socket, &QTcpSocket::readyRead, this, [this] {
            m_buffer += m_socket.readAll();
            if (m_answerSize > 0 && m_buffer.size() >= m_expect) {
                // Echo an answer of its own size (the relay floor's peer).
                m_buffer.remove(0, m_expect);
                m_socket.write(QByteArray(m_answerSize, 'a'));
            }
        });
    }
    QTcpSocket &socket() { return m_socket; }
    qsizetype received() const { return m_buffer.size(); }
    void clear() { m_buffer.clear(); }
    // Answer every `expect` bytes received with `answerSize` bytes.
    void answerWith(qsizetype expect, qsizetype answerSize)
    {
        m_expect = expect;
        m_answerSize = answerSize;
    }

private:
    QTcpSocket m_socket;
    QByteArray m_buffer;
    qsizetype m_expect = 0;
    qsizetype m_answerSize = 0;
};

struct Bridge
{
    ChromeBridgeService service { ChromeBridgeService::Options { 0, nullptr, nullptr } };
    // The stand-in extension on a thread of its own, as a browser is a process of its own.
    std::unique_ptr<OnThread<RawExtension>> extension;

    Bridge()
    {
        service.start();
        waitUntil([this] { return service.listeningPort().has_value(); });
        extension = std::make_unique<OnThread<RawExtension>>(*service.listeningPort());
        waitUntil([this] {
            return QCoro::waitFor(service.clientSnapshots()).value(0).name == QLatin1String("dictra_chrome");
        });
    }

    // Waited for in the caller's running event loop, as a caller awaiting in its coroutine does
    // and as the floors wait: not in a nested loop of its own, whose exit would cost our path a
    // wake-up of the caller's thread that the floors do not pay.
    ChromeWebContextSnapshot request()
    {
        std::optional<ChromeWebContextSnapshot> snapshot;
        const QCoro::Task<> task = requestInto(&service, &snapshot);
        waitUntil([&snapshot] { return snapshot.has_value(); });
        return std::move(*snapshot);
    }

private:
    static QCoro::Task<> requestInto(
        ChromeBridgeService *service, std::optional<ChromeWebContextSnapshot> *out)
    {
        *out = co_await service->requestContext(QStringLiteral("autoReply"), std::nullopt, 10.0);
    }
};

// Per-iteration times; the figures are medians, so that a burst of load on a shared machine
// in a few iterations does not decide them.
struct Times
{
    std::vector<double> us;
    void add(Clock::duration d) { us.push_back(std::chrono::duration<double, std::micro>(d).count()); }
    double median()
    {
        if (us.empty())
            return 0;
        std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
        return us[us.size() / 2];
    }
};

double ratio(Times &ours, Times &floor)
{
    return ours.median() / std::max(floor.median(), 1e-9);
}

// Arguments: the extension's fragment size, and the payload (0: the quick reader's plain form,
// 1: a form it declines).
void decode(benchmark::State &state)
{
    const bool general = state.range(1) != 0;
    const QByteArray message
        = QJsonDocument(general ? generalResult(5 * 1024 * 1024) : largeResult(5 * 1024 * 1024))
              .toJson(QJsonDocument::Compact);
    if (ContextResultReader::read(message).has_value() == general) {
        state.SkipWithError(
            general ? "the quick reader took the general payload" : "the quick reader declined");
        return;
    }
    Bridge bridge;
    // Fragmented as the extension's socket writes a large message.
    bridge.extension->run([&bridge, &message, fragment = state.range(0)] {
        (*bridge.extension)->setAnswer(message, fragment);
    });

    PlainEnd end;
    PlainPeer peer(end);
    end.set(PlainEnd::Sink, message.size());

    Times ours, floor;
    for (auto _ : state) {
        const ChromeWebContextSnapshot snapshot = bridge.request();
        const auto t1 = Clock::now();
        if (snapshot.contextItems.isEmpty() || snapshot.rawJSON.size() > 8100)
            state.SkipWithError("wrong snapshot");
        ours.add(t1 - (*bridge.extension)->answeredAt());

        end.done = false;
        const auto t2 = Clock::now();
        peer.socket().write(message);
        waitUntil([&end] { return end.done.load(); });
        floor.add(Clock::now() - t2);
        if (end.parsedMembers != 5)
            state.SkipWithError("floor did not parse");
    }
    state.counters["bytes"] = double(message.size());
    state.counters["floor_ms"] = floor.median() / 1000;
    state.counters["ours_ms"] = ours.median() / 1000;
    state.counters["decode_ratio"] = ratio(ours, floor);
}
BENCHMARK(decode)
    ->ArgsProduct({ { 1024 * 1024, 64 * 1024, 1 << 30 }, { 0, 1 } })
    ->ArgNames({ "fragment", "general" })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void roundTrip(benchmark::State &state)
{
    const QByteArray answer = QJsonDocument(smallResult()).toJson(QJsonDocument::Compact);
    Bridge bridge;
    bridge.extension->run([&bridge, &answer] { (*bridge.extension)->setAnswer(answer, 1 << 30); });
    const qsizetype requestSize = QJsonDocument(
        QJsonObject { { QStringLiteral("type"), QStringLiteral("getContext") },
            { QStringLiteral("requestId"), QString::fromLatin1(PlaceholderId) },
            { QStringLiteral("mode"), QStringLiteral("autoReply") }, { QStringLiteral("timeoutMs"), 10000 },
            { QStringLiteral("instructionText"), QString() } })
                                      .toJson(QJsonDocument::Compact)
                                      .size();

    // Same shape: caller → own thread → peer on a thread of its own → own thread → caller.
    PlainEnd relayEnd;
    OnThread<PlainPeer> relayPeer(std::ref(relayEnd));
    relayEnd.set(PlainEnd::Relay, answer.size());
    relayPeer.run(
        [&relayPeer, requestSize, size = answer.size()] { relayPeer->answerWith(requestSize, size); });
    QObject caller;
    // Direct: caller ↔ peer thread.
    PlainEnd echoEnd;
    PlainPeer echoPeer(echoEnd);
    echoEnd.set(PlainEnd::Echo, requestSize);
    const QByteArray request(requestSize, 'r');

    // Our time split where the extension sees the request: the way there and the way back.
    Times ours, sameShape, direct, requestLeg, answerLeg, directRequestLeg;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const ChromeWebContextSnapshot snapshot = bridge.request();
        const auto t1 = Clock::now();
        if (snapshot.site != QLatin1String("zhihu"))
            state.SkipWithError("wrong snapshot");

        bool answered = false;
        relayEnd.relay(request, &caller, [&answered] { answered = true; });
        waitUntil([&answered] { return answered; });
        const auto t2 = Clock::now();

        echoPeer.clear();
        echoPeer.socket().write(request);
        waitUntil([&echoPeer, requestSize] { return echoPeer.received() >= requestSize; });
        const auto t3 = Clock::now();

        ours.add(t1 - t0);
        requestLeg.add((*bridge.extension)->answeredAt() - t0);
        answerLeg.add(t1 - (*bridge.extension)->answeredAt());
        sameShape.add(t2 - t1);
        direct.add(t3 - t2);
        directRequestLeg.add(Clock::time_point(Clock::duration(echoEnd.receivedAt.load())) - t2);
    }
    state.counters["ours_us"] = ours.median();
    state.counters["floor_us"] = direct.median();
    state.counters["shape_us"] = sameShape.median();
    state.counters["roundtrip_shape_ratio"] = ratio(ours, sameShape);
    state.counters["roundtrip_direct_ratio"] = ratio(ours, direct);
    state.counters["request_leg_us"] = requestLeg.median();
    state.counters["answer_leg_us"] = answerLeg.median();
    state.counters["floor_request_leg_us"] = directRequestLeg.median();
}
BENCHMARK(roundTrip)->Unit(benchmark::kMicrosecond)->Iterations(2000);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Log::setSink({});
    if (!BenchHeadline::run(argc, argv, { { "roundtrip_direct_ratio", 1.5 }, { "decode_ratio", 1.5 } }))
        return 1;
    benchmark::Shutdown();
    return 0;
}
