#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QString>

#include <optional>

class Logger;

// The file operations of the conversation stores, in one place so that every write is atomic
// and an undecodable file is kept rather than overwritten. Tests derive from it to make a
// removal or a write fail (permission tricks don't work when tests run as root).
class StoreFiles
{
public:
    virtual ~StoreFiles() = default;

    // The real file system.
    static StoreFiles &real();

    // Replaces the file at path with data through a temporary file in the same folder; on any
    // failure the old file stays exactly as it was.
    virtual bool writeAtomically(const QString &path, const QByteArray &data, QString *error = nullptr);
    // Removes one file (or symbolic link).
    virtual bool removeFile(const QString &path, QString *error = nullptr);
    // Removes a folder with everything in it.
    virtual bool removeFolder(const QString &path, QString *error = nullptr);
    virtual bool rename(const QString &from, const QString &to, QString *error = nullptr);

    // True when path names an entry inside folder (or below it), its folders' links resolved.
    // A path read from a record is removed only when it lies in the data folder.
    static bool isInside(const QString &path, const QString &folder);

    // True when anything (file, folder, broken link) exists at path.
    static bool exists(const QString &path);
    // Moves a file that could not be decoded out of the way as "<name>.corrupt" (numbered when
    // that name is taken). Returns the new path, or an empty text when it could not be moved.
    QString moveAside(const QString &path, QString *error = nullptr);

    // Reads the JSON document a store keeps in one file. Empty with *error empty when there is
    // no file; empty with *error set when the file can't be read or isn't JSON.
    static std::optional<QJsonDocument> readJson(const QString &path, QString *error);
    // Before a store writes the file it could not read (keepAside set): moves that file aside
    // and logs it, naming it as `what`. Returns false, with keepAside still set, when it could
    // not be moved and so must not be written over; otherwise clears keepAside.
    bool clearUnreadable(const QString &path, bool &keepAside, const Logger &log, const QString &what);

protected:
    // Called when the new content is completely in the temporary file, just before it takes
    // the place of the old one; returning false abandons the write there.
    virtual bool shouldCommit(const QString &path)
    {
        Q_UNUSED(path);
        return true;
    }
};
