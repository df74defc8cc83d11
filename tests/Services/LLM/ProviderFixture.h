#pragma once

#include "Core/SettingsStore.h"
#include "LoopbackHttpServer.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Services/LLM/ChatMessage.h"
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

#include <functional>
#include <memory>
#include <optional>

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
        return std::make_unique<SettingsStore>(
            defaults, secrets, SettingsStore::Environment { backendBaseUrl, {}, {} });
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

// The calls of a model client, for tables that ask each of them the same.
enum class Op { chat, chatStream, chatWithImage, chatStreamWithImages, processAudioStream };

// What each call is given; a test sets what its checks look at.
struct OpInputs
{
    QList<ChatMessage> messages { { ChatMessage::Role::system, QStringLiteral("Be brief.") },
        { ChatMessage::Role::user, QStringLiteral("hi") } };
    QByteArray image = "img";
    QString imagePrompt = QStringLiteral("Read it");
    std::optional<QString> imageModel;
    QString systemPrompt;
    QList<ContentPart> parts { ContentParts::text(QStringLiteral("Label")), ContentParts::jpegImage("j") };
    QByteArray audio; // a WAV clip, header included
    QString audioPrompt = QStringLiteral("Transcribe.");
};

// Makes one call and waits for its end; processAudioStream only for a client that has it.
template <typename Provider>
Run runOp(Provider &provider, Op op, const OpInputs &in = {}, CancelToken token = {},
    std::function<void(const QString &)> also = {})
{
    Run result;
    const ChunkHandler onChunk = collectChunks(result, std::move(also));
    switch (op) {
    case Op::chat:
        result.outcome = outcomeOf(provider.chat(in.messages, token));
        break;
    case Op::chatStream:
        result.outcome = outcomeOf(provider.chatStream(in.messages, onChunk, token));
        break;
    case Op::chatWithImage:
        result.outcome
            = outcomeOf(provider.chatWithImage(in.image, in.imagePrompt, in.imageModel, onChunk, token));
        break;
    case Op::chatStreamWithImages:
        result.outcome = outcomeOf(provider.chatStreamWithImages(in.systemPrompt, in.parts, onChunk, token));
        break;
    case Op::processAudioStream:
        if constexpr (requires { provider.processAudioStream(in.audio, in.audioPrompt, onChunk, token); })
            result.outcome = outcomeOf(provider.processAudioStream(in.audio, in.audioPrompt, onChunk, token));
        else
            qFatal("this client has no processAudioStream");
        break;
    }
    return result;
}

inline const char *opName(Op op)
{
    switch (op) {
    case Op::chat:
        return "chat";
    case Op::chatStream:
        return "chatStream";
    case Op::chatWithImage:
        return "chatWithImage";
    case Op::chatStreamWithImages:
        return "chatStreamWithImages";
    case Op::processAudioStream:
        return "processAudioStream";
    }
    return "?";
}

// An "op" column with a row for each of the calls.
inline void addOpRows(const QList<Op> &ops)
{
    QTest::addColumn<int>("op");
    for (const Op op : ops)
        QTest::addRow("%s", opName(op)) << int(op);
}

namespace Sse {

// One "data: " line with a delta of this content.
inline QByteArray delta(const QString &content, const QByteArray &prefix = "data: ")
{
    const QJsonObject object { { QStringLiteral("choices"),
        QJsonArray { QJsonObject {
            { QStringLiteral("delta"), QJsonObject { { QStringLiteral("content"), content } } } } } } };
    return prefix + QJsonDocument(object).toJson(QJsonDocument::Compact) + "\n";
}

inline LoopbackHttpServer::Reply body(const QByteArray &text)
{
    return LoopbackHttpServer::Reply::stream({ { text, 0 } });
}

} // namespace Sse

// Header names the HTTP stack adds on its own; the rest are the client's.
inline QSet<QByteArray> clientHeaderNames(const LoopbackHttpServer::Request &request)
{
    static const QSet<QByteArray> transport { "host", "connection", "accept-encoding", "accept-language",
        "user-agent", "content-length" };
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
