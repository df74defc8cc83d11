#pragma once

#include "Utils/AtomicFile.h"
#include "Utils/Log.h"

#include <QByteArray>
#include <QHash>
#include <QJsonDocument>
#include <QString>

#include <functional>
#include <optional>

class Clock;

// The file operations of the stores and the settings file, in one place so that every write is
// atomic, every read takes only a regular file of bounded size, and an undecodable file is kept
// rather than overwritten. Tests derive from it to make a removal or a write fail (permission tricks
// don't work when tests run as root).
class StoreFiles
{
public:
    virtual ~StoreFiles() = default;

    // Far beyond any real store file; a larger one is never read, nor written over.
    static constexpr qint64 SizeLimit = qint64(128) * 1024 * 1024;

    // The real file system.
    static StoreFiles &real();

    // Replaces the file at path with data through a temporary file in the same folder, the
    // user's only; on any failure the old file stays exactly as it was. A link at path is
    // replaced, never written through. `written` gets the new file's stamp.
    virtual bool writeAtomically(
        const QString &path, const QByteArray &data, QString *error = nullptr, FileStamp *written = nullptr);
    // Removes one file (or symbolic link).
    virtual bool removeFile(const QString &path, QString *error = nullptr);
    // Removes a folder with everything in it.
    virtual bool removeFolder(const QString &path, QString *error = nullptr);
    virtual bool rename(const QString &from, const QString &to, QString *error = nullptr);

    // What reading a store file found.
    struct Read
    {
        enum class Outcome {
            read,
            missing, // nothing at the path
            notAFile, // a folder, a FIFO, a device, a link
            oversized, // over the size bound
            failed, // there, but the system could not read it (no descriptors left, ...)
        };
        Outcome outcome = Outcome::missing;
        QString error; // why it was not read, in the system's words where it has them
        FileStamp stamp; // of the file read
        bool ok() const { return outcome == Outcome::read; }
    };
    // Reads the file at path whole into buffer: only a regular file, a link not followed, opened
    // without blocking (a FIFO would wait for a writer), at most `limit` bytes.
    static Read read(const QString &path, QByteArray &buffer, qint64 limit = SizeLimit);

    // True when path names an entry inside folder (or below it), its folders' links resolved.
    // A path read from a record is removed only when it lies in the data folder.
    static bool isInside(const QString &path, const QString &folder);

    // True when anything (file, folder, broken link) exists at path.
    static bool exists(const QString &path);
    // Moves a file that could not be decoded out of the way as "<name>.corrupt" (numbered when
    // that name is taken). Returns the new path, or an empty text when it could not be moved.
    QString moveAside(const QString &path, QString *error = nullptr);

protected:
    // Called when the new content is completely in the temporary file, just before it takes
    // the place of the old one; returning false abandons the write there.
    virtual bool shouldCommit(const QString &path)
    {
        Q_UNUSED(path);
        return true;
    }
};

// The stores' lines about failed reads and writes, at a bounded rate: on a full disk every save
// fails the same way, and one line a minute for each file says it.
class FailureLog
{
public:
    // A save refused (what stands there cannot be read, or holds something else) is counted apart
    // from failed reads and writes: however often those come, the refusal is still said.
    enum class Kind { failure, refusal };

    FailureLog(const Logger &log, Clock &clock);
    // Writes the line unless lines of its kind about `file` came too often; the lines left out
    // are counted in the next line of that kind about it.
    void operator()(const QString &file, const QString &line, Kind kind = Kind::failure);

private:
    static constexpr int linesPerInterval = 2;
    static constexpr qint64 intervalMs = 60000;
    struct Interval
    {
        qint64 start = 0;
        int written = 0;
        qint64 leftOut = 0;
    };

    Logger m_log;
    Clock &m_clock;
    QHash<QString, Interval> m_files[2];
};

// One JSON file that a store reads at start and writes whole after every change (the reply
// history, the application templates). What stands at its path is only read when it is a
// regular file; a file that changed on disk since it was read or written is read again and
// merged before it is written; a file that cannot be decoded is moved aside first; anything
// that cannot be read is kept as it is and not written over. A write that fails leaves the
// store's content unsaved: the next save writes it, and the store saves once more at quit.
class StoreFile
{
public:
    // What the store puts in the file and takes from it.
    struct Content
    {
        // The store's content as the file holds it.
        std::function<QByteArray()> encode;
        // Takes in what the file holds now, when it is not the file last read or written;
        // false for a document that is not the store's, which is then moved aside.
        std::function<bool(const QJsonDocument &)> merge;
        // The content is on disk.
        std::function<void()> written;
        // Makes the content small enough that encode() gives at most `limit` bytes, leaving out
        // what matters least and saying so in the log. Without it, content over the bound is not
        // written (the file stays as it is, readable).
        std::function<void(qint64 limit)> fit;
    };

    // `what` names the file in log lines ("history file"); a file over `sizeLimit` bytes is not
    // read, nor written over, nor written: what the store writes stays within it.
    StoreFile(StoreFiles &files, QString path, const Logger &log, QString what, Clock &clock, Content content,
        qint64 sizeLimit = StoreFiles::SizeLimit);

    QString path() const { return m_path; }

    // Reads the file, at start. None when there is no file, or when it could not be read or
    // decoded (logged): the store then starts empty. `found` gets what the reading found.
    std::optional<QJsonDocument> load(StoreFiles::Read *found = nullptr);
    // The document load() gave does not decode as the store's: the file is moved aside before
    // the store writes there.
    void rejectLoaded() { m_stamp.reset(); }

    // Writes the store's content, after merging what the file holds when it is not the file
    // last read or written. False when the content did not reach the disk.
    bool save();
    // At quit: writes what is unsaved once more; logs it when it still cannot be written.
    void saveAtQuit();

private:
    void fail(const QString &line, FailureLog::Kind kind = FailureLog::Kind::failure);

    StoreFiles &m_files;
    QString m_path;
    Logger m_log;
    QString m_what;
    Content m_content;
    qint64 m_sizeLimit;
    FailureLog m_failures;
    // The file as last read or written; none while the store has not read or written one.
    std::optional<FileStamp> m_stamp;
    bool m_unsaved = false;
    QString m_lastFailure;
};
