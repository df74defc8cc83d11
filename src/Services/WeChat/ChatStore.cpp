#include "ChatStore.h"

#include "Platform/Clock.h"
#include "Services/WeChat/HistoryStoragePaths.h"
#include "Services/WeChat/StoreFiles.h"
#include "Utils/Log.h"
#include "Utils/TextUtils.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace {

const Logger chatLog(u"ChatStore");

// The longest file name the usual Linux file systems accept, in bytes.
constexpr qsizetype kMaxFileNameBytes = 255;

QString nfc(const QString &text)
{
    return text.normalized(QString::NormalizationForm_C);
}

// Unicode scalar order after canonical composition.
bool scalarLess(const QString &a, const QString &b)
{
    const QList<uint> x = nfc(a).toUcs4();
    const QList<uint> y = nfc(b).toUcs4();
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

// "/" and ":" cannot stand in a file name on every system the files may travel to.
QString fileBase(const QString &text)
{
    QString base = text;
    base.replace(QLatin1Char('/'), QLatin1Char('_'));
    base.replace(QLatin1Char(':'), QLatin1Char('_'));
    return base;
}

// The base's own name when the file system accepts it; otherwise (too long, or holding a NUL)
// a shortened form with a hash of the whole base, so distinct contacts keep distinct files.
QString validFileName(const QString &base)
{
    const QString plain = base + QStringLiteral(".json");
    if (!plain.contains(QChar(0)) && plain.toUtf8().size() <= kMaxFileNameBytes)
        return plain;
    const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(base.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
    QString cleaned = base;
    cleaned.replace(QChar(0), QLatin1Char('_'));
    const qsizetype budget = kMaxFileNameBytes - qsizetype(sizeof("-.json") - 1) - hash.size();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, cleaned);
    qsizetype cut = 0;
    qsizetype bytes = 0;
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end != -1; end = finder.toNextBoundary()) {
        const qsizetype size = QStringView(cleaned).mid(start, end - start).toUtf8().size();
        if (bytes + size > budget)
            break;
        bytes += size;
        cut = end;
        start = end;
    }
    return cleaned.left(cut) + QLatin1Char('-') + hash + QStringLiteral(".json");
}

QList<QString> imagePathsOf(const QList<WeChatMessage> &messages)
{
    QList<QString> paths;
    for (const WeChatMessage &m : messages) {
        if (m.imagePath)
            paths.append(*m.imagePath);
    }
    return paths;
}

// One item per id, a later item taking the place of the earlier one.
QList<ConversationItem> uniqueItems(const QList<ConversationItem> &items)
{
    QList<ConversationItem> result;
    QHash<QString, qsizetype> index;
    for (const ConversationItem &item : items) {
        const QString id = nfc(item.id);
        const auto it = index.constFind(id);
        if (it != index.constEnd()) {
            result[*it] = item;
        } else {
            index.insert(id, result.size());
            result.append(item);
        }
    }
    return result;
}

} // namespace

ChatStore::ChatStore(const QString &root, Clock &clock, StoreFiles &files, QObject *parent)
    : QObject(parent)
    , m_dir(root.isEmpty() ? QString() : root + QStringLiteral("/chats"))
    , m_clock(clock)
    , m_files(files)
{
    if (m_dir.isEmpty())
        return;
    HistoryStoragePaths::ensureDirectory(m_dir);
    loadAll();
}

ChatStore::ChatStore(const QString &root, QObject *parent)
    : ChatStore(root, Clock::system(), StoreFiles::real(), parent)
{ }

ChatStore::~ChatStore() = default;

ChatStore &ChatStore::shared()
{
    static ChatStore store(HistoryStoragePaths::root());
    return store;
}

QString ChatStore::pathFor(const QString &fileName) const
{
    return m_dir + QLatin1Char('/') + fileName;
}

bool ChatStore::isFileOfOther(const QString &fileName, const QUuid &id) const
{
    for (auto it = m_fileOf.constBegin(); it != m_fileOf.constEnd(); ++it) {
        if (it.key() != id && it.value() == fileName)
            return true;
    }
    return false;
}

QString ChatStore::fileFor(const ChatContact &contact) const
{
    const QString wanted = storageFilename(contact);
    if (!isFileOfOther(wanted, contact.id))
        return wanted;
    // Distinct texts that map to one file name ("/" and ":" become "_") get a name of their
    // own, derived from the text itself so it stays the same from run to run.
    const QString text = nfc(contact.conversationKey.isEmpty() ? contact.name : contact.conversationKey);
    const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex().left(12));
    return validFileName(fileBase(text) + QLatin1Char('~') + hash);
}

// --- rules

QString ChatStore::dedupKey(const WeChatMessage &message)
{
    const QString role
        = message.sender == QLatin1String("me") ? QStringLiteral("me") : QStringLiteral("other");
    const QChar bar(u'|');
    QString key;
    if (!message.time.isEmpty()) {
        // The role keeps the same words said by both sides at one time apart.
        key = message.time + bar + role + bar
            + (message.type == MessageType::text ? message.content : MessageTypes::rawValue(message.type));
    } else {
        key = message.type == MessageType::text ? QString(role + bar + message.content)
                                                : QString(role + bar + MessageTypes::rawValue(message.type)
                                                    + bar + Text::graphemePrefix(message.content, 20));
    }
    return nfc(key);
}

QString ChatStore::normalized(const QString &text)
{
    QString result;
    result.reserve(text.size());
    bool pendingBlank = false;
    for (const QChar ch : text) {
        if (ch == u'\t' || ch.category() == QChar::Separator_Space) {
            pendingBlank = !result.isEmpty();
            continue;
        }
        if (pendingBlank) {
            result += QLatin1Char(' ');
            pendingBlank = false;
        }
        result += ch;
    }
    return result;
}

QString ChatStore::normalizedConversationKey(
    const std::optional<QString> &key, const QString &fallbackName, const std::optional<QString> &appBundleID)
{
    if (key) {
        const QString trimmed = Text::trimmed(*key);
        if (!trimmed.isEmpty())
            return trimmed;
    }
    const QString bundle = appBundleID ? Text::trimmed(*appBundleID) : QString();
    if (bundle.isEmpty())
        return QString();
    return QStringLiteral("chat:") + bundle + QLatin1Char(':') + Text::lower(normalized(fallbackName));
}

QString ChatStore::storageFilename(const ChatContact &contact)
{
    return validFileName(
        fileBase(contact.conversationKey.isEmpty() ? contact.name : contact.conversationKey));
}

QString ChatStore::legacyFilename(const QString &name)
{
    return validFileName(fileBase(name));
}

QList<ConversationItem> ChatStore::mergeContextItems(
    const QList<ConversationItem> &existing, const QList<ConversationItem> &incoming)
{
    if (incoming.isEmpty())
        return existing;
    QList<ConversationItem> merged = uniqueItems(existing + incoming);
    std::stable_sort(merged.begin(), merged.end(), [](const ConversationItem &a, const ConversationItem &b) {
        if (a.capturedAt != b.capturedAt)
            return a.capturedAt < b.capturedAt;
        return scalarLess(a.id, b.id);
    });
    return merged;
}

QList<WeChatMessage> ChatStore::sortedMessages(QList<WeChatMessage> messages)
{
    std::stable_sort(messages.begin(), messages.end(),
        [](const WeChatMessage &a, const WeChatMessage &b) { return a.capturedAt < b.capturedAt; });
    return messages;
}

// --- lookup

std::optional<qsizetype> ChatStore::findContactIndex(
    const QString &name, const std::optional<QString> &conversationKey) const
{
    const bool byKey = conversationKey && !conversationKey->isEmpty();
    if (byKey) {
        const QString key = nfc(*conversationKey);
        for (qsizetype i = 0; i < m_contacts.size(); ++i) {
            if (nfc(m_contacts[i].conversationKey) == key)
                return i;
        }
    }
    // A key that finds nothing may still name a contact stored before keys existed, but never
    // a contact that belongs to another conversation.
    const QString wanted = nfc(normalized(name));
    for (qsizetype i = 0; i < m_contacts.size(); ++i) {
        if (byKey && !m_contacts[i].conversationKey.isEmpty())
            continue;
        if (nfc(normalized(m_contacts[i].name)) == wanted)
            return i;
    }
    return std::nullopt;
}

QList<WeChatMessage> ChatStore::getMessages(
    const QString &name, const std::optional<QString> &conversationKey) const
{
    const auto index = findContactIndex(name, conversationKey);
    return index ? sortedMessages(m_contacts[*index].messages) : QList<WeChatMessage>();
}

ChatSettings ChatStore::getSettings(const QString &name) const
{
    const auto index = findContactIndex(name, std::nullopt);
    return index ? m_contacts[*index].chatSettings.value_or(ChatSettings()) : ChatSettings();
}

ChatSettings ChatStore::getSettings(const QString &conversationKey, const QString &fallbackName) const
{
    const auto index = findContactIndex(fallbackName, conversationKey);
    return index ? m_contacts[*index].chatSettings.value_or(ChatSettings()) : ChatSettings();
}

// --- changes

void ChatStore::addMessages(
    const QList<WeChatMessage> &messages, const QString &name, const ContactFields &fields)
{
    QList<WeChatMessage> incoming;
    QSet<QString> incomingKeys;
    incoming.reserve(messages.size());
    for (const WeChatMessage &m : messages) {
        const QString key = dedupKey(m);
        if (incomingKeys.contains(key))
            continue;
        incomingKeys.insert(key);
        incoming.append(m);
    }

    const QString storedKey = normalizedConversationKey(fields.conversationKey, name, fields.appBundleID);
    const auto index = findContactIndex(name, storedKey);
    const QDateTime now = m_clock.now();
    qsizetype changed;

    if (!index) {
        ChatContact contact;
        contact.id = QUuid::createUuid();
        contact.conversationKey = storedKey;
        contact.name = name;
        contact.displaySubtitle = fields.displaySubtitle.value_or(QString());
        contact.source = fields.source.value_or(QString());
        contact.appName = fields.appName.value_or(QString());
        contact.appBundleID = fields.appBundleID.value_or(QString());
        contact.targetItemID = fields.targetItemID;
        contact.myIdentity = fields.myIdentity;
        contact.myAvatarData = fields.myAvatarData;
        contact.otherAvatarData = fields.otherAvatarData;
        if (fields.contextItems)
            contact.contextItems = uniqueItems(*fields.contextItems);
        contact.messages = incoming;
        contact.lastUpdated = now;
        m_contacts.append(contact);
        changed = m_contacts.size() - 1;
    } else {
        ChatContact &contact = m_contacts[*index];
        QSet<QString> stored;
        stored.reserve(contact.messages.size());
        for (const WeChatMessage &m : std::as_const(contact.messages))
            stored.insert(dedupKey(m));
        QList<WeChatMessage> fresh;
        for (const WeChatMessage &m : std::as_const(incoming)) {
            if (!stored.contains(dedupKey(m)))
                fresh.append(m);
        }

        if (!fresh.isEmpty()) {
            const auto named = std::find_if(fresh.cbegin(), fresh.cend(), [](const WeChatMessage &m) {
                return m.sender != QLatin1String("me") && m.sender != QLatin1String("other");
            });
            if (named != fresh.cend()) {
                for (WeChatMessage &m : contact.messages) {
                    if (m.sender != QLatin1String("other"))
                        continue;
                    WeChatMessage renamed
                        = WeChatMessage::make(named->sender, m.content, m.time, m.type, m.capturedAt);
                    renamed.imagePath = m.imagePath;
                    m = renamed;
                }
            }
            contact.messages.append(fresh);
            chatLog(QStringLiteral("Added %1 new messages for %2 (filtered %3 duplicates)")
                        .arg(QString::number(fresh.size()), name,
                            QString::number(messages.size() - fresh.size())));
        } else {
            chatLog(QStringLiteral("All %1 messages already exist for %2")
                        .arg(QString::number(messages.size()), name));
        }

        if (!storedKey.isEmpty())
            contact.conversationKey = storedKey;
        contact.name = name;
        if (fields.displaySubtitle)
            contact.displaySubtitle = *fields.displaySubtitle;
        if (fields.source)
            contact.source = *fields.source;
        if (fields.targetItemID)
            contact.targetItemID = fields.targetItemID;
        if (fields.contextItems)
            contact.contextItems = mergeContextItems(contact.contextItems, *fields.contextItems);
        if (fields.appName && !fields.appName->isEmpty())
            contact.appName = *fields.appName;
        if (fields.appBundleID && !fields.appBundleID->isEmpty())
            contact.appBundleID = *fields.appBundleID;
        if (fields.myIdentity && !fields.myIdentity->isEmpty())
            contact.myIdentity = fields.myIdentity;
        if (fields.myAvatarData)
            contact.myAvatarData = fields.myAvatarData;
        if (fields.otherAvatarData)
            contact.otherAvatarData = fields.otherAvatarData;
        contact.lastUpdated = now;
        changed = *index;
    }

    save(m_contacts[changed]);
    sortContacts();
    Q_EMIT contactsChanged();
}

void ChatStore::updateSettings(
    const QString &conversationKey, const QString &fallbackName, const ChatSettings &settings)
{
    const auto index = findContactIndex(fallbackName, conversationKey);
    if (!index)
        return;
    ChatContact &contact = m_contacts[*index];
    contact.chatSettings = settings;
    contact.lastUpdated = m_clock.now();
    save(contact);
    Q_EMIT contactsChanged();
}

void ChatStore::deleteContact(const ChatContact &given)
{
    // A copy: the caller may pass one of the store's own contacts, which goes below.
    const ChatContact contact = given;
    const QList<QString> images = imagePathsOf(contact.messages);
    m_contacts.removeIf([&](const ChatContact &c) { return c.id == contact.id; });
    if (!m_dir.isEmpty()) {
        // Only files of this contact go: a name it shares with another contact's file (its
        // legacy name, a colliding name) stays with that contact.
        const QString file = m_fileOf.contains(contact.id) ? m_fileOf.take(contact.id) : storageFilename(contact);
        if (!isFileOfOther(file, contact.id))
            removeContactFile(pathFor(file));
        const QString legacy = legacyFilename(contact.name);
        if (!contact.conversationKey.isEmpty() && legacy != file && !isFileOfOther(legacy, contact.id))
            removeContactFile(pathFor(legacy));
    }
    deleteImageFilesIfUnreferenced(images);
    Q_EMIT contactsChanged();
}

void ChatStore::deleteMessage(
    const QUuid &messageId, const QString &conversationKey, const QString &fallbackName)
{
    const auto index = findContactIndex(fallbackName, conversationKey);
    if (!index)
        return;
    ChatContact &contact = m_contacts[*index];
    QList<QString> images;
    for (const WeChatMessage &m : std::as_const(contact.messages)) {
        if (m.id == messageId && m.imagePath)
            images.append(*m.imagePath);
    }
    contact.messages.removeIf([&](const WeChatMessage &m) { return m.id == messageId; });
    contact.lastUpdated = m_clock.now();
    save(contact);
    deleteImageFilesIfUnreferenced(images);
    Q_EMIT contactsChanged();
}

void ChatStore::deleteImageFilesIfUnreferenced(const QList<QString> &paths)
{
    QSet<QString> candidates;
    for (const QString &path : paths) {
        if (!path.isEmpty())
            candidates.insert(path);
    }
    if (candidates.isEmpty())
        return;
    QSet<QString> referenced;
    for (const ChatContact &c : std::as_const(m_contacts)) {
        for (const WeChatMessage &m : c.messages) {
            if (m.imagePath)
                referenced.insert(*m.imagePath);
        }
    }
    // Message images live in the data folder; a path elsewhere (an edited or foreign record)
    // is never removed.
    const QString dataFolder = QFileInfo(m_dir).path();
    for (const QString &path : std::as_const(candidates)) {
        if (referenced.contains(path) || !StoreFiles::exists(path) || !StoreFiles::isInside(path, dataFolder))
            continue;
        QString error;
        if (!m_files.removeFile(path, &error))
            chatLog(QStringLiteral("Failed to delete message image: ") + error);
    }
}

// --- files

void ChatStore::sortContacts()
{
    std::stable_sort(m_contacts.begin(), m_contacts.end(),
        [](const ChatContact &a, const ChatContact &b) { return a.lastUpdated > b.lastUpdated; });
}

void ChatStore::removeContactFile(const QString &path)
{
    if (m_undecodable.contains(path)) {
        QString error;
        const QString aside = m_files.moveAside(path, &error);
        if (aside.isEmpty()) {
            chatLog(QStringLiteral("Failed to move undecodable contact file aside: ") + error);
            return;
        }
        m_undecodable.remove(path);
        chatLog(
            QStringLiteral("Moved undecodable contact file aside as '%1'").arg(QFileInfo(aside).fileName()));
        return;
    }
    m_files.removeFile(path);
}

bool ChatStore::save(const ChatContact &contact)
{
    if (m_dir.isEmpty())
        return false;
    const QString fileName = fileFor(contact);
    const QString path = pathFor(fileName);
    if (m_undecodable.contains(path)) {
        removeContactFile(path);
        if (m_undecodable.contains(path))
            return false; // could not be moved aside: keep it rather than overwrite it
    }
    const QByteArray bytes = QJsonDocument(contact.toJson()).toJson(QJsonDocument::Compact);
    if (!m_files.writeAtomically(path, bytes))
        return false;
    // The contact's previous file (its key arrived or changed, its name changed) goes once the
    // new one is written, so nothing deleted since can come back from it at the next start.
    const QString previous = m_fileOf.value(contact.id);
    m_fileOf.insert(contact.id, fileName);
    if (!previous.isEmpty() && previous != fileName && !isFileOfOther(previous, contact.id))
        removeContactFile(pathFor(previous));
    if (!contact.conversationKey.isEmpty()) {
        const QString legacyName = legacyFilename(contact.name);
        // The name-named file may be the file of another contact that has no key; it stays.
        if (legacyName != fileName && legacyName != previous && !isFileOfOther(legacyName, contact.id))
            removeContactFile(pathFor(legacyName));
    }
    return true;
}

void ChatStore::loadAll()
{
    struct Loaded
    {
        ChatContact contact;
        QString mergeKey;
        QSet<QString> keys;
        QString fileName; // the file it was read from
    };

    const QDir dir(m_dir);
    if (!dir.exists())
        return;
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::Unsorted);

    // Everything is read before anything is written or removed, so that no file is touched
    // before the contact it holds is known.
    QList<Loaded> decodedContacts;
    QList<QString> resave; // merge keys of contacts whose stored duplicates were dropped
    for (const QFileInfo &entry : entries) {
        if (!entry.fileName().endsWith(QLatin1String(".json")))
            continue;
        QFile file(entry.filePath());
        QString error;
        std::optional<ChatContact> decoded;
        if (!file.open(QIODevice::ReadOnly)) {
            error = file.errorString();
        } else {
            QJsonParseError parseError;
            const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
            if (parseError.error != QJsonParseError::NoError)
                error = parseError.errorString();
            else
                decoded = ChatContact::fromJson(document.object(), &error);
        }
        if (!decoded) {
            m_undecodable.insert(pathFor(entry.fileName()));
            chatLog(QStringLiteral("Skipped unreadable contact file '%1': %2").arg(entry.fileName(), error));
            continue;
        }

        Loaded loaded { *std::move(decoded), {}, {}, entry.fileName() };
        ChatContact &contact = loaded.contact;
        QList<WeChatMessage> unique;
        unique.reserve(contact.messages.size());
        for (const WeChatMessage &m : std::as_const(contact.messages)) {
            const QString key = dedupKey(m);
            if (loaded.keys.contains(key))
                continue;
            loaded.keys.insert(key);
            unique.append(m);
        }
        const qsizetype dropped = contact.messages.size() - unique.size();
        contact.messages = std::move(unique);
        loaded.mergeKey
            = nfc(contact.conversationKey.isEmpty() ? normalized(contact.name) : contact.conversationKey);
        if (dropped > 0) {
            chatLog(QStringLiteral("Removed %1 stored duplicate(s) for '%2'")
                        .arg(QString::number(dropped), contact.name));
            resave.append(loaded.mergeKey);
        }
        decodedContacts.append(std::move(loaded));
    }

    QList<Loaded> result;
    QHash<QString, qsizetype> byMergeKey;
    struct Merge
    {
        qsizetype survivor;
        QString duplicateFile;
    };
    QList<Merge> merges;
    for (Loaded &loaded : decodedContacts) {
        const auto found = byMergeKey.constFind(loaded.mergeKey);
        if (found == byMergeKey.constEnd()) {
            byMergeKey.insert(loaded.mergeKey, result.size());
            result.append(std::move(loaded));
            continue;
        }
        const ChatContact &duplicate = loaded.contact;
        Loaded &survivor = result[*found];
        for (const WeChatMessage &m : duplicate.messages) {
            const QString key = dedupKey(m);
            if (survivor.keys.contains(key))
                continue;
            survivor.keys.insert(key);
            survivor.contact.messages.append(m);
        }
        if (duplicate.lastUpdated > survivor.contact.lastUpdated)
            survivor.contact.lastUpdated = duplicate.lastUpdated;
        if (!survivor.contact.chatSettings || !survivor.contact.chatSettings->isConfigured())
            survivor.contact.chatSettings = duplicate.chatSettings;
        merges.append({ *found, loaded.fileName });
        chatLog(QStringLiteral("Merged duplicate contact '%1' into '%2'")
                    .arg(duplicate.name, survivor.contact.name));
    }

    m_contacts.reserve(result.size());
    for (Loaded &loaded : result) {
        m_fileOf.insert(loaded.contact.id, loaded.fileName);
        m_contacts.append(std::move(loaded.contact));
    }

    // A survivor's file is written before the files of its duplicates go.
    for (const Merge &merge : std::as_const(merges)) {
        const ChatContact &survivor = m_contacts[merge.survivor];
        if (save(survivor) && merge.duplicateFile != m_fileOf.value(survivor.id)
            && !isFileOfOther(merge.duplicateFile, survivor.id))
            removeContactFile(pathFor(merge.duplicateFile));
    }
    // Rewrite the contacts whose files held duplicates, as they are now.
    for (const QString &mergeKey : std::as_const(resave))
        save(m_contacts[byMergeKey.value(mergeKey)]);
    sortContacts();
}
