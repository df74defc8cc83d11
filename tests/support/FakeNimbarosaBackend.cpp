/*
 * Answers the HTTP calls of an account service from memory. Requests arrive at handle(), the
 * server's default handler, which chooses the answer by path. The account calls build on each
 * other: asking for a code yields a code token bound to an address, sign-in trades that token and
 * the code for an access token, and the user information is given for such a token. Failures of
 * these calls come in a JSON envelope with HTTP status 200, while a wrong method, an unknown path
 * or a failing legal service shows in the HTTP status.
 */
#include "FakeNimbarosaBackend.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {
// Undefined data and an empty message are left out of the object, so clients meet replies without
// these members. In the calls below, code 0 means success and other codes a failure.
LoopbackHttpServer::Reply envelope(int code, const QJsonValue &data, const QString &msg = {})
{
    QJsonObject o { { QStringLiteral("code"), code } };
    if (!data.isUndefined())
        o.insert(QStringLiteral("data"), data);
    if (!msg.isEmpty())
        o.insert(QStringLiteral("msg"), msg);
    return LoopbackHttpServer::Reply::json(200, QJsonDocument(o).toJson(QJsonDocument::Compact));
}
} // namespace

FakeNimbarosaBackend::FakeNimbarosaBackend(QObject *parent)
    : QObject(parent)
{
    // The balance is a string, unlike the numbers beside it. handle() reads `userInfo` at each
    // request, so a test may change it at any point between requests.
    userInfo = QJsonObject { { QStringLiteral("asr_key"), QStringLiteral("sk-asr-test") },
        { QStringLiteral("usage"),
            QJsonObject { { QStringLiteral("session_pct"), 12 },
                { QStringLiteral("session_resets_in"), 3600 }, { QStringLiteral("weekly_pct"), 40 },
                { QStringLiteral("weekly_resets_in"), 86400 },
                { QStringLiteral("credits_balance"), QStringLiteral("12.5") } } } };
    m_server.setDefaultHandler([this](const LoopbackHttpServer::Request &r) { return handle(r); });
}

bool FakeNimbarosaBackend::listen()
{
    return m_server.listen();
}

QString FakeNimbarosaBackend::baseUrl() const
{
    return m_server.baseUrl().toString();
}

QJsonObject FakeNimbarosaBackend::sampleAgreements(const QString &lang)
{
    // Any value but "zh", the empty string included, gives the English texts, while "language"
    // repeats what was asked for.
    const bool zh = lang == QLatin1String("zh");
    auto paragraph = [](const QString &t) {
        return QJsonObject { { QStringLiteral("type"), QStringLiteral("p") }, { QStringLiteral("text"), t } };
    };
    // Shared by both documents, as the second block of their first section.
    const QJsonObject list { { QStringLiteral("type"), QStringLiteral("list") },
        { QStringLiteral("items"),
            QJsonArray { zh ? QStringLiteral("语音仅用于转写")
                            : QStringLiteral("Audio is used only for transcription"),
                zh ? QStringLiteral("不出售数据") : QStringLiteral("We do not sell data") } } };
    // The first section has a title and mixes a paragraph with a list; the second has no title. A
    // reader of the documents therefore has to cope with both forms.
    auto document = [&](const QString &type, const QString &title) {
        return QJsonObject { { QStringLiteral("type"), type }, { QStringLiteral("title"), title },
            { QStringLiteral("updatedText"),
                zh ? QStringLiteral("更新于 2026-01-01") : QStringLiteral("Updated 2026-01-01") },
            { QStringLiteral("sections"),
                QJsonArray { QJsonObject { { QStringLiteral("title"),
                                               zh ? QStringLiteral("范围") : QStringLiteral("Scope") },
                                 { QStringLiteral("blocks"),
                                     QJsonArray { paragraph(zh ? QStringLiteral("本协议适用于墨语匣。")
                                                               : QStringLiteral("These terms cover Dictra.")),
                                         list } } },
                    QJsonObject { { QStringLiteral("blocks"),
                        QJsonArray { paragraph(
                            zh ? QStringLiteral("联系我们。") : QStringLiteral("Contact us.")) } } } } } };
    };
    return QJsonObject { { QStringLiteral("version"), QStringLiteral("1.0") },
        { QStringLiteral("updatedAt"), QStringLiteral("2026-01-01") },
        { QStringLiteral("contactEmail"), QStringLiteral("legal@example.com") },
        { QStringLiteral("language"), lang },
        { QStringLiteral("documents"),
            QJsonArray { document(QStringLiteral("terms"),
                             zh ? QStringLiteral("服务条款") : QStringLiteral("Terms of Service")),
                document(QStringLiteral("privacy"),
                    zh ? QStringLiteral("隐私政策") : QStringLiteral("Privacy Policy")) } } };
}

LoopbackHttpServer::Reply FakeNimbarosaBackend::handle(const LoopbackHttpServer::Request &r)
{
    // Reading calls are POST as well; other methods are turned away before the path is looked at.
    if (r.method != "POST")
        return LoopbackHttpServer::Reply::text(405, "method not allowed");
    const QJsonObject body = r.json();
    const QString path = r.path;
    if (path == QLatin1String("/api/user/sendemail") || path == QLatin1String("/api/user/sendsms")) {
        // One branch serves both channels. They differ in the member read and the token returned:
        // "email" and "emailToken", or "phone" and "smsToken".
        const bool email = path.endsWith(QLatin1String("sendemail"));
        const QString address
            = body.value(email ? QStringLiteral("email") : QStringLiteral("phone")).toString();
        if (address.isEmpty())
            return envelope(400, QJsonValue::Undefined, QStringLiteral("address required"));
        // The serial is shared with the access tokens: a first code request gives "code-token-1",
        // and a sign-in right after it gives "access-2".
        const QString token = QStringLiteral("code-token-%1").arg(++m_serial);
        // A new token does not replace earlier ones for the same address, and signing in does not
        // remove it.
        m_codeTokens.insert(token, address);
        return envelope(0,
            QJsonObject { { email ? QStringLiteral("emailToken") : QStringLiteral("smsToken"), token } },
            QStringLiteral("ok"));
    }
    if (path == QLatin1String("/api/user/emaillogin") || path == QLatin1String("/api/user/login")) {
        const bool email = path.endsWith(QLatin1String("emaillogin"));
        const QString address
            = body.value(email ? QStringLiteral("email") : QStringLiteral("phone")).toString();
        const QString token = body.value(QStringLiteral("token")).toString();
        const QString code = body.value(QStringLiteral("code")).toString();
        // The token must have been issued for the address given now, and the code must be the one
        // of this channel. A wrong token and a wrong code get the same answer, so a client cannot
        // tell them apart.
        if (m_codeTokens.value(token) != address || code != (email ? emailCode : smsCode))
            return envelope(1, QJsonValue::Undefined, QStringLiteral("验证码错误"));
        const QString accessToken = QStringLiteral("access-%1").arg(++m_serial);
        // Remembered for the user information call below. After revokeTokens() empties the set,
        // that call answers 401 until a new sign-in.
        m_accessTokens.insert(accessToken);
        return envelope(0, QJsonObject { { QStringLiteral("accessToken"), accessToken } });
    }
    if (path == QLatin1String("/api/user/info")) {
        // The access token travels in a request header, unlike the code token, which is part of
        // the JSON body.
        const QString token = QString::fromUtf8(r.header("access-token"));
        if (!m_accessTokens.contains(token)) {
            // The text is under "message" here, where envelope() would write "msg". The HTTP
            // status is still 200, so a client has to read "code" to notice the rejection.
            return LoopbackHttpServer::Reply::json(200, R"({"code":401,"message":"token invalid"})");
        }
        return envelope(0, userInfo);
    }
    if (path == QLatin1String("/api/legal/agreements")) {
        // Read at each request, so a test can let the call fail first and succeed on a retry.
        if (legalFailing)
            return LoopbackHttpServer::Reply::text(500, "boom");
        const QString lang = body.value(QStringLiteral("lang")).toString();
        return envelope(0, sampleAgreements(lang));
    }
    return LoopbackHttpServer::Reply::text(404, "not found");
}
