/*
 * Runs the account service against a loopback HTTP server and checks what its calls return or
 * throw, what they send and what they log. Each test sets the server's reply first and then makes
 * the call, usually through run(), which waits for the end and folds a result or a thrown Error
 * into one string that the tables can state as text. init() and cleanup() rebuild the server and
 * the service around every test and collect the log lines in m_log. The code parser, intValue(),
 * is also tested on its own, without a request.
 */
#include "../App/SuspendableClock.h"
#include "AwaitTask.h"
#include "LoopbackHttpServer.h"
#include "Services/NimbarosaAuthService.h"
#include "TestSupport.h"
#include "Utils/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using Reply = LoopbackHttpServer::Reply;

// The server and the service are new for each test, while the clock lives as long as the test
// object and is handed to every new service.
class tst_NimbarosaAuthService : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<LoopbackHttpServer> m_server;
    SuspendableClock m_clock;
    std::unique_ptr<NimbarosaAuthService> m_service;
    QStringList m_log;

    // Runs one call to its end: "ok:<result>" or "<kind>:<text>".
    QString run(const QString &call, const QString &baseUrl)
    {
        try {
            if (call == QLatin1String("send"))
                return QStringLiteral("ok:")
                    + TestSupport::awaitTask(m_service->sendEmailOTP(QStringLiteral("a@b.c"), baseUrl));
            if (call == QLatin1String("sms"))
                return QStringLiteral("ok:")
                    + TestSupport::awaitTask(m_service->sendSMSOTP(QStringLiteral("138"), baseUrl));
            if (call == QLatin1String("verify")) {
                const AuthSession s = TestSupport::awaitTask(m_service->verifyEmailOTP(
                    QStringLiteral("a@b.c"), QStringLiteral("tok"), QStringLiteral("123456"), baseUrl));
                return QStringLiteral("ok:") + s.accessToken;
            }
            // Whatever is not "send", "sms" or "verify" ends up here, so a misspelt call name in a
            // table would silently test the user information instead.
            const QJsonObject data
                = TestSupport::awaitTask(m_service->fetchUserInfo(QStringLiteral("at"), baseUrl));
            // Compact JSON has no blanks or line breaks, so an empty object reads exactly "ok:{}"
            // in the tables.
            return QStringLiteral("ok:")
                + QString::fromUtf8(QJsonDocument(data).toJson(QJsonDocument::Compact));
        } catch (const Error &e) {
            // Empty when the error is not one of the account errors; the outcome then starts with
            // "platform" and the error's own code, which stallingServerTimesOut() relies on.
            const auto kind = AuthError::kind(e);
            // Indexed by the numeric value of the kind, so the order must follow the enum's, and a
            // new kind needs its name here.
            static const char *names[]
                = { "networkError", "authFailed", "invalidURL", "invalidResponse", "tokenExpired" };
            const QString name
                = kind ? QString::fromLatin1(names[int(*kind)]) : QStringLiteral("platform%1").arg(e.code());
            return name + QLatin1Char(':') + e.description();
        }
    }

private Q_SLOTS:
    // Requests of this test end at their time-out.
    void cleanupTestCase() { TestSupport::releaseNetworkManager(); }
    void init()
    {
        m_server = std::make_unique<LoopbackHttpServer>();
        QVERIFY(m_server->listen());
        // Short limits keep the stalling test quick, but they hold for the answered calls as well.
        m_service
            = std::make_unique<NimbarosaAuthService>(NimbarosaAuthService::Timeouts { 400, 400 }, m_clock);
        // The log is a member and would otherwise still hold the lines of the test before, which
        // could satisfy a contains() check.
        m_log.clear();
        Log::setSink([this](const QString &line) { m_log.append(line); });
    }
    void cleanup()
    {
        // The sink points into this object, so it is taken away first; anything logged while the
        // service and server go down is not recorded.
        Log::setSink({});
        m_service.reset();
        m_server.reset();
    }

    // Outcomes are written in the form run() returns. The "send", "sms" and "verify" rows follow
    // one set of rules and the "info" rows another: they differ in how the HTTP status counts and
    // in which message field comes first.
    void answers_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("outcome");
        // What an account call reports when the status is 200 but the envelope has neither a code
        // of 0 nor a message of its own.
        const QString dflt = QStringLiteral("authFailed:请求失败 (HTTP 200)");
        QTest::addRow("send ok") << "send" << 200
                                 << QByteArray(R"({"code":0,"data":{"emailToken":"t1"},"msg":"ok"})")
                                 << "ok:t1";
        QTest::addRow("sms ok") << "sms" << 200 << QByteArray(R"({"code":0,"data":{"smsToken":"s1"}})")
                                << "ok:s1";
        QTest::addRow("code as text")
            << "send" << 200 << QByteArray(R"({"code":"0","data":{"emailToken":"t2"}})") << "ok:t2";
        // Text is accepted as a whole decimal number with an optional sign, so "+0" is success.
        // The next two rows draw the limit: a leading blank or a hex prefix makes it no code at
        // all.
        QTest::addRow("code as signed text")
            << "send" << 200 << QByteArray(R"({"code":"+0","data":{"emailToken":"t3"}})") << "ok:t3";
        QTest::addRow("code text with a blank")
            << "send" << 200 << QByteArray(R"({"code":" 0","data":{"emailToken":"t"}})") << dflt;
        QTest::addRow("code text in hex")
            << "send" << 200 << QByteArray(R"({"code":"0x0","data":{"emailToken":"t"}})") << dflt;
        // Cutting 0.5 down to 0 would turn this answer into a success.
        QTest::addRow("fractional code")
            << "send" << 200 << QByteArray(R"({"code":0.5,"data":{"emailToken":"t"}})") << dflt;
        QTest::addRow("no code") << "send" << 200 << QByteArray(R"({"data":{"emailToken":"t"}})") << dflt;
        // Presence decides, not content: a msg that is there but empty is used, which leaves
        // nothing after the colon.
        QTest::addRow("empty msg wins over message")
            << "send" << 200 << QByteArray(R"({"code":1,"msg":"","message":"m"})") << "authFailed:";
        QTest::addRow("message when no msg")
            << "send" << 200 << QByteArray(R"({"code":1,"message":"m"})") << "authFailed:m";
        // The code says success, but without an object in "data" holding the token there is
        // nothing to return. That is reported as an invalid response, not as a refusal.
        QTest::addRow("data not an object") << "send" << 200 << QByteArray(R"({"code":0,"data":[1]})")
                                            << "invalidResponse:服务器返回无效响应";
        QTest::addRow("token missing")
            << "send" << 200 << QByteArray(R"({"code":0,"data":{}})") << "invalidResponse:服务器返回无效响应";
        QTest::addRow("HTML page with 200")
            << "send" << 200 << QByteArray("<html>hi</html>") << "invalidResponse:服务器返回无效响应";
        // For account calls an error status settles the outcome before any envelope is read. The
        // text is the status, followed by the body if there is one; an empty body leaves out the
        // colon too.
        QTest::addRow("502 empty") << "send" << 502 << QByteArray() << "authFailed:服务器错误 502";
        QTest::addRow("404 text trimmed")
            << "send" << 404 << QByteArray(" Not Found \n") << "authFailed:服务器错误 404: Not Found";
        // Of the 300 characters sent, 160 are kept, so a long error page cannot flood the message.
        QTest::addRow("500 long page cut")
            << "send" << 500 << QByteArray(300, 'x')
            << QStringLiteral("authFailed:服务器错误 500: ") + QString(160, QLatin1Char('x'));
        // Bytes that do not decode are left out, as if the body were empty, rather than shown as
        // replacement characters.
        QTest::addRow("error body not UTF-8")
            << "send" << 500 << QByteArray("\xff\xfe\xfd") << "authFailed:服务器错误 500";
        QTest::addRow("400 with a body")
            << "send" << 400 << QByteArray(R"({"code":400,"msg":"bad phone"})")
            << QStringLiteral("authFailed:服务器错误 400: {\"code\":400,\"msg\":\"bad phone\"}");
        // Qt's client has an error of its own for 407, the proxy authentication status; the call
        // must still report it as a plain server status.
        QTest::addRow("407 like any other status")
            << "verify" << 407 << QByteArray("proxy") << "authFailed:服务器错误 407: proxy";
        // A code of 0 under a 401 must not pass for a success.
        QTest::addRow("error status ignores envelope")
            << "send" << 401 << QByteArray(R"({"code":0})")
            << QStringLiteral("authFailed:服务器错误 401: {\"code\":0}");
        QTest::addRow("verify ok") << "verify" << 200
                                   << QByteArray(R"({"code":0,"data":{"accessToken":"AT"}})") << "ok:AT";
        // The token has to be a JSON string; the number 5 is not turned into "5".
        QTest::addRow("verify token is a number")
            << "verify" << 200 << QByteArray(R"({"code":0,"data":{"accessToken":5}})")
            << "invalidResponse:服务器返回无效响应";
        QTest::addRow("verify refused")
            << "verify" << 200 << QByteArray(R"({"code":"40001","msg":"验证码错误"})")
            << "authFailed:验证码错误";
        // The user information goes by the envelope, not the HTTP status: code 0 with an object is
        // a success even under a 500.
        QTest::addRow("info ok despite 500")
            << "info" << 500 << QByteArray(R"({"code":0,"data":{}})") << "ok:{}";
        // The reverse of the account calls, where msg comes before message.
        QTest::addRow("info message first")
            << "info" << 200 << QByteArray(R"({"code":7,"msg":"x","message":"y"})") << "authFailed:y";
        QTest::addRow("info msg second")
            << "info" << 200 << QByteArray(R"({"code":7,"msg":"x"})") << "authFailed:x";
        // The fallback text here carries no HTTP status, unlike the one for account calls.
        QTest::addRow("info default text")
            << "info" << 200 << QByteArray(R"({"code":5})") << "authFailed:请求失败";
        // For this call the codes 401, 403 and 1000 mean that the login has expired, as a number
        // or as text. The fixed text replaces the server's own, as the next row shows with
        // "expired".
        QTest::addRow("info 401 as text")
            << "info" << 200 << QByteArray(R"({"code":"401"})") << "tokenExpired:登录已过期，请重新登录";
        QTest::addRow("info 400 carrying 401")
            << "info" << 400 << QByteArray(R"({"code":401,"message":"expired"})")
            << "tokenExpired:登录已过期，请重新登录";
        QTest::addRow("info 418 carrying a refusal")
            << "info" << 418 << QByteArray(R"({"code":9,"message":"teapot"})") << "authFailed:teapot";
        QTest::addRow("info 403") << "info" << 200 << QByteArray(R"({"code":403})")
                                  << "tokenExpired:登录已过期，请重新登录";
        QTest::addRow("info 1000") << "info" << 200 << QByteArray(R"({"code":1000})")
                                   << "tokenExpired:登录已过期，请重新登录";
        QTest::addRow("info code 0 without data")
            << "info" << 200 << QByteArray(R"({"code":0})") << "invalidResponse:服务器返回无效响应";
        QTest::addRow("info HTML") << "info" << 502 << QByteArray("<html>bad gateway</html>")
                                   << "invalidResponse:服务器返回无效响应";
    }
    void answers()
    {
        QFETCH(QString, call);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, outcome);
        // Set as the default reply, so it answers whatever path the call uses; the paths are
        // checked in requestShapes().
        m_server->setDefaultReply(Reply::text(status, body, "application/json"));
        QCOMPARE(run(call, m_server->baseUrl().toString()), outcome);
        // One request for each call: an error answer must not lead to a silent second try.
        QCOMPARE(m_server->requestCount(), 1);
    }

    void requestShapes()
    {
        // One envelope serves all three calls: send reads emailToken, verify reads accessToken,
        // and info takes the object as it is. What run() returns is ignored, since only the
        // requests matter here.
        m_server->setDefaultReply(
            Reply::json(200, R"({"code":0,"data":{"emailToken":"t","accessToken":"a"}})"));
        const QString base = m_server->baseUrl().toString() + QLatin1Char('/');
        run(QStringLiteral("send"), base);
        run(QStringLiteral("verify"), base);
        run(QStringLiteral("info"), base);
        const auto requests = m_server->requests();
        QCOMPARE(requests.size(), 3);
        // Plain concatenation: a trailing "/" in the base gives two before "api" in the URL
        // (Qt's HTTP stack folds them on the request line).
        QVERIFY(requests[0].target.endsWith("/api/user/sendemail"));
        QCOMPARE(requests[0].method, QByteArray("POST"));
        QCOMPARE(requests[0].header("content-type"), QByteArray("application/json"));
        // The whole object is compared, so an extra field in the body would fail as well as a
        // missing one.
        QCOMPARE(requests[0].json(), QJsonObject({ { QStringLiteral("email"), QStringLiteral("a@b.c") } }));
        QVERIFY(!requests[0].hasHeader("access-token"));
        // Taking the last three parts of the path gives the same result whether one slash or two
        // stand before "api".
        QCOMPARE(requests[1].path.section(QLatin1Char('/'), -3), QStringLiteral("api/user/emaillogin"));
        QCOMPARE(requests[1].json(),
            QJsonObject({ { QStringLiteral("email"), QStringLiteral("a@b.c") },
                { QStringLiteral("token"), QStringLiteral("tok") },
                { QStringLiteral("code"), QStringLiteral("123456") } }));
        QCOMPARE(requests[2].path.section(QLatin1Char('/'), -3), QStringLiteral("api/user/info"));
        QCOMPARE(requests[2].header("access-token"), QByteArray("at"));
        // The user information request has no body, so it must not announce a type for one.
        QVERIFY(!requests[2].hasHeader("content-type"));
        QVERIFY(requests[2].body.isEmpty());
        // The log shows the address as it was joined, with both slashes, not as it went over the
        // wire. contains() on a string list compares whole lines.
        QVERIFY(m_log.contains(QStringLiteral("[NimbarosaAuth] POST ") + base
            + QStringLiteral("/api/user/sendemail ← HTTP 200")));
    }

    // A line break inside a header value would end that header and start another. The carriage
    // return and both line feeds are removed and the rest is kept, so what followed them stays
    // part of the one token.
    void accessTokenHeaderCarriesNoLineBreak()
    {
        m_server->setDefaultReply(Reply::json(200, R"({"code":0,"data":{}})"));
        TestSupport::awaitTask(m_service->fetchUserInfo(
            QStringLiteral("ab\r\nX-Injected: 1\ncd"), m_server->baseUrl().toString()));
        const auto request = m_server->lastRequest();
        QCOMPARE(request.header("access-token"), QByteArray("abX-Injected: 1cd"));
        QVERIFY(!request.hasHeader("X-Injected"));
    }

    void sessionOfASignIn()
    {
        m_server->setDefaultReply(Reply::json(200, R"({"code":0,"data":{"accessToken":"AT"}})"));
        const QString base = m_server->baseUrl().toString();
        const AuthSession email = TestSupport::awaitTask(m_service->verifyEmailOTP(
            QStringLiteral("a@b.c"), QStringLiteral("t"), QStringLiteral("1"), base));
        // The reply names no expiry, so the service sets one: 2592000 seconds, or 30 days, from
        // the clock's wall time. The exact comparison works because the test reads that same
        // clock.
        QCOMPARE(email.expiresAt, m_clock.wall.addSecs(2592000));
        QCOMPARE(email.tokenType, QStringLiteral("bearer"));
        QCOMPARE(email.refreshToken, QString());
        QCOMPARE(email.user.email, std::optional<QString>(QStringLiteral("a@b.c")));
        QCOMPARE(email.backendBaseURL, std::optional<QString>(base));
        const AuthSession phone = TestSupport::awaitTask(
            m_service->verifySMSOTP(QStringLiteral("138"), QStringLiteral("t"), QStringLiteral("1"), base));
        // A phone sign-in uses the number as the user's id and leaves the email unset rather than
        // empty.
        QCOMPARE(phone.user.id, QStringLiteral("138"));
        QCOMPARE(phone.user.email, std::nullopt);
        QCOMPARE(m_server->lastRequest().path, QStringLiteral("/api/user/login"));
    }

    void stallingServerTimesOut()
    {
        m_server->setDefaultReply(Reply::stall());
        const QString base = m_server->baseUrl().toString();
        const QString timedOut = Error::transportDescription(TransportCode::TimedOut);
        // Account calls wrap it; the user information lets the platform error through.
        QCOMPARE(run(QStringLiteral("send"), base), QStringLiteral("networkError:") + timedOut);
        // The same time-out with the same text, but not wrapped as an account error, so run() puts
        // the platform code in front.
        QCOMPARE(run(QStringLiteral("info"), base),
            QStringLiteral("platform%1:").arg(int(TransportCode::TimedOut)) + timedOut);
    }

    void connectionRefusedIsANetworkError()
    {
        // The address has to be read before the server goes; once it is closed, nothing of this
        // test listens on that port. cleanup() may reset the empty pointer again.
        const QString base = m_server->baseUrl().toString();
        m_server.reset();
        QVERIFY(run(QStringLiteral("send"), base).startsWith(QStringLiteral("networkError:")));
    }

    void invalidUrlSendsNothing()
    {
        // Neither address can be parsed: this one has a blank in the host, the one below an IPv6
        // bracket that is never closed. Both must fail as invalid addresses, not as network
        // errors.
        QCOMPARE(run(QStringLiteral("send"), QStringLiteral("http://exa mple.com")),
            QStringLiteral("invalidURL:Supabase URL 配置无效"));
        QCOMPARE(run(QStringLiteral("info"), QStringLiteral("http://[::1")),
            QStringLiteral("invalidURL:Supabase URL 配置无效"));
        QCOMPARE(m_server->requestCount(), 0);
    }

    // The top-level name .invalid is reserved and never resolves, so a request there could only
    // end in a puzzling network error. The user is told what to configure instead.
    void placeholderBackendSaysItIsNotConfigured_data()
    {
        QTest::addColumn<QString>("call");
        QTest::addColumn<QString>("base");
        QTest::addRow("shipped placeholder, code")
            << QStringLiteral("send") << QStringLiteral("https://api.dictra.invalid");
        QTest::addRow("shipped placeholder, sign-in")
            << QStringLiteral("verify") << QStringLiteral("https://api.dictra.invalid");
        // Host names ignore case, so the capitals must not hide the placeholder, nor must the path
        // after it.
        QTest::addRow("upper case") << QStringLiteral("sms")
                                    << QStringLiteral("https://API.Example.INVALID/v1");
    }
    void placeholderBackendSaysItIsNotConfigured()
    {
        QFETCH(QString, call);
        QFETCH(QString, base);
        const QString result = run(call, base);
        QVERIFY2(result.startsWith(
                     QStringLiteral("authFailed:No account server is configured. Set \"apiBaseURL\"")),
            qPrintable(result));
        QVERIFY2(result.contains(QStringLiteral("environment.json")), qPrintable(result));
        // A real address is still asked.
        QVERIFY(!run(call, m_server->baseUrl().toString()).contains(QStringLiteral("No account server")));
    }

    void invalidBodiesAreLogged()
    {
        // The page is 613 bytes long, and the log line may hold only its first 500: the opening
        // tag and 494 letters. As whole lines are compared, a longer excerpt would fail.
        const QByteArray page = "<html>" + QByteArray(600, 'p') + "</html>";
        m_server->setDefaultReply(Reply::text(200, page, "text/html"));
        const QString base = m_server->baseUrl().toString();
        run(QStringLiteral("send"), base);
        QVERIFY(m_log.contains(
            QStringLiteral("[NimbarosaAuth] Invalid response body: ") + QString::fromUtf8(page.left(500))));
        run(QStringLiteral("info"), base);
        QVERIFY(m_log.contains(QStringLiteral("[NimbarosaAuth] Invalid /user/info response: ")
            + QString::fromUtf8(page.left(500))));
        // Valid JSON with a code of 0, but null is no object, so this takes a different log line
        // from a body that cannot be parsed.
        m_server->setDefaultReply(Reply::json(200, R"({"code":0,"data":null})"));
        run(QStringLiteral("info"), base);
        QVERIFY(m_log.last().startsWith(
            QStringLiteral("[NimbarosaAuth] Missing data object in /user/info response: ")));
    }

    void intValue_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<qint64>("expected"); // -1: no code
        QTest::addRow("integer") << QByteArray("[42]") << qint64(42);
        QTest::addRow("integral double") << QByteArray("[42.0]") << qint64(42);
        QTest::addRow("negative text") << QByteArray(R"(["-7"])") << qint64(-7);
        // The largest signed 64-bit value; the next row is one higher and must give no code
        // instead of wrapping around.
        QTest::addRow("64-bit text") << QByteArray(R"(["9223372036854775807"])")
                                     << qint64(9223372036854775807);
        QTest::addRow("too large text") << QByteArray(R"(["9223372036854775808"])") << qint64(-1);
        QTest::addRow("empty text") << QByteArray(R"([""])") << qint64(-1);
        // A boolean is no number: true must not be read as 1, nor false as a successful 0.
        QTest::addRow("bool") << QByteArray("[true]") << qint64(-1);
        // Only ASCII digits count. A full-width zero read as 0 would make such an answer a
        // success.
        QTest::addRow("full-width digits") << QByteArray(R"(["０"])") << qint64(-1);
    }
    void intValue()
    {
        QFETCH(QByteArray, json);
        QFETCH(qint64, expected);
        // The value sits in a one-element array because a JSON document has an array or an object
        // at its top.
        const auto v = NimbarosaAuthService::intValue(QJsonDocument::fromJson(json).array().at(0));
        // A real code of -1 would look the same as none here, so no row may use it; the negative
        // case takes -7.
        QCOMPARE(v.value_or(-1), expected);
    }
};

QTEST_GUILESS_MAIN(tst_NimbarosaAuthService)
#include "tst_NimbarosaAuthService.moc"
