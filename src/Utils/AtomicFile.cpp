#include "AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <sys/stat.h>

unsigned int unixMode(QFileDevice::Permissions permissions)
{
    unsigned int mode = 0;
    const std::pair<QFileDevice::Permission, unsigned int> bits[] = {
        {QFileDevice::ReadOwner, S_IRUSR}, {QFileDevice::WriteOwner, S_IWUSR},
        {QFileDevice::ExeOwner, S_IXUSR},  {QFileDevice::ReadGroup, S_IRGRP},
        {QFileDevice::WriteGroup, S_IWGRP}, {QFileDevice::ExeGroup, S_IXGRP},
        {QFileDevice::ReadOther, S_IROTH}, {QFileDevice::WriteOther, S_IWOTH},
        {QFileDevice::ExeOther, S_IXOTH},
    };
    for (const auto &[flag, bit] : bits) {
        if (permissions.testFlag(flag))
            mode |= bit;
    }
    return mode;
}

QStringList removeStaleTemporaryFiles(const QString &folder)
{
    QStringList removed;
    if (folder.isEmpty())
        return removed;
    // The names are read straight from the folder, unsorted, and only one of the writer's form
    // is looked at further: a folder of thousands of chats costs one pass over its names.
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return removed;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        constexpr std::string_view Middle(".json.");
        constexpr size_t Suffix = 6;
        if (name.size() <= Middle.size() + Suffix
            || name.substr(name.size() - Suffix - Middle.size(), Middle.size()) != Middle
            || !std::all_of(name.end() - Suffix, name.end(), [](char c) {
                   // ASCII letters and digits only, whatever the locale says of other bytes
                   return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
               }))
            continue;
        const QString fileName = QFile::decodeName(entry->d_name);
        const QFileInfo info(folder + u'/' + fileName);
        if (info.isSymLink() || !info.isFile())
            continue;
        if (QFile::remove(info.filePath()))
            removed.append(fileName);
    }
    ::closedir(dir);
    removed.sort();
    return removed;
}

bool makeDirectories(const QString &path, QFileDevice::Permissions permissions, QString *error)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QFileInfo(absolute).isDir())
        return true;
    const QString parent = QFileInfo(absolute).path();
    if (parent != absolute && !makeDirectories(parent, permissions, error))
        return false;
    if (::mkdir(QFile::encodeName(absolute).constData(), unixMode(permissions)) != 0 && errno != EEXIST) {
        if (error)
            *error = QStringLiteral("cannot create %1: %2").arg(absolute, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (!QFileInfo(absolute).isDir()) {
        if (error)
            *error = QStringLiteral("%1 is not a folder").arg(absolute);
        return false;
    }
    return true;
}

bool writeWhole(QFileDevice &file, const QByteArray &data, QString *error)
{
    qint64 written = 0;
    while (written < data.size()) {
        // After a short write the next one fails with the reason (Qt reports a short write
        // without one).
        const qint64 n = file.write(data.constData() + written, data.size() - written);
        if (n <= 0)
            break;
        written += n;
    }
    if (written == data.size() && file.flush() && file.error() == QFileDevice::NoError)
        return true;
    if (error) {
        *error = file.error() != QFileDevice::NoError ? file.errorString() : QString();
        if (error->isEmpty())
            *error = QStringLiteral("only %1 of %2 bytes written").arg(written).arg(data.size());
    }
    return false;
}

bool writeFileAtomically(const QString &path, const QByteArray &data, QString *error,
                         QFileDevice::Permissions permissions)
{
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    QSaveFile file(path);
    // Unbuffered: every byte goes to the system at write(), which reports why it failed.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail(file.errorString());
    // The temporary file gets its permissions before it holds any byte.
    if (permissions && ::fchmod(file.handle(), unixMode(permissions)) != 0) {
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        file.cancelWriting();
        return fail(why);
    }
    QString why;
    if (!writeWhole(file, data, &why)) {
        file.cancelWriting();
        return fail(why);
    }
    if (!file.commit())
        return fail(file.errorString());
    return true;
}
