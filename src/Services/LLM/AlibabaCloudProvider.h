#pragma once

#include "Services/LLM/LLMProvider.h"

#include <QNetworkRequest>

class SettingsStore;

// The client of Alibaba Cloud's OpenAI-compatible chat completions, always streamed, with the
// user's own API key. BailianProvider (mainland) and QwenCloudIntlProvider (international)
// bind it to their settings. Every operation reads the key, base URL and model afresh, sends
// images exactly as given and passes transport failures on unchanged.
class AlibabaCloudProvider : public MultimodalLLMProvider
{
public:
    // Each wait for the next data of an answer, by operation kind.
    struct Timeouts
    {
        int textMs = 30'000;
        int imageMs = 120'000;
    };

    SettingsStore &settings() const { return m_settings; }

    QCoro::Task<QString> chat(QList<ChatMessage> messages, CancelToken token = {}) override;
    QCoro::Task<QString> chatStream(
        QList<ChatMessage> messages, ChunkHandler onChunk, CancelToken token = {}) override;
    QCoro::Task<QString> chatWithImage(QByteArray imageData, QString prompt, std::optional<QString> model,
        ChunkHandler onChunk, CancelToken token = {}) override;
    QCoro::Task<QString> chatStreamWithImages(QString systemPrompt, QList<ContentPart> userContent,
        ChunkHandler onChunk, CancelToken token = {}) override;

protected:
    // What tells the two endpoints apart.
    struct Endpoint
    {
        QString (SettingsStore::*apiKey)() const;
        QString (SettingsStore::*baseUrl)() const;
        QString (SettingsStore::*model)() const;
        QString defaultVisionModel;
        QString logTag;
    };

    AlibabaCloudProvider(Endpoint endpoint, SettingsStore &settings, Timeouts timeouts);

private:
    // A request ready to send, built (and logged) before the exchange starts.
    struct Prepared
    {
        QNetworkRequest request;
        QByteArray body;
        int timeoutMs = 0;
    };

    // Reads the key and base URL and builds the request; throws before anything is sent.
    QNetworkRequest makeRequest(int timeoutMs) const;
    Prepared prepareText(const QList<ChatMessage> &messages) const;
    Prepared prepareImage(
        const QByteArray &imageData, const QString &prompt, const std::optional<QString> &model) const;
    Prepared prepareMultimodal(const QString &systemPrompt, const QList<ContentPart> &userContent) const;
    static QByteArray body(const QString &model, const QJsonArray &messages);
    QCoro::Task<QString> streamSSE(Prepared prepared, ChunkHandler onChunk, CancelToken token) const;
    static void checkHTTPStatus(int status);
    void log(const QString &message) const;
    void logVisionResponse(const QString &reply) const;

    Endpoint m_endpoint;
    SettingsStore &m_settings;
    Timeouts m_timeouts;
};
