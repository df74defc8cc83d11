/*
 * Drives DictraProvider against a local HTTP server and checks what it sends, how it reads the
 * streamed reply and which error each failure becomes. Each test starts with a fresh fixture,
 * account client, sign-in state and quota state; it usually signs in, sets a reply, runs an
 * operation and then inspects the outcome, the recorded request, the logs and the number of usage
 * refreshes. Signing in causes a refresh of its own, so it has to be finished before a test takes
 * its baseline count. The last tests cover shrinking large images, including that it happens on a
 * pool thread.
 */
#include "App/Account/AuthState.h"
#include "App/Account/QuotaState.h"
#include "Services/AccountClient.h"
#include "Services/LLM/DictraProvider.h"
#include "Services/LLMError.h"

#include "ProviderFixture.h"
#include "TaskOutcome.h"
#include "TestSupport.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

using Reply = LoopbackHttpServer::Reply;

namespace {

const QString ChatPath = QStringLiteral("/api/llm/chat");
const QString Token = QStringLiteral("tok-123");

// Stands in for the backend's user-information call and counts the usage refreshes.
class CountingAccountClient : public AccountClient
{
public:
    // Tests compare this with a value taken beforehand, as signing in raises it too.
    int userInfoCalls = 0;

    QCoro::Task<QString> sendEmailOTP(QString, QString) override { co_return QString(); }
    QCoro::Task<QString> sendSMSOTP(QString, QString) override { co_return QString(); }
    QCoro::Task<AuthSession> verifyEmailOTP(QString, QString, QString, QString) override
    {
        co_return AuthSession {};
    }
    QCoro::Task<AuthSession> verifySMSOTP(QString, QString, QString, QString) override
    {
        co_return AuthSession {};
    }
    QCoro::Task<QJsonObject> fetchUserInfo(QString, QString) override
    {
        ++userInfoCalls;
        co_return QJsonObject {};
    }
};

// A JPEG of the given size, padded with bytes after its end marker up to `size` bytes.
QByteArray jpeg(int width, int height, qsizetype size = 0)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(image.rect(), QColor(40, 120, 200));
    painter.fillRect(QRect(0, 0, std::max(1, width / 2), std::max(1, height / 2)), QColor(220, 60, 30));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(90);
    writer.write(image);
    if (bytes.size() < size)
        bytes.append(QByteArray(size - bytes.size(), '\0'));
    return bytes;
}

// Decodes the whole picture instead of asking for the size in its header, so truncated data
// doesn't pass. Without the automatic transform the stored width and height are returned, not
// those after an orientation tag.
QSize decodedSize(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(false);
    return reader.read().size();
}

} // namespace

class tst_DictraProvider : public QObject
{
    Q_OBJECT

private:
    // Each of these is built from objects declared above it, so they are created in this order and
    // released in the reverse one.
    std::unique_ptr<ProviderFixture> f;
    std::unique_ptr<CountingAccountClient> account;
    std::unique_ptr<AuthState> auth;
    std::unique_ptr<QuotaState> quota;

    // The provider gets references to the fixture's objects, so it must be gone before cleanup()
    // runs; the tests keep it in a local variable. A short time-out is passed only where the
    // time-out itself is tested.
    std::unique_ptr<DictraProvider> client(int timeoutMs = 120'000)
    {
        return std::make_unique<DictraProvider>(*f->settings, *auth, *quota, timeoutMs);
    }

    // Waits until the refresh caused by the sign-in has been counted. Without that wait it could
    // arrive during the test and be taken for a refresh made by the provider.
    void signIn(const QString &token)
    {
        const int before = account->userInfoCalls;
        AuthSession session;
        session.accessToken = token;
        session.refreshToken = QStringLiteral("refresh");
        session.expiresAt = QDateTime::currentDateTimeUtc().addDays(30);
        session.tokenType = QStringLiteral("bearer");
        session.user = AuthUser { QStringLiteral("u@example.com"), QStringLiteral("u@example.com") };
        auth->apply(session);
        // The sign-in refreshes the status once itself.
        QTRY_COMPARE(account->userInfoCalls, before + 1);
    }

    // Lets every queued call run, so a refresh that was posted has reached the account client.
    static void settle()
    {
        // Several rounds are needed because a call that runs in one round may post another. Tests
        // use this before checking that the count did not move, as waiting for a value that is
        // already right would return at once.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }

    // Runs one operation to its end with the fixed arguments of runOp. `also` is called with chunk
    // text while the reply is still arriving, which lets a test act in mid-stream.
    Run run(DictraProvider &provider, Op op, CancelToken token = {},
        std::function<void(const QString &)> also = {})
    {
        return runOp(provider, op, {}, std::move(token), std::move(also));
    }

    static void addOperationRows()
    {
        addOpRows({ Op::chat, Op::chatStream, Op::chatWithImage, Op::chatStreamWithImages });
    }

private Q_SLOTS:
    // A request of this test ends at its time-out.
    void cleanupTestCase() { TestSupport::releaseNetworkManager(); }
    void init()
    {
        // The fixture comes first because the sign-in state takes its stores and settings; the
        // quota state then needs both the account client and the sign-in state.
        f = std::make_unique<ProviderFixture>();
        account = std::make_unique<CountingAccountClient>();
        auth = std::make_unique<AuthState>(
            f->secrets, f->defaults, *f->settings, Clock::system(), [] { return qint64(0); });
        quota = std::make_unique<QuotaState>(*account, *f->settings, *auth);
        // This is the model that chatWithImage falls back to when the caller names none.
        f->settings->setWechatVisionModel(QStringLiteral("vision-model"));
    }
    void cleanup()
    {
        // Reverse order of init(): the quota state was given references to the other objects, and
        // the sign-in state to the fixture's, so neither may outlive them.
        quota.reset();
        auth.reset();
        account.reset();
        f.reset();
    }

    void signedOutFailsBeforeAnything_data() { addOperationRows(); }
    // No signIn() here, so there is no token. Each operation must fail before it contacts the
    // server, and settle() gives a wrongly posted refresh the chance to show up in the count.
    void signedOutFailsBeforeAnything()
    {
        QFETCH(int, op);
        auto provider = client();
        const Run result = run(*provider, Op(op));
        QVERIFY(result.outcome.error);
        QCOMPARE(*result.outcome.error, LLMError::authRequired());
        QCOMPARE(f->server.requestCount(), 0);
        settle();
        QCOMPARE(account->userInfoCalls, 0);
    }

    void unusableProxyUrl()
    {
        // The IPv6 bracket is never closed, so no valid URL can be made from this setting.
        auto settings = f->makeSettings(QStringLiteral("http://[::1"));
        // Signed in, as the missing session would otherwise be reported instead of the bad URL.
        signIn(Token);
        DictraProvider provider(*settings, *auth, *quota);
        const Run result = run(provider, Op::chat);
        QVERIFY(result.outcome.error);
        QCOMPARE(*result.outcome.error, LLMError::networkError(QStringLiteral("Invalid proxy URL")));
        QCOMPARE(f->server.requestCount(), 0);
    }

    void requestShape_data() { addOperationRows(); }
    // Compares the header names and body keys as whole sets, so an added field fails the test just
    // like a missing one. A new request field therefore has to be entered here as well.
    void requestShape()
    {
        QFETCH(int, op);
        signIn(Token);
        // A reply with only the end mark is a success with no text, which is enough where just the
        // request matters.
        f->server.setReply(ChatPath, Sse::body("data: [DONE]\n"));
        auto provider = client();
        QVERIFY(!run(*provider, Op(op)).outcome.error);

        const auto request = f->server.lastRequest();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, ChatPath);
        QCOMPARE(clientHeaderNames(request), (QSet<QByteArray> { "access-token", "content-type" }));
        QCOMPARE(request.header("access-token"), Token.toUtf8());
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        const QJsonObject body = request.json();
        QCOMPARE(
            keysOf(body), (QSet<QString> { "model", "messages", "stream", "feature", "enable_thinking" }));
        // Streaming is requested for all four operations, also for those that hand back a single
        // text: the provider collects it from the stream.
        QCOMPARE(body.value("stream"), QJsonValue(true));
        QCOMPARE(body.value("enable_thinking"), QJsonValue(false));
        const QJsonArray messages = body.value("messages").toArray();
        switch (Op(op)) {
        case Op::chat:
        case Op::chatStream:
            QCOMPARE(body.value("feature").toString(), QStringLiteral("chat"));
            QCOMPARE(body.value("model").toString(), QStringLiteral("qwen3.6-plus"));
            QCOMPARE(messages,
                (QJsonArray { QJsonObject { { "role", "system" }, { "content", "Be brief." } },
                    QJsonObject { { "role", "user" }, { "content", "hi" } } }));
            break;
        // This request has no system message, and the image stands before the prompt. The model
        // comes from the setting made in init(), as no model is given.
        case Op::chatWithImage:
            QCOMPARE(body.value("feature").toString(), QStringLiteral("vision"));
            QCOMPARE(body.value("model").toString(), QStringLiteral("vision-model"));
            QCOMPARE(messages,
                (QJsonArray { QJsonObject { { "role", "user" },
                    { "content",
                        QJsonArray { ContentParts::jpegImage("img"),
                            ContentParts::text(QStringLiteral("Read it")) } } } }));
            break;
        // The system message is sent even though its text is empty, and the parts keep the
        // caller's order, here label before image. Unlike chatWithImage, it uses the same model as
        // plain chat.
        case Op::chatStreamWithImages:
            QCOMPARE(body.value("feature").toString(), QStringLiteral("auto_reply"));
            QCOMPARE(body.value("model").toString(), QStringLiteral("qwen3.6-plus"));
            QCOMPARE(messages,
                (QJsonArray { QJsonObject { { "role", "system" }, { "content", "" } },
                    QJsonObject { { "role", "user" },
                        { "content",
                            QJsonArray { ContentParts::text(QStringLiteral("Label")),
                                ContentParts::jpegImage("j") } } } }));
            break;
        }
    }

    // An absent model and an empty one both fall back to the configured vision model; only a
    // non-empty name replaces it.
    void visionModelChoice_data()
    {
        QTest::addColumn<std::optional<QString>>("model");
        QTest::addColumn<QString>("sent");
        QTest::addRow("none") << std::optional<QString>() << "vision-model";
        QTest::addRow("empty") << std::optional<QString>(QString()) << "vision-model";
        QTest::addRow("given") << std::optional<QString>(QStringLiteral("qwen-vl-max")) << "qwen-vl-max";
    }
    void visionModelChoice()
    {
        QFETCH(std::optional<QString>, model);
        QFETCH(QString, sent);
        signIn(Token);
        f->server.setReply(ChatPath, Sse::body("data: [DONE]\n"));
        auto provider = client();
        QVERIFY(!outcomeOf(provider->chatWithImage("i", "p", model, {})).error);
        QCOMPARE(f->server.lastRequest().json().value("model").toString(), sent);
    }

    void tokenAndBaseUrlAreUsedAsStored_data()
    {
        // The setting is joined with the path as plain text, and the request line carries
        // every slash of it.
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QByteArray>("target");
        QTest::addRow("as given") << QString() << QByteArray("/api/llm/chat");
        QTest::addRow("host with a trailing slash") << QStringLiteral("/") << QByteArray("//api/llm/chat");
        QTest::addRow("two trailing slashes") << QStringLiteral("//") << QByteArray("///api/llm/chat");
        QTest::addRow("folder with a trailing slash")
            << QStringLiteral("/proxy/") << QByteArray("/proxy//api/llm/chat");
    }
    // The suffix goes after a base URL that has no slash at its end, so "/proxy/" plus
    // "/api/llm/chat" must arrive as "/proxy//api/llm/chat". Tidying the URL on the way would
    // change the target.
    void tokenAndBaseUrlAreUsedAsStored()
    {
        QFETCH(QString, suffix);
        QFETCH(QByteArray, target);
        auto settings = f->makeSettings(f->server.baseUrl().toString() + suffix);
        // CR and LF never reach the header.
        signIn(QStringLiteral("tok\r\nX-Injected: 1"));
        // The default reply is used because most rows request a path other than ChatPath.
        f->server.setDefaultReply(Sse::body("data: [DONE]\n"));
        DictraProvider provider(*settings, *auth, *quota);
        QVERIFY(!run(provider, Op::chat).outcome.error);
        const auto request = f->server.lastRequest();
        QCOMPARE(request.target, target);
        QVERIFY(f->logs().contains(QStringLiteral("[DictraProvider] → POST ") + f->server.baseUrl().toString()
            + QString::fromLatin1(target)));
        // Only the two line-break characters are dropped: the rest of the token joins up into one
        // header value, and no second header appears.
        QCOMPARE(request.header("access-token"), QByteArray("tokX-Injected: 1"));
        QVERIFY(!request.hasHeader("X-Injected"));
    }

    void readsStreamAndRefreshesAfterIt_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("chunks");
        // A field counts only if the line starts with exactly "data:"; "data :" and "event:" lines
        // are ignored. A blank or tab after the colon is accepted, so A, B and C remain.
        QTest::addRow("both prefixes; other fields skipped") << (Sse::delta("A", "data:")
            + Sse::delta("B", "data: ") + Sse::delta("X", "data :") + Sse::delta("Y", "event:")
            + Sse::delta("C", "data:\t")) << QStringList { "A", "B", "C" };
        QTest::addRow("DONE ends the reply")
            << (Sse::delta("A") + "data:[DONE]\n" + Sse::delta("B")) << QStringList { "A" };
        QTest::addRow("no DONE: what came")
            << (Sse::delta("A") + Sse::delta("B")) << QStringList { "A", "B" };
        // The texts of a content list are joined into one chunk, "T" and "C" giving "TC", and the
        // entry without text is skipped. The empty content produces no chunk at all, and the last
        // line takes its text from the message.
        QTest::addRow("content list, message content, empty content")
            << (QByteArray(
                    R"(data: {"choices":[{"delta":{"content":[{"text":"T"},{"content":"C"},{"x":1}]}}]})")
                   + "\n"
                   + R"(data: {"choices":[{"delta":{"content":""}}]})"
                     "\n"
                   + R"(data: {"choices":[{"delta":{"message":{"content":"M"}}}]})"
                     "\n")
            << QStringList { "TC", "M" };
        // A body without any "data:" line is no error: the call succeeds with an empty text.
        QTest::addRow("plain JSON body")
            << QByteArray(R"({"choices":[{"delta":{"content":"A"}}]})") << QStringList {};
        // chopped(1) removes the line feed that ends the event, so that CR LF can take its place.
        QTest::addRow("CRLF split over chunks is handled by the shared reader")
            << (Sse::delta("A").chopped(1) + "\r\n" + Sse::delta("B")) << QStringList { "A", "B" };
    }
    // The final value must be the chunks joined in order. The refresh need not have happened when
    // the call ends, which is why its count is awaited and not compared directly.
    void readsStreamAndRefreshesAfterIt()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, chunks);
        signIn(Token);
        f->server.setReply(ChatPath, Sse::body(body));
        auto provider = client();
        const int before = account->userInfoCalls;
        const Run result = run(*provider, Op::chatStream);
        QVERIFY(!result.outcome.error);
        QCOMPARE(result.chunks, chunks);
        QCOMPARE(*result.outcome.value, chunks.join(QString()));
        QTRY_COMPARE(account->userInfoCalls, before + 1);
    }

    // An error event ends a reply whose HTTP status was 200, and that status is what the error
    // carries. Chunks A and B have already been delivered and stay delivered; C, which follows the
    // error, must not appear.
    void inStreamErrorIsAServerErrorAndSkipsTheRefresh()
    {
        signIn(Token);
        f->server.setReply(ChatPath,
            Sse::body(Sse::delta("A") + Sse::delta("B")
                + R"(data: {"error":"content refused"})"
                  "\n"
                + Sse::delta("C")));
        auto provider = client();
        const int before = account->userInfoCalls;
        const Run result = run(*provider, Op::chatStream);
        QCOMPARE(result.chunks, (QStringList { "A", "B" }));
        QVERIFY(result.outcome.error);
        QCOMPARE(*result.outcome.error, LLMError::serverError(200, QStringLiteral("content refused")));
        QVERIFY(!LLMError::is(*result.outcome.error, LLMError::Code::networkError));
        settle();
        QCOMPARE(account->userInfoCalls, before);
    }

    void inStreamErrorObjectText()
    {
        signIn(Token);
        f->server.setReply(ChatPath,
            Sse::body(R"(data:{"error":{"code":"busy","message":"m"}})"
                      "\n"));
        auto provider = client();
        const Run result = run(*provider, Op::chat);
        QVERIFY(result.outcome.error);
        // An error that is an object becomes its compact JSON text, whereas a plain string is
        // taken over as it is.
        QCOMPARE(*result.outcome.error,
            LLMError::serverError(200, QStringLiteral(R"({"code":"busy","message":"m"})")));
    }

    // 429 means the quota is used up whatever the body says. For 401 and 403 the body decides: the
    // code "rate_limited" gives the quota error, anything else asks for a sign-in. Every other
    // status here becomes a server error with the HTTP reason phrase as its text, even when the
    // body says "rate_limited", as the 400 and 500 rows show.
    void statusTable_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<Error>("error");
        const QByteArray limited = R"({"error":{"code":"rate_limited","message":"limit"}})";
        QTest::addRow("429 rate_limited") << 429 << limited << LLMError::quotaExceeded();
        QTest::addRow("429 HTML") << 429 << QByteArray("<html>busy</html>") << LLMError::quotaExceeded();
        QTest::addRow("403 rate_limited") << 403 << limited << LLMError::quotaExceeded();
        QTest::addRow("401 rate_limited") << 401 << limited << LLMError::quotaExceeded();
        QTest::addRow("401 empty") << 401 << QByteArray() << LLMError::authRequired();
        QTest::addRow("403 other code")
            << 403 << QByteArray(R"({"error":{"code":"token_expired"}})") << LLMError::authRequired();
        QTest::addRow("400 rate_limited")
            << 400 << limited << LLMError::serverError(400, QStringLiteral("Bad Request"));
        QTest::addRow("502") << 502 << QByteArray("bad")
                             << LLMError::serverError(502, QStringLiteral("Bad Gateway"));
        QTest::addRow("500") << 500 << limited
                             << LLMError::serverError(500, QStringLiteral("Internal Server Error"));
    }
    void statusTable()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(Error, error);
        signIn(Token);
        f->server.setReply(ChatPath, Reply::text(status, body));
        auto provider = client();
        const int before = account->userInfoCalls;
        const Run result = run(*provider, Op::chatStream);
        QVERIFY(result.outcome.error);
        QCOMPARE(*result.outcome.error, error);
        // A refresh follows only a successful reply, so after giving queued calls time to run the
        // count must be where it was.
        settle();
        QCOMPARE(account->userInfoCalls, before);
    }

    void logLinesInOrder()
    {
        signIn(Token);
        f->server.setReply(ChatPath, Sse::body(Sse::delta(QStringLiteral("Hé👍🏽")) + "data: [DONE]\n"));
        auto provider = client();
        // Cleared after the sign-in and the set-up, so that only lines written by the request
        // itself are compared.
        f->clearLogs();
        QVERIFY(!run(*provider, Op::chat).outcome.error);
        const qsizetype bodySize = f->server.lastRequest().body.size();
        // The body size is divided as an integer, so anything below 1024 bytes is logged as 0KB.
        // The length counts visible characters: H, é and the thumb with its skin tone make 3,
        // although the thumb alone takes two code points and four UTF-16 units.
        QCOMPARE(f->logs(QStringLiteral("[DictraProvider]")),
            (QStringList {
                QStringLiteral(
                    "[DictraProvider] request feature=chat, model=qwen3.6-plus, body=%1KB, messages=2")
                    .arg(bodySize / 1024),
                QStringLiteral("[DictraProvider] → POST ") + f->server.url(ChatPath).toString(),
                QStringLiteral("[DictraProvider] ← HTTP 200"),
                QStringLiteral("[DictraProvider] stream done, length=3"),
            }));
    }

    // A broken connection is a transport error, in contrast to a reply that ends properly without
    // the end mark, which counts as success. The chunks received before the break are still handed
    // out.
    void dropAfterTwoChunksKeepsThemAndSkipsTheRefresh()
    {
        signIn(Token);
        Reply reply
            = Reply::stream({ { Sse::delta("A"), 0 }, { Sse::delta("B"), 20 }, { QByteArray(), 50 } });
        reply.ending = LoopbackHttpServer::Ending::Drop;
        f->server.setReply(ChatPath, reply);
        auto provider = client();
        const int before = account->userInfoCalls;
        const Run result = run(*provider, Op::chatStream);
        QCOMPARE(result.chunks, (QStringList { "A", "B" }));
        QVERIFY(result.outcome.error);
        QCOMPARE(result.outcome.error->domain(), Error::Domain::Transport);
        settle();
        QCOMPARE(account->userInfoCalls, before);
    }

    void cancelMidStreamEndsWithCancellation()
    {
        signIn(Token);
        Reply reply = Reply::stream({ { Sse::delta("A"), 0 } });
        // The server never finishes this reply, so only the cancellation can end the call.
        reply.ending = LoopbackHttpServer::Ending::Stall;
        f->server.setReply(ChatPath, reply);
        auto provider = client();
        CancelToken token;
        // The lambda holds a copy of the token, and cancelling the copy also cancels the call that
        // was given the original. It fires on the first chunk, while the request is still open.
        const Run result
            = run(*provider, Op::chatStream, token, [token](const QString &) { token.cancel(); });
        QCOMPARE(result.chunks, QStringList { "A" });
        QVERIFY(result.outcome.error);
        QVERIFY(result.outcome.error->isCancelled());
    }

    void stalledServerEndsWithTheTimeout()
    {
        signIn(Token);
        f->server.setReply(ChatPath, Reply::stall());
        // 300 ms in place of the default two minutes keeps the test short.
        auto provider = client(300);
        const Run result = run(*provider, Op::chat);
        QVERIFY(result.outcome.error);
        QVERIFY(result.outcome.error->isTransport(TransportCode::TimedOut));
    }

    // An empty string is a value, while a missing text is an empty optional, and the two must stay
    // distinct. Content that is a list settles the matter even if it holds no text; the message is
    // tried only when content is null or absent.
    void extractContent_data()
    {
        QTest::addColumn<QByteArray>("delta");
        QTest::addColumn<std::optional<QString>>("text");
        using T = std::optional<QString>;
        QTest::addRow("string") << QByteArray(R"({"content":"a"})") << T(QStringLiteral("a"));
        QTest::addRow("empty string") << QByteArray(R"({"content":""})") << T(QString());
        QTest::addRow("list: text, then content, then neither")
            << QByteArray(R"({"content":[{"text":"x"},{"content":"y"},{"z":1}]})") << T(QStringLiteral("xy"));
        QTest::addRow("list: text wins over content")
            << QByteArray(R"({"content":[{"text":"t","content":"c"}]})") << T(QStringLiteral("t"));
        QTest::addRow("list without texts gives none, message is not tried")
            << QByteArray(R"({"content":[{"z":1}],"message":{"content":"m"}})") << T();
        QTest::addRow("message content")
            << QByteArray(R"({"message":{"content":"m"}})") << T(QStringLiteral("m"));
        QTest::addRow("null content, message")
            << QByteArray(R"({"content":null,"message":{"content":"m"}})") << T(QStringLiteral("m"));
        QTest::addRow("nothing") << QByteArray(R"({"role":"assistant"})") << T();
        QTest::addRow("number content") << QByteArray(R"({"content":3})") << T();
    }
    void extractContent()
    {
        QFETCH(QByteArray, delta);
        QFETCH(std::optional<QString>, text);
        QCOMPARE(DictraProvider::extractContent(QJsonDocument::fromJson(delta).object()), text);
    }

    // The threshold itself is still allowed; one byte more triggers the re-encoding. Then the
    // longer side is limited to 1200 pixels and smaller pictures are never enlarged: 4000 x 3000
    // is scaled by 0.3 to 1200 x 900, and 800 x 600 stays.
    void imageDownscaling_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("reencoded");
        QTest::addColumn<QSize>("size");
        const qsizetype threshold = DictraProvider::ImageSizeThreshold;
        QTest::addRow("exactly the threshold: unchanged")
            << jpeg(100, 80, threshold) << false << QSize(100, 80);
        QTest::addRow("one byte more: re-encoded") << jpeg(100, 80, threshold + 1) << true << QSize(100, 80);
        QTest::addRow("4000 x 3000") << jpeg(4000, 3000, threshold + 1) << true << QSize(1200, 900);
        // 1200 / 5000 is 0.24, which would cut the width of 1 to 0; a side is kept at 1 at least.
        QTest::addRow("1 x 5000") << jpeg(1, 5000, threshold + 1) << true << QSize(1, 1200);
        // The factor 1200 / 2191 is about 0.5477. Multiplied back, the width lands just below 1200
        // in floating point and is cut to 1199, and the height of 547.7 becomes 547. Rounding
        // instead of cutting would fail this row.
        QTest::addRow("2191 x 1000 truncates to 1199")
            << jpeg(2191, 1000, threshold + 1) << true << QSize(1199, 547);
        QTest::addRow("800 x 600 keeps its size") << jpeg(800, 600, threshold + 1) << true << QSize(800, 600);
        QTest::addRow("undecodable: unchanged") << QByteArray(threshold + 100, 'x') << false << QSize();
    }
    void imageDownscaling()
    {
        QFETCH(QByteArray, input);
        QFETCH(bool, reencoded);
        QFETCH(QSize, size);
        const QByteArray output = DictraProvider::optimizedJPEGForRequest(input);
        // For input that must come back untouched the bytes themselves are compared, so the size
        // column plays no part in those rows.
        if (!reencoded) {
            QCOMPARE(output, input);
            return;
        }
        QVERIFY(output != input);
        // FF D8 is the marker that starts every JPEG.
        QVERIFY(output.startsWith("\xff\xd8"));
        QCOMPARE(decodedSize(output), size);
    }

    void multimodalImages()
    {
        const QByteArray big = jpeg(2400, 1200, DictraProvider::ImageSizeThreshold + 1);
        const QString bigUrl = ContentParts::JpegDataUrlPrefix + QString::fromLatin1(big.toBase64());
        QString broken = bigUrl;
        // A line feed after 76 base64 characters, as MIME encoders put it, makes the URL one that
        // is passed on as it stands.
        broken.insert(ContentParts::JpegDataUrlPrefix.size() + 76, QLatin1Char('\n'));
        QImage pngImage(2000, 2000, QImage::Format_RGB32);
        pngImage.fill(Qt::green);
        QByteArray png;
        QBuffer pngBuffer(&png);
        pngBuffer.open(QIODevice::WriteOnly);
        pngImage.save(&pngBuffer, "PNG");
        // The PNG is large enough to exceed the threshold and can be decoded, so only its media
        // type keeps it from being re-encoded.
        png.append(QByteArray(DictraProvider::ImageSizeThreshold, '\0'));

        QJsonObject bigPart = ContentParts::imageUrl(bigUrl);
        bigPart.insert("extra", 1);
        // One additional key is placed on the part and one inside its image_url, because they are
        // treated differently below.
        QJsonObject withDetail = bigPart.value("image_url").toObject();
        withDetail.insert("detail", "high");
        bigPart.insert("image_url", withDetail);

        // Only index 1 qualifies: a JPEG data URL, valid and above the threshold. The others are a
        // text, a PNG, a web link, the URL with the line break and a small JPEG.
        const QList<ContentPart> parts {
            ContentParts::text(QStringLiteral("Label")),
            bigPart,
            ContentParts::imageUrl(
                QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64())),
            ContentParts::imageUrl(QStringLiteral("https://example.com/a.jpg")),
            ContentParts::imageUrl(broken),
            ContentParts::jpegImage(jpeg(10, 10)),
        };
        f->clearLogs();
        const QList<ContentPart> out = DictraProvider::optimizedUserContentImages(parts);
        QCOMPARE(out.size(), parts.size());
        for (int i : { 0, 2, 3, 4, 5 })
            QCOMPARE(out[i], parts[i]);

        // The part keeps its other keys, but image_url is built anew with nothing but the URL, so
        // "detail" is gone.
        QCOMPARE(out[1].value("extra"), QJsonValue(1));
        QCOMPARE(out[1].value("type").toString(), QStringLiteral("image_url"));
        const QJsonObject imageUrl = out[1].value("image_url").toObject();
        QCOMPARE(imageUrl.keys(), QStringList { "url" });
        const QString url = imageUrl.value("url").toString();
        QVERIFY(url.startsWith(ContentParts::JpegDataUrlPrefix));
        const QByteArray reencoded
            = QByteArray::fromBase64(url.mid(ContentParts::JpegDataUrlPrefix.size()).toLatin1());
        QCOMPARE(decodedSize(reencoded), QSize(1200, 600));
        // Comparing the entire log shows that exactly one image was converted.
        QCOMPARE(f->logs(),
            QStringList { QStringLiteral("[DictraProvider] optimized multimodal image %1KB → %2KB")
                              .arg(big.size() / 1024)
                              .arg(reencoded.size() / 1024) });
    }

    void chatWithImageSendsTheReencodedImage()
    {
        signIn(Token);
        f->server.setReply(ChatPath, Sse::body("data: [DONE]\n"));
        auto provider = client();
        const QByteArray big = jpeg(3000, 1500, DictraProvider::ImageSizeThreshold + 10);
        f->clearLogs();
        QVERIFY(!outcomeOf(provider->chatWithImage(big, "p", std::nullopt, {})).error);
        // The image is the first entry in the content of the only message.
        const QString url = f->server.lastRequest()
                                .json()
                                .value("messages")[0]["content"][0]["image_url"]["url"]
                                .toString();
        const QByteArray sent
            = QByteArray::fromBase64(url.mid(ContentParts::JpegDataUrlPrefix.size()).toLatin1());
        QCOMPARE(decodedSize(sent), QSize(1200, 600));
        // The conversion is logged before any line about the request, since the body can be built
        // only from the converted image.
        QCOMPARE(f->logs().first(),
            QStringLiteral("[DictraProvider] optimized image %1KB → %2KB")
                .arg(big.size() / 1024)
                .arg(sent.size() / 1024));
    }

    void largeImageIsReencodedOffTheInterfaceThread_data()
    {
        QTest::addColumn<int>("op");
        QTest::addRow("chatWithImage") << int(Op::chatWithImage);
        QTest::addRow("chatStreamWithImages") << int(Op::chatStreamWithImages);
    }
    void largeImageIsReencodedOffTheInterfaceThread()
    {
        QFETCH(int, op);
        signIn(Token);
        f->server.setReply(ChatPath, Sse::body("data: [DONE]\n"));
        auto provider = client();
        const QByteArray big = jpeg(4000, 3000, DictraProvider::ImageSizeThreshold + 1);

        // The pool's only worker is kept busy: an encode that waits for a worker leaves this
        // thread free, while one done on this thread would go ahead at once. (Qt's own image
        // scaling also uses the pool: an encode on this thread stalls until the worker gives
        // up after a few seconds, and the test then fails instead of hanging.)
        QThreadPool *pool = QThreadPool::globalInstance();
        const int maxThreads = pool->maxThreadCount();
        // The pool is shared by the whole process, so its limit has to be restored even when a
        // check leaves the test early.
        const auto restorePool = qScopeGuard([&] { pool->setMaxThreadCount(maxThreads); });
        pool->setMaxThreadCount(1);
        // Both semaphores are shared with the worker, which may still be using them after a failed
        // check has ended this function.
        const auto busy = std::make_shared<QSemaphore>();
        const auto gate = std::make_shared<QSemaphore>();
        pool->start([busy, gate] {
            busy->release();
            gate->tryAcquire(1, 5'000);
        });
        // Frees the worker if a check fails before the release below. After a normal run it just
        // adds a permit that nobody takes.
        const auto openGate = qScopeGuard([gate] { gate->release(); });
        // The call may start only once the worker is occupied; otherwise the encode could get the
        // thread first.
        QVERIFY(busy->tryAcquire(1, 10'000));

        f->clearLogs();
        auto started = startTask(Op(op) == Op::chatWithImage
                ? provider->chatWithImage(big, QStringLiteral("p"), std::nullopt, {})
                : provider->chatStreamWithImages(QStringLiteral("sys"),
                    { ContentParts::text(QStringLiteral("Label")), ContentParts::jpegImage(big) }, {}));
        // Nothing was re-encoded or sent before the call came back.
        QCOMPARE(f->logs(QStringLiteral("[DictraProvider]")), QStringList());
        // The interface thread keeps serving its events while the encode waits.
        int ticks = 0;
        QTimer timer;
        timer.setInterval(1);
        connect(&timer, &QTimer::timeout, this, [&ticks] { ++ticks; });
        timer.start();
        // Ten ticks take a small part of the 5 seconds after which the worker gives up by itself.
        // A longer wait here could let the encode begin and upset the checks that follow.
        QTRY_VERIFY_WITH_TIMEOUT(ticks >= 10, 10'000);
        QVERIFY(!started.finished());
        QCOMPARE(f->logs(QStringLiteral("[DictraProvider]")), QStringList());
        QCOMPARE(f->server.requestCount(), 0);

        gate->release();
        QTRY_VERIFY_WITH_TIMEOUT(started.finished(), 30'000);
        QVERIFY(!started.outcome->error);
        const QJsonArray content
            = f->server.lastRequest().json().value("messages").toArray().last()["content"].toArray();
        // chatWithImage puts the image first, while the other call has the label in front of it.
        // The user message is the last one in both.
        const QString url = content[Op(op) == Op::chatWithImage ? 0 : 1]["image_url"]["url"].toString();
        QVERIFY(url.startsWith(ContentParts::JpegDataUrlPrefix));
        const QByteArray sent
            = QByteArray::fromBase64(url.mid(ContentParts::JpegDataUrlPrefix.size()).toLatin1());
        QVERIFY(sent.startsWith("\xff\xd8"));
        QCOMPARE(decodedSize(sent), QSize(1200, 900));
        // The background path must produce the same bytes as the direct call, so both have to use
        // the same scaling and quality.
        QCOMPARE(sent, DictraProvider::optimizedJPEGForRequest(big));
    }
};

QTEST_GUILESS_MAIN(tst_DictraProvider)
#include "tst_DictraProvider.moc"
