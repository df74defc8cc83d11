#pragma once

#include "Services/AccountClient.h"

#include <QJsonValue>

#include <optional>

class Clock;

// The client of the account backend: one-time codes, sign-in and the user information. It
// keeps no state; every call gets the base URL from its caller and is a POST to base URL +
// path (plain concatenation).
class NimbarosaAuthService : public AccountClient
{
public:
    struct Timeouts
    {
        int accountMs = 15000; // code and sign-in calls
        int userInfoMs = 10000; // user information
    };

    NimbarosaAuthService();
    // Tests pass short time-outs and their own clock (the sign-in moment sets the expiry).
    NimbarosaAuthService(Timeouts timeouts, Clock &clock);

    QCoro::Task<QString> sendEmailOTP(QString email, QString baseURL) override;
    QCoro::Task<QString> sendSMSOTP(QString phone, QString baseURL) override;
    QCoro::Task<AuthSession> verifyEmailOTP(
        QString email, QString token, QString code, QString baseURL) override;
    QCoro::Task<AuthSession> verifySMSOTP(
        QString phone, QString token, QString code, QString baseURL) override;
    // Transport failures (time-out, no connection, cancel) come through as they are, not
    // wrapped; the HTTP status is not examined.
    QCoro::Task<QJsonObject> fetchUserInfo(QString accessToken, QString baseURL) override;

    // The envelope's "code": an exact integral number, or a text of an optional sign and
    // ASCII digits that fits 64 bits; anything else is no code.
    static std::optional<qint64> intValue(const QJsonValue &value);

    static constexpr qint64 SessionLifetimeSeconds = 2592000; // 30 days

private:
    QCoro::Task<QJsonObject> perform(QUrl url, QJsonObject body);
    QCoro::Task<QString> sendCode(
        QString path, QString field, QString value, QString tokenKey, QString baseURL);
    QCoro::Task<AuthSession> verify(
        QString path, QString field, QString value, QString token, QString code, QString baseURL, bool email);

    Timeouts m_timeouts;
    Clock &m_clock;
};
