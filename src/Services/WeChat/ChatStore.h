#pragma once

#include "Services/WeChat/WeChatModels.h"

#include <QHash>
#include <QObject>
#include <QSet>

#include <future>
#include <optional>
#include <vector>

class Clock;
class ContactFileReader;
class StoreFiles;

// Every conversation the reply assistant has seen, one JSON file per contact in the folder
// "chats" of the data folder. Used on the main thread only; every write runs there,
// synchronously. Views listen to contactsChanged().
//
// The files can be read on a thread of their own (Loading::inBackground): contacts() is then
// empty until they are all read, when contactsChanged() tells the views. Every other operation
// first waits for the reading, so nothing is looked up, added or written against a partial list.
class ChatStore : public QObject
{
    Q_OBJECT

public:
    // The contact fields that addMessages() may set besides the messages; an absent field is
    // "not given".
    struct ContactFields
    {
        std::optional<QString> conversationKey;
        std::optional<QString> displaySubtitle;
        std::optional<QString> source;
        std::optional<QString> targetItemID;
        std::optional<QList<ConversationItem>> contextItems;
        std::optional<QString> appName;
        std::optional<QString> appBundleID;
        std::optional<QString> myIdentity;
        std::optional<QByteArray> myAvatarData;
        std::optional<QByteArray> otherAvatarData;
    };

    enum class Loading { now, inBackground };

    // Far beyond any real conversation's file; a larger one is passed over at start and kept.
    static constexpr qint64 ContactFileSizeLimit = qint64(128) * 1024 * 1024;

    // root is the data folder; the contact files live in root + "/chats", created here.
    explicit ChatStore(const QString &root, Clock &clock, StoreFiles &files, QObject *parent = nullptr);
    ChatStore(const QString &root, Clock &clock, StoreFiles &files, Loading loading, QObject *parent = nullptr);
    explicit ChatStore(const QString &root, QObject *parent = nullptr);
    ~ChatStore() override;

    // The one store of the application, on the data folder; starts reading every contact file
    // in the background on first use.
    static ChatStore &shared();

    // Newest lastUpdated first; empty while the files are still being read in the background.
    const QList<ChatContact> &contacts() const { return m_contacts; }
    QString storageDir() const { return m_dir; }
    bool isLoaded() const { return !m_pending.valid(); }
    // Blocks until every contact file has been read and contacts() holds them.
    void waitUntilLoaded();

    void addMessages(
        const QList<WeChatMessage> &messages, const QString &name, const ContactFields &fields = {});
    // The found contact's messages in capture order; empty when none is found.
    QList<WeChatMessage> getMessages(
        const QString &name, const std::optional<QString> &conversationKey = std::nullopt) const;
    // Found by name alone.
    ChatSettings getSettings(const QString &name) const;
    ChatSettings getSettings(const QString &conversationKey, const QString &fallbackName) const;
    void updateSettings(
        const QString &conversationKey, const QString &fallbackName, const ChatSettings &settings);
    void deleteContact(const ChatContact &contact);
    void deleteMessage(const QUuid &messageId, const QString &conversationKey, const QString &fallbackName);
    std::optional<qsizetype> findContactIndex(
        const QString &name, const std::optional<QString> &conversationKey) const;

    static QList<WeChatMessage> sortedMessages(QList<WeChatMessage> messages);

    // The rules below are the store's own; they are public so they can be checked directly.
    static QString dedupKey(const WeChatMessage &message);
    static QString normalized(const QString &text);
    static QString normalizedConversationKey(const std::optional<QString> &key, const QString &fallbackName,
        const std::optional<QString> &appBundleID);
    static QString storageFilename(const ChatContact &contact);
    // The file name an older version gave a contact: its name alone.
    static QString legacyFilename(const QString &name);
    static QList<ConversationItem> mergeContextItems(
        const QList<ConversationItem> &existing, const QList<ConversationItem> &incoming);

Q_SIGNALS:
    void contactsChanged();

private:
    // What the store keeps beside each contact, at the same position in m_entries as the
    // contact in m_contacts.
    struct Entry
    {
        // Names the contact in the lookup tables while positions change.
        quint64 serial = 0;
        // The composed stored key and the composed whitespace-normalised name.
        QString lookupKey;
        QString lookupName;
        // For each message, a hash of its de-duplication key (high half) and its position (low
        // half), in ascending order: eight bytes a message. Keys that share a hash are told
        // apart by the messages themselves.
        std::vector<quint64> keys;
        // The compact JSON of the first messages, each as it stands in the file; appending
        // messages keeps it, any other change to the messages shortens or clears it.
        QList<QByteArray> encoded;

        bool hasKey(const QString &key, const QList<WeChatMessage> &messages) const;
        // Records the key of the message at position (not already recorded).
        void addKey(const QString &key, qsizetype position);
        // Records the keys of all the messages at once; gives the positions (ascending) of the
        // messages whose key an earlier message has, which are recorded too.
        QList<qsizetype> addAll(const QList<WeChatMessage> &messages);
        // Follows the removal of the messages at these positions (ascending).
        void removeAt(const QList<qsizetype> &positions);
    };
    // One contact file as read at start.
    struct LoadedFile
    {
        QString fileName;
        std::optional<ChatContact> contact;
        QString error; // why it could not be read or decoded
        bool oversized = false; // over ContactFileSizeLimit: not read at all
        qsizetype dropped = 0; // stored duplicates left out
        QString mergeKey;
        Entry entry;
    };

    void ensureLoaded() const;
    // Reads and decodes every contact file of the folder; touches nothing else, so it may run on
    // any thread.
    static QList<LoadedFile> readFolder(const QString &dir);
    // buffer holds the bytes of one file after another, so its storage is made once.
    static LoadedFile readFile(
        const QString &dir, const QString &fileName, ContactFileReader &reader, QByteArray &buffer);
    void applyLoaded(QList<LoadedFile> files);
    bool save(qsizetype index);
    // Puts the changed contact at index where a stable sort by lastUpdated puts it.
    void resort(qsizetype index);
    // After the lastUpdated of the contact at index changed without a re-sort.
    void noteChangedTime(qsizetype index);
    void sortContacts();
    void reindex();
    void indexEntry(qsizetype index);
    void unindexEntry(qsizetype index);
    std::optional<qsizetype> firstOf(const QList<quint64> &serials, bool unkeyedOnly) const;
    void setFileOf(const QUuid &id, const QString &fileName);
    // Removes a contact file; a file that could not be decoded at start is moved aside instead.
    void removeContactFile(const QString &path);
    void deleteImageFilesIfUnreferenced(const QList<QString> &paths);
    QString pathFor(const QString &fileName) const;
    // The file name the contact is saved under: its own name, or, when another contact's file
    // already has that name ("Team A/B" and "Team A_B"), a name derived from its own key or name.
    QString fileFor(const ChatContact &contact) const;
    // Whether the file of a contact other than `id` has this name.
    bool isFileOfOther(const QString &fileName, const QUuid &id) const;

    QString m_dir;
    Clock &m_clock;
    StoreFiles &m_files;
    QList<ChatContact> m_contacts;
    QList<Entry> m_entries;
    // Whether m_contacts is in the order sortContacts() gives (settings and message deletions
    // change lastUpdated without re-sorting).
    bool m_sorted = true;
    quint64 m_nextSerial = 0;
    // Lookup by stored key and by whitespace-normalised name (both composed), to the serials of
    // the contacts that have them; and each serial's position in m_contacts.
    QHash<QString, QList<quint64>> m_byKey;
    QHash<QString, QList<quint64>> m_byName;
    QHash<quint64, qsizetype> m_position;
    // The contact files being read in the background.
    std::future<QList<LoadedFile>> m_pending;
    // The file each contact was last read from or written to, by contact id, and the reverse.
    QHash<QUuid, QString> m_fileOf;
    QHash<QString, QList<QUuid>> m_idsOfFile;
    // Files found at start that could not be read or decoded; they are kept aside, never
    // overwritten or removed.
    QSet<QString> m_undecodable;
    // Files over the size bound: never read, written over, moved or removed.
    QSet<QString> m_oversized;
};
