#include "UserDefaults.h"

#include "Utils/AtomicFile.h"
#include "Utils/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace {
const Logger logDefaults(u"UserDefaults");
}

std::optional<QString> UserDefaults::string(const QString &key) const
{
    const QJsonValue v = value(key);
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

std::optional<bool> UserDefaults::boolean(const QString &key) const
{
    const QJsonValue v = value(key);
    if (!v.isBool())
        return std::nullopt;
    return v.toBool();
}

MemoryUserDefaults::MemoryUserDefaults(QJsonObject initial)
    : m_values(std::move(initial))
{
}

QJsonValue MemoryUserDefaults::value(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    return m_values.value(key);
}

void MemoryUserDefaults::setValue(const QString &key, const QJsonValue &value)
{
    QMutexLocker lock(&m_mutex);
    m_values.insert(key, value);
    m_writes.append({key, value});
}

void MemoryUserDefaults::remove(const QString &key)
{
    QMutexLocker lock(&m_mutex);
    m_values.remove(key);
    m_writes.append({key, QJsonValue(QJsonValue::Undefined)});
}

QJsonObject MemoryUserDefaults::snapshot() const
{
    QMutexLocker lock(&m_mutex);
    return m_values;
}

QList<QPair<QString, QJsonValue>> MemoryUserDefaults::writes() const
{
    QMutexLocker lock(&m_mutex);
    return m_writes;
}

JsonFileUserDefaults::JsonFileUserDefaults(QString path)
    : m_path(std::move(path))
{
    load();
}

void JsonFileUserDefaults::load()
{
    QFile file(m_path);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        // What the file holds is unknown: keep it as it is and keep this run's changes in memory.
        m_writable = false;
        logDefaults(QStringLiteral("Cannot read %1: %2; using defaults, changes are not saved this run")
                        .arg(m_path, file.errorString()));
        return;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    file.close();
    if (error.error == QJsonParseError::NoError && doc.isObject()) {
        m_values = doc.object();
        m_savedBytes = QJsonDocument(m_values).toJson(QJsonDocument::Indented);
        return;
    }
    // Keep the unreadable file for the user; a later save must not overwrite it.
    // An earlier "<name>.corrupt" is the user's too: take the next free name instead.
    QString aside = m_path + QStringLiteral(".corrupt");
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n)
        aside = m_path + QStringLiteral(".corrupt.") + QString::number(n);
    const bool moved = QFile::rename(m_path, aside);
    if (!moved)
        m_writable = false;
    logDefaults(QStringLiteral("Settings file %1 cannot be decoded (%2); %3, using defaults")
                    .arg(m_path,
                         error.error == QJsonParseError::NoError ? QStringLiteral("not an object")
                                                                 : error.errorString(),
                         moved ? QStringLiteral("moved aside to ") + aside
                               : QStringLiteral("could not move it aside")));
}

void JsonFileUserDefaults::save()
{
    if (!m_writable)
        return;
    if (m_openBatches > 0)
        return; // the batch's end stores it
    const QByteArray bytes = QJsonDocument(m_values).toJson(QJsonDocument::Indented);
    // Setters persist equal values again; the file changes only when its content does.
    if (bytes == m_savedBytes)
        return;
    // The settings name the user's services and models: the user's eyes only, like the logs.
    constexpr auto userOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    QString error;
    if (!makeDirectories(QFileInfo(m_path).absolutePath(), userOnly | QFileDevice::ExeOwner, &error)
        || !writeFileAtomically(m_path, bytes, &error, { .permissions = userOnly })) {
        // The old file stays in place; the next change tries again.
        logDefaults(QStringLiteral("Cannot write %1: %2").arg(m_path, error));
        return;
    }
    m_savedBytes = bytes;
}

QJsonValue JsonFileUserDefaults::value(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    return m_values.value(key);
}

void JsonFileUserDefaults::setValue(const QString &key, const QJsonValue &value)
{
    QMutexLocker lock(&m_mutex);
    m_values.insert(key, value);
    save();
}

void JsonFileUserDefaults::remove(const QString &key)
{
    QMutexLocker lock(&m_mutex);
    if (!m_values.contains(key))
        return;
    m_values.remove(key);
    save();
}

void JsonFileUserDefaults::beginBatch()
{
    QMutexLocker lock(&m_mutex);
    ++m_openBatches;
}

void JsonFileUserDefaults::endBatch()
{
    QMutexLocker lock(&m_mutex);
    if (--m_openBatches == 0)
        save();
}

QJsonObject JsonFileUserDefaults::snapshot() const
{
    QMutexLocker lock(&m_mutex);
    return m_values;
}
