/*
 * Runs OpenRouterProvider against a loopback HTTP server and checks both ends: the request that
 * arrives, and the chunks, result, error and log lines that come back. Each test sets a canned
 * reply, builds a provider with client(), and starts one operation through run(); the model list
 * tests call the static fetchModels() with a key and URL instead. The fixture with settings,
 * server and log is renewed for every test, and logs are cleared just before the step whose lines
 * are compared.
 */
#include "Services/LLM/EventStream.h"
#include "Services/LLM/OpenRouterProvider.h"
#include "Services/LLMError.h"

#include "ProviderFixture.h"
#include "TaskOutcome.h"
#include "TestSupport.h"

#include <QElapsedTimer>
#include <QTest>

using Reply = LoopbackHttpServer::Reply;
using ModelInfo = OpenRouterProvider::ModelInfo;

namespace {

const QString ChatPath = QStringLiteral("/api/v1/chat/completions");
const QString ModelsPath = QStringLiteral("/api/v1/models");
// Long enough for fetchModels(), which sends nothing for a key of fewer than 10 characters.
const QString Key = QStringLiteral("sk-or-v1-0123456789abcdef");

// Builds one entry of the model list. An undefined name leaves the member out altogether, and the
// modalities are plain JSON values so that a test can pass a list with wrong types in it.
QJsonObject model(
    const QString &id, const QJsonValue &name, const QJsonValue &input, const QJsonValue &output)
{
    QJsonObject object { { "id", id }, { "context_length", 1000 } };
    if (!name.isUndefined())
        object.insert("name", name);
    object.insert(
        "architecture", QJsonObject { { "input_modalities", input }, { "output_modalities", output } });
    return object;
}

} // namespace

class tst_OpenRouterProvider : public QObject
{
    Q_OBJECT

private:
    // Created in init() and dropped in cleanup(). Providers are locals of the test functions, so
    // they are gone before the settings and server they were given.
    std::unique_ptr<ProviderFixture> f;

    // Points the provider at the loopback server instead of the default URLs. The time-out may be
    // a fraction, as in the 0.3 s of the stall test.
    std::unique_ptr<OpenRouterProvider> client(double timeoutSeconds = 60)
    {
        return std::make_unique<OpenRouterProvider>(
            *f->settings, f->server.url(ChatPath), f->server.url(ModelsPath), timeoutSeconds);
    }

    // An assistant turn in the history, another model for the image, and a clip of audio.
    Run run(OpenRouterProvider &provider, Op op, CancelToken token = {},
        std::function<void(const QString &)> also = {})
    {
        // One set of inputs serves all operations, so the switch in requestShape() can spell out
        // the messages expected from each.
        OpInputs in;
        in.messages = { { ChatMessage::Role::system, QStringLiteral("Be brief.") },
            { ChatMessage::Role::assistant, QStringLiteral("ok") },
            { ChatMessage::Role::user, QStringLiteral("hi") } };
        in.imageModel = QStringLiteral("other/model");
        in.audio = wav();
        return runOp(provider, op, in, std::move(token), std::move(also));
    }

    // A 2 s clip of 16 kHz mono 16-bit audio with its 44-byte header.
    static QByteArray wav()
    {
        // 2 s x 16,000 samples x 2 bytes = 64,000 bytes, plus 44 for the header.
        QByteArray data(64'044, '\0');
        data.replace(0, 4, "RIFF");
        // Varying bytes make a shifted or cut clip show up in the comparison after base64. The
        // product is cut to 8 bits: the first one, 44 x 7 = 308, becomes 52.
        for (qsizetype i = 44; i < data.size(); ++i)
            data[i] = char(i * 7);
        return data;
    }

    // Shared by the tests that must hold for every operation listed here; a new operation is added
    // in this place and in the switch of requestShape().
    static void addOperationRows()
    {
        addOpRows({ Op::chat, Op::chatStream, Op::chatWithImage, Op::chatStreamWithImages,
            Op::processAudioStream });
    }

private Q_SLOTS:
    // A request of this test ends at its time-out.
    void cleanupTestCase() { TestSupport::releaseNetworkManager(); }
    // Gives every test a valid key and model; tests of other keys overwrite the setting before
    // they run an operation.
    void init()
    {
        f = std::make_unique<ProviderFixture>();
        f->settings->setOpenRouterApiKey(Key);
        f->settings->setOpenRouterModel(QStringLiteral("google/gemini-2.5-flash"));
    }
    void cleanup() { f.reset(); }

    void defaults()
    {
        QCOMPARE(OpenRouterProvider::defaultBaseURL(), QUrl("https://openrouter.ai/api/v1/chat/completions"));
        QCOMPARE(OpenRouterProvider::defaultModelsURL(), QUrl("https://openrouter.ai/api/v1/models"));
    }

    void missingKeyFailsBeforeAnything_data() { addOperationRows(); }
    void missingKeyFailsBeforeAnything()
    {
        QFETCH(int, op);
        f->settings->setOpenRouterApiKey(QString());
        // Clears what the setup may have logged, so the empty log below speaks for the operation
        // alone.
        f->clearLogs();
        auto provider = client();
        const Run result = run(*provider, Op(op));
        QVERIFY(result.outcome.error);
        QCOMPARE(*result.outcome.error, LLMError::invalidApiKey());
        // The key is checked before any connection is made: the server sees nothing, and no log
        // line announces a request.
        QCOMPARE(f->server.requestCount(), 0);
        QCOMPARE(f->logs(), QStringList());
    }

    void requestShape_data() { addOperationRows(); }
    void requestShape()
    {
        QFETCH(int, op);
        // A stream holding just the end marker is a complete, empty answer, so every operation
        // succeeds and the test can look at the request.
        f->server.setReply(ChatPath, Sse::body("data: [DONE]\n"));
        auto provider = client();
        QVERIFY(!run(*provider, Op(op)).outcome.error);

        QCOMPARE(f->server.requestCount(), 1);
        const auto request = f->server.lastRequest();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, ChatPath);
        // Compared as a set, so an extra header fails the test just like a missing one.
        QCOMPARE(clientHeaderNames(request), (QSet<QByteArray> { "authorization", "content-type" }));
        QCOMPARE(request.header("Authorization"), "Bearer " + Key.toUtf8());
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        const QJsonObject body = request.json();
        QCOMPARE(keysOf(body), (QSet<QString> { "model", "messages", "stream" }));
        // Streaming is asked for even by chat and chatWithImage, which have no streaming in their
        // name.
        QCOMPARE(body.value("stream"), QJsonValue(true));
        // One model setting for everything; the model given to chatWithImage is not used.
        QCOMPARE(body.value("model").toString(), QStringLiteral("google/gemini-2.5-flash"));

        const QJsonArray messages = body.value("messages").toArray();
        switch (Op(op)) {
        case Op::chat:
        case Op::chatStream:
            QCOMPARE(messages,
                (QJsonArray { QJsonObject { { "role", "system" }, { "content", "Be brief." } },
                    QJsonObject { { "role", "assistant" }, { "content", "ok" } },
                    QJsonObject { { "role", "user" }, { "content", "hi" } } }));
            break;
        // The image comes before the prompt here, while chatStreamWithImages puts the label before
        // its image. The arrays are compared in order, so swapping the parts fails.
        case Op::chatWithImage:
            QCOMPARE(messages,
                (QJsonArray { QJsonObject { { "role", "user" },
                    { "content",
                        QJsonArray { ContentParts::jpegImage("img"),
                            ContentParts::text(QStringLiteral("Read it")) } } } }));
            break;
        case Op::chatStreamWithImages:
            // The system message is sent even when its text is empty.
            QCOMPARE(messages,
                (QJsonArray { QJsonObject { { "role", "system" }, { "content", "" } },
                    QJsonObject { { "role", "user" },
                        { "content",
                            QJsonArray { ContentParts::text(QStringLiteral("Label")),
                                ContentParts::jpegImage("j") } } } }));
            break;
        // Checked piece by piece rather than as one object, because the clip is compared after
        // decoding.
        case Op::processAudioStream: {
            QCOMPARE(messages.size(), 2);
            QCOMPARE(
                messages[0].toObject(), (QJsonObject { { "role", "system" }, { "content", "Transcribe." } }));
            QCOMPARE(messages[1]["role"].toString(), QStringLiteral("user"));
            const QJsonArray content = messages[1]["content"].toArray();
            QCOMPARE(content.size(), 1);
            QCOMPARE(keysOf(content[0].toObject()), (QSet<QString> { "type", "input_audio" }));
            QCOMPARE(content[0]["type"].toString(), QStringLiteral("input_audio"));
            QCOMPARE(content[0]["input_audio"]["format"].toString(), QStringLiteral("wav"));
            const QString data = content[0]["input_audio"]["data"].toString();
            // Needed besides the decoding below: fromBase64() skips characters outside its
            // alphabet by default, so line breaks in the data would go unnoticed there.
            QVERIFY(!data.contains(QLatin1Char('\n')));
            QCOMPARE(QByteArray::fromBase64(data.toLatin1()), wav());
            break;
        }
        }
    }

    void keyNeverCarriesLineBreaksIntoTheHeader()
    {
        // CR and LF are dropped and the rest is joined, so the text after them stays part of the
        // key's value and does not become a header of its own.
        f->settings->setOpenRouterApiKey(QStringLiteral("sk-or\r\nX-Injected: 1"));
        f->server.setReply(ChatPath, Sse::body("data: [DONE]\n"));
        auto provider = client();
        QVERIFY(!run(*provider, Op::chat).outcome.error);
        const auto request = f->server.lastRequest();
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer sk-orX-Injected: 1"));
        QVERIFY(!request.hasHeader("X-Injected"));
    }

    void readsStream_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("chunks");
        // B has no blank after the colon, the next line is a comment, and D follows the end
        // marker, so just A and C arrive.
        QTest::addRow("the six-line stream") << (Sse::delta("A") + Sse::delta("B", "data:")
            + ": OPENROUTER PROCESSING\n" + Sse::delta("C") + "data: [DONE]\n" + Sse::delta("D"))
                                             << QStringList { "A", "C" };
        // Null and a missing choice give no chunk, but an empty string does: the list holds one
        // empty entry, not none.
        QTest::addRow("null content and empty choices are skipped; empty content is a chunk")
            << (QByteArray(R"(data: {"choices":[{"delta":{"content":null}}]})") + "\n"
                   + R"(data: {"choices":[]})"
                     "\n"
                   + Sse::delta(""))
            << QStringList { "" };
        // The marker has to match exactly. With the trailing blank it is one more line to skip,
        // and reading goes on to A.
        QTest::addRow("DONE with a trailing blank does not end the stream")
            << ("data: [DONE] \n" + Sse::delta("A")) << QStringList { "A" };
        // A 200 answer without any data line is no error; it ends as an empty result.
        QTest::addRow("plain JSON body") << QByteArray(R"({"id":"x","choices":[]})") << QStringList {};
        // chopped(1) takes off the LF that Sse::delta() ends with, so that CRLF can be put in its
        // place.
        QTest::addRow("CRLF line ends")
            << (Sse::delta("A").chopped(1) + "\r\n" + Sse::delta("B").chopped(1) + "\r\n")
            << QStringList { "A", "B" };
    }
    void readsStream()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, chunks);
        f->server.setReply(ChatPath, Sse::body(body));
        auto provider = client();
        const Run result = run(*provider, Op::chatStream);
        QVERIFY(!result.outcome.error);
        QCOMPARE(result.chunks, chunks);
        // The final value is the chunks joined in order, so the callback and the result must
        // agree.
        QCOMPARE(*result.outcome.value, chunks.join(QString()));
    }

    void statusTable_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<Error>("error");
        QTest::addColumn<QString>("logged"); // the lines below the heading
        const QByteArray json = R"({"error":{"message":"No auth credentials found","code":401}})";
        const QString body = QStringLiteral("[OpenRouter]   ") + QString::fromUtf8(json);
        // 401 and 403 both mean a bad key. The server's text does not reach the error, only the
        // log.
        QTest::addRow("401") << 401 << json << LLMError::invalidApiKey() << body;
        QTest::addRow("403") << 403 << json << LLMError::invalidApiKey() << body;
        QTest::addRow("429") << 429 << QByteArray("slow down") << LLMError::rateLimited()
                             << QStringLiteral("[OpenRouter]   slow down");
        QTest::addRow("400: the body is the text")
            << 400 << QByteArray(R"({"error":{"message":"bad model"}})")
            << LLMError::serverError(400, QStringLiteral(R"({"error":{"message":"bad model"}})"))
            << QStringLiteral("[OpenRouter]   {\"error\":{\"message\":\"bad model\"}}");
        // The error text is trimmed, the log is not: the five blanks after the tag are three of
        // indent and two from the body. The closing line break adds no empty log line.
        QTest::addRow("500: the body, trimmed")
            << 500 << ("  " + json + "\n") << LLMError::serverError(500, QString::fromUtf8(json))
            << QStringLiteral("[OpenRouter]     ") + QString::fromUtf8(json);
        // The CRLF becomes a plain LF in the error, and in the log each line gets its own tag.
        QTest::addRow("502: lines joined with LF")
            << 502 << QByteArray("a\r\nb") << LLMError::serverError(502, QStringLiteral("a\nb"))
            << QStringLiteral("[OpenRouter]   a\n[OpenRouter]   b");
        // Every line of the page gets the tag, so none can pass for a log line of the program. The
        // escape byte is written out as the characters \x1b in the log, while the error keeps the
        // raw byte.
        QTest::addRow("a page that forges lines")
            << 503 << QByteArray("<p>down</p>\n[App] Quitting\nError response body:\x1b[2J")
            << LLMError::serverError(
                   503, QStringLiteral("<p>down</p>\n[App] Quitting\nError response body:\x1b[2J"))
            << QStringLiteral("[OpenRouter]   <p>down</p>\n[OpenRouter]   [App] Quitting\n"
                              "[OpenRouter]   Error response body:\\x1b[2J");
    }
    void statusTable()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(Error, error);
        QFETCH(QString, logged);
        f->server.setReply(ChatPath, Reply::text(status, body));
        auto provider = client();
        f->clearLogs();
        const Run result = run(*provider, Op::chatStream);
        QVERIFY(result.outcome.error);
        QCOMPARE(*result.outcome.error, error);
        // The server's text keeps its lines, each behind the tag and indented.
        QCOMPARE(f->logs().last(), QStringLiteral("[OpenRouter] Error response body:\n") + logged);
    }

    // An error page that never ends (or is huge) is read only up to a bound: the error comes
    // at once, not when the time-out finally strikes.
    void anEndlessErrorBodyIsReadUpToABound()
    {
        // 8 x 16 KiB = 131,072 bytes. ErrorBodyBound must not be larger, or the reader would wait
        // for bytes that never come.
        QList<LoopbackHttpServer::Chunk> chunks;
        for (int i = 0; i < 8; ++i)
            chunks.append({ QByteArray(16 * 1024, 'e'), 0 });
        Reply reply = Reply::stream(chunks, "text/html");
        reply.status = 500;
        // With chunked framing and a stall the end of the body is never announced, so nothing but
        // the bound can finish the reading early.
        reply.framing = LoopbackHttpServer::Framing::Chunked;
        reply.ending = LoopbackHttpServer::Ending::Stall;
        f->server.setReply(ChatPath, reply);
        // The time-out of 600 s lies far above the 60 s checked below, so a provider that waited
        // for it would fail the test.
        auto provider = client(600);
        QElapsedTimer timer;
        timer.start();
        const Run result = run(*provider, Op::chatStream);
        QVERIFY(timer.elapsed() < 60'000);
        QVERIFY(result.outcome.error);
        // The text is cut to exactly the bound; each "e" is one byte, so bytes and characters
        // count the same.
        QCOMPARE(*result.outcome.error,
            LLMError::serverError(500, QString(EventStream::ErrorBodyBound, QLatin1Char('e'))));
    }

    void logLinesShowOnlyTheKeyPrefix()
    {
        f->settings->setOpenRouterApiKey(QStringLiteral("0123456789abcdef"));
        f->server.setReply(ChatPath, Sse::body(Sse::delta("A")));
        auto provider = client();
        f->clearLogs();
        QVERIFY(!run(*provider, Op::chat).outcome.error);
        // The whole list is compared, which fixes the order of the lines and rules out others. Of
        // the 16 characters of the key, the first 8 are shown.
        QCOMPARE(f->logs(),
            (QStringList {
                QStringLiteral("[OpenRouter] model=google/gemini-2.5-flash, stream=true"),
                QStringLiteral("[OpenRouter] Request: ") + f->server.url(ChatPath).toString()
                    + QStringLiteral(", key=01234567..."),
                QStringLiteral("[OpenRouter] Response status: 200"),
            }));
    }

    void dropAfterTwoChunksKeepsThemAndThrowsTheTransportError()
    {
        Reply reply
            = Reply::stream({ { Sse::delta("A"), 0 }, { Sse::delta("B"), 20 }, { QByteArray(), 50 } });
        // The connection breaks off without an end marker. What arrived before stays delivered,
        // and the error keeps its transport domain instead of turning into an LLMError.
        reply.ending = LoopbackHttpServer::Ending::Drop;
        f->server.setReply(ChatPath, reply);
        auto provider = client();
        const Run result = run(*provider, Op::processAudioStream);
        QCOMPARE(result.chunks, (QStringList { "A", "B" }));
        QVERIFY(result.outcome.error);
        QCOMPARE(result.outcome.error->domain(), Error::Domain::Transport);
    }

    void cancelMidStreamEndsWithCancellation()
    {
        Reply reply = Reply::stream({ { Sse::delta("A"), 0 } });
        // The server sends A and then goes silent, so apart from the 60 s time-out only the
        // cancellation can end the run.
        reply.ending = LoopbackHttpServer::Ending::Stall;
        f->server.setReply(ChatPath, reply);
        auto provider = client();
        CancelToken token;
        // The callback cancels its own copy of the token from inside the first chunk. This works
        // because copies share one state.
        const Run result
            = run(*provider, Op::chatStream, token, [token](const QString &) { token.cancel(); });
        QCOMPARE(result.chunks, QStringList { "A" });
        QVERIFY(result.outcome.error);
        // This is the general cancellation. LLMError::cancelled() would not pass, since
        // isCancelled() is false for it.
        QVERIFY(result.outcome.error->isCancelled());
    }

    void stalledServerEndsWithTheTimeout()
    {
        f->server.setReply(ChatPath, Reply::stall());
        auto provider = client(0.3);
        const Run result = run(*provider, Op::chat);
        QVERIFY(result.outcome.error);
        // The time-out arrives as a transport error; LLMError::is() with Code::timeout does not
        // match it.
        QVERIFY(result.outcome.error->isTransport(TransportCode::TimedOut));
    }

    void fetchModelsKeyLength_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("requests");
        // The two rows sit on either side of the limit: 9 characters are too few, 10 are enough.
        QTest::addRow("9 characters: no request") << QStringLiteral("123456789") << 0;
        QTest::addRow("10 characters: sent") << QStringLiteral("1234567890") << 1;
    }
    void fetchModelsKeyLength()
    {
        QFETCH(QString, key);
        QFETCH(int, requests);
        f->server.setReply(ModelsPath, Reply::json(200, R"({"data":[]})"));
        f->clearLogs();
        const auto outcome = outcomeOf(OpenRouterProvider::fetchModels(key, f->server.url(ModelsPath)));
        // Comparing the optional itself also proves that the call returned a value. A key that is
        // too short gives an empty list, not an error.
        QCOMPARE(outcome.value, std::optional<QList<ModelInfo>>(QList<ModelInfo> {}));
        QCOMPARE(f->server.requestCount(), requests);
        if (requests) {
            const auto request = f->server.lastRequest();
            QCOMPARE(request.method, QByteArray("GET"));
            QCOMPARE(clientHeaderNames(request), QSet<QByteArray> { "authorization" });
            QCOMPARE(request.header("Authorization"), "Bearer " + key.toUtf8());
            QVERIFY(request.body.isEmpty());
        } else {
            // Without a request there is nothing to report, not even a count of zero models.
            QCOMPARE(f->logs(), QStringList());
        }
    }

    void fetchModelsFilter()
    {
        const QJsonArray audioIn { "text", "audio" };
        const QJsonArray textOut { "text" };
        // A model is kept if its input list has "audio", its output list has "text" and it has a
        // name. The match is case-sensitive, so "Audio" fails; a list with a number in it does not
        // count, even though "audio" is there too. Further output kinds do no harm, as f/keep-too
        // shows.
        QJsonArray data {
            model("a/keep", "Keep", audioIn, textOut),
            model("b/capital", "Capital", QJsonArray { "Audio" }, textOut),
            model("c/audio-out", "Audio out", audioIn, QJsonArray { "audio" }),
            model("d/no-name", QJsonValue::Undefined, audioIn, textOut),
            model("e/mixed-list", "Mixed", QJsonArray { "audio", 3 }, textOut),
            model("f/keep-too", "Keep too", QJsonArray { "audio" }, QJsonArray { "image", "text" }),
            model("a/keep", "Keep", audioIn, textOut), // duplicates stay
        };
        // An object without the architecture member drops out by itself and leaves the other
        // models alone.
        QJsonObject noArchitecture { { "id", "g" }, { "name", "G" } };
        data.append(noArchitecture);
        f->server.setReply(
            ModelsPath, Reply::json(200, QJsonDocument(QJsonObject { { "data", data } }).toJson()));
        f->clearLogs();
        const auto outcome = outcomeOf(OpenRouterProvider::fetchModels(Key, f->server.url(ModelsPath)));
        QVERIFY(!outcome.error);
        // The order of the answer is kept, and a/keep appears twice because it was listed twice.
        QCOMPARE(*outcome.value,
            (QList<ModelInfo> { { "a/keep", "Keep" }, { "f/keep-too", "Keep too" }, { "a/keep", "Keep" } }));
        // The first number counts entries before the filter, seven from the list plus the one
        // appended; the second counts what is left.
        QCOMPARE(f->logs(),
            (QStringList {
                "[OpenRouter] Total models returned: 8", "[OpenRouter] Audio-capable models found: 3" }));
    }

    // The form of the body decides, not the status: JSON of the wrong shape gives an empty list
    // and a log line, while a body that is not JSON throws a decoding error.
    void fetchModelsAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("throws");
        // One entry that is not an object spoils the whole answer, although the model before it
        // would pass the filter.
        QTest::addRow("a string among the models")
            << 200
            << QByteArray(
                   R"({"data":[{"id":"a","name":"A","architecture":{"input_modalities":["audio"],"output_modalities":["text"]}},"x"]})")
            << false;
        QTest::addRow("401 with a JSON error")
            << 401 << QByteArray(R"({"error":{"message":"No auth","code":401}})") << false;
        QTest::addRow("400 with a JSON error")
            << 400 << QByteArray(R"({"error":{"message":"bad","code":400}})") << false;
        // An object in place of the list counts as the wrong shape, not as a list without models.
        QTest::addRow("data is not a list") << 200 << QByteArray(R"({"data":{}})") << false;
        QTest::addRow("502 with an HTML page")
            << 502 << QByteArray("<html><body>Bad gateway</body></html>") << true;
        // No bytes at all is not valid JSON, so this throws even with status 200.
        QTest::addRow("empty body") << 200 << QByteArray() << true;
    }
    void fetchModelsAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, throws);
        f->server.setReply(ModelsPath, Reply::text(status, body));
        f->clearLogs();
        const auto outcome = outcomeOf(OpenRouterProvider::fetchModels(Key, f->server.url(ModelsPath)));
        if (throws) {
            QVERIFY(outcome.error);
            QCOMPARE(outcome.error->domain(), Error::Domain::Decoding);
            // The caller gets the error itself, so no line about a failed parse is logged in this
            // case.
            QCOMPARE(f->logs(), QStringList());
        } else {
            QCOMPARE(outcome.value, std::optional<QList<ModelInfo>>(QList<ModelInfo> {}));
            QCOMPARE(f->logs(), QStringList { "[OpenRouter] Failed to parse models response" });
        }
    }

    void fetchModelsManyModels()
    {
        QJsonArray data;
        QList<ModelInfo> expected;
        for (int i = 0; i < 300; ++i) {
            // True for 3, 28, 53 and so on up to 278: one in every 25, so 300 / 25 = 12 models.
            const bool audio = i % 25 == 3;
            const QString id = QStringLiteral("vendor/model-%1").arg(i);
            // The name is the id in capitals, so a mix-up of the two fields would show.
            data.append(model(id, id.toUpper(),
                audio ? QJsonArray { "text", "audio" } : QJsonArray { "text" }, QJsonArray { "text" }));
            if (audio)
                expected.append({ id, id.toUpper() });
        }
        f->server.setReply(
            ModelsPath, Reply::json(200, QJsonDocument(QJsonObject { { "data", data } }).toJson()));
        f->clearLogs();
        const auto outcome = outcomeOf(OpenRouterProvider::fetchModels(Key, f->server.url(ModelsPath)));
        // Checks the test's own arithmetic, because the 12 in the expected log line is written out
        // by hand.
        QCOMPARE(expected.size(), 12);
        QCOMPARE(*outcome.value, expected);
        QCOMPARE(f->logs(),
            (QStringList {
                "[OpenRouter] Total models returned: 300", "[OpenRouter] Audio-capable models found: 12" }));
    }
};

QTEST_GUILESS_MAIN(tst_OpenRouterProvider)
#include "tst_OpenRouterProvider.moc"
