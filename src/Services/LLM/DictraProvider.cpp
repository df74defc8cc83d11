/*
 * Sends chat and image prompts as streamed POST requests and collects the reply text. The public
 * calls share one path: large images are shrunk first, makeRequest builds the request, then
 * streamSSE opens the stream, passes on each piece of text and returns the whole. Failures leave
 * as thrown errors, so the usage refresh happens only after a reply that was read to its end. The
 * settings, token source and refresher are held by reference and must outlive the provider and its
 * running tasks.
 */
#include "DictraProvider.h"

#include "Core/SettingsStore.h"
#include "Services/LLM/ChatWire.h"
#include "Services/LLM/EventStream.h"
#include "Services/LLMError.h"
#include "Utils/Log.h"
#include "Utils/Network.h"
#include "Utils/TextUtils.h"

#include <QBuffer>
#include <QFuture>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QJsonDocument>
#include <QPromise>
#include <QThreadPool>

#include <QCoroFuture>

#include <algorithm>
#include <memory>

namespace {
const Logger logger(u"DictraProvider");

// Whole kilobytes, rounded down: 532,480 bytes give "520KB" and 1,023 bytes give "0KB".
QString kilobytes(qsizetype bytes)
{
    return QString::number(bytes / 1024) + QStringLiteral("KB");
}

// Runs `work` on a thread of the global pool. Decoding, scaling and encoding a large picture
// takes long enough to freeze the interface, so it never runs on the caller's thread; the
// awaiting coroutine resumes on its own thread.
template <typename T, typename Work> QFuture<T> onWorkerThread(Work work)
{
    // A QPromise cannot be copied. Sharing it keeps the lambda copyable and the promise alive
    // until the work has finished, after this function has returned.
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, work = std::move(work)]() mutable {
        promise->addResult(work());
        promise->finish();
    });
    return future;
}

// A future that already holds `value` (QtFuture::makeReadyFuture splits a list into results).
template <typename T> QFuture<T> readyFuture(T value)
{
    QPromise<T> promise;
    QFuture<T> future = promise.future();
    promise.start();
    promise.addResult(std::move(value));
    promise.finish();
    return future;
}

// True when a part holds a JPEG data URL long enough to decode to more than the threshold.
bool mayNeedReencoding(const ContentPart &part)
{
    // A missing or wrongly typed level reads as an empty object or an undefined value, so a text
    // part simply ends up false.
    const QJsonValue url = part.value(QLatin1String("image_url")).toObject().value(QLatin1String("url"));
    // This compares base64 characters with a byte limit. Four characters carry three bytes, so the
    // test errs towards true: 600,000 characters pass it but decode to about 450,000 bytes. That
    // costs only a trip to the worker, where optimizedJPEGForRequest checks the decoded size.
    return url.isString() && url.toString().startsWith(ContentParts::JpegDataUrlPrefix)
        && url.toString().size() - ContentParts::JpegDataUrlPrefix.size()
        > DictraProvider::ImageSizeThreshold;
}
} // namespace

DictraProvider::DictraProvider(
    SettingsStore &settings, ProxyTokenSource &auth, UsageRefresher &quota, int timeoutMs)
    : m_settings(settings)
    , m_auth(auth)
    , m_quota(quota)
    , m_timeoutMs(timeoutMs)
{ }

// Throws before anything is sent when there is no token or the address is malformed. It is an
// ordinary function that the coroutines call, which keeps the initialiser list of the body out of
// them.
DictraProvider::Prepared DictraProvider::makeRequest(
    const QString &model, const QJsonArray &messages, const QString &feature) const
{
    // The token is read once, here; a sign-out during the request affects only later ones.
    const QString accessToken = m_auth.accessToken();
    if (accessToken.isEmpty())
        throw LLMError::authRequired();
    // Strict mode makes a malformed base URL invalid instead of quietly correcting it.
    const QUrl url(m_settings.nimbarosaBaseURL() + QStringLiteral("/api/llm/chat"), QUrl::StrictMode);
    if (!url.isValid())
        throw LLMError::networkError(QStringLiteral("Invalid proxy URL"));

    Prepared prepared;
    prepared.request = QNetworkRequest(url);
    prepared.request.setRawHeader("access-token", Network::headerSafe(accessToken));
    prepared.request.setRawHeader("Content-Type", "application/json");
    prepared.request.setTransferTimeout(m_timeoutMs);
    const QJsonObject body {
        { QStringLiteral("model"), model },
        { QStringLiteral("messages"), messages },
        { QStringLiteral("stream"), true },
        { QStringLiteral("feature"), feature },
        { QStringLiteral("enable_thinking"), false },
    };
    prepared.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    // Sizes, names and counts are logged, not the prompt or the token.
    logger(QStringLiteral("request feature=") + feature + QStringLiteral(", model=") + model
        + QStringLiteral(", body=") + kilobytes(prepared.body.size()) + QStringLiteral(", messages=")
        + QString::number(messages.size()));
    return prepared;
}

DictraProvider::Prepared DictraProvider::prepareImage(const QByteArray &imageData,
    const QByteArray &optimized, const QString &prompt, const std::optional<QString> &model) const
{
    // A changed size is taken as the sign of a re-encoding; it decides only whether to log.
    if (optimized.size() != imageData.size()) {
        logger(QStringLiteral("optimized image ") + kilobytes(imageData.size()) + QStringLiteral(" → ")
            + kilobytes(optimized.size()));
    }
    const QJsonArray parts { ContentParts::jpegImage(optimized), ContentParts::text(prompt) };
    // A missing model and an empty one are treated alike.
    const QString chosen = model && !model->isEmpty() ? *model : m_settings.wechatVisionModel();
    return makeRequest(chosen, QJsonArray { ChatWire::userMessage(parts) }, QStringLiteral("vision"));
}

DictraProvider::Prepared DictraProvider::prepareMultimodal(
    const QString &systemPrompt, const QList<ContentPart> &userContent) const
{
    const QJsonArray messages { ChatWire::systemMessage(systemPrompt),
        ChatWire::userMessage(ChatWire::parts(userContent)) };
    return makeRequest(m_settings.bailianModel(), messages, QStringLiteral("auto_reply"));
}

// Same request as chatStream, but with an empty handler, so the text arrives only as the result.
// makeRequest runs inside the coroutine, so its errors reach whoever awaits the task.
QCoro::Task<QString> DictraProvider::chat(QList<ChatMessage> messages, CancelToken token)
{
    co_return co_await streamSSE(
        makeRequest(m_settings.bailianModel(), ChatWire::messages(messages), QStringLiteral("chat")),
        ChunkHandler(), std::move(token));
}

QCoro::Task<QString> DictraProvider::chatStream(
    QList<ChatMessage> messages, ChunkHandler onChunk, CancelToken token)
{
    co_return co_await streamSSE(
        makeRequest(m_settings.bailianModel(), ChatWire::messages(messages), QStringLiteral("chat")),
        std::move(onChunk), std::move(token));
}

// The arguments are taken by value because they are used again after the first co_await, when the
// caller's own objects may be gone.
QCoro::Task<QString> DictraProvider::chatWithImage(QByteArray imageData, QString prompt,
    std::optional<QString> model, ChunkHandler onChunk, CancelToken token)
{
    const QByteArray optimized = co_await optimizedJPEGOffThread(imageData);
    // The request is built only after the re-encoding, so the token and the settings are those in
    // force at this point, not at the call.
    co_return co_await streamSSE(
        prepareImage(imageData, optimized, prompt, model), std::move(onChunk), std::move(token));
}

QCoro::Task<QString> DictraProvider::chatStreamWithImages(
    QString systemPrompt, QList<ContentPart> userContent, ChunkHandler onChunk, CancelToken token)
{
    const QList<ContentPart> optimized = co_await optimizedUserContentImagesOffThread(userContent);
    co_return co_await streamSSE(
        prepareMultimodal(systemPrompt, optimized), std::move(onChunk), std::move(token));
}

QFuture<QByteArray> DictraProvider::optimizedJPEGOffThread(const QByteArray &imageData)
{
    // An image of exactly the threshold size still goes out as it is.
    if (imageData.size() <= ImageSizeThreshold)
        return readyFuture(imageData);
    // The lambda holds its own reference to the shared bytes, so the caller may drop or change its
    // array while the worker runs.
    return onWorkerThread<QByteArray>([imageData] { return optimizedJPEGForRequest(imageData); });
}

QFuture<QList<ContentPart>> DictraProvider::optimizedUserContentImagesOffThread(
    const QList<ContentPart> &parts)
{
    // One candidate is enough to send the whole list to the worker, which keeps the order of the
    // parts.
    if (std::none_of(parts.cbegin(), parts.cend(), mayNeedReencoding))
        return readyFuture(parts);
    return onWorkerThread<QList<ContentPart>>([parts] { return optimizedUserContentImages(parts); });
}

Error DictraProvider::refusal(int status, const QByteArray &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonValue code
        = document.object().value(QLatin1String("error")).toObject().value(QLatin1String("code"));
    // The code in the body outranks the status: a 403 with "rate_limited" means the quota is used
    // up, while a plain 403 asks for sign-in. A body that is not JSON has no code, so the status
    // alone decides.
    if (code.isString() && code.toString() == QLatin1String("rate_limited"))
        return LLMError::quotaExceeded();
    return status == 429 ? LLMError::quotaExceeded() : LLMError::authRequired();
}

// The status is that of the HTTP answer, which was a success when the stream opened, so the error
// may well carry 200 along with the text.
Error DictraProvider::streamFailure(int status, const QJsonValue &error)
{
    // A failure the proxy reports inside the stream is the server's answer, not a network
    // failure: the callers must not raise the network banner for it.
    QString text;
    if (error.isString())
        text = error.toString();
    else if (error.isObject())
        text = QString::fromUtf8(QJsonDocument(error.toObject()).toJson(QJsonDocument::Compact));
    else if (error.isArray())
        text = QString::fromUtf8(QJsonDocument(error.toArray()).toJson(QJsonDocument::Compact));
    else if (error.isDouble())
        text = QString::number(error.toDouble());
    else if (error.isBool())
        text = error.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    else
        text = QStringLiteral("null");
    return LLMError::serverError(status, text);
}

void DictraProvider::finishStream(const QString &whole) const
{
    logger(QStringLiteral("stream done, length=") + QString::number(Text::graphemeCount(whole)));
    // Not awaited: the usage figures follow on their own, on the status object's thread.
    m_quota.refreshUsageSoon();
}

QCoro::Task<QString> DictraProvider::streamSSE(
    Prepared prepared, ChunkHandler onChunk, CancelToken token) const
{
    // Copied first, because the request is moved into open() below.
    const QUrl url = prepared.request.url();
    logger(QStringLiteral("→ POST ") + (url.isEmpty() ? QStringLiteral("nil") : url.toString()));
    EventStream stream(EventStreamDialect::builtInProxy(), token);
    const int status
        = co_await stream.open(std::move(prepared.request), std::move(prepared.body), m_timeoutMs);
    logger(QStringLiteral("← HTTP ") + QString::number(status));
    // These three need the body to tell a used-up quota from a missing sign-in. If reading it
    // fails, that failure is thrown instead of the refusal.
    if (status == 401 || status == 403 || status == 429) {
        // Awaited on its own: GCC 12 mishandles a co_await inside a throw expression.
        const QByteArray errorBody = co_await stream.readRemaining();
        throw refusal(status, errorBody);
    }
    // Other statuses outside 200 to 299 are reported by number and reason phrase, without reading
    // the body.
    if (status < 200 || status >= 300)
        throw LLMError::serverError(status, LLMError::reasonPhrase(status));

    QString whole;
    // The loop ends alike on "[DONE]" and on a body that closes without it; both count as a
    // complete reply.
    while (const auto event = co_await stream.next()) {
        // Pieces already given to onChunk are not taken back, but the collected text is lost and
        // no usage refresh follows.
        if (event->kind == EventStreamReader::Event::Kind::error)
            throw streamFailure(status, event->error);
        const std::optional<QJsonObject> delta = ChatWire::firstDelta(event->object);
        if (!delta)
            continue;
        const std::optional<QString> text = extractContent(*delta);
        if (!text || text->isEmpty())
            continue;
        // The handler gets each piece alone while the result grows: "Hel" and "lo" arrive
        // separately and "Hello" is returned.
        whole += *text;
        if (onChunk)
            onChunk(*text);
    }
    finishStream(whole);
    co_return whole;
}

// The forms are tried in a fixed order, and nullopt means the delta holds no usable text. An empty
// "content" string is still returned as found; streamSSE drops it.
std::optional<QString> DictraProvider::extractContent(const QJsonObject &delta)
{
    const QJsonValue content = delta.value(QLatin1String("content"));
    if (content.isString())
        return content.toString();
    if (content.isArray()) {
        const QJsonArray items = content.toArray();
        // A list with a single non-object item is not read in part; it falls through to the
        // "message" form. An empty list counts as all objects and ends as nullopt below.
        bool allObjects = true;
        for (const QJsonValue &item : items)
            allObjects = allObjects && item.isObject();
        if (allObjects) {
            QString joined;
            for (const QJsonValue &item : items) {
                const QJsonObject object = item.toObject();
                const QJsonValue text = object.value(QLatin1String("text"));
                const QJsonValue inner = object.value(QLatin1String("content"));
                // Within one item "text" wins over "content", and items with neither add nothing:
                // [{"text":"a"},{"content":"b"}] gives "ab".
                if (text.isString())
                    joined += text.toString();
                else if (inner.isString())
                    joined += inner.toString();
            }
            if (!joined.isEmpty())
                return joined;
            return std::nullopt;
        }
    }
    const QJsonValue message = delta.value(QLatin1String("message"));
    if (message.isObject()) {
        const QJsonValue inner = message.toObject().value(QLatin1String("content"));
        if (inner.isString())
            return inner.toString();
    }
    return std::nullopt;
}

QByteArray DictraProvider::optimizedJPEGForRequest(const QByteArray &imageData)
{
    if (imageData.size() <= ImageSizeThreshold)
        return imageData;

    QBuffer input;
    input.setData(imageData);
    input.open(QIODevice::ReadOnly);
    QImageReader reader(&input);
    // The orientation tag is not applied, so width and height are those of the stored pixels.
    reader.setAutoTransform(false);
    QImage image = reader.read();
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        return imageData;

    // The cap of 1.0 prevents enlarging. A 2400 by 1800 picture gets 0.5 and becomes 1200 by 900;
    // an 800 by 600 one keeps its size and is only re-encoded.
    const double scale
        = std::min(double(MaxImageSide) / double(std::max(image.width(), image.height())), 1.0);
    // At least one pixel must remain: a 6000 by 3 strip scales to a height of 0.6, which truncates
    // to 0 and is raised to 1.
    const int width = std::max(1, int(double(image.width()) * scale));
    const int height = std::max(1, int(double(image.height()) * scale));
    // Both sides were computed from one scale, so ignoring the aspect ratio here yields exactly
    // that size.
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                .scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (image.isNull())
        return imageData;

    QByteArray jpeg;
    QBuffer output(&jpeg);
    output.open(QIODevice::WriteOnly);
    QImageWriter writer(&output, "jpeg");
    writer.setQuality(70);
    if (!writer.write(image) || jpeg.isEmpty())
        return imageData;
    return jpeg;
}

// Gives a list of the same length and order; a part that does not qualify is passed through
// untouched.
QList<ContentPart> DictraProvider::optimizedUserContentImages(const QList<ContentPart> &parts)
{
    QList<ContentPart> result;
    result.reserve(parts.size());
    for (const ContentPart &part : parts) {
        const QJsonValue imageUrl = part.value(QLatin1String("image_url"));
        const QJsonValue url = imageUrl.toObject().value(QLatin1String("url"));
        if (part.value(QLatin1String("type")) != QJsonValue(QStringLiteral("image_url"))
            || !imageUrl.isObject() || !url.isString()
            || !url.toString().startsWith(ContentParts::JpegDataUrlPrefix)) {
            result.append(part);
            continue;
        }
        // Strict base64: a line break or any other stray character leaves the part as it is.
        const QByteArray encoded = url.toString().mid(ContentParts::JpegDataUrlPrefix.size()).toLatin1();
        const auto result64
            = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
        // The length must also be a multiple of four, so data with its padding cut off stays as it
        // is.
        if (!result64 || encoded.size() % 4 != 0) {
            result.append(part);
            continue;
        }
        const QByteArray decoded = *result64;
        const QByteArray optimized = optimizedJPEGForRequest(decoded);
        // An equal size means optimizedJPEGForRequest most likely returned its input, so the
        // original part is kept rather than encoded again.
        if (optimized.size() == decoded.size()) {
            result.append(part);
            continue;
        }
        // Starting from a copy keeps the part's "type" and other members; the new image comes from
        // jpegImage, so its prefix matches the one tested above.
        ContentPart replaced = part;
        replaced.insert(QStringLiteral("image_url"),
            ContentParts::jpegImage(optimized).value(QLatin1String("image_url")));
        logger(QStringLiteral("optimized multimodal image ") + kilobytes(decoded.size())
            + QStringLiteral(" → ") + kilobytes(optimized.size()));
        result.append(replaced);
    }
    return result;
}
