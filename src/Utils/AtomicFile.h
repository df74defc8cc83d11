#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include <sys/stat.h>

// Which file stands at a path, and in what state: a file replaced by another (a new inode) or
// written in place (a new size or modification time) no longer has the stamp it had.
struct FileStamp
{
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    qint64 modifiedNs = 0;

    static FileStamp of(const struct stat &info);
    // The entry at path itself, a link not followed; none when nothing is there.
    static std::optional<FileStamp> at(const QString &path);
    bool operator==(const FileStamp &) const = default;
};

// How writeFileAtomically() writes.
struct AtomicWrite
{
    // The new file's permissions; the user's only unless given.
    QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // Called once the new content is complete in the temporary file, just before it takes the
    // file's place; returning false abandons the write there.
    std::function<bool()> beforeCommit;
    // Receives the stamp of the file written.
    FileStamp *written = nullptr;
};

// Replaces the file at `path` with `data` in one step: the bytes go to a temporary file beside
// it, which takes the file's place only once every byte was written and synced. On any error
// the temporary file is removed and the old file stays as it was; `error` says why, in the
// system's words ("No space left on device").
//
// The temporary file is named "." + the file's name + ".dictra-tmp." + six letters or digits,
// a form no other program uses, so that the leftovers of a killed writer can be told from the
// user's own files. What stands at `path` is replaced, never written through: a link there is
// replaced by the new file and whatever it points to stays as it is.
bool writeFileAtomically(
    const QString &path, const QByteArray &data, QString *error, const AtomicWrite &how = {});

// Whether `name` is the name of a temporary file of writeFileAtomically().
bool isAtomicWriteLeftover(QStringView name);

// Removes the temporary files that atomic writes left in `folder` when the process was killed
// in the middle of one: regular files of this user, with one link, whose name has the form of
// the writer's own (isAtomicWriteLeftover); nothing else. Returns their names. Called at start,
// before anything writes there.
QStringList removeStaleTemporaryFiles(const QString &folder);

// Creates the folder and any missing parents with the given permissions; an existing folder is
// left as it is. False (with `error`) when the folder does not exist afterwards.
bool makeDirectories(const QString &path, QFileDevice::Permissions permissions, QString *error = nullptr);

// The Unix mode bits of Qt's permission flags (owner, group and others only).
unsigned int unixMode(QFileDevice::Permissions permissions);

// The system's description of an error number, as the user reads it.
QString systemReason(int errorNumber);
