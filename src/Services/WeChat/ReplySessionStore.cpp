/*
 * Holds the reply sessions in memory and mirrors them to one JSON file through m_file, which calls
 * back into encode(), merge() and fit(). A change made by add(), update() or remove() follows one
 * path: alter m_sessions, note the id in m_changedIds, drop m_index, emit sessionsChanged() and
 * save. The noted ids let merge() tell this run's changes from those another writer made to the
 * file. Lookups go through an index of list positions that is rebuilt on demand. The rest measures
 * and deletes the history file together with the screenshots.
 */
#include "ReplySessionStore.h"

#include "Core/HistoryStoragePaths.h"
#include "Platform/Clock.h"
#include "Platform/StoreFiles.h"
#include "Utils/Log.h"
#include "Utils/TextUtils.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <sys/stat.h>

#include <cmath>

namespace {

const Logger sessionLog(u"ReplySessionStore");

// A tab is a control character in Unicode, not a space separator, so it is tested by itself. Line
// feeds are control characters too and therefore do not count as blank, while a no-break space
// does.
bool isBlank(QChar ch)
{
    return ch == u'\t' || ch.category() == QChar::Separator_Space;
}

// Blanks (space separators and tabs) trimmed from both ends, line ends kept; lower-cased.
QString nameKey(const QString &name)
{
    qsizetype start = 0;
    qsizetype end = name.size();
    while (start < end && isBlank(name[start]))
        ++start;
    while (end > start && isBlank(name[end - 1]))
        --end;
    // Normalizing to composed form makes an accented letter match whether it was typed as one code
    // point or as a letter plus a combining mark. For example, "  Anna" followed by a tab becomes
    // "anna".
    return Text::lower(name.mid(start, end - start)).normalized(QString::NormalizationForm_C);
}

// Gives different spellings of a path one key, so "/a/x/../b" and "/a/b" match. Symbolic links are
// not resolved.
QString fileKey(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

} // namespace

// The callbacks use m_sessions and m_changedIds, which are declared after m_file and so are
// constructed after it; they may run only once the constructor body is reached. m_path has to stay
// declared before m_file, whose initializer reads it. The files object is kept by reference and
// must outlive the store.
ReplySessionStore::ReplySessionStore(
    const QString &root, StoreFiles &files, QObject *parent, qint64 sizeLimit)
    : QObject(parent)
    , m_root(root)
    , m_path(root.isEmpty() ? QString() : root + QStringLiteral("/reply_sessions.json"))
    , m_files(files)
    , m_file(files, m_path, sessionLog, QStringLiteral("history file"), Clock::system(),
          { .encode = [this] { return encode(); },
              .merge = [this](const QJsonDocument &onDisk) { return merge(onDisk); },
              .written = [this] { m_changedIds.clear(); },
              .fit = [this](qint64 limit) { fit(limit); } },
          sizeLimit)
{
    // Without a data folder there is nothing to create or read, and the store starts out empty.
    if (m_path.isEmpty())
        return;
    HistoryStoragePaths::ensureDirectory(root);
    load();
}

ReplySessionStore::ReplySessionStore(const QString &root, QObject *parent)
    : ReplySessionStore(root, StoreFiles::real(), parent)
{ }

namespace {

// All or nothing: one entry that does not decode rejects the whole list, so a partly read history
// is not mistaken for the full one. The error pointer must not be null, because it is written
// without a check.
std::optional<QList<ReplySession>> decodeSessions(const QJsonDocument &document, QString *error)
{
    if (!document.isArray()) {
        *error = QStringLiteral("not a list");
        return std::nullopt;
    }
    QList<ReplySession> sessions;
    const QJsonArray array = document.array();
    for (const QJsonValue &value : array) {
        const auto session = ReplySession::fromJson(value, error);
        if (!session)
            return std::nullopt;
        sessions.append(*session);
    }
    return sessions;
}

} // namespace

// Runs from the constructor, before anyone can be connected to sessionsChanged(), so it emits
// nothing. The order in the file is taken over as it is.
void ReplySessionStore::load()
{
    const auto document = m_file.load();
    if (!document)
        return;
    QString error;
    if (auto loaded = decodeSessions(*document, &error)) {
        m_sessions = *std::move(loaded);
        m_index.reset();
        return;
    }
    // Reached only when the document was read but its content is no list of sessions; m_sessions
    // is still empty then.
    m_file.rejectLoaded();
    sessionLog(QStringLiteral("Ignored unreadable history file: ") + error);
}

// Keeps the order of m_sessions, which is why load() does not need to sort.
QByteArray ReplySessionStore::encode() const
{
    QJsonArray array;
    for (const ReplySession &session : std::as_const(m_sessions)) {
        // Sessions whose contact is not known yet live only in memory.
        if (!session.contactName.isEmpty())
            array.append(session.toJson());
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// Builds the new list in two passes: first the sessions in memory, each in this run's or the
// file's version, then those found only in the file. When the file does not decode, it returns
// before touching anything in memory.
bool ReplySessionStore::merge(const QJsonDocument &onDisk)
{
    QString error;
    const auto theirs = decodeSessions(onDisk, &error);
    if (!theirs)
        return false;
    // Maps each id to its position in the file's list, so the first pass needs no search per
    // session.
    QHash<QUuid, qsizetype> onDiskAt;
    for (qsizetype i = 0; i < theirs->size(); ++i)
        onDiskAt.insert(theirs->at(i).id, i);
    QList<ReplySession> merged;
    QSet<QUuid> placed;
    for (const ReplySession &mine : std::as_const(m_sessions)) {
        const auto at = onDiskAt.constFind(mine.id);
        // This run's version wins for a session changed here. One without a contact is kept as
        // well: encode() leaves it out of the file, so its absence there does not mean that it was
        // removed.
        if (m_changedIds.contains(mine.id) || mine.contactName.isEmpty())
            merged.append(mine);
        else if (at != onDiskAt.constEnd())
            merged.append(theirs->at(*at));
        else
            continue; // written before, removed on disk since
        placed.insert(mine.id);
    }
    bool added = false;
    for (const ReplySession &other : *theirs) {
        // An id that was changed here but not placed belongs to a session this run removed; taking
        // the file's copy would bring it back.
        if (placed.contains(other.id) || m_changedIds.contains(other.id))
            continue;
        merged.append(other);
        added = true;
    }
    // Sessions from the file were appended at the end, so the list has to be put back to newest
    // first. The stable sort leaves sessions with equal timestamps in their present order.
    if (added) {
        std::stable_sort(merged.begin(), merged.end(),
            [](const ReplySession &a, const ReplySession &b) { return a.timestamp > b.timestamp; });
    }
    // The cut comes after the sort so that, when sessions were added, the oldest are the ones to
    // go.
    if (merged.size() > kMaxSessions)
        merged.resize(kMaxSessions);
    m_sessions = std::move(merged);
    m_index.reset();
    Q_EMIT sessionsChanged();
    return true;
}

// Works on estimated sizes instead of encoding the whole list after each step. First it empties
// context items, largest session first, and only if that is not enough does it drop whole sessions
// from the end. Sessions without a contact take no room in the file and are left alone.
void ReplySessionStore::fit(qint64 limit)
{
    // The sessions' sizes as encode() writes them: "[", the sessions with a contact joined by
    // ",", "]".
    const auto sizeOf = [](const ReplySession &s) {
        return qint64(QJsonDocument(s.toJson()).toJson(QJsonDocument::Compact).size());
    };
    QList<qint64> sizes(m_sessions.size(), 0);
    // Starting at 1 and adding one per session covers both brackets and the commas. Sessions of
    // 100 and 50 bytes give 1 + 101 + 51 = 153, which is 150 bytes of content, two brackets and
    // one comma.
    qint64 total = 1;
    for (qsizetype i = 0; i < m_sessions.size(); ++i) {
        if (m_sessions.at(i).contactName.isEmpty())
            continue;
        sizes[i] = sizeOf(m_sessions.at(i));
        total += sizes.at(i) + 1;
    }
    qsizetype itemsLeftOut = 0;
    while (total > limit) {
        // Stays -1 when no written session has context items left, which ends the loop. Each round
        // empties one session, so there are at most as many rounds as sessions.
        qsizetype largest = -1;
        for (qsizetype i = 0; i < m_sessions.size(); ++i) {
            if (!m_sessions.at(i).contextItems.isEmpty() && !m_sessions.at(i).contactName.isEmpty()
                && (largest < 0 || sizes.at(i) > sizes.at(largest)))
                largest = i;
        }
        if (largest < 0)
            break;
        ReplySession &session = m_sessions[largest];
        session.contextItems.clear();
        // Marked as changed so that a later merge() keeps the shortened version instead of taking
        // the full one back from the file.
        m_changedIds.insert(session.id);
        total -= sizes.at(largest);
        sizes[largest] = sizeOf(session);
        total += sizes.at(largest);
        ++itemsLeftOut;
    }
    qsizetype sessionsLeftOut = 0;
    // Going backwards removes the oldest first, and removeAt() then shifts only positions already
    // passed, so sizes still matches the sessions to come.
    for (qsizetype i = m_sessions.size() - 1; i >= 0 && total > limit; --i) {
        if (m_sessions.at(i).contactName.isEmpty())
            continue;
        total -= sizes.at(i) + 1;
        // The id outlives its session here, so that merge() does not take the dropped session in
        // again from the file.
        m_changedIds.insert(m_sessions.at(i).id);
        m_sessions.removeAt(i);
        ++sessionsLeftOut;
    }
    if (itemsLeftOut == 0 && sessionsLeftOut == 0)
        return;
    m_index.reset();
    sessionLog(QStringLiteral("Kept the history file within %1 bytes: left out the page context of %2 "
                              "sessions and %3 oldest sessions")
                   .arg(limit)
                   .arg(itemsLeftOut)
                   .arg(sessionsLeftOut));
    Q_EMIT sessionsChanged();
}

// The callbacks behind m_file can replace or shorten m_sessions, so no iterator or reference into
// the list should be used after this call.
void ReplySessionStore::save()
{
    m_file.save();
}

void ReplySessionStore::saveAtQuit()
{
    m_file.saveAtQuit();
}

void ReplySessionStore::add(const ReplySession &session)
{
    // Putting the new session in front keeps the list newest first; the cut below then drops from
    // the old end.
    m_sessions.prepend(session);
    // Must be noted before save(): merge() would otherwise find the session neither changed nor in
    // the file and take it for one removed elsewhere.
    m_changedIds.insert(session.id);
    if (m_sessions.size() > kMaxSessions)
        m_sessions.resize(kMaxSessions);
    m_index.reset();
    Q_EMIT sessionsChanged();
    save();
}

void ReplySessionStore::update(const QUuid &id, const SessionUpdate &changes)
{
    const auto it = std::find_if(
        m_sessions.begin(), m_sessions.end(), [&](const ReplySession &s) { return s.id == id; });
    // An unknown id, such as that of a session already removed or cut, changes nothing and sends
    // no signal.
    if (it == m_sessions.end())
        return;
    // An empty name or key is ignored, so a contact once identified does not become unknown again.
    // The subtitle, summary and reply below may be set to empty.
    if (changes.contactName && !changes.contactName->isEmpty())
        it->contactName = *changes.contactName;
    if (changes.conversationKey && !changes.conversationKey->isEmpty())
        it->conversationKey = *changes.conversationKey;
    if (changes.displaySubtitle)
        it->displaySubtitle = *changes.displaySubtitle;
    // The optional is assigned whole, but only when it holds a value, so this cannot clear an item
    // id set earlier.
    if (changes.targetItemID)
        it->targetItemID = changes.targetItemID;
    if (changes.contextItems)
        it->contextItems = *changes.contextItems;
    if (changes.visionSummary)
        it->visionSummary = *changes.visionSummary;
    if (changes.reply)
        it->reply = *changes.reply;
    m_changedIds.insert(id);
    m_index.reset();
    Q_EMIT sessionsChanged();
    save();
}

void ReplySessionStore::remove(const QUuid &id)
{
    if (m_sessions.removeIf([&](const ReplySession &s) { return s.id == id; }) > 0)
        m_index.reset();
    // Noted even when memory holds no such session, because the file may still have it and merge()
    // must then skip it.
    m_changedIds.insert(id);
    Q_EMIT sessionsChanged();
    save();
}

// Stores positions, not sessions, so it is valid only until m_sessions changes; code that alters
// the list has to reset m_index. Positions are added in ascending order, which gives lookups the
// list's own order.
const ReplySessionStore::Index &ReplySessionStore::index() const
{
    if (!m_index) {
        m_index.emplace();
        for (qsizetype i = 0; i < m_sessions.size(); ++i) {
            const ReplySession &s = m_sessions.at(i);
            m_index->byName[nameKey(s.contactName)].append(i);
            m_index->byKey[s.conversationKey.normalized(QString::NormalizationForm_C)].append(i);
        }
    }
    return *m_index;
}

QList<ReplySession> ReplySessionStore::sessions(const QString &contactName) const
{
    QList<ReplySession> result;
    for (const qsizetype i : index().byName.value(nameKey(contactName)))
        result.append(m_sessions.at(i));
    return result;
}

// A key that is given but matches nothing yields an empty list; the name is not tried as a second
// chance.
QList<ReplySession> ReplySessionStore::sessions(
    const QString &conversationKey, const QString &fallbackName) const
{
    if (conversationKey.isEmpty())
        return sessions(fallbackName);
    QList<ReplySession> result;
    for (const qsizetype i : index().byKey.value(conversationKey.normalized(QString::NormalizationForm_C)))
        result.append(m_sessions.at(i));
    return result;
}

// Branches exactly as the lookup by key and name does, so the count and the returned list agree.
qsizetype ReplySessionStore::sessionCount(const QString &conversationKey, const QString &fallbackName) const
{
    if (conversationKey.isEmpty())
        return index().byName.value(nameKey(fallbackName)).size();
    return index().byKey.value(conversationKey.normalized(QString::NormalizationForm_C)).size();
}

std::optional<QByteArray> ReplySessionStore::makeThumbnail(const QByteArray &imageData, qreal maxDim)
{
    QImage image;
    if (!image.loadFromData(imageData))
        return std::nullopt;
    const int w = image.width();
    const int h = image.height();
    // Written as a negation so that a maxDim that is not a number is refused along with zero and
    // negative values.
    if (w <= 0 || h <= 0 || !(maxDim > 0))
        return std::nullopt;
    // The smaller ratio makes both sides fit, and the 1 prevents enlarging. An image of 1600x900
    // with maxDim 400 gets min(0.25, 0.44, 1) = 0.25 and becomes 400x225. A side that would round
    // to 0 is raised to 1, as with 3000x2.
    const qreal scale = std::min({ maxDim / w, maxDim / h, qreal(1) });
    // One pixel per point; a fractional side is rounded so the whole picture stays in.
    const QSize size(std::max(1, int(std::lround(w * scale))), std::max(1, int(std::lround(h * scale))));
    QImage reduced
        = (size == image.size() ? image : image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation))
              .convertToFormat(QImage::Format_RGB32);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpg");
    writer.setQuality(70);
    if (!writer.write(reduced))
        return std::nullopt;
    return bytes;
}

// --- history cache

qint64 ReplySessionStore::fileSize(const QString &path)
{
    struct stat info;
    // A missing path, a folder or another special entry counts as 0, so callers may pass in
    // whatever they collected. A symbolic link is followed and counts as its target.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return 0;
    // The space the file takes on disk; the logical size where none is reported.
    return info.st_blocks > 0 ? qint64(info.st_blocks) * 512 : qint64(info.st_size);
}

// The result holds folders as well as files, which does no harm to the sum because fileSize()
// gives 0 for a folder. A folder that does not exist gives an empty list.
QStringList ReplySessionStore::collectFiles(const QString &folder)
{
    QStringList files;
    // Without QDir::Hidden the walk skips hidden entries and does not enter hidden folders.
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    return files;
}

// Looks only at the top level of the folder. The prefix must match in case but the extension need
// not: "chat_1.JPG" is listed, "photo.jpg" is not. Callers check m_root first, since an empty one
// would point at "/screenshots".
QStringList ReplySessionStore::legacyReplyScreenshotFiles() const
{
    QStringList files;
    const QDir dir(m_root + QStringLiteral("/screenshots"));
    const QFileInfoList entries = dir.entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo &entry : entries) {
        if (entry.fileName().startsWith(QLatin1String("chat_"))
            && Text::lower(entry.suffix()) == QLatin1String("jpg"))
            files.append(entry.filePath());
    }
    return files;
}

qint64 ReplySessionStore::totalHistoryCacheBytes() const
{
    if (m_root.isEmpty())
        return 0;
    // The same screenshot can be named by a session and found in a folder; the set of cleaned
    // paths counts it once.
    QSet<QString> files;
    files.insert(fileKey(m_path));
    for (const ReplySession &s : m_sessions) {
        if (s.screenshotPath && !s.screenshotPath->isEmpty())
            files.insert(fileKey(*s.screenshotPath));
    }
    for (const QString &path : collectFiles(m_root + QStringLiteral("/reply_history/screenshots")))
        files.insert(fileKey(path));
    for (const QString &path : legacyReplyScreenshotFiles())
        files.insert(fileKey(path));
    qint64 total = 0;
    for (const QString &path : std::as_const(files))
        total += fileSize(path);
    return total;
}

ReplySessionStore::HistoryCacheInfo ReplySessionStore::historyCacheInfo() const
{
    return HistoryCacheInfo { totalHistoryCacheBytes() };
}

// A path that is already gone counts as success. A link to a folder is removed as a file, so the
// link goes and the folder it points to stays.
bool ReplySessionStore::deleteFileIfExists(const QString &path)
{
    if (!StoreFiles::exists(path))
        return true;
    const QFileInfo info(path);
    QString error;
    const bool removed = info.isDir() && !info.isSymLink() ? m_files.removeFolder(path, &error)
                                                           : m_files.removeFile(path, &error);
    if (!removed)
        sessionLog(QStringLiteral("Failed to delete cache file: ") + error);
    return removed;
}

bool ReplySessionStore::clearHistoryCache()
{
    // The paths are gathered before the list is cleared, as the sessions are the only record of
    // them.
    QStringList screenshots;
    for (const ReplySession &s : std::as_const(m_sessions)) {
        if (s.screenshotPath && !screenshots.contains(*s.screenshotPath))
            screenshots.append(*s.screenshotPath);
    }
    m_sessions.clear();
    m_index.reset();
    // Listeners see the empty history at once, whether or not the deletions below succeed.
    Q_EMIT sessionsChanged();
    if (m_root.isEmpty())
        return true;

    // A failure is only remembered in ok, and the remaining files are still tried.
    bool ok = deleteFileIfExists(m_path);
    for (const QString &path : std::as_const(screenshots)) {
        // A session names one screenshot file; a folder named there (a damaged or edited
        // history file) is never removed.
        // Nor is a file outside the data folder, whatever a record names.
        const QFileInfo info(path);
        if (path.isEmpty() || (info.isDir() && !info.isSymLink()) || !StoreFiles::isInside(path, m_root))
            continue;
        if (!deleteFileIfExists(path))
            ok = false;
    }
    // Clears whatever is in the folder, hidden entries and subfolders included, even if no session
    // names it; the folder itself remains.
    const QDir folder(m_root + QStringLiteral("/reply_history/screenshots"));
    if (folder.exists()) {
        const QFileInfoList entries = folder.entryInfoList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
        for (const QFileInfo &entry : entries) {
            if (!deleteFileIfExists(entry.filePath()))
                ok = false;
        }
    }
    for (const QString &path : legacyReplyScreenshotFiles()) {
        if (!deleteFileIfExists(path))
            ok = false;
    }
    return ok;
}
