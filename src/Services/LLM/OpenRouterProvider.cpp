/*
 * Talks to the router in two ways. The chat operations differ just in the messages array they
 * shape: buildRequest wraps it with the model setting and the key, and streamSSE sends it, checks
 * the status and collects the reply text. Listing models is a plain GET whose body goes through
 * parseModels and the audioModels filter. Key and model are read from the settings for each call,
 * so a changed setting counts from the next request on. Failures leave as exceptions through the
 * awaited task.
 */
#include "OpenRouterProvider.h"

#include "Core/SettingsStore.h"
#include "Services/LLM/ChatWire.h"
#include "Services/LLM/EventStream.h"
#include "Services/LLMError.h"
#include "Utils/Log.h"
#include "Utils/Network.h"
#include "Utils/PeerLog.h"
#include "Utils/TextUtils.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {
const Logger logger(u"OpenRouter");

} // namespace

QUrl OpenRouterProvider::defaultBaseURL()
{
    return QUrl(QStringLiteral("https://openrouter.ai/api/v1/chat/completions"));
}

QUrl OpenRouterProvider::defaultModelsURL()
{
    return QUrl(QStringLiteral("https://openrouter.ai/api/v1/models"));
}

// The settings are kept by reference, so the store must outlive this client.
OpenRouterProvider::OpenRouterProvider(
    SettingsStore &settings, QUrl baseURL, QUrl modelsURL, double timeoutInterval)
    : m_settings(settings)
    , m_baseURL(std::move(baseURL))
    , m_modelsURL(std::move(modelsURL))
    , m_timeoutInterval(timeoutInterval)
{ }

// Throws on an empty key before anything is sent. The chat operations call it inside their
// coroutine bodies, so the caller meets that error when awaiting the task.
OpenRouterProvider::Built OpenRouterProvider::buildRequest(const QJsonArray &messages, bool stream) const
{
    const QString key = m_settings.openRouterApiKey();
    if (key.isEmpty())
        throw LLMError::invalidApiKey();
    QNetworkRequest request(m_baseURL);
    // Qt takes whole milliseconds here: 1.5 seconds become 1500, and anything finer is cut off by
    // the cast.
    request.setTransferTimeout(int(m_timeoutInterval * 1000));
    request.setRawHeader("Authorization", "Bearer " + Network::headerSafe(key));
    request.setRawHeader("Content-Type", "application/json");

    const QString model = m_settings.openRouterModel();
    logger(QStringLiteral("model=") + model + QStringLiteral(", stream=")
        + (stream ? QStringLiteral("true") : QStringLiteral("false")));
    const QJsonObject body {
        { QStringLiteral("model"), model },
        { QStringLiteral("messages"), messages },
        { QStringLiteral("stream"), stream },
    };
    return { request, QJsonDocument(body).toJson(QJsonDocument::Compact) };
}

QCoro::Task<QString> OpenRouterProvider::chat(QList<ChatMessage> messages, CancelToken token)
{
    // Streamed like chatStream, but the handler ignores the pieces; the caller gets the text only
    // as the returned whole.
    co_return co_await streamSSE(buildRequest(ChatWire::messages(messages), true),
        ChunkHandler([](const QString &) {}), std::move(token));
}

QCoro::Task<QString> OpenRouterProvider::chatStream(
    QList<ChatMessage> messages, ChunkHandler onChunk, CancelToken token)
{
    co_return co_await streamSSE(
        buildRequest(ChatWire::messages(messages), true), std::move(onChunk), std::move(token));
}

QJsonArray OpenRouterProvider::imageMessages(const QByteArray &imageData, const QString &prompt)
{
    // Image first; the bytes go as they are, labelled JPEG.
    const QJsonArray parts { ContentParts::jpegImage(imageData), ContentParts::text(prompt) };
    return QJsonArray { ChatWire::userMessage(parts) };
}

// The system message comes first and is added even for an empty prompt; the parts of the user
// message keep the order of userContent.
QJsonArray OpenRouterProvider::multimodalMessages(
    const QString &systemPrompt, const QList<ContentPart> &userContent)
{
    return QJsonArray { ChatWire::systemMessage(systemPrompt),
        ChatWire::userMessage(ChatWire::parts(userContent)) };
}

QJsonArray OpenRouterProvider::audioMessages(const QByteArray &audioData, const QString &systemPrompt)
{
    // JSON cannot hold raw bytes, so the clip travels as Base64, a third larger: 3000 bytes become
    // 4000 characters. These are plain ASCII, so fromLatin1 loses nothing. The format is a fixed
    // label; the bytes are not checked against it.
    const QJsonObject audio {
        { QStringLiteral("type"), QStringLiteral("input_audio") },
        { QStringLiteral("input_audio"),
            QJsonObject { { QStringLiteral("data"), QString::fromLatin1(audioData.toBase64()) },
                { QStringLiteral("format"), QStringLiteral("wav") } } },
    };
    return QJsonArray { ChatWire::systemMessage(systemPrompt), ChatWire::userMessage(QJsonArray { audio }) };
}

QCoro::Task<QString> OpenRouterProvider::chatWithImage(QByteArray imageData, QString prompt,
    std::optional<QString> /*model*/, ChunkHandler onChunk, CancelToken token)
{
    co_return co_await streamSSE(
        buildRequest(imageMessages(imageData, prompt), true), std::move(onChunk), std::move(token));
}

QCoro::Task<QString> OpenRouterProvider::chatStreamWithImages(
    QString systemPrompt, QList<ContentPart> userContent, ChunkHandler onChunk, CancelToken token)
{
    co_return co_await streamSSE(buildRequest(multimodalMessages(systemPrompt, userContent), true),
        std::move(onChunk), std::move(token));
}

QCoro::Task<QString> OpenRouterProvider::processAudioStream(
    QByteArray audioData, QString systemPrompt, ChunkHandler onChunk, CancelToken token)
{
    co_return co_await streamSSE(
        buildRequest(audioMessages(audioData, systemPrompt), true), std::move(onChunk), std::move(token));
}

void OpenRouterProvider::logRequest(const QNetworkRequest &request) const
{
    // Only the key's first characters are ever written out.
    logger(QStringLiteral("Request: ")
        + (request.url().isEmpty() ? QStringLiteral("nil") : request.url().toString())
        + QStringLiteral(", key=") + Text::graphemePrefix(m_settings.openRouterApiKey(), 8)
        + QStringLiteral("..."));
}

// Logs first and chooses the error afterwards, so the body is in the log even for the statuses
// whose error carries no body text.
Error OpenRouterProvider::errorAnswer(int status, const QByteArray &body)
{
    // Cutting and rejoining makes every break a LF: "a\r\nb\r\n" becomes "a\nb", without the final
    // break. finish must follow feed, or a last line without a break would be lost.
    LineSplitter splitter;
    QList<QByteArray> lines;
    splitter.feed(body, lines);
    splitter.finish(lines);
    QStringList bodyLines;
    for (const QByteArray &line : lines)
        bodyLines.append(QString::fromUtf8(line));
    const QString errorText = bodyLines.join(QLatin1Char('\n'));
    // The body starts on the line after its heading and keeps its lines, each tagged.
    Log::writeTextBlock(logger.tag(), QStringLiteral("Error response body:"), errorText);
    // Both statuses give the same error as an empty key does in buildRequest.
    if (status == 401 || status == 403)
        return LLMError::invalidApiKey();
    if (status == 429)
        return LLMError::rateLimited();
    // Other statuses keep their number and text: 502 with the body "upstream down" reads "Server
    // error (502): upstream down".
    return LLMError::serverError(status, Text::trimmed(errorText));
}

// The parameters are taken by value because the coroutine suspends: they live in its frame, while
// references could dangle by the time it resumes. open must come first, as it gives the status
// that decides how the body is read.
QCoro::Task<QString> OpenRouterProvider::streamSSE(Built built, ChunkHandler onChunk, CancelToken token) const
{
    logRequest(built.request);
    EventStream stream(EventStreamDialect::openRouter(), token);
    const int status = co_await stream.open(built.request, built.body, int(m_timeoutInterval * 1000));
    logger(QStringLiteral("Response status: ") + QString::number(status));
    // Decided before onChunk is handed over, so the text of an error answer is never passed on as
    // a piece of the reply.
    if (status < 200 || status >= 300) {
        // Awaited on its own: GCC 12 mishandles a co_await inside a throw expression.
        const QByteArray errorBody = co_await stream.readRemaining();
        throw errorAnswer(status, errorBody);
    }

    co_return co_await stream.readDeltaText(std::move(onChunk));
}

// Tells an unusable answer from an empty result: nullopt means there was no list of objects under
// "data", an empty list means it was read and no model matched. One element that is not an object
// voids the whole answer, whereas an object with missing or mistyped members is just left out.
std::optional<QList<OpenRouterProvider::ModelInfo>> OpenRouterProvider::audioModels(
    const QJsonDocument &answer)
{
    if (!answer.isObject())
        return std::nullopt;
    const QJsonValue data = answer.object().value(QLatin1String("data"));
    if (!data.isArray())
        return std::nullopt;
    const QJsonArray models = data.toArray();
    for (const QJsonValue &model : models) {
        if (!model.isObject())
            return std::nullopt;
    }

    // A list of strings that holds the wanted one; any other element type disqualifies it.
    auto stringListContains = [](const QJsonValue &value, QLatin1String wanted) {
        if (!value.isArray())
            return false;
        // The loop does not stop at a match, since a later element can still disqualify the list:
        // ["audio", 5] gives false.
        bool found = false;
        for (const QJsonValue &item : value.toArray()) {
            if (!item.isString())
                return false;
            found = found || item.toString() == wanted;
        }
        return found;
    };

    logger(QStringLiteral("Total models returned: ") + QString::number(models.size()));
    QList<ModelInfo> kept;
    for (const QJsonValue &value : models) {
        const QJsonObject model = value.toObject();
        const QJsonValue id = model.value(QLatin1String("id"));
        const QJsonValue name = model.value(QLatin1String("name"));
        const QJsonValue architecture = model.value(QLatin1String("architecture"));
        if (!id.isString() || !name.isString() || !architecture.isObject())
            continue;
        const QJsonObject arch = architecture.toObject();
        // A missing member reads as undefined, which is not an array, so the model is dropped.
        // Input ["text", "audio"] with output ["text"] is kept; the same input with output
        // ["audio"] is not.
        if (!stringListContains(arch.value(QLatin1String("input_modalities")), QLatin1String("audio"))
            || !stringListContains(arch.value(QLatin1String("output_modalities")), QLatin1String("text")))
            continue;
        kept.append({ id.toString(), name.toString() });
    }
    logger(QStringLiteral("Audio-capable models found: ") + QString::number(kept.size()));
    return kept;
}

QNetworkRequest OpenRouterProvider::modelsRequest(const QString &apiKey, const QUrl &modelsURL)
{
    QNetworkRequest request(modelsURL);
    request.setRawHeader("Authorization", "Bearer " + Network::headerSafe(apiKey));
    return request;
}

// Text that is not JSON throws, but valid JSON of another shape is only logged and gives an empty
// list. A JSON error object without a "data" array therefore looks to the caller like a router
// with no audio models.
QList<OpenRouterProvider::ModelInfo> OpenRouterProvider::parseModels(const QByteArray &body)
{
    QJsonParseError parseError;
    const QJsonDocument answer = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw Error::decoding(parseError.errorString());
    if (auto models = audioModels(answer))
        return *models;
    logger(QStringLiteral("Failed to parse models response"));
    return {};
}

QCoro::Task<QList<OpenRouterProvider::ModelInfo>> OpenRouterProvider::fetchModels(
    QString apiKey, QUrl modelsURL, int timeoutMs, CancelToken token)
{
    // Ends the task before a request is built; the length counts user-visible characters, not
    // bytes.
    if (Text::graphemeCount(apiKey) < 10)
        co_return QList<ModelInfo> {};
    const QNetworkRequest request = modelsRequest(apiKey, modelsURL);
    // The status is not looked at: an error answer is read like any other body.
    const Network::Response response
        = co_await Network::send(request, QByteArrayLiteral("GET"), {}, timeoutMs, std::move(token));
    co_return parseModels(response.body);
}

QCoro::Task<QList<OpenRouterProvider::ModelInfo>> OpenRouterProvider::listModels(CancelToken token) const
{
    // Not a coroutine itself: it returns the task of fetchModels, whose by-value parameters hold
    // their own key and address, so the running request does not refer back to this client.
    return fetchModels(m_settings.openRouterApiKey(), m_modelsURL, 30'000, std::move(token));
}
