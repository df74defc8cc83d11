#pragma once

#include "Services/LLM/LLMProvider.h"
#include "Services/WeChat/ChatAppTemplateStore.h"
#include "Services/WeChat/WeChatModels.h"
#include "Utils/CancelToken.h"
#include "Utils/Error.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class Clock;

// What the full reading of a chat screenshot found.
struct ExtractedChat
{
    // Without a trailing member count such as "(206)"; may be empty.
    QString contact;
    // Oldest first, as the model listed them.
    QList<WeChatMessage> messages;
    std::optional<QString> myIdentity;
    QString appBundleID;
    QString appDisplayName;
};

// What the quick reading found: the open chat's name and the user's identity in it.
struct IdentifiedChatContext
{
    QString contact;
    std::optional<QString> myIdentity;
};

namespace VisionErrors {
inline constexpr int InvalidIdentificationResponse = 1;
// "Failed to parse contact identification response".
Error invalidIdentificationResponse();
} // namespace VisionErrors

// Lets a vision model read a captured chat window. Both readings send the screenshot with a
// fixed instruction (the chat application's understanding text inserted) and parse the JSON
// answer {"contact", "my_identity", "messages": [{"type", "content", "time", "bbox", "sender"}]}.
namespace VisionService {

// What a reading needs besides its arguments.
struct Context
{
    // The vision model, read from the settings at call time.
    QString model;
    // Timestamps of the cut-out pictures and the messages' capture time.
    Clock *clock = nullptr;
    // Writes the picture of a box under a file name; its path or none (ScreenCaptureService).
    std::function<std::optional<QString>(const QByteArray &, const QList<qint64> &, const QString &)>
        cropAndSave;
};

using ProviderPtr = std::shared_ptr<MultimodalLLMProvider>;

// The full reading: every visible message, with the pictures cut out. Fails with the model
// client's error unchanged, or with LLMError::networkError("Failed to parse vision model
// response") when the answer is not the expected JSON.
QCoro::Task<ExtractedChat> extractMessages(QByteArray screenshot, ChatAppTemplate appTemplate,
    QString appBundleID, QString appDisplayName, ProviderPtr provider, Context context,
    ChunkHandler onChunk = {}, CancelToken token = {});

// The quick reading on the reply's critical path. A missing contact is an empty one; an answer
// that is no JSON object fails with VisionErrors::invalidIdentificationResponse().
QCoro::Task<IdentifiedChatContext> identifyContact(QByteArray screenshot, ChatAppTemplate appTemplate,
    QString appBundleID, QString appDisplayName, ProviderPtr provider, Context context,
    CancelToken token = {});

// --- the pieces, exposed for their tables -----------------------------------------------------
// The application's name in the prompt: the caller's, else the template's.
QString displayName(const ChatAppTemplate &appTemplate, const QString &appDisplayName);
QString extractionPrompt(
    const ChatAppTemplate &appTemplate, const QString &appBundleID, const QString &appDisplayName);
QString identificationPrompt(
    const ChatAppTemplate &appTemplate, const QString &appBundleID, const QString &appDisplayName);
// Without a fence of three grave accents and surrounding blanks.
QString cleanAnswer(const QString &answer);
// Removes a trailing "(<digits>)" with the blanks before it.
QString stripMemberCount(const QString &contact);
// Throws LLMError::networkError("Failed to parse vision model response").
ExtractedChat parseResponse(const QString &answer, const QByteArray &screenshot, const QString &appBundleID,
    const QString &appDisplayName, const Context &context);
// Throws VisionErrors::invalidIdentificationResponse().
IdentifiedChatContext parseIdentification(const QString &answer);

} // namespace VisionService
