#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonDocument>
#include <QList>
#include <QSet>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <limits>
#include <optional>
#include <utility>

// What the user deleted from the chat store, remembered across runs in the folder's file
// ".deleted" (a name no version reads as a contact), so that no copy of a contact's file (a
// backup, a sync tool's conflict copy, a file renamed by hand, another device's record of the
// same chat) and no other writer brings it back: the ids of deleted contacts with a digest of
// their merge key and the time of the deletion, and, by contact, digests of the de-duplication
// keys of deleted messages; never their text. Bounded by what its file may hold: what no file
// still holds is forgotten first, then the oldest.
class DeletionRecord
{
public:
    // How much the record keeps. The file bound is the one its reader applies: the record is
    // never written over it.
    struct Bounds
    {
        qsizetype contacts = std::numeric_limits<qsizetype>::max();
        qsizetype messages = std::numeric_limits<qsizetype>::max();
        // Far beyond what the program writes for a few thousand deletions; a larger file is not
        // its own, and is left as it is rather than read on the window's thread.
        qint64 fileBytes = qint64(1) << 20;
    };
    // A deleted contact found by its merge key.
    struct Deleted
    {
        QUuid id;
        QDateTime at;
    };
    // Whether a file of the folder may be a copy of the record (a sync tool's conflict copy, a
    // backup): its name starts with the record's.
    static bool isCopyName(const QString &fileName);
    static inline const QString FileName = QStringLiteral(".deleted");

    static QByteArray digest(const QString &dedupKey);
    bool hasContact(const QUuid &id) const { return m_contactSet.contains(id); }
    // The contact deleted last under this merge key (digest()), when the record knows its key.
    std::optional<Deleted> deletedUnder(const QByteArray &keyDigest) const;
    QSet<QByteArray> messagesOf(const QUuid &id) const { return m_messagesOf.value(id); }
    bool hasMessagesOf(const QUuid &id) const { return m_messagesOf.contains(id); }
    // Each gives whether anything changed. `keyDigest` and `at` say under which merge key and
    // when a contact was deleted (a record of another version may lack them).
    bool addContact(const QUuid &id, const QByteArray &keyDigest = {}, const QDateTime &at = {});
    bool addMessage(const QUuid &id, const QByteArray &digest);
    bool removeMessage(const QUuid &id, const QByteArray &digest);
    // A file that still holds the deleted record `id`, or a deleted message of it: only entries
    // with such a copy on disk need to be kept. Found again at every start.
    void noteCopy(const QUuid &id, const QString &fileName);
    void noteMessageCopy(const QUuid &id, const QByteArray &digest, const QString &fileName);
    // A file of the record `id` that may hold the deleted message, not read to know: it is read
    // only when the entry would have to be forgotten (trim's `holds`).
    void noteMaybeMessageCopy(const QUuid &id, const QByteArray &digest, const QString &fileName);
    // The record `id` was written to this file, without the messages deleted of it.
    void noteRewritten(const QUuid &id, const QString &fileName);
    // Forgets what lies beyond the bounds: first the entries no file still holds (`exists` tells
    // whether a copy is still there, `holds` whether a file not read yet holds the message),
    // oldest first, then the oldest of the others. Gives a line for each of those, naming the
    // files it comes back from, and adds those files to `from`.
    using Holds = std::function<bool(const QString &fileName, const QUuid &id, const QByteArray &digest)>;
    QStringList trim(const Bounds &bounds, const std::function<bool(const QString &)> &exists,
        const Holds &holds = {}, QStringList *from = nullptr);
    qsizetype size() const { return m_contacts.size() + m_messages.size(); }
    QByteArray encode() const;
    // Takes in what a deletions file holds; false (and nothing taken) when it is not one. The
    // entries new to this record go to `newContacts` and `newMessages`.
    bool merge(const QJsonDocument &document, QList<QUuid> *newContacts = nullptr,
        QList<std::pair<QUuid, QByteArray>> *newMessages = nullptr);
    // Takes in every copy of the record among these names of the folder that decodes as one,
    // each read like the record itself (a regular file within `limit`); gives the names taken
    // in. The copies stay as they are.
    QStringList joinCopies(const QString &folder, const QStringList &names, qint64 limit);

private:
    using Message = std::pair<QUuid, QByteArray>;
    void forgetMessage(qsizetype at);
    // Drops the tables' entries of a contact taken off m_contacts.
    void forgetContact(const QUuid &id);
    // The bytes an entry takes in the encoding.
    qsizetype contactBytes(const QUuid &id) const;
    static qsizetype messageBytes();
    QList<QUuid> m_contacts; // oldest first
    QList<Message> m_messages; // oldest first
    QSet<QUuid> m_contactSet;
    // By contact: the digest of its merge key and when it was deleted.
    struct Key
    {
        QByteArray digest;
        qint64 at = 0; // seconds since the epoch, UTC
    };
    QHash<QUuid, Key> m_keyOf;
    QHash<QByteArray, QUuid> m_byKey;
    QHash<QUuid, QSet<QByteArray>> m_messagesOf;
    QHash<QUuid, QStringList> m_contactCopies;
    QHash<Message, QStringList> m_messageCopies;
    QHash<Message, QStringList> m_maybeCopies;
};
