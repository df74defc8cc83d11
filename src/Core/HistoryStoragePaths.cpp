#include "Core/HistoryStoragePaths.h"

#include "Platform/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace HistoryStoragePaths {

namespace {
constexpr mode_t FolderMode = 0700;
constexpr mode_t FileMode = 0600;

// Takes away what others may do with the entry `name` of the folder `at`, whose lstat is `info`;
// links and other kinds are left alone, and so is a file with another name elsewhere (a hard
// link): its permissions are those of a file that may not be the user's to change.
void tighten(int at, const char *name, const struct stat &info)
{
    if (S_ISDIR(info.st_mode) && (info.st_mode & 07777) != FolderMode)
        ::fchmodat(at, name, FolderMode, 0);
    else if (S_ISREG(info.st_mode) && info.st_nlink == 1 && (info.st_mode & 077) != 0)
        ::fchmodat(at, name, info.st_mode & FileMode, 0);
}

// Everything below the open folder `folder`, which this closes. Each entry is looked up in its
// own folder, once: thousands of contact files take a few milliseconds. Links to folders are
// not followed.
void tightenBelow(int folder)
{
    DIR *dir = ::fdopendir(folder);
    if (!dir) {
        ::close(folder);
        return;
    }
    const int at = ::dirfd(dir);
    while (const dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat info
        {
        };
        if (::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        tighten(at, name, info);
        if (S_ISDIR(info.st_mode)) {
            const int sub = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0)
                tightenBelow(sub);
        }
    }
    ::closedir(dir);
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
    const QByteArray native = QFile::encodeName(folder);
    struct stat info
    {
    };
    if (::lstat(native.constData(), &info) == 0)
        tighten(AT_FDCWD, native.constData(), info);
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        tightenBelow(fd);
}

} // namespace HistoryStoragePaths
