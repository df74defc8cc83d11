#include "ChatStore.h"

#include "Core/HistoryStoragePaths.h"
#include "Platform/Clock.h"
#include "Platform/StoreFiles.h"
#include "Services/WeChat/ContactFileReader.h"
#include "Utils/Log.h"
#include "Utils/PeerLog.h"
#include "Utils/TextUtils.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <numeric>
#include <type_traits>

#include <malloc.h>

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

// Contacts with one merge key are one conversation: their stored key, else their name.
QString mergeKeyOf(const ChatContact &contact)
{
    return contact.conversationKey.isEmpty() ? nfc(ChatStore::normalized(contact.name))
                                             : nfc(contact.conversationKey);
}

// The name a contact's file gets when another contact's file already has its own name ("Team
// A/B" and "Team A_B"): derived from its key or name, so it stays the same from run to run.
QString collidingFilename(const ChatContact &contact)
{
    const QString text = nfc(contact.conversationKey.isEmpty() ? contact.name : contact.conversationKey);
    const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex().left(12));
    return validFileName(fileBase(text) + QLatin1Char('~') + hash);
}

// Whether the store itself would give the record this file name: its keyed or legacy name, or
// the name derived for a collision. Only such files are ever removed.
bool isOwnFileName(const QString &fileName, const ChatContact &record)
{
    return fileName == ChatStore::storageFilename(record)
        || fileName == ChatStore::legacyFilename(record.name) || fileName == collidingFilename(record);
}

// The contact file a ".corrupt" file was moved aside from ("<name>.json.corrupt", numbered
// ".corrupt.1", ... when that name was taken) and its number (0 for the first); none for any
// other name.
std::optional<std::pair<QString, int>> setAsideOf(const QString &name)
{
    const QLatin1String mark(".json.corrupt");
    const qsizetype at = name.lastIndexOf(mark);
    if (at < 0)
        return std::nullopt;
    const QStringView rest = QStringView(name).mid(at + mark.size());
    int number = 0;
    if (!rest.isEmpty()) {
        bool ok = false;
        number = rest.size() > 1 && rest.front() == u'.' ? rest.mid(1).toInt(&ok) : 0;
        if (!ok || number <= 0)
            return std::nullopt;
    }
    return std::pair { name.left(at + 5), number };
}

// The fields of a contact that a merge with its file weighs one by one; the id, key and name
// name the contact and stay, the last update is the later of the two.
namespace ContactField {
enum : quint16 {
    displaySubtitle = 1 << 0,
    source = 1 << 1,
    targetItemID = 1 << 2,
    contextItems = 1 << 3,
    appName = 1 << 4,
    appBundleID = 1 << 5,
    myIdentity = 1 << 6,
    myAvatarData = 1 << 7,
    otherAvatarData = 1 << 8,
    // The four texts of the chat settings are weighed one by one: another writer's notes stay
    // when the user saves only the goal.
    chatGoal = 1 << 9,
    otherPersonInfo = 1 << 10,
    myPersona = 1 << 11,
    customNotes = 1 << 12,
    chatSettings = chatGoal | otherPersonInfo | myPersona | customNotes,
};
}

// Calls fn(bit, JSON name, member) for each text of the chat settings.
template <class Fn> void forEachSettingsText(Fn &&fn)
{
    fn(ContactField::chatGoal, "chatGoal", &ChatSettings::chatGoal);
    fn(ContactField::otherPersonInfo, "otherPersonInfo", &ChatSettings::otherPersonInfo);
    fn(ContactField::myPersona, "myPersona", &ChatSettings::myPersona);
    fn(ContactField::customNotes, "customNotes", &ChatSettings::customNotes);
}

// The bits of the settings texts that differ between x and y.
quint16 differingTexts(const ChatSettings &x, const ChatSettings &y)
{
    quint16 bits = 0;
    forEachSettingsText([&](quint16 bit, const char *, QString ChatSettings::*text) {
        if (x.*text != y.*text)
            bits |= bit;
    });
    return bits;
}

// Calls fn(bit, JSON name, a's field, b's field) for each of those fields.
template <class A, class B, class Fn> void forEachField(A &a, B &b, Fn &&fn)
{
    fn(ContactField::displaySubtitle, "displaySubtitle", a.displaySubtitle, b.displaySubtitle);
    fn(ContactField::source, "source", a.source, b.source);
    fn(ContactField::targetItemID, "targetItemID", a.targetItemID, b.targetItemID);
    fn(ContactField::contextItems, "contextItems", a.contextItems, b.contextItems);
    fn(ContactField::appName, "appName", a.appName, b.appName);
    fn(ContactField::appBundleID, "appBundleID", a.appBundleID, b.appBundleID);
    fn(ContactField::myIdentity, "myIdentity", a.myIdentity, b.myIdentity);
    fn(ContactField::myAvatarData, "myAvatarData", a.myAvatarData, b.myAvatarData);
    fn(ContactField::otherAvatarData, "otherAvatarData", a.otherAvatarData, b.otherAvatarData);
    fn(ContactField::chatSettings, "chatSettings", a.chatSettings, b.chatSettings);
}

quint16 differingFields(const ChatContact &a, const ChatContact &b)
{
    quint16 bits = 0;
    forEachField(a, b, [&bits](quint16 bit, const char *, const auto &x, const auto &y) {
        if (!(x == y))
            bits |= bit;
    });
    return bits;
}

// A merge by change: each field that differs takes the disk's value unless this run changed it.
// Gives the names of the differing fields kept from either side.
struct FieldMerge
{
    QStringList fromDisk;
    QStringList fromRun;
};
FieldMerge mergeFields(ChatContact &mine, const ChatContact &onDisk, quint16 changedByRun)
{
    FieldMerge merge;
    forEachField(mine, onDisk, [&](quint16 bit, const char *name, auto &own, const auto &theirs) {
        if (own == theirs)
            return;
        if constexpr (std::is_same_v<std::decay_t<decltype(own)>, decltype(ChatContact::chatSettings)>) {
            if (changedByRun & bit) {
                // This run changed some of the texts: those stay, the others take the disk's.
                ChatSettings merged = own.value_or(ChatSettings());
                const ChatSettings disk = theirs.value_or(ChatSettings());
                if (theirs)
                    merged.unknownMembers = disk.unknownMembers;
                forEachSettingsText([&](quint16 textBit, const char *textName, QString ChatSettings::*text) {
                    if (merged.*text == disk.*text)
                        return;
                    const QString field = QLatin1String(name) + QLatin1Char('.') + QLatin1String(textName);
                    if (changedByRun & textBit) {
                        merge.fromRun.append(field);
                    } else {
                        merged.*text = disk.*text;
                        merge.fromDisk.append(field);
                    }
                });
                own = merged;
                return;
            }
        }
        if (changedByRun & bit) {
            merge.fromRun.append(QLatin1String(name));
        } else {
            own = theirs;
            merge.fromDisk.append(QLatin1String(name));
        }
    });
    // This run never changes the members this version does not know: the disk's stand.
    if (mine.unknownMembers != onDisk.unknownMembers) {
        QStringList names = mine.unknownMembers.keys() + onDisk.unknownMembers.keys();
        names.removeDuplicates();
        for (const QString &name : std::as_const(names)) {
            if (mine.unknownMembers.value(name) != onDisk.unknownMembers.value(name))
                merge.fromDisk.append(name);
        }
        mine.unknownMembers = onDisk.unknownMembers;
    }
    return merge;
}

// Takes in the members of another record of the contact that this version does not know and the
// contact lacks.
void joinUnknownMembers(ChatContact &into, const ChatContact &from)
{
    for (auto it = from.unknownMembers.constBegin(); it != from.unknownMembers.constEnd(); ++it) {
        if (!into.unknownMembers.contains(it.key()))
            into.unknownMembers.insert(it.key(), it.value());
    }
}

QList<QString> imagePathsOf(const QList<WeChatMessage> &messages)
{
    QList<QString> paths;
    for (const WeChatMessage &m : messages) {
        if (m.imagePath())
            paths.append(*m.imagePath());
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
            // What another version stored with the item stays with it.
            ConversationItem &earlier = result[*it];
            QJsonObject unknown
                = item.unknownMembers.isEmpty() ? earlier.unknownMembers : item.unknownMembers;
            earlier = item;
            earlier.unknownMembers = std::move(unknown);
        } else {
            index.insert(id, result.size());
            result.append(item);
        }
    }
    return result;
}

} // namespace

ChatStore::ChatStore(const QString &root, Clock &clock, StoreFiles &files, QObject *parent)
    : ChatStore(root, clock, files, Loading::now, {}, parent)
{ }

ChatStore::ChatStore(const QString &root, Clock &clock, StoreFiles &files, Loading loading,
    const DeletionBounds &bounds, QObject *parent)
    : QObject(parent)
    , m_clock(clock)
    , m_files(files)
    , m_failures(chatLog, clock)
    , m_deletionsFile(files, root.isEmpty() ? QString() : root + QStringLiteral("/chats/.deleted"), chatLog,
          QStringLiteral("deletions file"), clock,
          { [this] { return m_deletions.encode(); },
              [this](const QJsonDocument &document) {
                  QList<QUuid> contacts;
                  QList<std::pair<QUuid, QByteArray>> messages;
                  if (!m_deletions.merge(document, &contacts, &messages))
                      return false;
                  // Another writer's deletions count towards the bounds too, with the files that
                  // still hold what they name.
                  noteCopiesOfMerged(contacts, messages);
                  for (const QString &line : trimDeletions())
                      chatLog(line);
                  return true;
              },
              [] {} },
          bounds.fileBytes)
{
    m_bounds = bounds;
    m_dir = root.isEmpty() ? QString() : root + QStringLiteral("/chats");
    if (m_dir.isEmpty())
        return;
    HistoryStoragePaths::ensureDirectory(m_dir);
    const auto load = [dir = m_dir, bounds](Deletions deletions) {
        ChatStoreState loaded;
        loaded.m_dir = dir;
        loaded.m_bounds = bounds;
        loaded.m_deletions = std::move(deletions);
        loaded.loadFolder();
        // The reading freed its buffers and the lists it outgrew among the records it keeps, in
        // this thread's own heap, which the C library gives back only from its end: the pages of
        // those holes go back now, or the program would hold them for its whole run.
        malloc_trim(0);
        return loaded;
    };
    if (loading == Loading::now) {
        takeLoaded(load(readDeletions()));
        return;
    }
    const auto startReading = [this, load] {
        // The small deletions file is read here, the contact files on the thread.
        m_pending = std::async(std::launch::async, [this, load, deletions = readDeletions()] {
            ChatStoreState loaded = load(deletions);
            // The destructor waits for this thread, so the store is still there.
            QMetaObject::invokeMethod(
                this, [this] { waitUntilLoaded(); }, Qt::QueuedConnection);
            return loaded;
        });
    };
    // A store that is never needed starts no thread.
    if (loading == Loading::onceReleased)
        m_startReading = startReading;
    else
        startReading();
}

ChatStore::ChatStore(const QString &root, QObject *parent)
    : ChatStore(root, Clock::system(), StoreFiles::real(), parent)
{ }

ChatStore::~ChatStore()
{
    waitForFileRemovals();
    if (m_pending.valid())
        m_pending.wait();
}

ChatStoreState::Deletions ChatStore::readDeletions()
{
    Deletions deletions;
    StoreFiles::Read found;
    const std::optional<QJsonDocument> document = m_deletionsFile.load(&found);
    bool usable = found.outcome == StoreFiles::Read::Outcome::missing || document.has_value();
    if (document && !deletions.merge(*document)) {
        chatLog(QStringLiteral("Ignored unreadable deletions file: not a list of deletions"));
        m_deletionsFile.rejectLoaded();
        usable = false;
    }
    if (!usable)
        chatLog(QStringLiteral("Contacts and messages the user deleted may come back from their copies: the "
                               "deletions file '.deleted' cannot be used"));
    return deletions;
}

void ChatStore::saveDeletions()
{
    m_deletionsFile.save();
}

QStringList ChatStoreState::trimDeletions(QStringList *from)
{
    // A file noted without being read is read here, once, only when an entry might be forgotten.
    QHash<QString, std::pair<QUuid, QSet<QByteArray>>> read;
    const auto holds = [&](const QString &fileName, const QUuid &id, const QByteArray &digest) {
        auto found = read.find(fileName);
        if (found == read.end()) {
            ContactFileReader reader;
            QByteArray buffer;
            LoadedFile loaded = readFile(m_dir, fileName, reader, buffer);
            std::pair<QUuid, QSet<QByteArray>> holding;
            if (loaded.contact) {
                holding.first = loaded.contact->id;
                for (const WeChatMessage &m : std::as_const(loaded.conversation.messages))
                    holding.second.insert(Deletions::digest(ChatStore::dedupKey(m)));
            }
            found = read.insert(fileName, std::move(holding));
        }
        return found->first == id && found->second.contains(digest);
    };
    return m_deletions.trim(
        m_bounds, [this](const QString &fileName) { return StoreFiles::exists(pathFor(fileName)); }, holds,
        from);
}

void ChatStoreState::noteCopiesOfMerged(
    const QList<QUuid> &contacts, const QList<std::pair<QUuid, QByteArray>> &messages)
{
    if (contacts.isEmpty() && messages.isEmpty())
        return;
    // The files that hold each record: its contact's own, and the copies merged into a contact.
    QHash<QUuid, QStringList> filesOf;
    for (auto it = m_fileOf.cbegin(); it != m_fileOf.cend(); ++it) {
        if (!it->isEmpty())
            filesOf[it.key()].append(*it);
    }
    for (const QList<Copy> &copies : std::as_const(m_copiesOf)) {
        for (const Copy &copy : copies)
            filesOf[copy.record].append(copy.fileName);
    }
    for (const QUuid &id : contacts) {
        for (const QString &fileName : filesOf.value(id))
            m_deletions.noteCopy(id, fileName);
    }
    for (const auto &[id, digest] : messages) {
        for (const QString &fileName : filesOf.value(id))
            m_deletions.noteMaybeMessageCopy(id, digest, fileName);
    }
}

QStringList ChatStore::deletionsChanged()
{
    QStringList from;
    for (const QString &line : trimDeletions(&from))
        chatLog(line);
    saveDeletions();
    from.removeDuplicates();
    return from;
}

void ChatStore::noteForgotten(const QStringList &from)
{
    if (from == m_forgotten)
        return;
    m_forgotten = from;
    Q_EMIT forgottenDeletionsChanged();
}

void ChatStore::waitUntilLoaded()
{
    releaseLoading();
    if (!m_pending.valid())
        return;
    takeLoaded(m_pending.get());
}

void ChatStore::releaseLoading()
{
    if (m_startReading)
        std::exchange(m_startReading, {})();
}

void ChatStore::ensureLoaded() const
{
    if (!isLoaded())
        const_cast<ChatStore *>(this)->waitUntilLoaded();
}

QString ChatStoreState::pathFor(const QString &fileName) const
{
    return m_dir + QLatin1Char('/') + fileName;
}

bool ChatStoreState::isFileOfOther(const QString &fileName, const QUuid &id) const
{
    const auto it = m_idsOfFile.constFind(fileName);
    if (it == m_idsOfFile.constEnd())
        return false;
    return std::any_of(it->cbegin(), it->cend(), [&](const QUuid &other) { return other != id; });
}

bool ChatStoreState::isTaken(const QString &fileName, const QUuid &id) const
{
    return isFileOfOther(fileName, id) || m_deletedFiles.contains(fileName);
}

ChatStoreState::RecordIds ChatStoreState::recordsOf(const QUuid &id) const
{
    RecordIds ids { id };
    const auto merged = m_mergedIds.constFind(id);
    if (merged != m_mergedIds.constEnd())
        ids.append(merged->constData(), merged->size());
    return ids;
}

void ChatStoreState::joinRecords(const QUuid &id, const QUuid &other)
{
    if (other != id) {
        RecordIds &merged = m_mergedIds[id];
        if (!merged.contains(other))
            merged.append(other);
    }
    // Every record of the contact remembers each deleted message: whichever of its files is read
    // first at a later start, and whichever of them is still on disk then, it stays deleted.
    const RecordIds ids = recordsOf(id);
    QSet<QByteArray> gone;
    for (const QUuid &record : ids)
        gone.unite(m_deletions.messagesOf(record));
    for (const QUuid &record : ids) {
        for (const QByteArray &digest : std::as_const(gone))
            m_deletionsChanged = m_deletions.addMessage(record, digest) || m_deletionsChanged;
    }
}

qsizetype ChatStoreState::leaveOutDeleted(
    Conversation &conversation, const QUuid &id, const QString &fileName)
{
    QSet<QByteArray> found;
    const qsizetype gone = conversation.removeDigests(m_deletions.messagesOf(id), &found);
    for (const QByteArray &digest : std::as_const(found))
        m_deletions.noteMessageCopy(id, digest, fileName);
    return gone;
}

QString ChatStoreState::keepDeletedFile(const QString &fileName, const ChatContact &record)
{
    m_deletedFiles.insert(fileName);
    m_deletions.noteCopy(record.id, fileName);
    return QStringLiteral(
        "Left '%1' on disk: it holds '%2', a contact that was deleted, which is not brought "
        "back; to bring it back, remove its id %3 from the file '.deleted' beside it while "
        "the program is not running")
        .arg(fileName, Log::peerField(record.name), ModelCodec::encodeUuid(record.id));
}

std::optional<DeletionRecord::Deleted> ChatStoreState::deletedCopyOf(
    const ChatContact &record, const Conversation &conversation, const QString &mergeKey) const
{
    const std::optional<DeletionRecord::Deleted> deleted
        = m_deletions.deletedUnder(Deletions::digest(mergeKey));
    if (!deleted || deleted->id == record.id || !(record.lastUpdated < deleted->at))
        return std::nullopt;
    // A chat captured again after the deletion is a new contact; a copy made before it is not.
    for (const WeChatMessage &m : conversation.messages) {
        if (!(m.capturedAt < deleted->at))
            return std::nullopt;
    }
    return deleted;
}

QString ChatStoreState::keepCopyOfDeleted(
    const QString &fileName, const ChatContact &record, const QUuid &deleted)
{
    m_deletedFiles.insert(fileName);
    m_deletions.noteCopy(deleted, fileName);
    return QStringLiteral(
        "Left '%1' on disk: it holds '%2', a copy made before that contact was deleted, which is not "
        "brought back; to bring it back, remove the id %3 from the file '.deleted' beside it while the "
        "program is not running")
        .arg(fileName, Log::peerField(record.name), ModelCodec::encodeUuid(deleted));
}

void ChatStoreState::setFileOf(const QUuid &id, const QString &fileName)
{
    const auto previous = m_fileOf.constFind(id);
    if (previous != m_fileOf.constEnd()) {
        if (*previous == fileName)
            return;
        auto ids = m_idsOfFile.find(*previous);
        if (ids != m_idsOfFile.end()) {
            ids->removeOne(id);
            if (ids->isEmpty())
                m_idsOfFile.erase(ids);
        }
    }
    if (fileName.isEmpty()) {
        m_fileOf.remove(id);
        return;
    }
    m_fileOf.insert(id, fileName);
    m_idsOfFile[fileName].append(id);
}

QString ChatStore::fileFor(const ChatContact &contact) const
{
    const QString wanted = storageFilename(contact);
    if (!isTaken(wanted, contact.id))
        return wanted;
    // Distinct texts that map to one file name ("/" and ":" become "_") get a name of their own,
    // as does a contact whose name holds one the user deleted.
    return collidingFilename(contact);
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
    // The text itself where nothing changed: a name kept beside its normalised form then takes
    // no storage twice.
    return result == text ? text : result;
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

// --- the keys and bytes kept beside each contact

namespace {

quint64 keyHash(const QString &key)
{
    const size_t hash = qHash(key);
    return quint64(quint32(hash ^ (quint64(hash) >> 32))) << 32;
}

qsizetype positionOf(quint64 entry)
{
    return qsizetype(entry & 0xffffffffu);
}

quint64 hashOf(quint64 entry)
{
    return entry & ~quint64(0xffffffffu);
}

} // namespace

bool ChatStoreState::Conversation::hasKey(const QString &key) const
{
    return positionOfKey(key).has_value();
}

std::optional<qsizetype> ChatStoreState::Conversation::positionOfKey(const QString &key) const
{
    const quint64 hash = keyHash(key);
    for (auto it = std::lower_bound(keys.cbegin(), keys.cend(), hash);
         it != keys.cend() && hashOf(*it) == hash; ++it) {
        if (ChatStore::dedupKey(messages.at(positionOf(*it))) == key)
            return positionOf(*it);
    }
    return std::nullopt;
}

void ChatStoreState::Conversation::takeKept(const Conversation &other, bool replace)
{
    if (replace)
        keptMessages.clear();
    for (const KeptMessage &message : other.keptMessages) {
        if (!replace && std::any_of(keptMessages.cbegin(), keptMessages.cend(), [&](const KeptMessage &held) {
                return held.json == message.json;
            }))
            continue;
        // After the message it followed there, wherever that stands here.
        qsizetype after = 0;
        if (message.after > 0) {
            const qsizetype before = std::min(message.after, other.messages.size()) - 1;
            after = before < 0
                ? messages.size()
                : positionOfKey(ChatStore::dedupKey(other.messages.at(before))).value_or(messages.size() - 1)
                    + 1;
        }
        const auto at = std::upper_bound(keptMessages.begin(), keptMessages.end(), after,
            [](qsizetype position, const KeptMessage &held) { return position < held.after; });
        keptMessages.insert(at, KeptMessage { after, message.json });
    }
}

void ChatStoreState::Conversation::addKey(const QString &key, qsizetype position)
{
    const quint64 entry = keyHash(key) | quint64(position);
    keys.insert(std::upper_bound(keys.cbegin(), keys.cend(), entry), entry);
}

QList<qsizetype> ChatStoreState::Conversation::addAll()
{
    keys.clear();
    keys.reserve(std::size_t(messages.size()));
    for (qsizetype i = 0; i < messages.size(); ++i)
        keys.push_back(keyHash(ChatStore::dedupKey(messages.at(i))) | quint64(i));
    std::sort(keys.begin(), keys.end());
    // Only messages whose keys share a hash can be duplicates; within such a run the earliest
    // message of each key comes first.
    QList<qsizetype> duplicates;
    for (std::size_t start = 0; start < keys.size();) {
        std::size_t end = start + 1;
        const quint64 hash = hashOf(keys[start]);
        while (end < keys.size() && hashOf(keys[end]) == hash)
            ++end;
        if (end - start > 1) {
            QList<QString> kept;
            for (std::size_t i = start; i < end; ++i) {
                const QString key = ChatStore::dedupKey(messages.at(positionOf(keys[i])));
                if (kept.contains(key))
                    duplicates.append(positionOf(keys[i]));
                else
                    kept.append(key);
            }
        }
        start = end;
    }
    std::sort(duplicates.begin(), duplicates.end());
    return duplicates;
}

void ChatStoreState::Conversation::removeAt(const QList<qsizetype> &positions)
{
    if (positions.isEmpty())
        return;
    // Positions shift down past each removed message; the order of the rest stays.
    std::size_t out = 0;
    for (const quint64 entry : keys) {
        const qsizetype position = positionOf(entry);
        const auto at = std::lower_bound(positions.cbegin(), positions.cend(), position);
        if (at != positions.cend() && *at == position)
            continue;
        keys[out++] = entry - quint64(at - positions.cbegin());
    }
    keys.resize(out);
    for (auto p = positions.crbegin(); p != positions.crend(); ++p) {
        if (*p < encoded.size())
            encoded.removeAt(*p);
    }
    // A kept message stays after the messages before it that stay.
    for (KeptMessage &message : keptMessages)
        message.after
            -= std::lower_bound(positions.cbegin(), positions.cend(), message.after) - positions.cbegin();
    std::size_t kept = 0;
    auto next = positions.cbegin();
    for (std::size_t i = 0; i < inFile.size(); ++i) {
        if (next != positions.cend() && qsizetype(i) == *next) {
            ++next;
            continue;
        }
        inFile[kept++] = inFile[i];
    }
    inFile.resize(kept);
}

void ChatStoreState::Conversation::removePositions(const QList<qsizetype> &positions)
{
    if (positions.isEmpty())
        return;
    QList<WeChatMessage> kept;
    kept.reserve(messages.size() - positions.size());
    auto next = positions.cbegin();
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (next != positions.cend() && i == *next)
            ++next;
        else
            kept.append(messages.at(i));
    }
    messages = std::move(kept);
    removeAt(positions);
}

qsizetype ChatStoreState::Conversation::appendMissing(const QList<WeChatMessage> &others)
{
    qsizetype added = 0;
    for (const WeChatMessage &m : others) {
        const QString key = ChatStore::dedupKey(m);
        if (const auto at = positionOfKey(key)) {
            // The same message: what another version stored with it there is kept here too.
            if (m.unknownMembers().isEmpty())
                continue;
            WeChatMessage &held = messages[*at];
            QJsonObject members = held.unknownMembers();
            for (auto it = m.unknownMembers().constBegin(); it != m.unknownMembers().constEnd(); ++it) {
                if (!members.contains(it.key()))
                    members.insert(it.key(), it.value());
            }
            if (members != held.unknownMembers()) {
                held.setUnknownMembers(members);
                // Written afresh from here on.
                encoded.resize(std::min(encoded.size(), *at));
            }
            continue;
        }
        messages.append(m);
        addKey(key, messages.size() - 1);
        ++added;
    }
    return added;
}

qsizetype ChatStoreState::Conversation::removeDigests(const QSet<QByteArray> &gone, QSet<QByteArray> *found)
{
    if (gone.isEmpty())
        return 0;
    QList<qsizetype> positions;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const QByteArray digest = Deletions::digest(ChatStore::dedupKey(messages.at(i)));
        if (!gone.contains(digest))
            continue;
        positions.append(i);
        if (found)
            found->insert(digest);
    }
    removePositions(positions);
    return positions.size();
}

qsizetype ChatStoreState::Conversation::dropDuplicates()
{
    const QList<qsizetype> duplicates = addAll();
    if (duplicates.isEmpty())
        return 0;
    QList<WeChatMessage> unique;
    unique.reserve(messages.size() - duplicates.size());
    for (qsizetype i = 0, next = 0; i < messages.size(); ++i) {
        if (next < duplicates.size() && duplicates.at(next) == i)
            ++next;
        else
            unique.append(messages.at(i));
    }
    messages = std::move(unique);
    removeAt(duplicates);
    return duplicates.size();
}

void ChatStoreState::summarize(Entry &entry, const Conversation &conversation)
{
    const QList<WeChatMessage> &messages = conversation.messages;
    // While the file is unread, what was known of it counts beside the messages added since.
    const bool unread = conversation.unread;
    entry.messageCount = messages.size() + (unread ? conversation.fileCount : 0);
    // A copy of its own: the text may share the storage of all the file's texts.
    const QString last = !messages.isEmpty() ? messages.last().content
        : unread                             ? conversation.fileLast
                                             : QString();
    if (last != entry.lastMessage)
        entry.lastMessage = QString(last.constData(), last.size());
    QList<QString> images
        = unread ? conversation.fileImages + imagePathsOf(messages) : imagePathsOf(messages);
    if (images == entry.images)
        return;
    for (const QString &path : std::as_const(entry.images)) {
        auto it = m_imageRefs.find(path);
        if (it != m_imageRefs.end() && --*it <= 0)
            m_imageRefs.erase(it);
    }
    for (const QString &path : std::as_const(images))
        ++m_imageRefs[path];
    entry.images = std::move(images);
}

namespace {

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The contact's file as QJsonDocument writes it, with the messages' JSON already at hand: the
// members that sort before "messages", the messages, the members after it.
QByteArray encodeContact(
    const ChatContact &contact, const QList<QByteArray> &messages, const QList<KeptMessage> &kept)
{
    ChatContact shell = contact;
    shell.messages.clear();
    shell.keptMessages.clear();
    const QString messagesKey = QStringLiteral("messages");
    QJsonObject before;
    QJsonObject after;
    const QJsonObject whole = shell.toJson();
    for (auto it = whole.constBegin(); it != whole.constEnd(); ++it) {
        if (it.key() < messagesKey)
            before.insert(it.key(), it.value());
        else if (it.key() > messagesKey)
            after.insert(it.key(), it.value());
    }
    const QByteArray head = compact(before);
    const QByteArray tail = compact(after);
    // The messages of a type this version does not know, each in its place.
    QList<QByteArray> keptBytes;
    keptBytes.reserve(kept.size());
    for (const KeptMessage &message : kept)
        keptBytes.append(compact(message.json));
    qsizetype size = head.size() + tail.size() + 16 + messages.size() + kept.size();
    for (const QByteArray &m : messages)
        size += m.size();
    for (const QByteArray &m : keptBytes)
        size += m.size();
    QByteArray out;
    out.reserve(size);
    out.append(head.constData(), head.size() - 1);
    if (!before.isEmpty())
        out.append(',');
    out.append("\"messages\":[");
    bool first = true;
    const auto element = [&](const QByteArray &bytes) {
        if (!std::exchange(first, false))
            out.append(',');
        out.append(bytes);
    };
    qsizetype next = 0;
    for (qsizetype i = 0; i <= messages.size(); ++i) {
        for (; next < kept.size() && (kept.at(next).after <= i || i == messages.size()); ++next)
            element(keptBytes.at(next));
        if (i < messages.size())
            element(messages.at(i));
    }
    out.append(']');
    if (!after.isEmpty()) {
        out.append(',');
        out.append(tail.constData() + 1, tail.size() - 1);
    } else {
        out.append('}');
    }
    return out;
}

// A contact's file within the bound its reader applies, so that it is read at the next start:
// the page items captured first are left out of it first. False when the rest is still over it.
bool keepContactWithin(ChatContact &contact, const QList<QByteArray> &messages,
    const QList<KeptMessage> &kept, QByteArray &data, qint64 limit, qsizetype &leftOut)
{
    while (data.size() > limit && !contact.contextItems.isEmpty()) {
        qint64 excess = data.size() - limit;
        qsizetype n = 0;
        while (n < contact.contextItems.size() && excess > 0)
            excess -= compact(contact.contextItems.at(n++).toJson()).size() + 1;
        contact.contextItems.remove(0, n);
        leftOut += n;
        data = encodeContact(contact, messages, kept);
    }
    return data.size() <= limit;
}

} // namespace

// --- lookup

std::optional<qsizetype> ChatStoreState::firstOf(const Serials &serials, bool unkeyedOnly) const
{
    std::optional<qsizetype> first;
    for (const quint64 serial : serials) {
        const qsizetype at = m_position.value(serial, -1);
        if (at < 0 || (unkeyedOnly && !m_contacts.at(at).conversationKey.isEmpty()))
            continue;
        if (!first || at < *first)
            first = at;
    }
    return first;
}

std::optional<qsizetype> ChatStore::findContactIndex(
    const QString &name, const std::optional<QString> &conversationKey) const
{
    ensureLoaded();
    const bool byKey = conversationKey && !conversationKey->isEmpty();
    if (byKey) {
        const auto it = m_byKey.constFind(nfc(*conversationKey));
        if (it != m_byKey.constEnd()) {
            if (const auto found = firstOf(*it, false))
                return found;
        }
    }
    // A key that finds nothing may still name a contact stored before keys existed, but never
    // a contact that belongs to another conversation.
    const auto it = m_byName.constFind(nfc(normalized(name)));
    if (it == m_byName.constEnd())
        return std::nullopt;
    return firstOf(*it, byKey);
}

QList<WeChatMessage> ChatStore::getMessages(
    const QString &name, const std::optional<QString> &conversationKey) const
{
    const auto index = findContactIndex(name, conversationKey);
    if (!index)
        return {};
    ChatStore &self = *const_cast<ChatStore *>(this);
    QList<WeChatMessage> messages = sortedMessages(self.conversation(*index).messages);
    self.releaseConversations();
    return messages;
}

std::optional<qsizetype> ChatStore::indexOfId(const QUuid &id) const
{
    ensureLoaded();
    const auto it = m_byId.constFind(id);
    return it == m_byId.constEnd() ? std::nullopt : firstOf(*it, false);
}

QList<WeChatMessage> ChatStore::messages(const ChatContact &contact) const
{
    const auto index = indexOfId(contact.id);
    if (!index)
        return {};
    ChatStore &self = *const_cast<ChatStore *>(this);
    QList<WeChatMessage> messages = self.conversation(*index).messages;
    self.releaseConversations();
    return messages;
}

qsizetype ChatStore::messageCount(const ChatContact &contact) const
{
    const auto index = indexOfId(contact.id);
    return index ? m_entries.at(*index).messageCount : 0;
}

QString ChatStore::lastMessage(const ChatContact &contact) const
{
    const auto index = indexOfId(contact.id);
    return index ? m_entries.at(*index).lastMessage : QString();
}

QString ChatStore::setAsideFile(const ChatContact &contact) const
{
    const auto names = m_setAside.constFind(contact.id);
    if (names == m_setAside.constEnd())
        return {};
    // Only while it is there: the user may have taken it away or back.
    for (auto name = names->crbegin(); name != names->crend(); ++name) {
        if (StoreFiles::exists(pathFor(*name)))
            return *name;
    }
    return {};
}

bool ChatStore::messagesUnreadable(const ChatContact &contact) const
{
    const auto index = indexOfId(contact.id);
    if (!index)
        return false;
    ChatStore &self = *const_cast<ChatStore *>(this);
    const bool unread = self.conversation(*index).unread;
    self.releaseConversations();
    return unread;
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

void ChatStoreState::indexEntry(qsizetype index)
{
    const Entry &entry = m_entries.at(index);
    m_position.insert(entry.serial, index);
    if (!entry.lookupKey.isEmpty())
        m_byKey[entry.lookupKey].append(entry.serial);
    m_byName[entry.lookupName].append(entry.serial);
    m_byId[m_contacts.at(index).id].append(entry.serial);
}

void ChatStoreState::unindexEntry(qsizetype index)
{
    const Entry &entry = m_entries.at(index);
    const auto drop = [&](auto &table, const auto &value) {
        auto it = table.find(value);
        if (it == table.end())
            return;
        it->removeOne(entry.serial);
        if (it->isEmpty())
            table.erase(it);
    };
    if (!entry.lookupKey.isEmpty())
        drop(m_byKey, entry.lookupKey);
    drop(m_byName, entry.lookupName);
    drop(m_byId, m_contacts.at(index).id);
    m_position.remove(entry.serial);
}

void ChatStoreState::reindex()
{
    m_byKey.clear();
    m_byName.clear();
    m_byId.clear();
    m_position.clear();
    m_byKey.reserve(m_entries.size());
    m_byName.reserve(m_entries.size());
    m_byId.reserve(m_entries.size());
    m_position.reserve(m_entries.size());
    for (qsizetype i = 0; i < m_entries.size(); ++i)
        indexEntry(i);
}

// --- changes

void ChatStore::addMessages(
    const QList<WeChatMessage> &messages, const QString &name, const ContactFields &fields)
{
    ensureLoaded();
    QList<WeChatMessage> incoming;
    QList<QString> incomingKeys;
    QSet<QString> seen;
    incoming.reserve(messages.size());
    incomingKeys.reserve(messages.size());
    for (const WeChatMessage &m : messages) {
        QString key = dedupKey(m);
        if (seen.contains(key))
            continue;
        seen.insert(key);
        incoming.append(m);
        incomingKeys.append(std::move(key));
    }

    const QString storedKey = normalizedConversationKey(fields.conversationKey, name, fields.appBundleID);
    const auto index = findContactIndex(name, storedKey);
    const QDateTime now = m_clock.now();
    qsizetype changed;
    bool deletionsDiffer = false;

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
        contact.lastUpdated = now;
        Entry entry;
        entry.serial = m_nextSerial++;
        Conversation &held = m_held[entry.serial];
        held.messages = incoming;
        held.unsaved = true; // until its first save
        held.changedFields = differingFields(ChatContact(), contact);
        for (qsizetype i = 0; i < incomingKeys.size(); ++i)
            held.addKey(incomingKeys.at(i), i);
        m_recent.append(entry.serial);
        m_contacts.append(contact);
        m_entries.append(std::move(entry));
        changed = m_contacts.size() - 1;
    } else {
        changed = *index;
        ChatContact &contact = m_contacts[changed];
        Conversation &held = conversation(changed);
        QList<qsizetype> fresh;
        for (qsizetype i = 0; i < incoming.size(); ++i) {
            if (!held.hasKey(incomingKeys.at(i)))
                fresh.append(i);
        }

        if (!fresh.isEmpty()) {
            const auto named = std::find_if(fresh.cbegin(), fresh.cend(), [&](qsizetype i) {
                const QString &sender = incoming.at(i).sender;
                return sender != QLatin1String("me") && sender != QLatin1String("other");
            });
            if (named != fresh.cend()) {
                const QString &sender = incoming.at(*named).sender;
                for (qsizetype i = 0; i < held.messages.size(); ++i) {
                    WeChatMessage &m = held.messages[i];
                    if (m.sender != QLatin1String("other"))
                        continue;
                    // Same key: the sender's role stays "other".
                    WeChatMessage renamed
                        = WeChatMessage::make(sender, m.content, m.time, m.type, m.capturedAt);
                    renamed.setImagePath(m.imagePath());
                    renamed.setUnknownMembers(m.unknownMembers());
                    m = renamed;
                    if (i < held.encoded.size())
                        held.encoded[i].clear();
                }
                // Whatever was renamed is written afresh.
                const auto stale = std::find_if(held.encoded.cbegin(), held.encoded.cend(),
                    [](const QByteArray &bytes) { return bytes.isEmpty(); });
                held.encoded.resize(stale - held.encoded.cbegin());
            }
            // A message deleted before and captured again is the user's again, in every record
            // merged into the contact.
            const bool hadDeletions = m_deletions.hasMessagesOf(contact.id);
            const RecordIds records = recordsOf(contact.id);
            for (const qsizetype i : std::as_const(fresh)) {
                held.messages.append(incoming.at(i));
                held.addKey(incomingKeys.at(i), held.messages.size() - 1);
                if (!hadDeletions)
                    continue;
                const QByteArray digest = Deletions::digest(incomingKeys.at(i));
                for (const QUuid &record : records)
                    deletionsDiffer = m_deletions.removeMessage(record, digest) || deletionsDiffer;
            }
            chatLog(QStringLiteral("Added %1 new messages for %2 (filtered %3 duplicates)")
                        .arg(QString::number(fresh.size()), Log::peerField(name),
                            QString::number(messages.size() - fresh.size())));
        } else {
            chatLog(QStringLiteral("All %1 messages already exist for %2")
                        .arg(QString::number(messages.size()), Log::peerField(name)));
        }

        const ChatContact before = contact;
        unindexEntry(changed);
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
        held.changedFields |= differingFields(before, contact);
    }

    Entry &entry = m_entries[changed];
    entry.lookupKey = nfc(m_contacts.at(changed).conversationKey);
    entry.lookupName = nfc(normalized(m_contacts.at(changed).name));
    indexEntry(changed);
    summarize(entry, conversation(changed));

    save(changed);
    if (deletionsDiffer)
        saveDeletions();
    resort(changed);
    releaseConversations();
    Q_EMIT contactsChanged();
}

void ChatStore::updateSettings(
    const QString &conversationKey, const QString &fallbackName, const ChatSettings &settings)
{
    const auto index = findContactIndex(fallbackName, conversationKey);
    if (!index)
        return;
    // Read first: what the file holds now is taken in before this change is made over it.
    Conversation &held = conversation(*index);
    ChatContact &contact = m_contacts[*index];
    // Absent settings hold four empty texts.
    held.changedFields |= differingTexts(contact.chatSettings.value_or(ChatSettings()), settings);
    ChatSettings changed = settings;
    // What another version stored with the settings stays with them.
    if (contact.chatSettings && changed.unknownMembers.isEmpty())
        changed.unknownMembers = contact.chatSettings->unknownMembers;
    contact.chatSettings = changed;
    contact.lastUpdated = m_clock.now();
    noteChangedTime(*index);
    save(*index);
    releaseConversations();
    Q_EMIT contactsChanged();
}

void ChatStore::deleteContact(const ChatContact &contact)
{
    deleteContacts({ contact });
}

void ChatStore::deleteContacts(const QList<ChatContact> &given)
{
    ensureLoaded();
    if (given.isEmpty())
        return;
    // Copies: the caller may pass the store's own contacts, which go below.
    const QList<ChatContact> gone = given;
    QSet<QUuid> ids;
    QList<QString> images;
    for (const ChatContact &contact : gone) {
        ids.insert(contact.id);
        images += imagePathsOf(contact.messages);
    }
    // One pass keeps the others in their order; the tables are built again once.
    QList<ChatContact> contacts;
    QList<Entry> entries;
    contacts.reserve(m_contacts.size());
    entries.reserve(m_entries.size());
    bool unsavedGone = false;
    for (qsizetype i = 0; i < m_contacts.size(); ++i) {
        if (!ids.contains(m_contacts.at(i).id)) {
            contacts.append(std::move(m_contacts[i]));
            entries.append(std::move(m_entries[i]));
            continue;
        }
        // The store's own record names the pictures of its messages.
        Entry &entry = m_entries[i];
        images += entry.images;
        summarize(entry, Conversation());
        m_held.erase(entry.serial);
        m_setAside.remove(m_contacts.at(i).id);
        unsavedGone = m_unsaved.remove(entry.serial) > 0 || unsavedGone;
    }
    m_recent.removeIf([this](quint64 serial) { return !m_held.contains(serial); });
    m_contacts = std::move(contacts);
    m_entries = std::move(entries);
    reindex();
    // The store decides here which files go; the disk removes them on a thread of its own, so
    // that a history of thousands of files does not hold the window.
    QList<FileRemoval> removals;
    // Each copy left on disk is named once, whichever way it belongs to the contacts.
    QStringList leftOnDisk;
    const auto leave = [&](const QString &fileName) {
        if (!leftOnDisk.contains(fileName))
            leftOnDisk.append(fileName);
    };
    if (!m_dir.isEmpty()) {
        QSet<QUuid> done;
        const QDateTime now = m_clock.now();
        for (const ChatContact &contact : gone) {
            if (done.contains(contact.id))
                continue;
            done.insert(contact.id);
            // Remembered, with every record merged into it, so that no copy of its files brings
            // it back; with its merge key and the time, so that no copy another device made
            // before under an id of its own does either.
            const QByteArray key = Deletions::digest(mergeKeyOf(contact));
            for (const QUuid &record : recordsOf(contact.id))
                m_deletions.addContact(record, key, now);
            m_mergedIds.remove(contact.id);
            // Only files of this contact go: a name it shares with another contact's file (its
            // legacy name, a colliding name) stays with that contact.
            const QString file = m_fileOf.value(contact.id, storageFilename(contact));
            setFileOf(contact.id, QString());
            for (const Copy &copy : m_copiesOf.take(contact.id)) {
                if (!m_foreign.contains(copy.fileName))
                    continue;
                m_deletions.noteCopy(copy.record, copy.fileName);
                leave(copy.fileName);
            }
            const auto plan = [&](const QString &fileName, bool older) {
                if (m_foreign.contains(fileName)) {
                    // No longer any contact's file: whatever is saved under its name later reads
                    // it first.
                    m_stamps.remove(fileName);
                    leave(fileName);
                } else if (std::optional<FileRemoval> removal = planRemoval(fileName, older)) {
                    removals.append(std::move(*removal));
                }
            };
            if (!isFileOfOther(file, contact.id))
                plan(file, false);
            const QString legacy = legacyFilename(contact.name);
            if (!contact.conversationKey.isEmpty() && legacy != file && !isTaken(legacy, contact.id))
                plan(legacy, true);
        }
    }
    for (const QString &fileName : std::as_const(leftOnDisk))
        chatLog(
            QStringLiteral("Left '%1' on disk: a contact's copy under a name of its own, which this store "
                           "never removes")
                .arg(fileName));
    startRemovals(std::move(removals), unreferencedImages(images));
    noteForgotten(deletionsChanged());
    Q_EMIT contactsChanged();
    if (unsavedGone)
        Q_EMIT unsavedChanged();
}

void ChatStore::deleteMessage(
    const QUuid &messageId, const QString &conversationKey, const QString &fallbackName)
{
    const auto index = findContactIndex(fallbackName, conversationKey);
    if (!index)
        return;
    ChatContact &contact = m_contacts[*index];
    Conversation &held = conversation(*index);
    QList<QString> images;
    QList<qsizetype> removed;
    // Remembered for every record merged into the contact: it filters each of their files.
    const RecordIds records = recordsOf(contact.id);
    QSet<QByteArray> recorded;
    for (qsizetype i = 0; i < held.messages.size(); ++i) {
        const WeChatMessage &m = held.messages.at(i);
        if (m.id != messageId)
            continue;
        removed.append(i);
        const QByteArray digest = Deletions::digest(dedupKey(m));
        for (const QUuid &record : records) {
            if (m_deletions.addMessage(record, digest))
                recorded.insert(digest);
        }
        if (m.imagePath())
            images.append(*m.imagePath());
    }
    held.messages.removeIf([&](const WeChatMessage &m) { return m.id == messageId; });
    held.removeAt(removed);
    summarize(m_entries[*index], held);
    contact.lastUpdated = m_clock.now();
    noteChangedTime(*index);
    save(*index);
    if (!recorded.isEmpty()) {
        // The copies under names of their own are never written: they may still hold the
        // messages. They are read only if the record must forget one of them, not here.
        for (const Copy &copy : m_copiesOf.value(contact.id)) {
            if (!m_foreign.contains(copy.fileName))
                continue;
            for (const QByteArray &digest : std::as_const(recorded))
                m_deletions.noteMaybeMessageCopy(copy.record, digest, copy.fileName);
        }
        noteForgotten(deletionsChanged());
    }
    releaseConversations();
    deleteImageFilesIfUnreferenced(images);
    Q_EMIT contactsChanged();
}

void ChatStore::deleteImageFilesIfUnreferenced(const QList<QString> &paths)
{
    for (const QString &line : removeImages(m_files, unreferencedImages(paths), imagesFolder()))
        chatLog(line);
}

QList<QString> ChatStore::unreferencedImages(const QList<QString> &paths) const
{
    QSet<QString> seen;
    QList<QString> unreferenced;
    for (const QString &path : paths) {
        if (path.isEmpty() || m_imageRefs.contains(path) || seen.contains(path))
            continue;
        seen.insert(path);
        unreferenced.append(path);
    }
    return unreferenced;
}

QString ChatStore::imagesFolder() const
{
    return QFileInfo(m_dir).path() + QStringLiteral("/chat_history/images");
}

QStringList ChatStore::removeImages(
    StoreFiles &files, const QList<QString> &paths, const QString &imagesFolder)
{
    QStringList lines;
    // Message images live in the data folder's images folder; a path elsewhere (an edited or
    // foreign record, another file of the data folder) is never removed.
    for (const QString &path : paths) {
        if (!StoreFiles::exists(path) || !StoreFiles::isInside(path, imagesFolder))
            continue;
        QString error;
        if (!files.removeFile(path, &error))
            lines.append(QStringLiteral("Failed to delete message image: ") + error);
    }
    return lines;
}

// --- order

void ChatStoreState::sortContacts()
{
    QList<qsizetype> order(m_contacts.size());
    std::iota(order.begin(), order.end(), qsizetype(0));
    std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
        return m_contacts.at(a).lastUpdated > m_contacts.at(b).lastUpdated;
    });
    QList<ChatContact> contacts;
    QList<Entry> entries;
    contacts.reserve(order.size());
    entries.reserve(order.size());
    for (const qsizetype i : std::as_const(order)) {
        contacts.append(std::move(m_contacts[i]));
        entries.append(std::move(m_entries[i]));
    }
    m_contacts = std::move(contacts);
    m_entries = std::move(entries);
    m_sorted = true;
    reindex();
}

void ChatStore::noteChangedTime(qsizetype index)
{
    const QDateTime &time = m_contacts.at(index).lastUpdated;
    if (index > 0 && m_contacts.at(index - 1).lastUpdated < time)
        m_sorted = false;
    if (index + 1 < m_contacts.size() && time < m_contacts.at(index + 1).lastUpdated)
        m_sorted = false;
}

void ChatStore::resort(qsizetype index)
{
    if (!m_sorted) {
        sortContacts();
        return;
    }
    // The others are in order; a stable sort puts this one after those updated later and after
    // those updated at the same time that stood before it.
    const QDateTime time = m_contacts.at(index).lastUpdated;
    const auto other = [&](qsizetype k) { return k < index ? k : k + 1; };
    qsizetype low = 0;
    qsizetype high = m_contacts.size() - 1;
    while (low < high) {
        const qsizetype mid = low + (high - low) / 2;
        const qsizetype j = other(mid);
        const QDateTime &t = m_contacts.at(j).lastUpdated;
        if (t > time || (t == time && j < index))
            low = mid + 1;
        else
            high = mid;
    }
    const qsizetype target = low;
    if (target == index)
        return;
    const auto move = [&](auto &list) {
        if (target < index)
            std::rotate(list.begin() + target, list.begin() + index, list.begin() + index + 1);
        else
            std::rotate(list.begin() + index, list.begin() + index + 1, list.begin() + target + 1);
    };
    move(m_contacts);
    move(m_entries);
    for (qsizetype i = std::min(index, target); i <= std::max(index, target); ++i)
        m_position.insert(m_entries.at(i).serial, i);
}

// --- files

bool ChatStore::stillUndecodable(const QString &fileName)
{
    const QString path = pathFor(fileName);
    if (!m_undecodable.contains(path))
        return false;
    // The start's verdict may be old: the user may have mended the file since.
    ContactFileReader reader;
    QByteArray buffer;
    const LoadedFile loaded = readFile(m_dir, fileName, reader, buffer);
    if (loaded.read.ok() && !loaded.contact)
        return true;
    if (loaded.read.ok() || loaded.read.outcome == StoreFiles::Read::Outcome::missing)
        m_undecodable.remove(path);
    return !loaded.read.ok() && loaded.read.outcome != StoreFiles::Read::Outcome::missing;
}

void ChatStore::removeContactFile(const QString &fileName, bool older)
{
    if (const std::optional<FileRemoval> removal = planRemoval(fileName, older)) {
        for (const QString &line : carryOut(m_files, *removal))
            chatLog(line);
    }
}

std::optional<ChatStore::FileRemoval> ChatStore::planRemoval(const QString &fileName, bool older)
{
    if (isBeingRemoved(fileName))
        waitForFileRemovals();
    const QString path = pathFor(fileName);
    if (stillUndecodable(fileName)) {
        QString error;
        if (moveAside(fileName, std::nullopt, &error).isEmpty())
            chatLog(QStringLiteral("Failed to move undecodable contact file aside: ") + error);
        return std::nullopt;
    }
    if (m_foreign.contains(fileName)) {
        // No longer any contact's file: whatever is saved under its name later reads it first.
        m_stamps.remove(fileName);
        chatLog(
            QStringLiteral("Left '%1' on disk: a contact's copy under a name of its own, which this store "
                           "never removes")
                .arg(fileName));
        return std::nullopt;
    }
    // Whatever happens to it, the file is no longer as this store left it: one at this name later
    // is read before anything is written over it.
    FileRemoval removal { fileName, path, std::nullopt, older };
    if (const auto known = m_stamps.constFind(fileName); known != m_stamps.constEnd()) {
        removal.known = *known;
        m_stamps.erase(known);
    }
    return removal;
}

QStringList ChatStore::carryOut(StoreFiles &files, const FileRemoval &removal)
{
    struct stat info
    {
    };
    if (::lstat(QFile::encodeName(removal.path).constData(), &info) != 0)
        return {};
    QStringList lines;
    if (!removal.known || *removal.known != FileStamp::of(info)) {
        // Not as this store left it: another program's, one that could not be read, or changed
        // since. Only a contact's older file (named by its name) goes all the same, and only
        // when it is a file.
        if (!removal.older || !S_ISREG(info.st_mode)) {
            if (removal.known)
                lines.append(
                    QStringLiteral("Kept '%1': it changed on disk since it was read").arg(removal.fileName));
            return lines;
        }
        lines.append(QStringLiteral("Removed '%1', an older file of the contact, as it stood on disk")
                         .arg(removal.fileName));
    }
    files.removeFile(removal.path);
    return lines;
}

void ChatStore::startRemovals(QList<FileRemoval> removals, QList<QString> images)
{
    if (removals.isEmpty() && images.isEmpty())
        return;
    RemovalBatch batch;
    for (const FileRemoval &removal : std::as_const(removals))
        batch.fileNames.insert(removal.fileName);
    const std::shared_future<QStringList> before
        = m_removals.isEmpty() ? std::shared_future<QStringList>() : m_removals.last().done;
    // The store waits for this thread before it goes, so `this` and the files outlive it.
    batch.done = std::async(std::launch::async,
        [this, before, removals = std::move(removals), images = std::move(images), folder = imagesFolder()] {
            if (before.valid())
                before.wait();
            QStringList lines;
            for (const FileRemoval &removal : removals)
                lines += carryOut(m_files, removal);
            lines += removeImages(m_files, images, folder);
            QMetaObject::invokeMethod(
                this, [this] { collectRemovals(false); }, Qt::QueuedConnection);
            return lines;
        }).share();
    m_removals.append(std::move(batch));
}

void ChatStore::collectRemovals(bool wait)
{
    while (!m_removals.isEmpty()) {
        const std::shared_future<QStringList> done = m_removals.first().done;
        if (!wait && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return;
        m_removals.removeFirst();
        // Said on the main thread, in order, like every other line of the store.
        for (const QString &line : done.get())
            chatLog(line);
    }
}

void ChatStore::waitForFileRemovals()
{
    collectRemovals(true);
}

bool ChatStore::isBeingRemoved(const QString &fileName)
{
    collectRemovals(false);
    return std::any_of(m_removals.cbegin(), m_removals.cend(),
        [&](const RemovalBatch &batch) { return batch.fileNames.contains(fileName); });
}

void ChatStore::noteSaveFailed(
    quint64 serial, const QString &fileName, const QString &line, FailureLog::Kind kind)
{
    m_failures(fileName, line, kind);
    const bool fresh = !m_unsaved.contains(serial);
    m_unsaved.insert(serial, line);
    if (fresh)
        Q_EMIT unsavedChanged();
}

void ChatStore::noteSaved(quint64 serial)
{
    if (m_unsaved.remove(serial) == 0)
        return;
    const qsizetype index = m_position.value(serial, -1);
    if (index >= 0)
        chatLog(QStringLiteral("Saved '%1', which could not be saved before")
                    .arg(Log::peerField(m_contacts.at(index).name)));
    Q_EMIT unsavedChanged();
}

QString ChatStore::moveAside(const QString &fileName, const std::optional<ChatContact> &holds, QString *error)
{
    const QString path = pathFor(fileName);
    const QString aside = m_files.moveAside(path, error);
    if (aside.isEmpty())
        return {};
    m_undecodable.remove(path);
    m_stamps.remove(fileName);
    const QString name = QFileInfo(aside).fileName();
    if (holds)
        chatLog(QStringLiteral("Moved '%1' aside as '%2': it holds another contact, '%3'")
                    .arg(fileName, name, Log::peerField(holds->name)));
    else
        chatLog(QStringLiteral("Moved undecodable contact file aside as '%1'").arg(name));
    return name;
}

ChatStore::TakeIn ChatStore::takeIn(qsizetype index, Conversation &held, const QString &fileName)
{
    ChatContact &contact = m_contacts[index];
    const quint64 serial = m_entries.at(index).serial;
    ContactFileReader reader;
    QByteArray buffer;
    LoadedFile loaded = readFile(m_dir, fileName, reader, buffer);
    if (loaded.read.outcome == StoreFiles::Read::Outcome::missing)
        return TakeIn::done;
    if (!loaded.read.ok()) {
        noteSaveFailed(serial, fileName,
            QStringLiteral(
                "Not saving '%1': its file '%2' cannot be read (%3); it stays as it is, and the contact is "
                "saved once it can be read")
                .arg(Log::peerField(contact.name), fileName, loaded.error),
            FailureLog::Kind::refusal);
        return TakeIn::refused;
    }
    if (loaded.contact && m_deletions.hasContact(loaded.contact->id)) {
        // A contact the user deleted, put back under this name: it stays as it is, and says how
        // to bring it back; this contact is written under a name of its own.
        chatLog(keepDeletedFile(fileName, *loaded.contact));
        return TakeIn::nameTaken;
    }
    if (loaded.contact && loaded.contact->id != contact.id) {
        if (const auto deleted = deletedCopyOf(*loaded.contact, loaded.conversation, loaded.mergeKey)) {
            chatLog(keepCopyOfDeleted(fileName, *loaded.contact, deleted->id));
            return TakeIn::nameTaken;
        }
    }
    if (loaded.contact && (loaded.contact->id == contact.id || loaded.mergeKey == mergeKeyOf(contact))) {
        // Another writer's changes, or this contact's file as it came back: merged by change.
        // Its messages are taken in, except those the user deleted; each field takes the disk's
        // value unless this run changed it.
        const ChatContact &onDisk = *loaded.contact;
        Conversation &disk = loaded.conversation;
        // Another record of the same conversation is the contact's from now on.
        joinRecords(contact.id, onDisk.id);
        // Messages merge by change too: a held message that the file held when it was last read
        // or written, and holds no more, was removed by another writer and goes; one added since
        // stays.
        QList<qsizetype> removedOutside;
        std::vector<bool> onDiskNow(std::size_t(held.messages.size()));
        for (qsizetype i = 0; i < held.messages.size(); ++i) {
            onDiskNow[std::size_t(i)] = disk.hasKey(dedupKey(held.messages.at(i)));
            if (!onDiskNow[std::size_t(i)] && held.wasInFile(i))
                removedOutside.append(i);
        }
        held.inFile = std::move(onDiskNow);
        held.removePositions(removedOutside);
        const qsizetype leftOut = disk.removeDigests(m_deletions.messagesOf(contact.id));
        const qsizetype added = held.appendMissing(disk.messages);
        held.inFile.resize(std::size_t(held.messages.size()), true);
        // Messages of a type this version does not know are never changed by this run.
        held.takeKept(disk, true);
        const FieldMerge fields = mergeFields(contact, onDisk, held.changedFields);
        if (onDisk.lastUpdated > contact.lastUpdated) {
            contact.lastUpdated = onDisk.lastUpdated;
            noteChangedTime(index);
        }
        summarize(m_entries[index], held);
        QString detail = QString::number(added) + QStringLiteral(" messages taken in");
        if (leftOut > 0)
            detail += QStringLiteral(", %1 deleted by the user left out").arg(leftOut);
        if (!removedOutside.isEmpty())
            detail += QStringLiteral(", %1 removed on disk dropped").arg(removedOutside.size());
        if (!fields.fromDisk.isEmpty())
            detail
                += QStringLiteral("; fields kept from disk: ") + fields.fromDisk.join(QStringLiteral(", "));
        if (!fields.fromRun.isEmpty())
            detail += QStringLiteral("; fields kept from this run: ")
                + fields.fromRun.join(QStringLiteral(", "));
        chatLog(
            QStringLiteral("Merged '%1', changed on disk since it was last read or written, into '%2' (%3)")
                .arg(fileName, Log::peerField(contact.name), detail));
        m_stamps.insert(fileName, loaded.read.stamp);
        if (std::exchange(m_deletionsChanged, false))
            deletionsChanged();
        return TakeIn::done;
    }
    // Not a contact, or another contact's record: moved aside, never written over.
    QString error;
    const QString aside = moveAside(fileName, loaded.contact, &error);
    if (!aside.isEmpty()) {
        // What stood at the contact's name is named beside it while it is there.
        m_setAside[contact.id].append(aside);
        return TakeIn::done;
    }
    chatLog(QStringLiteral("Failed to move '%1' aside: %2").arg(fileName, error));
    noteSaveFailed(serial, fileName,
        QStringLiteral("Not saving '%1': its file '%2' holds something else and could not be moved aside")
            .arg(Log::peerField(contact.name), fileName),
        FailureLog::Kind::refusal);
    return TakeIn::refused;
}

bool ChatStore::save(qsizetype index, SaveMode mode)
{
    Conversation &held = conversation(index);
    const quint64 serial = m_entries.at(index).serial;
    held.unsaved = true;
    if (m_dir.isEmpty())
        return false;
    const ChatContact &contact = m_contacts.at(index);
    if (held.unread && held.undecodable) {
        // Read again just now, it still holds something that is not this contact.
        const QString own = m_fileOf.value(contact.id, fileFor(contact));
        if (!held.otherRecord.isNull() && m_deletions.hasContact(held.otherRecord)) {
            // A contact the user deleted, put back there: it stays as it is, and the contact is
            // written under a name of its own with what this run holds of it.
            ChatContact record;
            record.id = held.otherRecord;
            record.name = held.otherName;
            chatLog(keepDeletedFile(own, record));
        } else {
            // Moved aside, and the contact is written with what this run holds of it.
            if (isBeingRemoved(own))
                waitForFileRemovals();
            std::optional<ChatContact> holds;
            if (!held.otherRecord.isNull()) {
                holds.emplace();
                holds->id = held.otherRecord;
                holds->name = held.otherName;
            }
            QString error;
            const QString aside = moveAside(own, holds, &error);
            if (aside.isEmpty()) {
                noteSaveFailed(serial, own,
                    QStringLiteral("Not saving '%1': its file '%2' could not be decoded nor moved aside (%3)")
                        .arg(Log::peerField(contact.name), own, error),
                    FailureLog::Kind::refusal);
                return false;
            }
            m_setAside[contact.id].append(aside);
        }
        held.unread = false;
        held.undecodable = false;
        summarize(m_entries[index], held);
    }
    QString fileName;
    QString path;
    // At most twice: a first name that holds a contact the user deleted gives way to another.
    for (int attempt = 0;; ++attempt) {
        fileName = fileFor(contact);
        path = pathFor(fileName);
        // A removal of a deleted contact's file by that name goes first.
        if (isBeingRemoved(fileName))
            waitForFileRemovals();
        if (held.unread) {
            // Nothing is written before the file's own messages are in; only at quit, with its
            // file still gone, what this run added is written rather than lost.
            const QString own = m_fileOf.value(contact.id, fileName);
            if (mode != SaveMode::atQuit || StoreFiles::exists(pathFor(own)) || StoreFiles::exists(path)) {
                noteSaveFailed(serial, own,
                    QStringLiteral(
                        "Not saving '%1' yet: its file '%2' could not be read (%3); what was added is kept "
                        "and saved once it can be read")
                        .arg(Log::peerField(contact.name), own, held.unreadReason),
                    FailureLog::Kind::refusal);
                return false;
            }
        }
        if (stillUndecodable(fileName)) {
            QString error;
            const QString aside = moveAside(fileName, std::nullopt, &error);
            if (aside.isEmpty()) {
                chatLog(QStringLiteral("Failed to move undecodable contact file aside: ") + error);
                noteSaveFailed(serial, fileName,
                    QStringLiteral("Not saving '%1': its file '%2' could not be decoded nor moved aside")
                        .arg(Log::peerField(contact.name), fileName),
                    FailureLog::Kind::refusal);
                return false; // rather keep it than overwrite it
            }
            m_setAside[contact.id].append(aside);
        }
        // A file there that this store did not leave as it is: another writer's, one that could
        // not be read, or this contact's changed on disk. What it holds is taken in first.
        const std::optional<FileStamp> onDisk = FileStamp::at(path);
        const auto known = m_stamps.constFind(fileName);
        if (!onDisk || (known != m_stamps.constEnd() && *known == *onDisk))
            break;
        const TakeIn taken = takeIn(index, held, fileName);
        if (taken == TakeIn::refused)
            return false;
        if (taken == TakeIn::done)
            break;
        if (attempt > 0) {
            noteSaveFailed(serial, fileName,
                QStringLiteral("Not saving '%1': its file '%2' holds a contact that was deleted")
                    .arg(Log::peerField(contact.name), fileName),
                FailureLog::Kind::refusal);
            return false;
        }
    }
    // Only messages not written before are encoded again.
    QList<QByteArray> &encoded = held.encoded;
    if (encoded.size() > held.messages.size())
        encoded.clear();
    encoded.reserve(held.messages.size());
    for (qsizetype i = encoded.size(); i < held.messages.size(); ++i)
        encoded.append(compact(held.messages.at(i).toJson()));
    QByteArray data = encodeContact(contact, encoded, held.keptMessages);
    if (data.size() > ContactFileSizeLimit) {
        qsizetype leftOut = 0;
        const bool fits = keepContactWithin(
            m_contacts[index], encoded, held.keptMessages, data, ContactFileSizeLimit, leftOut);
        if (leftOut > 0)
            chatLog(QStringLiteral(
                "Kept the file '%1' within %2 bytes: left out the %3 page items captured first")
                        .arg(fileName)
                        .arg(ContactFileSizeLimit)
                        .arg(leftOut));
        if (!fits) {
            noteSaveFailed(serial, fileName,
                QStringLiteral("Not saving '%1' to '%2': %3 bytes, more than the %4 a contact file is read "
                               "within; the file is kept as it is")
                    .arg(Log::peerField(contact.name), fileName)
                    .arg(data.size())
                    .arg(ContactFileSizeLimit),
                FailureLog::Kind::refusal);
            return false;
        }
    }
    QString error;
    FileStamp written;
    if (!m_files.writeAtomically(path, data, &error, &written)) {
        noteSaveFailed(serial, fileName,
            QStringLiteral("Failed to save '%1' to '%2': %3")
                .arg(Log::peerField(contact.name), fileName, error));
        return false;
    }
    m_stamps.insert(fileName, written);
    // The store's own file now, whatever stood there before.
    m_foreign.remove(fileName);
    m_deletions.noteRewritten(contact.id, fileName);
    held.unsaved = false;
    held.changedFields = 0;
    held.inFile.assign(std::size_t(held.messages.size()), true);
    // The contact's previous file (its key arrived or changed, its name changed) goes once the
    // new one is written, so nothing deleted since can come back from it at the next start.
    const QString previous = m_fileOf.value(contact.id);
    setFileOf(contact.id, fileName);
    if (m_foreign.contains(previous)) {
        // A copy under a name of its own that the contact was read from: it stays, as the merge
        // line that read it said, and is named again only at the contact's deletion.
        m_stamps.remove(previous);
    } else if (!previous.isEmpty() && previous != fileName && !isTaken(previous, contact.id)) {
        removeContactFile(previous);
    }
    if (!contact.conversationKey.isEmpty()) {
        const QString legacyName = legacyFilename(contact.name);
        // The name-named file may be the file of another contact that has no key; it stays.
        if (legacyName != fileName && legacyName != previous && !isTaken(legacyName, contact.id))
            removeContactFile(legacyName, true);
    }
    noteSaved(serial);
    // A save that worked makes it worth trying those that failed.
    if (mode == SaveMode::normal)
        saveUnsaved(mode);
    return true;
}

void ChatStore::saveUnsaved(SaveMode mode)
{
    if (m_savingUnsaved || m_unsaved.isEmpty())
        return;
    m_savingUnsaved = true;
    const QList<quint64> serials = m_unsaved.keys();
    for (const quint64 serial : serials) {
        const qsizetype index = m_position.value(serial, -1);
        if (index >= 0 && m_unsaved.contains(serial))
            save(index, mode);
    }
    m_savingUnsaved = false;
}

QStringList ChatStore::unsavedContacts() const
{
    QList<qsizetype> positions;
    for (auto it = m_unsaved.cbegin(); it != m_unsaved.cend(); ++it)
        positions.append(m_position.value(it.key(), -1));
    std::sort(positions.begin(), positions.end());
    QStringList names;
    for (const qsizetype index : std::as_const(positions)) {
        if (index >= 0)
            names.append(m_contacts.at(index).name);
    }
    return names;
}

void ChatStore::saveAtQuit()
{
    // Changes wait for the loading, so a store still loading has none.
    if (!isLoaded())
        return;
    waitForFileRemovals();
    saveUnsaved(SaveMode::atQuit);
    m_deletionsFile.saveAtQuit();
    for (const QString &line : std::as_const(m_unsaved))
        chatLog(QStringLiteral("Unsaved at quit: ") + line);
}

ChatStoreState::LoadedFile ChatStoreState::readFile(
    const QString &dirPath, const QString &fileName, ContactFileReader &reader, QByteArray &buffer)
{
    LoadedFile loaded;
    loaded.fileName = fileName;
    // Only a regular file within the bound, opened without blocking and never through a link.
    loaded.read
        = StoreFiles::read(dirPath + QLatin1Char('/') + fileName, buffer, ChatStore::ContactFileSizeLimit);
    if (!loaded.read.ok()) {
        loaded.error = loaded.read.error;
    } else {
        const QByteArrayView bytes = buffer;
        // Files this program wrote take the quick way; the general one reads everything else and
        // says what is wrong with a file that cannot be read.
        loaded.contact = reader.read(bytes);
        if (!loaded.contact) {
            QJsonParseError parseError;
            const QJsonDocument document = QJsonDocument::fromJson(buffer, &parseError);
            if (parseError.error != QJsonParseError::NoError)
                loaded.error = parseError.errorString();
            else
                loaded.contact = ChatContact::fromJson(document.object(), &loaded.error);
        }
    }
    if (!loaded.contact)
        return loaded;

    ChatContact &contact = *loaded.contact;
    loaded.conversation.messages = std::move(contact.messages);
    loaded.conversation.keptMessages = std::move(contact.keptMessages);
    contact.messages = {};
    contact.keptMessages = {};
    loaded.dropped = loaded.conversation.dropDuplicates();
    loaded.conversation.inFile.assign(std::size_t(loaded.conversation.messages.size()), true);
    loaded.mergeKey = mergeKeyOf(contact);
    return loaded;
}

void ChatStoreState::loadFolder()
{
    const QDir dir(m_dir);
    if (!dir.exists())
        return;
    // Every entry with a contact file's name, whatever it is: what is not a regular file is
    // named in the log and kept, and its name is never written over.
    QStringList names;
    QStringList setAside;
    QStringList recordCopies;
    for (const QString &name : dir.entryList(
             QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted)) {
        if (name.endsWith(QLatin1String(".json")))
            names.append(name);
        else if (setAsideOf(name))
            setAside.append(name);
        else if (DeletionRecord::isCopyName(name))
            recordCopies.append(name);
    }
    // A sync tool's conflict copy of the record of deletions holds another device's deletions:
    // taken in before any contact is read, and left as it is.
    std::sort(recordCopies.begin(), recordCopies.end());
    const qsizetype recordedBefore = m_deletions.size();
    const QByteArray encodedBefore = recordCopies.isEmpty() ? QByteArray() : m_deletions.encode();
    const QStringList joined = m_deletions.joinCopies(m_dir, recordCopies, m_bounds.fileBytes);
    if (!joined.isEmpty()) {
        QStringList quoted;
        for (const QString &name : joined)
            quoted.append(QLatin1Char('\'') + name + QLatin1Char('\''));
        m_loadLog.append(
            QStringLiteral("Took in the deletions recorded in %1, copies of '.deleted', which are "
                           "left on disk")
                .arg(quoted.join(QStringLiteral(", "))));
        if (m_deletions.size() != recordedBefore || m_deletions.encode() != encodedBefore)
            m_deletionsChanged = true;
    }
    ContactFileReader reader;
    QByteArray buffer;
    // Each file is read, summarised and let go before the next; only the messages of contacts
    // that must be saved again stay. The contacts are in merge order here, sorted at the end.
    QHash<QString, qsizetype> byMergeKey;
    // Two files of one record (a write whose older file was not removed yet when the program
    // stopped) are one contact, whatever their keys and names say.
    QHash<QUuid, qsizetype> byId;
    QList<QString> fileNames; // of each contact, as read
    // By contact, the deleted messages left out of its file, for the merge line.
    QHash<qsizetype, qsizetype> leftOutOf;
    // At their final size from the start: tables grown step by step leave their outgrown
    // storage as holes among the records kept for the run.
    m_contacts.reserve(names.size());
    m_entries.reserve(names.size());
    m_stamps.reserve(names.size());
    byMergeKey.reserve(names.size());
    byId.reserve(names.size());
    fileNames.reserve(names.size());
    for (const QString &name : std::as_const(names)) {
        LoadedFile loaded = readFile(m_dir, name, reader, buffer);
        if (loaded.read.outcome == StoreFiles::Read::Outcome::oversized) {
            m_loadLog.append(QStringLiteral("Skipped oversized contact file '%1' (%2); it is left as it is")
                                 .arg(name, loaded.error));
            continue;
        }
        if (!loaded.contact) {
            if (loaded.read.ok())
                m_undecodable.insert(pathFor(name));
            m_loadLog.append(
                QStringLiteral("Skipped unreadable contact file '%1': %2").arg(name, loaded.error));
            continue;
        }
        if (m_deletions.hasContact(loaded.contact->id)) {
            // Never written over nor removed: no contact is saved under this name.
            m_loadLog.append(keepDeletedFile(name, *loaded.contact));
            continue;
        }
        if (const auto deleted = deletedCopyOf(*loaded.contact, loaded.conversation, loaded.mergeKey)) {
            m_loadLog.append(keepCopyOfDeleted(name, *loaded.contact, deleted->id));
            continue;
        }
        m_stamps.insert(name, loaded.read.stamp);
        const bool foreign = !isOwnFileName(name, *loaded.contact);
        if (foreign)
            m_foreign.insert(name);
        // Messages the user deleted stay deleted, whichever file still holds them.
        qsizetype leftOut = leaveOutDeleted(loaded.conversation, loaded.contact->id, name);
        const bool dropped = loaded.dropped > 0;
        if (dropped)
            m_loadLog.append(QStringLiteral("Removed %1 stored duplicate(s) for '%2'")
                                 .arg(QString::number(loaded.dropped), Log::peerField(loaded.contact->name)));

        const qsizetype sameId = byId.value(loaded.contact->id, -1);
        const bool sameRecord = sameId >= 0;
        const qsizetype at = sameRecord ? sameId : byMergeKey.value(loaded.mergeKey, -1);
        if (at < 0) {
            const qsizetype next = m_contacts.size();
            byMergeKey.insert(loaded.mergeKey, next);
            byId.insert(loaded.contact->id, next);
            Entry entry;
            entry.serial = m_nextSerial++;
            entry.lookupKey = nfc(loaded.contact->conversationKey);
            entry.lookupName = nfc(ChatStore::normalized(loaded.contact->name));
            summarize(entry, loaded.conversation);
            if (foreign)
                m_copiesOf[loaded.contact->id].append({ name, loaded.contact->id });
            if (dropped) {
                m_pendingSaves.append({ entry.serial, QString() });
                m_held[entry.serial] = std::move(loaded.conversation);
            }
            m_contacts.append(*std::move(loaded.contact));
            m_entries.append(std::move(entry));
            fileNames.append(name);
            if (leftOut > 0)
                leftOutOf.insert(next, leftOut);
            continue;
        }
        // A duplicate: its messages go into the contact read first with its merge key, whose
        // messages are read again if they were let go.
        if (dropped) // the survivor is saved in any case
            m_pendingSaves.append({ m_entries.at(at).serial, QString() });
        ChatContact duplicate = *std::move(loaded.contact);
        ChatContact &kept = m_contacts[at];
        Entry &entry = m_entries[at];
        // Copies under names of their own stay where they are, and the merge line names them.
        QStringList left;
        for (const QString &file : { fileNames.at(at), name }) {
            if (m_foreign.contains(file) && !left.contains(file))
                left.append(QLatin1Char('\'') + file + QLatin1Char('\''));
        }
        QString leftOnDisk = left.isEmpty()
            ? QString()
            : QStringLiteral(" (left on disk: %1)").arg(left.join(QStringLiteral(", ")));
        auto held = m_held.find(entry.serial);
        if (held == m_held.end()) {
            LoadedFile again = readFile(m_dir, fileNames.at(at), reader, buffer);
            if (!again.contact) {
                // Changed under the reading: both files stay as they are.
                m_loadLog.append(QStringLiteral("Skipped unreadable contact file '%1': %2")
                                     .arg(fileNames.at(at), again.error));
                continue;
            }
            m_stamps.insert(fileNames.at(at), again.read.stamp);
            leaveOutDeleted(again.conversation, kept.id, fileNames.at(at));
            held = m_held.emplace(entry.serial, std::move(again.conversation)).first;
        }
        Conversation &survivor = held->second;
        if (duplicate.id != kept.id) {
            // Another record of the same conversation (another device's copy): from now on a
            // deletion of either covers both, and what either deleted is left out of both.
            joinRecords(kept.id, duplicate.id);
            leftOutOf[at] += leaveOutDeleted(survivor, kept.id, fileNames.at(at));
            leftOut += leaveOutDeleted(loaded.conversation, duplicate.id, name);
        }
        survivor.appendMissing(loaded.conversation.messages);
        survivor.takeKept(loaded.conversation, false);
        if (foreign)
            m_copiesOf[kept.id].append({ name, duplicate.id });
        summarize(entry, survivor);
        // Says which of the two files still held messages the user deleted.
        for (const auto &[count, file] :
            { std::pair { leftOutOf.take(at), fileNames.at(at) }, std::pair { leftOut, name } }) {
            if (count > 0)
                leftOnDisk += QStringLiteral("; %1 message(s) deleted by the user left out of '%2'")
                                  .arg(QString::number(count), file);
        }
        QString duplicateFile = name;
        if (sameRecord && duplicate.lastUpdated > kept.lastUpdated) {
            // The later of two files of one record holds its fields as they were last saved;
            // the other file is the one that goes.
            const QString survivorName = kept.name;
            joinUnknownMembers(duplicate, kept);
            duplicate.chatSettings = duplicate.chatSettings && duplicate.chatSettings->isConfigured()
                ? duplicate.chatSettings
                : kept.chatSettings;
            kept = std::move(duplicate);
            entry.lookupKey = nfc(kept.conversationKey);
            entry.lookupName = nfc(ChatStore::normalized(kept.name));
            byMergeKey.insert(loaded.mergeKey, at);
            duplicateFile = fileNames.at(at);
            fileNames[at] = name;
            m_loadLog.append(QStringLiteral("Merged duplicate contact '%1' into '%2'")
                                 .arg(Log::peerField(survivorName), Log::peerField(kept.name))
                + leftOnDisk);
        } else {
            if (duplicate.lastUpdated > kept.lastUpdated)
                kept.lastUpdated = duplicate.lastUpdated;
            joinUnknownMembers(kept, duplicate);
            if (!kept.chatSettings || !kept.chatSettings->isConfigured())
                kept.chatSettings = duplicate.chatSettings;
            m_loadLog.append(QStringLiteral("Merged duplicate contact '%1' into '%2'")
                                 .arg(Log::peerField(duplicate.name), Log::peerField(kept.name))
                + leftOnDisk);
        }
        m_pendingSaves.append(
            { entry.serial, m_foreign.contains(duplicateFile) ? QString() : duplicateFile });
    }
    m_fileOf.reserve(m_contacts.size());
    m_idsOfFile.reserve(m_contacts.size());
    for (qsizetype i = 0; i < m_contacts.size(); ++i)
        setFileOf(m_contacts.at(i).id, fileNames.at(i));
    findSetAside(setAside, fileNames);
    for (auto &[serial, held] : m_held)
        held.unsaved = true;
    // Every file has been read: what no file still holds is known, and goes first.
    const qsizetype recorded = m_deletions.size();
    m_loadLog += trimDeletions();
    if (m_deletions.size() != recorded)
        m_deletionsChanged = true;
    sortContacts();
}

void ChatStoreState::findSetAside(QStringList names, const QList<QString> &fileNames)
{
    if (names.isEmpty())
        return;
    // Moved aside from a contact's file, under any name the store gives the contact.
    QHash<QString, qsizetype> byFile;
    for (qsizetype i = 0; i < m_contacts.size(); ++i) {
        const ChatContact &contact = m_contacts.at(i);
        for (const QString &name : { fileNames.at(i), ChatStore::storageFilename(contact),
                 ChatStore::legacyFilename(contact.name), collidingFilename(contact) }) {
            if (!byFile.contains(name))
                byFile.insert(name, i);
        }
    }
    // Oldest first: "<name>.corrupt", then ".corrupt.1", ".corrupt.2", ...
    std::sort(names.begin(), names.end(),
        [](const QString &a, const QString &b) { return *setAsideOf(a) < *setAsideOf(b); });
    for (const QString &name : std::as_const(names)) {
        const auto [file, number] = *setAsideOf(name);
        const qsizetype at = byFile.value(file, -1);
        if (at < 0)
            continue;
        const ChatContact &contact = m_contacts.at(at);
        m_setAside[contact.id].append(name);
        m_loadLog.append(QStringLiteral("The earlier file of '%1' could not be read and is kept as '%2'")
                             .arg(Log::peerField(contact.name), name));
    }
}

void ChatStore::takeLoaded(ChatStoreState loaded)
{
    static_cast<ChatStoreState &>(*this) = std::move(loaded);
    for (auto &[serial, held] : m_held)
        m_recent.append(serial);
    for (const QString &line : std::as_const(m_loadLog))
        chatLog(line);
    m_loadLog.clear();
    // A survivor's file is written before the file of its duplicate goes; a contact whose file
    // held duplicates is written as it is now.
    const QList<PendingSave> saves = std::exchange(m_pendingSaves, {});
    m_savingUnsaved = true; // each is saved in turn below
    for (const PendingSave &pending : saves) {
        const qsizetype index = m_position.value(pending.serial, -1);
        if (index < 0 || !save(index) || pending.duplicateFile.isEmpty())
            continue;
        const QUuid id = m_contacts.at(index).id;
        if (pending.duplicateFile != m_fileOf.value(id) && !isFileOfOther(pending.duplicateFile, id))
            removeContactFile(pending.duplicateFile);
    }
    m_savingUnsaved = false;
    if (std::exchange(m_deletionsChanged, false))
        saveDeletions();
    releaseConversations();
    Q_EMIT contactsChanged();
}

// --- messages on demand

ChatStoreState::Conversation &ChatStore::conversation(qsizetype index)
{
    const Entry &entry = m_entries.at(index);
    const quint64 serial = entry.serial;
    m_recent.removeOne(serial);
    m_recent.append(serial);
    const auto found = m_held.find(serial);
    if (found != m_held.end()) {
        if (found->second.unread)
            readInto(index, found->second);
        return found->second;
    }
    Conversation &held = m_held[serial];
    held.unread = true;
    held.fileCount = entry.messageCount;
    held.fileLast = entry.lastMessage;
    held.fileImages = entry.images;
    readInto(index, held);
    return held;
}

void ChatStore::readInto(qsizetype index, Conversation &held)
{
    ChatContact &contact = m_contacts[index];
    const QString fileName = m_fileOf.value(contact.id);
    if (fileName.isEmpty() || m_dir.isEmpty()) {
        // Never written: all there is of it is in memory.
        held.unread = false;
        summarize(m_entries[index], held);
        return;
    }
    ContactFileReader reader;
    QByteArray buffer;
    LoadedFile loaded = readFile(m_dir, fileName, reader, buffer);
    if (!loaded.read.ok() || !loaded.contact || loaded.contact->id != contact.id) {
        // Missing for a moment, no descriptors left, something else in its place, or not this
        // contact's record (often another writer's half-written copy): its messages are unknown
        // for now, never taken as none. Read again at the next use; a file that still holds
        // something else when the contact is written is moved aside then.
        held.undecodable = loaded.read.ok();
        held.otherRecord = loaded.contact ? loaded.contact->id : QUuid();
        held.otherName = loaded.contact ? loaded.contact->name : QString();
        held.unreadReason = loaded.contact ? QStringLiteral("it holds another contact") : loaded.error;
        m_failures(fileName,
            QStringLiteral(
                "Could not read the messages of '%1' from '%2': %3; they are read again when next needed")
                .arg(Log::peerField(contact.name), fileName, held.unreadReason));
        return;
    }
    held.unread = false;
    held.undecodable = false;
    held.otherRecord = QUuid();
    held.otherName.clear();
    const auto known = m_stamps.constFind(fileName);
    const bool changedOnDisk = known != m_stamps.constEnd() && *known != loaded.read.stamp;
    m_stamps.insert(fileName, loaded.read.stamp);
    // The file's messages first, except those the user deleted (another writer may have kept
    // them), then what was added while it could not be read.
    Conversation read = std::move(loaded.conversation);
    const qsizetype leftOut = leaveOutDeleted(read, contact.id, fileName);
    read.appendMissing(held.messages);
    // A file that still holds what the user deleted is written without it at the next save.
    read.unsaved = held.unsaved || leftOut > 0;
    read.changedFields = held.changedFields;
    held = std::move(read);
    if (changedOnDisk) {
        // Another writer changed the file since it was read: each field takes the disk's value
        // unless this run changed it since (a contact let go has no changes of its own, and takes
        // the file's fields whole).
        const ChatContact &onDisk = *loaded.contact;
        mergeFields(contact, onDisk, held.changedFields);
        if (onDisk.lastUpdated > contact.lastUpdated) {
            contact.lastUpdated = onDisk.lastUpdated;
            noteChangedTime(index);
        }
        chatLog(QStringLiteral("Read '%1' again: it changed on disk since it was read").arg(fileName));
    }
    summarize(m_entries[index], held);
}

void ChatStore::releaseConversations()
{
    qsizetype excess = qsizetype(m_held.size()) - HeldContacts;
    for (qsizetype i = 0; excess > 0 && i < m_recent.size();) {
        const quint64 serial = m_recent.at(i);
        const auto held = m_held.find(serial);
        if (held != m_held.end() && held->second.unsaved) {
            ++i;
            continue;
        }
        m_held.erase(serial);
        m_recent.removeAt(i);
        --excess;
    }
}
