#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonDocument>
#include <QList>
#include <QSet>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <utility>

// What the user deleted from the chat store, remembered across runs in the folder's file
// ".deleted" (a name no version reads as a contact), so that no copy of a contact's file (a
// backup, a sync tool's conflict copy, a file renamed by hand) and no other writer brings it
// back: the ids of deleted contacts and, by contact, digests of the de-duplication keys of
// deleted messages, never their text. Bounded: what no file still holds is forgotten first, then
// the oldest.
class DeletionRecord
{
public:
    // How much the record keeps.
    struct Bounds
    {
        qsizetype contacts = 1024;
        qsizetype messages = 4096;
        // At the bounds above the program writes about 0.4 MB; a larger file is not its own, and
        // is left as it is rather than read on the window's thread.
        qint64 fileBytes = qint64(1) << 20;
    };

    static QByteArray digest(const QString &dedupKey);
    bool hasContact(const QUuid &id) const { return m_contactSet.contains(id); }
    QSet<QByteArray> messagesOf(const QUuid &id) const { return m_messagesOf.value(id); }
    bool hasMessagesOf(const QUuid &id) const { return m_messagesOf.contains(id); }
    // Each gives whether anything changed.
    bool addContact(const QUuid &id);
    bool addMessage(const QUuid &id, const QByteArray &digest);
    bool removeMessage(const QUuid &id, const QByteArray &digest);
    // A file that still holds the deleted record `id`, or a deleted message of it: only entries
    // with such a copy on disk need to be kept. Found again at every start.
    void noteCopy(const QUuid &id, const QString &fileName);
    void noteMessageCopy(const QUuid &id, const QByteArray &digest, const QString &fileName);
    // The record `id` was written to this file, without the messages deleted of it.
    void noteRewritten(const QUuid &id, const QString &fileName);
    // Forgets what lies beyond the bounds: first the entries no file still holds (`exists` tells
    // whether a copy is still there), oldest first, then the oldest of the others. Gives a line
    // for each of those, naming the files it comes back from.
    QStringList trim(const Bounds &bounds, const std::function<bool(const QString &)> &exists);
    qsizetype size() const { return m_contacts.size() + m_messages.size(); }
    QByteArray encode() const;
    // Takes in what a deletions file holds; false (and nothing taken) when it is not one.
    bool merge(const QJsonDocument &document);

private:
    void forgetMessage(qsizetype at);
    QList<QUuid> m_contacts; // oldest first
    QList<std::pair<QUuid, QByteArray>> m_messages; // oldest first
    QSet<QUuid> m_contactSet;
    QHash<QUuid, QSet<QByteArray>> m_messagesOf;
    QHash<QUuid, QStringList> m_contactCopies;
    QHash<std::pair<QUuid, QByteArray>, QStringList> m_messageCopies;
};
