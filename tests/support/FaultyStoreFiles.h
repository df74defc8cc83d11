#pragma once

#include "Platform/StoreFiles.h"

#include <QSet>

// Real file operations, except that removals and writes of chosen paths fail: a write is
// abandoned after the new content went into its temporary file, just before the rename.
class FaultyStoreFiles : public StoreFiles
{
public:
    QSet<QString> failRemoval;
    QSet<QString> interruptWrite;
    QStringList writes;

    bool writeAtomically(const QString &path, const QByteArray &data, QString *error = nullptr,
        FileStamp *written = nullptr) override
    {
        writes.append(path);
        return StoreFiles::writeAtomically(path, data, error, written);
    }
    bool removeFile(const QString &path, QString *error = nullptr) override
    {
        if (failRemoval.contains(path)) {
            if (error)
                *error = QStringLiteral("Operation not permitted");
            return false;
        }
        return StoreFiles::removeFile(path, error);
    }
    bool removeFolder(const QString &path, QString *error = nullptr) override
    {
        if (failRemoval.contains(path)) {
            if (error)
                *error = QStringLiteral("Operation not permitted");
            return false;
        }
        return StoreFiles::removeFolder(path, error);
    }

protected:
    bool shouldCommit(const QString &path) override { return !interruptWrite.contains(path); }
};
