/*
 * Finds the prompts for a chat application among the user's own templates or four built-in ones,
 * and keeps the user's in one JSON file. The templates live in m_custom by storage key, filled
 * once by the constructor through load(). Lookups try the application's key, then its name, then
 * the built-in rows. updateTemplate() and resetTemplate() change the map, note the touched keys in
 * m_changedKeys and save; m_file then calls back into encode(), merge() and the clearing of those
 * keys. That set is what lets a merge tell this run's changes from another writer's.
 */
#include "ChatAppTemplateStore.h"

#include "Core/HistoryStoragePaths.h"
#include "Platform/Clock.h"
#include "Platform/StoreFiles.h"
#include "Services/WeChat/WeChatModels.h"
#include "Utils/Log.h"
#include "Utils/TextUtils.h"

#include <QJsonDocument>

namespace {

const Logger templateLog(u"ChatAppTemplateStore");

QString lines(std::initializer_list<const char *> parts)
{
    QStringList list;
    for (const char *part : parts)
        list.append(QString::fromUtf8(part));
    return list.join(QLatin1Char('\n'));
}

// One row of built-in knowledge; displayName stands in when the caller gives no name.
struct BuiltIn
{
    QString displayName;
    QString understanding;
    QString reply;
};

// Built at the first call and kept for the rest of the run, as are the rows below, so
// builtInTemplate() may hold a pointer to it.
const BuiltIn &weChat()
{
    static const BuiltIn b { QStringLiteral("微信"),
        lines({ "这是微信聊天窗口的理解知识：",
            "- 微信里当前用户自己的消息通常在右侧，其他人的消息通常在左侧。",
            "- 群聊中左侧消息上方或旁边的昵称是发言人；单聊中左侧消息来自当前聊天对象。",
            "- 解析消息时，把右侧气泡的 sender 标为 \"me\"，左侧消息标为对方昵称或群成员昵称。",
            "- my_identity 填 \"me\"。",
            "- 不要把左侧会话列表、顶部标题、输入框、撤回提示、按钮或未发送内容当成聊天消息。" }),
        lines({ "这是微信聊天窗口的回复知识：", "- 回复必须站在当前用户，也就是右侧消息发送者的角度。",
            "- 不要冒充左侧联系人、群成员、系统消息或应用本身。",
            "- 如果截图和历史记录冲突，优先根据最新截图里最靠近输入框的真实聊天消息回复。" }) };
    return b;
}

// Here the user's own messages may stand on the left too, so these prompts identify the user by
// nickname through my_identity, where the WeChat and QQ rows go by the side of the bubble.
const BuiltIn &lark()
{
    static const BuiltIn b { QStringLiteral("飞书"),
        lines({ "这是飞书/Lark 聊天窗口的理解知识：",
            "- 飞书里群聊消息可能全部靠左显示，不能只用左右位置判断谁是当前用户。",
            "- "
            "当前用户身份优先从窗口左上角账号头像/"
            "名称、自己发送消息旁显示的发言人昵称、消息归属标识、以及左侧会话列表的当前账号信息判断。",
            "- 如果同一截图里能看到当前用户昵称，例如左上角账号名或自己发送消息旁的昵称，请把 my_identity "
            "填为该昵称。",
            "- 解析 sender 时，必须保留每条消息旁显示的真实昵称；只有能确认是当前用户本人时才标为 \"me\"。",
            "- 如果当前用户姓名是“张三”，则“张三”发送的消息等同于 \"me\"。",
            "- "
            "不要把左侧会话列表、云文档/文件/群公告标签、输入框、撤回提示、按钮或未发送内容当成聊天消息。" }),
        lines({ "这是飞书/Lark 聊天窗口的回复知识：",
            "- 回复必须站在 my_identity 对应的当前用户角度，例如当前用户是“张三”时，就以“张三”的身份接话。",
            "- 飞书群聊中消息可能都在左侧，不能因为消息在左侧就默认它不是当前用户发的。",
            "- "
            "不要回复成其他群成员的视角，也不要把侧边栏联系人、群标题、撤回提示或输入框内容当作对方最新消息"
            "。",
            "- 如果无法确认当前用户身份，仍要以“我”的口吻回复，但不要自称具体姓名。" }) };
    return b;
}

const BuiltIn &qq()
{
    static const BuiltIn b { QStringLiteral("QQ"),
        lines(
            { "这是 QQ 聊天窗口的理解知识：", "- QQ 里当前用户自己的消息通常在右侧，其他人的消息通常在左侧。",
                "- 群聊中提取消息旁或消息上方显示的成员昵称；单聊中左侧消息来自当前聊天对象。",
                "- 解析消息时，把右侧气泡的 sender 标为 \"me\"，左侧消息标为对方昵称或群成员昵称。",
                "- my_identity 填 \"me\"。",
                "- 不要把左侧会话列表、顶部工具栏、输入框、按钮或未发送内容当成聊天消息。" }),
        lines({ "这是 QQ 聊天窗口的回复知识：", "- 回复必须站在当前用户，也就是右侧消息发送者的角度。",
            "- 不要冒充左侧联系人、群成员、系统消息或应用本身。" }) };
    return b;
}

// The row for an application that no other row matches. It cannot assume a layout, so its prompt
// lets my_identity stay empty when the user cannot be identified.
const BuiltIn &generic()
{
    static const BuiltIn b { QStringLiteral("当前应用"),
        lines({ "这是一个聊天类应用窗口的理解知识：",
            "- 先识别当前打开的聊天标题、可见消息区、输入框和侧边栏边界。",
            "- "
            "尽量从当前账号信息、消息相对位置、消息旁昵称、头像位置和消息归属标识判断当前用户是谁；不要依赖主"
            "题颜色做身份判断。",
            "- 能确认当前用户身份时，把 my_identity 填为该昵称或 \"me\"；不能确认时留空。",
            "- 解析 sender 时保留可见昵称；只有能确认是当前用户本人时才标为 \"me\"。",
            "- 不要把侧边栏、标题栏、输入框、按钮、模型设置、系统状态或未发送内容当成聊天消息。" }),
        lines({ "这是一个聊天类应用窗口的回复知识：",
            "- 回复必须站在当前用户身份发言，不要冒充联系人、其他群成员、机器人或应用系统。",
            "- 如果无法确认当前用户身份，仍以“我”的口吻回复，但不要自称具体姓名。",
            "- 截图优先级高于历史记录，优先承接最新截图里最靠近输入框的真实聊天消息。" }) };
    return b;
}

// Null counts as missing; any other non-string fails.
std::optional<QString> optionalText(const QJsonObject &object, const QString &name)
{
    return ModelCodec::optionalString(object, name);
}

ChatAppTemplate decodeTemplate(const QJsonValue &json)
{
    const QJsonObject o = ModelCodec::asObject(json, QStringLiteral("template"));
    ChatAppTemplate t;
    t.storageKey = ModelCodec::requiredString(o, QStringLiteral("storageKey"));
    t.bundleID = ModelCodec::lenientString(o, QStringLiteral("bundleID"));
    t.displayName = ModelCodec::requiredString(o, QStringLiteral("displayName"));
    // Files of an earlier form held one prompt for both purposes.
    const QString legacy = optionalText(o, QStringLiteral("prompt")).value_or(QString());
    // Each prompt falls back to the old one by itself: with "prompt" as "p" and "replyPrompt" as
    // "r", understanding is "p" and reply is "r". A new prompt that is present but empty stays
    // empty.
    t.understandingPrompt = optionalText(o, QStringLiteral("understandingPrompt")).value_or(legacy);
    t.replyPrompt = optionalText(o, QStringLiteral("replyPrompt")).value_or(legacy);
    t.updatedAt = ModelCodec::requiredTime(o, QStringLiteral("updatedAt"));
    const QJsonValue custom = o.value(QStringLiteral("isCustom"));
    // toBool() would quietly turn a wrong type, such as the text "true", into false, so the type
    // is checked first. Missing or null means false.
    if (!custom.isUndefined() && !custom.isNull() && !custom.isBool())
        throw ModelCodec::DecodeError { QStringLiteral("isCustom is not a boolean") };
    t.isCustom = custom.toBool(false);
    return t;
}

} // namespace

// Writes the two separate prompts and no "prompt" member, so a template read in the earlier form
// takes the present one at the next save.
QJsonObject ChatAppTemplate::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("storageKey"), storageKey);
    o.insert(QStringLiteral("bundleID"), bundleID);
    o.insert(QStringLiteral("displayName"), displayName);
    o.insert(QStringLiteral("understandingPrompt"), understandingPrompt);
    o.insert(QStringLiteral("replyPrompt"), replyPrompt);
    o.insert(QStringLiteral("updatedAt"), ModelCodec::encodeTime(updatedAt));
    o.insert(QStringLiteral("isCustom"), isCustom);
    return o;
}

// Turns the decoder's exception into an empty result; error may be null and is written only on
// failure.
std::optional<ChatAppTemplate> ChatAppTemplate::fromJson(const QJsonValue &json, QString *error)
{
    try {
        return decodeTemplate(json);
    } catch (const ModelCodec::DecodeError &e) {
        if (error)
            *error = e.description;
        return std::nullopt;
    }
}

// The callbacks use m_custom and m_changedKeys, which are declared after m_file and so constructed
// later: they must not run before the constructor's body. m_path has to stay declared before
// m_file, which is built from it.
ChatAppTemplateStore::ChatAppTemplateStore(
    const QString &root, Clock &clock, StoreFiles &files, QObject *parent)
    : QObject(parent)
    , m_path(root.isEmpty() ? QString() : root + QStringLiteral("/chat_app_templates.json"))
    , m_clock(clock)
    , m_file(files, m_path, templateLog, QStringLiteral("template file"), clock,
          { .encode = [this] { return encode(); },
              .merge = [this](const QJsonDocument &onDisk) { return merge(onDisk); },
              .written = [this] { m_changedKeys.clear(); } })
{
    // With an empty root there is no folder to create and no file to load; the store starts with
    // no templates of the user's.
    if (m_path.isEmpty())
        return;
    HistoryStoragePaths::ensureDirectory(root);
    load();
}

ChatAppTemplateStore::ChatAppTemplateStore(const QString &root, QObject *parent)
    : ChatAppTemplateStore(root, Clock::system(), StoreFiles::real(), parent)
{ }

// The result is also the member name in the file, so changing its form would cut users off from
// templates already saved. The bundle id wins; without one, " QQ " gives "app:QQ", and two blanks
// give "unknown". Case is kept, so "QQ" and "qq" are different keys.
QString ChatAppTemplateStore::storageKey(const QString &bundleID, const QString &displayName)
{
    const QString bundle = Text::trimmed(bundleID);
    if (!bundle.isEmpty())
        return bundle;
    const QString name = Text::trimmed(displayName);
    if (!name.isEmpty())
        return QStringLiteral("app:") + name;
    return QStringLiteral("unknown");
}

ChatAppTemplate ChatAppTemplateStore::templateFor(const QString &bundleID, const QString &displayName) const
{
    const QString key = storageKey(bundleID, displayName);
    const auto own = m_custom.constFind(key);
    if (own != m_custom.constEnd())
        return *own;
    // Without a bundle id the first lookup already went by name, so a second one would find
    // nothing new.
    if (!Text::trimmed(bundleID).isEmpty()) {
        const auto byName = m_custom.constFind(storageKey(QString(), displayName));
        if (byName != m_custom.constEnd()) {
            // A copy is relabelled for the application asked about; the entry saved under the name
            // stays as it was.
            ChatAppTemplate t = *byName;
            t.storageKey = key;
            t.bundleID = bundleID;
            if (!displayName.isEmpty())
                t.displayName = displayName;
            t.isCustom = true;
            return t;
        }
    }
    return builtInTemplate(bundleID, displayName, key);
}

ChatAppTemplate ChatAppTemplateStore::builtInTemplate(
    const QString &bundleID, const QString &displayName, const QString &key)
{
    const QString bundle = Text::trimmed(bundleID);
    const QString name = Text::trimmed(displayName);
    const QString b = Text::lower(bundle);
    const QString n = Text::lower(name);
    const auto has
        = [](const QString &text, const char *part) { return text.contains(QString::fromUtf8(part)); };
    // The rows are tried in order and the first match wins, by any part of the lower-cased bundle
    // id or name. A name holding both "Lark" and "QQ" therefore gets the Lark row.
    const BuiltIn *row = &generic();
    if (has(b, "xinwechat") || has(n, "微信") || has(n, "wechat"))
        row = &weChat();
    else if (has(b, "lark") || has(b, "feishu") || has(n, "飞书") || has(n, "lark") || has(n, "feishu"))
        row = &lark();
    else if (has(b, "qq") || has(n, "qq"))
        row = &qq();

    ChatAppTemplate t;
    t.storageKey = key;
    t.bundleID = bundle;
    t.displayName = name.isEmpty() ? row->displayName : name;
    t.understandingPrompt = row->understanding;
    t.replyPrompt = row->reply;
    // A fixed time keeps two results for the same application equal; the current time would make
    // each call's template differ.
    t.updatedAt = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
    t.isCustom = false;
    return t;
}

void ChatAppTemplateStore::updateTemplate(const QString &bundleID, const QString &displayName,
    const QString &understandingPrompt, const QString &replyPrompt)
{
    const QString key = storageKey(bundleID, displayName);
    // Resolved before the insertion, so the label comes from whatever template applied until now.
    // An entry saved under the name stays in the map, but the new one is found before it.
    const ChatAppTemplate resolved = templateFor(bundleID, displayName);
    ChatAppTemplate t;
    t.storageKey = key;
    t.bundleID = resolved.bundleID;
    t.displayName = resolved.displayName;
    t.understandingPrompt = Text::trimmed(understandingPrompt);
    t.replyPrompt = Text::trimmed(replyPrompt);
    t.updatedAt = m_clock.now().toUTC();
    t.isCustom = true;
    m_custom.insert(key, t);
    // Must come before save(): a merge takes the file's side for each key not noted here, which
    // would undo this change.
    m_changedKeys.insert(key);
    Q_EMIT customTemplatesChanged();
    save();
}

void ChatAppTemplateStore::resetTemplate(const QString &bundleID, const QString &displayName)
{
    const QString key = storageKey(bundleID, displayName);
    const QString nameKey = storageKey(QString(), displayName);
    // Both entries go, or templateFor() would fall back to the one saved under the name. Without a
    // bundle id the two keys are equal and the second removal counts 0.
    const qsizetype removed = m_custom.remove(key) + m_custom.remove(nameKey);
    // Noted even when nothing was removed here, so that a merge also drops a template another
    // writer stored under either key.
    m_changedKeys += { key, nameKey };
    if (removed > 0)
        Q_EMIT customTemplatesChanged();
    save();
}

// Checks the same two keys as templateFor(), so it is true just when that finds a stored template.
bool ChatAppTemplateStore::isCustomized(const QString &bundleID, const QString &displayName) const
{
    return m_custom.contains(storageKey(bundleID, displayName))
        || m_custom.contains(storageKey(QString(), displayName));
}

namespace {

// All or nothing: one bad entry rejects the whole document, so a partly read map never replaces
// the templates in memory. error must not be null.
std::optional<QMap<QString, ChatAppTemplate>> decodeTemplates(const QJsonDocument &document, QString *error)
{
    if (!document.isObject()) {
        *error = QStringLiteral("not an object");
        return std::nullopt;
    }
    QMap<QString, ChatAppTemplate> templates;
    const QJsonObject object = document.object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const auto t = ChatAppTemplate::fromJson(*it, error);
        if (!t)
            return std::nullopt;
        // The member name becomes the map key, whatever storageKey the entry itself holds.
        templates.insert(it.key(), *t);
    }
    return templates;
}

} // namespace

void ChatAppTemplateStore::load()
{
    const auto document = m_file.load();
    if (!document)
        return;
    QString error;
    // No signal is sent for the loaded templates: this runs inside the constructor, before anyone
    // can connect.
    if (auto loaded = decodeTemplates(*document, &error)) {
        m_custom = *std::move(loaded);
        return;
    }
    m_file.rejectLoaded();
    templateLog(QStringLiteral("Ignored unreadable template file: ") + error);
}

// Writes the whole map, not just the changed keys, so anything another writer added has to come in
// through merge() first.
QByteArray ChatAppTemplateStore::encode() const
{
    QJsonObject object;
    for (auto it = m_custom.constBegin(); it != m_custom.constEnd(); ++it)
        object.insert(it.key(), it->toJson());
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

// Starts from the file's templates and lays this run's changes over them. Say A was updated here
// and C reset, while the file holds an old A, a new B and C: the result is our A, the file's B and
// no C. An unchanged key that the file no longer holds is dropped from memory too. When the file
// cannot be decoded, memory stays untouched.
bool ChatAppTemplateStore::merge(const QJsonDocument &onDisk)
{
    QString error;
    auto merged = decodeTemplates(onDisk, &error);
    if (!merged)
        return false;
    for (const QString &key : std::as_const(m_changedKeys)) {
        const auto mine = m_custom.constFind(key);
        if (mine != m_custom.constEnd())
            merged->insert(key, *mine);
        else
            merged->remove(key);
    }
    // Listeners hear of a merge only when it altered what is in memory. m_changedKeys is left
    // alone here and emptied by the written callback, so the changes stay marked until then.
    if (*merged != m_custom) {
        m_custom = *std::move(merged);
        Q_EMIT customTemplatesChanged();
    }
    return true;
}

void ChatAppTemplateStore::save()
{
    m_file.save();
}

void ChatAppTemplateStore::saveAtQuit()
{
    m_file.saveAtQuit();
}
