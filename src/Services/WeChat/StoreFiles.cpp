/*
 * Replaces, removes and renames files for the stores, reporting failure through the return value
 * and an optional error text. A write fills a temporary file, which takes the old one's place
 * after its permissions, its bytes and shouldCommit() have all passed. Unreadable JSON is handled
 * in two steps: readJson() reports it, and clearUnreadable() moves the file aside before the store
 * writes that path again. The keepAside flag that links the two steps belongs to the caller, so
 * nothing is remembered here between calls.
 */
#include "StoreFiles.h"

#include "Utils/AtomicFile.h"
#include "Utils/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

StoreFiles &StoreFiles::real()
{
    static StoreFiles files;
    return files;
}

bool StoreFiles::writeAtomically(const QString &path, const QByteArray &data, QString *error)
{
    QSaveFile file(path);
    // Unbuffered: the bytes must be on their way to the disk before the new file may take the
    // old one's place (a commit after a failed buffered write can report success and leave an
    // empty file behind), and a failure then carries the system's reason.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    // Conversation records are the user's only; the temporary file is private before it holds
    // a byte, and so is the file it becomes.
    if (::fchmod(file.handle(), 0600) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        file.cancelWriting();
        return false;
    }
    if (!writeWhole(file, data, error)) {
        file.cancelWriting();
        return false;
    }
    if (!shouldCommit(path)) {
        if (error)
            *error = QStringLiteral("The write was abandoned before it replaced the file");
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

bool StoreFiles::removeFile(const QString &path, QString *error)
{
    QFile file(path);
    if (file.remove())
        return true;
    if (error)
        *error = file.errorString();
    return false;
}

bool StoreFiles::removeFolder(const QString &path, QString *error)
{
    if (QDir(path).removeRecursively())
        return true;
    if (error)
        *error = QStringLiteral("Could not remove the folder \"%1\"").arg(path);
    return false;
}

bool StoreFiles::rename(const QString &from, const QString &to, QString *error)
{
    QFile file(from);
    // QFile::rename() does not overwrite, so a target that already exists makes this fail and
    // leaves both files as they were.
    if (file.rename(to))
        return true;
    if (error)
        *error = file.errorString();
    return false;
}

bool StoreFiles::isInside(const QString &path, const QString &folder)
{
    if (folder.isEmpty() || !QDir::isAbsolutePath(path))
        return false;
    const QString root = QFileInfo(folder).canonicalFilePath();
    // Only the parent folder is resolved, not the entry itself. A link is therefore judged by
    // where it lies rather than where it points, and the entry need not exist.
    const QString parent = QFileInfo(QFileInfo(QDir::cleanPath(path)).absolutePath()).canonicalFilePath();
    // canonicalFilePath() is empty for a path that does not exist; two empty results must not
    // count as a match.
    if (root.isEmpty() || parent.isEmpty())
        return false;
    // The added slash keeps a sibling out: "/data/store2" starts with "/data/store" but not with
    // "/data/store/".
    return parent == root || parent.startsWith(root + QLatin1Char('/'));
}

bool StoreFiles::exists(const QString &path)
{
    const QFileInfo info(path);
    // QFileInfo::exists() follows links and is false for a broken one, hence the second test.
    return info.exists() || info.isSymLink();
}

QString StoreFiles::moveAside(const QString &path, QString *error)
{
    const QString base = path + QStringLiteral(".corrupt");
    QString target = base;
    // With "a.json.corrupt" taken, the next names tried are "a.json.corrupt.1", then
    // "a.json.corrupt.2".
    for (int n = 1; exists(target); ++n)
        target = base + QLatin1Char('.') + QString::number(n);
    return rename(path, target, error) ? target : QString();
}

// Unlike the other operations this one needs a non-null error. It is not cleared here, so callers
// pass an empty text to tell a missing file from an unreadable one.
std::optional<QJsonDocument> StoreFiles::readJson(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return std::nullopt;
    }
    QJsonParseError parseError;
    QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = parseError.errorString();
        return std::nullopt;
    }
    return document;
}

bool StoreFiles::clearUnreadable(const QString &path, bool &keepAside, const Logger &log, const QString &what)
{
    if (keepAside && exists(path)) {
        QString error;
        const QString aside = moveAside(path, &error);
        if (aside.isEmpty()) {
            log(QStringLiteral("Failed to move unreadable ") + what + QStringLiteral(" aside: ") + error);
            return false; // rather keep the user's file than overwrite it
        }
        const QString name = QFileInfo(aside).fileName();
        log(QStringLiteral("Moved unreadable ") + what + QStringLiteral(" aside as '") + name + QLatin1Char('\''));
    }
    keepAside = false;
    return true;
}
