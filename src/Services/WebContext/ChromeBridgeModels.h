#pragma once

#include "Services/WeChat/WeChatModels.h"
#include "Utils/Error.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// The context of the web page that a context request returns.
struct ChromeWebContextSnapshot
{
    // The whole answer as sorted, pretty-printed JSON, cut after 8000 characters.
    QString rawJSON;
    QString site;
    QString title;
    QString url;
    QString conversationKey; // begins with "web:"
    QString displayTitle;
    QString displaySubtitle;
    std::optional<QString> targetItemID;
    QList<ConversationItem> contextItems;

    // The display title, else the page title, else the site, else "Chrome"; cut as every
    // field a peer chose (Text::peerFieldCut).
    QString displayName() const;
};

// A copy of one connected extension client, for readers outside the bridge.
struct ChromeBridgeClientSnapshot
{
    QString name;
    QString version;
    QString site;
    QString title;
    QString url;
    QDateTime lastSeenAt;
};

// The bridge's own failures, carried as Error values of the Bridge domain.
enum class ChromeBridgeError { listenerFailed, noConnectedExtension, requestTimedOut, invalidResponse };

namespace ChromeBridgeErrors {
// Codes of the Bridge domain. A failure reported by the extension itself is code 1.
inline constexpr int ExtensionFailureCode = 1;
int code(ChromeBridgeError error);
QString description(ChromeBridgeError error);
Error make(ChromeBridgeError error);
bool is(const Error &error, ChromeBridgeError which);
// The extension answered with a failure; its own text, else the invalid-response text.
Error extensionFailure(const std::optional<QString> &text);
} // namespace ChromeBridgeErrors
