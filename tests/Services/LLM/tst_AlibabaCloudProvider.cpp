/*
 * Runs the two Alibaba Cloud clients against a loopback HTTP server and compares what they send,
 * the chunks and result they hand back, their errors and their log lines. init() builds a fresh
 * fixture and gives both clients a key and a base URL; a test then sets the server's reply, builds
 * a client over the fixture's settings and makes a call, which runs in the event loop until it
 * ends. The reply has to be set before the call. Clients are locals of a test, so they are gone
 * before cleanup() drops the settings they were built on.
 */
#include "Services/LLM/BailianProvider.h"
#include "Services/LLM/QwenCloudIntlProvider.h"
#include "Services/LLMError.h"

#include "ProviderFixture.h"
#include "TaskOutcome.h"
#include "TestSupport.h"

#include <QTest>

using Reply = LoopbackHttpServer::Reply;

namespace {

// The clients append "/chat/completions" to the base URL, so this path matches only while base()
// ends in "/compatible-mode/v1".
const QString ChatPath = QStringLiteral("/compatible-mode/v1/chat/completions");

} // namespace

class tst_AlibabaCloudProvider : public QObject
{
    Q_OBJECT

private:
    // Held by pointer so that each test gets a new server, empty settings and an empty log. The
    // fixture also sets the global log sink, and its destructor clears it, so two fixtures must
    // not overlap.
    std::unique_ptr<ProviderFixture> f;

    // "bailian" or "intl", over the fixture's settings aimed at the loopback server.
    std::unique_ptr<AlibabaCloudProvider> client(
        const QString &which, AlibabaCloudProvider::Timeouts timeouts = {})
    {
        // Any name other than "intl" means Bailian, here and in configure().
        if (which == QLatin1String("intl"))
            return std::make_unique<QwenCloudIntlProvider>(*f->settings, timeouts);
        return std::make_unique<BailianProvider>(*f->settings, timeouts);
    }

    void configure(const QString &which, const QString &key, const QString &baseUrl)
    {
        if (which == QLatin1String("intl")) {
            f->settings->setQwenCloudIntlApiKey(key);
            f->settings->setQwenCloudIntlBaseUrl(baseUrl);
        } else {
            f->settings->setBailianApiKey(key);
            f->settings->setBailianBaseUrl(baseUrl);
        }
    }

    // Needs the fixture, since the server's address is known only once it listens.
    QString base() const { return f->server.baseUrl().toString() + QStringLiteral("/compatible-mode/v1"); }

    // The system prompt of a call with images: "sys", and one text part.
    Run run(AlibabaCloudProvider &provider, Op op, CancelToken token = {},
        std::function<void(const QString &)> also = {})
    {
        // The other inputs keep the defaults of OpInputs, and requestShape() compares against
        // those: "Be brief.", "hi", "img" and "Read it". Changing a default there changes what is
        // expected here.
        OpInputs in;
        in.systemPrompt = QStringLiteral("sys");
        in.parts = { ContentParts::text(QStringLiteral("Label")) };
        return runOp(provider, op, in, std::move(token), std::move(also));
    }

    static void addOperationRows()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<int>("op");
        // Two clients times four calls gives eight rows, such as "intl chatStream". The call
        // travels as an int, and the tests turn it back with Op(op).
        for (const QString &which : { QStringLiteral("bailian"), QStringLiteral("intl") }) {
            for (const Op op : { Op::chat, Op::chatStream, Op::chatWithImage, Op::chatStreamWithImages })
                QTest::addRow("%s %s", qPrintable(which), opName(op)) << which << int(op);
        }
    }

private Q_SLOTS:
    // A request of this test ends at its time-out.
    void cleanupTestCase() { TestSupport::releaseNetworkManager(); }
    void init()
    {
        f = std::make_unique<ProviderFixture>();
        // The two keys differ so that the Authorization header shows which client's setting was
        // read.
        configure(QStringLiteral("bailian"), QStringLiteral("sk-mainland"), base());
        configure(QStringLiteral("intl"), QStringLiteral("sk-intl"), base());
    }
    // Qt Test calls this after a failed test too, so the log sink never outlives its fixture.
    void cleanup() { f.reset(); }

    void missingKeyFailsBeforeAnything_data() { addOperationRows(); }
    void missingKeyFailsBeforeAnything()
    {
        QFETCH(QString, which);
        QFETCH(int, op);
        // The base URL stays usable, so only the missing key can make the call fail.
        configure(which, QString(), base());
        // Drops what was logged during the set-up, so the empty list below speaks for the call
        // alone.
        f->clearLogs();
        auto provider = client(which);
        const Run result = run(*provider, Op(op));
        QVERIFY(result.outcome.error);
        QCOMPARE(*result.outcome.error, LLMError::invalidApiKey());
        QCOMPARE(f->server.requestCount(), 0);
        QCOMPARE(f->logs(), QStringList());
    }

    void unusableBaseUrlFailsBeforeAnything()
    {
        // The bracket of the IPv6 host is never closed, so this is not a valid URL. The key is
        // present, which leaves the address as the only cause of the failure.
        configure(QStringLiteral("bailian"), QStringLiteral("sk"), QStringLiteral("http://[::1"));
        f->clearLogs();
        auto provider = client(QStringLiteral("bailian"));
        const Run result = run(*provider, Op::chat);
        QVERIFY(result.outcome.error);
        QVERIFY(LLMError::is(*result.outcome.error, LLMError::Code::networkError));
        QCOMPARE(f->server.requestCount(), 0);
        QCOMPARE(f->logs(), QStringList());
    }

    void requestShape_data() { addOperationRows(); }
    void requestShape()
    {
        QFETCH(QString, which);
        QFETCH(int, op);
        f->server.setReply(ChatPath, Sse::body("data: [DONE]\n"));
        auto provider = client(which);
        // A stream that holds nothing but the end marker is a success with no text, which is
        // enough when only the request matters.
        QVERIFY(!run(*provider, Op(op)).outcome.error);

        QCOMPARE(f->server.requestCount(), 1);
        const auto request = f->server.lastRequest();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, ChatPath);
        // The whole set is compared, so a new header in the client fails here unless
        // clientHeaderNames() counts it among those of the HTTP stack.
        QCOMPARE(clientHeaderNames(request), (QSet<QByteArray> { "authorization", "content-type" }));
        QCOMPARE(request.header("Authorization"),
            which == QLatin1String("intl") ? QByteArray("Bearer sk-intl") : QByteArray("Bearer sk-mainland"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));

        const QJsonObject body = request.json();
        // An exact set again: an additional body field breaks this check for all the calls. Even
        // chat, which hands out no chunks, asks for a streamed reply.
        QCOMPARE(keysOf(body), (QSet<QString> { "model", "messages", "stream", "enable_thinking" }));
        QCOMPARE(body.value("stream"), QJsonValue(true));
        QCOMPARE(body.value("enable_thinking"), QJsonValue(false));
        const QJsonArray messages = body.value("messages").toArray();
        // No test here sets a model, so this is what the settings give when nothing is stored.
        const QString settingModel = QStringLiteral("qwen3.6-plus");
        switch (Op(op)) {
        case Op::chat:
        case Op::chatStream:
            QCOMPARE(body.value("model").toString(), settingModel);
            QCOMPARE(messages,
                (QJsonArray { QJsonObject { { "role", "system" }, { "content", "Be brief." } },
                    QJsonObject { { "role", "user" }, { "content", "hi" } } }));
            break;
        case Op::chatWithImage:
            // Without a model from the caller, Bailian turns to a separate vision model while the
            // international client stays with its chat model.
            QCOMPARE(body.value("model").toString(),
                which == QLatin1String("intl") ? QStringLiteral("qwen3.6-plus")
                                               : QStringLiteral("qwen-vl-max"));
            // The image comes before the prompt, and no system message is sent.
            QCOMPARE(messages,
                (QJsonArray { QJsonObject { { "role", "user" },
                    { "content",
                        QJsonArray { ContentParts::jpegImage("img"),
                            ContentParts::text(QStringLiteral("Read it")) } } } }));
            break;
        case Op::chatStreamWithImages:
            QCOMPARE(body.value("model").toString(), settingModel);
            QCOMPARE(messages,
                (QJsonArray { QJsonObject { { "role", "system" }, { "content", "sys" } },
                    QJsonObject { { "role", "user" },
                        { "content", QJsonArray { ContentParts::text(QStringLiteral("Label")) } } } }));
            break;
        }
    }

    void visionModelChoice_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<std::optional<QString>>("model");
        QTest::addColumn<QString>("sent");
        QTest::addRow("bailian, none") << "bailian" << std::optional<QString>() << "qwen-vl-max";
        QTest::addRow("intl, none") << "intl" << std::optional<QString>() << "qwen3.6-plus";
        // No model and an empty model are different inputs: the first falls back to the client's
        // choice, the second goes out as "".
        QTest::addRow("empty is sent as it is") << "bailian" << std::optional<QString>(QString()) << "";
        QTest::addRow("given") << "intl" << std::optional<QString>(QStringLiteral("qwen-vl-plus"))
                               << "qwen-vl-plus";
    }
    void visionModelChoice()
    {
        QFETCH(QString, which);
        QFETCH(std::optional<QString>, model);
        QFETCH(QString, sent);
        f->server.setReply(ChatPath, Sse::body("data: [DONE]\n"));
        auto provider = client(which);
        // PNG bytes go out unchanged under the JPEG label.
        const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(64, '\0');
        // The empty last argument means no chunk handler, which the client has to accept.
        const auto outcome = outcomeOf(provider->chatWithImage(png, QStringLiteral("p"), model, {}));
        QVERIFY(!outcome.error);
        const QJsonObject body = f->server.lastRequest().json();
        QCOMPARE(body.value("model").toString(), sent);
        // Indexing a QJsonValue that lacks the key or element gives Undefined, so a message of
        // another shape ends as an empty string and fails the comparison instead of crashing.
        const QString url = body.value("messages")[0]["content"][0]["image_url"]["url"].toString();
        QCOMPARE(url, QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(png.toBase64()));
    }

    void keyAndBaseUrlAreUsedAsStored_data()
    {
        // The setting is joined with the path as plain text, and the request line carries
        // every slash of it.
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("target");
        for (const QString &which : { QStringLiteral("bailian"), QStringLiteral("intl") }) {
            QTest::addRow("%s: folder with a trailing slash", qPrintable(which))
                << which << QStringLiteral("/compatible-mode/v1/")
                << QByteArray("/compatible-mode/v1//chat/completions");
            // The base ends in "/" and the path begins with one, so the target starts with two.
            // Read as a relative reference, "//chat/completions" would name a host called chat; it
            // has to stay a path.
            QTest::addRow("%s: host with a trailing slash", qPrintable(which))
                << which << QStringLiteral("/") << QByteArray("//chat/completions");
        }
    }
    void keyAndBaseUrlAreUsedAsStored()
    {
        QFETCH(QString, which);
        QFETCH(QString, path);
        QFETCH(QByteArray, target);
        // CR and LF never reach the header.
        configure(which, QStringLiteral("sk-a\r\nX-Injected: 1"), f->server.baseUrl().toString() + path);
        // The targets in this table differ from ChatPath, so a reply bound to that path would not
        // serve them.
        f->server.setDefaultReply(Sse::body("data: [DONE]\n"));
        auto provider = client(which);
        QVERIFY(!run(*provider, Op::chat).outcome.error);
        const auto request = f->server.lastRequest();
        QCOMPARE(request.target, target);
        // The stored key has a CR and an LF between "sk-a" and "X-Injected". Only these two are
        // dropped and the rest closes up, so the text stays inside one header value.
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer sk-aX-Injected: 1"));
        QVERIFY(!request.hasHeader("X-Injected"));
    }

    void readsStream_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("chunks");

        // A line counts only if it begins with "data: ", space included, so B after a bare "data:"
        // is lost. C has two spaces; the second is left in front of the JSON, where it does no
        // harm. In front of [DONE] the same extra space keeps the marker from matching, so the
        // stream goes on and D arrives.
        QTest::addRow("prefix variants") << (Sse::delta("A") + Sse::delta("B", "data:")
            + Sse::delta("C", "data:  ") + ": comment\n" + "event: x\n" + "data:  [DONE]\n" + Sse::delta("D"))
                                         << QStringList { "A", "C", "D" };
        QTest::addRow("DONE mid-body ends the reply")
            << (Sse::delta("A") + "data: [DONE]\n" + Sse::delta("B")) << QStringList { "A" };
        QTest::addRow("no DONE returns what came")
            << (Sse::delta("A") + Sse::delta("B")) << QStringList { "A", "B" };
        // The body has no "data: " line, so the call succeeds with an empty result instead of
        // reporting a wrong format.
        QTest::addRow("plain JSON body gives nothing")
            << QByteArray(R"({"choices":[{"message":{"content":"A"}}]})") << QStringList {};
        QTest::addRow("error objects are skipped")
            << (QByteArray(R"(data: {"error":{"message":"bad"}})") + "\n" + Sse::delta("A"))
            << QStringList { "A" };
        // An empty string still counts as content and is handed on, so the list has one empty
        // chunk. The three lines after it carry no string at all and add nothing.
        QTest::addRow("empty content is an empty chunk; null content and empty choices are none")
            << (Sse::delta("")
                   + R"(data: {"choices":[{"delta":{"content":null}}]})"
                     "\n"
                   + R"(data: {"choices":[]})"
                     "\n"
                   + R"(data: {"choices":[{"delta":{}}]})"
                     "\n")
            << QStringList { "" };
        // chopped(1) takes off the "\n" that delta() adds and "\r" takes its place, so a lone CR
        // has to end a line.
        QTest::addRow("CR-only line ends")
            << (Sse::delta("A").chopped(1) + "\r" + Sse::delta("B").chopped(1) + "\r")
            << QStringList { "A", "B" };
    }
    void readsStream()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, chunks);
        f->server.setReply(ChatPath, Sse::body(body));
        auto provider = client(QStringLiteral("bailian"));
        const Run result = run(*provider, Op::chatStream);
        QVERIFY(!result.outcome.error);
        QCOMPARE(result.chunks, chunks);
        // The returned text is the chunks put together: A, C and D give "ACD", and no chunks give
        // an empty string.
        QCOMPARE(*result.outcome.value, chunks.join(QString()));
    }

    void chatDeliversNoChunks()
    {
        f->server.setReply(ChatPath, Sse::body(Sse::delta("Hel") + Sse::delta("lo") + "data: [DONE]\n"));
        auto provider = client(QStringLiteral("bailian"));
        // runOp() passes no chunk handler to chat, so the two deltas can only come back joined in
        // the value.
        const Run result = run(*provider, Op::chat);
        QCOMPARE(result.outcome.value, std::optional<QString>(QStringLiteral("Hello")));
        QCOMPARE(result.chunks, QStringList());
    }

    void statusTable_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<Error>("error");
        // 401 and 403 both count as a bad key, and 429 has an error of its own; the other codes in
        // the table keep their number.
        QTest::addRow("401") << 401 << LLMError::invalidApiKey();
        QTest::addRow("403") << 403 << LLMError::invalidApiKey();
        QTest::addRow("429") << 429 << LLMError::rateLimited();
        // The text expected here is the HTTP reason phrase, not the message in the JSON body.
        QTest::addRow("400") << 400 << LLMError::serverError(400, QStringLiteral("Bad Request"));
        QTest::addRow("404") << 404 << LLMError::serverError(404, QStringLiteral("Not Found"));
        QTest::addRow("500") << 500 << LLMError::serverError(500, QStringLiteral("Internal Server Error"));
        QTest::addRow("502") << 502 << LLMError::serverError(502, QStringLiteral("Bad Gateway"));
    }
    void statusTable()
    {
        QFETCH(int, status);
        QFETCH(Error, error);
        f->server.setReply(ChatPath, Reply::json(status, R"({"error":{"message":"body is not read"}})"));
        // The reply stays set on the server, so it answers both clients in turn.
        for (const QString &which : { QStringLiteral("bailian"), QStringLiteral("intl") }) {
            auto provider = client(which);
            const Run result = run(*provider, Op::chatStream);
            QVERIFY(result.outcome.error);
            QCOMPARE(*result.outcome.error, error);
            QCOMPARE(result.chunks, QStringList());
        }
    }

    void dropAfterTwoChunksKeepsThemAndThrowsTheTransportError()
    {
        Reply reply
            = Reply::stream({ { Sse::delta("A"), 0 }, { Sse::delta("B"), 20 }, { QByteArray(), 50 } });
        // The connection breaks with no end marker, unlike the "no DONE" row of readsStream(),
        // where the body ends properly and the call succeeds.
        reply.ending = LoopbackHttpServer::Ending::Drop;
        f->server.setReply(ChatPath, reply);
        auto provider = client(QStringLiteral("bailian"));
        const Run result = run(*provider, Op::chatStream);
        QCOMPARE(result.chunks, (QStringList { "A", "B" }));
        QVERIFY(result.outcome.error);
        QCOMPARE(result.outcome.error->domain(), Error::Domain::Transport);
        // A failed call gives an error and no value, even though text had arrived. A caller who
        // wants the partial reply has to keep the chunks.
        QVERIFY(!result.outcome.value);
    }

    void cancelMidStreamEndsWithCancellation()
    {
        Reply reply = Reply::stream({ { Sse::delta("A"), 0 } });
        // The body stays open after A, so it is the token that ends this call and not the end of
        // the stream.
        reply.ending = LoopbackHttpServer::Ending::Stall;
        f->server.setReply(ChatPath, reply);
        auto provider = client(QStringLiteral("bailian"));
        CancelToken token;
        // The handler cancels through its own copy of the token, so the test relies on copies
        // sharing one state. The cancel happens inside the chunk callback, while the client is
        // still reading.
        const Run result
            = run(*provider, Op::chatStream, token, [token](const QString &) { token.cancel(); });
        // collectChunks() records a chunk before it calls the extra handler, so A is in the list
        // although that handler cancels.
        QCOMPARE(result.chunks, QStringList { "A" });
        QVERIFY(result.outcome.error);
        QVERIFY(result.outcome.error->isCancelled());
        // A cancelled call is told by isCancelled(). Code that looks only for the LLMError code of
        // the same name would miss it.
        QVERIFY(!LLMError::is(*result.outcome.error, LLMError::Code::cancelled));
    }

    void stalledServerEndsWithTheTimeout_data()
    {
        QTest::addColumn<bool>("afterAChunk");
        QTest::addRow("before the head") << false;
        QTest::addRow("in the middle of the body") << true;
    }
    void stalledServerEndsWithTheTimeout()
    {
        QFETCH(bool, afterAChunk);
        Reply reply = Reply::stall();
        // The first row never gets a response head; the second gets a head and one chunk before
        // the silence. Both have to end with the same transport error, and the chunk must not be
        // lost.
        if (afterAChunk) {
            reply = Reply::stream({ { Sse::delta("A"), 0 } });
            reply.ending = LoopbackHttpServer::Ending::Stall;
        }
        f->server.setReply(ChatPath, reply);
        // The limits are kept small so that the client gives up long before outcomeOf() does. That
        // one stops waiting after 60 seconds and leaves no error, which would fail the checks
        // below.
        auto provider = client(QStringLiteral("bailian"), { 300, 300 });
        const Run result = run(*provider, Op::chatStream);
        QCOMPARE(result.chunks, afterAChunk ? QStringList { "A" } : QStringList());
        QVERIFY(result.outcome.error);
        QVERIFY(result.outcome.error->isTransport(TransportCode::TimedOut));
    }

    void logLines()
    {
        // The expected log counts 3 characters here as a reader sees them: H, é, and the thumb
        // with its skin tone as one. The emoji alone takes four units of a QString, so size()
        // would give a larger number.
        f->server.setReply(ChatPath, Sse::body(Sse::delta(QStringLiteral("Hé👍🏽")) + "data: [DONE]\n"));
        auto bailian = client(QStringLiteral("bailian"));
        auto intl = client(QStringLiteral("intl"));
        // With 200 characters the prompt is well over what is logged: the expected line keeps the
        // first 80 and adds "...".
        const QString longPrompt = QString(199, QLatin1Char('a')) + QStringLiteral("é");
        f->clearLogs();

        // The log shows the first system message even though a user message stands before it, and
        // leaves out the second one.
        QVERIFY(!outcomeOf(
            bailian->chat({ { ChatMessage::Role::user, "u" }, { ChatMessage::Role::system, longPrompt },
                { ChatMessage::Role::system, "second" } }))
                     .error);
        QVERIFY(!outcomeOf(intl->chat({ { ChatMessage::Role::user, "u" } })).error);
        // The size is in whole units of 1024 bytes, rounded down: 1023 bytes log as 0KB and the
        // 1500 below as 1KB.
        QVERIFY(!outcomeOf(bailian->chatWithImage(
                               QByteArray(1023, 'x'), QStringLiteral("0123456789"), QStringLiteral("m"), {}))
                     .error);
        QVERIFY(!outcomeOf(intl->chatWithImage(QByteArray(1500, 'x'), QStringLiteral("p"), std::nullopt, {}))
                     .error);
        // With no system prompt and no parts the call still goes through, and its log line
        // mentions images all the same.
        QVERIFY(!outcomeOf(bailian->chatStreamWithImages(QString(), {}, {})).error);

        // Five calls give seven entries, because a vision call logs its request and then its
        // response. The dots follow a prompt whether or not it was cut, as "0123456789..." and the
        // bare "..." show.
        QCOMPARE(f->logs(),
            (QStringList {
                "[Bailian] model=qwen3.6-plus, system_prompt=" + QString(80, QLatin1Char('a')) + "...",
                "[QwenCloud-intl] model=qwen3.6-plus, system_prompt=...",
                "[Bailian] Vision stream model=m, prompt=0123456789..., image size=0KB",
                QStringLiteral("[Bailian] Vision stream response (3 chars):\n[Bailian]   Hé👍🏽"),
                "[QwenCloud-intl] Vision stream model=qwen3.6-plus, prompt=p..., image size=1KB",
                QStringLiteral(
                    "[QwenCloud-intl] Vision stream response (3 chars):\n[QwenCloud-intl]   Hé👍🏽"),
                "[Bailian] Multimodal stream model=qwen3.6-plus, images in context",
            }));
        // Both system messages were sent in their places.
        QCOMPARE(f->server.requests().first().json().value("messages").toArray().size(), 3);
    }

    // A reply of many lines starts on the line after its heading and keeps its lines, each
    // behind the tag and indented: none passes for a line of another component, nor for a
    // heading of this one. Other controls stay spelled out.
    void visionResponseBlockKeepsItsLayout()
    {
        // The reply imitates a line of another component and a response heading, then ends with a
        // carriage return and the terminal sequence that clears the screen.
        const QString reply = QStringLiteral(
            "{\n  \"contact\": \"A\"\n}\n[App] Quitting\nVision stream response (1 chars):\r\x1b[2J");
        f->server.setReply(ChatPath, Sse::body(Sse::delta(reply) + "data: [DONE]\n"));
        auto provider = client(QStringLiteral("bailian"));
        f->clearLogs();
        QVERIFY(
            !outcomeOf(provider->chatWithImage(QByteArray(10, 'x'), QStringLiteral("p"), std::nullopt, {}))
                 .error);
        // The block is a single log entry with line breaks inside, so last() returns all of it.
        // The reply is plain ASCII without a CR LF pair, so here size() equals the number of
        // characters logged. The CR and the escape character appear as the visible text \r and
        // \x1b.
        QCOMPARE(f->logs().last(),
            QStringLiteral("[Bailian] Vision stream response (%1 chars):\n"
                           "[Bailian]   {\n"
                           "[Bailian]     \"contact\": \"A\"\n"
                           "[Bailian]   }\n"
                           "[Bailian]   [App] Quitting\n"
                           "[Bailian]   Vision stream response (1 chars):\\r\\x1b[2J")
                .arg(reply.size()));
    }

    void visionResponseLineIsMissingAfterAnError()
    {
        f->server.setReply(ChatPath, Reply::json(500, "{}"));
        auto provider = client(QStringLiteral("bailian"));
        f->clearLogs();
        QVERIFY(outcomeOf(provider->chatWithImage("x", "p", std::nullopt, {})).error);
        // The one entry is the request line, written before the outcome is known. The response
        // entry comes only after a successful reply.
        QCOMPARE(f->logs().size(), 1);
    }
};

// No GUI is needed, but the calls and the loopback server depend on the event loop of the
// QCoreApplication this creates.
QTEST_GUILESS_MAIN(tst_AlibabaCloudProvider)
#include "tst_AlibabaCloudProvider.moc"
