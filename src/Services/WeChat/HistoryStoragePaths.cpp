#include "HistoryStoragePaths.h"

#include "Platform/AppPaths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <sys/stat.h>

namespace HistoryStoragePaths {

namespace {
constexpr mode_t FolderMode = 0700;
constexpr mode_t FileMode = 0600;

// Takes away what others may do with one entry; links and other kinds are left alone, and so
// is a file with another name elsewhere (a hard link): its permissions are those of a file that
// may not be the user's to change.
void tighten(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0)
        return;
    if (S_ISDIR(info.st_mode) && (info.st_mode & 07777) != FolderMode)
        ::chmod(native.constData(), FolderMode);
    else if (S_ISREG(info.st_mode) && info.st_nlink == 1 && (info.st_mode & 077) != 0)
        ::chmod(native.constData(), info.st_mode & FileMode);
}
} // namespace

QString root()
{
    const QString base = AppPaths::applicationSupport();
    return base.isEmpty() ? QString() : base + QStringLiteral("/FreeWordlune");
}

void ensureDirectory(const QString &path)
{
    if (path.isEmpty())
        return;
    QStringList missing;
    QString at = QDir::cleanPath(QDir(path).absolutePath());
    while (!QFileInfo::exists(at)) {
        missing.prepend(at);
        const QString up = QFileInfo(at).path();
        if (up == at)
            break;
        at = up;
    }
    // Created for the user only; a folder that already exists keeps its mode.
    for (const QString &folder : std::as_const(missing))
        ::mkdir(QFile::encodeName(folder).constData(), FolderMode);
}

void makePrivate(const QString &folder)
{
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return;
    tighten(folder);
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        tighten(it.next());
}

} // namespace HistoryStoragePaths
