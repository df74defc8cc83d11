#pragma once

#include "Services/LLM/LLMProvider.h"
#include "Services/WeChat/ChatAppTemplateStore.h"
#include "Services/WeChat/WeChatModels.h"
#include "Utils/CancelToken.h"

#include <QDateTime>
#include <QHash>
#include <QTimeZone>

#include <QCoroTask>

#include <memory>
#include <optional>

class Clock;

// Everything the reply flows know about the conversation when they ask for a reply.
struct ReplyRequest
{
    QString contact;
    // The stored messages, oldest first.
    QList<WeChatMessage> history;
    std::optional<ChatSettings> chatSettings;
    // The spoken instruction of an instruction reply.
    std::optional<QString> instruction;
    // The JPEG of the captured chat window.
    std::optional<QByteArray> screenshot;
    std::optional<ChatAppTemplate> appTemplate;
    QString appDisplayName;
    std::optional<QString> myIdentity;
    // The page's structured context from the browser extension.
    std::optional<QString> webContextJSON;
    // The user's own reply prompt.
    QString prompt;
    // The only folder whose pictures a message may name: the data folder's "chat_history/images".
    QString imagesFolder;
};

// The prompt built for one reply.
struct ReplyPrompt
{
    QString systemPrompt;
    QString userText;
    // The user message's parts when pictures or the screenshot go along; empty otherwise.
    QList<ContentPart> userContent;
    qsizetype historyCount = 0;
    qsizetype pictureCount = 0;
    qsizetype webChars = 0;
    bool hasWebContext = false;
};

// Writes one reply in the user's voice: the history (bounded), its pictures, the contact's
// settings, an instruction, the screenshot, the application's rules, the user's identity, the
// web page's context and the current time go into one system prompt and one user message.
namespace WeChatReplyService {

inline constexpr qsizetype HistoryLimit = 20;
inline constexpr qsizetype HistoryBudget = 6000;
inline constexpr qsizetype MessageWeightLimit = 800;
inline constexpr qsizetype PictureLimit = 4;
inline constexpr qsizetype WebContextLimit = 8000;
// Far above any cropped chat picture; a file beyond it is not a picture we wrote.
inline constexpr qint64 PictureSizeLimit = 20 * 1024 * 1024;

// The bytes of each picture of the (bounded) history, by the message's position.
using HistoryPictures = QHash<qsizetype, QByteArray>;

// The whole reply as the model client returned it; its errors unchanged.
QCoro::Task<QString> generateReply(ReplyRequest request, std::shared_ptr<MultimodalLLMProvider> provider,
    ChunkHandler onChunk, QDateTime now, QTimeZone timeZone, CancelToken token = {});

// --- the pieces, exposed for their tables -----------------------------------------------------
// Reads the pictures on the calling thread; generateReply reads them on a worker thread.
ReplyPrompt buildPrompt(const ReplyRequest &request, const QDateTime &now, const QTimeZone &timeZone);
ReplyPrompt buildPrompt(const ReplyRequest &request, const HistoryPictures &pictures, const QDateTime &now,
    const QTimeZone &timeZone);
// Reads the picture of each message that names one, when the path resolves (links followed) to a
// regular file inside imagesFolder of at most PictureSizeLimit bytes; anything else is passed
// over with a log line. Blocks on the file system: safe on any thread.
HistoryPictures readHistoryPictures(const QList<WeChatMessage> &messages, const QString &imagesFolder);
// The picture at path, or nothing (with the reason) when it breaks the rules above.
std::optional<QByteArray> readPicture(
    const QString &path, const QString &imagesFolder, QString *reason = nullptr);
// The newest messages (at most 20) that fit the budget, oldest first.
QList<WeChatMessage> boundedRecentHistory(const QList<WeChatMessage> &history);
QString buildSettingsPrompt(
    const ChatSettings &settings, const QString &contact, const QString &customPrompt);
QString currentTimeContextBlock(const QDateTime &now, const QTimeZone &timeZone);
// The fallback system prompt when neither settings nor a custom prompt are given.
QString defaultSystemPrompt();

} // namespace WeChatReplyService
