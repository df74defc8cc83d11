/*
 * Drives ReplySessionStore against a temporary data folder and checks three things after a change:
 * the list in memory, the JSON file on disk, and what a second store reads back. File operations
 * go through FaultyStoreFiles, which can refuse a removal, abandon a write before it replaces its
 * target, and list the writes made. Log lines are caught in a list, so tests can compare both what
 * was reported and what stayed silent. Faults, writes and log lines are shared by the test
 * functions, so they are reset before each one. The sessions and images used as input are built in
 * code, with fixed times but random ids.
 */
#include "Services/WeChat/ReplySessionStore.h"

#include "FaultyStoreFiles.h"
#include "Utils/Log.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <memory>

namespace {

// The time differs only by the minute, which must stay within 0 to 59 for a valid QTime. Sessions
// made with the default share one timestamp, so the order tests expect of them is the order of
// adding.
ReplySession session(const QString &name, const QString &key = QString(), int minute = 0)
{
    ReplySession s;
    s.id = QUuid::createUuid();
    s.timestamp = QDateTime(QDate(2025, 3, 1), QTime(9, minute), Qt::UTC);
    s.contactName = name;
    s.conversationKey = key;
    return s;
}

// Encodes a plain red picture in memory. A buffer has no file name to take the type from, so the
// format must be passed to save().
QByteArray image(int w, int h, const char *format = "png")
{
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, format);
    return bytes;
}

// Space taken on disk, not file length: st_blocks counts units of 512 bytes. Where the file system
// hands out 4096 bytes at a time, a file of 5000 bytes takes 16 units, so 8192. A path that cannot
// be examined gives -1.
qint64 allocated(const QString &path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? qint64(info.st_blocks) * 512 : -1;
}

// Keeps the order of the list given, so one comparison checks both which sessions are there and
// how they are sorted.
QStringList names(const QList<ReplySession> &sessions)
{
    QStringList list;
    for (const ReplySession &s : sessions)
        list.append(s.contactName);
    return list;
}

} // namespace

class tst_ReplySessionStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void decoding_data();
    void decoding();
    void encodingOmitsAbsentOptionals();
    void keepsNewest300();
    void unnamedSessionsStayInMemory();
    void update_data();
    void update();
    void updateOfUnknownIdWritesNothing();
    void removeLeavesScreenshot();
    void findByName();
    void findByKey();
    void thumbnails_data();
    void thumbnails();
    void cacheSize();
    void clearWithOneFailedDeletion();
    void clearWithoutScreenshotFolder();
    void undecodableFileIsMovedAsideBeforeSaving();
    void interruptedWriteKeepsOldFile();
    void aFailedWriteIsLoggedAndRetried();
    void anOutsideChangeIsMerged();
    void historyStaysWithinItsReadBound_data();
    void historyStaysWithinItsReadBound();

private:
    // Each call builds a separate store over the same folder and the same m_files. A store opened
    // after another has gone therefore knows only what reached the disk, and a fault set in
    // m_files later still affects a store already open.
    std::unique_ptr<ReplySessionStore> open()
    {
        return std::make_unique<ReplySessionStore>(m_dir->path(), m_files);
    }
    QString path(const QString &relative = QStringLiteral("reply_sessions.json")) const
    {
        return m_dir->path() + QLatin1Char('/') + relative;
    }
    // Writes straight to the disk, past m_files, so neither faults nor the list of writes are
    // involved. QVERIFY here leaves only this helper: the calling test goes on after a failed
    // open, though it is marked as failed.
    void writeFile(const QString &relative, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path(relative)).path());
        QFile f(path(relative));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // A missing file and an empty one both give an empty array.
    QByteArray readFile(const QString &relative = QStringLiteral("reply_sessions.json")) const
    {
        QFile f(path(relative));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Content that is missing or does not parse also gives an empty array, so a size of 0 does not
    // prove that the file exists.
    QJsonArray storedArray() const { return QJsonDocument::fromJson(readFile()).array(); }

    // Owns the data folder of the running test; replacing or destroying it deletes the folder with
    // its content.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Must outlive the stores opened on it, which it does as a member, since the tests hold their
    // stores in local variables.
    FaultyStoreFiles m_files;
    QStringList m_log;
};

// Runs before each test function and again before each data row, so rows never see one another's
// files. The faults must be cleared too, as one test leaves its interrupted write set when it
// ends.
void tst_ReplySessionStore::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_files.failRemoval.clear();
    m_files.interruptWrite.clear();
    m_files.writes.clear();
    m_log.clear();
    Log::setSink([this](const QString &line) { m_log.append(line); });
}

// The sink set in init() captures this object, so it is taken out before the object can go away.
// QTest calls this after a failed test as well.
void tst_ReplySessionStore::cleanup()
{
    Log::setSink({});
}

void tst_ReplySessionStore::decoding_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("ok");
    // Ends in a comma with the object still open; a row adds the remaining fields and the closing
    // brace.
    const QByteArray head
        = R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","timestamp":"2025-03-01T09:00:00Z",)";
    QTest::addRow("minimal") << head + R"("contactName":"A","chatHistory":[],"reply":"","visionSummary":""})"
                             << true;
    // An optional field that is null counts as absent, while one of the wrong type, as in a row
    // below, makes the whole session undecodable.
    QTest::addRow("null optionals") << head
            + R"("contactName":"A","chatHistory":[],"reply":"","visionSummary":"","instruction":null,"conversationKey":null,"contextItems":null})"
                                    << true;
    // The field may be empty, as the minimal row shows, but it may not be left out.
    QTest::addRow("no visionSummary") << head + R"("contactName":"A","chatHistory":[],"reply":""})" << false;
    QTest::addRow("no chatHistory") << head + R"("contactName":"A","reply":"","visionSummary":""})" << false;
    QTest::addRow("thumbnail not base64")
        << head + R"("contactName":"A","chatHistory":[],"reply":"","visionSummary":"","thumbnailData":"%%"})"
        << false;
    QTest::addRow("key of wrong type")
        << head + R"("contactName":"A","chatHistory":[],"reply":"","visionSummary":"","conversationKey":5})"
        << false;
    QTest::addRow("bad message") << head
            + R"("contactName":"A","chatHistory":[{"id":"x"}],"reply":"","visionSummary":""})"
                                 << false;
    // Built without the shared head because the timestamp itself is what differs: a number is
    // refused where text is expected.
    QTest::addRow("time as seconds")
        << QByteArray(R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","timestamp":762512400,)")
            + R"("contactName":"A","chatHistory":[],"reply":"","visionSummary":""})"
        << false;
}

void tst_ReplySessionStore::decoding()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, ok);
    // Text that does not parse turns into an empty object here, which is refused like any session
    // lacking its fields. A typing slip in a row that expects false would therefore go unnoticed.
    QCOMPARE(ReplySession::fromJson(QJsonDocument::fromJson(json).object()).has_value(), ok);
}

void tst_ReplySessionStore::encodingOmitsAbsentOptionals()
{
    ReplySession s = session(QStringLiteral("A"));
    QJsonObject o = s.toJson();
    for (const char *name : { "targetItemID", "thumbnailData", "screenshotPath", "instruction" })
        QVERIFY2(!o.contains(QLatin1String(name)), name);
    // A UTC time is written with a trailing Z and without milliseconds.
    QCOMPARE(o.value(QStringLiteral("timestamp")).toString(), QStringLiteral("2025-03-01T09:00:00Z"));
    // These bytes are not valid UTF-8, so they survive the trip through JSON only if they are
    // encoded as text first. The length is given explicitly, so it does not depend on a
    // terminating zero.
    s.thumbnailData = QByteArray("\xff\xd8", 2);
    s.instruction = QStringLiteral("say yes");
    s.chatHistory = { WeChatMessage::make(
        QStringLiteral("me"), QStringLiteral("hi"), QString(), MessageType::text, s.timestamp) };
    const auto back = ReplySession::fromJson(s.toJson());
    QVERIFY(back);
    QCOMPARE(back->thumbnailData, s.thumbnailData);
    QCOMPARE(back->instruction, s.instruction);
    QCOMPARE(back->chatHistory.size(), 1);
    QCOMPARE(back->id, s.id);
}

// The sessions run from c0 to c299, with number 5 left unnamed. Adding c300 makes 301, so the
// oldest, c0, goes and c1 becomes the last. The unnamed one takes a place among the 300 in memory
// but not in the file, which leaves 299 there.
void tst_ReplySessionStore::keepsNewest300()
{
    auto store = open();
    for (int i = 0; i < 300; ++i)
        store->add(session(i == 5 ? QString() : QStringLiteral("c%1").arg(i)));
    QCOMPARE(store->sessions().size(), 300);
    QSignalSpy changed(store.get(), &ReplySessionStore::sessionsChanged);
    store->add(session(QStringLiteral("c300")));
    // Adding one session and dropping another for it is announced as one change.
    QCOMPARE(changed.size(), 1);
    QCOMPARE(store->sessions().size(), 300);
    QCOMPARE(store->sessions().first().contactName, QStringLiteral("c300"));
    QCOMPARE(store->sessions().last().contactName, QStringLiteral("c1"));
    const QJsonArray stored = storedArray();
    QCOMPARE(stored.size(), 299); // the unnamed one is left out
    QCOMPARE(
        stored.first().toObject().value(QStringLiteral("contactName")).toString(), QStringLiteral("c300"));
}

// Three stores follow one another on the same folder. The first holds the unnamed session in
// memory only, so the second starts with A alone. There the session is added again and given a
// name, and from then on it is stored, as the third store confirms.
void tst_ReplySessionStore::unnamedSessionsStayInMemory()
{
    const ReplySession unnamed = session(QString());
    {
        auto store = open();
        store->add(session(QStringLiteral("A")));
        store->add(unnamed);
        QCOMPARE(store->sessions().size(), 2);
        QCOMPARE(storedArray().size(), 1);
    }
    {
        auto store = open();
        QCOMPARE(names(store->sessions()), QStringList { QStringLiteral("A") });
        store->add(unnamed);
        store->update(unnamed.id, { .contactName = QStringLiteral("B") });
        QCOMPARE(storedArray().size(), 2);
    }
    auto store = open();
    QCOMPARE(names(store->sessions()), (QStringList { QStringLiteral("B"), QStringLiteral("A") }));
}

// The rows fix how a partial update is read. A field not given leaves the session as it was, and
// an empty name or key is ignored too, so an update cannot take a session's identity away. An
// empty subtitle, summary or reply is a real value and replaces the old text.
void tst_ReplySessionStore::update_data()
{
    using Update = ReplySessionStore::SessionUpdate;
    QTest::addColumn<Update>("changes");
    QTest::addColumn<QStringList>("expected"); // name, key, subtitle, summary, reply
    const QStringList unchanged { QStringLiteral("Ann"), QStringLiteral("k"), QStringLiteral("sub"),
        QStringLiteral("sum"), QStringLiteral("draft") };
    QTest::addRow("nothing given") << Update {} << unchanged;
    QTest::addRow("empty name and key are ignored")
        << Update { .contactName = QString(), .conversationKey = QString() } << unchanged;
    QTest::addRow("empty texts replace the others")
        << Update { .displaySubtitle = QString(), .visionSummary = QString(), .reply = QString() }
        << QStringList { QStringLiteral("Ann"), QStringLiteral("k"), QString(), QString(), QString() };
    QTest::addRow("everything") << Update { .contactName = QStringLiteral("Bo"),
        .conversationKey = QStringLiteral("k2"),
        .displaySubtitle = QStringLiteral("s2"),
        .visionSummary = QStringLiteral("v2"),
        .reply = QStringLiteral("r2") }
                                << QStringList { QStringLiteral("Bo"), QStringLiteral("k2"),
                                       QStringLiteral("s2"), QStringLiteral("v2"), QStringLiteral("r2") };
}

void tst_ReplySessionStore::update()
{
    QFETCH(ReplySessionStore::SessionUpdate, changes);
    QFETCH(QStringList, expected);
    auto store = open();
    ReplySession s = session(QStringLiteral("Ann"), QStringLiteral("k"));
    s.displaySubtitle = QStringLiteral("sub");
    s.visionSummary = QStringLiteral("sum");
    s.reply = QStringLiteral("draft");
    s.screenshotPath = QStringLiteral("/shot.jpg");
    store->add(s);
    store->update(s.id, changes);
    const ReplySession &u = store->sessions().first();
    QCOMPARE((QStringList { u.contactName, u.conversationKey, u.displaySubtitle, u.visionSummary, u.reply }),
        expected);
    // The path and the time are not part of the update and must come through untouched.
    QCOMPARE(u.screenshotPath, s.screenshotPath);
    QCOMPARE(u.timestamp, s.timestamp);
    // The last expected text is the reply. Reading it from the file shows that the update was
    // saved, not just applied in memory.
    const QJsonObject stored = storedArray().first().toObject();
    QCOMPARE(stored.value(QStringLiteral("reply")).toString(), expected.last());
}

void tst_ReplySessionStore::updateOfUnknownIdWritesNothing()
{
    auto store = open();
    store->add(session(QStringLiteral("A")));
    // Forgets the write made by add(), so anything listed afterwards comes from the update.
    m_files.writes.clear();
    QSignalSpy changed(store.get(), &ReplySessionStore::sessionsChanged);
    store->update(QUuid::createUuid(), { .reply = QStringLiteral("x") });
    QVERIFY(m_files.writes.isEmpty());
    QVERIFY(changed.isEmpty());
}

void tst_ReplySessionStore::removeLeavesScreenshot()
{
    writeFile(QStringLiteral("reply_history/screenshots/a.jpg"), "jpg");
    auto store = open();
    ReplySession s = session(QStringLiteral("A"));
    s.screenshotPath = path(QStringLiteral("reply_history/screenshots/a.jpg"));
    store->add(s);
    // The same session, with the same id, is added a second time; one removal must still leave
    // nothing behind in memory or on disk.
    store->add(s);
    store->remove(s.id);
    QVERIFY(store->sessions().isEmpty());
    QCOMPARE(storedArray().size(), 0);
    // Removing a session leaves its picture on disk; clearHistoryCache() is what deletes pictures.
    QVERIFY(QFile::exists(*s.screenshotPath));
}

// Names match without regard to case and with spaces and tabs at the ends ignored, but a line
// break counts as part of the name. "Ann " therefore finds "ANN" and "  ann\t", newest first, and
// not "Ann\n", which is found only when the line break is given.
void tst_ReplySessionStore::findByName()
{
    auto store = open();
    store->add(session(QStringLiteral("  ann\t")));
    store->add(session(QStringLiteral("Ann\n")));
    store->add(session(QStringLiteral("Bob")));
    store->add(session(QStringLiteral("ANN"), QStringLiteral("k")));
    QCOMPARE(names(store->sessions(QStringLiteral("Ann "))),
        (QStringList { QStringLiteral("ANN"), QStringLiteral("  ann\t") }));
    QCOMPARE(names(store->sessions(QStringLiteral("Ann\n"))), QStringList { QStringLiteral("Ann\n") });
    // With an empty first argument the search goes by the second, and finds the same two sessions.
    QCOMPARE(names(store->sessions(QString(), QStringLiteral("ann"))).size(), 2);
}

// The key tells two contacts of the same name apart. A key that matches nothing gives an empty
// result: it does not fall back to the name, although two sessions here are called Ann.
void tst_ReplySessionStore::findByKey()
{
    auto store = open();
    store->add(session(QStringLiteral("Ann"), QStringLiteral("chat:x:ann")));
    store->add(session(QStringLiteral("Ann"), QStringLiteral("chat:y:ann")));
    QCOMPARE(store->sessions(QStringLiteral("chat:x:ann"), QStringLiteral("Ann")).size(), 1);
    QVERIFY(store->sessions(QStringLiteral("chat:z:ann"), QStringLiteral("Ann")).isEmpty());
}

// The longer side is brought down to 260 and the other follows in proportion. For 1600 by 1000 the
// factor is 260 / 1600 = 0.1625, and 1000 times that is 162.5, rounded to 163. For 100 by 520 it
// is one half, giving 50 by 260. An image already within the limit is not enlarged, and an invalid
// size stands for no thumbnail.
void tst_ReplySessionStore::thumbnails_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QSize>("size");
    QTest::addRow("small image keeps its size") << image(100, 50) << QSize(100, 50);
    QTest::addRow("large image fits 260") << image(1600, 1000, "jpg") << QSize(260, 163);
    QTest::addRow("tall image") << image(100, 520) << QSize(50, 260);
    QTest::addRow("no image") << QByteArray("not an image") << QSize();
    QTest::addRow("empty") << QByteArray() << QSize();
}

void tst_ReplySessionStore::thumbnails()
{
    QFETCH(QByteArray, input);
    QFETCH(QSize, size);
    const auto thumbnail = ReplySessionStore::makeThumbnail(input, 260);
    QCOMPARE(thumbnail.has_value(), size.isValid());
    if (!thumbnail)
        return;
    QBuffer buffer;
    buffer.setData(*thumbnail);
    QImageReader reader(&buffer);
    // The result is a JPEG whatever the input was; most of the images above are PNG.
    QCOMPARE(reader.format(), QByteArray("jpeg"));
    QCOMPARE(reader.size(), size);
}

// The count takes in the history file, the pictures below reply_history/screenshots, the chat_
// JPEGs in screenshots whatever the case of their suffix, and files that sessions name elsewhere.
// Hidden files, files in hidden folders, other names and types in screenshots, and the chats
// folder are left out. A session whose picture is gone adds nothing.
void tst_ReplySessionStore::cacheSize()
{
    const QByteArray kb(5000, 'x');
    writeFile(QStringLiteral("reply_history/screenshots/a.jpg"), kb);
    writeFile(QStringLiteral("reply_history/screenshots/day/b.jpg"), kb + kb);
    writeFile(QStringLiteral("reply_history/screenshots/.hidden.jpg"), kb);
    writeFile(QStringLiteral("reply_history/screenshots/.cache/c.jpg"), kb);
    writeFile(QStringLiteral("screenshots/chat_1.JPG"), kb);
    writeFile(QStringLiteral("screenshots/other.jpg"), kb);
    writeFile(QStringLiteral("screenshots/chat_2.png"), kb);
    writeFile(QStringLiteral("elsewhere/shot.jpg"), kb);
    writeFile(QStringLiteral("chats/Bob.json"), kb);

    auto store = open();
    ReplySession s = session(QStringLiteral("A"));
    // The same file through the session and through the folder walk counts once.
    s.screenshotPath = path(QStringLiteral("reply_history/screenshots/../screenshots/a.jpg"));
    store->add(s);
    ReplySession t = session(QStringLiteral("B"));
    t.screenshotPath = path(QStringLiteral("elsewhere/shot.jpg"));
    store->add(t);
    ReplySession missing = session(QStringLiteral("C"));
    missing.screenshotPath = path(QStringLiteral("gone.jpg"));
    store->add(missing);

    qint64 expected = 0;
    for (const char *counted : { "reply_sessions.json", "reply_history/screenshots/a.jpg",
             "reply_history/screenshots/day/b.jpg", "screenshots/chat_1.JPG", "elsewhere/shot.jpg" }) {
        const qint64 size = allocated(path(QLatin1String(counted)));
        // Catches both the -1 of a missing file and a file that takes no blocks, either of which
        // would make the expected sum meaningless.
        QVERIFY2(size > 0, counted);
        expected += size;
    }
    QCOMPARE(store->historyCacheInfo().bytes, expected);
}

// One removal is made to fail in the middle of a clear. The clear must still delete the rest,
// empty the list and announce it once, and report the failure through its result and one log line.
// The files around it show what a clear may touch: chat files, chat images and other pictures in
// screenshots stay.
void tst_ReplySessionStore::clearWithOneFailedDeletion()
{
    writeFile(QStringLiteral("reply_history/screenshots/a.jpg"), "a");
    writeFile(QStringLiteral("reply_history/screenshots/.hidden"), "h");
    writeFile(QStringLiteral("reply_history/screenshots/day/b.jpg"), "b");
    writeFile(QStringLiteral("reply_history/screenshots/stuck.jpg"), "s");
    writeFile(QStringLiteral("screenshots/chat_1.jpg"), "1");
    writeFile(QStringLiteral("screenshots/keep.jpg"), "k");
    writeFile(QStringLiteral("elsewhere/shot.jpg"), "e");
    writeFile(QStringLiteral("chats/Bob.json"), "{}");
    writeFile(QStringLiteral("chat_history/images/m.jpg"), "m");

    auto store = open();
    ReplySession s = session(QStringLiteral("A"));
    s.screenshotPath = path(QStringLiteral("elsewhere/shot.jpg"));
    store->add(s);
    store->add(s);
    ReplySession folder = session(QStringLiteral("B"));
    // This session's path names a folder with chat files in it. It must not be deleted as if it
    // were a picture.
    folder.screenshotPath = path(QStringLiteral("chats"));
    store->add(folder);
    // A record naming a file outside the data folder never has it removed.
    QTemporaryDir outsideDir;
    const QString outside = outsideDir.path() + QStringLiteral("/precious.jpg");
    {
        QFile f(outside);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    ReplySession far = session(QStringLiteral("C"));
    far.screenshotPath = outside;
    store->add(far);
    // Makes sure the history file was there, so that its absence further down is the work of the
    // clear.
    QVERIFY(QFile::exists(path()));
    m_files.failRemoval.insert(path(QStringLiteral("reply_history/screenshots/stuck.jpg")));

    QSignalSpy changed(store.get(), &ReplySessionStore::sessionsChanged);
    QVERIFY(!store->clearHistoryCache());
    QCOMPARE(changed.size(), 1);
    QVERIFY(store->sessions().isEmpty());
    // Compares the whole log. The picture named by the session added twice must therefore not
    // cause a second failure line once it is gone.
    QCOMPARE(m_log,
        QStringList {
            QStringLiteral("[ReplySessionStore] Failed to delete cache file: Operation not permitted") });
    // A clear goes further than the size count: the hidden file goes too, and so does the
    // subfolder day, not just its content.
    for (const char *gone :
        { "reply_sessions.json", "reply_history/screenshots/a.jpg", "reply_history/screenshots/.hidden",
            "reply_history/screenshots/day", "screenshots/chat_1.jpg", "elsewhere/shot.jpg" })
        QVERIFY2(!QFileInfo::exists(path(QLatin1String(gone))), gone);
    for (const char *kept : { "reply_history/screenshots", "reply_history/screenshots/stuck.jpg",
             "screenshots/keep.jpg", "chats/Bob.json", "chat_history/images/m.jpg" })
        QVERIFY2(QFileInfo::exists(path(QLatin1String(kept))), kept);
    QVERIFY(QFile::exists(outside));

    // The next change writes a new history file.
    store->add(session(QStringLiteral("B")));
    QCOMPARE(storedArray().size(), 1);
}

// Having nothing to delete counts as success. The first clear finds neither a history file nor a
// picture folder, the second only the history file, and neither logs anything.
void tst_ReplySessionStore::clearWithoutScreenshotFolder()
{
    auto store = open();
    QVERIFY(store->clearHistoryCache());
    store->add(session(QStringLiteral("A")));
    QVERIFY(store->clearHistoryCache());
    QVERIFY(!QFile::exists(path()));
    QVERIFY(m_log.isEmpty());
}

void tst_ReplySessionStore::undecodableFileIsMovedAsideBeforeSaving()
{
    // Valid JSON, but the one session in it lacks required fields, so the file cannot be decoded.
    const QByteArray bad = R"([{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF"}])";
    writeFile(QStringLiteral("reply_sessions.json"), bad);
    auto store = open();
    QVERIFY(store->sessions().isEmpty());
    // Opening and reading must not alter the file; it is moved aside only when the store is about
    // to write.
    QCOMPARE(readFile(), bad);
    store->add(session(QString())); // still nothing to write, but the file must not be lost
    QCOMPARE(readFile(QStringLiteral("reply_sessions.json.corrupt")), bad);
    QCOMPARE(storedArray().size(), 0);
    QVERIFY(
        m_log.last().startsWith(QStringLiteral("[ReplySessionStore] Moved unreadable history file aside")));
}

void tst_ReplySessionStore::interruptedWriteKeepsOldFile()
{
    auto store = open();
    store->add(session(QStringLiteral("A")));
    const QByteArray before = readFile();
    m_files.interruptWrite.insert(path());
    store->add(session(QStringLiteral("B")));
    // The failed write leaves the old content byte for byte, while the list in memory keeps both
    // sessions.
    QCOMPARE(readFile(), before);
    QCOMPARE(store->sessions().size(), 2);
    // Hidden files are listed as well, so a temporary file left behind by the abandoned write
    // would show up here.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("reply_sessions.json") });
}

// A write that fails says why; the next change writes the whole history, and so does the quit,
// which logs it when it still cannot.
void tst_ReplySessionStore::aFailedWriteIsLoggedAndRetried()
{
    auto store = open();
    store->add(session(QStringLiteral("A")));
    m_files.interruptWrite.insert(path());
    store->add(session(QStringLiteral("B")));
    QVERIFY(m_log.contains(QStringLiteral(
        "[ReplySessionStore] Failed to write the history file 'reply_sessions.json': The write was "
        "abandoned before it replaced the file")));
    QCOMPARE(storedArray().size(), 1);

    // No session changes between the failed write and this call, so the store has to remember by
    // itself that B is still unsaved.
    m_files.interruptWrite.clear();
    store->saveAtQuit();
    QCOMPARE(storedArray().size(), 2);

    m_files.interruptWrite.insert(path());
    store->add(session(QStringLiteral("C")));
    // Drops what the failed add has just logged, so that what is counted below comes from the save
    // at quit.
    m_log.clear();
    store->saveAtQuit();
    QCOMPARE(
        m_log.filter(QStringLiteral("[ReplySessionStore] Unsaved at quit: the changes to the history file"))
            .size(),
        1);
    QCOMPARE(storedArray().size(), 2);
}

// Another program changes the history file while the store runs: its sessions are taken in at
// the next write, and what it removed stays removed.
void tst_ReplySessionStore::anOutsideChangeIsMerged()
{
    auto store = open();
    const ReplySession a = session(QStringLiteral("A"), QString(), 1);
    const ReplySession b = session(QStringLiteral("B"), QString(), 2);
    store->add(a);
    store->add(b);
    // The other program drops A and adds X.
    const ReplySession x = session(QStringLiteral("X"), QString(), 3);
    writeFile(QStringLiteral("reply_sessions.json"),
        QJsonDocument(QJsonArray { x.toJson(), b.toJson() }).toJson(QJsonDocument::Compact));
    store->add(session(QStringLiteral("C"), QString(), 4));
    QStringList names;
    for (const QJsonValue &value : storedArray())
        names.append(value.toObject().value(QStringLiteral("contactName")).toString());
    QCOMPARE(names, (QStringList { QStringLiteral("C"), QStringLiteral("X"), QStringLiteral("B") }));
    // The merge changes the list in memory as well: A is gone from it and X has come in.
    QCOMPARE(store->sessions().size(), 3);
    QVERIFY(m_log.contains(QStringLiteral(
        "[ReplySessionStore] Merged the changes made to 'reply_sessions.json' on disk since it was read")));
}

// A history driven past the bound its file is read within keeps its file within it: a session
// that carries a page larger than the bound loses that copy of the page, and where that is not
// enough the oldest sessions go. A fresh store reads back every session kept, and the next reply
// is recorded.
void tst_ReplySessionStore::historyStaysWithinItsReadBound_data()
{
    QTest::addColumn<bool>("largePage"); // else long replies
    QTest::addColumn<QStringList>("kept");
    QTest::addRow("a page larger than the bound") << true << QStringList { "D", "C", "B", "A" };
    QTest::addRow("long replies") << false << QStringList { "D", "C", "B" };
}

void tst_ReplySessionStore::historyStaysWithinItsReadBound()
{
    QFETCH(bool, largePage);
    QFETCH(QStringList, kept);
    constexpr qint64 limit = 64 * 1024;
    const auto openWithin
        = [&] { return std::make_unique<ReplySessionStore>(m_dir->path(), m_files, nullptr, limit); };
    // Reads the names through a fresh store, as a restart would. A file over the bound gives its
    // size in place of the names, so the failed comparison says what went wrong.
    const auto namesOnDisk = [&] {
        const qint64 size = QFileInfo(path()).size();
        if (size > limit)
            return QStringList { QStringLiteral("%1 bytes on disk").arg(size) };
        return names(openWithin()->sessions());
    };
    const QString reply(24 * 1024, QLatin1Char('r'));
    auto store = openWithin();
    QStringList added;
    for (const char *name : { "A", "B", "C" }) {
        // The number of sessions added so far serves as the minute, so A, B and C are one minute
        // apart and D, at minute 10, is the newest.
        ReplySession s = session(QString::fromLatin1(name), QStringLiteral("web:zhihu:q"), int(added.size()));
        if (!largePage) {
            s.reply = reply;
        } else if (s.contactName == QLatin1String("C")) {
            s.reply = QStringLiteral("the reply");
            for (int i = 0; i < 80; ++i) {
                ConversationItem item;
                item.id = QStringLiteral("zhihu:comment:%1").arg(i);
                item.content = QString(1000, QChar(u'评'));
                item.type = ConversationItemType::comment;
                item.capturedAt = s.timestamp;
                s.contextItems.append(item);
            }
        }
        store->add(s);
        added.prepend(s.contactName);
    }
    // D has not been added yet, so the expected list is taken without its first name.
    QCOMPARE(namesOnDisk(), kept.mid(1));
    store->add(session(QStringLiteral("D"), QStringLiteral("web:zhihu:q"), 10));
    QCOMPARE(namesOnDisk(), kept);
    QCOMPARE(names(store->sessions()), kept);
    // C comes second, after D. It lost the copy of its page but not its reply.
    if (largePage)
        QCOMPARE(openWithin()->sessions().at(1).reply, QStringLiteral("the reply"));
    // The bound is enforced once, when C is added; adding D needs no further cut and must not log
    // the line again.
    QCOMPARE(
        m_log.filter(QStringLiteral("[ReplySessionStore] Kept the history file within 65536 bytes")).size(),
        1);
}

// The images are handled through QImage and QImageReader alone, which need no GUI application, so
// the test runs without a display.
QTEST_GUILESS_MAIN(tst_ReplySessionStore)
#include "tst_ReplySessionStore.moc"
