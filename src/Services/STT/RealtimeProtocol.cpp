/*
 * Turns the provider setting into the address, key and model of one speech-recognition socket, and
 * translates between Qt values and the JSON text that the socket carries. choose() fills a Choice,
 * whose address() then joins endpoint and model into the URL to open. The outgoing builders all
 * end in compact(), while parseEvent() and errorText() read what comes back. Nothing here keeps
 * state or sends anything, so the caller decides the order of messages.
 */
#include "RealtimeProtocol.h"

#include "Core/SettingsStore.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace RealtimeProtocol {

namespace {
const auto RealtimePath = QStringLiteral("/api-ws/v1/realtime");

// Takes nothing but the host from the chat base address: a port such as 8443 or a path such as
// "/v1" in it is dropped.
QUrl realtimeEndpoint(const QString &chatBaseUrl)
{
    QUrl url;
    url.setScheme(QStringLiteral("wss"));
    url.setHost(QUrl(chatBaseUrl).host());
    url.setPath(RealtimePath);
    return url;
}

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}
} // namespace

Endpoints Endpoints::builtIn()
{
    return Endpoints { realtimeEndpoint(SettingsStore::defaultBailianBaseUrl()),
        realtimeEndpoint(SettingsStore::defaultQwenCloudIntlBaseUrl()) };
}

QUrl Choice::address() const
{
    // The endpoint's own query and fragment go first, so "?model=" starts the one query. Working
    // on encoded bytes keeps the escapes made by encodeModel() from being encoded a second time.
    QByteArray encoded = endpoint.toEncoded(QUrl::RemoveQuery | QUrl::RemoveFragment);
    encoded += "?model=" + encodeModel(model);
    return QUrl::fromEncoded(encoded, QUrl::StrictMode);
}

Choice choose(Provider provider, const SettingsStore &settings, const QString &builtInSpeechKey,
    const Endpoints &endpoints)
{
    Choice choice;
    QString model;
    switch (provider) {
    case Provider::qwenCloudIntl:
        choice.apiKey = settings.qwenCloudIntlApiKey();
        choice.endpoint = endpoints.international;
        model = settings.qwenCloudIntlAsrModel();
        break;
    case Provider::dictra:
        // Without a built-in key this provider ends up with the same key, endpoint and model as
        // bailian.
        choice.apiKey = builtInSpeechKey.isEmpty() ? settings.bailianApiKey() : builtInSpeechKey;
        choice.endpoint = endpoints.mainland;
        model = settings.bailianAsrModel();
        break;
    case Provider::bailian:
    case Provider::openRouter:
        choice.apiKey = settings.bailianApiKey();
        choice.endpoint = endpoints.mainland;
        model = settings.bailianAsrModel();
        break;
    }
    // A model of blanks counts as unset and gives DefaultModel; " abc " gives "abc".
    model = model.trimmed();
    choice.model = model.isEmpty() ? QString::fromLatin1(DefaultModel) : model;
    return choice;
}

// For example "a b#1" becomes "a%20b%231", while "a/b:c" stays as it is. An unescaped "#" would
// cut the address off into a fragment.
QByteArray encodeModel(const QString &model)
{
    // Besides letters, digits and "-._~", a query keeps these as they are.
    return QUrl::toPercentEncoding(model, QByteArrayLiteral("!$&'()*+,/:;=?@"));
}

QString sessionUpdate(bool streaming)
{
    QJsonObject session {
        { QStringLiteral("modalities"), QJsonArray { QStringLiteral("text") } },
        { QStringLiteral("input_audio_format"), QStringLiteral("pcm") },
        { QStringLiteral("sample_rate"), 16000 },
        { QStringLiteral("input_audio_transcription"),
            QJsonObject { { QStringLiteral("language"), QStringLiteral("zh") } } },
    };
    if (streaming) {
        session.insert(QStringLiteral("turn_detection"),
            QJsonObject { { QStringLiteral("type"), QStringLiteral("server_vad") },
                { QStringLiteral("threshold"), 0.4 }, { QStringLiteral("prefix_padding_ms"), 500 },
                { QStringLiteral("silence_duration_ms"), 800 } });
    } else {
        // An explicit null keeps the member in the message, so the service is told to do no turn
        // detection rather than left to its default.
        session.insert(QStringLiteral("turn_detection"), QJsonValue::Null);
    }
    return compact({ { QStringLiteral("type"), QStringLiteral("session.update") },
        { QStringLiteral("session"), session } });
}

// The bytes go out as given, so they must already be in the format and sample rate that
// sessionUpdate() announced. Base64 makes 4 characters of every 3 bytes begun: 3200 bytes become
// 4268.
QString audioAppend(const QByteArray &pcm)
{
    return compact({ { QStringLiteral("type"), QStringLiteral("input_audio_buffer.append") },
        { QStringLiteral("audio"), QString::fromLatin1(pcm.toBase64()) } });
}

QString commit()
{
    return compact({ { QStringLiteral("type"), QStringLiteral("input_audio_buffer.commit") } });
}

QString finish()
{
    return compact({ { QStringLiteral("type"), QStringLiteral("session.finish") } });
}

std::optional<Event> parseEvent(const QString &text)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue type = object.value(QLatin1String("type"));
    if (!type.isString())
        return std::nullopt;
    Event event { type.toString(), std::nullopt, object };
    // An empty transcript is still a transcript: "" gives an engaged optional, a missing or null
    // member gives none.
    const QJsonValue transcript = object.value(QLatin1String("transcript"));
    if (transcript.isString())
        event.transcript = transcript.toString();
    return event;
}

std::optional<QString> errorText(const QJsonObject &event)
{
    // The first text wins, even an empty one. With "message" null and "msg" set to "busy" the
    // result is "busy"; an "error" that is an object is passed over.
    for (const auto key : { QLatin1String("message"), QLatin1String("msg"), QLatin1String("error") }) {
        const QJsonValue value = event.value(key);
        if (value.isString())
            return value.toString();
    }
    return std::nullopt;
}

} // namespace RealtimeProtocol
