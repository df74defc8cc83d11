/*
 * Converts a signed-in session and its user to JSON and back, and builds and words the errors of
 * the Auth domain. Writing runs from encode through the two toJson methods; reading runs from
 * decode through the two fromJson methods, and one bad field there turns the whole result into
 * nothing, so no half-filled session gets out. An error carries its case in its code: a positive
 * one from Code, or the negative one of the transport failure it wraps. userText, kind and
 * wrapsCancel work from that code alone to choose the wording or the case.
 */
#include "AuthModels.h"

#include "Core/L.h"
#include "Utils/ResourceLocator.h"
#include "Utils/TextUtils.h"

#include <QJsonDocument>
#include <QJsonValue>

namespace {
// Writer and reader share these keys. Changing the text of a required one makes fromJson refuse
// every session encoded before the change.
const QString IdKey = QStringLiteral("id");
const QString EmailKey = QStringLiteral("email");
const QString AccessTokenKey = QStringLiteral("access_token");
const QString RefreshTokenKey = QStringLiteral("refresh_token");
const QString ExpiresAtKey = QStringLiteral("expires_at");
const QString TokenTypeKey = QStringLiteral("token_type");
const QString UserKey = QStringLiteral("user");
const QString BaseUrlKey = QStringLiteral("backend_base_url");

// Optional text: missing or null is absent; any other non-text value fails.
bool readOptionalString(const QJsonObject &object, const QString &key, std::optional<QString> &out)
{
    const QJsonValue v = object.value(key);
    if (v.isUndefined() || v.isNull()) {
        out.reset();
        return true;
    }
    if (!v.isString())
        return false;
    out = v.toString();
    return true;
}

// A missing key reads as Undefined and so fails like a wrong type, leaving out untouched. An empty
// string passes.
bool readString(const QJsonObject &object, const QString &key, QString &out)
{
    const QJsonValue v = object.value(key);
    if (!v.isString())
        return false;
    out = v.toString();
    return true;
}
} // namespace

QJsonObject AuthUser::toJson() const
{
    QJsonObject o { { IdKey, id } };
    // An absent address is left out rather than written as null; the reader takes both as absent.
    if (email)
        o.insert(EmailKey, *email);
    return o;
}

std::optional<AuthUser> AuthUser::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    AuthUser user;
    if (!readString(o, IdKey, user.id) || !readOptionalString(o, EmailKey, user.email))
        return std::nullopt;
    return user;
}

QJsonObject AuthSession::toJson() const
{
    // The expiry is stored as a number, not as date text: one day after the start of 2001 UTC
    // becomes 86400.
    QJsonObject o { { AccessTokenKey, accessToken }, { RefreshTokenKey, refreshToken },
        { ExpiresAtKey, Text::toReferenceSeconds(expiresAt) }, { TokenTypeKey, tokenType },
        { UserKey, user.toJson() } };
    if (backendBaseURL)
        o.insert(BaseUrlKey, *backendBaseURL);
    return o;
}

QByteArray AuthSession::encode() const
{
    return QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
}

std::optional<AuthSession> AuthSession::fromJson(const QJsonObject &o)
{
    AuthSession s;
    if (!readString(o, AccessTokenKey, s.accessToken) || !readString(o, RefreshTokenKey, s.refreshToken)
        || !readString(o, TokenTypeKey, s.tokenType) || !readOptionalString(o, BaseUrlKey, s.backendBaseURL))
        return std::nullopt;
    const QJsonValue expires = o.value(ExpiresAtKey);
    // Only a JSON number passes; the text "86400" fails the record.
    if (!expires.isDouble())
        return std::nullopt;
    s.expiresAt = Text::fromReferenceSeconds(expires.toDouble());
    // A number can still lie outside what a date can hold, so the converted value is checked too.
    if (!s.expiresAt.isValid())
        return std::nullopt;
    // A missing user arrives as Undefined, which is no object, and fails the session as a
    // malformed one does.
    const auto user = AuthUser::fromJson(o.value(UserKey));
    if (!user)
        return std::nullopt;
    s.user = *user;
    return s;
}

std::optional<AuthSession> AuthSession::decode(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    // Well-formed JSON with an array at the top parses without error, hence the second test. Empty
    // input is already a parse error.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return fromJson(doc.object());
}

bool AuthSession::operator==(const AuthSession &other) const
{
    return accessToken == other.accessToken && refreshToken == other.refreshToken
        && expiresAt == other.expiresAt && tokenType == other.tokenType && user == other.user
        && backendBaseURL == other.backendBaseURL;
}

namespace AuthError {
Error networkError(const Error &underlying)
{
    // A transport code of -1001 stays -1001. Code 5 from some other domain becomes NetworkOther,
    // since kept as 5 it would read as TokenExpired. A cancel from outside the transport domain
    // takes the transport's cancel code, so wrapsCancel finds both sorts.
    int code = NetworkOther;
    if (underlying.domain() == Error::Domain::Transport)
        code = underlying.code();
    else if (underlying.isCancelled())
        code = int(TransportCode::Cancelled);
    return Error(Error::Domain::Auth, code, underlying.description());
}

Error authFailed(const QString &text)
{
    return Error(Error::Domain::Auth, AuthFailed, text);
}

Error invalidURL()
{
    return Error(Error::Domain::Auth, InvalidURL, QStringLiteral("Supabase URL 配置无效"));
}

Error invalidResponse()
{
    return Error(Error::Domain::Auth, InvalidResponse, QStringLiteral("服务器返回无效响应"));
}

Error tokenExpired()
{
    return Error(Error::Domain::Auth, TokenExpired, QStringLiteral("登录已过期，请重新登录"));
}

Error notConfigured()
{
    // The inner error needs no description, because userText builds this case's text from the
    // code. It must not call notConfigured in turn, or the two would recurse.
    return Error(Error::Domain::Auth, NotConfigured,
        userText(Error(Error::Domain::Auth, NotConfigured, {}), AppLanguage::en));
}

QString userText(const Error &error, AppLanguage language)
{
    if (error.domain() != Error::Domain::Auth)
        return error.description();
    if (error.code() < 0) {
        // A network error in the platform's own words, which follow the window's language: an
        // error shown before the language changed reads as the window does now. A text of the
        // network layer's own stays as it is.
        return Error::transportDescriptionIn(TransportCode(error.code()), error.description(),
            language == AppLanguage::zh ? Error::TextLanguage::chinese : Error::TextLanguage::english);
    }
    if (error.code() != NotConfigured)
        return error.description();
    // When the lookup finds no file, the bare name stands in, so the message still tells the user
    // which file to change.
    QString file = ResourceLocator::path(QStringLiteral("environment"), QStringLiteral("json"));
    if (file.isEmpty())
        file = QStringLiteral("environment.json");
    return L::format(L::text(u"accountServerNotConfigured", language), QStringList { file });
}

std::optional<Kind> kind(const Error &error)
{
    if (error.domain() != Error::Domain::Auth)
        return std::nullopt;
    switch (error.code()) {
    case AuthFailed:
    case NotConfigured:
        return Kind::authFailed;
    case InvalidURL:
        return Kind::invalidURL;
    case InvalidResponse:
        return Kind::invalidResponse;
    case TokenExpired:
        return Kind::tokenExpired;
    // Takes NetworkOther and the negative transport codes, but also any code without a case above:
    // a new entry in Code needs its own case here or it counts as a network error.
    default:
        return Kind::networkError;
    }
}

bool wrapsCancel(const Error &error)
{
    return error.domain() == Error::Domain::Auth && error.code() == int(TransportCode::Cancelled);
}
} // namespace AuthError
