/*
 * Sends account requests as POSTs and unpacks the JSON envelope that comes back, where "code" must
 * be 0 and "data" an object. The public code and sign-in calls only choose a path and field names;
 * they meet in sendCode() and verify(), which both go through perform(). The token that sending a
 * code returns is kept by the caller, who passes it to the sign-in call. fetchUserInfo() does its
 * own sending and decoding, with an empty body, a token header and its own mapping of codes to
 * errors.
 */
#include "NimbarosaAuthService.h"

#include "Platform/Clock.h"
#include "Utils/Log.h"
#include "Utils/Network.h"
#include "Utils/TextUtils.h"

#include <QJsonDocument>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

#include <cmath>

namespace {
const Logger logger(u"NimbarosaAuth");

const QString CodeKey = QStringLiteral("code");
const QString DataKey = QStringLiteral("data");
const QString MsgKey = QStringLiteral("msg");
const QString MessageKey = QStringLiteral("message");

// Base URL + path as plain text; nothing when the result is no usable URL.
std::optional<QUrl> endpoint(const QString &baseURL, const QString &path)
{
    const QUrl url(baseURL + path, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

// The body as text when it is valid UTF-8.
std::optional<QString> utf8(const QByteArray &bytes)
{
    // Stateless makes a sequence cut off at the end an error instead of keeping it for a next
    // chunk. The conversion to QString runs the decoder, so hasError() means something only after
    // it.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// A missing key, a null and a number all give nothing, so the caller's fallback applies; an empty
// string counts as present and is returned.
std::optional<QString> stringField(const QJsonObject &object, const QString &key)
{
    const QJsonValue v = object.value(key);
    if (v.isString())
        return v.toString();
    return std::nullopt;
}
} // namespace

NimbarosaAuthService::NimbarosaAuthService()
    : NimbarosaAuthService(Timeouts(), Clock::system())
{ }

// The clock is held by reference and must outlive the service.
NimbarosaAuthService::NimbarosaAuthService(Timeouts timeouts, Clock &clock)
    : m_timeouts(timeouts)
    , m_clock(clock)
{ }

std::optional<qint64> NimbarosaAuthService::intValue(const QJsonValue &value)
{
    if (value.isDouble()) {
        const double d = value.toDouble();
        // The double serves only for the whole-number test: 1.5 is refused, while 0.0 passes as 0.
        // The result comes from toInteger below, so a large integer is not rounded through a
        // double.
        if (!std::isfinite(d) || std::trunc(d) != d)
            return std::nullopt;
        // toInteger gives its fallback for values outside 64 bits: two fallbacks tell them apart.
        const qint64 a = value.toInteger(0);
        // For 401 both calls give 401; for 1e300 they give 0 and 1, which differ, so there is no
        // value.
        const qint64 b = value.toInteger(1);
        if (a != b)
            return std::nullopt;
        return a;
    }
    if (value.isString()) {
        // toLongLong alone would also accept leading spaces; the pattern refuses " 0" but lets
        // "+0" through as 0.
        static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]+$"));
        const QString text = value.toString();
        if (!digits.match(text).hasMatch())
            return std::nullopt;
        bool ok = false;
        const qint64 n = text.toLongLong(&ok);
        // Digits that overflow, such as "9223372036854775808", leave ok false and fall through to
        // no value.
        if (ok)
            return n;
    }
    return std::nullopt;
}

QCoro::Task<QJsonObject> NimbarosaAuthService::perform(QUrl url, QJsonObject body)
{
    // The shipped address lies under the reserved ".invalid" domain, which never resolves: say
    // what to change rather than that a host was not found.
    const QString host = url.host();
    // The first test catches "api.invalid", the second the bare host "invalid"; "notinvalid"
    // passes both. The throw comes before anything is sent.
    if (host.endsWith(QStringLiteral(".invalid"), Qt::CaseInsensitive)
        || host.compare(QStringLiteral("invalid"), Qt::CaseInsensitive) == 0)
        throw AuthError::notConfigured();
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const QByteArray payload = QJsonDocument(body).toJson(QJsonDocument::Compact);

    Network::Response response;
    // Only the send is inside the try, so the AuthErrors thrown further down are not wrapped as
    // network errors.
    try {
        response = co_await Network::send(request, "POST", payload, m_timeouts.accountMs);
    } catch (const Error &error) {
        throw AuthError::networkError(error);
    }
    const int status = response.status;
    // The line holds the URL and the status but not the payload, which carries the e-mail or phone
    // and the one-time code.
    logger(QStringLiteral("POST ") + url.toString(QUrl::FullyEncoded) + QStringLiteral(" ← HTTP ")
        + QString::number(status));

    if (status < 200 || status > 299) {
        // A body that is not UTF-8 counts as empty, leaving just the status in the message. With
        // status 502 and the body "Bad gateway" it reads "服务器错误 502: Bad gateway".
        const QString text = utf8(response.body).value_or(QString()).trimmed();
        QString message = QStringLiteral("服务器错误 ") + QString::number(status);
        if (!text.isEmpty())
            message += QStringLiteral(": ") + Text::graphemePrefix(text, 160);
        throw AuthError::authFailed(message);
    }

    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(response.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        if (const auto text = utf8(response.body))
            logger(QStringLiteral("Invalid response body: ") + Text::graphemePrefix(*text, 500));
        throw AuthError::invalidResponse();
    }
    const QJsonObject envelope = doc.object();
    const auto code = intValue(envelope.value(CodeKey));
    // A missing or unreadable code fails like a non-zero one, even under HTTP 200.
    if (!code || *code != 0) {
        // "msg" is tried before "message"; with neither, HTTP 200 gives "请求失败 (HTTP 200)".
        throw AuthError::authFailed(stringField(envelope, MsgKey)
                                        .value_or(stringField(envelope, MessageKey)
                                                      .value_or(QStringLiteral("请求失败 (HTTP ")
                                                          + QString::number(status) + QStringLiteral(")"))));
    }
    const QJsonValue data = envelope.value(DataKey);
    if (!data.isObject())
        throw AuthError::invalidResponse();
    co_return data.toObject();
}

QCoro::Task<QString> NimbarosaAuthService::sendCode(
    QString path, QString field, QString value, QString tokenKey, QString baseURL)
{
    const auto url = endpoint(baseURL, path);
    if (!url)
        throw AuthError::invalidURL();
    // Built before the await: brace-initialised temporaries across co_await trip GCC 12.
    QJsonObject body;
    body.insert(field, value);
    const QJsonObject data = co_await perform(*url, body);
    const QJsonValue token = data.value(tokenKey);
    // Only the type is checked: an empty token string is returned as it is.
    if (!token.isString())
        throw AuthError::invalidResponse();
    co_return token.toString();
}

QCoro::Task<QString> NimbarosaAuthService::sendEmailOTP(QString email, QString baseURL)
{
    co_return co_await sendCode(QStringLiteral("/api/user/sendemail"), QStringLiteral("email"), email,
        QStringLiteral("emailToken"), baseURL);
}

QCoro::Task<QString> NimbarosaAuthService::sendSMSOTP(QString phone, QString baseURL)
{
    co_return co_await sendCode(QStringLiteral("/api/user/sendsms"), QStringLiteral("phone"), phone,
        QStringLiteral("smsToken"), baseURL);
}

QCoro::Task<AuthSession> NimbarosaAuthService::verify(
    QString path, QString field, QString value, QString token, QString code, QString baseURL, bool email)
{
    const auto url = endpoint(baseURL, path);
    if (!url)
        throw AuthError::invalidURL();
    QJsonObject body;
    body.insert(field, value);
    body.insert(QStringLiteral("token"), token);
    body.insert(QStringLiteral("code"), code);
    const QJsonObject data = co_await perform(*url, body);
    const QJsonValue accessToken = data.value(QStringLiteral("accessToken"));
    if (!accessToken.isString())
        throw AuthError::invalidResponse();
    AuthSession session;
    session.accessToken = accessToken.toString();
    // The expiry counts from the moment the reply has been unpacked, by the service's clock;
    // nothing in the reply affects it.
    session.expiresAt = m_clock.now().addSecs(SessionLifetimeSeconds);
    session.tokenType = QStringLiteral("bearer");
    // The id is the e-mail or phone the caller passed in, not one from the reply, so signing in by
    // e-mail and by phone gives different ids.
    session.user.id = value;
    if (email)
        session.user.email = value;
    session.backendBaseURL = baseURL;
    co_return session;
}

QCoro::Task<AuthSession> NimbarosaAuthService::verifyEmailOTP(
    QString email, QString token, QString code, QString baseURL)
{
    co_return co_await verify(
        QStringLiteral("/api/user/emaillogin"), QStringLiteral("email"), email, token, code, baseURL, true);
}

QCoro::Task<AuthSession> NimbarosaAuthService::verifySMSOTP(
    QString phone, QString token, QString code, QString baseURL)
{
    co_return co_await verify(
        QStringLiteral("/api/user/login"), QStringLiteral("phone"), phone, token, code, baseURL, false);
}

QCoro::Task<QJsonObject> NimbarosaAuthService::fetchUserInfo(QString accessToken, QString baseURL)
{
    const auto url = endpoint(baseURL, QStringLiteral("/api/user/info"));
    if (!url)
        throw AuthError::invalidURL();
    QNetworkRequest request(*url);
    // The token never carries a line break into the request head.
    request.setRawHeader("access-token", Network::headerSafe(accessToken));
    const Network::Response response
        = co_await Network::send(request, "POST", QByteArray(), m_timeouts.userInfoMs);

    QJsonParseError parseError;
    // The body is parsed whatever the HTTP status: an HTML error page ends as invalidResponse,
    // while a JSON envelope is judged by its code.
    const QJsonDocument doc = QJsonDocument::fromJson(response.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        if (const auto text = utf8(response.body))
            logger(QStringLiteral("Invalid /user/info response: ") + Text::graphemePrefix(*text, 500));
        throw AuthError::invalidResponse();
    }
    const QJsonObject envelope = doc.object();
    const auto code = intValue(envelope.value(CodeKey));
    // Code 0 is settled inside this block: without a data object it is an invalid response and
    // never reaches the mapping below.
    if (code && *code == 0) {
        const QJsonValue data = envelope.value(DataKey);
        if (data.isObject())
            co_return data.toObject();
        logger(QStringLiteral("Missing data object in /user/info response: ")
            + QString::fromUtf8(QJsonDocument(envelope).toJson(QJsonDocument::Compact)));
        throw AuthError::invalidResponse();
    }
    // These are envelope codes, so the text "401" counts too, while HTTP 401 with an envelope code
    // of 5 ends in authFailed.
    if (code && (*code == 401 || *code == 403 || *code == 1000))
        throw AuthError::tokenExpired();
    // An envelope without a readable code also lands here. "message" goes before "msg", the
    // reverse of perform().
    throw AuthError::authFailed(
        stringField(envelope, MessageKey)
            .value_or(stringField(envelope, MsgKey).value_or(QStringLiteral("请求失败"))));
}
