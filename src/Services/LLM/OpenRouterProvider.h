#pragma once

#include "Services/LLM/LLMProvider.h"
#include "Utils/Error.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QUrl>

class SettingsStore;

// The client of the OpenRouter model router: every request streamed to one chat-completions
// address with the user's router key and the one router model setting. Besides text and
// images it sends recorded WAV clips to the model, and lists the audio-capable models.
class OpenRouterProvider : public MultimodalLLMProvider
{
public:
    struct ModelInfo
    {
        QString id;
        QString name;
        bool operator==(const ModelInfo &other) const = default;
    };

    static QUrl defaultBaseURL(); // https://openrouter.ai/api/v1/chat/completions
    static QUrl defaultModelsURL(); // https://openrouter.ai/api/v1/models

    // Requests go to `baseURL`, the model list is read at `modelsURL`. `timeoutInterval`
    // (seconds) bounds each wait for the next data of every request.
    OpenRouterProvider(SettingsStore &settings, QUrl baseURL, QUrl modelsURL, double timeoutInterval = 60);

    SettingsStore &settings() const { return m_settings; }
    const QUrl &baseURL() const { return m_baseURL; }
    const QUrl &modelsURL() const { return m_modelsURL; }
    double timeoutInterval() const { return m_timeoutInterval; }

    QCoro::Task<QString> chat(QList<ChatMessage> messages, CancelToken token = {}) override;
    QCoro::Task<QString> chatStream(
        QList<ChatMessage> messages, ChunkHandler onChunk, CancelToken token = {}) override;
    // The router model setting answers; `model` is not used.
    QCoro::Task<QString> chatWithImage(QByteArray imageData, QString prompt, std::optional<QString> model,
        ChunkHandler onChunk, CancelToken token = {}) override;
    QCoro::Task<QString> chatStreamWithImages(QString systemPrompt, QList<ContentPart> userContent,
        ChunkHandler onChunk, CancelToken token = {}) override;
    // The whole WAV clip (header included) as the only part of the user message; the prompt
    // travels in the system message.
    QCoro::Task<QString> processAudioStream(
        QByteArray audioData, QString systemPrompt, ChunkHandler onChunk, CancelToken token = {});

    // The models that take audio in and give text out, in the router's order. A key of fewer
    // than 10 characters gives an empty list without a request; an answer that is not JSON
    // throws a decoding error.
    static QCoro::Task<QList<ModelInfo>> fetchModels(
        QString apiKey, QUrl modelsURL = defaultModelsURL(), int timeoutMs = 30'000, CancelToken token = {});
    // fetchModels at this client's models address with the router key of its settings.
    QCoro::Task<QList<ModelInfo>> listModels(CancelToken token = {}) const;
    // The filter of fetchModels over a decoded answer; nothing when it has no usable "data" list.
    static std::optional<QList<ModelInfo>> audioModels(const QJsonDocument &answer);

private:
    struct Built
    {
        QNetworkRequest request;
        QByteArray body;
    };
    Built buildRequest(const QJsonArray &messages, bool stream) const;
    QCoro::Task<QString> streamSSE(Built built, ChunkHandler onChunk, CancelToken token) const;
    void logRequest(const QNetworkRequest &request) const;
    // Logs the body of an error answer and gives the error of its status.
    static Error errorAnswer(int status, const QByteArray &body);
    static QJsonArray imageMessages(const QByteArray &imageData, const QString &prompt);
    static QJsonArray multimodalMessages(const QString &systemPrompt, const QList<ContentPart> &userContent);
    static QJsonArray audioMessages(const QByteArray &audioData, const QString &systemPrompt);
    static QNetworkRequest modelsRequest(const QString &apiKey, const QUrl &modelsURL);
    static QList<ModelInfo> parseModels(const QByteArray &body);

    SettingsStore &m_settings;
    QUrl m_baseURL;
    QUrl m_modelsURL;
    double m_timeoutInterval;
};
