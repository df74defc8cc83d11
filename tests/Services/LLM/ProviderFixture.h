#pragma once

#include "Core/SettingsStore.h"
#include "LoopbackHttpServer.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Services/LLM/LLMProvider.h"
#include "TaskOutcome.h"
#include "Utils/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QNetworkProxy>
#include <QSet>
#include <QTest>

#include <memory>

// What every model-client test needs: a loopback server in place of the service, settings over
// memory stores whose backend address is that server, and the log lines written meanwhile.
class ProviderFixture
{
public:
    ProviderFixture()
    {
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        if (!server.listen())
            qFatal("the loopback server does not listen");
        settings = makeSettings(server.baseUrl().toString());
        Log::setSink([this](const QString &line) {
            QMutexLocker lock(&m_logMutex);
            m_logs.append(line);
        });
    }
    ~ProviderFixture() { Log::setSink({}); }

    std::unique_ptr<SettingsStore> makeSettings(const QString &backendBaseUrl)
    {
        return std::make_unique<SettingsStore>(defaults, secrets,
                                               SettingsStore::Environment{backendBaseUrl, {}, {}});
    }

    QStringList logs() const
    {
        QMutexLocker lock(&m_logMutex);
        return m_logs;
    }
    void clearLogs()
    {
        QMutexLocker lock(&m_logMutex);
        m_logs.clear();
    }
    // The lines that begin with the tag.
    QStringList logs(const QString &tag) const
    {
        QStringList tagged;
        for (const QString &line : logs()) {
            if (line.startsWith(tag))
                tagged.append(line);
        }
        return tagged;
    }

    MemoryUserDefaults defaults;
    MemorySecretStore secrets;
    LoopbackHttpServer server;
    std::unique_ptr<SettingsStore> settings;

private:
    mutable QMutex m_logMutex;
    QStringList m_logs;
};

// What one call of a model client came to, with the chunks it handed out on the way.
struct Run
{
    TaskOutcome<QString> outcome;
    QStringList chunks;
};

// A chunk handler that records each chunk in the run and then passes it on to `also`.
inline ChunkHandler collectChunks(Run &run, std::function<void(const QString &)> also = {})
{
    return [&run, also = std::move(also)](const QString &chunk) {
        run.chunks.append(chunk);
        if (also)
            also(chunk);
    };
}

namespace Sse {

// One "data: " line with a delta of this content.
inline QByteArray delta(const QString &content, const QByteArray &prefix = "data: ")
{
    const QJsonObject object{
        {QStringLiteral("choices"),
         QJsonArray{QJsonObject{{QStringLiteral("delta"), QJsonObject{{QStringLiteral("content"), content}}}}}}};
    return prefix + QJsonDocument(object).toJson(QJsonDocument::Compact) + "\n";
}

inline LoopbackHttpServer::Reply body(const QByteArray &text)
{
    return LoopbackHttpServer::Reply::stream({{text, 0}});
}

} // namespace Sse

// Header names the HTTP stack adds on its own; the rest are the client's.
inline QSet<QByteArray> clientHeaderNames(const LoopbackHttpServer::Request &request)
{
    static const QSet<QByteArray> transport{"host", "connection", "accept-encoding",
                                            "accept-language", "user-agent", "content-length"};
    QSet<QByteArray> names;
    for (const auto &header : request.headers) {
        const QByteArray name = header.first.toLower();
        if (!transport.contains(name))
            names.insert(name);
    }
    return names;
}

inline QSet<QString> keysOf(const QJsonObject &object)
{
    const QStringList keys = object.keys();
    return QSet<QString>(keys.begin(), keys.end());
}
