#include "AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::string_view TemporaryMark(".dictra-tmp.");
constexpr size_t TemporarySuffix = 6;

bool isLetterOrDigit(char16_t c)
{
    // ASCII letters and digits only, as mkstemp makes them, whatever the locale says
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
}

} // namespace

QString systemReason(int errorNumber)
{
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}

FileStamp FileStamp::of(const struct stat &info)
{
    return FileStamp { info.st_dev, info.st_ino, info.st_size,
        qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec };
}

std::optional<FileStamp> FileStamp::at(const QString &path)
{
    struct stat info
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return of(info);
}

unsigned int unixMode(QFileDevice::Permissions permissions)
{
    unsigned int mode = 0;
    const std::pair<QFileDevice::Permission, unsigned int> bits[] = {
        { QFileDevice::ReadOwner, S_IRUSR },
        { QFileDevice::WriteOwner, S_IWUSR },
        { QFileDevice::ExeOwner, S_IXUSR },
        { QFileDevice::ReadGroup, S_IRGRP },
        { QFileDevice::WriteGroup, S_IWGRP },
        { QFileDevice::ExeGroup, S_IXGRP },
        { QFileDevice::ReadOther, S_IROTH },
        { QFileDevice::WriteOther, S_IWOTH },
        { QFileDevice::ExeOther, S_IXOTH },
    };
    for (const auto &[flag, bit] : bits) {
        if (permissions.testFlag(flag))
            mode |= bit;
    }
    return mode;
}

bool isAtomicWriteLeftover(QStringView name)
{
    const auto mark = QLatin1String(TemporaryMark.data(), qsizetype(TemporaryMark.size()));
    // "." + at least one character of the file's name + the mark + the suffix
    if (name.size() < 2 + mark.size() + qsizetype(TemporarySuffix) || !name.startsWith(u'.'))
        return false;
    const QStringView suffix = name.right(qsizetype(TemporarySuffix));
    return name.chopped(qsizetype(TemporarySuffix)).endsWith(mark)
        && std::all_of(suffix.begin(), suffix.end(), [](QChar c) { return isLetterOrDigit(c.unicode()); });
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
        const std::string_view raw(entry->d_name);
        if (raw.size() < 2 + TemporaryMark.size() + TemporarySuffix || raw.front() != '.'
            || raw.find(TemporaryMark) == std::string_view::npos)
            continue;
        const QString fileName = QFile::decodeName(entry->d_name);
        if (!isAtomicWriteLeftover(fileName))
            continue;
        const QByteArray native = QFile::encodeName(folder + u'/' + fileName);
        struct stat info
        {
        };
        // Only a file of this user's own writer: never a link, a folder, or a file that has
        // another name somewhere else.
        if (::lstat(native.constData(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1
            || info.st_uid != ::geteuid())
            continue;
        if (::unlink(native.constData()) == 0)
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
            *error = QStringLiteral("cannot create %1: %2").arg(absolute, systemReason(errno));
        return false;
    }
    if (!QFileInfo(absolute).isDir()) {
        if (error)
            *error = QStringLiteral("%1 is not a folder").arg(absolute);
        return false;
    }
    return true;
}

bool writeFileAtomically(const QString &path, const QByteArray &data, QString *error, const AtomicWrite &how)
{
    const QFileInfo target(path);
    // The file's name, shortened where the whole would be longer than a name may be (at a
    // character's start, so that it stays readable).
    constexpr qsizetype MaxName = 255;
    constexpr qsizetype Extra = 1 + qsizetype(TemporaryMark.size() + TemporarySuffix);
    QByteArray name = QFile::encodeName(target.fileName());
    if (name.size() + Extra > MaxName) {
        qsizetype cut = MaxName - Extra;
        while (cut > 0 && (uchar(name.at(cut)) & 0xC0) == 0x80)
            --cut;
        name.truncate(cut);
    }
    QByteArray temporary = QFile::encodeName(target.path()) + "/." + name
        + QByteArray(TemporaryMark.data(), qsizetype(TemporaryMark.size()))
        + QByteArray(qsizetype(TemporarySuffix), 'X');
    int failure = 0;
    QString why;
    // Made with the user's permissions only, before it holds a byte.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = systemReason(errno);
        return false;
    }
    const auto fail = [&](int number) {
        failure = number;
        why = systemReason(number);
    };
    if (::fchmod(fd, unixMode(how.permissions)) != 0)
        fail(errno);
    for (qsizetype done = 0; failure == 0 && done < data.size();) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(errno);
        else
            done += n;
    }
    // On the disk before it takes the old file's place: a crash then leaves one or the other.
    if (failure == 0 && ::fdatasync(fd) != 0)
        fail(errno);
    struct stat info
    {
    };
    if (failure == 0 && how.written && ::fstat(fd, &info) != 0)
        fail(errno);
    if (::close(fd) != 0 && failure == 0)
        fail(errno);
    if (failure == 0 && how.beforeCommit && !how.beforeCommit()) {
        failure = ECANCELED;
        why = QStringLiteral("The write was abandoned before it replaced the file");
    }
    if (failure == 0 && ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0)
        fail(errno);
    if (failure != 0) {
        ::unlink(temporary.constData());
        if (error)
            *error = why;
        return false;
    }
    if (how.written)
        *how.written = FileStamp::of(info);
    return true;
}
