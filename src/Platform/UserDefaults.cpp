#include "UserDefaults.h"

#include "Platform/Clock.h"
#include "Utils/AtomicFile.h"
#include "Utils/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <sys/stat.h>
#include <unistd.h>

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
{ }

QJsonValue MemoryUserDefaults::value(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    return m_values.value(key);
}

void MemoryUserDefaults::setValue(const QString &key, const QJsonValue &value)
{
    QMutexLocker lock(&m_mutex);
    m_values.insert(key, value);
    m_writes.append({ key, value });
}

void MemoryUserDefaults::remove(const QString &key)
{
    QMutexLocker lock(&m_mutex);
    m_values.remove(key);
    m_writes.append({ key, QJsonValue(QJsonValue::Undefined) });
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
    : JsonFileUserDefaults(std::move(path), StoreFiles::real(), Clock::system())
{ }

JsonFileUserDefaults::JsonFileUserDefaults(QString path, StoreFiles &files, Clock &clock)
    : m_path(std::move(path))
{
    load(files, clock);
}

QString JsonFileUserDefaults::writtenFile(const QString &path)
{
    struct stat info
    {
    };
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISLNK(info.st_mode))
        return path;
    // Dotfile managers link the settings file to their own copy: that copy is the user's
    // settings, written through. A link to anything else is left alone, as the stores leave
    // every link.
    const QString resolved = QFileInfo(path).canonicalFilePath();
    struct stat linked
    {
    };
    if (resolved.isEmpty() || ::stat(QFile::encodeName(resolved).constData(), &linked) != 0
        || !S_ISREG(linked.st_mode) || linked.st_uid != ::geteuid())
        return {};
    return resolved;
}

void JsonFileUserDefaults::load(StoreFiles &files, Clock &clock)
{
    if (m_path.isEmpty())
        return;
    const QString target = writtenFile(m_path);
    if (target.isEmpty()) {
        logDefaults(QStringLiteral("Ignored unreadable settings file: a link to %1, not to a file of this "
                                   "user; it is left as it is, and changes are kept in memory for this run")
                        .arg(QFile::symLinkTarget(m_path)));
        return;
    }
    if (target != m_path)
        logDefaults(QStringLiteral("The settings file %1 is a link; changes are written to the file it "
                                   "points to, %2")
                        .arg(m_path, target));
    m_file.emplace(files, target, logDefaults, QStringLiteral("settings file"), clock,
        StoreFile::Content {
            .encode = [this] { return QJsonDocument(m_values).toJson(QJsonDocument::Indented); },
            .merge = [this](const QJsonDocument &onDisk) { return merge(onDisk); },
            .written =
                [this] {
                    m_changed.clear();
                    m_assumed.clear();
                    m_takesStartUpValues = true;
                },
        },
        SizeLimit);
    StoreFiles::Read found;
    const std::optional<QJsonDocument> document = m_file->load(&found);
    if (document && document->isObject()) {
        m_values = document->object();
        m_takesStartUpValues = true;
        return;
    }
    if (document) {
        // Moved aside before the first write, like a file that cannot be decoded.
        m_file->rejectLoaded();
        logDefaults(QStringLiteral("Ignored unreadable settings file: not an object"));
        return;
    }
    switch (found.outcome) {
    case StoreFiles::Read::Outcome::notAFile:
    case StoreFiles::Read::Outcome::oversized:
        // Not a settings file at all (said above): it stays as it is, whatever this run changes.
        m_file.reset();
        break;
    case StoreFiles::Read::Outcome::missing:
        m_takesStartUpValues = true;
        break;
    case StoreFiles::Read::Outcome::read: // not JSON: moved aside before the first write of a change
    case StoreFiles::Read::Outcome::failed: // read again before the first write
        break;
    }
}

bool JsonFileUserDefaults::merge(const QJsonDocument &onDisk)
{
    if (!onDisk.isObject())
        return false;
    QJsonObject merged = onDisk.object();
    for (const QString &key : std::as_const(m_changed)) {
        const auto mine = m_values.constFind(key);
        if (mine == m_values.constEnd())
            merged.remove(key);
        else
            merged.insert(key, *mine);
    }
    m_values = merged;
    return true;
}

void JsonFileUserDefaults::noteWrite(const QString &key, bool differs)
{
    if (m_openStartUps > 0) {
        if (differs)
            m_assumed.insert(key);
        return;
    }
    // A value start-up only assumed becomes the user's once it is set, even to the same value.
    if (differs || m_assumed.contains(key)) {
        m_assumed.remove(key);
        m_changed.insert(key);
    }
}

void JsonFileUserDefaults::save()
{
    // Setters persist equal values again; the file is written only for a change.
    if (!m_file || m_openBatches > 0 || m_openStartUps > 0 || m_changed.isEmpty())
        return;
    write();
}

void JsonFileUserDefaults::write()
{
    // The settings name the user's services and models: the user's eyes only, like the logs. A
    // folder that cannot be made shows in the write's failure.
    makeDirectories(QFileInfo(m_file->path()).absolutePath(),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    m_file->save();
}

void JsonFileUserDefaults::saveAtQuit()
{
    QMutexLocker lock(&m_mutex);
    // What start-up alone assumed is written by the next start, not reported here.
    if (m_changed.isEmpty())
        return;
    if (m_file) {
        m_file->saveAtQuit();
        return;
    }
    QStringList changed(m_changed.cbegin(), m_changed.cend());
    changed.sort();
    logDefaults(QStringLiteral("Unsaved at quit: the settings changed this run (%1), as %2 could not be used")
                    .arg(changed.join(QStringLiteral(", ")), m_path));
}

QJsonValue JsonFileUserDefaults::value(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    return m_values.value(key);
}

void JsonFileUserDefaults::setValue(const QString &key, const QJsonValue &value)
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_values.constFind(key);
    const bool differs = it == m_values.constEnd() || *it != value;
    if (differs)
        m_values.insert(key, value);
    noteWrite(key, differs);
    // Equal values too: a change that could not be written is written again at the next one.
    save();
}

void JsonFileUserDefaults::remove(const QString &key)
{
    QMutexLocker lock(&m_mutex);
    const bool differs = m_values.contains(key);
    m_values.remove(key);
    noteWrite(key, differs);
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

void JsonFileUserDefaults::beginStartUp()
{
    QMutexLocker lock(&m_mutex);
    ++m_openStartUps;
}

void JsonFileUserDefaults::endStartUp()
{
    QMutexLocker lock(&m_mutex);
    if (--m_openStartUps > 0)
        return;
    // What start-up assumed goes into a file that was read, or where there was none, at once;
    // anything else at the path stays as it is until the user changes a setting.
    if (m_file && m_openBatches == 0 && m_changed.isEmpty() && m_takesStartUpValues && !m_assumed.isEmpty())
        write();
    else
        save();
}

QJsonObject JsonFileUserDefaults::snapshot() const
{
    QMutexLocker lock(&m_mutex);
    return m_values;
}
