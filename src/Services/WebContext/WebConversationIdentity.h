#pragma once

#include "Services/WeChat/WeChatModels.h"

#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

// Which conversation on which web page the user is replying to, worked out from the context
// package the browser extension sends: a stable conversation key, the titles to show, the
// item being answered and the page's context items. Pure: no state, no files, never fails.
struct WebConversationIdentity
{
    QString key; // "web:" + site + ":" + scope
    QString title;
    QString subtitle;
    std::optional<QString> targetItemID;
    QList<ConversationItem> items;
};

namespace WebIdentity {

// One comment of a page's comment chain, as the rules read it: each member trimmed, none when
// missing, empty or not a text.
struct ChainComment
{
    std::optional<QString> id;
    std::optional<QString> content;
    std::optional<QString> author;
    std::optional<QString> time;
};

} // namespace WebIdentity

Q_DECLARE_TYPEINFO(WebIdentity::ChainComment, Q_RELOCATABLE_TYPE);

namespace WebIdentity {

// What one page contributes is bounded as a whole, so that a page of thousands of long comments
// or of an id of megabytes costs the contact file and each reply session little: at most
// PageItemLimit items of PageTextLimit UTF-16 units in all (the page's own items and the one
// answered, then the newest comments). An id the page gives longer than IdLimit units, and a key
// or item id longer than KeyLimit, stands as its stableHash(), the same from run to run.
constexpr qsizetype PageItemLimit = 100;
constexpr qsizetype PageTextLimit = 40'000;
constexpr qsizetype IdLimit = 128;
constexpr qsizetype KeyLimit = 512;

// `result` is the "result" object of the extension's answer, when it has one; every item
// built gets `capturedAt`. `chain`, when given, stands for the comments of the context
// package's "commentChain" (a chain read straight from the message's bytes); the package's own
// chain is then not looked at. The items carry the page's texts cut (Text::pageBodyCut for a
// body and metadata, Text::peerFieldCut for an author, a site and a time text).
WebConversationIdentity buildConversationIdentity(const QString &site, const QString &title,
    const QString &url, const std::optional<QJsonObject> &result, const QDateTime &capturedAt,
    const QList<ChainComment> *chain = nullptr);

// First 8 bytes of the SHA-256 of the UTF-8 text, as 16 lower-case hex digits.
QString stableHash(const QString &text);

// A string trimmed (none when nothing is left); a number or Boolean as its decimal text
// (true is "1"); anything else, or a missing member, none.
std::optional<QString> stringValue(const QJsonValue &value);

// "小红书 · 网页" and the like for the four known sites, "网页" for any other.
QString displaySubtitle(const QString &site);

} // namespace WebIdentity
