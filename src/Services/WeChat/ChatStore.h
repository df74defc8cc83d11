#pragma once

#include "Services/WeChat/WeChatModels.h"

#include <QHash>
#include <QObject>
#include <QSet>

#include <optional>

class Clock;
class StoreFiles;

// Every conversation the reply assistant has seen, one JSON file per contact in the folder
// "chats" of the data folder. Used on the main thread only; every file operation runs there,
// synchronously. Views listen to contactsChanged().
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

    // root is the data folder; the contact files live in root + "/chats", created here.
    explicit ChatStore(const QString &root, Clock &clock, StoreFiles &files, QObject *parent = nullptr);
    explicit ChatStore(const QString &root, QObject *parent = nullptr);
    ~ChatStore() override;

    // The one store of the application, on the data folder; loads every contact file on first use.
    static ChatStore &shared();

    // Newest lastUpdated first.
    const QList<ChatContact> &contacts() const { return m_contacts; }
    QString storageDir() const { return m_dir; }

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
    void loadAll();
    bool save(const ChatContact &contact);
    void sortContacts();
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
    // The file each contact was last read from or written to, by contact id.
    QHash<QUuid, QString> m_fileOf;
    // Files found at start that could not be read or decoded; they are kept aside, never
    // overwritten or removed.
    QSet<QString> m_undecodable;
};
