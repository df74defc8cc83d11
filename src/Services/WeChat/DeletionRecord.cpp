/*
 * Keeps two lists of deletions, contacts and messages, in the order they were added, with hash
 * tables beside them for lookup; each change has to keep list and tables in step. Names of files
 * that still hold a deleted entry are noted for entries already present, and are not part of the
 * encoding. trim() uses them to choose what to forget once a bound is passed, so it runs after
 * they are noted and before encode(), whose size it estimates. merge() reads the encoded form back
 * and adds to what is there, which also lets copies of the record be joined.
 */
#include "DeletionRecord.h"

#include "Platform/StoreFiles.h"
#include "Services/WeChat/WeChatModels.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

// Half of the SHA-256 is kept. decodeDigest() accepts exactly these 16 bytes and kDigestBytes
// counts their Base64 form, so a change of length has to be made in all three places.
QByteArray DeletionRecord::digest(const QString &dedupKey)
{
    return QCryptographicHash::hash(dedupKey.toUtf8(), QCryptographicHash::Sha256).left(16);
}

// Goes from the key to one id, then from the id to its time. When several contacts were deleted
// under one key, m_byKey holds only the one addContact() chose.
std::optional<DeletionRecord::Deleted> DeletionRecord::deletedUnder(const QByteArray &keyDigest) const
{
    const auto found = m_byKey.constFind(keyDigest);
    if (found == m_byKey.constEnd())
        return std::nullopt;
    return Deleted { *found, QDateTime::fromSecsSinceEpoch(m_keyOf.value(*found).at, Qt::UTC) };
}

// A contact already recorded can still gain a key it lacked, which counts as a change. A key once
// set stays: adding the same contact again alters neither its digest nor its time.
bool DeletionRecord::addContact(const QUuid &id, const QByteArray &keyDigest, const QDateTime &at)
{
    // Its messages are gone with it.
    for (qsizetype i = m_messages.size() - 1; i >= 0 && m_messagesOf.contains(id); --i) {
        // Going from the end, forgetMessage() shifts only entries already looked at. It also drops
        // the contact's set when the last message goes, which ends the loop early.
        if (m_messages.at(i).first == id)
            forgetMessage(i);
    }
    bool changed = false;
    if (!keyDigest.isEmpty() && at.isValid() && !m_keyOf.contains(id)) {
        m_keyOf.insert(id, { keyDigest, at.toSecsSinceEpoch() });
        const auto other = m_byKey.constFind(keyDigest);
        // The latest deletion owns the key. Times are whole seconds, so of two contacts deleted in
        // the same second the one added later wins.
        if (other == m_byKey.constEnd() || m_keyOf.value(*other).at <= at.toSecsSinceEpoch())
            m_byKey.insert(keyDigest, id);
        changed = true;
    }
    if (m_contactSet.contains(id))
        return changed;
    m_contacts.append(id);
    m_contactSet.insert(id);
    return true;
}

// The set finds duplicates and the list keeps the age, so both get the entry. A set made here is
// filled at once: a contact without deleted messages has no set at all, which hasMessagesOf()
// relies on.
bool DeletionRecord::addMessage(const QUuid &id, const QByteArray &digest)
{
    QSet<QByteArray> &of = m_messagesOf[id];
    if (of.contains(digest))
        return false;
    of.insert(digest);
    m_messages.append({ id, digest });
    return true;
}

// Names are kept only for contacts in the record, since forgetContact() clears them together with
// the entry.
void DeletionRecord::noteCopy(const QUuid &id, const QString &fileName)
{
    if (!m_contactSet.contains(id))
        return;
    QStringList &copies = m_contactCopies[id];
    if (!copies.contains(fileName))
        copies.append(fileName);
}

void DeletionRecord::noteMessageCopy(const QUuid &id, const QByteArray &digest, const QString &fileName)
{
    if (!m_messagesOf.value(id).contains(digest))
        return;
    QStringList &copies = m_messageCopies[{ id, digest }];
    if (!copies.contains(fileName))
        copies.append(fileName);
}

// A file known to hold the message needs no second look, so it is not noted as a possible one too.
// The reverse order can leave a name in both tables; trim() then counts it once.
void DeletionRecord::noteMaybeMessageCopy(const QUuid &id, const QByteArray &digest, const QString &fileName)
{
    if (!m_messagesOf.value(id).contains(digest))
        return;
    const Message entry { id, digest };
    if (m_messageCopies.value(entry).contains(fileName))
        return;
    QStringList &copies = m_maybeCopies[entry];
    if (!copies.contains(fileName))
        copies.append(fileName);
}

// Covers only the messages of the contact, in both tables; the contact's own copies stay noted. An
// entry left without names is taken out of its table.
void DeletionRecord::noteRewritten(const QUuid &id, const QString &fileName)
{
    if (m_messageCopies.isEmpty() && m_maybeCopies.isEmpty())
        return;
    const auto of = m_messagesOf.constFind(id);
    if (of == m_messagesOf.constEnd())
        return;
    for (const QByteArray &digest : *of) {
        for (QHash<Message, QStringList> *table : { &m_messageCopies, &m_maybeCopies }) {
            const auto copies = table->find({ id, digest });
            if (copies == table->end())
                continue;
            copies->removeAll(fileName);
            if (copies->isEmpty())
                table->erase(copies);
        }
    }
}

namespace {

QString quotedList(const QStringList &names)
{
    QStringList quoted;
    for (const QString &name : names)
        quoted.append(QLatin1Char('\'') + name + QLatin1Char('\''));
    return quoted.join(QStringLiteral(", "));
}

// The entries of one list (oldest first) marked to be forgotten, those without a copy on disk
// before the others. The copies of an entry are looked for once, when it is first considered.
template <class Entry> class Forgetting
{
public:
    Forgetting(const QList<Entry> &list, std::function<QStringList(const Entry &)> copiesOf)
        : m_list(list)
        , m_copiesOf(std::move(copiesOf))
        , m_drop(list.size(), false)
        , m_copies(list.size())
    { }

    qsizetype kept() const { return m_list.size() - m_dropped; }
    // Marks entries, oldest first, until `enough()`: those with a copy only when `withCopies`,
    // each of which adds `line` (given the number kept and the copies) to `lines`.
    template <class Enough, class Dropped>
    void pass(bool withCopies, Enough &&enough, Dropped &&dropped, const QString &line, QStringList &lines,
        QStringList *from)
    {
        // The bound is tested before each entry, so nothing is marked when it already holds.
        // Entries marked by an earlier pass are skipped, which lets passes with different bounds
        // follow one another.
        for (qsizetype i = 0; i < m_list.size() && !enough(); ++i) {
            if (m_drop.at(i))
                continue;
            if (!m_copies.at(i))
                m_copies[i] = m_copiesOf(m_list.at(i));
            // Without `withCopies` this skips entries that have copies; with it, those that have
            // none.
            if (m_copies.at(i)->isEmpty() == withCopies)
                continue;
            m_drop[i] = true;
            ++m_dropped;
            dropped(m_list.at(i));
            if (withCopies) {
                // Both values go into one arg() call, so a file name containing "%2" is not taken
                // for a placeholder. The number is what remains after this entry: going from 5 to
                // 3 gives lines with 4 and 3.
                lines.append(line.arg(QString::number(kept()), quotedList(*m_copies.at(i))));
                if (from)
                    *from += *m_copies.at(i);
            }
        }
    }
    // The entries marked, in order.
    QList<Entry> marked() const
    {
        QList<Entry> entries;
        for (qsizetype i = 0; i < m_list.size(); ++i) {
            if (m_drop.at(i))
                entries.append(m_list.at(i));
        }
        return entries;
    }

private:
    // A reference, and the marks below go by position, so the list must not change until marked()
    // has been called.
    const QList<Entry> &m_list;
    std::function<QStringList(const Entry &)> m_copiesOf;
    QList<bool> m_drop;
    // Empty optional: not looked for yet. An empty list inside: looked for, and no copy found.
    QList<std::optional<QStringList>> m_copies;
    qsizetype m_dropped = 0;
};

// The encoding's fixed parts: `{"contactKeys":[],"contacts":[],"messages":[]}` and some room.
constexpr qsizetype kRecordBytes = 64;
// Base64 writes each started group of 3 bytes as 4 characters: 16 bytes make 6 groups, so 24.
constexpr qsizetype kDigestBytes = 24; // 16 bytes in Base64

// Measured once on a random id; the estimate takes the encoded ids to be of one length.
qsizetype uuidBytes()
{
    static const qsizetype bytes = ModelCodec::encodeUuid(QUuid::createUuid()).toUtf8().size();
    return bytes;
}

} // namespace

// The 3 are two quotes and a comma, the 20 the characters of the time. With ids of 36 characters,
// an entry takes 39 bytes, and with its key 32 + 20 + 36 + 24 = 112 more, 151 in all. The comma is
// counted for the last entry too, so the sum errs on the high side.
qsizetype DeletionRecord::contactBytes(const QUuid &id) const
{
    // `"<id>",` and, with its key, `{"at":"2025-03-01T09:00:00Z","contact":"<id>","key":"<digest>"},`
    qsizetype bytes = uuidBytes() + 3;
    if (m_keyOf.contains(id))
        bytes
            += qsizetype(sizeof(R"({"at":"","contact":"","key":""},)") - 1) + 20 + uuidBytes() + kDigestBytes;
    return bytes;
}

// The fixed text is 24 characters, so with an id of 36 an entry takes 24 + 36 + 24 = 84 bytes.
// sizeof counts the closing NUL, hence the - 1.
qsizetype DeletionRecord::messageBytes()
{
    return qsizetype(sizeof(R"({"contact":"","key":""},)") - 1) + uuidBytes() + kDigestBytes;
}

// Works in two stages: the passes only mark entries and lower the byte count, then the marked ones
// are taken out of lists and tables. The tables must stay whole during the passes, as the lookup
// of copies and contactBytes() read them.
QStringList DeletionRecord::trim(const Bounds &bounds, const std::function<bool(const QString &)> &exists,
    const Holds &holds, QStringList *from)
{
    const auto onDisk = [&](const QStringList &files) {
        QStringList found;
        for (const QString &file : files) {
            if (exists(file))
                found.append(file);
        }
        return found;
    };
    Forgetting<QUuid> contacts(
        m_contacts, [&](const QUuid &id) { return onDisk(m_contactCopies.value(id)); });
    Forgetting<Message> messages(m_messages, [&](const Message &entry) {
        QStringList found = onDisk(m_messageCopies.value(entry));
        // Files not read to know are read now, only for an entry that might be forgotten.
        for (const QString &file : m_maybeCopies.value(entry)) {
            // `holds` is asked last, as it may have to read the file. Without it, a possible copy
            // that exists counts as a real one.
            if (!found.contains(file) && exists(file) && (!holds || holds(file, entry.first, entry.second)))
                found.append(file);
        }
        return found;
    });
    qsizetype bytes = kRecordBytes;
    for (const QUuid &id : std::as_const(m_contacts))
        bytes += contactBytes(id);
    bytes += m_messages.size() * messageBytes();
    // The key is still in m_keyOf when an entry is marked, so this takes off exactly what the sum
    // above added for it.
    const auto lessContact = [&](const QUuid &id) { bytes -= contactBytes(id); };
    const auto lessMessage = [&](const Message &) { bytes -= messageBytes(); };

    QStringList lines;
    const QString contactLine = QStringLiteral(
        "Forgot the deletion of a contact, beyond the last %1 kept: it comes back at the next start from %2");
    const QString messageLine = QStringLiteral(
        "Forgot a deleted message, beyond the last %1 kept: it comes back at the next start from %2");
    // The bounds on the number of entries first, then what the file may hold.
    for (const bool withCopies : { false, true }) {
        // With 5 contacts, a bound of 3 and only the fourth without a copy, the first round marks
        // the fourth silently and the second marks the oldest, with a line. Contacts and messages
        // are each held to their own number.
        contacts.pass(
            withCopies, [&] { return contacts.kept() <= bounds.contacts; }, lessContact, contactLine, lines,
            from);
        messages.pass(
            withCopies, [&] { return messages.kept() <= bounds.messages; }, lessMessage, messageLine, lines,
            from);
    }
    const auto fits = [&] { return bytes <= bounds.fileBytes; };
    // For the size of the file both lists share one count. Entries without copies go first from
    // either list, as forgetting them brings nothing back.
    contacts.pass(false, fits, lessContact, contactLine, lines, from);
    messages.pass(false, fits, lessMessage, messageLine, lines, from);
    // A message coming back costs less than a contact.
    messages.pass(true, fits, lessMessage, messageLine, lines, from);
    contacts.pass(true, fits, lessContact, contactLine, lines, from);

    // From here `contacts` must not be used again: its positions belong to the list as it was
    // before the removal. The same holds for `messages` below.
    const QList<QUuid> goneContacts = contacts.marked();
    if (!goneContacts.isEmpty()) {
        const QSet<QUuid> gone(goneContacts.cbegin(), goneContacts.cend());
        m_contacts.removeIf([&](const QUuid &id) { return gone.contains(id); });
        for (const QUuid &id : goneContacts)
            forgetContact(id);
    }
    const QList<Message> goneMessages = messages.marked();
    if (!goneMessages.isEmpty()) {
        // One sweep with a set, instead of a forgetMessage() per entry, which would search and
        // shift the list each time.
        const QSet<Message> gone(goneMessages.cbegin(), goneMessages.cend());
        m_messages.removeIf([&](const Message &entry) { return gone.contains(entry); });
        for (const Message &entry : goneMessages) {
            m_messageCopies.remove(entry);
            m_maybeCopies.remove(entry);
            const auto of = m_messagesOf.find(entry.first);
            if (of == m_messagesOf.end())
                continue;
            of->remove(entry.second);
            // An empty set left behind would make hasMessagesOf() true for a contact without
            // deleted messages.
            if (of->isEmpty())
                m_messagesOf.erase(of);
        }
    }
    return lines;
}

// Expects the id to be off m_contacts already, or about to be.
void DeletionRecord::forgetContact(const QUuid &id)
{
    m_contactSet.remove(id);
    m_contactCopies.remove(id);
    const auto key = m_keyOf.constFind(id);
    if (key == m_keyOf.constEnd())
        return;
    const auto byKey = m_byKey.constFind(key->digest);
    // Another contact deleted later under the same key may own this entry by now; it then has to
    // stay.
    if (byKey != m_byKey.constEnd() && *byKey == id)
        m_byKey.erase(byKey);
    m_keyOf.erase(key);
}

// The set answers for an unknown message without a search of the list. As list and set hold the
// same entries, the search below finds one.
bool DeletionRecord::removeMessage(const QUuid &id, const QByteArray &digest)
{
    const auto of = m_messagesOf.constFind(id);
    if (of == m_messagesOf.constEnd() || !of->contains(digest))
        return false;
    const auto at = std::find(m_messages.cbegin(), m_messages.cend(), std::pair { id, digest });
    forgetMessage(at - m_messages.cbegin());
    return true;
}

void DeletionRecord::forgetMessage(qsizetype at)
{
    // takeAt() hands the pair over by value, so id and digest stay usable after the entry has left
    // the list.
    const auto [id, digest] = m_messages.takeAt(at);
    m_messageCopies.remove({ id, digest });
    m_maybeCopies.remove({ id, digest });
    const auto of = m_messagesOf.find(id);
    if (of == m_messagesOf.end())
        return;
    of->remove(digest);
    if (of->isEmpty())
        m_messagesOf.erase(of);
}

// Lists are written in their own order, oldest first, so that after reading them back trim() still
// forgets the oldest first. A contact without a known key appears only among the ids.
QByteArray DeletionRecord::encode() const
{
    QJsonArray contacts;
    QJsonArray keys;
    for (const QUuid &id : m_contacts) {
        contacts.append(ModelCodec::encodeUuid(id));
        const auto key = m_keyOf.constFind(id);
        if (key != m_keyOf.constEnd()) {
            keys.append(QJsonObject { { QStringLiteral("contact"), ModelCodec::encodeUuid(id) },
                { QStringLiteral("key"), QString::fromLatin1(key->digest.toBase64()) },
                { QStringLiteral("at"),
                    ModelCodec::encodeTime(QDateTime::fromSecsSinceEpoch(key->at, Qt::UTC)) } });
        }
    }
    QJsonArray messages;
    for (const auto &[id, digest] : m_messages) {
        messages.append(QJsonObject { { QStringLiteral("contact"), ModelCodec::encodeUuid(id) },
            { QStringLiteral("key"), QString::fromLatin1(digest.toBase64()) } });
    }
    // The keys beside the ids, where a record of an earlier version does not look.
    return QJsonDocument(
        QJsonObject { { QStringLiteral("contacts"), contacts }, { QStringLiteral("contactKeys"), keys },
            { QStringLiteral("messages"), messages } })
        .toJson(QJsonDocument::Compact);
}

namespace {

// A value that is not a string reads as empty text and fails on the length, as does a digest of
// another size.
std::optional<QByteArray> decodeDigest(const QJsonValue &value)
{
    const auto decoded = QByteArray::fromBase64Encoding(
        value.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 16)
        return std::nullopt;
    return decoded.decoded;
}

} // namespace

// A missing "contactKeys" is accepted, and its contacts are then added without a key. A single bad
// entry refuses the whole document. True means that it was a record, not that it held anything
// new.
bool DeletionRecord::merge(const QJsonDocument &document, QList<QUuid> *newContacts,
    QList<std::pair<QUuid, QByteArray>> *newMessages)
{
    if (!document.isObject())
        return false;
    const QJsonObject object = document.object();
    const QJsonValue contactsValue = object.value(QStringLiteral("contacts"));
    const QJsonValue messagesValue = object.value(QStringLiteral("messages"));
    const QJsonValue keysValue = object.value(QStringLiteral("contactKeys"));
    if (!contactsValue.isArray() || !messagesValue.isArray()
        || !(keysValue.isUndefined() || keysValue.isArray()))
        return false;
    // Read whole before anything is taken in.
    QList<QUuid> contacts;
    for (const QJsonValue &value : contactsValue.toArray()) {
        const QUuid id = QUuid::fromString(value.toString());
        if (id.isNull())
            return false;
        contacts.append(id);
    }
    QList<Message> messages;
    for (const QJsonValue &value : messagesValue.toArray()) {
        // An entry that is not an object becomes an empty one here, and its null id then refuses
        // the document.
        const QJsonObject entry = value.toObject();
        const QUuid id = QUuid::fromString(entry.value(QStringLiteral("contact")).toString());
        const std::optional<QByteArray> digest = decodeDigest(entry.value(QStringLiteral("key")));
        if (id.isNull() || !digest)
            return false;
        messages.append({ id, *digest });
    }
    QHash<QUuid, std::pair<QByteArray, QDateTime>> keys;
    for (const QJsonValue &value : keysValue.toArray()) {
        const QJsonObject entry = value.toObject();
        const QUuid id = QUuid::fromString(entry.value(QStringLiteral("contact")).toString());
        const std::optional<QByteArray> digest = decodeDigest(entry.value(QStringLiteral("key")));
        const QDateTime at = QDateTime::fromString(entry.value(QStringLiteral("at")).toString(), Qt::ISODate);
        if (id.isNull() || !digest || !at.isValid())
            return false;
        // If a contact has two keys in the document, the last one counts. A key whose contact is
        // not in "contacts" is never looked up.
        keys.insert(id, { *digest, at });
    }
    for (const auto &[id, digest] : std::as_const(messages)) {
        // Messages of a contact already recorded as deleted are passed over, since the contact's
        // entry covers them.
        if (!m_contactSet.contains(id) && addMessage(id, digest) && newMessages)
            newMessages->append({ id, digest });
    }
    for (const QUuid &id : std::as_const(contacts)) {
        const bool known = m_contactSet.contains(id);
        const auto key = keys.value(id);
        // addContact() also gives true when a known contact only gains its key, so `known` is
        // taken beforehand to report just the new ones. An id without a key gets an empty digest
        // and an invalid time, which addContact() takes as no key.
        if (addContact(id, key.first, key.second) && !known && newContacts)
            newContacts->append(id);
    }
    return true;
}

// The name has to be longer, so the record's own file is not counted as its copy.
bool DeletionRecord::isCopyName(const QString &fileName)
{
    return fileName.size() > FileName.size() && fileName.startsWith(FileName);
}

// A copy that can't be read, parsed or merged is skipped and the others still count. A name is
// given for each copy accepted, even if it added nothing.
QStringList DeletionRecord::joinCopies(const QString &folder, const QStringList &names, qint64 limit)
{
    QStringList joined;
    QByteArray buffer;
    for (const QString &name : names) {
        if (!isCopyName(name))
            continue;
        if (!StoreFiles::read(folder + QLatin1Char('/') + name, buffer, limit).ok())
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(buffer, &error);
        if (error.error == QJsonParseError::NoError && merge(document))
            joined.append(name);
    }
    return joined;
}
