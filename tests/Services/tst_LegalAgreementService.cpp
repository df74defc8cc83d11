/*
 * Checks how legal agreements are requested and how the reply is read. The tables call readReply
 * with literal bodies and need no network, while the later slots run fetchAgreements against a
 * loopback server to check the request, HTTP error codes, a time-out and a bad address. Failures
 * arrive as a thrown Error, and the tests tell them apart by AuthError kind, decoding domain or
 * transport code.
 */
#include "AwaitTask.h"
#include "FakeNimbarosaBackend.h"
#include "LoopbackHttpServer.h"
#include "Services/AuthModels.h"
#include "Services/LegalAgreementService.h"
#include "TestSupport.h"

#include <QJsonDocument>
#include <QTest>

using Reply = LoopbackHttpServer::Reply;

namespace {
const QByteArray Doc = R"({"type":"terms","title":"T","updatedText":"U","sections":[]})";
// Text in extra lands directly behind data, so it has to begin with a comma.
QByteArray reply(const QByteArray &data, const QByteArray &extra = {})
{
    return R"({"code":0,"data":)" + data + extra + "}";
}
// Expects documents to be a complete JSON array. The other fields are all present, so a row built
// with this can fail only through its documents or the envelope.
QByteArray agreements(const QByteArray &documents)
{
    return R"({"version":"1","updatedAt":"u","contactEmail":"c","language":"en","documents":)" + documents
        + "}";
}
} // namespace

class tst_LegalAgreementService : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A request of this test ends at its time-out.
    void cleanupTestCase() { TestSupport::releaseNetworkManager(); }
    void decodes_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("outcome"); // "ok:<documents>" / "auth:<text>" / "decoding"
        QTest::addRow("minimal") << reply(agreements("[" + Doc + "]")) << "ok:1";
        // Places an unknown key at four levels: envelope, document, section and block.
        QTest::addRow("unknown keys anywhere") << reply(
            agreements(
                R"([{"id":9,"type":"t","title":"T","updatedText":"U","sections":[{"x":1,"blocks":[{"type":"p","z":0}]}]}])"),
            R"(,"extra":true)") << "ok:1";
        // Code 0 is not enough for success; without data the reply is a failure and msg supplies
        // its text.
        QTest::addRow("data null with msg") << QByteArray(R"({"code":0,"data":null,"msg":"x"})") << "auth:x";
        QTest::addRow("nothing but code") << QByteArray(R"({"code":0})") << "auth:协议加载失败";
        // A msg that is present wins even when empty. The field message is used only when msg is
        // missing, as the next row shows, and the default text only when both are.
        QTest::addRow("empty msg hides message")
            << QByteArray(R"({"code":7,"msg":"","message":"m"})") << "auth:";
        QTest::addRow("message when no msg") << QByteArray(R"({"code":7,"message":"m"})") << "auth:m";
        // A code other than 0 makes the reply a failure, however good its data is.
        QTest::addRow("failure code with good data")
            << QByteArray(R"({"code":3,"data":)" + agreements("[]") + "}") << "auth:协议加载失败";
        QTest::addRow("code as text")
            << QByteArray(R"({"code":"0","data":)" + agreements("[]") + "}") << "decoding";
        QTest::addRow("fractional code") << QByteArray(R"({"code":0.5})") << "decoding";
        QTest::addRow("missing contactEmail")
            << reply(R"({"version":"1","updatedAt":"u","language":"en","documents":[]})") << "decoding";
        QTest::addRow("null in a required field")
            << reply(agreements(R"([{"type":null,"title":"T","updatedText":"U","sections":[]}])"))
            << "decoding";
        // Data that is present but incomplete is a decoding error, and msg is not used. With data
        // null, the same msg would give "auth:x".
        QTest::addRow("malformed data is not absent")
            << reply(R"({"version":1})", R"(,"msg":"x")") << "decoding";
        QTest::addRow("item not a string") << reply(agreements(
            R"([{"type":"t","title":"T","updatedText":"U","sections":[{"blocks":[{"type":"list","items":[1]}]}]}])"))
                                           << "decoding";
        // The type of msg is checked before the code is acted on, so this is no ordinary failure
        // with a default text.
        QTest::addRow("msg of the wrong type") << QByteArray(R"({"code":1,"msg":5})") << "decoding";
        QTest::addRow("not JSON") << QByteArray("<html/>") << "decoding";
    }
    void decodes()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, outcome);
        // Result and error are both turned into a short text, so one column can hold every
        // outcome. "other" matches no row, so an unexpected kind of error fails the comparison
        // below.
        QString got;
        try {
            got = QStringLiteral("ok:%1").arg(LegalAgreementService::readReply(body).documents.size());
        } catch (const Error &e) {
            if (AuthError::kind(e) == AuthError::Kind::authFailed)
                got = QStringLiteral("auth:") + e.description();
            else if (e.domain() == Error::Domain::Decoding)
                got = QStringLiteral("decoding");
            else
                got = QStringLiteral("other");
        }
        QCOMPARE(got, outcome);
    }

    void identities()
    {
        const LegalAgreements a = LegalAgreementService::readReply(reply(agreements(
            R"([{"type":"t","title":"T","updatedText":"U","sections":[
                {"title":"Scope","blocks":[{"type":"p","text":"t"},{"type":"list","items":["a","b"]},{"type":"List","text":"x","items":["i"]}]},
                {"title":"","blocks":[{"type":"p"},{"type":"p","text":null}]},
                {"blocks":[]}]}])")));
        // A reference into a, which has to outlive it.
        const auto &sections = a.documents.at(0).sections;
        // A section id is the title, a dash and the number of blocks. The second section has an
        // empty title and the third has none, and both give an empty first part.
        QCOMPARE(sections.at(0).id(), QStringLiteral("Scope-3"));
        QCOMPARE(sections.at(1).id(), QStringLiteral("-2"));
        QCOMPARE(sections.at(2).id(), QStringLiteral("-0"));
        // A block id is type, text and items with dashes between them, the items joined by "|".
        // Missing parts stay empty but keep their dash, hence "p-t-" and "list--a|b".
        QCOMPARE(sections.at(0).blocks.at(0).id(), QStringLiteral("p-t-"));
        QCOMPARE(sections.at(0).blocks.at(1).id(), QStringLiteral("list--a|b"));
        QVERIFY(sections.at(0).blocks.at(1).isList());
        QVERIFY(!sections.at(0).blocks.at(2).isList()); // "List" is a paragraph
    }

    void fetches()
    {
        FakeNimbarosaBackend backend;
        // Has to come before baseUrl() is used, as the address depends on the port being listened
        // on.
        QVERIFY(backend.listen());
        LegalAgreementService service(2000);
        const LegalAgreements zh
            = TestSupport::awaitTask(service.fetchAgreements(AppLanguage::zh, backend.baseUrl()));
        QCOMPARE(zh.language, QStringLiteral("zh"));
        const auto request = backend.server().lastRequest();
        QCOMPARE(request.path, QStringLiteral("/api/legal/agreements"));
        // Compares exact bytes, so an added field or a changed layout shows up here.
        QCOMPARE(request.body, QByteArray(R"({"lang":"zh"})"));
        QCOMPARE(request.header("content-type"), QByteArray("application/json"));
        // The request carries no access token.
        QVERIFY(!request.hasHeader("access-token"));
        // The returned agreements are not needed here; the call is made for the request it leaves
        // in the server.
        TestSupport::awaitTask(service.fetchAgreements(AppLanguage::en, backend.baseUrl()));
        QCOMPARE(backend.server().lastRequest().body, QByteArray(R"({"lang":"en"})"));
    }

    // The HTTP status decides before the body is read. The msg "nope" does not appear in the text,
    // and code 0 in the second row does not turn status 400 into a success.
    void failures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        QTest::addRow("404 with an envelope")
            << 404 << QByteArray(R"({"code":1,"msg":"nope"})") << QStringLiteral("服务器错误 404");
        QTest::addRow("400 with an envelope")
            << 400 << QByteArray(R"({"code":0,"data":{}})") << QStringLiteral("服务器错误 400");
        QTest::addRow("500 page") << 500 << QByteArray("<html/>") << QStringLiteral("服务器错误 500");
    }
    void failures()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        server.setDefaultReply(Reply::text(status, body, "application/json"));
        try {
            // The temporary service lives until the end of the full expression, so it is still
            // there while awaitTask waits.
            TestSupport::awaitTask(
                LegalAgreementService(2000).fetchAgreements(AppLanguage::en, server.baseUrl().toString()));
            // Reached only when nothing was thrown; without it a missing error would pass
            // unnoticed.
            QFAIL("no error");
        } catch (const Error &e) {
            QCOMPARE(AuthError::kind(e), AuthError::Kind::authFailed);
            QCOMPARE(e.description(), text);
        }
    }

    void transportErrorsAreNotWrapped()
    {
        LoopbackHttpServer server;
        QVERIFY(server.listen());
        // The server accepts the request but gives no answer, so the short time-out passed to the
        // service has to end it.
        server.setDefaultReply(Reply::stall());
        try {
            TestSupport::awaitTask(
                LegalAgreementService(300).fetchAgreements(AppLanguage::en, server.baseUrl().toString()));
            QFAIL("no error");
        } catch (const Error &e) {
            // The time-out arrives as the transport error itself, not inside
            // AuthError::networkError, so it is tested directly.
            QVERIFY(e.isTransport(TransportCode::TimedOut));
        }
        try {
            // The bracket opens an IPv6 address and is not closed, so no valid URL can be formed
            // and the failure is invalidURL, not a transport error.
            TestSupport::awaitTask(
                LegalAgreementService(300).fetchAgreements(AppLanguage::en, QStringLiteral("http://[x")));
            QFAIL("no error");
        } catch (const Error &e) {
            QCOMPARE(AuthError::kind(e), AuthError::Kind::invalidURL);
        }
    }
};

QTEST_GUILESS_MAIN(tst_LegalAgreementService)
#include "tst_LegalAgreementService.moc"
