#pragma once

#include "Services/AuthModels.h"

#include <QJsonObject>
#include <QString>

#include <QCoroTask>

// The account calls of the backend as the sign-in flows and the service status use them; the
// flows' tests put a scripted client in its place.
class AccountClient
{
public:
    virtual ~AccountClient() = default;

    // Ask the backend to send a one-time code; the result is the code token.
    virtual QCoro::Task<QString> sendEmailOTP(QString email, QString baseURL) = 0;
    virtual QCoro::Task<QString> sendSMSOTP(QString phone, QString baseURL) = 0;
    // Sign in with the code; the result is a new 30-day session.
    virtual QCoro::Task<AuthSession> verifyEmailOTP(
        QString email, QString token, QString code, QString baseURL)
        = 0;
    virtual QCoro::Task<AuthSession> verifySMSOTP(QString phone, QString token, QString code, QString baseURL)
        = 0;
    // The signed-in user's information: the envelope's whole "data" object.
    virtual QCoro::Task<QJsonObject> fetchUserInfo(QString accessToken, QString baseURL) = 0;
};
