#pragma once

#include "Platform/StoreFiles.h"

#include <QSet>

#include <condition_variable>
#include <mutex>
#include <thread>

// Real file operations, except that removals and writes of chosen paths fail: a write is
// abandoned after the new content went into its temporary file, just before the rename. While
// a test holds the removals, every removal on another thread waits (a disk slow to remove files);
// one on the holding thread goes at once, since waiting there would wait for good.
class FaultyStoreFiles : public StoreFiles
{
public:
    QSet<QString> failRemoval;
    QSet<QString> interruptWrite;
    QStringList writes;

    void holdRemovals()
    {
        const std::lock_guard lock(m_gate);
        m_held = true;
        m_holder = std::this_thread::get_id();
    }
    // From any thread.
    void releaseRemovals()
    {
        {
            const std::lock_guard lock(m_gate);
            m_held = false;
        }
        m_released.notify_all();
    }

    bool writeAtomically(const QString &path, const QByteArray &data, QString *error = nullptr,
        FileStamp *written = nullptr) override
    {
        writes.append(path);
        return StoreFiles::writeAtomically(path, data, error, written);
    }
    bool removeFile(const QString &path, QString *error = nullptr) override
    {
        {
            std::unique_lock lock(m_gate);
            m_released.wait(lock, [this] { return !m_held || std::this_thread::get_id() == m_holder; });
        }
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

private:
    std::mutex m_gate;
    std::condition_variable m_released;
    bool m_held = false;
    std::thread::id m_holder;
};
