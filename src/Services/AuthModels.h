#pragma once

#include "Core/SettingsTypes.h"
#include "Utils/Error.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

// The signed-in user: the address or number used to sign in, and the address again for an
// e-mail sign-in.
struct AuthUser
{
    QString id;
    std::optional<QString> email;

    QJsonObject toJson() const;
    static std::optional<AuthUser> fromJson(const QJsonValue &value);
    bool operator==(const AuthUser &other) const = default;
};

// A signed-in session as kept in the keychain. "expires_at" counts seconds since 2001-01-01 UTC.
struct AuthSession
{
    QString accessToken;
    QString refreshToken;
    QDateTime expiresAt;
    QString tokenType;
    AuthUser user;
    std::optional<QString> backendBaseURL; // the backend the session was made against

    QJsonObject toJson() const;
    QByteArray encode() const; // compact JSON
    // Strict: a missing required key or a wrong type fails the whole record.
    static std::optional<AuthSession> fromJson(const QJsonObject &object);
    static std::optional<AuthSession> decode(const QByteArray &json);
    bool operator==(const AuthSession &other) const;
};

// Errors of the account backend calls, carried as Error in the Auth domain. The user texts are
// fixed Chinese texts whatever the UI language, except the one of a missing account server,
// which is this program's own (userText).
namespace AuthError {
enum class Kind { networkError, authFailed, invalidURL, invalidResponse, tokenExpired };

// Codes in the Auth domain. A network error keeps the underlying URL-loading code (negative),
// so a wrapped time-out or cancel can still be told apart; other underlying errors use
// NetworkOther.
enum Code : int {
    NetworkOther = 1,
    AuthFailed = 2,
    InvalidURL = 3,
    InvalidResponse = 4,
    TokenExpired = 5,
    NotConfigured = 6
};

Error networkError(const Error &underlying); // the underlying error's own text
Error authFailed(const QString &text); // the text as is
Error invalidURL();
Error invalidResponse();
Error tokenExpired();
// No account server is configured (the shipped address is a placeholder): an authFailed whose
// text says what to change, in English here.
Error notConfigured();

// The error's text for the user in the given language: its own description, but for
// notConfigured, and for a network error in the platform's standard words, the text in that
// language.
QString userText(const Error &error, AppLanguage language);

// The case of an Auth-domain error; nothing for errors of other domains.
std::optional<Kind> kind(const Error &error);
// For a network error: whether the wrapped failure was a cancel.
bool wrapsCancel(const Error &error);
} // namespace AuthError
