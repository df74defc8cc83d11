#pragma once

#include "Core/SettingsTypes.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <optional>

class SettingsStore;

// What the realtime speech-recognition service of DashScope is spoken to with: which key,
// address and model a socket uses, the messages we send and the events it sends back.
namespace RealtimeProtocol {

inline constexpr auto DefaultModel = "qwen3-asr-flash-realtime";
inline constexpr qint64 HandshakeTimeoutMs = 60'000;

// The realtime endpoints of the two regions, "wss://<host>/api-ws/v1/realtime" (tests aim
// them at loopback servers).
struct Endpoints
{
    QUrl mainland;
    QUrl international;
    // The service's own: the hosts of the two default chat base addresses.
    static Endpoints builtIn();
};

// The key, endpoint and model of one socket, by the provider setting.
struct Choice
{
    QString apiKey; // empty: missing (a key of blanks is a key)
    QUrl endpoint;
    QString model; // trimmed; never empty
    // endpoint + "?model=" + the model percent-encoded for a URL query.
    QUrl address() const;
};

// builtInSpeechKey: the built-in service's speech key, used with the `dictra` provider when
// it is not empty.
Choice choose(Provider provider, const SettingsStore &settings, const QString &builtInSpeechKey,
    const Endpoints &endpoints);

// The model text as the address carries it: percent-encoded except for the characters a URL
// query allows.
QByteArray encodeModel(const QString &model);

// Outgoing messages, each one compact JSON text frame.
QString sessionUpdate(bool streaming);
QString audioAppend(const QByteArray &pcm);
QString commit();
QString finish();

// One event of the service, as far as the recogniser reads it.
struct Event
{
    QString type;
    std::optional<QString> transcript; // "transcript" when it is a text
    QJsonObject object;
};
// Nothing when the text is not a JSON object with a text "type".
std::optional<Event> parseEvent(const QString &text);

// The text of an "error" event: "message", else "msg", else "error", each only when a text;
// nothing when none is.
std::optional<QString> errorText(const QJsonObject &event);

} // namespace RealtimeProtocol
