/*
 * Runs chat completions as event streams for three kinds of input: plain messages, one image with
 * a prompt, and a system prompt with mixed content. Each public call first has a prepare method
 * read the settings, log the call and build the request and body, then hands the result to
 * streamSSE, which sends it, checks the status and passes the text on piece by piece. Failures
 * travel as exceptions: a missing key or bad URL before anything is sent, a refused status before
 * the first piece. Changed settings therefore apply from the next call, not to one already under
 * way.
 */
#include "AlibabaCloudProvider.h"

#include "Core/SettingsStore.h"
#include "Services/LLM/ChatWire.h"
#include "Services/LLM/EventStream.h"
#include "Services/LLMError.h"
#include "Utils/Log.h"
#include "Utils/Network.h"
#include "Utils/PeerLog.h"
#include "Utils/TextUtils.h"

#include <QJsonDocument>

// Reads no setting yet: the endpoint holds pointers to SettingsStore getters, which are called on
// m_settings for each request. The store is kept by reference and must outlive the provider.
AlibabaCloudProvider::AlibabaCloudProvider(Endpoint endpoint, SettingsStore &settings, Timeouts timeouts)
    : m_endpoint(std::move(endpoint))
    , m_settings(settings)
    , m_timeouts(timeouts)
{ }

void AlibabaCloudProvider::log(const QString &message) const
{
    Log::write(m_endpoint.logTag, message);
}

QNetworkRequest AlibabaCloudProvider::makeRequest(int timeoutMs) const
{
    const QString key = (m_settings.*m_endpoint.apiKey)();
    // Tested before the URL, so with both settings wrong the user hears about the key first.
    if (key.isEmpty())
        throw LLMError::invalidApiKey();
    // Joined as plain text: the setting's own slashes stay as they are.
    const QUrl url(
        (m_settings.*m_endpoint.baseUrl)() + QStringLiteral("/chat/completions"), QUrl::StrictMode);
    // StrictMode gives an invalid QUrl for malformed text, such as a stray percent sign, where a
    // tolerant parse would repair it.
    if (!url.isValid())
        throw LLMError::networkError(QStringLiteral("Invalid base URL"));
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + Network::headerSafe(key));
    request.setRawHeader("Content-Type", "application/json");
    // Limits the silence between data, not the whole transfer: with 30000 an answer may stream for
    // two minutes as long as no gap reaches 30 seconds.
    request.setTransferTimeout(timeoutMs);
    return request;
}

// "stream" has to stay true for every caller, chat included, because streamSSE reads the answer
// only as events.
QByteArray AlibabaCloudProvider::body(const QString &model, const QJsonArray &messages)
{
    const QJsonObject object {
        { QStringLiteral("model"), model },
        { QStringLiteral("messages"), messages },
        { QStringLiteral("stream"), true },
        { QStringLiteral("enable_thinking"), false },
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

AlibabaCloudProvider::Prepared AlibabaCloudProvider::prepareText(const QList<ChatMessage> &messages) const
{
    Prepared prepared;
    prepared.timeoutMs = m_timeouts.textMs;
    // Comes before the log line and the body, so a call without a key throws here and no model is
    // logged for it.
    prepared.request = makeRequest(prepared.timeoutMs);
    const QString model = (m_settings.*m_endpoint.model)();
    // Logs at most the first 80 graphemes of the prompt; counting graphemes keeps the cut from
    // splitting a combined character or emoji. The dots follow even a shorter prompt.
    log(QStringLiteral("model=") + model + QStringLiteral(", system_prompt=")
        + Text::graphemePrefix(ChatWire::firstSystemPrompt(messages), 80) + QStringLiteral("..."));
    prepared.body = body(model, ChatWire::messages(messages));
    return prepared;
}

AlibabaCloudProvider::Prepared AlibabaCloudProvider::prepareImage(
    const QByteArray &imageData, const QString &prompt, const std::optional<QString> &model) const
{
    Prepared prepared;
    prepared.timeoutMs = m_timeouts.imageMs;
    prepared.request = makeRequest(prepared.timeoutMs);
    // A given model is used as it is, even an empty one.
    const QString chosen = model.value_or(m_endpoint.defaultVisionModel);
    const ContentPart image = ContentParts::jpegImage(imageData);
    // The size is a whole-number division, rounded down: 1500 bytes show as 1KB and 1000 bytes as
    // 0KB.
    log(QStringLiteral("Vision stream model=") + chosen + QStringLiteral(", prompt=")
        + Text::graphemePrefix(prompt, 80) + QStringLiteral("..., image size=")
        + QString::number(imageData.size() / 1024) + QStringLiteral("KB"));
    // Image and prompt travel as two parts of a single user message, image first, with no system
    // message.
    const QJsonArray parts { image, ContentParts::text(prompt) };
    prepared.body = body(chosen, QJsonArray { ChatWire::userMessage(parts) });
    return prepared;
}

AlibabaCloudProvider::Prepared AlibabaCloudProvider::prepareMultimodal(
    const QString &systemPrompt, const QList<ContentPart> &userContent) const
{
    Prepared prepared;
    prepared.timeoutMs = m_timeouts.imageMs;
    prepared.request = makeRequest(prepared.timeoutMs);
    // Although the content may hold images, the model is the configured chat model, not
    // defaultVisionModel; only the time-out is the one for images.
    const QString model = (m_settings.*m_endpoint.model)();
    log(QStringLiteral("Multimodal stream model=") + model + QStringLiteral(", images in context"));
    const QJsonArray messages { ChatWire::systemMessage(systemPrompt),
        ChatWire::userMessage(ChatWire::parts(userContent)) };
    prepared.body = body(model, messages);
    return prepared;
}

void AlibabaCloudProvider::logVisionResponse(const QString &reply) const
{
    // The reply starts on the line after its heading and keeps its lines, each tagged.
    Log::writeTextBlock(m_endpoint.logTag,
        QStringLiteral("Vision stream response (") + QString::number(Text::graphemeCount(reply))
            + QStringLiteral(" chars):"),
        reply);
}

QCoro::Task<QString> AlibabaCloudProvider::chat(QList<ChatMessage> messages, CancelToken token)
{
    // The same streamed request; the pieces go nowhere.
    co_return co_await chatStream(
        std::move(messages), ChunkHandler([](const QString &) {}), std::move(token));
}

// Arguments are taken by value so that they live in the coroutine while it waits; a reference
// could outlast the caller's object.
QCoro::Task<QString> AlibabaCloudProvider::chatStream(
    QList<ChatMessage> messages, ChunkHandler onChunk, CancelToken token)
{
    // prepareText finishes before streamSSE starts, so its reference to messages is needed no
    // longer than that. What it throws is kept in the task and reaches the caller at co_await.
    co_return co_await streamSSE(prepareText(messages), std::move(onChunk), std::move(token));
}

QCoro::Task<QString> AlibabaCloudProvider::chatWithImage(QByteArray imageData, QString prompt,
    std::optional<QString> model, ChunkHandler onChunk, CancelToken token)
{
    const QString reply
        = co_await streamSSE(prepareImage(imageData, prompt, model), std::move(onChunk), std::move(token));
    // Reached only with a complete reply; a failed or refused exchange throws past it. It uses
    // m_endpoint after the wait, so the provider must outlive the task.
    logVisionResponse(reply);
    co_return reply;
}

QCoro::Task<QString> AlibabaCloudProvider::chatStreamWithImages(
    QString systemPrompt, QList<ContentPart> userContent, ChunkHandler onChunk, CancelToken token)
{
    co_return co_await streamSSE(
        prepareMultimodal(systemPrompt, userContent), std::move(onChunk), std::move(token));
}

// Every status outside 200 to 299 throws. 401 and 403 both blame the key, 429 is the rate limit,
// and the rest, a 302 or 404 as well as a 500, become a server error with the number and its
// reason phrase.
void AlibabaCloudProvider::checkHTTPStatus(int status)
{
    if (status >= 200 && status < 300)
        return;
    if (status == 401 || status == 403)
        throw LLMError::invalidApiKey();
    if (status == 429)
        throw LLMError::rateLimited();
    throw LLMError::serverError(status, LLMError::reasonPhrase(status));
}

QCoro::Task<QString> AlibabaCloudProvider::streamSSE(
    Prepared prepared, ChunkHandler onChunk, CancelToken token) const
{
    EventStream stream(EventStreamDialect::alibabaCloud(), token);
    // Moving the request and body out leaves timeoutMs readable, as it is a separate plain number.
    // It is the same limit that makeRequest set on the request.
    const int status
        = co_await stream.open(std::move(prepared.request), std::move(prepared.body), prepared.timeoutMs);
    // Must come before the reading: the body of a refused request is not an answer, and its
    // content must not reach onChunk.
    checkHTTPStatus(status);
    co_return co_await stream.readDeltaText(std::move(onChunk));
}
