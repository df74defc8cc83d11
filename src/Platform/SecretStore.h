#pragma once

#include <QHash>
#include <QMutex>
#include <QString>

#include <functional>

// Secrets (API keys, the signed-in session) as items of the user's keychain, one per name.
// Never written anywhere in clear text: when no keychain answers, the caller keeps the value
// in memory for the run and the UI can say so through isAvailable().
class SecretStore
{
public:
    enum class Status { Ok, NotFound, Failed };
    struct ReadResult
    {
        Status status = Status::NotFound;
        QString value;
        QString error;
    };

    virtual ~SecretStore() = default;

    // These wait for the keychain's answer (used at start-up and where the outcome decides
    // what happens next).
    virtual ReadResult read(const QString &name) = 0;
    virtual bool write(const QString &name, const QString &value, QString *error = nullptr) = 0;
    virtual bool remove(const QString &name, QString *error = nullptr) = 0;
    // Writes without waiting (settings edited in the UI); failures are logged and reported.
    virtual void writeLater(
        const QString &name, const QString &value, std::function<void(bool ok)> done = {});

    // False once the keychain failed to answer; the UI shows that keys last only this run.
    virtual bool isAvailable() const = 0;
};

// Keeps secrets in memory only; can be told to fail, and records what it was asked.
class MemorySecretStore : public SecretStore
{
public:
    ReadResult read(const QString &name) override;
    bool write(const QString &name, const QString &value, QString *error = nullptr) override;
    bool remove(const QString &name, QString *error = nullptr) override;
    bool isAvailable() const override { return !m_readsFail && !m_writesFail; }

    void setFailing(bool failing) { m_readsFail = m_writesFail = failing; }
    // Reads (or writes and removals) alone fail.
    void setReadsFailing(bool failing) { m_readsFail = failing; }
    void setWritesFailing(bool failing) { m_writesFail = failing; }
    QHash<QString, QString> items() const;
    int writeCount() const { return m_writes; }

private:
    mutable QMutex m_mutex;
    QHash<QString, QString> m_items;
    bool m_readsFail = false;
    bool m_writesFail = false;
    int m_writes = 0;
};
