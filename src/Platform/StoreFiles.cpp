/*
 * Reads, replaces and moves aside the JSON files of the stores, so that content a store has not
 * seen is not simply overwritten. StoreFile::load() reads within the size bound and keeps the
 * file's stamp. save() compares that stamp with the disk, merges or moves aside what differs, then
 * encodes, writes atomically and keeps the new stamp. A save that fails marks the content unsaved,
 * which saveAtQuit() looks at for a last try; its log line passes through FailureLog, which limits
 * lines by file and kind.
 */
#include "StoreFiles.h"

#include "Platform/Clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

StoreFiles &StoreFiles::real()
{
    static StoreFiles files;
    return files;
}

bool StoreFiles::writeAtomically(
    const QString &path, const QByteArray &data, QString *error, FileStamp *written)
{
    // Conversation records are the user's only, like the temporary file before it holds a byte.
    return writeFileAtomically(path, data, error,
        { .beforeCommit = [this, &path] { return shouldCommit(path); }, .written = written });
}

bool StoreFiles::removeFile(const QString &path, QString *error)
{
    QFile file(path);
    if (file.remove())
        return true;
    if (error)
        *error = file.errorString();
    return false;
}

bool StoreFiles::removeFolder(const QString &path, QString *error)
{
    if (QDir(path).removeRecursively())
        return true;
    if (error)
        *error = QStringLiteral("Could not remove the folder \"%1\"").arg(path);
    return false;
}

bool StoreFiles::rename(const QString &from, const QString &to, QString *error)
{
    QFile file(from);
    // QFile::rename() does not overwrite: a file already at `to` makes it fail.
    if (file.rename(to))
        return true;
    if (error)
        *error = file.errorString();
    return false;
}

StoreFiles::Read StoreFiles::read(const QString &path, QByteArray &buffer, qint64 limit)
{
    Read result;
    const auto fail = [&](Read::Outcome outcome, const QString &why) {
        result.outcome = outcome;
        result.error = why;
        return result;
    };
    const QByteArray native = QFile::encodeName(path);
    // O_NOFOLLOW concerns the last part of the path only; links among its folders are still
    // followed.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Copied at once, since the lstat() below can change errno.
        const int number = errno;
        if (number == ENOENT)
            return fail(Read::Outcome::missing, systemReason(number));
        // O_NOFOLLOW refuses a link with ELOOP: a link is never followed out of the data folder.
        struct stat info
        {
        };
        // Links that go round in circles among the folders give ELOOP too, so lstat() checks that
        // the entry itself is a link.
        if (number == ELOOP && ::lstat(native.constData(), &info) == 0 && S_ISLNK(info.st_mode))
            return fail(Read::Outcome::notAFile, QStringLiteral("a link, not a file"));
        return fail(Read::Outcome::failed, systemReason(number));
    }
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    struct stat info
    {
    };
    // Asks the open descriptor, not the path, so the checks hold for the very file that is read
    // even if another takes its name meanwhile.
    if (::fstat(fd, &info) != 0)
        return fail(Read::Outcome::failed, systemReason(errno));
    if (!S_ISREG(info.st_mode))
        return fail(Read::Outcome::notAFile,
            S_ISDIR(info.st_mode) ? QStringLiteral("a folder, not a file")
                                  : QStringLiteral("not a regular file"));
    if (info.st_size > limit)
        return fail(
            Read::Outcome::oversized, QStringLiteral("%1 bytes, more than %2").arg(info.st_size).arg(limit));
    // One byte more than the file has, so the read that finds its end needs no more room; a
    // file that grows while it is read is taken up to the bound.
    buffer.resize(qsizetype(info.st_size) + 1);
    qsizetype size = 0;
    for (;;) {
        // The buffer is full before the end was seen. It doubles up to one byte over the limit,
        // and that byte tells a file at the limit from one past it. With a limit of 100 and a file
        // of 60 bytes that grows, the buffer goes from 61 to 101: 100 bytes are accepted, the
        // 101st gives oversized.
        if (size == buffer.size()) {
            if (size > limit)
                return fail(Read::Outcome::oversized, QStringLiteral("grew past %1 bytes").arg(limit));
            buffer.resize(std::min<qint64>(qint64(buffer.size()) * 2, limit + 1));
        }
        const ssize_t n = ::read(fd, buffer.data() + size, size_t(buffer.size() - size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(Read::Outcome::failed, systemReason(errno));
        if (n == 0)
            break;
        size += qsizetype(n);
    }
    buffer.resize(size);
    // The file may have grown since the first fstat(), so the stamp is taken after the last read.
    if (::fstat(fd, &info) != 0)
        return fail(Read::Outcome::failed, systemReason(errno));
    result.outcome = Read::Outcome::read;
    result.stamp = FileStamp::of(info);
    return result;
}

bool StoreFiles::isInside(const QString &path, const QString &folder)
{
    if (folder.isEmpty() || !QDir::isAbsolutePath(path))
        return false;
    const QString root = QFileInfo(folder).canonicalFilePath();
    // Only the parent folder is resolved, so a link counts by where it lies, not by where it
    // points. Cleaning comes first: "/data/../etc/x" has the parent "/etc" and is not inside
    // "/data". The folder itself is not inside itself either. A parent that does not exist
    // resolves to an empty text and gives false.
    const QString parent = QFileInfo(QFileInfo(QDir::cleanPath(path)).absolutePath()).canonicalFilePath();
    if (root.isEmpty() || parent.isEmpty())
        return false;
    // The added slash keeps "/data2/x" from passing as inside "/data".
    return parent == root || parent.startsWith(root + QLatin1Char('/'));
}

bool StoreFiles::exists(const QString &path)
{
    const QFileInfo info(path);
    // QFileInfo::exists() follows links and is false for a broken one, hence the second test.
    return info.exists() || info.isSymLink();
}

QString StoreFiles::moveAside(const QString &path, QString *error)
{
    const QString base = path + QStringLiteral(".corrupt");
    QString target = base;
    // For "a.json" this tries "a.json.corrupt", then "a.json.corrupt.1", "a.json.corrupt.2" and so
    // on, so earlier files set aside are kept.
    for (int n = 1; exists(target); ++n)
        target = base + QLatin1Char('.') + QString::number(n);
    return rename(path, target, error) ? target : QString();
}

// --- failure lines

FailureLog::FailureLog(const Logger &log, Clock &clock)
    : m_log(log)
    , m_clock(clock)
{ }

void FailureLog::operator()(const QString &file, const QString &line, Kind kind)
{
    const qint64 now = m_clock.monotonicMs();
    // Each kind has its own table, so a run of failures about a file does not use up the lines of
    // its refusals.
    Interval &interval = m_files[kind == Kind::refusal ? 1 : 0][file];
    qint64 leftOut = 0;
    if (interval.written == 0 || now - interval.start >= intervalMs) {
        // A new interval: what the last one left out is said with its first line.
        leftOut = interval.leftOut;
        interval = { now, 0, 0 };
    }
    if (interval.written >= linesPerInterval) {
        ++interval.leftOut;
        return;
    }
    ++interval.written;
    m_log(leftOut > 0 ? line + QStringLiteral(" (%1 more such lines left out)").arg(leftOut) : line);
}

// --- one file of a store

StoreFile::StoreFile(StoreFiles &files, QString path, const Logger &log, QString what, Clock &clock,
    Content content, qint64 sizeLimit)
    : m_files(files)
    , m_path(std::move(path))
    , m_log(log)
    , m_what(std::move(what))
    , m_content(std::move(content))
    , m_sizeLimit(sizeLimit)
    , m_failures(log, clock)
{ }

std::optional<QJsonDocument> StoreFile::load(StoreFiles::Read *found)
{
    // An empty path means a store without a file: nothing is loaded, and save() reports success
    // without writing.
    if (m_path.isEmpty())
        return std::nullopt;
    QByteArray bytes;
    const StoreFiles::Read read = StoreFiles::read(m_path, bytes, m_sizeLimit);
    if (found)
        *found = read;
    if (read.outcome == StoreFiles::Read::Outcome::missing)
        return std::nullopt;
    if (!read.ok()) {
        // Kept as it is, and read again before anything is written there.
        m_log(QStringLiteral("Ignored unreadable ") + m_what + QStringLiteral(": ") + read.error
            + QStringLiteral("; it is left as it is"));
        return std::nullopt;
    }
    QJsonParseError parseError;
    QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        m_log(
            QStringLiteral("Ignored unreadable ") + m_what + QStringLiteral(": ") + parseError.errorString());
        return std::nullopt;
    }
    // Kept only once the bytes have parsed. After a failed first load there is no stamp, so save()
    // treats whatever is at the path as unknown and reads it again.
    m_stamp = read.stamp;
    return document;
}

void StoreFile::fail(const QString &line, FailureLog::Kind kind)
{
    // Set even when FailureLog leaves the line out, so saveAtQuit() still knows the latest reason.
    m_unsaved = true;
    m_lastFailure = line;
    m_failures(m_path, line, kind);
}

bool StoreFile::save()
{
    if (m_path.isEmpty())
        return true;
    const QString name = QFileInfo(m_path).fileName();
    const std::optional<FileStamp> onDisk = FileStamp::at(m_path);
    // Without a stamp, any file found counts as changed. With no file on disk there is nothing to
    // merge, and the content is written anew.
    if (onDisk && onDisk != m_stamp) {
        // Not the file this store read or wrote last: another writer's, or one that could not be
        // read before. What it holds is taken in first; what cannot be read is kept.
        QByteArray bytes;
        // A file that vanishes between the stamp and this read comes back as missing, and the save
        // goes on.
        const StoreFiles::Read read = StoreFiles::read(m_path, bytes, m_sizeLimit);
        if (read.ok()) {
            QJsonParseError parseError;
            const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
            // A document that parses but that merge() turns down is moved aside just like broken
            // JSON.
            if (parseError.error == QJsonParseError::NoError && m_content.merge(document)) {
                // Without an earlier stamp the file was never taken in, so "since it was read"
                // would be untrue.
                if (m_stamp)
                    m_log(QStringLiteral("Merged the changes made to '%1' on disk since it was read")
                              .arg(name));
            } else {
                QString error;
                const QString aside = m_files.moveAside(m_path, &error);
                if (aside.isEmpty()) {
                    fail(QStringLiteral("Failed to move unreadable ") + m_what + QStringLiteral(" aside: ")
                            + error,
                        FailureLog::Kind::refusal);
                    return false; // rather keep the user's file than overwrite it
                }
                m_log(QStringLiteral("Moved unreadable ") + m_what + QStringLiteral(" aside as '")
                    + QFileInfo(aside).fileName() + QLatin1Char('\''));
            }
        } else if (read.outcome != StoreFiles::Read::Outcome::missing) {
            fail(QStringLiteral("Not writing the %1 over '%2': %3; it is kept as it is and written later")
                     .arg(m_what, name, read.error),
                FailureLog::Kind::refusal);
            return false;
        }
    }
    // A file over the bound would not be read at the next start, and every save after would
    // refuse to write over it: the store keeps what it writes within the bound.
    QByteArray data = m_content.encode();
    if (data.size() > m_sizeLimit && m_content.fit) {
        m_content.fit(m_sizeLimit);
        data = m_content.encode();
    }
    // Checked again even after fit(), which may be unset or may not have brought the size down
    // enough.
    if (data.size() > m_sizeLimit) {
        fail(QStringLiteral("Not writing the %1 '%2': %3 bytes, more than the %4 it is read within; the "
                            "file is kept as it is")
                 .arg(m_what, name)
                 .arg(data.size())
                 .arg(m_sizeLimit),
            FailureLog::Kind::refusal);
        return false;
    }
    QString error;
    FileStamp written;
    // On failure m_stamp stays as it was, so the next save compares the disk with the last file
    // known to this store.
    if (!m_files.writeAtomically(m_path, data, &error, &written)) {
        fail(QStringLiteral("Failed to write the %1 '%2': %3").arg(m_what, name, error));
        return false;
    }
    // Without this, the next save would take the store's own file for another writer's and merge
    // it.
    m_stamp = written;
    if (m_unsaved)
        m_log(QStringLiteral("Wrote the %1 '%2', which could not be written before").arg(m_what, name));
    m_unsaved = false;
    m_lastFailure.clear();
    // Called only after a successful write: a store may forget here which changes are pending, and
    // a later merge() needs those until they are on disk.
    m_content.written();
    return true;
}

void StoreFile::saveAtQuit()
{
    // Nothing is tried when the last save succeeded or none was made. If this save fails too,
    // fail() has replaced m_lastFailure, so the line below gives the newest reason.
    if (!m_unsaved || save())
        return;
    m_log(QStringLiteral("Unsaved at quit: the changes to the %1 since it was last written (%2)")
              .arg(m_what, m_lastFailure));
}
