/*
 * Turns what was read from a web page into a conversation: a key that stays the same between runs,
 * a title and subtitle, the id of the item being answered, and the items themselves.
 * buildConversationIdentity picks a rule by site; the four site rules read one shared Frame and
 * pass their comments to appendComments, while other sites, or a result without a context package,
 * get a plainer identity with one item at most. Ids are bounded as they are read; key, item ids,
 * texts and item count are bounded once the rule has returned. Digests in ids and keys come from
 * stableHash, which tries OpenSSL first and falls back to Qt.
 */
#include "WebConversationIdentity.h"

#include "Utils/TextUtils.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QLibrary>
#include <QStringList>

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <cmath>
#include <functional>
#include <vector>

namespace WebIdentity {

namespace {

using OptText = std::optional<QString>;

// An id the page gave, whole when it is short; a long one (a page can send megabytes as an id)
// stands as its digest, the same on every run, so that the keys and items made of it stay small.
QString boundedId(QString id)
{
    // The length counts UTF-16 units, and an id of exactly IdLimit stays whole. Hashing rather
    // than cutting keeps two long ids apart that differ only near their end.
    return id.size() > IdLimit ? stableHash(id) : id;
}

// Follows stringValue: text comes back trimmed, and a number becomes text, so an id sent as 123
// and one sent as "123" are the same id. Missing, null and blank members all read as none.
OptText member(const QJsonObject &object, const QString &key)
{
    return stringValue(object.value(key));
}

// A text member read in place (no copy of the value is made): the comment chain's thousands of
// members go through here.
OptText member(const QJsonObject &object, QLatin1StringView key)
{
    const auto it = object.constFind(key);
    if (it == object.constEnd())
        return std::nullopt;
    const QJsonValueConstRef value = it.value();
    // Only strings are handled here. Numbers and booleans go through stringValue, so that both
    // overloads give the same text for the same value; a change to the trimming or the blank test
    // has to be made in both places.
    if (!value.isString())
        return stringValue(value);
    QString text = value.toString().trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

// An absent object reads as an absent member, which lets callers chain value_or without testing
// the object first.
OptText member(const std::optional<QJsonObject> &object, const QString &key)
{
    return object ? member(*object, key) : std::nullopt;
}

// None for a missing key and for a member of another type, such as null or a list. An empty object
// still counts as present.
std::optional<QJsonObject> objectMember(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (!value.isObject())
        return std::nullopt;
    return value.toObject();
}

// For callers to whom a missing object and an empty one are the same: every member read from the
// result is then absent and takes its fallback.
QJsonObject objectOrEmpty(const QJsonObject &object, const QString &key)
{
    return objectMember(object, key).value_or(QJsonObject());
}

// A list whose every element is an object; any other element voids the whole list. Checked
// in place: a page's comment chain runs to thousands of elements.
QJsonArray objectList(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (!value.isArray())
        return {};
    QJsonArray list = value.toArray();
    // as_const keeps the loop on the const iterators; the non-const ones could detach the list and
    // copy it.
    for (const auto &element : std::as_const(list)) {
        if (!element.isObject())
            return {};
    }
    return list;
}

// A non-empty list of strings, joined; none for anything else.
OptText joinedTexts(const QJsonObject &object, const QString &key, const QString &separator)
{
    // Elements are joined as they are, untrimmed: ["a", "b"] with " / " gives "a / b", while ["a",
    // 1] gives none, because one element of another type voids the list.
    const QJsonValue value = object.value(key);
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray array = value.toArray();
    // Without this an empty list would give an empty text, and putIfPresent would write an empty
    // metadata entry for it.
    if (array.isEmpty())
        return std::nullopt;
    QStringList texts;
    for (const QJsonValue &element : array) {
        if (!element.isString())
            return std::nullopt;
        texts.append(element.toString());
    }
    return texts.join(separator);
}

// Leaves no stray line break: a title with an empty summary gives the title alone. The result is
// empty only when every part is, which the douban rule uses to decide whether an item is worth
// making.
QString joinNonEmpty(const QStringList &parts)
{
    QStringList kept;
    for (const QString &part : parts) {
        if (!part.isEmpty())
            kept.append(part);
    }
    return kept.join(QLatin1Char('\n'));
}

QString orEmpty(const OptText &text)
{
    return text.value_or(QString());
}

// An absent value leaves the key out altogether, so a reader of the metadata can tell "not given"
// by the missing key.
void putIfPresent(StringMap &metadata, const QString &key, const OptText &value)
{
    if (value)
        metadata.insert(key, *value);
}

// The metadata keys are the JSON member names themselves, so renaming one in a caller's list
// changes both what is read and what is written.
void putMembers(StringMap &metadata, const QJsonObject &object, const QStringList &keys)
{
    for (const QString &key : keys)
        putIfPresent(metadata, key, member(object, key));
}

// The parts shared by the four site rules.
struct Frame
{
    QJsonObject package; // P
    QJsonObject target; // T
    std::optional<QJsonObject> comment; // K
    QJsonArray chain; // L, objects only
    // Borrowed, so the list must outlive the frame. Null means "use chain"; a list that is given
    // but empty still takes the place of the package's chain.
    const QList<ChainComment> *givenChain = nullptr; // L read elsewhere, standing for `chain`
    // Compared letter by letter with the names each site rule knows; whatever matches none of
    // them, "unknown" included, lands in the rule's last branch.
    QString replyType; // Y
    // Already bounded, and empty when the page gave no id for the comment; the rules test for
    // empty before building an item id from it.
    QString commentId; // C
    QString title;
    QString url;
    QDateTime capturedAt;

    Frame(const QJsonObject &result, const QJsonObject &package, const QString &pageTitle,
        const QString &pageUrl, const QDateTime &time, const QList<ChainComment> *given)
        : package(package)
        , givenChain(given)
        , title(pageTitle)
        , url(pageUrl)
        , capturedAt(time)
    {
        // The result's own replyTarget wins over the package's, and the two are not merged: an
        // empty object in the result still hides the one in the package.
        if (auto t = objectMember(result, QStringLiteral("replyTarget")))
            target = *t;
        else
            target = objectOrEmpty(package, QStringLiteral("replyTarget"));
        comment = objectMember(package, QStringLiteral("targetComment"));
        // The package's chain can be long, so it is neither checked nor kept when a chain was
        // given.
        if (!givenChain)
            chain = objectList(package, QStringLiteral("commentChain"));
        const QJsonValue type = target.value(QStringLiteral("type"));
        replyType = type.isString() ? type.toString() : QStringLiteral("unknown");
        // The reply target's commentId comes first, then the id of targetComment. The bound is
        // applied last, so either source yields the same id for the same comment.
        commentId = boundedId(member(target, QStringLiteral("commentId"))
                                  .value_or(orEmpty(member(comment, QStringLiteral("id")))));
    }

    // A direct message is keyed by the conversation's title, or the page's title without one, and
    // not by the address: the same chat opened under another address keeps its key.
    QString directMessageScope() const
    {
        return QStringLiteral("dm:")
            + stableHash(member(target, QStringLiteral("conversationTitle")).value_or(title));
    }

    // Fills only what every item has. Parent, sender role, time text and metadata stay unset for
    // the caller to add.
    ConversationItem item(const QString &id, const QString &sender, const QString &content,
        ConversationItemType type, const QString &source) const
    {
        ConversationItem item;
        item.id = id;
        item.sender = sender;
        item.content = content;
        item.type = type;
        item.source = source;
        item.capturedAt = capturedAt;
        return item;
    }
};

// What a site rule hands to appendComments. The rules fill it by position, so the order of the
// fields must match the four call sites. Their callbacks capture locals of the rule by reference
// and must not be kept beyond the call.
struct SiteComments
{
    QString site;
    QString itemPrefix; // "<site>:comment:"
    QString defaultUser;
    // Parent and metadata of a chain comment, from its item id and comment id.
    std::function<std::optional<QString>(const QString &itemId)> chainParent;
    // Receives the bare, bounded comment id, whereas chainParent receives the id with the site's
    // prefix.
    std::function<StringMap(const QString &commentId)> metadata;
    // Parent of the target comment when it is added on its own; chain comments ask chainParent
    // instead.
    std::optional<QString> targetParent;
};

// One item per chain comment with content, then the target comment when it is not among them.
void appendComments(const Frame &frame, const SiteComments &rules, QList<ConversationItem> &items)
{
    // Room is made for the whole chain plus one, the one being the target comment that may follow
    // it.
    const qsizetype count = frame.givenChain ? frame.givenChain->size() : frame.chain.size();
    items.reserve(items.size() + count + 1);
    const QString commenter = QStringLiteral("commenter");
    // Content must hold a value, as it is read without a test; both loops below skip comments that
    // have none. The arguments are moved from, so callers pass temporaries or values they no
    // longer need.
    auto append = [&](OptText &&content, OptText &&givenId, OptText &&author, OptText &&time) {
        // The hash only where the page gave no id (value_or would hash every comment).
        const QString id = givenId ? boundedId(std::move(*givenId)) : stableHash(*content);
        // The id has to be worked out before this point: it may be the hash of the content, which
        // is moved into the item a few lines down.
        ConversationItem &item = items.emplace_back();
        item.id = rules.itemPrefix + id;
        item.sender = author ? std::move(*author) : rules.defaultUser;
        item.content = std::move(*content);
        item.type = ConversationItemType::comment;
        item.source = rules.site;
        item.capturedAt = frame.capturedAt;
        // Called after item.id is set, because a rule may compare the prefixed id with that of the
        // comment being answered.
        item.parentId = rules.chainParent(item.id);
        item.senderRole = commenter;
        item.createdAtText = std::move(time);
        item.metadata = rules.metadata(id);
    };
    if (frame.givenChain) {
        // The given list belongs to the caller and is const, so each text is copied before append
        // moves it away.
        for (const ChainComment &comment : *frame.givenChain) {
            if (comment.content)
                append(OptText(comment.content), OptText(comment.id), OptText(comment.author),
                    OptText(comment.time));
        }
    } else {
        for (const auto &ref : frame.chain) {
            const QJsonObject element = ref.toObject();
            OptText content = member(element, QLatin1StringView("content"));
            if (!content)
                continue;
            append(std::move(content), member(element, QLatin1StringView("id")),
                member(element, QLatin1StringView("author")), member(element, QLatin1StringView("time")));
        }
    }
    // Both are needed: without the targetComment object there is nothing to show, and without an
    // id the item could not be told from others.
    if (!frame.comment || frame.commentId.isEmpty())
        return;
    const QString itemId = rules.itemPrefix + frame.commentId;
    // The scan covers the page's own items too, but their ids carry another kind: "douyin:video:7"
    // never equals "douyin:comment:7".
    for (const ConversationItem &existing : items) {
        if (existing.id == itemId)
            return;
    }
    // Unlike a chain comment, the one being answered is added even when its content is empty, so
    // that the target id still finds an item in the list.
    const QJsonObject &k = *frame.comment;
    ConversationItem item
        = frame.item(itemId, member(k, QStringLiteral("author")).value_or(rules.defaultUser),
            orEmpty(member(k, QStringLiteral("content"))), ConversationItemType::comment, rules.site);
    item.parentId = rules.targetParent;
    item.senderRole = QStringLiteral("commenter");
    item.createdAtText = member(k, QStringLiteral("time"));
    item.metadata = rules.metadata(frame.commentId);
    items.append(item);
}

// The order of the arguments is the order of preference; the result is empty when all of them are.
QString firstNonEmpty(std::initializer_list<QString> texts)
{
    for (const QString &text : texts) {
        if (!text.isEmpty())
            return text;
    }
    return {};
}

// Three levels: a subject, perhaps a review of it, and comments under whichever is the more
// specific. The ids are settled first, then the items in that order, and last the key, whose scope
// depends on the reply type.
WebConversationIdentity douban(const Frame &f)
{
    const QString site = QStringLiteral("douban");
    const QJsonObject subject = objectOrEmpty(f.package, QStringLiteral("subject"));
    const std::optional<QJsonObject> review = objectMember(f.package, QStringLiteral("review"));

    // Never empty: the target's subjectId, else the subject's own id, else the hash of the
    // address. A page without any id therefore still gets a key of its own.
    const QString s
        = boundedId(member(f.target, QStringLiteral("subjectId"))
                        .value_or(member(subject, QStringLiteral("id")).value_or(stableHash(f.url))));
    // Unlike the subject's id this one may be empty, which means "no review" in every test below.
    const QString r = boundedId(
        member(f.target, QStringLiteral("reviewId")).value_or(orEmpty(member(review, QStringLiteral("id")))));
    const QString subjectTitle = member(subject, QStringLiteral("title")).value_or(f.title);
    const QString reviewTitle = orEmpty(member(review, QStringLiteral("title")));
    const QString subjectItemId = QStringLiteral("douban:subject:") + s;
    const QString reviewItemId = r.isEmpty() ? QString() : QStringLiteral("douban:review:") + r;
    const QString commentItemId
        = f.commentId.isEmpty() ? QString() : QStringLiteral("douban:comment:") + f.commentId;
    const QString commentParent = reviewItemId.isEmpty() ? subjectItemId : reviewItemId;

    QList<ConversationItem> items;
    const QString subjectContent
        = joinNonEmpty({ subjectTitle, orEmpty(member(subject, QStringLiteral("summary"))) });
    if (!subjectContent.isEmpty()) {
        ConversationItem item = f.item(
            subjectItemId, QStringLiteral("豆瓣电影"), subjectContent, ConversationItemType::post, site);
        item.senderRole = QStringLiteral("subject");
        item.metadata.insert(QStringLiteral("subjectId"), s);
        item.metadata.insert(QStringLiteral("url"), member(subject, QStringLiteral("url")).value_or(f.url));
        putMembers(item.metadata, subject,
            { QStringLiteral("rating"), QStringLiteral("ratingCount"), QStringLiteral("director"),
                QStringLiteral("actors") });
        putIfPresent(item.metadata, QStringLiteral("genres"),
            joinedTexts(subject, QStringLiteral("genres"), QStringLiteral(" / ")));
        items.append(item);
    }
    // The target can name a review the package does not describe. No review item is made then, but
    // its id still serves in the key and as the parent of the comments.
    if (review && !r.isEmpty()) {
        const QString content
            = joinNonEmpty({ reviewTitle, orEmpty(member(*review, QStringLiteral("content"))) });
        if (!content.isEmpty()) {
            ConversationItem item = f.item(reviewItemId,
                member(*review, QStringLiteral("author")).value_or(QStringLiteral("豆瓣用户")), content,
                ConversationItemType::post, site);
            item.parentId = subjectItemId;
            item.senderRole = QStringLiteral("reviewer");
            item.createdAtText = member(*review, QStringLiteral("time"));
            item.metadata.insert(QStringLiteral("reviewId"), r);
            item.metadata.insert(QStringLiteral("subjectId"), s);
            item.metadata.insert(
                QStringLiteral("url"), member(*review, QStringLiteral("url")).value_or(f.url));
            putMembers(
                item.metadata, *review, { QStringLiteral("usefulText"), QStringLiteral("uselessText") });
            items.append(item);
        }
    }
    // The callbacks hold references to the locals above. That works because appendComments calls
    // them before it returns and keeps none of them.
    appendComments(f,
        { site, QStringLiteral("douban:comment:"), QStringLiteral("豆瓣用户"),
            [&](const QString &) { return std::optional<QString>(commentParent); },
            [&](const QString &id) {
                // The reviewId entry is written even when there is no review, as an empty text,
                // unlike the optional entries that go through putIfPresent.
                return StringMap { { QStringLiteral("commentId"), id }, { QStringLiteral("subjectId"), s },
                    { QStringLiteral("reviewId"), r } };
            },
            commentParent },
        items);

    WebConversationIdentity identity;
    const QString &y = f.replyType;
    QString scope;
    if (y == QLatin1String("commentReply")) {
        // A review stands in the key without its subject: comment 7 gives "review:5:comment:7"
        // under review 5, and "subject:12:comment:7" under subject 12 when there is no review.
        scope = r.isEmpty() ? QStringLiteral("subject:") + s + QStringLiteral(":comment:") + f.commentId
                            : QStringLiteral("review:") + r + QStringLiteral(":comment:") + f.commentId;
        identity.subtitle = QStringLiteral("豆瓣 · 回复评论");
        // From the most specific to the least; the subject's id is never empty, so a target is
        // always found.
        identity.targetItemID = firstNonEmpty({ commentItemId, reviewItemId, subjectItemId });
    } else if (y == QLatin1String("reviewComment")) {
        // The suffix ":comments" sets a new comment on the review apart from a reply to a single
        // comment, which ends in that comment's id.
        scope = QStringLiteral("review:") + r + QStringLiteral(":comments");
        identity.subtitle = QStringLiteral("豆瓣 · 影评评论");
        identity.targetItemID = firstNonEmpty({ reviewItemId, subjectItemId });
    } else if (y == QLatin1String("subjectComment")) {
        scope = QStringLiteral("subject:") + s + QStringLiteral(":comments");
        identity.subtitle = QStringLiteral("豆瓣 · 条目短评");
        identity.targetItemID = subjectItemId;
    } else {
        scope = r.isEmpty() ? QStringLiteral("subject:") + s : QStringLiteral("review:") + r;
        identity.subtitle = r.isEmpty() ? QStringLiteral("豆瓣 · 电影条目") : QStringLiteral("豆瓣 · 影评");
        identity.targetItemID = firstNonEmpty({ reviewItemId, subjectItemId });
    }
    identity.key = QStringLiteral("web:douban:") + scope;
    identity.title = firstNonEmpty({ reviewTitle, subjectTitle, QStringLiteral("豆瓣") });
    identity.items = items;
    return identity;
}

// Two levels only: the video and the comments directly under it. The video's id falls back to the
// hash of the address, so it is never empty and can serve as parent and as target everywhere
// below.
WebConversationIdentity douyin(const Frame &f)
{
    const QString site = QStringLiteral("douyin");
    const QJsonObject video = objectOrEmpty(f.package, QStringLiteral("video"));
    const QString v
        = boundedId(member(f.target, QStringLiteral("videoId"))
                        .value_or(member(video, QStringLiteral("id")).value_or(stableHash(f.url))));
    const QString videoTitle = member(video, QStringLiteral("title")).value_or(f.title);
    // Without a description, the text found near the input field stands in for it, so the video
    // item still carries some context.
    const QString description
        = member(video, QStringLiteral("description"))
              .value_or(orEmpty(member(f.package, QStringLiteral("nearbyInputContext"))));
    const QString videoItemId = QStringLiteral("douyin:video:") + v;
    const QString commentItemId
        = f.commentId.isEmpty() ? QString() : QStringLiteral("douyin:comment:") + f.commentId;

    QList<ConversationItem> items;
    if (!videoTitle.isEmpty() || !description.isEmpty()) {
        ConversationItem item = f.item(videoItemId,
            member(video, QStringLiteral("author")).value_or(QStringLiteral("抖音作者")),
            joinNonEmpty({ videoTitle, description }), ConversationItemType::video, site);
        item.senderRole = QStringLiteral("author");
        item.metadata.insert(QStringLiteral("videoId"), v);
        item.metadata.insert(QStringLiteral("url"), member(video, QStringLiteral("url")).value_or(f.url));
        putIfPresent(item.metadata, QStringLiteral("tags"),
            joinedTexts(video, QStringLiteral("tags"), QStringLiteral(" ")));
        putMembers(item.metadata, video,
            { QStringLiteral("duration"), QStringLiteral("publishedAt"), QStringLiteral("coverUrl") });
        // The counts sit in an object of their own in the package but are put flat beside the
        // other metadata; they stay texts as the page gave them.
        if (auto stats = objectMember(video, QStringLiteral("stats"))) {
            putMembers(item.metadata, *stats,
                { QStringLiteral("likeText"), QStringLiteral("commentText"), QStringLiteral("collectText"),
                    QStringLiteral("shareText"), QStringLiteral("viewText") });
        }
        items.append(item);
    }
    appendComments(f,
        { site, QStringLiteral("douyin:comment:"), QStringLiteral("抖音用户"),
            [&](const QString &) { return std::optional<QString>(videoItemId); },
            [&](const QString &id) {
                return StringMap { { QStringLiteral("commentId"), id }, { QStringLiteral("videoId"), v } };
            },
            videoItemId },
        items);

    WebConversationIdentity identity;
    const QString &y = f.replyType;
    QString scope;
    if (y == QLatin1String("commentReply")) {
        // Video 9 and comment 3 give the key "web:douyin:video:9:comment:3", while a fresh comment
        // on that video gets "web:douyin:video:9:comments"; the two are separate conversations.
        scope = QStringLiteral("video:") + v + QStringLiteral(":comment:") + f.commentId;
        identity.subtitle = QStringLiteral("抖音 · 回复评论");
        identity.targetItemID = firstNonEmpty({ commentItemId, videoItemId });
    } else if (y == QLatin1String("videoComment")) {
        scope = QStringLiteral("video:") + v + QStringLiteral(":comments");
        identity.subtitle = QStringLiteral("抖音 · 视频评论");
        identity.targetItemID = videoItemId;
    } else if (y == QLatin1String("privateMessage")) {
        // No target is set here: a private message answers none of the items, although those the
        // package yields are still returned.
        scope = f.directMessageScope();
        identity.subtitle = QStringLiteral("抖音 · 私信");
    } else {
        scope = QStringLiteral("video:") + v;
        identity.subtitle = QStringLiteral("抖音 · 视频");
        identity.targetItemID = videoItemId;
    }
    identity.key = QStringLiteral("web:douyin:") + scope;
    identity.title = firstNonEmpty({ videoTitle, QStringLiteral("抖音") });
    identity.items = items;
    return identity;
}

// Built like the douyin rule with the post in the video's place; the two differ in the metadata
// they copy and in the key of an unrecognised reply type.
WebConversationIdentity xiaohongshu(const Frame &f)
{
    const QString site = QStringLiteral("xiaohongshu");
    const QJsonObject post = objectOrEmpty(f.package, QStringLiteral("post"));
    const QString n
        = boundedId(member(f.target, QStringLiteral("postId"))
                        .value_or(member(post, QStringLiteral("id")).value_or(stableHash(f.url))));
    const QString postTitle = member(post, QStringLiteral("title")).value_or(f.title);
    const QString postText = member(post, QStringLiteral("content"))
                                 .value_or(orEmpty(member(f.package, QStringLiteral("nearbyInputContext"))));
    const QString postItemId = QStringLiteral("xiaohongshu:post:") + n;
    const QString commentItemId
        = f.commentId.isEmpty() ? QString() : QStringLiteral("xiaohongshu:comment:") + f.commentId;

    QList<ConversationItem> items;
    // A title or a text is enough for the post item. With both empty there is nothing to show, and
    // the comments, if any, stand alone.
    if (!postTitle.isEmpty() || !postText.isEmpty()) {
        ConversationItem item = f.item(postItemId,
            member(post, QStringLiteral("author")).value_or(QStringLiteral("小红书作者")),
            joinNonEmpty({ postTitle, postText }), ConversationItemType::post, site);
        item.senderRole = QStringLiteral("author");
        item.metadata.insert(QStringLiteral("postId"), n);
        item.metadata.insert(QStringLiteral("url"), member(post, QStringLiteral("url")).value_or(f.url));
        putIfPresent(item.metadata, QStringLiteral("tags"),
            joinedTexts(post, QStringLiteral("tags"), QStringLiteral(" ")));
        if (auto stats = objectMember(post, QStringLiteral("stats"))) {
            putMembers(item.metadata, *stats,
                { QStringLiteral("likeText"), QStringLiteral("collectText"), QStringLiteral("commentText") });
        }
        items.append(item);
    }
    appendComments(f,
        { site, QStringLiteral("xiaohongshu:comment:"), QStringLiteral("小红书用户"),
            [&](const QString &) { return std::optional<QString>(postItemId); },
            [&](const QString &id) {
                return StringMap { { QStringLiteral("commentId"), id }, { QStringLiteral("postId"), n } };
            },
            postItemId },
        items);

    WebConversationIdentity identity;
    const QString &y = f.replyType;
    QString scope;
    if (y == QLatin1String("commentReply")) {
        scope = QStringLiteral("post:") + n + QStringLiteral(":comment:") + f.commentId;
        identity.subtitle = QStringLiteral("小红书 · 回复评论");
        identity.targetItemID = firstNonEmpty({ commentItemId, postItemId });
    } else if (y == QLatin1String("postComment")) {
        scope = QStringLiteral("post:") + n + QStringLiteral(":comments");
        identity.subtitle = QStringLiteral("小红书 · 笔记评论");
        identity.targetItemID = postItemId;
    } else if (y == QLatin1String("privateMessage")) {
        scope = f.directMessageScope();
        identity.subtitle = QStringLiteral("小红书 · 私信");
    } else {
        // The hash of the address is part of the scope here, so one post opened under two
        // addresses has two keys. For post 5 the scope is "post:5:" and 16 hex digits.
        scope = QStringLiteral("post:") + n + QLatin1Char(':') + stableHash(f.url);
        identity.subtitle = QStringLiteral("小红书 · 网页");
        identity.targetItemID = postItemId;
    }
    identity.key = QStringLiteral("web:xiaohongshu:") + scope;
    identity.title = firstNonEmpty({ postTitle, QStringLiteral("小红书") });
    identity.items = items;
    return identity;
}

// A question, perhaps one answer to it, and comments. As in the douban rule the first id is never
// empty and the second may be, so the later steps test only the answer's id.
WebConversationIdentity zhihu(const Frame &f)
{
    const QString site = QStringLiteral("zhihu");
    const QJsonObject question = objectOrEmpty(f.package, QStringLiteral("question"));
    const std::optional<QJsonObject> answer = objectMember(f.package, QStringLiteral("answer"));
    const QString q
        = boundedId(member(f.target, QStringLiteral("questionId"))
                        .value_or(member(question, QStringLiteral("id")).value_or(stableHash(f.url))));
    const QString a = boundedId(
        member(f.target, QStringLiteral("answerId")).value_or(orEmpty(member(answer, QStringLiteral("id")))));
    const QString questionTitle = member(question, QStringLiteral("title")).value_or(f.title);
    const QString questionItemId = QStringLiteral("zhihu:question:") + q;
    const QString answerItemId = a.isEmpty() ? QString() : QStringLiteral("zhihu:answer:") + a;
    const QString commentItemId
        = f.commentId.isEmpty() ? QString() : QStringLiteral("zhihu:comment:") + f.commentId;
    // Comments belong to the answer when there is one, and to the question otherwise.
    const QString usualParent = answerItemId.isEmpty() ? questionItemId : answerItemId;
    const QString &y = f.replyType;

    QList<ConversationItem> items;
    if (!questionTitle.isEmpty()) {
        ConversationItem item = f.item(questionItemId,
            member(question, QStringLiteral("author")).value_or(QStringLiteral("知乎提问者")), questionTitle,
            ConversationItemType::question, site);
        item.senderRole = QStringLiteral("author");
        item.metadata.insert(QStringLiteral("questionId"), q);
        item.metadata.insert(QStringLiteral("url"), member(question, QStringLiteral("url")).value_or(f.url));
        items.append(item);
    }
    // The answer item is made even when its content is empty; an answer object and an id are
    // enough.
    if (answer && !a.isEmpty()) {
        ConversationItem item = f.item(answerItemId,
            member(*answer, QStringLiteral("author")).value_or(QStringLiteral("知乎答主")),
            orEmpty(member(*answer, QStringLiteral("content"))), ConversationItemType::answer, site);
        item.parentId = questionItemId;
        item.senderRole = QStringLiteral("author");
        item.metadata.insert(QStringLiteral("answerId"), a);
        item.metadata.insert(QStringLiteral("url"), orEmpty(member(*answer, QStringLiteral("url"))));
        items.append(item);
    }
    appendComments(f,
        { site, QStringLiteral("zhihu:comment:"), QStringLiteral("知乎用户"),
            [&](const QString &itemId) -> std::optional<QString> {
                // Applies only to the comment being answered, met within the chain: its parent is
                // the answer or nothing, while the other comments fall back to the question. The
                // comparison works because both ids went through boundedId and carry the same
                // prefix.
                if (itemId == commentItemId && y == QLatin1String("commentReply")) {
                    if (answerItemId.isEmpty())
                        return std::nullopt;
                    return answerItemId;
                }
                return usualParent;
            },
            [&](const QString &id) {
                return StringMap { { QStringLiteral("commentId"), id } };
            },
            usualParent },
        items);

    WebConversationIdentity identity;
    QString scope;
    if (y == QLatin1String("commentReply")) {
        scope = QStringLiteral("question:") + q + QStringLiteral(":answer:") + a + QStringLiteral(":comment:")
            + f.commentId;
        identity.subtitle = QStringLiteral("知乎 · 回复评论");
        identity.targetItemID = commentItemId.isEmpty() ? answerItemId : commentItemId;
    } else if (y == QLatin1String("answerComment")) {
        scope
            = QStringLiteral("question:") + q + QStringLiteral(":answer:") + a + QStringLiteral(":comments");
        identity.subtitle = QStringLiteral("知乎 · 回答评论");
        identity.targetItemID = firstNonEmpty({ answerItemId, questionItemId });
    } else if (y == QLatin1String("questionComment")) {
        scope = QStringLiteral("question:") + q + QStringLiteral(":comments");
        identity.subtitle = QStringLiteral("知乎 · 问题评论");
        identity.targetItemID = questionItemId;
    } else if (y == QLatin1String("answer")) {
        // Writing an answer has its own scope, apart from commenting on the question, though both
        // point at the question as their target.
        scope = QStringLiteral("question:") + q + QStringLiteral(":answerDraft");
        identity.subtitle = QStringLiteral("知乎 · 写回答");
        identity.targetItemID = questionItemId;
    } else if (y == QLatin1String("privateMessage")) {
        scope = f.directMessageScope();
        identity.subtitle = QStringLiteral("知乎 · 私信");
    } else {
        // As for xiaohongshu, the address is hashed into the scope, so separate addresses under
        // one question do not share a key.
        scope = QStringLiteral("question:") + q + QLatin1Char(':') + stableHash(f.url);
        identity.subtitle = QStringLiteral("知乎 · 网页");
        identity.targetItemID = firstNonEmpty({ answerItemId, questionItemId });
    }
    identity.key = QStringLiteral("web:zhihu:") + scope;
    identity.title = firstNonEmpty({ questionTitle, QStringLiteral("知乎") });
    identity.items = items;
    return identity;
}

// Serves sites without a rule of their own, and the four known sites when the result brings no
// context package. The identity holds one item at most.
WebConversationIdentity genericPage(const QString &site, const QString &title, const QString &url,
    const std::optional<QJsonObject> &package, const QDateTime &capturedAt)
{
    const QString g = site.isEmpty() ? QStringLiteral("generic") : site;
    // The title is hashed only when there is no address. The text chosen below has no part in it:
    // selecting something else on the same page keeps both the key and the item's id.
    const QString h = stableHash(url.isEmpty() ? title : url);
    WebConversationIdentity identity;
    identity.key = QStringLiteral("web:") + g + QLatin1Char(':') + h;
    identity.targetItemID = QStringLiteral("web:") + g + QStringLiteral(":item:") + h;
    identity.title = firstNonEmpty({ title, site, QStringLiteral("Chrome") });
    identity.subtitle = displaySubtitle(g);

    // The order of preference is the selected text, the text near the input field, the page's
    // heading and, last, the title.
    OptText text = member(package, QStringLiteral("selectedText"));
    if (!text)
        text = member(package, QStringLiteral("nearbyInputContext"));
    if (!text && package) {
        if (auto page = objectMember(*package, QStringLiteral("page")))
            text = member(*page, QStringLiteral("heading"));
    }
    const QString content = text.value_or(title);
    // With no text at all the identity still has its key, title and target id, but no items.
    if (content.isEmpty())
        return identity;

    // The site is tested because known sites come here too when their package is missing; anything
    // not named below stays plain text.
    ConversationItemType type = ConversationItemType::text;
    if (site == QLatin1String("douyin"))
        type = ConversationItemType::video;
    else if (site == QLatin1String("xiaohongshu") || site == QLatin1String("douban"))
        type = ConversationItemType::post;
    ConversationItem item;
    item.id = *identity.targetItemID;
    item.sender = g;
    item.content = content;
    item.type = type;
    item.source = g;
    item.capturedAt = capturedAt;
    item.metadata.insert(QStringLiteral("url"), url);
    identity.items.append(item);
    return identity;
}

} // namespace

namespace {
// SHA-256 through OpenSSL, which uses the processor's SHA instructions where it has them: a
// page's comments without ids are hashed one by one, megabytes of them, and Qt's own SHA-256
// takes several times as long. The library is opened at the first hash rather than linked, so
// that a start which never reads a page neither loads nor maps it; Qt's TLS opens the same one.
struct OpenSsl
{
    // Also the flag for the whole table: null means OpenSSL cannot be used, and then none of the
    // other pointers may be called. Taking the types from OpenSSL's own declarations keeps the
    // signatures right without linking to the library.
    decltype(&EVP_MD_fetch) mdFetch = nullptr;
    decltype(&EVP_MD_free) mdFree = nullptr;
    decltype(&EVP_MD_CTX_new) contextNew = nullptr;
    decltype(&EVP_MD_CTX_free) contextFree = nullptr;
    decltype(&EVP_DigestInit_ex) digestInit = nullptr;
    decltype(&EVP_DigestUpdate) digestUpdate = nullptr;
    decltype(&EVP_DigestFinal_ex) digestFinal = nullptr;

    OpenSsl()
    {
        // The major version comes from the headers compiled against, so the library opened is one
        // whose functions match the types declared above.
        QLibrary library(QStringLiteral("crypto"), OPENSSL_VERSION_MAJOR);
        if (!library.load())
            return;
        // Stays loaded: QLibrary unloads only when asked to.
        const auto resolve = [&library](auto &function, const char *name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(library.resolve(name));
            return function != nullptr;
        };
        // The chain stops at the first missing function, which may leave the table half filled;
        // clearing mdFetch turns all of it off, since that is the pointer users test.
        if (!(resolve(mdFetch, "EVP_MD_fetch") && resolve(mdFree, "EVP_MD_free")
                && resolve(contextNew, "EVP_MD_CTX_new") && resolve(contextFree, "EVP_MD_CTX_free")
                && resolve(digestInit, "EVP_DigestInit_ex") && resolve(digestUpdate, "EVP_DigestUpdate")
                && resolve(digestFinal, "EVP_DigestFinal_ex")))
            mdFetch = nullptr;
    }

    static const OpenSsl &instance()
    {
        // A function-local static is built once, even when several threads arrive together. A
        // failed load is therefore not tried again.
        static const OpenSsl openSsl;
        return openSsl;
    }
};

// Empty where OpenSSL cannot be opened or offers no SHA-256 (a configuration without its default
// provider). One context per thread, made once.
QByteArrayView opensslSha256(QByteArrayView bytes, unsigned char (&digest)[EVP_MAX_MD_SIZE])
{
    struct Hasher
    {
        // Members are initialised in the order they are declared, and each needs the one before
        // it: table, then algorithm, then context. Moving one would read a pointer not yet set.
        const OpenSsl &ssl = OpenSsl::instance();
        EVP_MD *md = ssl.mdFetch ? ssl.mdFetch(nullptr, "SHA256", nullptr) : nullptr;
        EVP_MD_CTX *context = md ? ssl.contextNew() : nullptr;
        // Runs when the thread ends. A context or algorithm that is not null proves the table is
        // complete, so these tests also guard the calls through its pointers.
        ~Hasher()
        {
            if (context)
                ssl.contextFree(context);
            if (md)
                ssl.mdFree(md);
        }
    };
    // A context holds the state of a hash in progress and must not be shared by threads at work;
    // one per thread needs no lock.
    thread_local Hasher hasher;
    const OpenSsl &ssl = hasher.ssl;
    unsigned int size = 0;
    // digestInit starts the context afresh, so the same one serves for every text, even after a
    // failed call. Any failure gives an empty view, which tells the caller to hash another way.
    if (!hasher.md || !hasher.context || ssl.digestInit(hasher.context, hasher.md, nullptr) != 1
        || ssl.digestUpdate(hasher.context, bytes.data(), size_t(bytes.size())) != 1
        || ssl.digestFinal(hasher.context, digest, &size) != 1 || size != 32)
        return {};
    // The view points into the caller's buffer and is good only as long as that buffer is.
    return QByteArrayView(reinterpret_cast<const char *>(digest), 32);
}
} // namespace

// The first 8 bytes of the SHA-256 of the text's UTF-8, written as 16 lower-case hex digits. Both
// ways of hashing give the same digest, so an id does not depend on whether OpenSSL was found.
QString stableHash(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    unsigned char buffer[EVP_MAX_MD_SIZE];
    QByteArrayView digest = opensslSha256(bytes, buffer);
    // Declared outside the branch because digest may come to point into it and is read further
    // down.
    QByteArray fallback;
    if (digest.isEmpty()) {
        fallback = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
        digest = fallback;
    }
    static constexpr char16_t hex[] = u"0123456789abcdef";
    // The 16 characters start out unset; the loop writes two for each of 8 bytes and so fills them
    // exactly. The byte 0xAF becomes "a" then "f". Changing either number means changing the
    // other.
    QString id(16, Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(id.data());
    for (int i = 0; i < 8; ++i) {
        *out++ = hex[uchar(digest[i]) >> 4];
        *out++ = hex[uchar(digest[i]) & 0xf];
    }
    return id;
}

// The one place that decides how a page's value reads as text. Null, lists, objects and a missing
// value give none, and so does a blank string, so a text that is returned is never empty.
std::optional<QString> stringValue(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String: {
        QString text = value.toString().trimmed();
        if (text.isEmpty())
            return std::nullopt;
        return text;
    }
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QJsonValue::Double: {
        // An integer held as such arrives here as a 64-bit number and keeps all its digits.
        // Through a double, an id like 9007199254740993, just above 2^53, would come out changed
        // by one.
        const QVariant variant = value.toVariant();
        if (variant.typeId() == QMetaType::LongLong)
            return QString::number(variant.toLongLong());
        const double d = value.toDouble();
        // Whole doubles are written without an exponent: 1e15 gives "1000000000000000". The bound
        // lies just below 2^63, about 9.22e18, beyond which the conversion to qint64 would be
        // undefined.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18)
            return QString::number(qint64(d));
        // The shortest digits that read back as the same number, so 0.1 stays "0.1".
        return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    default:
        return std::nullopt;
    }
}

// Names the site only when it is one of the four known; any other, "generic" included, gets the
// bare word for a web page.
QString displaySubtitle(const QString &site)
{
    if (site == QLatin1String("xiaohongshu"))
        return QStringLiteral("小红书 · 网页");
    if (site == QLatin1String("douyin"))
        return QStringLiteral("抖音 · 网页");
    if (site == QLatin1String("douban"))
        return QStringLiteral("豆瓣 · 网页");
    if (site == QLatin1String("zhihu"))
        return QStringLiteral("知乎 · 网页");
    return QStringLiteral("网页");
}

namespace {

// Chooses the rule. A given chain reaches only the four site rules, through the frame; the generic
// page does not read it.
WebConversationIdentity identityByRule(const QString &site, const QString &title, const QString &url,
    const std::optional<QJsonObject> &result, const QDateTime &capturedAt, const QList<ChainComment> *chain)
{
    std::optional<QJsonObject> package;
    if (result)
        package = objectMember(*result, QStringLiteral("contextPackage"));
    if (package) {
        // Lives only for this call and borrows the chain. The rules return identities that own
        // their texts, so nothing refers to the frame afterwards.
        const Frame frame(*result, *package, title, url, capturedAt, chain);
        if (site == QLatin1String("douban"))
            return douban(frame);
        if (site == QLatin1String("douyin"))
            return douyin(frame);
        if (site == QLatin1String("xiaohongshu"))
            return xiaohongshu(frame);
        if (site == QLatin1String("zhihu"))
            return zhihu(frame);
    }
    return genericPage(site, title, url, package, capturedAt);
}

// What the page wrote into an item is kept, sent and drawn cut: a body at the bound of a page's
// body, the author, the site and the time text at the bound of a peer's field.
void cutPageTexts(QList<ConversationItem> &items)
{
    // Ids and parent ids are left alone here: cutting could make two of them equal, which is why
    // they are hashed instead.
    for (ConversationItem &item : items) {
        item.content = Text::pageBodyCut(item.content);
        item.sender = Text::peerFieldCut(item.sender);
        item.source = Text::peerFieldCut(item.source);
        if (item.createdAtText)
            item.createdAtText = Text::peerFieldCut(*item.createdAtText);
        // Only the values come from the page; the keys are names written in this code and need no
        // bound.
        for (auto it = item.metadata.begin(); it != item.metadata.end(); ++it)
            it.value() = Text::pageBodyCut(it.value());
    }
}

// Counts UTF-16 units over every text an item carries, metadata keys included, so that many small
// entries weigh as well as one long body.
qsizetype textSize(const ConversationItem &item)
{
    qsizetype size = item.id.size() + item.content.size() + item.sender.size() + item.source.size()
        + item.parentId.value_or(QString()).size() + item.senderRole.value_or(QString()).size()
        + item.createdAtText.value_or(QString()).size();
    for (auto it = item.metadata.cbegin(); it != item.metadata.cend(); ++it)
        size += it.key().size() + it.value().size();
    return size;
}

// A page's items within PageItemLimit and PageTextLimit: the page's own items (post, question,
// answer) and the one answered are always kept, then the comments from the newest (the chain's
// end) back, as many as fit; those kept stay in the page's order.
void keepWithinPageBounds(QList<ConversationItem> &items, const std::optional<QString> &targetItemID)
{
    qsizetype total = 0;
    for (const ConversationItem &item : std::as_const(items))
        total += textSize(item);
    // The usual case: both limits hold and the list stays untouched. Past this line at least one
    // of them is exceeded.
    if (items.size() <= PageItemLimit && total <= PageTextLimit)
        return;
    // These are kept whatever they weigh, so they alone may go beyond either limit; the comments
    // then get no room.
    const auto always = [&](const ConversationItem &item) {
        return item.type != ConversationItemType::comment || (targetItemID && item.id == *targetItemID);
    };
    std::vector<bool> kept(std::size_t(items.size()), false);
    qsizetype count = 0;
    qsizetype size = 0;
    // A pass of its own, before any comment is chosen: the room left for comments is known only
    // once all the items that must stay are counted.
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (always(items.at(i))) {
            kept[std::size_t(i)] = true;
            ++count;
            size += textSize(items.at(i));
        }
    }
    for (qsizetype i = items.size() - 1; i >= 0 && count < PageItemLimit; --i) {
        if (kept[std::size_t(i)])
            continue;
        const qsizetype itemSize = textSize(items.at(i));
        // Stops instead of skipping, so the comments kept form an unbroken run back from the end.
        // With room for 100 and sizes 40, 70 and 10 from the end, only the 40 is kept: 110 is too
        // much, and the 10 behind it is not tried.
        if (size + itemSize > PageTextLimit)
            break;
        kept[std::size_t(i)] = true;
        ++count;
        size += itemSize;
    }
    QList<ConversationItem> bounded;
    bounded.reserve(count);
    for (qsizetype i = 0; i < items.size(); ++i) {
        // Items are moved out, front to back, which keeps the page's order without copying their
        // texts; the old list is replaced right after.
        if (kept[std::size_t(i)])
            bounded.append(std::move(items[i]));
    }
    items = std::move(bounded);
}

// The ids were bounded where they were read; what is made of them with other page texts (a
// site name long beyond reason) is bounded here the same way, each id and every reference to it
// alike.
QString boundedKey(const QString &key)
{
    // Equal ids give equal digests, so a parent or target reference still finds its item after
    // both have been shortened separately.
    return key.size() > KeyLimit ? stableHash(key) : key;
}

} // namespace

// The steps after the rule depend on their order. Ids are bounded before items are dropped,
// because keeping the answered item relies on its id matching the target's. Texts are cut before
// that as well, so that the sizes counted are those really kept.
WebConversationIdentity buildConversationIdentity(const QString &site, const QString &title,
    const QString &url, const std::optional<QJsonObject> &result, const QDateTime &capturedAt,
    const QList<ChainComment> *chain)
{
    WebConversationIdentity identity = identityByRule(site, title, url, result, capturedAt, chain);
    // The "web:" prefix is put back in front of the digest, so a shortened key is 20 characters
    // long and still starts like the others.
    if (identity.key.size() > KeyLimit)
        identity.key = QStringLiteral("web:") + stableHash(identity.key);
    if (identity.targetItemID)
        identity.targetItemID = boundedKey(*identity.targetItemID);
    for (ConversationItem &item : identity.items) {
        item.id = boundedKey(item.id);
        if (item.parentId)
            item.parentId = boundedKey(*item.parentId);
    }
    cutPageTexts(identity.items);
    keepWithinPageBounds(identity.items, identity.targetItemID);
    return identity;
}

} // namespace WebIdentity
