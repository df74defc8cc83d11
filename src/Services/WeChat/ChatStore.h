#pragma once

#include "Platform/StoreFiles.h"
#include "Services/WeChat/DeletionRecord.h"
#include "Services/WeChat/WeChatModels.h"

#include <QHash>
#include <QJsonDocument>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QVarLengthArray>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

class Clock;
class ContactFileReader;

// The records of the chat store and the tables over them, without any file write: the loading
// thread builds all of it and the store takes it over whole on the main thread.
struct ChatStoreState
{
    // What the store keeps beside each contact, at the same position in m_entries as the
    // contact in m_contacts. The messages themselves stay in the contact's file until they are
    // asked for; what the list and its search need of them is kept here.
    struct Entry
    {
        // Names the contact in the lookup tables while positions change.
        quint64 serial = 0;
        // The composed stored key and the composed whitespace-normalised name.
        QString lookupKey;
        QString lookupName;
        qsizetype messageCount = 0;
        // The text of the last message in stored order, in storage of its own.
        QString lastMessage;
        // The picture path of each message that names one.
        QList<QString> images;
    };
    // The messages of one contact, held while it is in use.
    struct Conversation
    {
        QList<WeChatMessage> messages;
        // For each message, a hash of its de-duplication key (high half) and its position (low
        // half), in ascending order: eight bytes a message. Keys that share a hash are told
        // apart by the messages themselves.
        std::vector<quint64> keys;
        // The compact JSON of the first messages, each as it stands in the file; appending
        // messages keeps it, any other change to the messages shortens or clears it.
        QList<QByteArray> encoded;
        // The messages of a type this version does not know, in the file's order, each after as
        // many of `messages` as stood before it: written back in their place.
        QList<KeptMessage> keptMessages;
        // Whether each message was in the contact's file when it was last read or written; those
        // past its end were added since.
        std::vector<bool> inFile;
        // The messages differ from what the contact's file holds (a save failed, or it could
        // not be read): they stay held until a save succeeds.
        bool unsaved = false;
        // The contact's file could not be read (missing for a moment, no descriptors left, not a
        // file): its messages are not here, only those added since, and it is read again at the
        // next use. Nothing is written over it before its messages are merged in. What the
        // entry knew of the file stays counted beside the messages added.
        bool unread = false;
        // The file was there but held no record of this contact (cut short, not JSON, another
        // contact's): still unread, and moved aside if it still does when the contact is written.
        bool undecodable = false;
        // When it holds another contact's record: that record's id and name.
        QUuid otherRecord;
        QString otherName;
        QString unreadReason;
        // The fields of the contact (ContactField bits) this run changed since its file was last
        // read or written: a merge with the file keeps these and takes the others from disk.
        quint16 changedFields = 0;
        qsizetype fileCount = 0;
        QString fileLast;
        QList<QString> fileImages;

        bool hasKey(const QString &key) const;
        bool wasInFile(qsizetype position) const
        {
            return std::size_t(position) < inFile.size() && inFile[std::size_t(position)];
        }
        // Records the key of the message at position (not already recorded).
        void addKey(const QString &key, qsizetype position);
        // Records the keys of all the messages at once; gives the positions (ascending) of the
        // messages whose key an earlier message has, which are recorded too.
        QList<qsizetype> addAll();
        // Follows the removal of the messages at these positions (ascending).
        void removeAt(const QList<qsizetype> &positions);
        // Removes the messages at these positions (ascending).
        void removePositions(const QList<qsizetype> &positions);
        // Drops every message whose key an earlier one has; gives how many went.
        qsizetype dropDuplicates();
        // Appends, in order, the messages whose key none here has; gives how many. A message
        // here with the key of one there takes the members this version does not know that
        // only the one there has.
        qsizetype appendMissing(const QList<WeChatMessage> &others);
        // The position of the message with this key; none when none has it.
        std::optional<qsizetype> positionOfKey(const QString &key) const;
        // Takes in the other's kept messages (after its messages were appended here), each after
        // the message it followed there; `replace` drops the ones held before, otherwise a kept
        // message already here is not taken twice.
        void takeKept(const Conversation &other, bool replace);
        // Drops every message whose key has one of these digests (Deletions::digest); gives how
        // many went, and the digests found in `found`.
        qsizetype removeDigests(const QSet<QByteArray> &gone, QSet<QByteArray> *found = nullptr);
    };
    // What the user deleted, remembered across runs (DeletionRecord).
    using DeletionBounds = DeletionRecord::Bounds;
    using Deletions = DeletionRecord;
    // One contact file as read.
    struct LoadedFile
    {
        QString fileName;
        std::optional<ChatContact> contact; // without its messages, which are in conversation
        Conversation conversation;
        StoreFiles::Read read; // what reading it found, and why it was not read
        QString error; // why it could not be read or decoded
        qsizetype dropped = 0; // stored duplicates left out
        QString mergeKey;
    };
    // A save the loading leaves to the main thread: a contact that gained a duplicate's messages
    // (whose file then goes), or whose file held duplicates.
    struct PendingSave
    {
        quint64 serial = 0;
        QString duplicateFile; // empty for a contact that only dropped duplicates
    };

    // Reads one contact file whole; touches nothing else, so it may run on any thread.
    static LoadedFile readFile(
        const QString &dir, const QString &fileName, ContactFileReader &reader, QByteArray &buffer);
    // Reads every contact file of m_dir, merges duplicates, and builds the entries, the order
    // and the tables; the saves it needs are left in m_pendingSaves, the log lines in m_loadLog.
    void loadFolder();

    QString pathFor(const QString &fileName) const;
    // Nearly every key, name and id belongs to one contact, and nearly every file to one
    // record: the lists hold one without storage of their own.
    using Serials = QVarLengthArray<quint64, 1>;
    using RecordIds = QVarLengthArray<QUuid, 1>;

    std::optional<qsizetype> firstOf(const Serials &serials, bool unkeyedOnly) const;
    void setFileOf(const QUuid &id, const QString &fileName);
    // Whether the file of a contact other than `id` has this name.
    bool isFileOfOther(const QString &fileName, const QUuid &id) const;
    // Whether that, or the name holds a contact the user deleted (which stays as it is).
    bool isTaken(const QString &fileName, const QUuid &id) const;
    // Records that the record `other` was merged into the contact `id`: a deletion of either
    // covers both, and each remembers the messages deleted of the other.
    void joinRecords(const QUuid &id, const QUuid &other);
    // The record `id` and those merged into it.
    RecordIds recordsOf(const QUuid &id) const;
    // Drops from a conversation read from `fileName`, the record `id`'s, the messages the user
    // deleted, and notes the file as a copy of each; gives how many went.
    qsizetype leaveOutDeleted(Conversation &conversation, const QUuid &id, const QString &fileName);
    // A file holding a contact the user deleted: it stays as it is, and no other contact is
    // written under its name. Gives the line that says so.
    QString keepDeletedFile(const QString &fileName, const ChatContact &record);
    // A file of another record (another device's) of a contact the user deleted under the same
    // merge key, whose content all predates the deletion: a copy of the deleted contact. Gives
    // the deletion then.
    std::optional<DeletionRecord::Deleted> deletedCopyOf(
        const ChatContact &record, const Conversation &conversation, const QString &mergeKey) const;
    // Such a file stays as it is; gives the line that says so and how to bring it back.
    QString keepCopyOfDeleted(const QString &fileName, const ChatContact &record, const QUuid &deleted);
    // Keeps the record of deletions within its bounds; gives the lines to log, and adds to `from`
    // the files that what it forgot comes back from.
    QStringList trimDeletions(QStringList *from = nullptr);
    // Notes the files that hold the records of entries taken in from another writer's record of
    // deletions, as the start notes them.
    void noteCopiesOfMerged(
        const QList<QUuid> &contacts, const QList<std::pair<QUuid, QByteArray>> &messages);
    // Takes the ".corrupt" files of the folder (names) that were moved aside from the files of
    // the contacts (read from fileNames, at the same positions) as theirs, and logs each.
    void findSetAside(QStringList names, const QList<QString> &fileNames);
    void sortContacts();
    void reindex();
    void indexEntry(qsizetype index);
    void unindexEntry(qsizetype index);
    // Brings the entry's count, last message and pictures to the conversation.
    void summarize(Entry &entry, const Conversation &conversation);

    QString m_dir;
    // Without their messages.
    QList<ChatContact> m_contacts;
    QList<Entry> m_entries;
    // Whether m_contacts is in the order sortContacts() gives (settings and message deletions
    // change lastUpdated without re-sorting).
    bool m_sorted = true;
    quint64 m_nextSerial = 0;
    // Lookup by stored key, by whitespace-normalised name (both composed) and by id, to the
    // serials of the contacts that have them; and each serial's position in m_contacts.
    QHash<QString, Serials> m_byKey;
    QHash<QString, Serials> m_byName;
    QHash<QUuid, Serials> m_byId;
    QHash<quint64, qsizetype> m_position;
    // The file each contact was last read from or written to, by contact id, and the reverse.
    QHash<QUuid, QString> m_fileOf;
    QHash<QString, RecordIds> m_idsOfFile;
    // Files that could not be decoded; they are kept aside, never overwritten or removed.
    QSet<QString> m_undecodable;
    // Files holding a contact under a name this store never gives it (a backup copy, a sync
    // tool's conflict copy, a file renamed by hand): their messages are merged, and they stay.
    QSet<QString> m_foreign;
    // Those files, by the id of the contact they were merged into: its deletion names them.
    struct Copy
    {
        QString fileName;
        QUuid record; // the id the file holds
    };
    QHash<QUuid, QList<Copy>> m_copiesOf;
    // By contact id, the other records whose files were merged into it.
    QHash<QUuid, RecordIds> m_mergedIds;
    // Files holding a contact the user deleted: never written over nor removed.
    QSet<QString> m_deletedFiles;
    // By contact id, the ".corrupt" files its undecodable files were moved aside as, oldest
    // first (setAsideFile()).
    QHash<QUuid, QStringList> m_setAside;
    Deletions m_deletions;
    DeletionBounds m_bounds;
    // The loading changed the record of deletions, which the main thread then writes.
    bool m_deletionsChanged = false;
    // Each file as this store last read or wrote it, by file name. A file without a stamp, or
    // whose stamp no longer matches, is read before anything is written over it, and is never
    // removed: it is another writer's (or it could not be read).
    QHash<QString, FileStamp> m_stamps;
    // How many messages of all contacts name each picture path.
    QHash<QString, qsizetype> m_imageRefs;
    // The conversations held, by serial (node-based: references stay while others come and
    // go), and their serials from the least recently used.
    std::unordered_map<quint64, Conversation> m_held;
    QList<quint64> m_recent;
    QStringList m_loadLog;
    QList<PendingSave> m_pendingSaves;
};

// Every conversation the reply assistant has seen, one JSON file per contact in the folder
// "chats" of the data folder. Used on the main thread only; every write runs there,
// synchronously. Views listen to contactsChanged().
//
// contacts() holds every contact without its messages: at start only what the contact list
// shows and searches is kept of them (their count and last text), and a contact's messages are
// read from its file when they are asked for; the few contacts used last stay held.
//
// The files can be read on a thread of their own (Loading::inBackground): contacts() is then
// empty until they are all read and the store is built, when contactsChanged() tells the
// views; the main thread only takes the finished store over. Every other operation first waits
// for the reading, so nothing is looked up, added or written against a partial list. With
// Loading::onceReleased the reading thread starts only at releaseLoading(), or at the first
// operation that needs the store, whichever comes first: a store never needed starts none.
class ChatStore : public QObject, private ChatStoreState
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

    enum class Loading { now, inBackground, onceReleased };

    // Far beyond any real conversation's file; a larger one is passed over at start and kept.
    static constexpr qint64 ContactFileSizeLimit = StoreFiles::SizeLimit;

    // root is the data folder; the contact files live in root + "/chats", created here.
    using DeletionBounds = ChatStoreState::DeletionBounds;

    explicit ChatStore(const QString &root, Clock &clock, StoreFiles &files, QObject *parent = nullptr);
    ChatStore(const QString &root, Clock &clock, StoreFiles &files, Loading loading,
        const DeletionBounds &bounds = {}, QObject *parent = nullptr);
    explicit ChatStore(const QString &root, QObject *parent = nullptr);
    ~ChatStore() override;

    // Newest lastUpdated first, each without its messages (messages() gives them); empty while
    // the files are still being read in the background.
    const QList<ChatContact> &contacts() const { return m_contacts; }
    QString storageDir() const { return m_dir; }
    bool isLoaded() const { return !m_pending.valid() && !m_startReading; }
    // Blocks until every contact file has been read and contacts() holds them.
    void waitUntilLoaded();
    // Lets the reading of a store made with Loading::onceReleased start; nothing otherwise.
    void releaseLoading();

    void addMessages(
        const QList<WeChatMessage> &messages, const QString &name, const ContactFields &fields = {});
    // The stored contact with this contact's id: its messages in stored order (read from its
    // file when they are not held), their number, and the text of the last one; none, 0 and
    // empty when there is no such contact.
    QList<WeChatMessage> messages(const ChatContact &contact) const;
    qsizetype messageCount(const ChatContact &contact) const;
    QString lastMessage(const ChatContact &contact) const;
    // How many contacts' messages stay held after use.
    static constexpr qsizetype HeldContacts = 8;

    // The found contact's messages in capture order; empty when none is found.
    QList<WeChatMessage> getMessages(
        const QString &name, const std::optional<QString> &conversationKey = std::nullopt) const;
    // Found by name alone.
    ChatSettings getSettings(const QString &name) const;
    ChatSettings getSettings(const QString &conversationKey, const QString &fallbackName) const;
    void updateSettings(
        const QString &conversationKey, const QString &fallbackName, const ChatSettings &settings);
    void deleteContact(const ChatContact &contact);
    // Deletes every given contact as one change: one pass over the store, one contactsChanged().
    void deleteContacts(const QList<ChatContact> &contacts);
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

    // Whether the contact's messages could not be read from its file (missing for a moment, no
    // descriptors left, cut short by another writer): they are unknown, not none, and are read
    // again when next asked for.
    bool messagesUnreadable(const ChatContact &contact) const;
    // The name of the ".corrupt" file that the contact's undecodable file was moved aside as (the
    // latest, when there are several), found at start beside its file or moved aside this run;
    // empty when there is none, or no longer.
    QString setAsideFile(const ChatContact &contact) const;
    // The files of deleted contacts are removed on a thread of their own, so that the window
    // does not wait for the disk; this blocks until every removal asked for so far is done.
    void waitForFileRemovals();

    // The contacts whose last save failed (their changes live in memory only), in list order;
    // they are saved again at the next save and at quit.
    QStringList unsavedContacts() const;
    // At quit: saves the contacts whose last save failed once more, and logs those it still
    // cannot save.
    void saveAtQuit();
    // The copies on disk that deletions come back from at the next start, when the last deletion
    // had to forget some to keep the record of deletions within its file; empty otherwise.
    QStringList forgottenDeletions() const { return m_forgotten; }

Q_SIGNALS:
    void contactsChanged();
    void forgottenDeletionsChanged();
    // unsavedContacts() changed.
    void unsavedChanged();

private:
    enum class SaveMode { normal, atQuit };
    void ensureLoaded() const;
    // Takes over a store built by loadFolder() and does the saves it left.
    void takeLoaded(ChatStoreState loaded);
    // The messages of the contact at index, read from its file when they are not held.
    Conversation &conversation(qsizetype index);
    // Reads the file of an unread conversation and merges what this run added into it; it
    // stays unread when the file still cannot be read.
    void readInto(qsizetype index, Conversation &held);
    // A file at the contact's path that this store did not leave as it is: takes what it holds
    // into the contact before the contact is written there. `refused` when it must not be
    // written over (it cannot be read, or could not be moved aside), `nameTaken` when it holds a
    // contact the user deleted, which stays: the contact is written under another name.
    enum class TakeIn { done, refused, nameTaken };
    TakeIn takeIn(qsizetype index, Conversation &held, const QString &fileName);
    // Moves a file that must not be written over aside as "<name>.corrupt", and says so; `holds`
    // names the record it holds when it decodes. Gives the new name; empty (and why in `error`)
    // when it could not be moved.
    QString moveAside(const QString &fileName, const std::optional<ChatContact> &holds, QString *error);
    // Whether the file, undecodable when it was read, still is (or cannot be read now): it is read
    // again, and one that decodes now is no longer taken as undecodable.
    bool stillUndecodable(const QString &fileName);
    // Logs what trimming the record of deletions says, and writes the record; gives the files
    // that what it forgot comes back from.
    QStringList deletionsChanged();
    // What a deletion had to forget, for forgottenDeletions().
    void noteForgotten(const QStringList &from);
    // Lets go of the conversations used least recently, beyond HeldContacts, that are saved.
    void releaseConversations();
    std::optional<qsizetype> indexOfId(const QUuid &id) const;
    bool save(qsizetype index, SaveMode mode = SaveMode::normal);
    // Saves the other contacts whose last save failed.
    void saveUnsaved(SaveMode mode);
    void noteSaveFailed(quint64 serial, const QString &fileName, const QString &line,
        FailureLog::Kind kind = FailureLog::Kind::failure);
    void noteSaved(quint64 serial);
    // Puts the changed contact at index where a stable sort by lastUpdated puts it.
    void resort(qsizetype index);
    // After the lastUpdated of the contact at index changed without a re-sort.
    void noteChangedTime(qsizetype index);
    // A contact file to remove: planned on the main thread, carried out on any.
    struct FileRemoval
    {
        QString fileName;
        QString path;
        std::optional<FileStamp> known; // as this store last read or wrote it
        bool older = false;
    };
    // Removes a contact file this store read or wrote, as it left it; a file that could not be
    // decoded is moved aside instead, and any other file stays, except a contact's `older` file
    // (its name-named one), which goes when it is a regular file. A file under a name this store
    // does not give (m_foreign) always stays.
    void removeContactFile(const QString &fileName, bool older = false);
    // The removal removeContactFile() carries out; none when there is nothing to remove.
    std::optional<FileRemoval> planRemoval(const QString &fileName, bool older);
    // Removes the file when it is still as planned; gives the lines to log.
    static QStringList carryOut(StoreFiles &files, const FileRemoval &removal);
    void deleteImageFilesIfUnreferenced(const QList<QString> &paths);
    // Of these picture paths, those no message names any more.
    QList<QString> unreferencedImages(const QList<QString> &paths) const;
    // Removes the pictures that exist inside the images folder; gives the lines to log.
    static QStringList removeImages(
        StoreFiles &files, const QList<QString> &paths, const QString &imagesFolder);
    QString imagesFolder() const;
    // Carries out the removals on a thread of their own, after those started before.
    void startRemovals(QList<FileRemoval> removals, QList<QString> images);
    // Logs what finished removals say; with `wait`, waits for them all first.
    void collectRemovals(bool wait);
    // Whether a removal still to be carried out names this file.
    bool isBeingRemoved(const QString &fileName);
    // The file name the contact is saved under: its own name, or, when another contact's file
    // already has that name ("Team A/B" and "Team A_B"), a name derived from its own key or name.
    QString fileFor(const ChatContact &contact) const;

    Clock &m_clock;
    StoreFiles &m_files;
    FailureLog m_failures;
    // Where m_deletions is kept.
    StoreFile m_deletionsFile;
    // Reads the deletions file, before the contact files are read.
    Deletions readDeletions();
    void saveDeletions();
    // The removals started and not yet collected, in order, with the file names each removes.
    struct RemovalBatch
    {
        std::shared_future<QStringList> done;
        QSet<QString> fileNames;
    };
    QList<RemovalBatch> m_removals;
    // The contacts whose last save failed, by serial, with the line that said why.
    QHash<quint64, QString> m_unsaved;
    bool m_savingUnsaved = false;
    QStringList m_forgotten;
    // The store being built in the background, and, until released, what starts its reading.
    std::future<ChatStoreState> m_pending;
    std::function<void()> m_startReading;
};
