#pragma once

#include "PlatformSlot.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QMutex>
#include <QString>

#include <optional>

// The user's settings as typed values (text, flag, number, list, object) by key.
class UserDefaults : public PlatformSlot<UserDefaults>
{
public:
    virtual ~UserDefaults() = default;

    // Undefined when nothing is stored under the key.
    virtual QJsonValue value(const QString &key) const = 0;
    virtual void setValue(const QString &key, const QJsonValue &value) = 0;
    virtual void remove(const QString &key) = 0;
    virtual QJsonObject snapshot() const = 0;

    bool contains(const QString &key) const { return !value(key).isUndefined(); }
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

protected:
    virtual void beginBatch() { }
    virtual void endBatch() { }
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

// Settings in one JSON file (the user's only), rewritten atomically whenever its content changes
// (inside a batch: once, when it closes); a write that fails (a full disk) leaves the old file
// in place. A file that cannot be decoded is moved aside as "<name>.corrupt" (".corrupt.2", ...
// when that name is taken) and the settings start empty. A file that cannot be read, or not
// moved aside, is never written: the settings then live in memory for the run.
class JsonFileUserDefaults : public UserDefaults
{
public:
    explicit JsonFileUserDefaults(QString path);
    QJsonValue value(const QString &key) const override;
    void setValue(const QString &key, const QJsonValue &value) override;
    void remove(const QString &key) override;
    QJsonObject snapshot() const override;

    const QString &path() const { return m_path; }

protected:
    void beginBatch() override;
    void endBatch() override;

private:
    void load();
    void save();

    QString m_path;
    mutable QMutex m_mutex;
    QJsonObject m_values;
    QByteArray m_savedBytes; // what the file holds, as written or read
    bool m_writable = true;
    int m_openBatches = 0;
};
