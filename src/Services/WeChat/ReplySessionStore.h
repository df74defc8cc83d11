#pragma once

#include "Platform/StoreFiles.h"
#include "Services/WeChat/ReplySession.h"

#include <QHash>
#include <QObject>
#include <QSet>

#include <optional>

// The reply history, newest first, at most 300 sessions, in "reply_sessions.json" of the data
// folder, and the history cache (that file plus the captured screenshots). Used on the main
// thread; views listen to sessionsChanged().
class ReplySessionStore : public QObject
{
    Q_OBJECT

public:
    static constexpr qsizetype kMaxSessions = 300;

    struct HistoryCacheInfo
    {
        qint64 bytes = 0;
    };

    // The fields update() may change; an absent field is left as it is.
    struct SessionUpdate
    {
        std::optional<QString> contactName;
        std::optional<QString> conversationKey;
        std::optional<QString> displaySubtitle;
        std::optional<QString> targetItemID;
        std::optional<QList<ConversationItem>> contextItems;
        std::optional<QString> visionSummary;
        std::optional<QString> reply;
    };

    // root is the data folder: the history file and the screenshot folders live below it. The
    // history file is read, and written, within sizeLimit bytes.
    explicit ReplySessionStore(const QString &root, StoreFiles &files, QObject *parent = nullptr,
        qint64 sizeLimit = StoreFiles::SizeLimit);
    explicit ReplySessionStore(const QString &root, QObject *parent = nullptr);

    const QList<ReplySession> &sessions() const { return m_sessions; }
    QString storagePath() const { return m_path; }

    void add(const ReplySession &session);
    void update(const QUuid &id, const SessionUpdate &changes);
    void remove(const QUuid &id);
    // By name: blanks around it and letter case do not count.
    QList<ReplySession> sessions(const QString &contactName) const;
    // By exact key; by name only when the key is empty.
    QList<ReplySession> sessions(const QString &conversationKey, const QString &fallbackName) const;
    // How many sessions the lookup above finds, without copying them.
    qsizetype sessionCount(const QString &conversationKey, const QString &fallbackName) const;

    // A JPEG (quality 0.7) of the image reduced to fit maxDim, never enlarged; none when the
    // bytes are no image.
    static std::optional<QByteArray> makeThumbnail(const QByteArray &imageData, qreal maxDim);

    HistoryCacheInfo historyCacheInfo() const;
    // Empties the history and deletes the history cache; false when any deletion failed.
    bool clearHistoryCache();

    // At quit: writes the history once more when the last write failed, and logs what is
    // still unsaved.
    void saveAtQuit();

Q_SIGNALS:
    void sessionsChanged();

private:
    void load();
    void save();
    QByteArray encode() const;
    // Takes in the sessions of the file as another writer left it; false when it holds none.
    bool merge(const QJsonDocument &onDisk);
    // Leaves out of the history what keeps its file over `limit` bytes: the context items of the
    // largest sessions first (a copy of the page, which the contact holds as well), then the
    // oldest sessions.
    void fit(qint64 limit);
    qint64 totalHistoryCacheBytes() const;
    QStringList legacyReplyScreenshotFiles() const;
    static QStringList collectFiles(const QString &folder);
    static qint64 fileSize(const QString &path);
    bool deleteFileIfExists(const QString &path);

    QString m_root;
    QString m_path;
    StoreFiles &m_files;
    StoreFile m_file;
    QList<ReplySession> m_sessions;
    // Sessions added, changed or removed since the file was last written: where the file
    // differs from memory, these are this run's changes and the others the file's.
    QSet<QUuid> m_changedIds;
    // Positions in m_sessions by conversation key and by name key, built on first use after a
    // change, so that a list of contacts does not walk every session for every row.
    struct Index
    {
        QHash<QString, QList<qsizetype>> byKey;
        QHash<QString, QList<qsizetype>> byName;
    };
    const Index &index() const;
    mutable std::optional<Index> m_index;
};
