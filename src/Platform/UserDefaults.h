#pragma once

#include "StoreFiles.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QMutex>
#include <QSet>
#include <QString>

#include <optional>

class Clock;

// The user's settings as typed values (text, flag, number, list, object) by key.
class UserDefaults
{
public:
    virtual ~UserDefaults() = default;

    // Undefined when nothing is stored under the key.
    virtual QJsonValue value(const QString &key) const = 0;
    virtual void setValue(const QString &key, const QJsonValue &value) = 0;
    virtual void remove(const QString &key) = 0;
    virtual QJsonObject snapshot() const = 0;

    bool contains(const QString &key) const { return !value(key).isUndefined(); }
    // At quit: writes once more what could not be written before, and logs what stays unsaved.
    virtual void saveAtQuit() { }
    // The stored text; nothing when the value is absent or not text.
    std::optional<QString> string(const QString &key) const;
    // The stored flag; nothing when the value is absent or not a flag.
    std::optional<bool> boolean(const QString &key) const;

    // While one is open, changes reach storage together when the outermost closes: a start-up
    // that writes every setting back stores them once, not once each.
    class Batch
    {
    public:
        explicit Batch(UserDefaults &defaults)
            : m_defaults(defaults)
        {
            m_defaults.beginBatch();
        }
        ~Batch() { m_defaults.endBatch(); }
        Q_DISABLE_COPY_MOVE(Batch)

    private:
        UserDefaults &m_defaults;
    };

    // While one is open, what is written is what start-up assumes (a value when absent, a value
    // read and written back, a carried-over key), not a change the user made: it is kept with
    // the settings, but it never replaces a file that could not be read or decoded, a file read
    // later keeps its own values for those keys, and it is never reported as unsaved. It is
    // stored when the scope closes, where the file was read (or there was none).
    class StartUp
    {
    public:
        explicit StartUp(UserDefaults &defaults)
            : m_defaults(defaults)
        {
            m_defaults.beginStartUp();
        }
        ~StartUp() { m_defaults.endStartUp(); }
        Q_DISABLE_COPY_MOVE(StartUp)

    private:
        UserDefaults &m_defaults;
    };

protected:
    virtual void beginBatch() { }
    virtual void endBatch() { }
    virtual void beginStartUp() { }
    virtual void endStartUp() { }
};

// Settings kept in memory only (tests, and the fallback when nothing can be stored).
class MemoryUserDefaults : public UserDefaults
{
public:
    explicit MemoryUserDefaults(QJsonObject initial = {});
    QJsonValue value(const QString &key) const override;
    void setValue(const QString &key, const QJsonValue &value) override;
    void remove(const QString &key) override;
    QJsonObject snapshot() const override;

    // Every write so far, in order (key, value; Undefined for a removal).
    QList<QPair<QString, QJsonValue>> writes() const;

private:
    mutable QMutex m_mutex;
    QJsonObject m_values;
    QList<QPair<QString, QJsonValue>> m_writes;
};

// Settings in one JSON file (the user's only), kept by the rules of the store files: only a
// regular file is read, without blocking and within the size bound; it is rewritten atomically
// whenever its content changes (inside a batch: once, when it closes). A write that fails (a full
// disk) leaves the old file in place and the change unsaved: the next change and the quit write
// it again. Keys changed on disk since the file was last read or written (the user edits it
// while the program runs) are taken in before a write; the keys this run changed win. A file
// that cannot be decoded is moved aside as "<name>.corrupt" (".corrupt.1", ... when that name is
// taken) before the first write of a change. What start-up only assumes (StartUp) is no change:
// it is written only over a file that was read, and a file that could not be read at start keeps
// its values for every key this run has not changed. A link to a regular file of the user (a
// dotfile manager's) is written through: the file it points to is replaced. Anything else at the
// path (a folder, a FIFO, a device, another link, an oversized file) is left as it is and never
// written over: the settings then live in memory for the run.
class JsonFileUserDefaults : public UserDefaults
{
public:
    // Far beyond any real settings file; a larger one is not read, nor written over.
    static constexpr qint64 SizeLimit = qint64(1) * 1024 * 1024;

    explicit JsonFileUserDefaults(QString path);
    JsonFileUserDefaults(QString path, StoreFiles &files, Clock &clock);
    QJsonValue value(const QString &key) const override;
    void setValue(const QString &key, const QJsonValue &value) override;
    void remove(const QString &key) override;
    QJsonObject snapshot() const override;
    void saveAtQuit() override;

    const QString &path() const { return m_path; }

    // The file the settings at `path` are written to: the path itself, or the file a link there
    // points to when it is a regular file of the user; empty when the link is left alone.
    static QString writtenFile(const QString &path);

protected:
    void beginBatch() override;
    void endBatch() override;
    void beginStartUp() override;
    void endStartUp() override;

private:
    void load(StoreFiles &files, Clock &clock);
    // Records a write of key (differs: the value changed) as start-up's or as this run's change.
    void noteWrite(const QString &key, bool differs);
    void save();
    void write();
    // Takes in the keys changed on disk, keeping this run's own changes.
    bool merge(const QJsonDocument &onDisk);

    QString m_path;
    mutable QMutex m_mutex;
    QJsonObject m_values;
    // The keys this run changed since the file was last read or written.
    QSet<QString> m_changed;
    // The keys start-up set that are not on disk as they are here yet: no change of this run.
    QSet<QString> m_assumed;
    // None while the path holds something that is not the user's settings file.
    std::optional<StoreFile> m_file;
    // The file was read and decoded at start, or there was none: what start-up assumes may go there.
    bool m_takesStartUpValues = false;
    int m_openBatches = 0;
    int m_openStartUps = 0;
};
