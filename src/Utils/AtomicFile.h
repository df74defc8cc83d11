#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>
#include <QStringList>

// Replaces the file at `path` with `data` in one step: the bytes go to a temporary file beside
// it, which takes the file's place only once every byte was written and flushed. On any error
// the temporary file is dropped and the old file stays as it was; `error` says why.
// With `permissions`, the new file gets exactly those (settings and logs: the user's only).
//
// Qt 6.4's QSaveFile::commit() can report success after a buffered write failed (a full disk)
// and put an empty file in place, so the write is checked before committing.
bool writeFileAtomically(const QString &path, const QByteArray &data, QString *error,
                         QFileDevice::Permissions permissions = {});

// Writes all of `data` to a file opened unbuffered, going on after a short write, so that a
// failure carries the system's own reason ("No space left on device"), not "Unknown error".
bool writeWhole(QFileDevice &file, const QByteArray &data, QString *error);

// Removes the temporary files that atomic writes of JSON files left in `folder` when the
// process was killed in the middle of one ("<name>.json.XXXXXX", six letters or digits).
// Only regular files of exactly that form go; returns their names. Called at start, before
// anything writes there.
QStringList removeStaleTemporaryFiles(const QString &folder);

// Creates the folder and any missing parents with the given permissions; an existing folder is
// left as it is. False (with `error`) when the folder does not exist afterwards.
bool makeDirectories(const QString &path, QFileDevice::Permissions permissions, QString *error = nullptr);

// The Unix mode bits of Qt's permission flags (owner, group and others only).
unsigned int unixMode(QFileDevice::Permissions permissions);
