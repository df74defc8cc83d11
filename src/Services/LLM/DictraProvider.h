#pragma once

#include "Services/LLM/LLMProvider.h"
#include "Services/LLM/ProxyAccount.h"
#include "Utils/Error.h"

#include <QFuture>
#include <QJsonArray>
#include <QNetworkRequest>

class SettingsStore;

// The client of the backend's built-in model proxy: every prompt goes to "<backend>/api/llm/chat"
// with the signed-in user's access token and a feature tag ("chat", "vision", "auto_reply").
// Large images are re-encoded smaller before they are sent. After every completed reply the
// built-in service status is refreshed so the usage figures follow the consumption.
class DictraProvider : public MultimodalLLMProvider
{
public:
    static constexpr qsizetype ImageSizeThreshold = 532'480; // 520 KiB
    static constexpr int MaxImageSide = 1200;

    // `timeoutMs` bounds each wait for the next data of an answer.
    DictraProvider(
        SettingsStore &settings, ProxyTokenSource &auth, UsageRefresher &quota, int timeoutMs = 120'000);

    SettingsStore &settings() const { return m_settings; }

    QCoro::Task<QString> chat(QList<ChatMessage> messages, CancelToken token = {}) override;
    QCoro::Task<QString> chatStream(
        QList<ChatMessage> messages, ChunkHandler onChunk, CancelToken token = {}) override;
    // `model` is used when it is given and not empty, else the vision model setting.
    QCoro::Task<QString> chatWithImage(QByteArray imageData, QString prompt, std::optional<QString> model,
        ChunkHandler onChunk, CancelToken token = {}) override;
    QCoro::Task<QString> chatStreamWithImages(QString systemPrompt, QList<ContentPart> userContent,
        ChunkHandler onChunk, CancelToken token = {}) override;

    // The text of one delta: a "content" string; else the joined "text"/"content" strings of a
    // "content" list; else a "message" object's "content" string.
    static std::optional<QString> extractContent(const QJsonObject &delta);
    // Image bytes over the threshold, re-encoded as JPEG (quality 0.7) with the longer side at
    // most 1200 px; anything that cannot be decoded or encoded comes back unchanged.
    static QByteArray optimizedJPEGForRequest(const QByteArray &imageData);
    // The parts with every JPEG data-URL image passed through optimizedJPEGForRequest.
    static QList<ContentPart> optimizedUserContentImages(const QList<ContentPart> &parts);

private:
    struct Prepared
    {
        QNetworkRequest request;
        QByteArray body;
    };

    // The two re-encodings above, run on a worker thread when there is an image to re-encode,
    // so a large picture never holds up the calling (interface) thread; otherwise ready at once.
    static QFuture<QByteArray> optimizedJPEGOffThread(const QByteArray &imageData);
    static QFuture<QList<ContentPart>> optimizedUserContentImagesOffThread(const QList<ContentPart> &parts);
    Prepared makeRequest(const QString &model, const QJsonArray &messages, const QString &feature) const;
    Prepared prepareImage(const QByteArray &imageData, const QByteArray &optimized, const QString &prompt,
        const std::optional<QString> &model) const;
    Prepared prepareMultimodal(const QString &systemPrompt, const QList<ContentPart> &userContent) const;
    QCoro::Task<QString> streamSSE(Prepared prepared, ChunkHandler onChunk, CancelToken token) const;
    static Error refusal(int status, const QByteArray &body);
    static Error streamFailure(int status, const QJsonValue &error);
    void finishStream(const QString &whole) const;

    SettingsStore &m_settings;
    ProxyTokenSource &m_auth;
    UsageRefresher &m_quota;
    int m_timeoutMs;
};
