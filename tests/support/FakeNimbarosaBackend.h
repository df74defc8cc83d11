#pragma once

#include "LoopbackHttpServer.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>

// The account backend on a loopback port, speaking its envelope {"code","data","msg"} and its
// calls: codes by e-mail and SMS, sign-in with the code, the user information for a token and
// the legal documents. Every code is fixed so a test can type it.
class FakeNimbarosaBackend : public QObject
{
    Q_OBJECT
public:
    explicit FakeNimbarosaBackend(QObject *parent = nullptr);

    bool listen();
    QString baseUrl() const; // without a trailing "/"
    LoopbackHttpServer &server() { return m_server; }

    QString emailCode = QStringLiteral("123456");
    QString smsCode = QStringLiteral("1234");
    // The "data" of the user information for an accepted token.
    QJsonObject userInfo;
    // The documents returned for "lang"; failing: answer HTTP 500.
    bool legalFailing = false;

    int requestCount(const QString &path) const { return m_server.requestCount(path); }
    // Tokens handed out at sign-in; the user information accepts only these.
    QSet<QString> issuedTokens() const { return m_accessTokens; }
    void revokeTokens() { m_accessTokens.clear(); }

    static QJsonObject sampleAgreements(const QString &lang);

private:
    LoopbackHttpServer::Reply handle(const LoopbackHttpServer::Request &request);

    LoopbackHttpServer m_server;
    QHash<QString, QString> m_codeTokens; // code token → address
    QSet<QString> m_accessTokens;
    int m_serial = 0;
};
