#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include "Platform/StoreFiles.h"

#include <optional>

class Clock;
class StoreFiles;

// The knowledge prompts of one chat application: how to read a screenshot of it and from whose
// point of view to reply in it.
struct ChatAppTemplate
{
    QString storageKey;
    QString bundleID;
    QString displayName;
    QString understandingPrompt;
    QString replyPrompt;
    // The Unix epoch for a built-in template.
    QDateTime updatedAt;
    bool isCustom = false;

    bool operator==(const ChatAppTemplate &other) const = default;

    QJsonObject toJson() const;
    static std::optional<ChatAppTemplate> fromJson(const QJsonValue &json, QString *error = nullptr);
};

// Resolves the template of a chat application and keeps the user's own templates in
// "chat_app_templates.json" in the data folder. Used on the main thread.
class ChatAppTemplateStore : public QObject
{
    Q_OBJECT

public:
    // root is the data folder, created here when missing.
    explicit ChatAppTemplateStore(
        const QString &root, Clock &clock, StoreFiles &files, QObject *parent = nullptr);
    explicit ChatAppTemplateStore(const QString &root, QObject *parent = nullptr);

    const QMap<QString, ChatAppTemplate> &customTemplates() const { return m_custom; }
    QString filePath() const { return m_path; }

    static QString storageKey(const QString &bundleID, const QString &displayName);
    // The template to use for an application: the user's own under its key, else the user's own
    // saved under its name, else the built-in one. Never fails.
    ChatAppTemplate templateFor(const QString &bundleID, const QString &displayName) const;
    void updateTemplate(const QString &bundleID, const QString &displayName,
        const QString &understandingPrompt, const QString &replyPrompt);
    void resetTemplate(const QString &bundleID, const QString &displayName);
    bool isCustomized(const QString &bundleID, const QString &displayName) const;

    static ChatAppTemplate builtInTemplate(
        const QString &bundleID, const QString &displayName, const QString &key);

    // At quit: writes the templates once more when the last write failed, and logs what is
    // still unsaved.
    void saveAtQuit();

Q_SIGNALS:
    void customTemplatesChanged();

private:
    void load();
    void save();
    QByteArray encode() const;
    // Takes in the templates of the file as another writer left it; false when it holds none.
    bool merge(const QJsonDocument &onDisk);

    QString m_path;
    Clock &m_clock;
    StoreFile m_file;
    QMap<QString, ChatAppTemplate> m_custom;
    // Keys saved or reset since the file was last written: where the file differs from memory,
    // these are this run's changes and the others the file's.
    QSet<QString> m_changedKeys;
};
