/*
 * Keeps secrets in a hash behind one mutex, with switches that make reads or writes fail; the
 * default writeLater() is built on the virtual write().
 */
#include "SecretStore.h"

void SecretStore::writeLater(const QString &name, const QString &value, std::function<void(bool)> done)
{
    // Here the write is done before returning, so `done` runs on the caller's thread, inside this
    // call.
    const bool ok = write(name, value);
    if (done)
        done(ok);
}

SecretStore::ReadResult MemorySecretStore::read(const QString &name)
{
    QMutexLocker lock(&m_mutex);
    if (m_readsFail)
        return { Status::Failed, {}, QStringLiteral("keychain unavailable") };
    const auto it = m_items.constFind(name);
    if (it == m_items.cend())
        return { Status::NotFound, {}, {} };
    return { Status::Ok, *it, {} };
}

bool MemorySecretStore::write(const QString &name, const QString &value, QString *error)
{
    QMutexLocker lock(&m_mutex);
    // Counted before the failure check, so refused writes count too; removals do not.
    ++m_writes;
    if (m_writesFail) {
        if (error)
            *error = QStringLiteral("keychain unavailable");
        return false;
    }
    m_items.insert(name, value);
    return true;
}

bool MemorySecretStore::remove(const QString &name, QString *error)
{
    QMutexLocker lock(&m_mutex);
    if (m_writesFail) {
        if (error)
            *error = QStringLiteral("keychain unavailable");
        return false;
    }
    // Removing a name that is not there also succeeds.
    m_items.remove(name);
    return true;
}

QHash<QString, QString> MemorySecretStore::items() const
{
    QMutexLocker lock(&m_mutex);
    return m_items;
}
