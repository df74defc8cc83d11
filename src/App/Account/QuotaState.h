#pragma once

#include "Services/LLM/ProxyAccount.h"
#include "Utils/Error.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <QCoroTask>

class AccountClient;
class AuthState;
class SettingsStore;

// The built-in service's status for the signed-in user: its speech-recognition key and usage
// figures, filled from the backend's user information. It follows the sign-in state: reset at
// every change of session, refreshed after each sign-in. Main thread only. Each refresh takes a
// new generation; only the latest one writes its result, so superseded answers are dropped.
class QuotaState : public QObject, public UsageRefresher
{
    Q_OBJECT
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(QString asrKey READ asrKey NOTIFY asrKeyChanged)
    Q_PROPERTY(qint64 sessionPct READ sessionPct NOTIFY usageChanged)
    Q_PROPERTY(qint64 sessionResetsIn READ sessionResetsIn NOTIFY usageChanged)
    Q_PROPERTY(qint64 weeklyPct READ weeklyPct NOTIFY usageChanged)
    Q_PROPERTY(qint64 weeklyResetsIn READ weeklyResetsIn NOTIFY usageChanged)
    Q_PROPERTY(double creditsBalance READ creditsBalance NOTIFY usageChanged)

public:
    QuotaState(AccountClient &client, SettingsStore &settings, AuthState &auth, QObject *parent = nullptr);

    // The process's status, as the application set it.
    static QuotaState &shared();
    static void setShared(QuotaState *state);

    bool isLoading() const { return m_isLoading; }
    QString asrKey() const { return m_asrKey; }
    qint64 sessionPct() const { return m_sessionPct; }
    qint64 sessionResetsIn() const { return m_sessionResetsIn; }
    qint64 weeklyPct() const { return m_weeklyPct; }
    qint64 weeklyResetsIn() const { return m_weeklyResetsIn; }
    double creditsBalance() const { return m_creditsBalance; }

    // Clears every figure and makes running refreshes no-ops.
    void reset();
    // Fetches the user information for the current session and publishes it; never throws.
    // Does nothing while signed out.
    QCoro::Task<> refresh();
    // The same, for callers that do not wait (views, the sign-in).
    Q_INVOKABLE void startRefresh();
    // startRefresh() from the status object's own thread, posted from any thread.
    void refreshUsageSoon() override;

    // "credits_balance": the whole text as a C-locale number, else 0.
    static double parseCredits(const QJsonValue &value);

Q_SIGNALS:
    void isLoadingChanged();
    void asrKeyChanged();
    void usageChanged();

private:
    bool isCurrentSession(const QString &accessToken, const QString &userId) const;
    void applyData(const QJsonObject &data);
    void handleFailure(const Error &error);
    void setLoading(bool loading);
    void setAsrKey(const QString &key);
    void setUsage(
        qint64 sessionPct, qint64 sessionResetsIn, qint64 weeklyPct, qint64 weeklyResetsIn, double credits);

    AccountClient &m_client;
    SettingsStore &m_settings;
    AuthState &m_auth;

    bool m_isLoading = false;
    QString m_asrKey;
    qint64 m_sessionPct = 0;
    qint64 m_sessionResetsIn = 0;
    qint64 m_weeklyPct = 0;
    qint64 m_weeklyResetsIn = 0;
    double m_creditsBalance = 0;
    quint64 m_refreshGeneration = 0;
};
