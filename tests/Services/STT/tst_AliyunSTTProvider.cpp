/*
 * Drives AliyunSTTProvider, both its streaming sessions and its batch clips, against scripted
 * servers on the loopback interface, and checks the frames sent, the text or error returned and
 * the log lines. Typically a test scripts the server's replies by frame type, starts a provider
 * task with run(), then alternates between waiting for real socket traffic with the QTRY macros
 * and moving a virtual clock by hand. The provider's timers follow m_clock and the scripted
 * servers' delays m_serverClock, so either side can be moved alone. init() builds a fresh fixture
 * for each test and data row, and cleanup() takes it down starting with the provider.
 */
#include "Core/SettingsStore.h"
#include "FakeRealtimeSpeechServer.h"
#include "LogCapture.h"
#include "LoopbackWebSocketServer.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Services/LLMError.h"
#include "Services/STT/AliyunSTTProvider.h"
#include "TestSupport.h"
#include "VirtualClock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <thread>

using Step = LoopbackWebSocketServer::Step;
using StreamEnd = AliyunSTTProvider::StreamEnd;
using StreamResult = AliyunSTTProvider::StreamResult;

// Lets Provider be a QTest data column, since addColumn and QFETCH go through the meta-type
// system.
Q_DECLARE_METATYPE(Provider)

namespace {
// Upper limit in real milliseconds for the QTRY macros. They return as soon as their condition
// holds, so the length costs time only when a test fails. Virtual time does not count towards it.
constexpr int LongWait = 20'000;
// Types of the frames the provider sends. Tests use them to trigger scripted replies, to filter
// what a server received and to spell out the expected order of frames.
const auto Append = QStringLiteral("input_audio_buffer.append");
const auto Commit = QStringLiteral("input_audio_buffer.commit");
const auto Finish = QStringLiteral("session.finish");
const auto Update = QStringLiteral("session.update");

QJsonObject frame(const QString &type)
{
    return { { "type", type } };
}

// An empty transcript still puts the key into the frame. That keeps "finished with an empty text"
// apart from "finished without a text", which transcriptOfASession tests as two cases.
QJsonObject frame(const QString &type, const QString &transcript)
{
    return { { "type", type }, { "transcript", transcript } };
}

Step created()
{
    return Step::json(frame("session.created"));
}
Step updated()
{
    return Step::json(frame("session.updated"));
}
Step completed(const QString &text)
{
    return Step::json(frame("conversation.item.input_audio_transcription.completed", text));
}
// Several tests also send an interim frame last as a marker: once its text shows up in m_interim,
// the frames scripted before it have been handled too.
Step interim(const QString &text)
{
    return Step::json(frame("conversation.item.input_audio_transcription.text", text));
}
Step finished()
{
    return Step::json(frame("session.finished"));
}
// Gives the session a final text of its own, which replaces the completed pieces unless it is
// empty.
Step finished(const QString &text)
{
    return Step::json(frame("session.finished", text));
}

// The service's usual start: a greeting, and a confirmation of each session update.
void greetAndConfirm(LoopbackWebSocketServer &server)
{
    server.setOnConnect({ created() });
    server.replyTo(Update, { updated() });
}

// Returns the audio of each append frame in the order received. It travels as base64 in the
// "audio" field and is decoded here, so tests can compare it directly with the chunks they handed
// over.
QList<QByteArray> appends(const LoopbackWebSocketServer &server)
{
    QList<QByteArray> result;
    for (const QJsonObject &object : server.receivedOfType(Append))
        result.append(QByteArray::fromBase64(object.value("audio").toString().toLatin1()));
    return result;
}

// Reduces the received frames to their types, so that a single list comparison checks their order
// and their number and shows up any stray frame.
QStringList types(const LoopbackWebSocketServer &server)
{
    QStringList result;
    for (const QString &text : server.receivedTexts())
        result.append(QJsonDocument::fromJson(text.toUtf8()).object().value("type").toString());
    return result;
}

// Builds a pattern that repeats every 251 bytes, without a real WAV header. Since 3200 is no
// multiple of 251, consecutive 3200-byte blocks start at different points of the pattern (3200 %
// 251 = 188), so a swapped or repeated block fails a comparison of the joined audio.
QByteArray wav(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i % 251);
    return bytes;
}

// Answers every WebSocket upgrade with an HTTP error status and a small JSON body.
struct RefusingServer
{
    explicit RefusingServer(int status)
    {
        // Port 0 lets the system choose a free port, which url() then reads back. Tests check
        // isListening() before they use the address.
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this, status] {
            QTcpSocket *socket = server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, status] {
                head += socket->readAll();
                // The request may arrive in several reads, so the bytes are gathered until the
                // blank line that ends the HTTP headers. Without this check the refusal could go
                // out in the middle of the request.
                if (!head.contains("\r\n\r\n") || answered)
                    return;
                const QByteArray body = R"({"error":{"message":"refused"}})";
                // The length tells the client where the body ends, so the server need not close
                // the connection to mark it. It leaves the closing to the client.
                socket->write("HTTP/1.1 " + QByteArray::number(status)
                    + " Refused\r\nContent-Type: application/json\r\n"
                    + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                answered = true;
            });
            // This server does not close the socket itself, so a disconnect here shows that the
            // provider let go of the connection after the refusal.
            QObject::connect(socket, &QTcpSocket::disconnected, socket, [this] { peerClosed = true; });
        });
    }
    bool isListening() const { return server.isListening(); }
    QUrl url() const
    {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1/api-ws/v1/realtime").arg(server.serverPort()));
    }

    QTcpServer server;
    // Shared by the sockets of this server and not cleared, as is answered, so one instance serves
    // for one connection.
    QByteArray head;
    bool answered = false;
    bool peerClosed = false;
};

// Takes every connection and reads its upgrade request, but never answers it.
struct SilentServer
{
    SilentServer()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            QTcpSocket *socket = server.nextPendingConnection();
            QObject::connect(
                socket, &QTcpSocket::readyRead, socket, [this, socket] { head += socket->readAll(); });
        });
    }
    bool isListening() const { return server.isListening(); }
    QUrl url() const
    {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1/api-ws/v1/realtime").arg(server.serverPort()));
    }

    QTcpServer server;
    // Lets a test wait until the whole upgrade request has arrived, which proves that the client
    // is now in the middle of its handshake.
    QByteArray head;
};

// Filled by captureInto. At most one of value and error is set, and finished turns true last, so a
// test waits for finished before it reads the other two.
template <typename T> struct Outcome
{
    std::optional<T> value;
    std::optional<Error> error;
    bool finished = false;
};

// Both parameters are taken by value so that they live in the coroutine's frame. References would
// dangle, because run() returns while the task may still be suspended.
template <typename T> QCoro::Task<> captureInto(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome)
{
    // Only Error is caught. Another kind of exception would end this wrapper with finished still
    // false, and the waiting test would run into its time limit.
    try {
        outcome->value = co_await std::move(task);
    } catch (const Error &error) {
        outcome->error = error;
    }
    outcome->finished = true;
}

// Starts the task and returns where its result will be; the test keeps the event loop and the
// virtual clock going meanwhile.
template <typename T> std::shared_ptr<Outcome<T>> run(QCoro::Task<T> task)
{
    auto outcome = std::make_shared<Outcome<T>>();
    // A QCoro task starts at once, so the provider's code has already run up to its first
    // suspension when run() returns. Letting go of runner does not stop the coroutine; it goes on
    // when the event loop or the clock resumes it.
    auto runner = captureInto(std::move(task), outcome);
    return outcome;
}
} // namespace

class tst_AliyunSTTProvider : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        m_clock = std::make_unique<VirtualClock>();
        // The servers have a clock of their own, so that moving the provider's timers does not
        // release a delayed server frame, and the other way round.
        m_serverClock = std::make_unique<VirtualClock>();
        m_mainland = std::make_unique<LoopbackWebSocketServer>(*m_serverClock);
        m_international = std::make_unique<LoopbackWebSocketServer>(*m_serverClock);
        QVERIFY(m_mainland->isListening() && m_international->isListening());
        m_defaults = std::make_unique<MemoryUserDefaults>();
        m_secrets = std::make_unique<MemorySecretStore>();
        m_settings = std::make_unique<SettingsStore>(*m_defaults, *m_secrets, SettingsStore::Environment {});
        // With this provider and key the fixture talks to the mainland server. Tests that need the
        // international one switch the provider and set its key themselves.
        m_settings->setProvider(Provider::bailian);
        m_settings->setBailianApiKey(QStringLiteral("sk-main"));
        m_speechKey.clear();
        m_log = std::make_unique<LogCapture>();
        m_interim.clear();
        // The servers must already be listening here, because the endpoints contain their ports.
        // The speech key is read through a callback, so a test can still change m_speechKey after
        // the provider has been built.
        m_stt = std::make_unique<AliyunSTTProvider>(
            *m_settings, [this] { return m_speechKey; }, *m_clock,
            RealtimeProtocol::Endpoints { m_mainland->url(QStringLiteral("/api-ws/v1/realtime")),
                m_international->url(QStringLiteral("/api-ws/v1/realtime")) });
        // Keeps each delivery in order. Tests compare the whole list, so a missing or an extra
        // call shows as well.
        m_stt->setOnInterimResult([this](const QString &text) { m_interim.append(text); });
    }

    // The provider goes first, because it was given the settings, the clock and callbacks into
    // this object. The servers and the settings follow, since the next init() replaces the clocks
    // and stores they were built on.
    void cleanup()
    {
        m_stt.reset();
        m_mainland.reset();
        m_international.reset();
        m_log.reset();
        m_settings.reset();
    }

    void connectsWithTheKeyAndSendsTheStreamingUpdate()
    {
        // A pasted key with a line break must not add a header.
        m_settings->setBailianApiKey(QStringLiteral("sk-a\r\nX-Injected: 1"));
        // Only the greeting is scripted, so the session stays unconfirmed throughout.
        // isStreaming() has to be true from the start all the same.
        m_mainland->setOnConnect({ created() });
        m_stt->startStreaming();
        QVERIFY(m_stt->isStreaming());
        QTRY_COMPARE_WITH_TIMEOUT(m_mainland->receivedOfType(Update).size(), 1, LongWait);

        const auto handshake = m_mainland->lastHandshake();
        QCOMPARE(handshake.path, QStringLiteral("/api-ws/v1/realtime"));
        QCOMPARE(handshake.query, QStringLiteral("model=qwen3-asr-flash-realtime"));
        // The line break is taken out and the rest stays within one header value: "sk-a", CR, LF,
        // "X-Injected: 1" becomes "sk-aX-Injected: 1".
        QCOMPARE(handshake.authorization(), QByteArray("Bearer sk-aX-Injected: 1"));
        QCOMPARE(handshake.openAIBeta(), QByteArray("realtime=v1"));
        QVERIFY(handshake.header("X-Injected").isEmpty());
        // Besides the upgrade's own headers, only those two.
        const QList<QByteArray> allowed { "host", "upgrade", "connection", "sec-websocket-key",
            "sec-websocket-version", "authorization", "openai-beta" };
        for (const auto &header : handshake.headers)
            QVERIFY2(allowed.contains(header.first.toLower()), header.first.constData());

        const QJsonObject update = m_mainland->receivedOfType(Update).first();
        // A streaming session asks for "server_vad" here, whereas a clip sends null in the same
        // field, as clipIsSentInPacedBlocks checks.
        QCOMPARE(update.value("session").toObject().value("turn_detection").toObject().value("type"),
            QJsonValue("server_vad"));
        QVERIFY(m_log->lines().contains(QStringLiteral("[AliyunSTT] session.created")));

        // A second start during the session changes nothing.
        m_stt->startStreaming();
        QVERIFY(m_stt->isStreaming());
        m_stt->cancelStreaming();
        QVERIFY(!m_stt->isStreaming());
        QTRY_VERIFY_WITH_TIMEOUT(!m_mainland->isClientConnected(), LongWait);
        // One connection in all, so the second start opened none.
        QCOMPARE(m_mainland->connectionCount(), 1);
    }

    // dictra takes the speech key and falls back to the main key without it, while the other
    // providers ignore the speech key. Only qwenCloudIntl leads to the international server, with
    // its own key and model. openRouter recognises speech through the mainland one.
    void keyAndHostFollowTheProvider_data()
    {
        QTest::addColumn<Provider>("provider");
        QTest::addColumn<QString>("mainKey");
        QTest::addColumn<QString>("intlKey");
        QTest::addColumn<QString>("speechKey");
        QTest::addColumn<int>("region"); // 0 none, 1 mainland, 2 international
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("model");
        QTest::addRow("dictra with the built-in speech key") << Provider::dictra << "sk-main"
                                                             << "sk-intl"
                                                             << "speech" << 1 << "speech"
                                                             << "main-asr";
        QTest::addRow("dictra without it") << Provider::dictra << "sk-main"
                                           << "sk-intl"
                                           << "" << 1 << "sk-main"
                                           << "main-asr";
        QTest::addRow("bailian") << Provider::bailian << "sk-main"
                                 << "sk-intl"
                                 << "speech" << 1 << "sk-main"
                                 << "main-asr";
        QTest::addRow("qwenCloudIntl") << Provider::qwenCloudIntl << "sk-main"
                                       << "sk-intl"
                                       << "speech" << 2 << "sk-intl"
                                       << "intl-asr";
        QTest::addRow("openRouter") << Provider::openRouter << "sk-main"
                                    << "sk-intl"
                                    << "speech" << 1 << "sk-main"
                                    << "main-asr";
        // A missing key is not replaced by that of the other region: qwenCloudIntl does not borrow
        // "sk-main" or the speech key, and the two rows below do not borrow "sk-intl".
        QTest::addRow("qwenCloudIntl without its own key") << Provider::qwenCloudIntl << "sk-main"
                                                           << ""
                                                           << "speech" << 0 << ""
                                                           << "";
        QTest::addRow("bailian without a key") << Provider::bailian << ""
                                               << "sk-intl"
                                               << "speech" << 0 << ""
                                               << "";
        QTest::addRow("dictra with neither key") << Provider::dictra << ""
                                                 << "sk-intl"
                                                 << "" << 0 << ""
                                                 << "";
    }
    void keyAndHostFollowTheProvider()
    {
        QFETCH(Provider, provider);
        QFETCH(QString, mainKey);
        QFETCH(QString, intlKey);
        QFETCH(QString, speechKey);
        QFETCH(int, region);
        QFETCH(QString, key);
        QFETCH(QString, model);
        m_settings->setProvider(provider);
        m_settings->setBailianApiKey(mainKey);
        m_settings->setQwenCloudIntlApiKey(intlKey);
        // The spaces must be gone from the request: " main-asr " is expected as model=main-asr.
        m_settings->setBailianAsrModel(QStringLiteral(" main-asr "));
        m_settings->setQwenCloudIntlAsrModel(QStringLiteral("intl-asr"));
        // The chat addresses never move the recogniser.
        m_settings->setBailianBaseUrl(QStringLiteral("https://elsewhere.invalid/v1"));
        m_speechKey = speechKey;

        m_stt->startStreaming();
        // Without a usable key the start does nothing and says nothing, while a clip throws
        // invalidApiKey to its caller. Neither may open a connection or write a log line, and that
        // is checked on both servers.
        if (region == 0) {
            QVERIFY(!m_stt->isStreaming());
            const auto clip = run(m_stt->transcribe(wav(100)));
            QTRY_VERIFY_WITH_TIMEOUT(clip->finished, LongWait);
            QVERIFY(clip->error);
            QVERIFY(LLMError::is(*clip->error, LLMError::Code::invalidApiKey));
            QVERIFY(m_log->lines().isEmpty());
            QCOMPARE(m_mainland->connectionCount() + m_international->connectionCount(), 0);
            return;
        }
        QVERIFY(m_stt->isStreaming());
        LoopbackWebSocketServer &used = region == 1 ? *m_mainland : *m_international;
        LoopbackWebSocketServer &other = region == 1 ? *m_international : *m_mainland;
        QTRY_COMPARE_WITH_TIMEOUT(used.connectionCount(), 1, LongWait);
        QCOMPARE(used.lastHandshake().authorization(), QByteArray("Bearer " + key.toUtf8()));
        QCOMPARE(used.lastHandshake().query, QString("model=" + model));
        QCOMPARE(other.connectionCount(), 0);
    }

    // Chunks held before the confirmation go out first, in order; chunks after the commit
    // are dropped. The chunks come from another thread, as from the recorder.
    void heldChunksAreFlushedInOrder()
    {
        greetAndConfirm(*m_mainland);
        m_mainland->replyTo(Commit, { completed(QStringLiteral("A")) });
        m_mainland->replyTo(Finish, { finished() });
        m_stt->startStreaming();
        // The join keeps the main thread from running its event loop, so no confirmation can have
        // been handled when c1 to c3 are handed over. All three therefore have to be held.
        std::thread audio([this] {
            for (const char *chunk : { "c1", "c2", "c3" })
                m_stt->sendChunk(QByteArray(chunk));
        });
        audio.join();
        // isConnected() stands for a confirmed session, not just an open socket: it turns true
        // with session.updated.
        QTRY_VERIFY_WITH_TIMEOUT(m_stt->isConnected(), LongWait);
        // Handed over after the confirmation, so it is not held. The log counts 3 flushed chunks,
        // not 4, yet c4 must still come after them.
        m_stt->sendChunk("c4");
        QTRY_COMPARE_WITH_TIMEOUT(
            appends(*m_mainland), (QList<QByteArray> { "c1", "c2", "c3", "c4" }), LongWait);
        const QStringList lines = m_log->lines();
        QVERIFY(lines.contains(QStringLiteral("[AliyunSTT] Flushed 3 buffered chunks")));
        QVERIFY(lines.indexOf(QStringLiteral("[AliyunSTT] session.updated"))
            < lines.indexOf(QStringLiteral("[AliyunSTT] Flushed 3 buffered chunks")));

        // A chunk handed over just before the stop still goes out before the commit.
        std::thread([this] { m_stt->sendChunk("c5"); }).join();
        const auto stop = run(m_stt->stopStreaming());
        // The stop sends the commit at once but the finish only after FinishDelayMs of virtual
        // time. Until the clock moves, the session stays between the two frames.
        QTRY_COMPARE_WITH_TIMEOUT(m_mainland->receivedOfType(Commit).size(), 1, LongWait);
        // Falls between commit and finish. The frame list below holds five appends, c1 to c5, so
        // this chunk must not be among them.
        m_stt->sendChunk("late");
        m_clock->advance(AliyunSTTProvider::FinishDelayMs);
        QTRY_VERIFY_WITH_TIMEOUT(stop->finished, LongWait);
        QCOMPARE(stop->value->text, QStringLiteral("A"));
        QCOMPARE(types(*m_mainland),
            (QStringList { Update, Append, Append, Append, Append, Append, Commit, Finish }));
        QCOMPARE(appends(*m_mainland).last(), QByteArray("c5"));
    }

    // The service recognises A and B as two pieces. They are joined without a separator, giving
    // "AB", when the final frame has no text or an empty one. A final text such as "C" replaces
    // them instead of being added.
    void transcriptOfASession_data()
    {
        QTest::addColumn<QString>("finalTranscript"); // "-" for none
        QTest::addColumn<QString>("text");
        QTest::addRow("finished without a transcript") << "-"
                                                       << "AB";
        QTest::addRow("finished with an empty one") << ""
                                                    << "AB";
        QTest::addRow("finished with its own text") << "C"
                                                    << "C";
    }
    void transcriptOfASession()
    {
        QFETCH(QString, finalTranscript);
        QFETCH(QString, text);
        greetAndConfirm(*m_mainland);
        m_mainland->replyTo(Commit, { completed(QStringLiteral("A")), completed(QStringLiteral("B")) });
        m_mainland->replyTo(Finish, { finalTranscript == "-" ? finished() : finished(finalTranscript) });
        m_stt->startStreaming();
        QTRY_VERIFY_WITH_TIMEOUT(m_stt->isConnected(), LongWait);

        const auto stop = run(m_stt->stopStreaming());
        QTRY_COMPARE_WITH_TIMEOUT(m_mainland->receivedOfType(Commit).size(), 1, LongWait);
        // Once the commit is out the provider no longer counts as streaming, although the caller
        // is still waiting for the text.
        QVERIFY(!m_stt->isStreaming());
        // The finish has to wait for the clock, which has not moved yet.
        QVERIFY(m_mainland->receivedOfType(Finish).isEmpty());
        m_clock->advance(AliyunSTTProvider::FinishDelayMs);
        QTRY_VERIFY_WITH_TIMEOUT(stop->finished, LongWait);
        QVERIFY(stop->value);
        QCOMPARE(stop->value->text, text);
        QCOMPARE(stop->value->end, StreamEnd::finished);
        QTRY_VERIFY_WITH_TIMEOUT(!m_mainland->isClientConnected(), LongWait);
        // Completed pieces go into the transcript and are not reported as interim text.
        QVERIFY(m_interim.isEmpty());
    }

    // The callback gets the current piece alone: after the completed A, an interim B is delivered
    // as "B" and not as "AB". An empty interim text is delivered as well, not skipped.
    void interimTextIsDeliveredAlone()
    {
        m_mainland->setOnConnect({ created() });
        m_mainland->replyTo(Update,
            { updated(), completed(QStringLiteral("A")), interim(QStringLiteral("B")), interim(QString()) });
        m_stt->startStreaming();
        QTRY_COMPARE_WITH_TIMEOUT(m_interim, (QStringList { "B", "" }), LongWait);
    }

    // The message may stand in "message", in "msg" or in "error" as plain text. If "error" is an
    // object, its inner message is not used: the raw JSON is logged and the general text "ASR
    // error" takes its place. The last log line depends on whether anything had been recognised.
    void errorEventEndsTheSession_data()
    {
        QTest::addColumn<QJsonObject>("errorEvent");
        QTest::addColumn<bool>("partial");
        QTest::addColumn<QStringList>("lines");
        const auto line
            = [](const QString &text) -> QString { return QStringLiteral("[AliyunSTT] ") + text; };
        const QString partial = line("Returning partial transcription despite error");
        QTest::addRow("message") << QJsonObject { { "type", "error" }, { "message", "M" } } << true
                                 << QStringList { line("Error: M"), partial };
        QTest::addRow("msg") << QJsonObject { { "type", "error" }, { "msg", "M" } } << true
                             << QStringList { line("Error: M"), partial };
        QTest::addRow("error text") << QJsonObject { { "type", "error" }, { "error", "M" } } << true
                                    << QStringList { line("Error: M"), partial };
        // QJsonObject keeps its keys sorted, so "error" comes before "type" in the logged JSON
        // although it is written second here.
        QTest::addRow("error object")
            << QJsonObject { { "type", "error" }, { "error", QJsonObject { { "message", "M" } } } } << true
            << QStringList { line(R"(Raw error JSON: {"error":{"message":"M"},"type":"error"})"),
                   line("Error: ASR error"), partial };
        QTest::addRow("nothing recognised yet")
            << QJsonObject { { "type", "error" }, { "message", "M" } } << false
            << QStringList { line("Error: M"), line("No transcription available, returning empty") };
    }
    void errorEventEndsTheSession()
    {
        QFETCH(QJsonObject, errorEvent);
        QFETCH(bool, partial);
        QFETCH(QStringList, lines);
        greetAndConfirm(*m_mainland);
        QList<Step> reply;
        if (partial)
            reply.append(completed(QStringLiteral("A")));
        reply.append(Step::json(errorEvent));
        m_mainland->replyTo(Commit, reply);
        m_stt->startStreaming();
        QTRY_VERIFY_WITH_TIMEOUT(m_stt->isConnected(), LongWait);

        const auto stop = run(m_stt->stopStreaming());
        // The clock is not moved, so the finish has not gone out. The error event by itself must
        // end the wait.
        QTRY_VERIFY_WITH_TIMEOUT(stop->finished, LongWait);
        // An error event is not thrown. The stop returns normally, with the text so far, the
        // reason for the end and the error in failure.
        QVERIFY(!stop->error);
        QCOMPARE(stop->value->text, partial ? QStringLiteral("A") : QString());
        QCOMPARE(stop->value->end, StreamEnd::errorEvent);
        const QString said
            = errorEvent.value("error").isObject() ? QStringLiteral("ASR error") : QStringLiteral("M");
        QCOMPARE(stop->value->failure, std::optional<Error>(AliyunSTTProvider::serviceError(said)));
        QStringList logged = m_log->lines();
        // The lines for the greeting and the confirmation are taken out, since they say nothing
        // about the error. What remains must match exactly, so an extra line fails the test as
        // well.
        logged.removeIf([](const QString &l) {
            return l.endsWith(QLatin1String("session.created"))
                || l.endsWith(QLatin1String("session.updated"));
        });
        QCOMPARE(logged, lines);
        QTRY_VERIFY_WITH_TIMEOUT(!m_mainland->isClientConnected(), LongWait);
    }

    // After an error event while the user still speaks, chunks are held and the stop returns
    // the text so far at once, reporting the error.
    void errorWhileRecordingIsReportedAtTheStop()
    {
        greetAndConfirm(*m_mainland);
        m_stt->startStreaming();
        QTRY_VERIFY_WITH_TIMEOUT(m_stt->isConnected(), LongWait);
        m_mainland->sendJson({ { "type", "error" }, { "message", "quota" } });
        QTRY_VERIFY_WITH_TIMEOUT(!m_stt->isConnected(), LongWait);
        // The error ends the connection but not the recording: isStreaming() stays true until the
        // user stops, so the next stop still finds this session and can report its failure.
        QVERIFY(m_stt->isStreaming());
        m_stt->sendChunk("held");
        const auto stop = run(m_stt->stopStreaming());
        QTRY_VERIFY_WITH_TIMEOUT(stop->finished, LongWait);
        QCOMPARE(stop->value->text, QString());
        QCOMPARE(stop->value->end, StreamEnd::errorEvent);
        QCOMPARE(stop->value->failure, std::optional<Error>(AliyunSTTProvider::serviceError("quota")));
        // Neither the held chunk nor a commit may go to a session that has already failed.
        QVERIFY(m_mainland->receivedOfType(Append).isEmpty());
        QVERIFY(m_mainland->receivedOfType(Commit).isEmpty());
    }

    // A drop while the stop is waiting is thrown, and the recognised "A" is not returned. This
    // differs from an error event, and from a drop before the stop, which both come back as a
    // result with a text.
    void aDroppedConnectionThrows()
    {
        greetAndConfirm(*m_mainland);
        m_mainland->replyTo(Commit, { completed(QStringLiteral("A")), Step::drop() });
        m_stt->startStreaming();
        QTRY_VERIFY_WITH_TIMEOUT(m_stt->isConnected(), LongWait);
        const auto stop = run(m_stt->stopStreaming());
        QTRY_VERIFY_WITH_TIMEOUT(stop->finished, LongWait);
        QVERIFY(stop->error);
        QVERIFY(stop->error->isTransport(TransportCode::NetworkConnectionLost));
        QVERIFY(m_log->lines().contains(
            QStringLiteral("[AliyunSTT] WebSocket error: The network connection was lost.")));
    }

    // A socket that dropped while the user spoke: the stop has nothing to wait for and
    // reports the drop at once, so the controller transcribes the whole recording.
    void aDropWhileRecordingIsReportedAtTheStop()
    {
        greetAndConfirm(*m_mainland);
        m_mainland->replyTo(Update, { updated(), completed(QStringLiteral("A")) });
        m_stt->startStreaming();
        QTRY_VERIFY_WITH_TIMEOUT(m_stt->isConnected(), LongWait);
        m_mainland->drop();
        // The log line shows that the provider has noticed the drop. Stopping before that could
        // take the other path, in which the waiting stop throws.
        QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("[AliyunSTT] WebSocket error: ")), LongWait);
        const auto stop = run(m_stt->stopStreaming());
        QTRY_VERIFY_WITH_TIMEOUT(stop->finished, LongWait);
        // No timer is pending on the provider's clock, so the stop began neither to poll for a
        // confirmation nor to wait for an answer.
        QCOMPARE(m_clock->msUntilNext(), qint64(-1));
        QCOMPARE(stop->value->text, QStringLiteral("A"));
        QCOMPARE(stop->value->end, StreamEnd::dropped);
        QVERIFY(AliyunSTTProvider::isAbnormal(stop->value->end));
        QVERIFY(!m_stt->isStreaming());
        // The stop must not write its commit to the lost socket, which would add a send error to
        // the log.
        QVERIFY(!m_log->contains(QStringLiteral("[AliyunSTT] Send error: ")));
    }

    // The service ends the session on its own while the user still speaks: what follows
    // would be lost, so the stop returns at once and says the text may be cut.
    void aSessionTheServiceEndsWhileRecordingIsAbnormal()
    {
        greetAndConfirm(*m_mainland);
        m_mainland->replyTo(Update, { updated(), completed(QStringLiteral("A")), finished() });
        m_stt->startStreaming();
        // Before the first connection no client is connected either, so the count is needed to
        // tell "already closed" from "not yet open".
        QTRY_VERIFY_WITH_TIMEOUT(
            !m_mainland->isClientConnected() && m_mainland->connectionCount() == 1, LongWait);
        QVERIFY(m_stt->isStreaming());
        m_stt->sendChunk("unsent");
        const auto stop = run(m_stt->stopStreaming());
        QTRY_VERIFY_WITH_TIMEOUT(stop->finished, LongWait);
        QCOMPARE(stop->value->text, QStringLiteral("A"));
        // The same session.finished frame that gives StreamEnd::finished after a stop gives
        // endedEarly before one. Only the latter is abnormal, because speech after it was not
        // recognised.
        QCOMPARE(stop->value->end, StreamEnd::endedEarly);
        QVERIFY(AliyunSTTProvider::isAbnormal(stop->value->end));
        QVERIFY(m_mainland->receivedOfType(Append).isEmpty());
        QVERIFY(!AliyunSTTProvider::isAbnormal(StreamEnd::finished));
    }

    // A chunk of the previous recording still on its way when the next session starts is
    // not sent in it.
    void aChunkOfAnEarlierRecordingNeverEntersANewSession()
    {
        greetAndConfirm(*m_mainland);
        m_stt->startStreaming();
        QTRY_VERIFY_WITH_TIMEOUT(m_stt->isConnected(), LongWait);
        // The calls from here to the next chunk follow one another without a turn of the event
        // loop. That is what leaves "old" still under way when the second session starts.
        m_stt->sendChunk("old");
        m_stt->cancelStreaming();
        m_stt->startStreaming();
        m_stt->sendChunk("new");
        QTRY_COMPARE_WITH_TIMEOUT(m_mainland->connectionCount(), 2, LongWait);
        QTRY_COMPARE_WITH_TIMEOUT(appends(*m_mainland), QList<QByteArray> { "new" }, LongWait);
        // The comparison above passes as soon as the list matches, so it could miss a chunk that
        // arrives a little later. This short real wait gives a stray "old" time to show up before
        // the list is checked again.
        QTest::qWait(50);
        QCOMPARE(appends(*m_mainland), QList<QByteArray> { "new" });
    }

    // A service that refuses the upgrade (a wrong key, a quota, an outage) answered: it is
    // never "no network", and a rejected key reads as one.
    void aRefusedUpgradeIsTheServicesAnswer_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("clip");
        QTest::addColumn<Error>("expected");
        // The description carries the text that Qt's WebSocket class gives for a failed handshake.
        // These rows therefore depend on Qt's wording and may need changing when Qt does.
        const auto refusal = [](int status) {
            return LLMError::serverError(status,
                QStringLiteral(
                    "QWebSocketPrivate::processHandshake: Unhandled http status code: %1 (Refused).")
                    .arg(status));
        };
        for (const bool clip : { false, true }) {
            const char *kind = clip ? "clip" : "stream";
            // 401 and 403 both become invalidApiKey and drop Qt's text, while the other statuses
            // keep their number and the text.
            QTest::addRow("%s 401", kind) << 401 << clip << LLMError::invalidApiKey();
            QTest::addRow("%s 403", kind) << 403 << clip << LLMError::invalidApiKey();
            QTest::addRow("%s 429", kind) << 429 << clip << refusal(429);
            QTest::addRow("%s 500", kind) << 500 << clip << refusal(500);
        }
        // Qt words a 400 differently from the statuses above, so the row spells out its own text.
        QTest::addRow("stream 400") << 400 << false
                                    << LLMError::serverError(400,
                                           QStringLiteral(
                                               "QWebSocketPrivate::processHandshake: Unknown error "
                                               "condition encountered. Aborting connection."));
    }
    void aRefusedUpgradeIsTheServicesAnswer()
    {
        QFETCH(int, status);
        QFETCH(bool, clip);
        QFETCH(Error, expected);
        RefusingServer refusing(status);
        QVERIFY(refusing.isListening());
        // The fixture's provider is bound to the scripted servers, so this test builds its own,
        // with both regions leading to the refusing server. The settings are shared, so the key is
        // still the main one from init().
        AliyunSTTProvider stt(
            *m_settings, [] { return QString(); }, *m_clock,
            RealtimeProtocol::Endpoints { refusing.url(), refusing.url() });
        std::shared_ptr<Outcome<QString>> clipResult;
        std::shared_ptr<Outcome<StreamResult>> stop;
        if (clip) {
            clipResult = run(stt.transcribe(wav(6445)));
        } else {
            // The stop follows at once, before the event loop can carry out the handshake. The
            // refusal therefore meets a stop that is still waiting for its session to be
            // confirmed.
            stt.startStreaming();
            stop = run(stt.stopStreaming());
        }
        QTRY_VERIFY_WITH_TIMEOUT(refusing.answered, LongWait);
        // Every poll of the stop and every step of the clip is a virtual 100 ms or less.
        for (int i = 0; i < 10 && !(clip ? clipResult->finished : stop->finished); ++i) {
            // Each round gives the sockets 20 ms of real time and then the provider one virtual
            // poll, because the refusal must first arrive and then be noticed. Ten rounds stay
            // well below the thirty polls after which a stop gives up with timedOut.
            QTest::qWait(20);
            m_clock->advance(AliyunSTTProvider::ConfirmationPollMs);
        }
        QTRY_VERIFY_WITH_TIMEOUT(clip ? clipResult->finished : stop->finished, LongWait);
        const std::optional<Error> error = clip ? clipResult->error : stop->error;
        QVERIFY(error);
        QCOMPARE(*error, expected);
        // The transport domain is the one used for lost connections. An answer from the service
        // must not fall into it, even when that answer is a refusal.
        QVERIFY(error->domain() != Error::Domain::Transport);
        QVERIFY(m_log->lines().contains(
            QStringLiteral("[AliyunSTT] WebSocket error: ") + expected.description()));
        QTRY_VERIFY_WITH_TIMEOUT(refusing.peerClosed, LongWait);
    }

    // A service that cannot be reached while a whole clip waits on the socket for the
    // connection: the session's failure is one log line with its reason, not one per block.
    void aClipThatCannotConnectLogsOneLine_data()
    {
        QTest::addColumn<bool>("refuses");
        QTest::addRow("the service refuses the upgrade") << true;
        QTest::addRow("nothing listens") << false;
    }
    void aClipThatCannotConnectLogsOneLine()
    {
        QFETCH(bool, refuses);
        std::unique_ptr<RefusingServer> refusing;
        QUrl address;
        if (refuses) {
            refusing = std::make_unique<RefusingServer>(503);
            QVERIFY(refusing->isListening());
            address = refusing->url();
        } else {
            // A port that was free a moment ago: the connection is refused.
            QTcpServer gone;
            QVERIFY(gone.listen(QHostAddress::LocalHost, 0));
            // The port is read while gone is still listening. Leaving the block destroys gone, and
            // from then on the address leads nowhere.
            address = QUrl(QStringLiteral("ws://127.0.0.1:%1/api-ws/v1/realtime").arg(gone.serverPort()));
        }
        AliyunSTTProvider stt(
            *m_settings, [] { return QString(); }, *m_clock,
            RealtimeProtocol::Endpoints { address, address });
        // The clip is the 44 bytes that are cut off plus 40 full blocks, so 40 append frames are
        // queued when the connection fails. One log line for each of them is what the test rules
        // out.
        constexpr int Blocks = 40;
        const auto result = run(stt.transcribe(wav(44 + Blocks * AliyunSTTProvider::ClipBlockBytes)));
        // The whole clip is queued on the socket before the event loop lets the connection fail.
        m_clock->advance(AliyunSTTProvider::ClipUpdateDelayMs + Blocks * AliyunSTTProvider::ClipBlockPauseMs
            + AliyunSTTProvider::ClipFinishDelayMs);
        QTRY_VERIFY_WITH_TIMEOUT(result->finished, LongWait);
        QVERIFY(result->error);
        // Both kinds of failure line are gathered, so a single send error beside the expected
        // WebSocket error already breaks the comparison.
        QStringList failures;
        for (const QString &line : m_log->lines()) {
            if (line.startsWith(QLatin1String("[AliyunSTT] Send error"))
                || line.startsWith(QLatin1String("[AliyunSTT] WebSocket error")))
                failures.append(line);
        }
        QCOMPARE(failures,
            QStringList { QStringLiteral("[AliyunSTT] WebSocket error: ") + result->error->description() });
    }

    void withoutConfirmationTheStopReturnsAfterThirtyPolls()
    {
        m_mainland->setOnConnect({ created() });
        m_stt->startStreaming();
        QTRY_COMPARE_WITH_TIMEOUT(m_mainland->receivedOfType(Update).size(), 1, LongWait);
        m_stt->sendChunk("held");
        const auto stop = run(m_stt->stopStreaming());
        // Waits until the stop has set its first poll timer. Time that passed on the virtual clock
        // before that would not count towards the polls.
        QTRY_COMPARE_WITH_TIMEOUT(m_clock->msUntilNext(), qint64(100), LongWait);
        // After 29 polls, at 2900 ms, the stop is still waiting and the session still counts as
        // streaming. The thirtieth poll, at 3000 ms, gives up.
        m_clock->advance(29 * 100);
        QVERIFY(!stop->finished);
        QVERIFY(m_stt->isStreaming());
        m_clock->advance(100);
        QTRY_VERIFY_WITH_TIMEOUT(stop->finished, LongWait);
        QCOMPARE(stop->value->text, QString());
        QCOMPARE(stop->value->end, StreamEnd::timedOut);
        // Running out of polls is not thrown either: the result is an empty text with noAnswer()
        // in failure.
        QCOMPARE(stop->value->failure, std::optional<Error>(AliyunSTTProvider::noAnswer()));
        QVERIFY(!m_stt->isStreaming());
        QTRY_VERIFY_WITH_TIMEOUT(!m_mainland->isClientConnected(), LongWait);
        QVERIFY(m_mainland->receivedOfType(Append).isEmpty());
        QVERIFY(m_mainland->receivedOfType(Commit).isEmpty());
    }

    void aCancelDuringThePollsReturnsAtTheNextPoll()
    {
        m_mainland->setOnConnect({ created() });
        m_stt->startStreaming();
        QTRY_COMPARE_WITH_TIMEOUT(m_mainland->receivedOfType(Update).size(), 1, LongWait);
        const auto stop = run(m_stt->stopStreaming());
        QTRY_COMPARE_WITH_TIMEOUT(m_clock->msUntilNext(), qint64(100), LongWait);
        // Three polls pass before the cancel. The cancel does not finish the stop on the spot: it
        // sleeps until its next poll, 400 ms after it began, and returns from there.
        m_clock->advance(300);
        m_stt->cancelStreaming();
        QVERIFY(!stop->finished);
        m_clock->advance(100);
        QTRY_VERIFY_WITH_TIMEOUT(stop->finished, LongWait);
        QCOMPARE(stop->value->end, StreamEnd::cancelled);
        QVERIFY(!m_stt->isStreaming());
    }

    void silenceAfterTheCommitReturnsTheTextAfterTenSeconds()
    {
        greetAndConfirm(*m_mainland);
        m_mainland->replyTo(Update, { updated(), completed(QStringLiteral("A")) });
        m_stt->startStreaming();
        QTRY_VERIFY_WITH_TIMEOUT(m_stt->isConnected(), LongWait);
        const auto stop = run(m_stt->stopStreaming());
        QTRY_COMPARE_WITH_TIMEOUT(m_mainland->receivedOfType(Commit).size(), 1, LongWait);
        m_clock->advance(AliyunSTTProvider::FinishDelayMs);
        QTRY_COMPARE_WITH_TIMEOUT(m_mainland->receivedOfType(Finish).size(), 1, LongWait);
        // The answer timeout counts from the commit, not from the finish. FinishDelayMs of it has
        // already passed, so it is subtracted here, and the further 1 leaves the clock one
        // millisecond short of the limit.
        m_clock->advance(AliyunSTTProvider::AnswerTimeoutMs - AliyunSTTProvider::FinishDelayMs - 1);
        QVERIFY(!stop->finished);
        m_clock->advance(1);
        QTRY_VERIFY_WITH_TIMEOUT(stop->finished, LongWait);
        QCOMPARE(stop->value->text, QStringLiteral("A"));
        // The timeout of a streaming stop is a result that keeps the text so far, whereas a clip
        // that reaches its bound throws.
        QCOMPARE(stop->value->end, StreamEnd::timedOut);
        QTRY_VERIFY_WITH_TIMEOUT(!m_mainland->isClientConnected(), LongWait);
    }

    // Frames of a cancelled session that are still under way reach no later session.
    void eventsOfAStaleGenerationChangeNothing()
    {
        Step late = completed(QStringLiteral("STALE"));
        late.delayMs = 1000; // server time
        // The confirmation comes with the greeting, so this session connects without a scripted
        // reply to its update. The frames after it belong to a session that will have been
        // cancelled by the time they are due.
        m_mainland->setOnConnect({ created(), updated(), late,
            Step::json({ { "type", "error" }, { "message", "stale" } }), finished(QStringLiteral("STALE")) });
        m_stt->startStreaming();
        QTRY_VERIFY_WITH_TIMEOUT(m_stt->isConnected(), LongWait);
        m_stt->cancelStreaming();
        QVERIFY(!m_stt->isConnected());

        greetAndConfirm(*m_mainland);
        m_mainland->replyTo(Commit, { completed(QStringLiteral("NEW")) });
        m_mainland->replyTo(Finish, { finished() });
        m_stt->startStreaming();
        QTRY_COMPARE_WITH_TIMEOUT(m_mainland->connectionCount(), 2, LongWait);
        QTRY_VERIFY_WITH_TIMEOUT(m_stt->isConnected(), LongWait);
        // The late frame falls due now, while the second session is running. If it reached that
        // session, the text would contain STALE.
        m_serverClock->advance(1000);

        const auto stop = run(m_stt->stopStreaming());
        QTRY_COMPARE_WITH_TIMEOUT(m_mainland->receivedOfType(Commit).size(), 1, LongWait);
        m_clock->advance(AliyunSTTProvider::FinishDelayMs);
        QTRY_VERIFY_WITH_TIMEOUT(stop->finished, LongWait);
        QCOMPARE(stop->value->text, QStringLiteral("NEW"));
        QCOMPARE(stop->value->end, StreamEnd::finished);
        // The cancelled session must stay silent in the log as well: neither its late error nor
        // the closing of its socket may leave a line.
        QVERIFY(!m_log->contains(QStringLiteral("stale")));
        QVERIFY(!m_log->contains(QStringLiteral("WebSocket error")));
    }

    // Stopping with nothing running is an ordinary result with its own end value, not an error,
    // and must not open a connection.
    void stopWithoutASessionReturnsAtOnce()
    {
        const auto stop = run(m_stt->stopStreaming());
        QTRY_VERIFY_WITH_TIMEOUT(stop->finished, LongWait);
        QCOMPARE(stop->value->end, StreamEnd::notStreaming);
        QCOMPARE(m_mainland->connectionCount(), 0);
    }

    // --- batch clip ---------------------------------------------------------------------------

    void clipIsSentInPacedBlocks_data()
    {
        // The first 44 bytes are cut off and the rest goes out in blocks of up to 3200: 6445 - 44
        // = 6401 = 3200 + 3200 + 1. A clip of exactly 44 bytes would have nothing left, so it is
        // sent whole. An empty clip sends no block but still a commit and a finish.
        QTest::addColumn<int>("wavSize");
        QTest::addColumn<QList<int>>("blocks");
        QTest::addRow("empty") << 0 << QList<int> {};
        QTest::addRow("header only, sent whole") << 44 << QList<int> { 44 };
        QTest::addRow("one byte of audio") << 45 << QList<int> { 1 };
        QTest::addRow("two blocks and a byte") << 6445 << QList<int> { 3200, 3200, 1 };
    }
    void clipIsSentInPacedBlocks()
    {
        QFETCH(int, wavSize);
        QFETCH(QList<int>, blocks);
        greetAndConfirm(*m_mainland);
        m_mainland->replyTo(Finish, { completed(QStringLiteral("T")), finished() });
        const QByteArray clip = wav(wavSize);
        const auto result = run(m_stt->transcribe(clip));
        // The frames are checked one by one as the clock moves, so the socket has to be open
        // first. aDelayedHandshakeStillDeliversEveryBlock covers the opposite order.
        QTRY_VERIFY_WITH_TIMEOUT(m_mainland->isClientConnected(), LongWait);

        m_clock->advance(AliyunSTTProvider::ClipUpdateDelayMs - 1);
        // Checks the exact length of the first delay: one millisecond before its end, the timer
        // must still be pending.
        QCOMPARE(m_clock->msUntilNext(), qint64(1));
        m_clock->advance(1);
        // The update and the first block (or, for no audio, the commit) go out together.
        QStringList expected { Update, blocks.isEmpty() ? Commit : Append };
        QTRY_COMPARE_WITH_TIMEOUT(types(*m_mainland), expected, LongWait);
        // After the i-th pause comes the next block, or the commit once the last block is out, so
        // the commit is paced like a block. With three blocks the loop sees append, append,
        // commit. With none it does not run, because the commit has already gone out with the
        // update.
        for (qsizetype i = 1; i <= blocks.size(); ++i) {
            QCOMPARE(m_clock->msUntilNext(), qint64(AliyunSTTProvider::ClipBlockPauseMs));
            m_clock->advance(AliyunSTTProvider::ClipBlockPauseMs);
            expected.append(i < blocks.size() ? Append : Commit);
            QTRY_COMPARE_WITH_TIMEOUT(types(*m_mainland), expected, LongWait);
        }
        QCOMPARE(m_clock->msUntilNext(), qint64(AliyunSTTProvider::ClipFinishDelayMs));
        m_clock->advance(AliyunSTTProvider::ClipFinishDelayMs);
        expected.append(Finish);
        QTRY_COMPARE_WITH_TIMEOUT(types(*m_mainland), expected, LongWait);

        QList<int> sizes;
        QByteArray sent;
        for (const QByteArray &block : appends(*m_mainland)) {
            sizes.append(int(block.size()));
            sent += block;
        }
        QCOMPARE(sizes, blocks);
        // Joined together, the blocks must give back the clip without its first 44 bytes, or the
        // whole clip when there is nothing beyond them.
        QCOMPARE(sent, wavSize > 44 ? clip.mid(44) : clip);
        const QJsonObject update = m_mainland->receivedOfType(Update).first();
        // isNull() is false for a missing key, so the field has to be present and hold null.
        QVERIFY(update.value("session").toObject().value("turn_detection").isNull());

        QTRY_VERIFY_WITH_TIMEOUT(result->finished, LongWait);
        QCOMPARE(result->value, QStringLiteral("T"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_mainland->isClientConnected(), LongWait);
    }

    // Everything sent while the server has not yet answered the upgrade is delivered.
    void aDelayedHandshakeStillDeliversEveryBlock()
    {
        const QByteArray clip = wav(6445);
        const auto result = run(m_stt->transcribe(clip));
        // The whole clip is "sent" before the event loop lets the handshake happen.
        m_clock->advance(AliyunSTTProvider::ClipUpdateDelayMs + 3 * AliyunSTTProvider::ClipBlockPauseMs
            + AliyunSTTProvider::ClipFinishDelayMs);
        // Moving the virtual clock does not run the event loop, so the server has not even seen
        // the connection yet. All six frames are waiting on the client's side at this point.
        QCOMPARE(m_mainland->connectionCount(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(
            types(*m_mainland), (QStringList { Update, Append, Append, Append, Commit, Finish }), LongWait);
        QCOMPARE(appends(*m_mainland).join(), clip.mid(44));
        QVERIFY(!m_log->contains(QStringLiteral("Send error")));
        // No reply is scripted in this test, so the session is ended by hand once the frames have
        // been checked.
        m_mainland->sendJson(frame("session.finished", QStringLiteral("done")));
        QTRY_VERIFY_WITH_TIMEOUT(result->finished, LongWait);
        QCOMPARE(result->value, QStringLiteral("done"));
    }

    void clipErrorEventAndDrop_data()
    {
        QTest::addColumn<bool>("drop");
        QTest::addRow("error event returns the text so far") << false;
        QTest::addRow("dropped socket throws") << true;
    }
    void clipErrorEventAndDrop()
    {
        QFETCH(bool, drop);
        m_mainland->setOnConnect({ created(), completed(QStringLiteral("A")) });
        m_mainland->replyTo(
            Update, { drop ? Step::drop() : Step::json({ { "type", "error" }, { "msg", "bad audio" } }) });
        const auto result = run(m_stt->transcribe(wav(6445)));
        QTRY_VERIFY_WITH_TIMEOUT(m_mainland->isClientConnected(), LongWait);
        // Moves just far enough for the update, whose scripted reply then ends the clip while most
        // of its audio is still unsent.
        m_clock->advance(AliyunSTTProvider::ClipUpdateDelayMs);
        QTRY_VERIFY_WITH_TIMEOUT(result->finished, LongWait);
        // "A" had been recognised in both cases. The drop throws and the text is lost to the
        // caller. The error event returns "A" as an ordinary result, and the error itself shows
        // only in the log.
        if (drop) {
            QVERIFY(result->error);
            QVERIFY(result->error->isTransport(TransportCode::NetworkConnectionLost));
            QVERIFY(m_log->lines().contains(
                QStringLiteral("[AliyunSTT] WebSocket error: The network connection was lost.")));
        } else {
            QCOMPARE(result->value, QStringLiteral("A"));
            QVERIFY(m_log->lines().contains(QStringLiteral("[AliyunSTT] Error: bad audio")));
            QTRY_VERIFY_WITH_TIMEOUT(!m_mainland->isClientConnected(), LongWait);
        }
    }

    // A service that never finishes a clip: at the bound the clip fails as timed out, with a
    // log line, instead of passing for an empty success.
    void aSilentClipTimesOutAtItsBound()
    {
        m_mainland->setOnConnect(
            { created(), completed(QStringLiteral("A")), interim(QStringLiteral("marker")) });
        const QByteArray clip = wav(44 + 32'000); // one second of audio
        // The bound is worked out from the bytes of audio alone, without the 44 bytes in front of
        // them.
        const qint64 bound = AliyunSTTProvider::clipBoundMs(32'000);
        QCOMPARE(bound, qint64(15'500));
        const auto result = run(m_stt->transcribe(clip));
        // The marker shows that "A" has been handled too, so the clip fails at its bound even
        // though some text had been recognised.
        QTRY_COMPARE_WITH_TIMEOUT(m_interim, QStringList { "marker" }, LongWait);
        // One millisecond before the bound the clip has been sent to its end, finish included, and
        // is only waiting for the answer.
        m_clock->advance(bound - 1);
        QTRY_COMPARE_WITH_TIMEOUT(m_mainland->receivedOfType(Finish).size(), 1, LongWait);
        QVERIFY(!result->finished);
        m_clock->advance(1);
        QTRY_VERIFY_WITH_TIMEOUT(result->finished, LongWait);
        QVERIFY(result->error);
        QCOMPARE(*result->error, LLMError::timeout());
        QVERIFY(m_log->lines().contains(QStringLiteral("[AliyunSTT] Clip timed out after 15500 ms")));
        QTRY_VERIFY_WITH_TIMEOUT(!m_mainland->isClientConnected(), LongWait);
    }

    // A service that takes the connection and never answers its upgrade: the clip's frames
    // wait for a handshake that never comes, and at the bound its end is one line, the
    // time-out, with no send error of the frames that never went out besides.
    void aClipTheServiceNeverAnswersEndsInOneLine()
    {
        SilentServer silent;
        QVERIFY(silent.isListening());
        AliyunSTTProvider stt(
            *m_settings, [] { return QString(); }, *m_clock,
            RealtimeProtocol::Endpoints { silent.url(), silent.url() });
        const qint64 bound = AliyunSTTProvider::clipBoundMs(32'000);
        const auto result = run(stt.transcribe(wav(44 + 32'000)));
        // The time-out has to fall within the handshake, so the clock is moved only after the
        // complete upgrade request has arrived.
        QTRY_VERIFY_WITH_TIMEOUT(silent.head.contains("\r\n\r\n"), LongWait);
        m_clock->advance(bound);
        QTRY_VERIFY_WITH_TIMEOUT(result->finished, LongWait);
        QVERIFY(result->error);
        QCOMPARE(*result->error, LLMError::timeout());
        // Only the provider's own lines count. Among them even a session.created would be wrong,
        // since the connection never opened.
        QStringList lines = m_log->lines();
        lines.removeIf([](const QString &l) { return !l.startsWith(QLatin1String("[AliyunSTT] ")); });
        QCOMPARE(lines, QStringList { QStringLiteral("[AliyunSTT] Clip timed out after 15500 ms") });
    }

    // Esc while a clip is being sent: the caller gets the text so far, the socket closes and
    // the sender stops, with one log line.
    void aCancelEndsARunningClip()
    {
        m_mainland->setOnConnect(
            { created(), completed(QStringLiteral("part")), interim(QStringLiteral("marker")) });
        const auto result = run(m_stt->transcribe(wav(6445)));
        QTRY_COMPARE_WITH_TIMEOUT(m_interim, QStringList { "marker" }, LongWait);
        // Sends the update and the first of three blocks, so that the cancel catches the sender
        // between two blocks.
        m_clock->advance(AliyunSTTProvider::ClipUpdateDelayMs);
        QTRY_COMPARE_WITH_TIMEOUT(m_mainland->receivedOfType(Append).size(), 1, LongWait);
        m_stt->cancelStreaming();
        QTRY_VERIFY_WITH_TIMEOUT(result->finished, LongWait);
        QCOMPARE(result->value, QStringLiteral("part"));
        QTRY_VERIFY_WITH_TIMEOUT(!m_mainland->isClientConnected(), LongWait);
        // Twenty pauses are more than the two remaining blocks need, so a sender that kept going
        // would show in the log count, the pending timer or the number of appends below.
        for (int i = 0; i < 20; ++i)
            m_clock->advance(AliyunSTTProvider::ClipBlockPauseMs);
        // At its next step the sender finds the socket closed, logs this once and gives up,
        // instead of logging it again for the blocks that remain.
        QCOMPARE(m_log->lines().count(QStringLiteral("[AliyunSTT] Send error: Socket is not connected")), 1);
        QCOMPARE(m_clock->msUntilNext(), qint64(-1));
        QCOMPARE(m_mainland->receivedOfType(Append).size(), 1);
    }

    // Esc while both a clip and a stopping session wait: each caller gets its own text.
    void aCancelResumesEachCallerWithItsOwnText()
    {
        m_settings->setQwenCloudIntlApiKey(QStringLiteral("sk-intl"));
        m_international->setOnConnect(
            { created(), completed(QStringLiteral("clip part")), interim(QStringLiteral("clip marker")) });
        greetAndConfirm(*m_mainland);
        m_mainland->replyTo(Update, { updated(), completed(QStringLiteral("stream part")) });

        // The provider setting counts at the moment a task starts. Switching it between the two
        // calls sends the clip to the international server and the session to the mainland one.
        m_settings->setProvider(Provider::qwenCloudIntl);
        const auto clip = run(m_stt->transcribe(wav(6445)));
        m_settings->setProvider(Provider::bailian);
        m_stt->startStreaming();
        QTRY_VERIFY_WITH_TIMEOUT(m_stt->isConnected(), LongWait);
        QTRY_COMPARE_WITH_TIMEOUT(m_interim, QStringList { "clip marker" }, LongWait);
        const auto stop = run(m_stt->stopStreaming());
        QTRY_COMPARE_WITH_TIMEOUT(m_mainland->receivedOfType(Commit).size(), 1, LongWait);

        // The clock has not moved in this test, so the clip has not yet sent its update and the
        // stop has not sent its finish. The cancel must wake both callers without waiting for
        // those timers.
        m_stt->cancelStreaming();
        QTRY_VERIFY_WITH_TIMEOUT(clip->finished && stop->finished, LongWait);
        QCOMPARE(clip->value, QStringLiteral("clip part"));
        QCOMPARE(stop->value->text, QStringLiteral("stream part"));
        QCOMPARE(stop->value->end, StreamEnd::cancelled);
        QTRY_VERIFY_WITH_TIMEOUT(
            !m_mainland->isClientConnected() && !m_international->isClientConnected(), LongWait);
    }

    // A clip still running when a streaming session starts: each keeps its own socket, text
    // and caller; the clip's confirmation does not release the session's held chunks.
    void aClipAndAStreamingSessionStayApart()
    {
        // The clip goes to the international region, the session to the mainland one, so each
        // server's script speaks to one of them.
        m_settings->setQwenCloudIntlApiKey(QStringLiteral("sk-intl"));
        m_international->setOnConnect({ created() });
        m_international->replyTo(Update, { updated() });
        m_international->replyTo(Commit, { completed(QStringLiteral("clip")) });
        m_international->replyTo(Finish, { finished() });
        // The mainland server greets but has no reply to the update. The test sends that
        // confirmation itself, after the clip's own has been seen.
        m_mainland->setOnConnect({ created() });
        m_mainland->replyTo(Commit, { completed(QStringLiteral("stream")) });
        m_mainland->replyTo(Finish, { finished() });

        m_settings->setProvider(Provider::qwenCloudIntl);
        const auto clip = run(m_stt->transcribe(wav(6445)));
        m_settings->setProvider(Provider::bailian);
        m_stt->startStreaming();
        m_stt->sendChunk("c1");
        QTRY_COMPARE_WITH_TIMEOUT(m_mainland->receivedOfType(Update).size(), 1, LongWait);
        QTRY_VERIFY_WITH_TIMEOUT(m_international->isClientConnected(), LongWait);

        // The clip's update is confirmed; the session still waits for its own confirmation.
        m_clock->advance(AliyunSTTProvider::ClipUpdateDelayMs);
        // The mainland server has not confirmed anything yet, so this line can only come from the
        // clip's session.
        QTRY_VERIFY_WITH_TIMEOUT(
            m_log->lines().contains(QStringLiteral("[AliyunSTT] session.updated")), LongWait);
        QVERIFY(!m_stt->isConnected());
        QVERIFY(m_mainland->receivedOfType(Append).isEmpty());
        m_mainland->sendJson(frame("session.updated"));
        QTRY_COMPARE_WITH_TIMEOUT(appends(*m_mainland), QList<QByteArray> { "c1" }, LongWait);

        const auto stop = run(m_stt->stopStreaming());
        QTRY_COMPARE_WITH_TIMEOUT(m_mainland->receivedOfType(Commit).size(), 1, LongWait);
        m_clock->advance(AliyunSTTProvider::FinishDelayMs);
        QTRY_VERIFY_WITH_TIMEOUT(stop->finished, LongWait);
        QCOMPARE(stop->value->text, QStringLiteral("stream"));
        // Both tasks run on the same clock, so the clip has moved on as well, but not far enough
        // to be done.
        QVERIFY(!clip->finished);

        // One step long enough for the clip's remaining blocks, its commit and its finish.
        m_clock->advance(1000);
        QTRY_VERIFY_WITH_TIMEOUT(clip->finished, LongWait);
        QCOMPARE(clip->value, QStringLiteral("clip"));
        QCOMPARE(m_mainland->receivedOfType(Finish).size(), 1);
        QCOMPARE(m_international->receivedOfType(Finish).size(), 1);
        QCOMPARE(appends(*m_mainland), QList<QByteArray> { "c1" });
        // The three blocks of a 6445-byte clip. Together with the counts around it, this shows
        // that no frame of one task went out on the other's socket.
        QCOMPARE(appends(*m_international).size(), 3);
        QCOMPARE(m_international->receivedOfType(Update).size(), 1);
    }

    // A session that ends within 100 ms of its commit, followed at once by a new session:
    // the delayed finish must not end the new one.
    void theDelayedFinishReachesOnlyTheCommittedSocket()
    {
        greetAndConfirm(*m_mainland);
        // The service answers the commit with the end of the session, so the first caller returns
        // while the clock stands still. The finish that belongs to that commit has not fallen due
        // yet.
        m_mainland->replyTo(Commit, { finished(QStringLiteral("one")) }, true);
        m_stt->startStreaming();
        QTRY_VERIFY_WITH_TIMEOUT(m_stt->isConnected(), LongWait);
        const auto first = run(m_stt->stopStreaming());
        QTRY_VERIFY_WITH_TIMEOUT(first->finished, LongWait);
        QCOMPARE(first->value->text, QStringLiteral("one"));

        m_mainland->replyTo(Commit, { completed(QStringLiteral("two")) });
        m_mainland->replyTo(Finish, { finished() });
        m_stt->startStreaming();
        QTRY_VERIFY_WITH_TIMEOUT(m_stt->isConnected(), LongWait);
        // The first session's finish falls due here, while the second session is connected and
        // still recording. Sent to whichever socket is current, it would end the wrong session.
        m_clock->advance(AliyunSTTProvider::FinishDelayMs);
        const auto second = run(m_stt->stopStreaming());
        // The server's record covers both connections, so the two commits are one from each
        // session.
        QTRY_COMPARE_WITH_TIMEOUT(m_mainland->receivedOfType(Commit).size(), 2, LongWait);
        // Neither the old finish nor the new one may have arrived: the first has lost its socket
        // and the second is still waiting for the clock.
        QVERIFY(m_mainland->receivedOfType(Finish).isEmpty());
        m_clock->advance(AliyunSTTProvider::FinishDelayMs);
        QTRY_VERIFY_WITH_TIMEOUT(second->finished, LongWait);
        QCOMPARE(second->value->text, QStringLiteral("two"));
        QCOMPARE(m_mainland->receivedOfType(Finish).size(), 1);
    }

    // A new session while the previous one still waits for its final text: both callers get
    // their own text.
    void aNewSessionDoesNotOrphanAFinishingOne()
    {
        greetAndConfirm(*m_mainland);
        m_mainland->replyTo(Commit, { completed(QStringLiteral("first")) }, true);
        m_mainland->replyTo(Finish, { finished(QStringLiteral("first, final")) }, true);
        m_stt->startStreaming();
        QTRY_VERIFY_WITH_TIMEOUT(m_stt->isConnected(), LongWait);
        const auto first = run(m_stt->stopStreaming());
        QTRY_COMPARE_WITH_TIMEOUT(m_mainland->receivedOfType(Commit).size(), 1, LongWait);

        // During a recording a second start is ignored, but here the first session has been
        // stopped and only its text is outstanding. A start must then open a connection of its
        // own.
        m_stt->startStreaming();
        QTRY_COMPARE_WITH_TIMEOUT(m_mainland->connectionCount(), 2, LongWait);
        QTRY_VERIFY_WITH_TIMEOUT(m_stt->isConnected(), LongWait);
        // The first session's finish and its answer still end the first caller.
        m_clock->advance(AliyunSTTProvider::FinishDelayMs);
        QTRY_VERIFY_WITH_TIMEOUT(first->finished, LongWait);
        QCOMPARE(first->value->text, QStringLiteral("first, final"));
        QCOMPARE(first->value->end, StreamEnd::finished);
        // The end of the first session must leave the second as it was, both streaming and
        // confirmed. The single finish below is the first session's.
        QVERIFY(m_stt->isStreaming());
        QVERIFY(m_stt->isConnected());
        QCOMPARE(m_mainland->receivedOfType(Finish).size(), 1);
    }

    // Esc on a new recording while the previous one waits for its final text: the new session
    // ends, and the previous caller still gets its whole text.
    void cancellingTheRecordingSessionSparesAFinishingOne()
    {
        greetAndConfirm(*m_mainland);
        m_mainland->replyTo(Commit, { completed(QStringLiteral("first")) }, true);
        m_mainland->replyTo(Finish, { finished(QStringLiteral("first, final")) }, true);
        m_stt->startStreaming();
        QTRY_VERIFY_WITH_TIMEOUT(m_stt->isConnected(), LongWait);
        const auto first = run(m_stt->stopStreaming());
        QTRY_COMPARE_WITH_TIMEOUT(m_mainland->receivedOfType(Commit).size(), 1, LongWait);
        m_stt->startStreaming();
        QTRY_COMPARE_WITH_TIMEOUT(m_mainland->connectionCount(), 2, LongWait);
        QTRY_VERIFY_WITH_TIMEOUT(m_stt->isConnected(), LongWait);

        // Ends only the session that is recording. cancelStreaming() would also end the first
        // stop, as aCancelResumesEachCallerWithItsOwnText shows.
        m_stt->cancelRecordingStream();
        QVERIFY(!m_stt->isStreaming());
        m_clock->advance(AliyunSTTProvider::FinishDelayMs);
        QTRY_VERIFY_WITH_TIMEOUT(first->finished, LongWait);
        QCOMPARE(first->value->text, QStringLiteral("first, final"));
        QCOMPARE(first->value->end, StreamEnd::finished);
        QTRY_VERIFY_WITH_TIMEOUT(!m_mainland->isClientConnected(), LongWait);
        // One commit and one finish, both from the first session. The cancelled one is closed
        // without either.
        QCOMPARE(m_mainland->receivedOfType(Commit).size(), 1);
        QCOMPARE(m_mainland->receivedOfType(Finish).size(), 1);
    }

    void aSessionAwaitingItsConfirmationKeepsItsOwnAudio_data()
    {
        QTest::addColumn<bool>("nextStarts"); // the next recording starts a session of its own
        QTest::addRow("the next recording starts at once") << true;
        // (Esc on it, or its failed microphone, with no session of its own: the router.)
        QTest::addRow("the next recording's session is cancelled") << false;
    }
    void aSessionAwaitingItsConfirmationKeepsItsOwnAudio()
    {
        // A is stopped (the user confirmed it) while the service has not yet confirmed its
        // session. Whatever the next recording does meanwhile, A's session carries A's audio
        // alone and A's caller gets the whole text of it; B gets a session of its own.
        QFETCH(bool, nextStarts);
        FakeRealtimeSpeechServer speech;
        QVERIFY(speech.isListening());
        // The server returns the audio it received as the transcript, so the text shows directly
        // which chunks each session carried.
        speech.setStreamingScript({ .echoAudio = true });
        // Holds back the confirmations until releaseConfirmations(), so that one or both sessions
        // can be brought into the waiting state first.
        speech.setHoldConfirmations(true);
        AliyunSTTProvider stt(*m_settings, {}, *m_clock, { speech.endpoint(), speech.endpoint() });
        stt.startStreaming();
        QTRY_COMPARE_WITH_TIMEOUT(speech.heldConfirmationCount(), 1, LongWait);
        stt.sendChunk("A1 ");
        stt.sendChunk("A2 ");
        const auto first = run(stt.stopStreaming());
        if (nextStarts) {
            stt.startStreaming();
            QVERIFY(stt.isStreaming());
            stt.sendChunk("B1 ");
            QTRY_COMPARE_WITH_TIMEOUT(speech.heldConfirmationCount(), 2, LongWait);
        } else {
            // There is no second connection to wait for in this case. Instead the test waits until
            // the stop has begun to poll, so that the cancel comes while A is stopped but not yet
            // confirmed.
            QTRY_COMPARE_WITH_TIMEOUT(
                m_clock->msUntilNext(), qint64(AliyunSTTProvider::ConfirmationPollMs), LongWait);
            stt.cancelRecordingStream();
        }

        speech.releaseConfirmations();
        // The held chunks go out with the confirmation itself, before the clock moves. The commit
        // follows only when the stop looks again at its next poll, hence the step below.
        QTRY_COMPARE_WITH_TIMEOUT(speech.sessions().value(0).audio, QByteArray("A1 A2 "), LongWait);
        m_clock->advance(AliyunSTTProvider::ConfirmationPollMs);
        QTRY_VERIFY_WITH_TIMEOUT(speech.sessions().value(0).committed, LongWait);
        m_clock->advance(AliyunSTTProvider::FinishDelayMs);
        QTRY_VERIFY_WITH_TIMEOUT(first->finished, LongWait);
        QCOMPARE(first->value->text, QStringLiteral("A1 A2 "));
        QCOMPARE(first->value->end, StreamEnd::finished);
        if (!nextStarts)
            return;

        // B's chunk was held in the same way and must reach the second session alone, which is
        // still recording while A has already finished.
        QTRY_COMPARE_WITH_TIMEOUT(speech.sessions().value(1).audio, QByteArray("B1 "), LongWait);
        QVERIFY(stt.isStreaming());
        stt.sendChunk("B2 ");
        const auto second = run(stt.stopStreaming());
        QTRY_VERIFY_WITH_TIMEOUT(speech.sessions().value(1).committed, LongWait);
        m_clock->advance(AliyunSTTProvider::FinishDelayMs);
        QTRY_VERIFY_WITH_TIMEOUT(second->finished, LongWait);
        QCOMPARE(second->value->text, QStringLiteral("B1 B2 "));
        QCOMPARE(speech.sessions().size(), 2);
        // A's audio is compared once more at the end, since B2 and B's commit came after the first
        // check and must not have changed it.
        QCOMPARE(speech.sessions()[0].audio, QByteArray("A1 A2 "));
    }

private:
    // Members are destroyed from last to first, so the provider would go before the things it
    // refers to even without cleanup(). Keep each member below the ones it is built from.
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<VirtualClock> m_serverClock;
    std::unique_ptr<LoopbackWebSocketServer> m_mainland;
    std::unique_ptr<LoopbackWebSocketServer> m_international;
    std::unique_ptr<MemoryUserDefaults> m_defaults;
    std::unique_ptr<MemorySecretStore> m_secrets;
    std::unique_ptr<SettingsStore> m_settings;
    QString m_speechKey;
    std::unique_ptr<LogCapture> m_log;
    QStringList m_interim;
    std::unique_ptr<AliyunSTTProvider> m_stt;
};

// Supplies a core application without a GUI. That gives the sockets and coroutines the event loop
// they need and lets the tests run without a display.
QTEST_GUILESS_MAIN(tst_AliyunSTTProvider)
#include "tst_AliyunSTTProvider.moc"
