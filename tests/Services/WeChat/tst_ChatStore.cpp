/*
 * Tests ChatStore, which keeps each chat contact with its messages in a JSON file, against real
 * files in a temporary folder. A test writes contact files, opens a store on them, changes
 * contacts, and compares what the store returns, what the files hold and what was logged. Many
 * tests open the store again, because a fresh read shows what would survive a restart. init()
 * renews the folder, the clock, the fault settings and the log for each run. Failures come from
 * m_files, from a small full disk or from a process out of descriptors.
 */
#include "Services/WeChat/ChatStore.h"

#include "Core/HistoryStoragePaths.h"
#include "FaultyStoreFiles.h"
#include "StoreClock.h"
#include "Utils/AtomicFile.h"
#include "Utils/Log.h"
#include "Utils/PeerLog.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {
// The permission bits of the entry itself (a link is not followed).
int modeOf(const QString &path)
{
    struct stat info
    {
    };
    // A missing entry gives -1, which equals no mode a test expects, so the comparison fails and
    // shows it.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // The mask keeps the set-id and sticky bits along with the nine permission bits and drops the
    // file type, so a folder with an extra special bit would not pass as 0700.
    return int(info.st_mode & 07777);
}

// Sets a umask that lets others read, as many desktops do, for the life of the object.
struct OpenUmask
{
    // umask() returns the mask it replaces, so one call both sets the new mask and saves the old.
    // The destructor puts it back even when a failing check leaves the test early. With 022 a
    // plainly created file comes out as 0644, so a 0600 seen under it must be the store's doing.
    mode_t old = ::umask(022);
    ~OpenUmask() { ::umask(old); }
};
} // namespace

namespace {

// The capture time is a fixed moment, moved only by the seconds given. Messages made without
// seconds therefore share one capture time, and a stable sort leaves them in the order they were
// listed.
WeChatMessage msg(const QString &sender, const QString &content, const QString &time = QString(),
    MessageType type = MessageType::text, int second = 0)
{
    return WeChatMessage::make(
        sender, content, time, type, QDateTime(QDate(2025, 3, 1), QTime(8, 0, second), Qt::UTC));
}

ConversationItem item(const QString &id, int second, const QString &content = QStringLiteral("c"))
{
    ConversationItem i;
    i.id = id;
    i.sender = QStringLiteral("Bob");
    i.content = content;
    i.type = ConversationItemType::comment;
    i.source = QStringLiteral("zhihu");
    i.capturedAt = QDateTime(QDate(2025, 3, 1), QTime(8, 0, second), Qt::UTC);
    return i;
}

// Each call makes a new id, so two contacts built with the same name and key are still two
// records; a test that needs two files of one record copies the object instead. The date lies a
// month before the start of StoreClock, so whatever a store changes is newer than what was written
// by hand.
ChatContact contact(
    const QString &name, const QString &key, const QList<WeChatMessage> &messages, int hour = 7)
{
    ChatContact c;
    c.id = QUuid::createUuid();
    c.name = name;
    c.conversationKey = key;
    c.messages = messages;
    c.lastUpdated = QDateTime(QDate(2025, 2, 1), QTime(hour, 0), Qt::UTC);
    return c;
}

// A contact of the store with its messages, as its file holds it.
QByteArray wholeJson(const ChatStore &store, ChatContact contact)
{
    // The contact is taken by value and filled from messages(), because the messages are read from
    // the contact's file on demand and a listed contact need not carry them.
    contact.messages = store.messages(contact);
    return QJsonDocument(contact.toJson()).toJson(QJsonDocument::Compact);
}

QByteArray json(const QList<WeChatMessage> &messages)
{
    // Compares messages through their stored form, so ids, capture times and image paths count
    // too, unlike in contents().
    return QJsonDocument(ModelCodec::encodeMessages(messages)).toJson(QJsonDocument::Compact);
}

QStringList contents(const QList<WeChatMessage> &messages)
{
    // Reduces messages to sender and text, which keeps expected lists short. Ids, times and types
    // are left out, so tests that care about those check them separately.
    QStringList list;
    for (const WeChatMessage &m : messages)
        list.append(m.sender + QLatin1Char(':') + m.content);
    return list;
}

} // namespace

class tst_ChatStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void dedupKey_data();
    void dedupKey();
    void conversationKey_data();
    void conversationKey();
    void fileNames_data();
    void fileNames();
    void invalidNamesGetValidFiles();

    void newContact();
    void existingContactFiltersDuplicates();
    void duplicatesWithinOneBatch();
    void namedSenderRenamesStoredOthers();
    void sameTextFromBothSidesAtOneTime();
    void emptyBatchForExistingContact();
    void aPageTitleIsCutInTheLines();
    void fieldUpdateRules();
    void keyedSaveRemovesLegacyFileAfterWriting();
    void keyedLookupFallsBackOnlyToUnkeyedContacts();
    void nameLookup();
    void lookupsMatchTheList();
    void contextItems();
    void settings();
    void sortedMessagesIsStable();

    void loadMergesNamesDifferingInBlanks();
    void loadMergesKeyedFileWithLegacyFile();
    void loadRemovesStoredDuplicates();
    void loadReadsFilesOfEverySize();
    void corruptFileIsMovedAsideNotOverwritten();
    void interruptedWriteKeepsOldFile();

    void imagesDeletedOnlyWhenUnreferenced();
    void failedImageDeletionIsLogged();
    void deleteContactRemovesBothFiles();
    void namesMappingToOneFileKeepTheirOwnFiles();
    void aRenamedContactLeavesNoOldFileBehind();
    void deleteContactKeepsAnotherContactsFile();
    void aFullDiskKeepsTheOldFile();
    void imagesOutsideTheDataFolderAreNeverDeleted();

    void fileAfterAddIsByteIdentical();
    void fileFollowsEveryChange();
    void backgroundLoadingTellsTheViews();
    void heldLoadingStartsWhenReleased();
    void operationsWaitForBackgroundLoading_data();
    void operationsWaitForBackgroundLoading();

    void newFoldersAndFilesAreTheUsersOnly();
    void existingFoldersAndFilesAreTightened();
    void oversizedContactFileIsSkippedAndKept();

    void messagesReadOnDemandAreTheStoredOnes_data();
    void messagesReadOnDemandAreTheStoredOnes();
    void aFileChangedUnderTheStoreIsKept_data();
    void aFileChangedUnderTheStoreIsKept();
    void messagesAddedWhileLoadingAreKept();
    void loadingLeavesTheMainThreadFree();

    void aFailedSaveIsLoggedAndRetried();
    void aFileUnreadableForAMoment_data();
    void aFileUnreadableForAMoment();
    void anOutsideEditIsMerged_data();
    void anOutsideEditIsMerged();
    void aMergeKeepsWhatThisRunChanged();
    void aMessageRemovedOutsideStaysRemoved();
    void filesOfOneRecordAreOneContact();
    void aCopyUnderANameOfItsOwnStays_data();
    void aCopyUnderANameOfItsOwnStays();
    void whatANewerVersionWroteIsKept_data();
    void whatANewerVersionWroteIsKept();
    void deletionsBeyondTheBoundsAreNotLostSilently_data();
    void deletionsBeyondTheBoundsAreNotLostSilently();
    void aDeletedContactPutBackStaysAsItIs();
    void anotherDevicesCopyOfADeletedContact_data();
    void anotherDevicesCopyOfADeletedContact();
    void aConflictCopyOfTheDeletionsFileIsJoined();
    void aBulkDeleteOfThousandsKeepsEveryDeletion();
    void aDeletedMessageLeavesItsCopiesUnread();
    void aFileMendedWhileRunningIsReadAgain();
    void anUnusableDeletionsFileIsSaidSo_data();
    void anUnusableDeletionsFileIsSaidSo();
    void deletedContactsFilesGoOffTheMainThread();

private:
    // The store comes back fully loaded: tests read its contacts right after this call, without
    // running an event loop. Tests of the other loading modes build the store themselves.
    std::unique_ptr<ChatStore> open();
    QString chats() const { return m_dir->path() + QStringLiteral("/chats"); }
    QString file(const QString &name) const { return chats() + QLatin1Char('/') + name; }
    QString images() const { return m_dir->path() + QStringLiteral("/chat_history/images"); }
    void writeFile(const QString &name, const QByteArray &bytes);
    void writeContact(const QString &fileName, const ChatContact &c);
    std::optional<ChatContact> readContact(const QString &fileName) const;
    QByteArray readBytes(const QString &fileName) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    // Stores made by the tests are given this clock and file layer and go on using them, as a
    // later advance() or a new fault takes effect in a store already open. Both must outlive any
    // such store.
    StoreClock m_clock;
    FaultyStoreFiles m_files;
    QStringList m_log;
};

void tst_ChatStore::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_clock = StoreClock();
    // A test that stopped at a failed check may have left faults set, and they would break the
    // saves of the next one.
    m_files.failRemoval.clear();
    m_files.interruptWrite.clear();
    m_files.writes.clear();
    m_log.clear();
    Log::setSink([this](const QString &line) { m_log.append(line); });
}

void tst_ChatStore::cleanup()
{
    // Without this, a line logged after the test object is gone would be appended through a
    // dangling pointer.
    Log::setSink({});
}

std::unique_ptr<ChatStore> tst_ChatStore::open()
{
    return std::make_unique<ChatStore>(m_dir->path(), m_clock, m_files);
}

void tst_ChatStore::writeFile(const QString &name, const QByteArray &bytes)
{
    // Tests write files before any store has made the folder, so the helper makes it. The file is
    // then opened in place and cut to nothing, the way a foreign program would edit it, not
    // replaced in one step as a careful save would.
    QDir().mkpath(chats());
    QFile f(file(name));
    // A failed check in a helper returns from the helper alone. The test goes on, although Qt has
    // already marked it as failed.
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

void tst_ChatStore::writeContact(const QString &fileName, const ChatContact &c)
{
    writeFile(fileName, QJsonDocument(c.toJson()).toJson(QJsonDocument::Compact));
}

std::optional<ChatContact> tst_ChatStore::readContact(const QString &fileName) const
{
    QFile f(file(fileName));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    // No value can mean a missing file or one that holds no valid contact. Tests that use the
    // result directly rely on the file being there and readable.
    return ChatContact::fromJson(QJsonDocument::fromJson(f.readAll()).object());
}

void tst_ChatStore::dedupKey_data()
{
    QTest::addColumn<WeChatMessage>("message");
    QTest::addColumn<QString>("key");
    // Twenty-two characters, of which the last two must fall off: an untimed picture is keyed by
    // the first twenty characters of its text.
    const QString long22 = QStringLiteral("一二三四五六七八九十一二三四五六七八九十多余");
    QTest::addRow("timed text, mine") << msg(QStringLiteral("me"), QStringLiteral("hi"),
        QStringLiteral("10:00")) << QStringLiteral("10:00|me|hi");
    QTest::addRow("timed text, named sender") << msg(QStringLiteral("Bob"), QStringLiteral("hi"),
        QStringLiteral("10:00")) << QStringLiteral("10:00|other|hi");
    // With a time, a picture or an emoji is keyed by its type and not by its text, so two
    // descriptions of a picture taken at one time count as one message. Without a time the text is
    // needed to tell them apart, as the untimed rows show.
    QTest::addRow("timed image") << msg(
        QStringLiteral("Bob"), QStringLiteral("a cat"), QStringLiteral("10:00"), MessageType::image)
                                 << QStringLiteral("10:00|other|image");
    QTest::addRow("timed emoji, mine")
        << msg(QStringLiteral("me"), QStringLiteral("smile"), QStringLiteral("10:00"), MessageType::emoji)
        << QStringLiteral("10:00|me|emoji");
    QTest::addRow("untimed text") << msg(QStringLiteral("other"), QStringLiteral("hi"))
                                  << QStringLiteral("other|hi");
    // Exactly "me" is the user's side. Anything else, even "Me", counts as "other", which is also
    // why messages from two named people can share a key.
    QTest::addRow("untimed text, 'Me' is another sender")
        << msg(QStringLiteral("Me"), QStringLiteral("hi")) << QStringLiteral("other|hi");
    QTest::addRow("untimed image cut to 20 characters") << msg(QStringLiteral("me"), long22, QString(),
        MessageType::image) << QStringLiteral("me|image|") + long22.left(20);
    // The thumb with its skin tone is four UTF-16 units but one visible character. One and
    // nineteen make twenty, so the x's all stay and the y goes. A cut after twenty units would
    // keep only sixteen x's, and one in an unlucky place could split the emoji.
    QTest::addRow("untimed emoji, grapheme cut") << msg(QStringLiteral("me"),
        QStringLiteral("👍🏽") + QString(19, QLatin1Char('x')) + QStringLiteral("y"), QString(),
        MessageType::emoji) << QStringLiteral("me|emoji|👍🏽") + QString(19, QLatin1Char('x'));
    // An e followed by a combining accent gives the same key as the single accented letter, so one
    // text captured in two encodings is not stored twice.
    QTest::addRow("canonically equal content")
        << msg(QStringLiteral("me"), QStringLiteral("e\u0301")) << QStringLiteral("me|\u00e9");
}

void tst_ChatStore::dedupKey()
{
    QFETCH(WeChatMessage, message);
    QFETCH(QString, key);
    QCOMPARE(ChatStore::dedupKey(message), key);
}

void tst_ChatStore::conversationKey_data()
{
    QTest::addColumn<std::optional<QString>>("key");
    QTest::addColumn<QString>("name");
    QTest::addColumn<std::optional<QString>>("bundle");
    QTest::addColumn<QString>("stored");
    using O = std::optional<QString>;
    QTest::addRow("given key trimmed") << O(QStringLiteral("  web:zhihu:q1 \n")) << QStringLiteral("x")
                                       << O(QStringLiteral("b")) << QStringLiteral("web:zhihu:q1");
    // The blank key counts as none, so one is built from the bundle id, trimmed with its case
    // kept, and the name with runs of blanks joined and letters lowered: "  Big\tBob  Smith "
    // becomes "big bob smith".
    QTest::addRow("blank key, bundle id") << O(QStringLiteral(" \n")) << QStringLiteral("  Big\tBob  Smith ")
                                          << O(QStringLiteral(" com.tencent.xinWeChat "))
                                          << QStringLiteral("chat:com.tencent.xinWeChat:big bob smith");
    QTest::addRow("no key, line end kept in name")
        << O() << QStringLiteral("A\nB") << O(QStringLiteral("app")) << QStringLiteral("chat:app:a\nb");
    // With neither a key nor a bundle id the result is empty. Such a contact is unkeyed: it is
    // found by its name and its file is named after it.
    QTest::addRow("no key, no bundle") << O() << QStringLiteral("Bob") << O() << QString();
    QTest::addRow("no key, blank bundle")
        << O() << QStringLiteral("Bob") << O(QStringLiteral("  ")) << QString();
}

void tst_ChatStore::conversationKey()
{
    QFETCH(std::optional<QString>, key);
    QFETCH(QString, name);
    QFETCH(std::optional<QString>, bundle);
    QFETCH(QString, stored);
    QCOMPARE(ChatStore::normalizedConversationKey(key, name, bundle), stored);
}

void tst_ChatStore::fileNames_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("fileName");
    // A slash would be read as a folder and is replaced along with the colon. Different keys can
    // therefore map to one file name, a case that namesMappingToOneFileKeepTheirOwnFiles() covers
    // for names.
    QTest::addRow("key with / and :")
        << QStringLiteral("web:a/b:c") << QStringLiteral("n") << QStringLiteral("web_a_b_c.json");
    QTest::addRow("name when no key")
        << QString() << QStringLiteral("Bob: the/one") << QStringLiteral("Bob_ the_one.json");
    QTest::addRow("empty name") << QString() << QString() << QStringLiteral(".json");
    // 250 letters and the five characters of ".json" make 255 bytes, the longest file name that
    // common Linux file systems take, so nothing needs to be shortened yet.
    const QString longest = QString(250, QLatin1Char('a'));
    QTest::addRow("longest valid name kept") << QString() << longest << longest + QStringLiteral(".json");
}

void tst_ChatStore::fileNames()
{
    QFETCH(QString, key);
    QFETCH(QString, name);
    QFETCH(QString, fileName);
    QCOMPARE(ChatStore::storageFilename(contact(name, key, {})), fileName);
}

void tst_ChatStore::invalidNamesGetValidFiles()
{
    // Each of these characters takes three bytes in UTF-8, so 300 of them are 900 bytes, far over
    // the limit of 255.
    const QString longName = QString(300, QChar(u'长'));
    // This name differs from the one before in its last character alone. Simply cutting both to
    // the limit would give them one file name and let one contact overwrite the other.
    const QString otherLong = QString(299, QChar(u'长')) + QLatin1Char('x');
    // System calls end a path at a zero character, so a name holding one has to be changed before
    // it becomes a file name.
    const QString withNul = QStringLiteral("a") + QChar(0) + QStringLiteral("b");
    QSet<QString> names;
    for (const QString &name : { longName, otherLong, withNul }) {
        const QString fileName = ChatStore::storageFilename(contact(name, QString(), {}));
        QVERIFY(fileName.toUtf8().size() <= 255);
        QVERIFY(fileName.endsWith(QStringLiteral(".json")));
        QVERIFY(!fileName.contains(QChar(0)));
        names.insert(fileName);
    }
    QCOMPARE(names.size(), 3);

    {
        // The inner block destroys this store before the next one opens, so what is found below
        // was read from disk. The two files also show that the file system accepted both names.
        auto store = open();
        store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("a")) }, longName);
        store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("b")) }, withNul);
        QCOMPARE(QDir(chats()).entryList(QDir::Files).size(), 2);
    }
    auto reopened = open();
    QCOMPARE(reopened->contacts().size(), 2);
    QCOMPARE(reopened->getMessages(longName).size(), 1);
    QCOMPARE(reopened->getMessages(withNul).size(), 1);
}

// Returns the raw bytes for tests that must notice a rewrite even when the content means the same.
// A missing file reads as empty.
QByteArray tst_ChatStore::readBytes(const QString &fileName) const
{
    QFile f(file(fileName));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void tst_ChatStore::newContact()
{
    auto store = open();
    QSignalSpy changed(store.get(), &ChatStore::contactsChanged);
    // The bundle id is given without a key, so the key is derived from it and the name: " Bob "
    // becomes "bob" in the key while the contact keeps its name as passed in.
    store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("hi")) }, QStringLiteral(" Bob "),
        { .displaySubtitle = QStringLiteral("sub"),
            .contextItems = QList<ConversationItem> { item(QStringLiteral("a"), 1),
                item(QStringLiteral("b"), 2), item(QStringLiteral("a"), 3, QStringLiteral("new")) },
            .appName = QStringLiteral("WeChat"),
            .appBundleID = QStringLiteral("com.tencent.xinWeChat"),
            .myAvatarData = QByteArray("img") });
    // One add gives one signal, however many messages, items and fields it brings.
    QCOMPARE(changed.size(), 1);
    QVERIFY(m_log.isEmpty());
    QCOMPARE(store->contacts().size(), 1);
    // The reference points into the store's own list, so it is used only before the next add,
    // which may move the list's elements.
    const ChatContact &c = store->contacts().first();
    QCOMPARE(c.name, QStringLiteral(" Bob "));
    QCOMPARE(c.conversationKey, QStringLiteral("chat:com.tencent.xinWeChat:bob"));
    QCOMPARE(c.lastUpdated, m_clock.current);
    QCOMPARE(c.displaySubtitle, QStringLiteral("sub"));
    QVERIFY(c.source.isEmpty() && !c.targetItemID && !c.myIdentity && !c.otherAvatarData && !c.chatSettings);
    // One item per id, the later one at the earlier one's place.
    QCOMPARE(c.contextItems.size(), 2);
    QCOMPARE(c.contextItems[0].content, QStringLiteral("new"));
    QCOMPARE(c.contextItems[1].id, QStringLiteral("b"));

    const auto onDisk = readContact(QStringLiteral("chat_com.tencent.xinWeChat_bob.json"));
    QVERIFY(onDisk);
    QCOMPARE(onDisk->id, c.id);
    QCOMPARE(onDisk->myAvatarData, QByteArray("img"));

    // With neither key nor bundle id the file is named after the name.
    store->addMessages({}, QStringLiteral("Carol"));
    QVERIFY(readContact(QStringLiteral("Carol.json")));
    // The clock stands still, so both contacts carry the same time, and the one added later stays
    // behind the other.
    QVERIFY(store->contacts().last().conversationKey.isEmpty());
}

void tst_ChatStore::existingContactFiltersDuplicates()
{
    auto store = open();
    store->addMessages(
        { msg(QStringLiteral("me"), QStringLiteral("a"), QStringLiteral("1")) }, QStringLiteral("Bob"));
    m_clock.advance(60);
    // Three messages go in and one is new. The first is already stored, and the last repeats the
    // one before it in the same batch, which makes the two filtered ones in the log line.
    store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("a"), QStringLiteral("1")),
                           msg(QStringLiteral("other"), QStringLiteral("b"), QStringLiteral("2")),
                           msg(QStringLiteral("other"), QStringLiteral("b"), QStringLiteral("2")) },
        QStringLiteral("Bob"));
    QCOMPARE(m_log,
        QStringList { QStringLiteral("[ChatStore] Added 1 new messages for Bob (filtered 2 duplicates)") });
    QCOMPARE(contents(store->messages(store->contacts().first())),
        (QStringList { QStringLiteral("me:a"), QStringLiteral("other:b") }));
    // A contact that gains a message takes the store's current time, a minute later than at the
    // first add.
    QCOMPARE(store->contacts().first().lastUpdated, m_clock.current);
    QCOMPARE(readContact(QStringLiteral("Bob.json"))->messages.size(), 2);
}

void tst_ChatStore::duplicatesWithinOneBatch()
{
    auto store = open();
    // Untimed text from two named senders is one message; images with one time are one message.
    store->addMessages(
        { msg(QStringLiteral("Ann"), QStringLiteral("ok")), msg(QStringLiteral("Ben"), QStringLiteral("ok")),
            msg(QStringLiteral("me"), QStringLiteral("ok")),
            msg(QStringLiteral("Ann"), QStringLiteral("cat"), QStringLiteral("9:00"), MessageType::image),
            msg(QStringLiteral("Ann"), QStringLiteral("dog"), QStringLiteral("9:00"), MessageType::image) },
        QStringLiteral("Group"));
    // Five messages become three. Ann's and Ben's "ok" share the key "other|ok", so the first
    // stays and the user's own "ok" is separate. Both pictures have the key "9:00|other|image", so
    // the dog is dropped in favour of the cat.
    QCOMPARE(contents(store->messages(store->contacts().first())),
        (QStringList { QStringLiteral("Ann:ok"), QStringLiteral("me:ok"), QStringLiteral("Ann:cat") }));
}

void tst_ChatStore::namedSenderRenamesStoredOthers()
{
    auto store = open();
    WeChatMessage picture
        = msg(QStringLiteral("other"), QStringLiteral("pic"), QStringLiteral("1"), MessageType::image);
    picture.setImagePath(QStringLiteral("/x/pic.jpg"));
    picture.setSource(QStringLiteral("screen"));
    store->addMessages({ picture, msg(QStringLiteral("me"), QStringLiteral("yo"), QStringLiteral("1")) },
        QStringLiteral("Bob"));
    // The id is kept to show further down that renaming a stored sender replaces the message
    // instead of editing it.
    const QUuid oldId = store->messages(store->contacts().first()).first().id;
    // The batch names two people. The first of them, Bobby, is taken as the real name behind the
    // "other" messages already stored; Rob, who comes later, renames nothing.
    store->addMessages({ msg(QStringLiteral("other"), QStringLiteral("x"), QStringLiteral("2")),
                           msg(QStringLiteral("Bobby"), QStringLiteral("y"), QStringLiteral("2")),
                           msg(QStringLiteral("Rob"), QStringLiteral("z"), QStringLiteral("3")) },
        QStringLiteral("Bob"));
    // Only the stored picture changed its sender. The user's own message stays, and so does the
    // "other" that arrived in the same batch as the name.
    const QList<WeChatMessage> m = store->messages(store->contacts().first());
    QCOMPARE(contents(m),
        (QStringList { QStringLiteral("Bobby:pic"), QStringLiteral("me:yo"), QStringLiteral("other:x"),
            QStringLiteral("Bobby:y"), QStringLiteral("Rob:z") }));
    // The renamed message is made anew: it has a new id and takes over the text, type, time and
    // image path, but not the source. Code that remembers a message by id must look it up again
    // after an add.
    QVERIFY(m[0].id != oldId);
    QCOMPARE(m[0].imagePath(), QStringLiteral("/x/pic.jpg"));
    QCOMPARE(m[0].type, MessageType::image);
    QCOMPARE(m[0].time, QStringLiteral("1"));
    QVERIFY(!m[0].source());
}

void tst_ChatStore::sameTextFromBothSidesAtOneTime()
{
    auto store = open();
    // The two keys are "10:00|me|ok" and "10:00|other|ok", so both messages are kept. The "other"
    // message sent next has the second key and counts as Bob's, already stored.
    store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("ok"), QStringLiteral("10:00")),
                           msg(QStringLiteral("Bob"), QStringLiteral("ok"), QStringLiteral("10:00")) },
        QStringLiteral("Bob"));
    store->addMessages({ msg(QStringLiteral("other"), QStringLiteral("ok"), QStringLiteral("10:00")) },
        QStringLiteral("Bob"));
    QCOMPARE(contents(store->messages(store->contacts().first())),
        (QStringList { QStringLiteral("me:ok"), QStringLiteral("Bob:ok") }));
    QCOMPARE(m_log.last(), QStringLiteral("[ChatStore] All 1 messages already exist for Bob"));
}

void tst_ChatStore::emptyBatchForExistingContact()
{
    auto store = open();
    store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("a")) }, QStringLiteral("Bob"));
    m_clock.advance(5);
    // The first add recorded its own write, which must not count in the check at the end.
    m_files.writes.clear();
    // An add without messages still brings in the fields given, moves the contact's time and costs
    // one write.
    store->addMessages({}, QStringLiteral("Bob"), { .source = QStringLiteral("web") });
    QCOMPARE(m_log, QStringList { QStringLiteral("[ChatStore] All 0 messages already exist for Bob") });
    QCOMPARE(store->contacts().first().source, QStringLiteral("web"));
    QCOMPARE(store->contacts().first().lastUpdated, m_clock.current);
    QCOMPARE(m_files.writes, QStringList { file(QStringLiteral("Bob.json")) });
}

// A contact named after a page's title (stored whole by an earlier run): the lines that name it
// carry it cut, one short line each.
void tst_ChatStore::aPageTitleIsCutInTheLines()
{
    // The title holds two characters that some viewers treat as line ends, a letter under a
    // thousand combining marks, which is one visible character, and a very long tail. Cutting by
    // visible characters alone would let those marks through.
    const QString title = QStringLiteral("Q") + QChar(0x2028) + QStringLiteral("[App] Quitting")
        + QChar(0x2029) + QStringLiteral("e") + QString(1000, QChar(0x0301))
        + QString(200000, QLatin1Char('x'));
    auto store = open();
    store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("a")) }, title);
    store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("b")) }, title);
    store->addMessages({}, title);
    // The expected lines are built with the same function that shortens names for the log, so its
    // exact output is left open here; the bound at the end makes sure that it does shorten. The
    // first add logs nothing, because the contact is new.
    const QString field = Log::peerField(title);
    QCOMPARE(m_log,
        (QStringList { QStringLiteral("[ChatStore] Added 1 new messages for ") + field
                + QStringLiteral(" (filtered 0 duplicates)"),
            QStringLiteral("[ChatStore] All 0 messages already exist for ") + field }));
    QVERIFY(field.size() < 1000);
}

void tst_ChatStore::fieldUpdateRules()
{
    auto store = open();
    store->addMessages({}, QStringLiteral("Bob"),
        { .conversationKey = QStringLiteral("k"),
            .displaySubtitle = QStringLiteral("s"),
            .source = QStringLiteral("src"),
            .targetItemID = QStringLiteral("t"),
            .appName = QStringLiteral("A"),
            .appBundleID = QStringLiteral("b"),
            .myIdentity = QStringLiteral("me1"),
            .myAvatarData = QByteArray("1"),
            .otherAvatarData = QByteArray("2") });
    const QUuid id = store->contacts().first().id;
    // The name is empty, so the contact is found by its key. The goal set here must survive the
    // add that follows, which carries no settings.
    store->updateSettings(
        QStringLiteral("k"), QString(), ChatSettings { QStringLiteral("goal"), {}, {}, {} });
    // The key finds the contact even though the name differs, and the contact takes the new name.
    // The remaining fields are given but empty, or not given at all, to show how the two cases
    // differ.
    store->addMessages({}, QStringLiteral("Bobby"),
        { .conversationKey = QStringLiteral("k"),
            .displaySubtitle = QString(),
            .targetItemID = QString(),
            .appName = QString(),
            .appBundleID = QString(),
            .myIdentity = QString(),
            .myAvatarData = QByteArray() });
    const ChatContact &c = store->contacts().first();
    QCOMPARE(c.id, id);
    QCOMPARE(c.name, QStringLiteral("Bobby"));
    QCOMPARE(c.conversationKey, QStringLiteral("k"));
    // A subtitle, item id or avatar that is given replaces the old value even when it is empty.
    // One that is left out, like the source or the other person's avatar, keeps it.
    QCOMPARE(c.displaySubtitle, QString());
    QCOMPARE(c.source, QStringLiteral("src"));
    QCOMPARE(c.targetItemID, QString());
    // For the app name, the bundle id and the user's identity, an empty value counts as unknown
    // and the stored one stays.
    QCOMPARE(c.appName, QStringLiteral("A"));
    QCOMPARE(c.appBundleID, QStringLiteral("b"));
    QCOMPARE(c.myIdentity, QStringLiteral("me1"));
    QCOMPARE(c.myAvatarData, QByteArray());
    QCOMPARE(c.otherAvatarData, QByteArray("2"));
    QCOMPARE(c.chatSettings->chatGoal, QStringLiteral("goal"));
}

void tst_ChatStore::keyedSaveRemovesLegacyFileAfterWriting()
{
    auto store = open();
    // With no key the file is named after the contact: "Bob.json". The key given next moves the
    // record to "web_x_1.json".
    store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("a")) }, QStringLiteral("Bob"));
    QVERIFY(QFile::exists(file(QStringLiteral("Bob.json"))));
    // The key-named write fails: the name-named file must stay.
    m_files.interruptWrite.insert(file(QStringLiteral("web_x_1.json")));
    store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("b")) }, QStringLiteral("Bob"),
        { .conversationKey = QStringLiteral("web:x:1") });
    // The new file must be written before the old one goes. In the other order, a write that fails
    // would leave the history in neither file.
    QVERIFY(QFile::exists(file(QStringLiteral("Bob.json"))));
    QVERIFY(!QFile::exists(file(QStringLiteral("web_x_1.json"))));
    m_files.interruptWrite.clear();
    // An add without messages is enough to try the write again. This time it succeeds and the
    // older file is removed, and both messages are in the new one, including the one whose write
    // had failed.
    store->addMessages({}, QStringLiteral("Bob"), { .conversationKey = QStringLiteral("web:x:1") });
    QVERIFY(!QFile::exists(file(QStringLiteral("Bob.json"))));
    QCOMPARE(readContact(QStringLiteral("web_x_1.json"))->messages.size(), 2);
}

void tst_ChatStore::keyedLookupFallsBackOnlyToUnkeyedContacts()
{
    auto store = open();
    store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("old")) }, QStringLiteral("Bob"));
    store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("wechat")) }, QStringLiteral("Bob"),
        { .conversationKey = QStringLiteral("chat:wechat:bob") });
    QCOMPARE(store->contacts().size(), 1); // the unkeyed contact took the key
    // The contact named Bob now has a key of another app, so this key does not match it and the
    // name is not used as a fallback. A new contact is made, which keeps two people of one name in
    // two apps apart.
    store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("lark")) }, QStringLiteral("Bob"),
        { .conversationKey = QStringLiteral("chat:lark:bob") });
    QCOMPARE(store->contacts().size(), 2);
    QCOMPARE(contents(store->getMessages(QStringLiteral("Bob"), QStringLiteral("chat:lark:bob"))),
        QStringList { QStringLiteral("me:lark") });
    // Two contacts are named Bob, yet an unknown key finds neither. Showing one of them would mix
    // up conversations.
    QCOMPARE(store->getMessages(QStringLiteral("Bob"), QStringLiteral("chat:qq:bob")).size(), 0);
    // Without a key the name still finds a keyed contact.
    QCOMPARE(contents(store->getMessages(QStringLiteral(" Bob"))),
        (QStringList { QStringLiteral("me:old"), QStringLiteral("me:wechat") }));
    QVERIFY(QFile::exists(file(QStringLiteral("chat_wechat_bob.json"))));
    QVERIFY(QFile::exists(file(QStringLiteral("chat_lark_bob.json"))));
}

void tst_ChatStore::nameLookup()
{
    auto store = open();
    QCOMPARE(store->findContactIndex(QString(), std::nullopt), std::nullopt);
    store->addMessages({}, QStringLiteral("Ann  Lee"));
    // The ideographic space counts as a blank, runs of blanks become one and those at the ends go,
    // so this name equals the stored "Ann  Lee". The next two lines show that case and line ends
    // still matter.
    QCOMPARE(store->findContactIndex(QStringLiteral("Ann\u3000Lee "), std::nullopt), 0);
    QCOMPARE(store->findContactIndex(QStringLiteral("ann lee"), std::nullopt), std::nullopt);
    QCOMPARE(store->findContactIndex(QStringLiteral("Ann\nLee"), std::nullopt), std::nullopt);
    // An empty name must not match just any contact. It finds one only after a contact has been
    // added whose own name consists of blanks.
    QCOMPARE(store->findContactIndex(QString(), std::nullopt), std::nullopt);
    store->addMessages({}, QStringLiteral("  "));
    QVERIFY(store->findContactIndex(QString(), std::nullopt).has_value());
}

// Finding a contact by key, by name and by id gives what a walk over the list gives, while
// contacts share names, take keys, change names, move in the list, go, and are read again.
void tst_ChatStore::lookupsMatchTheList()
{
    // The third and fourth names are the same once blanks are joined, so they lead to one contact
    // whose name changes back and forth.
    const QStringList names { QStringLiteral("Ann"), QStringLiteral("Bob"), QStringLiteral("Cy Lee"),
        QStringLiteral("Cy  Lee"), QStringLiteral("Dee") };
    QHash<QUuid, QString> lastOf; // each contact's last message, as added
    // A failing check in this lambda returns from the lambda alone, which is why the callers ask
    // QTest::currentTestFailed() and stop themselves.
    const auto check = [&](const ChatStore &store) {
        const QList<ChatContact> &list = store.contacts();
        QCOMPARE(list.size(), lastOf.size());
        // A plain walk that returns the first match is the reference. If the store keeps tables
        // for its lookups, they must agree with it even when several contacts share a name.
        const auto firstWhere = [&](const auto &same) {
            for (qsizetype j = 0; j < list.size(); ++j) {
                if (same(list.at(j)))
                    return j;
            }
            return qsizetype(-1);
        };
        for (const ChatContact &c : list) {
            QCOMPARE(store.lastMessage(c), lastOf.value(c.id));
            const QString name = ChatStore::normalized(c.name);
            QCOMPARE(store.findContactIndex(c.name, std::nullopt).value_or(-1),
                firstWhere([&](const ChatContact &o) { return ChatStore::normalized(o.name) == name; }));
            if (!c.conversationKey.isEmpty()) {
                // No contact is named "nobody", so the index can only have been found through the
                // key.
                QCOMPARE(store.findContactIndex(QStringLiteral("nobody"), c.conversationKey).value_or(-1),
                    firstWhere([&](const ChatContact &o) { return o.conversationKey == c.conversationKey; }));
            }
        }
    };

    auto store = open();
    for (int step = 0; step < 120; ++step) {
        if (step == 60) {
            // The new store is built before the assignment destroys the old one. From here on the
            // lookups rest on what was read from the files, and they must match as they did
            // before.
            store = open();
            check(*store);
            if (QTest::currentTestFailed())
                return;
        }
        // A tick per step makes the contact changed in it strictly newer than the rest, so it has
        // to stand first in the list.
        m_clock.advance(1);
        const QString content = QStringLiteral("m%1").arg(step);
        // The multipliers only shuffle the order. The name index runs 0, 2, 4, 1, 3 and repeats;
        // the keys below are chosen from eleven; and a third of the steps give no key, so contacts
        // are also found by name or made without one.
        const QString name = names.at((step * 7) % names.size());
        ChatStore::ContactFields fields;
        if (step % 3 != 0)
            fields.conversationKey = QStringLiteral("chat:app:%1").arg((step * 5) % 11);
        store->addMessages({ msg(QStringLiteral("me"), content) }, name, fields);
        // The contact just changed is the newest.
        const ChatContact &changed = store->contacts().first();
        lastOf[changed.id] = content;
        if (step % 17 == 16 && store->contacts().size() > 2) {
            // A copy is taken because the deletion changes the list that the contact sits in.
            const ChatContact gone = store->contacts().at(step % store->contacts().size());
            lastOf.remove(gone.id);
            store->deleteContact(gone);
        }
        check(*store);
        if (QTest::currentTestFailed())
            return;
    }
    // Guards against a run in which most contacts were merged or deleted and the checks above
    // compared next to nothing.
    QVERIFY(store->contacts().size() > 5);
}

void tst_ChatStore::contextItems()
{
    const QList<ConversationItem> existing { item(QStringLiteral("b"), 5), item(QStringLiteral("a"), 9) };
    // Nothing new to merge returns the existing items unchanged.
    QCOMPARE(ChatStore::mergeContextItems(existing, {}), existing);
    // The lists hold b at 5, a at 9, b at 6, then c at 5 and a at 1. The last item of each id
    // wins, which leaves b at 6, c at 5 and the new a at 1, and the result is sorted by capture
    // time: a, c, b.
    const auto merged
        = ChatStore::mergeContextItems(existing + QList<ConversationItem> { item(QStringLiteral("b"), 6) },
            { item(QStringLiteral("c"), 5), item(QStringLiteral("a"), 1, QStringLiteral("new")) });
    QStringList order;
    for (const ConversationItem &i : merged)
        order.append(i.id + QLatin1Char('@') + QString::number(i.capturedAt.time().second()));
    QCOMPARE(order, (QStringList { QStringLiteral("a@1"), QStringLiteral("c@5"), QStringLiteral("b@6") }));

    auto store = open();
    store->addMessages({}, QStringLiteral("T"), { .contextItems = existing });
    // A given but empty list does not clear the stored items, unlike an empty subtitle, which
    // replaces the old one.
    store->addMessages({}, QStringLiteral("T"), { .contextItems = QList<ConversationItem> {} });
    QCOMPARE(store->contacts().first().contextItems, existing);
}

void tst_ChatStore::settings()
{
    auto store = open();
    // Settings for a contact that does not exist are dropped: no contact is made for them and
    // nothing is written.
    store->updateSettings(
        QStringLiteral("k"), QStringLiteral("Nobody"), ChatSettings { QStringLiteral("g"), {}, {}, {} });
    QVERIFY(m_files.writes.isEmpty());
    QVERIFY(store->contacts().isEmpty());
    store->addMessages({}, QStringLiteral("Old"), { .conversationKey = QStringLiteral("k1") });
    m_clock.advance(10);
    store->addMessages({}, QStringLiteral("New"));
    m_clock.advance(10);
    QSignalSpy changed(store.get(), &ChatStore::contactsChanged);
    const ChatSettings s { QStringLiteral("g"), QStringLiteral("o"), QStringLiteral("p"),
        QStringLiteral("n") };
    // The key decides and the name "x" is ignored. The contact's time moves to now, but the list
    // is not sorted again, so a contact does not jump to the top when its settings are edited.
    store->updateSettings(QStringLiteral("k1"), QStringLiteral("x"), s);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(store->contacts().first().name, QStringLiteral("New")); // the order is left alone
    QCOMPARE(store->contacts().last().lastUpdated, m_clock.current);
    QVERIFY(store->getSettings(QStringLiteral("k1"), QString()) == s);
    QVERIFY(store->getSettings(QStringLiteral("Old")) == s);
    // A contact without settings of its own gives the default ones, so callers need not tell the
    // two cases apart.
    QVERIFY(store->getSettings(QStringLiteral("New")) == ChatSettings());
    QVERIFY(readContact(QStringLiteral("k1.json"))->chatSettings == s);
}

void tst_ChatStore::sortedMessagesIsStable()
{
    // The capture seconds are 5, 1, 5, 1. Sorting gives the second and fourth message, then the
    // first and third; within one second the stored order is kept, which is the order the messages
    // had on screen.
    const QList<WeChatMessage> list { msg(QStringLiteral("a"), QStringLiteral("1"), {}, MessageType::text, 5),
        msg(QStringLiteral("a"), QStringLiteral("2"), {}, MessageType::text, 1),
        msg(QStringLiteral("a"), QStringLiteral("3"), {}, MessageType::text, 5),
        msg(QStringLiteral("a"), QStringLiteral("4"), {}, MessageType::text, 1) };
    QCOMPARE(contents(ChatStore::sortedMessages(list)),
        (QStringList {
            QStringLiteral("a:2"), QStringLiteral("a:4"), QStringLiteral("a:1"), QStringLiteral("a:3") }));
}

void tst_ChatStore::loadMergesNamesDifferingInBlanks()
{
    // Neither contact has a key, and their names are equal once runs of blanks are joined. Each
    // record has its own id, so it is the name alone that brings them together.
    ChatContact first = contact(
        QStringLiteral("Ann Lee"), QString(), { msg(QStringLiteral("me"), QStringLiteral("a")) }, 7);
    // The first record has settings, but empty ones. Whichever record survives, the goal that was
    // really filled in must win over them.
    first.chatSettings = ChatSettings();
    ChatContact second = contact(QStringLiteral("Ann   Lee"), QString(),
        { msg(QStringLiteral("me"), QStringLiteral("a")), msg(QStringLiteral("other"), QStringLiteral("b")) },
        9);
    second.chatSettings = ChatSettings { QStringLiteral("goal"), {}, {}, {} };
    writeContact(QStringLiteral("Ann Lee.json"), first);
    writeContact(QStringLiteral("Ann   Lee.json"), second);

    auto store = open();
    QCOMPARE(store->contacts().size(), 1);
    const ChatContact &c = store->contacts().first();
    // Which file the listing gives first decides the survivor.
    const bool firstSurvived = c.id == first.id;
    // The merged contact takes the later of the two times, and "me:a", which both files hold, is
    // counted once.
    QCOMPARE(c.lastUpdated, second.lastUpdated);
    QCOMPARE(store->messages(c).size(), 2);
    QCOMPARE(c.chatSettings->chatGoal, QStringLiteral("goal"));
    const QString kept = firstSurvived ? QStringLiteral("Ann Lee.json") : QStringLiteral("Ann   Lee.json");
    const QString gone = firstSurvived ? QStringLiteral("Ann   Lee.json") : QStringLiteral("Ann Lee.json");
    // The file that goes bears the very name the store would give its contact. A copy under a name
    // the user or a sync tool chose is treated differently, as aCopyUnderANameOfItsOwnStays()
    // shows.
    QVERIFY(!QFile::exists(file(gone)));
    QCOMPARE(readContact(kept)->messages.size(), 2);
    QCOMPARE(m_log.filter(QStringLiteral("Merged duplicate contact")).size(), 1);
}

void tst_ChatStore::loadMergesKeyedFileWithLegacyFile()
{
    const ChatContact keyed = contact(QStringLiteral("Bob"), QStringLiteral("chat:app:bob"),
        { msg(QStringLiteral("me"), QStringLiteral("new")) }, 9);
    // A copy of the keyed record with the same id and key, but written to the file named after the
    // contact: what is left when a contact gained a key and its older file stayed behind.
    ChatContact legacy = keyed;
    legacy.messages = { msg(QStringLiteral("me"), QStringLiteral("old")) };
    legacy.lastUpdated = keyed.lastUpdated.addSecs(-3600);
    writeContact(QStringLiteral("chat_app_bob.json"), keyed);
    writeContact(QStringLiteral("Bob.json"), legacy);
    // A contact of its own that happens to carry a name-like file stays apart.
    writeContact(QStringLiteral("Carol.json"), contact(QStringLiteral("Carol"), QString(), {}));

    auto store = open();
    QCOMPARE(store->contacts().size(), 2);
    const auto index = store->findContactIndex(QStringLiteral("Bob"), QStringLiteral("chat:app:bob"));
    QVERIFY(index);
    // One message from each file. The name-named file can go because its message is now in the
    // keyed one, which is checked next.
    QCOMPARE(store->messages(store->contacts()[*index]).size(), 2);
    QVERIFY(!QFile::exists(file(QStringLiteral("Bob.json"))));
    QCOMPARE(readContact(QStringLiteral("chat_app_bob.json"))->messages.size(), 2);
    QVERIFY(QFile::exists(file(QStringLiteral("Carol.json"))));
}

void tst_ChatStore::loadRemovesStoredDuplicates()
{
    writeContact(QStringLiteral("Bob.json"),
        contact(QStringLiteral("Bob"), QString(),
            { msg(QStringLiteral("me"), QStringLiteral("a")), msg(QStringLiteral("me"), QStringLiteral("a")),
                msg(QStringLiteral("Bob"), QStringLiteral("a")),
                msg(QStringLiteral("me"), QStringLiteral("a")) }));
    auto store = open();
    // Three of the four messages have the key "me|a", so two of them go. Bob's equal text has the
    // key "other|a" and stays. The cleaned list is written back during the load, so the next start
    // finds nothing to remove.
    QCOMPARE(m_log, QStringList { QStringLiteral("[ChatStore] Removed 2 stored duplicate(s) for 'Bob'") });
    QCOMPARE(contents(store->messages(store->contacts().first())),
        (QStringList { QStringLiteral("me:a"), QStringLiteral("Bob:a") }));
    QCOMPARE(readContact(QStringLiteral("Bob.json"))->messages.size(), 2);
}

// One file after another is read through the same storage, large and small, ASCII and not;
// every contact comes back as written.
void tst_ChatStore::loadReadsFilesOfEverySize()
{
    QList<ChatContact> written;
    // Small files follow large ones on purpose: bytes of a longer file left in shared storage
    // would spoil the shorter one read after it.
    for (const int count : { 3000, 0, 1, 40, 5000, 2 }) {
        QList<WeChatMessage> messages;
        for (int i = 0; i < count; ++i) {
            messages.append(msg(i % 2 ? QStringLiteral("me") : QStringLiteral("对方"),
                (i % 3 ? QStringLiteral("text %1 of %2") : QStringLiteral("文字 %1 \"%2\" 😀"))
                    .arg(i)
                    .arg(count),
                QStringLiteral("%1:%2").arg(i / 120).arg(i / 2 % 60), MessageType::text, i % 60));
        }
        written.append(contact(QStringLiteral("Contact %1").arg(count), QString(), messages));
        writeContact(ChatStore::storageFilename(written.last()), written.last());
    }
    // An empty file is not JSON. It is skipped with a line in the log and does not stop the files
    // around it from loading.
    writeFile(QStringLiteral("empty.json"), QByteArray());

    auto store = open();
    QCOMPARE(store->contacts().size(), written.size());
    for (const ChatContact &expected : std::as_const(written)) {
        const auto at = store->findContactIndex(expected.name, std::nullopt);
        QVERIFY(at);
        // The whole record is compared in its stored form, so a wrong id, time or escape in any
        // message is noticed.
        QCOMPARE(wholeJson(*store, store->contacts().at(*at)),
            QJsonDocument(expected.toJson()).toJson(QJsonDocument::Compact));
    }
    QVERIFY(std::any_of(m_log.cbegin(), m_log.cend(), [](const QString &line) {
        return line.startsWith(QStringLiteral("[ChatStore] Skipped unreadable contact file 'empty.json': "));
    }));
}

void tst_ChatStore::corruptFileIsMovedAsideNotOverwritten()
{
    // The record is unusable in two ways: the closing brace is missing and the id is not a valid
    // one.
    const QByteArray broken("{\"id\":\"not a uuid\",\"name\":\"Bob\"");
    writeFile(QStringLiteral("Bob.json"), broken);
    // The first name for a file set aside is already taken, so the next one must get a number and
    // this older file must not be overwritten.
    writeFile(QStringLiteral("Bob.json.corrupt"), "older");
    // A file without the ".json" ending is not a contact: it is neither read nor mentioned, which
    // the count of one log line shows.
    writeFile(QStringLiteral("notes.txt"), "not a contact");
    auto store = open();
    QVERIFY(store->contacts().isEmpty());
    QCOMPARE(m_log.size(), 1);
    QVERIFY(
        m_log.first().startsWith(QStringLiteral("[ChatStore] Skipped unreadable contact file 'Bob.json': ")));
    QVERIFY(QFile::exists(file(QStringLiteral("Bob.json")))); // untouched while nothing needs its name

    // A new contact named Bob needs the name "Bob.json", and only now is the unreadable file moved
    // out of the way.
    store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("hi")) }, QStringLiteral("Bob"));
    QFile aside(file(QStringLiteral("Bob.json.corrupt.1")));
    QVERIFY(aside.open(QIODevice::ReadOnly));
    QCOMPARE(aside.readAll(), broken);
    QCOMPARE(readContact(QStringLiteral("Bob.json"))->messages.size(), 1);

    // The moved-aside files are not read as contacts at the next start; each is named with the
    // contact whose file it was.
    m_log.clear();
    auto reopened = open();
    QCOMPARE(reopened->contacts().size(), 1);
    QCOMPARE(m_log,
        (QStringList {
            QStringLiteral("[ChatStore] The earlier file of 'Bob' could not be read and is kept as "
                           "'Bob.json.corrupt'"),
            QStringLiteral("[ChatStore] The earlier file of 'Bob' could not be read and is kept as "
                           "'Bob.json.corrupt.1'") }));
    // Of the two files kept for Bob, the one set aside last is reported.
    QCOMPARE(reopened->setAsideFile(reopened->contacts().first()), QStringLiteral("Bob.json.corrupt.1"));
}

void tst_ChatStore::interruptedWriteKeepsOldFile()
{
    auto store = open();
    store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("a")) }, QStringLiteral("Bob"));
    QFile f(file(QStringLiteral("Bob.json")));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray before = f.readAll();
    f.close();
    m_files.interruptWrite.insert(file(QStringLiteral("Bob.json")));
    store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("b")) }, QStringLiteral("Bob"));
    // The list is already ahead of the file. A later save writes the contact as a whole, so a
    // change kept here is not lost unless the program ends first.
    QCOMPARE(store->messages(store->contacts().first()).size(), 2); // the change stays in memory
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), before);
    // Hidden entries are listed too, so a temporary file left behind by the interrupted write
    // would be found.
    QCOMPARE(QDir(chats()).entryList(QDir::Files | QDir::Hidden), QStringList { QStringLiteral("Bob.json") });
}

void tst_ChatStore::imagesDeletedOnlyWhenUnreferenced()
{
    QVERIFY(QDir().mkpath(images()));
    const QString shared = images() + QStringLiteral("/shared.jpg");
    const QString own = images() + QStringLiteral("/own.jpg");
    for (const QString &path : { shared, own }) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    WeChatMessage a = msg(QStringLiteral("me"), QStringLiteral("a"), QStringLiteral("1"), MessageType::image);
    a.setImagePath(shared);
    WeChatMessage b = msg(QStringLiteral("me"), QStringLiteral("b"), QStringLiteral("2"), MessageType::image);
    b.setImagePath(shared);
    WeChatMessage c = msg(QStringLiteral("me"), QStringLiteral("c"), QStringLiteral("3"), MessageType::image);
    c.setImagePath(own);
    auto store = open();
    // Two messages of one contact name the same picture. It may go only with the last of them.
    store->addMessages({ a, b }, QStringLiteral("Bob"));
    store->addMessages({ c }, QStringLiteral("Carol"));

    store->deleteMessage(a.id, QString(), QStringLiteral("Bob"));
    // The first message is gone but the second still names the file. Deleting it at once would
    // leave a message without its picture.
    QVERIFY(QFile::exists(shared));
    store->deleteMessage(b.id, QString(), QStringLiteral("Bob"));
    QVERIFY(!QFile::exists(shared));
    QVERIFY(store->getMessages(QStringLiteral("Bob")).isEmpty());

    store->addMessages({ b }, QStringLiteral("Bob")); // now refers to the missing file: no error
    store->deleteContact(store->contacts()[*store->findContactIndex(QStringLiteral("Carol"), std::nullopt)]);
    // The files of a deleted contact are removed in the background, so the test waits before it
    // looks. The picture of a single deleted message was already gone when deleteMessage()
    // returned.
    store->waitForFileRemovals();
    QVERIFY(!QFile::exists(own));
    QVERIFY(m_log.filter(QStringLiteral("Failed")).isEmpty());
}

void tst_ChatStore::failedImageDeletionIsLogged()
{
    QVERIFY(QDir().mkpath(images()));
    const QString path = images() + QStringLiteral("/img.jpg");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    WeChatMessage a = msg(QStringLiteral("me"), QStringLiteral("a"), QStringLiteral("1"), MessageType::image);
    a.setImagePath(path);
    auto store = open();
    store->addMessages({ a }, QStringLiteral("Bob"));
    // The file layer refuses to remove this path, and the store logs the system's reason. The
    // message is deleted from the contact all the same.
    m_files.failRemoval.insert(path);
    store->deleteMessage(a.id, QString(), QStringLiteral("Bob"));
    QCOMPARE(
        m_log.last(), QStringLiteral("[ChatStore] Failed to delete message image: Operation not permitted"));
    QVERIFY(QFile::exists(path));
}

void tst_ChatStore::deleteContactRemovesBothFiles()
{
    ChatContact keyed = contact(QStringLiteral("Bob"), QStringLiteral("k:1"), {});
    writeContact(QStringLiteral("k_1.json"), keyed);
    auto store = open();
    // The store has not read this file, as it appeared after the start. It still goes with the
    // contact, because it bears the name the contact's file would have without a key; left there,
    // it could bring the contact back.
    writeFile(QStringLiteral("Bob.json"), "{}"); // a left-over name-named file appearing later
    QSignalSpy changed(store.get(), &ChatStore::contactsChanged);
    // The object passed in is the test's own, not an element of the store's list, so the store has
    // to find its contact by what the object carries.
    store->deleteContact(keyed);
    QCOMPARE(changed.size(), 1);
    QVERIFY(store->contacts().isEmpty());
    store->waitForFileRemovals();
    QVERIFY(!QFile::exists(file(QStringLiteral("k_1.json"))));
    QVERIFY(!QFile::exists(file(QStringLiteral("Bob.json"))));
}

// "Team A/B" and "Team A_B" both become "Team A_B": each keeps a file of its own, across restarts.
void tst_ChatStore::namesMappingToOneFileKeepTheirOwnFiles()
{
    const QString slash = QStringLiteral("Team A/B");
    const QString underscore = QStringLiteral("Team A_B");
    {
        auto store = open();
        store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("to slash")) }, slash);
        store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("to underscore")) }, underscore);
        QCOMPARE(QDir(chats()).entryList(QDir::Files).size(), 2);
    }
    // Two starts show that the assignment of files to contacts does not depend on which is read or
    // saved first: the saves below come in the opposite order to the first ones.
    for (int run = 0; run < 2; ++run) {
        auto store = open();
        QCOMPARE(store->contacts().size(), 2);
        QCOMPARE(contents(store->getMessages(slash)).first(), QStringLiteral("me:to slash"));
        QCOMPARE(contents(store->getMessages(underscore)).first(), QStringLiteral("me:to underscore"));
        // Saving each again writes to its own file, never to the other's.
        store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("again %1").arg(run)) }, underscore);
        store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("again %1").arg(run)) }, slash);
        // Still two files. A third would mean that a save had missed its contact's own file and
        // made a new one.
        QCOMPARE(QDir(chats()).entryList(QDir::Files).size(), 2);
    }
    auto store = open();
    // One message from the first block and one from each of the two runs.
    QCOMPARE(store->getMessages(slash).size(), 3);
    QCOMPARE(store->getMessages(underscore).size(), 3);
    // Deleting one leaves the other's file alone.
    store->deleteContact(store->contacts()[*store->findContactIndex(underscore, std::nullopt)]);
    store->waitForFileRemovals();
    auto reopened = open();
    QCOMPARE(reopened->contacts().size(), 1);
    QCOMPARE(reopened->contacts().first().name, slash);
}

// A contact whose file name changes (its name, found by its blanks-normalised form, changes)
// leaves no older file that would bring deleted messages or the contact back.
void tst_ChatStore::aRenamedContactLeavesNoOldFileBehind()
{
    // Kept outside the block because its id is needed for the deletion.
    const WeChatMessage first = msg(QStringLiteral("me"), QStringLiteral("first"));
    {
        auto store = open();
        store->addMessages(
            { first, msg(QStringLiteral("me"), QStringLiteral("second")) }, QStringLiteral("Alice  Smith"));
        // Both spellings are equal once blanks are joined, so this add finds the same contact and
        // gives it the shorter name. With the name the file name changes too, and the file with
        // two blanks has to go.
        store->addMessages(
            { msg(QStringLiteral("me"), QStringLiteral("third")) }, QStringLiteral("Alice Smith"));
        store->deleteMessage(first.id, QString(), QStringLiteral("Alice Smith"));
        QCOMPARE(QDir(chats()).entryList(QDir::Files), QStringList { QStringLiteral("Alice Smith.json") });
    }
    {
        // Had the older file stayed, this start would merge it and the deleted "first" would be
        // back.
        auto store = open();
        QCOMPARE(contents(store->getMessages(QStringLiteral("Alice Smith"))),
            (QStringList { QStringLiteral("me:second"), QStringLiteral("me:third") }));
        // There is no explicit wait for the removal: the store that goes at the end of this block
        // waits for it, so the next one finds an empty folder.
        store->deleteContact(store->contacts().first());
    }
    auto store = open();
    QVERIFY(store->contacts().isEmpty());
    QVERIFY(QDir(chats()).entryList(QDir::Files).isEmpty());
}

// A keyed contact's name-named (legacy) file may be the file of another contact without a key.
void tst_ChatStore::deleteContactKeepsAnotherContactsFile()
{
    // The two contacts share a name but have ids of their own, and only one has a key, so the load
    // keeps them as two.
    const ChatContact keyed = contact(QStringLiteral("Bob"), QStringLiteral("k:1"), { msg("me", "keyed") });
    const ChatContact plain = contact(QStringLiteral("Bob"), QString(), { msg("me", "plain") });
    writeContact(QStringLiteral("k_1.json"), keyed);
    writeContact(QStringLiteral("Bob.json"), plain);
    {
        auto store = open();
        QCOMPARE(store->contacts().size(), 2);
        // By the naming rule "Bob.json" would be this contact's older file, as in
        // deleteContactRemovesBothFiles(). Here another contact owns it, and removing it would
        // delete that person's history.
        store->deleteContact(keyed);
        store->waitForFileRemovals();
        QVERIFY(QFile::exists(file(QStringLiteral("Bob.json"))));
    }
    auto store = open();
    QCOMPARE(store->contacts().size(), 1);
    QCOMPARE(
        contents(store->messages(store->contacts().first())), QStringList { QStringLiteral("me:plain") });
}

namespace {
// A tmpfs of a few pages mounted for one test (needs the right to mount, as root has).
class SmallDisk
{
public:
    explicit SmallDisk(const QString &path)
        : m_path(path)
    {
        QDir().mkpath(path);
        // The file system holds 64 KB, so filling it takes a moment. Mounting fails without the
        // needed rights, and isMounted() then lets the test skip instead of fail.
        m_mounted
            = ::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", 0, "size=64k,mode=0700") == 0;
    }
    ~SmallDisk()
    {
        // The lazy form of unmounting works even if a file on the disk is still open, so the
        // temporary folder around it can be removed afterwards.
        if (m_mounted)
            ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
    }
    bool isMounted() const { return m_mounted; }
    // Fills every free byte with one file.
    bool fill(const QString &fillerPath)
    {
        QFile filler(fillerPath);
        // Without buffering, each write reaches the file system at once, and its return value
        // tells when the space is used up. A buffered write could report success and fail later.
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return false;
        const QByteArray block(512, 'x');
        // Blocks of 512 bytes go in until one no longer fits whole, then single bytes take what is
        // left, so that not even a tiny file has room.
        while (filler.write(block) == block.size()) { }
        for (const QByteArray one(1, 'x'); filler.write(one) == 1;) { }
        return true;
    }

private:
    QString m_path;
    bool m_mounted = false;
};
} // namespace

// A save on a full disk fails before it replaces anything: the old record stays whole.
void tst_ChatStore::aFullDiskKeepsTheOldFile()
{
    // Declared before the store, the disk is unmounted after the store has gone, since local
    // objects are destroyed in reverse order.
    SmallDisk disk(m_dir->path() + QStringLiteral("/disk"));
    if (!disk.isMounted())
        QSKIP("mounting a small tmpfs is not allowed here");
    // The real file layer is used here, so the failure comes from the file system itself and not
    // from a simulated fault.
    ChatStore store(m_dir->path() + QStringLiteral("/disk"), m_clock, StoreFiles::real());
    store.addMessages({ msg(QStringLiteral("me"), QStringLiteral("kept")) }, QStringLiteral("Bob"));
    const QString path = store.storageDir() + QStringLiteral("/Bob.json");
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray before = f.readAll();
    f.close();
    QVERIFY(!before.isEmpty());

    const QString filler = m_dir->path() + QStringLiteral("/disk/filler");
    QVERIFY(disk.fill(filler));
    // The long text makes the record grow well past its old size, and the store has to find room
    // for it on a disk that has none.
    store.addMessages({ msg(QStringLiteral("me"), QString(2000, QLatin1Char('y'))) }, QStringLiteral("Bob"));
    QCOMPARE(store.messages(store.contacts().first()).size(), 2); // the change stays in memory
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), before);
    f.close();
    // Besides the record there must be no half-written temporary file, hidden or not.
    QCOMPARE(QDir(store.storageDir()).entryList(QDir::Files | QDir::Hidden),
        QStringList { QStringLiteral("Bob.json") });

    // With room again, the next save writes the whole record.
    QVERIFY(QFile::remove(filler));
    // Three messages are found at the end: the first, the one whose save failed and this one. A
    // save writes all that is in memory, not just the latest addition.
    store.addMessages({ msg(QStringLiteral("me"), QStringLiteral("later")) }, QStringLiteral("Bob"));
    ChatStore reopened(m_dir->path() + QStringLiteral("/disk"), m_clock, StoreFiles::real());
    QCOMPARE(reopened.getMessages(QStringLiteral("Bob")).size(), 3);
}

// A record naming a file outside the data folder (edited, or copied from elsewhere) never
// makes the store delete it.
void tst_ChatStore::imagesOutsideTheDataFolderAreNeverDeleted()
{
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString outside = elsewhere.path() + QStringLiteral("/precious.jpg");
    // Read as text, this path starts inside the data folder. Resolved, the two dots lead through
    // the parent of the temporary folder into the other one. A mere comparison of prefixes would
    // take it for an image of the store's own.
    const QString sneaky = m_dir->path() + QStringLiteral("/chats/../../")
        + QFileInfo(elsewhere.path()).fileName() + QStringLiteral("/sneaky.jpg");
    const QString inside = m_dir->path() + QStringLiteral("/chat_history/images/inside.jpg");
    // Another file of the data folder, outside its images folder.
    const QString record = m_dir->path() + QStringLiteral("/reply_history/reply_sessions.json");
    QVERIFY(QDir().mkpath(m_dir->path() + QStringLiteral("/chat_history/images")));
    QVERIFY(QDir().mkpath(m_dir->path() + QStringLiteral("/reply_history")));
    for (const QString &path :
        QStringList { outside, elsewhere.path() + QStringLiteral("/sneaky.jpg"), inside, record }) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QList<WeChatMessage> messages;
    // The number serves as text and as time. Without different times the four pictures would share
    // one key, and three of them would be filtered out as duplicates.
    int n = 0;
    for (const QString &path : { outside, sneaky, inside, record }) {
        WeChatMessage m
            = msg(QStringLiteral("me"), QString::number(n), QString::number(n), MessageType::image);
        m.setImagePath(path);
        messages.append(m);
        ++n;
    }
    auto store = open();
    store->addMessages(messages, QStringLiteral("Bob"));
    for (const WeChatMessage &m : std::as_const(messages))
        store->deleteMessage(m.id, QString(), QStringLiteral("Bob"));
    QVERIFY(QFile::exists(outside));
    QVERIFY(QFile::exists(elsewhere.path() + QStringLiteral("/sneaky.jpg")));
    QVERIFY(QFile::exists(record));
    // The one picture inside the images folder does go, which shows that the others stayed because
    // of where they are and not because deletion did nothing.
    QVERIFY(!QFile::exists(inside));
}

namespace {

WeChatMessage fixedMessage(const char *id, const QString &sender, const QString &content, const QString &time,
    MessageType type = MessageType::text, int second = 0)
{
    // The id is set by hand after the message is made. Files are compared byte for byte, and an id
    // that differs from run to run would break that.
    WeChatMessage m = msg(sender, content, time, type, second);
    m.id = QUuid::fromString(QLatin1String(id));
    return m;
}

QByteArray expectedFile(const QString &name)
{
    // The folder of expected files is fixed when the test is compiled. A missing file gives empty
    // bytes, which no written contact equals.
    QFile f(QStringLiteral(DICTRA_SOURCE_DIR "/tests/Services/WeChat/data/") + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// The bytes of a contact's file after adds, against files the store wrote before: the stored
// format is what other versions of the program read.
void tst_ChatStore::fileAfterAddIsByteIdentical()
{
    // Texts a JSON writer must escape or encode: quotes, backslash, control characters, DEL,
    // a line separator, characters outside the BMP, a lone surrogate.
    const QString tricky = QStringLiteral("h\u00e9llo \"quoted\" back\\slash\nline\ttab") + QChar(0x01)
        + QChar(0x1f) + QChar(0x7f) + QChar(0x2028)
        + QString::fromUtf8(" \xF0\x9F\x98\x80 \xE4\xBD\xA0\xE5\xA5\xBD ") + QChar(0xD800)
        + QStringLiteral(" end");

    ChatContact stored = contact(QStringLiteral("Bob"), QStringLiteral("chat:com.example.chat:bob"), {});
    stored.id = QUuid::fromString(QLatin1String("0F6E8A1C-1111-4222-8333-444455556666"));
    stored.appName = QStringLiteral("Chat");
    stored.appBundleID = QStringLiteral("com.example.chat");
    // The text is split into two literals because the hexadecimal escape would otherwise swallow
    // the "a" of "avatar" as a further digit. The length of nine, three bytes and six letters, is
    // passed because of the zero byte at the start.
    stored.myAvatarData = QByteArray("\x00\xff\x10"
                                     "avatar",
        9);
    stored.chatSettings
        = ChatSettings { QStringLiteral("goal"), QString(), QStringLiteral("me \"x\""), QString() };
    ConversationItem context = item(QStringLiteral("b"), 4, tricky);
    // The entries are given out of alphabetical order, so the expected file also pins how the
    // order of a map is written.
    context.metadata
        = { { QStringLiteral("z"), QStringLiteral("1") }, { QStringLiteral("a"), QStringLiteral("2") } };
    context.createdAtText = QStringLiteral("yesterday");
    stored.contextItems = { context };
    WeChatMessage first = fixedMessage(
        "A0000000-0000-4000-8000-000000000001", QStringLiteral("other"), tricky, QStringLiteral("9:00"));
    first.setExternalId(QStringLiteral("ext-1"));
    first.setMetadata(
        { { QStringLiteral("b"), QStringLiteral("2") }, { QStringLiteral("a"), QStringLiteral("\t") } });
    WeChatMessage picture = fixedMessage("A0000000-0000-4000-8000-000000000002", QStringLiteral("me"),
        QStringLiteral("a cat picture"), QString(), MessageType::image, 1);
    picture.setImagePath(QStringLiteral("/data/FreeWordlune/images/x.jpg"));
    picture.setParentId(QStringLiteral("p"));
    picture.setSource(QStringLiteral("screen"));
    stored.messages = { first, picture };
    writeContact(QStringLiteral("chat_com.example.chat_bob.json"), stored);

    auto store = open();
    // The store's clock ends up in the file as the contact's time, so these steps are part of the
    // expected bytes.
    m_clock.advance(30);
    // Besides two new messages the batch holds "first" again, which is already stored and must not
    // appear twice. The key is given with blanks around it and still finds the contact.
    store->addMessages({ fixedMessage("A0000000-0000-4000-8000-000000000003", QStringLiteral("other"),
                             QStringLiteral("new ") + tricky, QString(), MessageType::text, 2),
                           fixedMessage("A0000000-0000-4000-8000-000000000004", QStringLiteral("other"),
                               QStringLiteral("[smile]"), QStringLiteral("9:01"), MessageType::emoji, 3),
                           first },
        QStringLiteral("Bob"),
        { .conversationKey = QStringLiteral(" chat:com.example.chat:bob\n"),
            .displaySubtitle = QStringLiteral("sub \u00e9"),
            .source = QStringLiteral("desktop"),
            .targetItemID = QStringLiteral("t1"),
            .contextItems = QList<ConversationItem> { item(QStringLiteral("a"), 2) },
            .myIdentity = QStringLiteral("Me"),
            .otherAvatarData = QByteArray("other avatar") });
    // Any change in the order of members, in escaping or in the way numbers are written fails
    // here. If the format is changed on purpose, the expected files have to be changed with it.
    QCOMPARE(readBytes(QStringLiteral("chat_com.example.chat_bob.json")),
        expectedFile(QStringLiteral("chat-after-first-add.json")));

    m_clock.advance(30);
    store->addMessages({ fixedMessage("A0000000-0000-4000-8000-000000000005", QStringLiteral("me"),
                           QStringLiteral("ok"), QStringLiteral("9:05"), MessageType::text, 5) },
        QStringLiteral("Bob"), { .conversationKey = QStringLiteral("chat:com.example.chat:bob") });
    QCOMPARE(readBytes(QStringLiteral("chat_com.example.chat_bob.json")),
        expectedFile(QStringLiteral("chat-after-second-add.json")));

    // Read back at the next start, the same adds write the same bytes.
    auto reopened = open();
    QCOMPARE(reopened->contacts().size(), 1);
    // The contact is read back and encoded again, so the comparison covers both directions:
    // nothing may be lost on reading that the writer would have put out.
    QCOMPARE(wholeJson(*reopened, reopened->contacts().first()),
        expectedFile(QStringLiteral("chat-after-second-add.json")));
}

// After each kind of change the file holds exactly the contact the store shows.
void tst_ChatStore::fileFollowsEveryChange()
{
    auto store = open();
    // A failure in this lambda ends the lambda and not the test, so each step has a name for the
    // message and later steps may fail as well.
    const auto check = [&](const char *step) {
        const ChatContact &c = store->contacts().first();
        // The file name is asked for anew each time, because a change of name or key changes it.
        const QByteArray onDisk = readBytes(ChatStore::storageFilename(c));
        if (onDisk != wholeJson(*store, c))
            QFAIL(qPrintable(QStringLiteral("file differs after ") + QLatin1String(step)));
    };
    // Each message has a time of its own, so messages count as duplicates only where the slices
    // below overlap.
    QList<WeChatMessage> batch;
    for (int i = 0; i < 40; ++i)
        batch.append(msg(i % 3 ? QStringLiteral("other") : QStringLiteral("me"), QStringLiteral("m%1").arg(i),
            QStringLiteral("8:%1").arg(i), MessageType::text, i));
    store->addMessages(batch.mid(0, 20), QStringLiteral("Bob"));
    check("a new contact");
    // Messages 10 to 29 overlap the first slice by ten, so ten are filtered and ten added, which
    // makes thirty.
    store->addMessages(batch.mid(10, 20), QStringLiteral("Bob"));
    check("an add");
    store->addMessages({ msg(QStringLiteral("Bobby"), QStringLiteral("named"), QStringLiteral("9:00")) },
        QStringLiteral("Bob"));
    check("a named sender");
    // The id is read after the named sender has come in, because renaming gives the stored "other"
    // messages new ids.
    const QUuid gone = store->messages(store->contacts().first()).at(3).id;
    store->deleteMessage(gone, QString(), QStringLiteral("Bob"));
    check("a deleted message");
    store->addMessages(batch.mid(30, 10), QStringLiteral("Bob"));
    check("an add after a deletion");
    store->updateSettings(QString(), QStringLiteral("Bob"), ChatSettings { QStringLiteral("g"), {}, {}, {} });
    check("new settings");
    // With the key the record moves to a new file, and the one named after the contact is removed.
    store->addMessages({}, QStringLiteral("Bob"), { .conversationKey = QStringLiteral("web:site:thread") });
    check("a new key");
    // Thirty after the two slices, one from the named sender, one deleted and ten from the last
    // slice make forty.
    QCOMPARE(store->messages(store->contacts().first()).size(), 40);
    QCOMPARE(QDir(chats()).entryList(QDir::Files), QStringList { QStringLiteral("web_site_thread.json") });
}

// Reading in the background: start-up returns at once, the views hear when the contacts land,
// and whatever needs the contacts before then waits for them instead of working on a partial
// list.
void tst_ChatStore::backgroundLoadingTellsTheViews()
{
    writeContact(QStringLiteral("Bob.json"),
        contact(QStringLiteral("Bob"), QString(),
            { msg(QStringLiteral("me"), QStringLiteral("a")),
                msg(QStringLiteral("me"), QStringLiteral("a")) },
            8));
    writeContact(QStringLiteral("Ann.json"), contact(QStringLiteral("Ann"), QString(), {}, 9));
    writeFile(QStringLiteral("Broken.json"), "{");

    auto store
        = std::make_unique<ChatStore>(m_dir->path(), m_clock, m_files, ChatStore::Loading::inBackground);
    QSignalSpy changed(store.get(), &ChatStore::contactsChanged);
    // The files may already have been read by the other thread, but the contacts are handed over
    // through this thread's event loop, which has not run yet.
    QVERIFY(store->contacts().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(store->isLoaded(), 10000);
    // The whole load gives one signal, not one per contact, so the views refresh once.
    QCOMPARE(changed.size(), 1);
    QCOMPARE(store->contacts().size(), 2);
    // Ann's record is an hour newer than Bob's, and the list is sorted with the newest first.
    QCOMPARE(store->contacts().first().name, QStringLiteral("Ann"));
    QCOMPARE(store->messages(store->contacts().last()).size(), 1);
    // One line for Bob's duplicate and one for the broken file. Lines logged on the reading thread
    // must arrive here as well.
    QCOMPARE(m_log.size(), 2);
    QVERIFY(m_log.contains(QStringLiteral("[ChatStore] Removed 1 stored duplicate(s) for 'Bob'")));
    QCOMPARE(readContact(QStringLiteral("Bob.json"))->messages.size(), 1);

    // A store closed while it is still reading leaves every file as it was.
    for (int i = 0; i < 200; ++i)
        writeContact(QStringLiteral("c%1.json").arg(i), contact(QStringLiteral("c%1").arg(i), QString(), {}));
    m_files.writes.clear();
    // Destroyed right after it was made, with 200 more files to read. The destructor must stop the
    // reading without handing anything over, since handing over could rewrite files.
    std::make_unique<ChatStore>(m_dir->path(), m_clock, m_files, ChatStore::Loading::inBackground).reset();
    QVERIFY(m_files.writes.isEmpty());
    QCOMPARE(readBytes(QStringLiteral("Broken.json")), QByteArray("{"));
}

// Held back until released: nothing is read or rewritten before, the views hear when the
// contacts land after, and a store that goes unreleased goes at once, leaving every file.
void tst_ChatStore::heldLoadingStartsWhenReleased()
{
    writeContact(QStringLiteral("Bob.json"),
        contact(QStringLiteral("Bob"), QString(),
            { msg(QStringLiteral("me"), QStringLiteral("a")),
                msg(QStringLiteral("me"), QStringLiteral("a")) },
            8));
    writeContact(QStringLiteral("Ann.json"), contact(QStringLiteral("Ann"), QString(), {}, 9));
    const QByteArray bob = readBytes(QStringLiteral("Bob.json"));

    auto store
        = std::make_unique<ChatStore>(m_dir->path(), m_clock, m_files, ChatStore::Loading::onceReleased);
    QSignalSpy changed(store.get(), &ChatStore::contactsChanged);
    // The wait runs the event loop, so a load that had started too early would have time to finish
    // and be noticed.
    QTest::qWait(300);
    QVERIFY(!store->isLoaded());
    QVERIFY(store->contacts().isEmpty());
    QCOMPARE(readBytes(QStringLiteral("Bob.json")), bob); // its duplicate is still there

    store->releaseLoading();
    QTRY_VERIFY_WITH_TIMEOUT(store->isLoaded(), 10000);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(store->contacts().size(), 2);
    // The duplicate goes from the file only now: cleaning up is part of the load that was held
    // back.
    QCOMPARE(readContact(QStringLiteral("Bob.json"))->messages.size(), 1);
    store->releaseLoading(); // once more: nothing

    // The file gets its duplicate back, so a load by the next store would have something to
    // rewrite. Without it, the check for no writes would pass even if the file had been read.
    writeContact(QStringLiteral("Bob.json"),
        contact(QStringLiteral("Bob"), QString(),
            { msg(QStringLiteral("me"), QStringLiteral("a")),
                msg(QStringLiteral("me"), QStringLiteral("a")) },
            8));
    const QByteArray again = readBytes(QStringLiteral("Bob.json"));
    m_files.writes.clear();
    std::make_unique<ChatStore>(m_dir->path(), m_clock, m_files, ChatStore::Loading::onceReleased).reset();
    QVERIFY(m_files.writes.isEmpty());
    QCOMPARE(readBytes(QStringLiteral("Bob.json")), again);
}

void tst_ChatStore::operationsWaitForBackgroundLoading_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<ChatStore::Loading>("loading");
    // The two loading modes and four operations make eight rows. Where loading is held back, the
    // operation itself has to set it going.
    for (const auto &[name, loading] : { std::pair { "", ChatStore::Loading::inBackground },
             std::pair { ", never released", ChatStore::Loading::onceReleased } }) {
        for (const char *operation : { "add", "messages", "settings", "delete contact" })
            QTest::addRow("%s%s", operation, name) << QString::fromLatin1(operation) << loading;
    }
}

void tst_ChatStore::operationsWaitForBackgroundLoading()
{
    QFETCH(QString, operation);
    QFETCH(ChatStore::Loading, loading);
    ChatContact bob = contact(QStringLiteral("Bob"), QStringLiteral("chat:app:bob"),
        { msg(QStringLiteral("me"), QStringLiteral("a"), QStringLiteral("1")) });
    bob.chatSettings = ChatSettings { QStringLiteral("goal"), {}, {}, {} };
    writeContact(QStringLiteral("chat_app_bob.json"), bob);
    for (int i = 0; i < 100; ++i)
        writeContact(QStringLiteral("c%1.json").arg(i), contact(QStringLiteral("c%1").arg(i), QString(), {}));

    // No event loop runs between this line and the operation, so the operation cannot count on the
    // contacts being there and has to wait for them by itself.
    auto store = std::make_unique<ChatStore>(m_dir->path(), m_clock, m_files, loading);
    if (operation == QLatin1String("add")) {
        store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("b"), QStringLiteral("2")) },
            QStringLiteral("Bob"), { .conversationKey = QStringLiteral("chat:app:bob") });
        // Bob and a hundred others. Working on the empty list would give one contact, and saving
        // that could replace Bob's stored record.
        QCOMPARE(store->contacts().size(), 101);
        QCOMPARE(readContact(QStringLiteral("chat_app_bob.json"))->messages.size(), 2);
        // The same id shows that the message went to the stored contact and not to a new one of
        // the same name.
        QCOMPARE(readContact(QStringLiteral("chat_app_bob.json"))->id, bob.id);
    } else if (operation == QLatin1String("messages")) {
        QCOMPARE(store->getMessages(QStringLiteral("Bob"), QStringLiteral("chat:app:bob")).size(), 1);
    } else if (operation == QLatin1String("settings")) {
        QCOMPARE(store->getSettings(QStringLiteral("chat:app:bob"), QStringLiteral("Bob")).chatGoal,
            QStringLiteral("goal"));
    } else {
        store->deleteContact(bob);
        QCOMPARE(store->contacts().size(), 100);
        store->waitForFileRemovals();
        QVERIFY(!QFile::exists(file(QStringLiteral("chat_app_bob.json"))));
    }
    // Whichever way the store was made, the operation leaves it fully loaded.
    QVERIFY(store->isLoaded());
    QCOMPARE(QDir(chats()).entryList(QDir::Files).size(),
        operation == QLatin1String("delete contact") ? 100 : 101);
}

void tst_ChatStore::newFoldersAndFilesAreTheUsersOnly()
{
    // Declared first, so it covers every file made below and is undone last.
    OpenUmask umask;
    // Neither the last folder nor the one above it exists yet. Folders made on the way count too,
    // which is why "app" is checked as well.
    const QString root = m_dir->path() + QStringLiteral("/app/FreeWordlune");
    {
        ChatStore store(root, m_clock, StoreFiles::real());
        store.addMessages({ msg(QStringLiteral("me"), QStringLiteral("hi")) }, QStringLiteral("Bob"));
    }
    const QStringList files = QDir(root + QStringLiteral("/chats")).entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    QCOMPARE(modeOf(m_dir->path() + QStringLiteral("/app")), 0700);
    QCOMPARE(modeOf(root), 0700);
    QCOMPARE(modeOf(root + QStringLiteral("/chats")), 0700);
    QCOMPARE(modeOf(root + QStringLiteral("/chats/") + files.first()), 0600);
}

void tst_ChatStore::existingFoldersAndFilesAreTightened()
{
    const QString root = m_dir->path() + QStringLiteral("/FreeWordlune");
    const QString outside = m_dir->path() + QStringLiteral("/outside.txt");
    struct Entry
    {
        QString path;
        bool folder;
        int before;
        int after;
    };
    // Each entry gives the mode before and the mode expected after. Bits for others are taken away
    // and none is added: 0666 becomes 0600, but a read-only 0400 stays 0400. The entries outside
    // the root must keep what they had.
    const QList<Entry> entries {
        { root, true, 0755, 0700 },
        { root + QStringLiteral("/chats"), true, 0777, 0700 },
        { root + QStringLiteral("/chats/bob.json"), false, 0644, 0600 },
        { root + QStringLiteral("/chat_history"), true, 0755, 0700 },
        { root + QStringLiteral("/chat_history/images"), true, 0750, 0700 },
        { root + QStringLiteral("/chat_history/images/img_1.jpg"), false, 0666, 0600 },
        { root + QStringLiteral("/reply_history"), true, 0700, 0700 },
        { root + QStringLiteral("/reply_history/sessions.json"), false, 0400, 0400 },
        { outside, false, 0644, 0644 },
        { m_dir->path() + QStringLiteral("/elsewhere"), true, 0755, 0755 },
        { m_dir->path() + QStringLiteral("/elsewhere/notes.txt"), false, 0644, 0644 },
    };
    for (const Entry &e : entries) {
        if (e.folder) {
            QVERIFY(QDir().mkpath(e.path));
        } else {
            QFile f(e.path);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
    }
    // The modes are set in a second pass because the process's umask would cut them down at
    // creation, and chmod() is not subject to it. All files exist by then, so a tightened folder
    // cannot stand in the way.
    for (const Entry &e : entries)
        QCOMPARE(::chmod(QFile::encodeName(e.path).constData(), mode_t(e.before)), 0);
    // A link to a file or folder elsewhere is passed over, and so is what it points to; so is a
    // second name of a file elsewhere (a hard link).
    QVERIFY(QFile::link(outside, root + QStringLiteral("/chats/link.json")));
    QVERIFY(QFile::link(
        m_dir->path() + QStringLiteral("/elsewhere"), root + QStringLiteral("/chat_history/elsewhere")));
    QCOMPARE(::link(QFile::encodeName(outside).constData(),
                 QFile::encodeName(root + QStringLiteral("/chats/hard.json")).constData()),
        0);

    // A chmod() through the link or through the hard link would reach "outside.txt" itself and
    // turn its 0644 into 0600, so the check of that entry also covers both links.
    HistoryStoragePaths::makePrivate(root);
    for (const Entry &e : entries)
        QCOMPARE(modeOf(e.path), e.after);
}

void tst_ChatStore::oversizedContactFileIsSkippedAndKept()
{
    writeContact(QStringLiteral("bob.json"),
        contact(QStringLiteral("Bob"), QString(), { msg(QStringLiteral("me"), QStringLiteral("a")) }));
    // A contact's own file, grown past any real conversation.
    const ChatContact huge
        = contact(QStringLiteral("Huge"), QString(), { msg(QStringLiteral("me"), QStringLiteral("b")) });
    const QString hugeName = ChatStore::storageFilename(huge);
    writeContact(hugeName, huge);
    {
        QFile f(file(hugeName));
        // Growing the file adds zero bytes after valid JSON. It is one byte over the limit, so its
        // size alone must be enough to pass it over.
        QVERIFY(f.resize(ChatStore::ContactFileSizeLimit + 1));
    }
    const auto fingerprint = [this, &hugeName]() -> QByteArray {
        QFile f(file(hugeName));
        if (!f.open(QIODevice::ReadOnly))
            return QByteArray();
        // The first 4 KB, the size and the time of change stand for the file, which spares the
        // test from reading all of it twice.
        return QByteArray(f.read(4096) + QByteArray::number(f.size())
            + QByteArray::number(QFileInfo(f).lastModified().toMSecsSinceEpoch()));
    };
    const QByteArray before = fingerprint();

    auto store = open();
    QCOMPARE(store->contacts().size(), 1);
    QCOMPARE(store->contacts().first().name, QStringLiteral("Bob"));
    QVERIFY(m_log.join(QLatin1Char('\n'))
                .contains(QStringLiteral("Skipped oversized contact file '") + hugeName + QLatin1Char('\'')));

    // New messages for that contact, and its deletion, leave the file as it was.
    store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("c")) }, QStringLiteral("Huge"));
    const auto index = store->findContactIndex(QStringLiteral("Huge"), std::nullopt);
    QVERIFY(index);
    // This is the new contact named Huge, made by the add above with a file of its own. Deleting
    // it must not take the oversized file that bears its usual name.
    store->deleteContact(store->contacts().at(*index));
    store->waitForFileRemovals();
    // Bob's file and the oversized one. The file written for the new contact came and went.
    QCOMPARE(QDir(chats()).entryList(QDir::Files).size(), 2);
    QCOMPARE(fingerprint(), before);
}

void tst_ChatStore::messagesReadOnDemandAreTheStoredOnes_data()
{
    QTest::addColumn<QString>("text");
    // The two rows differ in how many bytes a character takes, so a mix-up of byte and character
    // positions in reading messages would show in the second.
    QTest::addRow("ASCII") << QStringLiteral("see you at %1, ok?");
    QTest::addRow("CJK") << QStringLiteral("第%1条消息，周末一起去爬山吗？😀 \"引号\"");
}

// Messages are read from a contact's file when asked for; with more contacts than the store
// holds at once, most are read again, and each time they are what was written.
void tst_ChatStore::messagesReadOnDemandAreTheStoredOnes()
{
    QFETCH(QString, text);
    QList<ChatContact> written;
    // Three times as many contacts as the store holds, so reading them in turn forces it to let
    // earlier ones go.
    for (int c = 0; c < int(ChatStore::HeldContacts) * 3; ++c) {
        QList<WeChatMessage> messages;
        for (int i = 0; i < 30; ++i) {
            messages.append(msg(i % 2 ? QStringLiteral("me") : QStringLiteral("联系人 %1").arg(c),
                text.arg(c * 100 + i), QStringLiteral("9:%1").arg(i, 2, 10, QLatin1Char('0')),
                MessageType::text, (37 * i) % 60));
        }
        messages[3].setImagePath(images() + QStringLiteral("/img_%1.jpg").arg(c));
        written.append(
            contact(QStringLiteral("Contact %1").arg(c), QStringLiteral("chat:app:%1").arg(c), messages));
        writeContact(ChatStore::storageFilename(written.last()), written.last());
    }
    auto store = open();
    const auto stored = [&](const ChatContact &c) {
        return store->contacts().at(*store->findContactIndex(c.name, c.conversationKey));
    };
    // In the second round the contacts read first have been let go meanwhile, so their messages
    // must come from their files again.
    for (int round = 0; round < 2; ++round) {
        for (const ChatContact &expected : std::as_const(written)) {
            // messages() keeps the stored order and getMessages() sorts by capture time. The
            // capture seconds 0, 37, 14 and so on are out of order on purpose, so the two results
            // differ.
            QCOMPARE(json(store->messages(stored(expected))), json(expected.messages));
            QCOMPARE(json(store->getMessages(expected.name, expected.conversationKey)),
                json(ChatStore::sortedMessages(expected.messages)));
            // The count and the last message are asked for as well; both must agree with the file
            // whether or not the store holds the messages at that moment.
            QCOMPARE(store->messageCount(stored(expected)), expected.messages.size());
            QCOMPARE(store->lastMessage(stored(expected)), expected.messages.last().content);
        }
    }

    // A change is written, and read back once the contact was let go.
    ChatContact first = written.first();
    store->addMessages({ msg(QStringLiteral("me"), text.arg(-1), QStringLiteral("10:00")) }, first.name,
        { .conversationKey = first.conversationKey });
    first.messages.append(msg(QStringLiteral("me"), text.arg(-1), QStringLiteral("10:00")));
    // Reading the other contacts pushes the first one out of memory, so the next check reads what
    // was written.
    for (const ChatContact &other : written.mid(1))
        store->messages(stored(other));
    QCOMPARE(contents(store->messages(stored(first))), contents(first.messages));
    QCOMPARE(contents(readContact(ChatStore::storageFilename(first))->messages), contents(first.messages));

    // A change that could not be written stays in memory however many contacts are read since.
    ChatContact second = written.at(1);
    const QByteArray before = readBytes(ChatStore::storageFilename(second));
    // The write for this contact fails, so its new message exists in memory alone. Letting the
    // contact go to make room, as with the others, would lose it.
    m_files.interruptWrite.insert(file(ChatStore::storageFilename(second)));
    store->addMessages({ msg(QStringLiteral("me"), text.arg(-2), QStringLiteral("10:01")) }, second.name,
        { .conversationKey = second.conversationKey });
    for (int round = 0; round < 2; ++round) {
        for (const ChatContact &other : written)
            store->messages(stored(other));
    }
    QCOMPARE(store->messages(stored(second)).size(), second.messages.size() + 1);
    QCOMPARE(store->messages(stored(second)).last().content, text.arg(-2));
    // The file still has its old content, so the message found above can only have come from
    // memory.
    QCOMPARE(readBytes(ChatStore::storageFilename(second)), before);

    // A picture stays while a message of a contact no longer held names it (the third contact,
    // read early in the last round).
    QDir().mkpath(images());
    const QString shared = images() + QStringLiteral("/img_2.jpg");
    // The name climbs out of the chats folder, which lets the same helper write into the images
    // folder.
    writeFile(QStringLiteral("../chat_history/images/img_2.jpg"), "jpeg");
    store->addMessages({ [&] {
        WeChatMessage m = msg(
            QStringLiteral("me"), QStringLiteral("picture"), QStringLiteral("10:02"), MessageType::image);
        m.setImagePath(shared);
        return m;
    }() },
        first.name, { .conversationKey = first.conversationKey });
    const QList<WeChatMessage> now = store->messages(stored(first));
    // The message is deleted from the first contact, but the fourth message of the third contact
    // names the same picture. Looking only at contacts in memory would miss that and delete the
    // file.
    store->deleteMessage(now.last().id, first.conversationKey, first.name);
    QVERIFY(QFile::exists(shared));
}

void tst_ChatStore::aFileChangedUnderTheStoreIsKept_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("movedAside");
    QTest::addRow("not JSON") << QStringLiteral("garbage") << true;
    QTest::addRow("cut short") << QStringLiteral("cut") << true;
    QTest::addRow("another contact's record") << QStringLiteral("other") << true;
    QTest::addRow("a folder in its place") << QStringLiteral("folder") << false;
    QTest::addRow("a pipe in its place") << QStringLiteral("pipe") << false;
}

// A contact's file that another program changed after the start is never written over: what
// the store cannot read as that contact's is moved aside first, or kept as it is.
void tst_ChatStore::aFileChangedUnderTheStoreIsKept()
{
    QFETCH(QString, change);
    QFETCH(bool, movedAside);
    const ChatContact bob = contact(QStringLiteral("Bob"), QStringLiteral("chat:app:bob"),
        { msg(QStringLiteral("me"), QStringLiteral("a"), QStringLiteral("1")) });
    const QString name = ChatStore::storageFilename(bob);
    writeContact(name, bob);
    // The start reads the file while it is still good, so the store knows the contact and its
    // count of messages. The change below comes before the messages are asked for.
    auto store = open();
    QCOMPARE(store->contacts().size(), 1);

    QByteArray kept;
    if (change == QLatin1String("garbage")) {
        kept = "{ not json";
        writeFile(name, kept);
    } else if (change == QLatin1String("cut")) {
        kept = readBytes(name);
        kept.chop(kept.size() / 2);
        writeFile(name, kept);
    } else if (change == QLatin1String("other")) {
        kept = QJsonDocument(contact(QStringLiteral("Eve"), QString(), {}).toJson())
                   .toJson(QJsonDocument::Compact);
        writeFile(name, kept);
    } else {
        QVERIFY(QFile::remove(file(name)));
        // Opening a pipe for reading normally blocks until someone writes to it, so a store that
        // opened it like a file would hang this test.
        if (change == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(file(name)));
        else
            QCOMPARE(::mkfifo(QFile::encodeName(file(name)).constData(), 0600), 0);
    }

    // The caller gets no messages, but that alone would look like an empty chat.
    // messagesUnreadable() and the count remembered from the start tell the difference.
    QVERIFY(store->getMessages(QStringLiteral("Bob"), bob.conversationKey).isEmpty());
    QVERIFY(m_log.join(QLatin1Char('\n'))
                .contains(QStringLiteral("Could not read the messages of 'Bob' from '") + name));
    // A read that fails is a passing failure: the messages are unknown, not none, and nothing
    // is moved aside by reading.
    QVERIFY(store->messagesUnreadable(store->contacts().first()));
    QCOMPARE(store->messageCount(store->contacts().first()), 1);
    QVERIFY(!QFile::exists(file(name + QStringLiteral(".corrupt"))));
    if (movedAside)
        QCOMPARE(readBytes(name), kept);
    store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("b"), QStringLiteral("2")) },
        QStringLiteral("Bob"), { .conversationKey = bob.conversationKey });
    // The new message is accepted although the earlier ones are unknown, and it can be read while
    // the damaged file still stands or has just been set aside.
    QCOMPARE(contents(store->getMessages(QStringLiteral("Bob"), bob.conversationKey)),
        QStringList { QStringLiteral("me:b") });
    if (movedAside) {
        // Still not this contact's when the contact is written: moved aside then, and named.
        QCOMPARE(readBytes(name + QStringLiteral(".corrupt")), kept);
        QCOMPARE(contents(readContact(name)->messages), QStringList { QStringLiteral("me:b") });
        QVERIFY(!store->messagesUnreadable(store->contacts().first()));
        QCOMPARE(store->setAsideFile(store->contacts().first()), name + QStringLiteral(".corrupt"));
    } else {
        // A folder or a pipe is not the contact's file. It is neither moved nor replaced, so the
        // new message stays in memory.
        const QFileInfo info(file(name));
        QVERIFY(change == QLatin1String("folder") ? info.isDir() : !info.isFile() && info.exists());
        QVERIFY(!QFile::exists(file(name + QStringLiteral(".corrupt"))));
    }
    // Deleting the contact leaves whatever stands in its file's place.
    store->deleteContact(store->contacts().first());
    store->waitForFileRemovals();
    // Where the damaged file was set aside, the contact had a file of its own again, which went
    // with it. A folder or a pipe is still there.
    QCOMPARE(QFileInfo::exists(file(name)), !movedAside);
}

// Messages added before the contact files are all read wait for them and are stored with the
// messages already there.
void tst_ChatStore::messagesAddedWhileLoadingAreKept()
{
    writeContact(QStringLiteral("chat_app_bob.json"),
        contact(QStringLiteral("Bob"), QStringLiteral("chat:app:bob"),
            { msg(QStringLiteral("other"), QStringLiteral("a"), QStringLiteral("1")) }));
    // Two thousand more files keep the reading busy long enough for the adds below to come first.
    for (int i = 0; i < 2000; ++i) {
        writeContact(QStringLiteral("c%1.json").arg(i),
            contact(QStringLiteral("c%1").arg(i), QString(),
                { msg(QStringLiteral("me"), QStringLiteral("x%1").arg(i)) }));
    }

    auto store
        = std::make_unique<ChatStore>(m_dir->path(), m_clock, m_files, ChatStore::Loading::inBackground);
    QSignalSpy changed(store.get(), &ChatStore::contactsChanged);
    QVERIFY(!store->isLoaded());
    store->addMessages({ msg(QStringLiteral("Bob"), QStringLiteral("b"), QStringLiteral("2")) },
        QStringLiteral("Bob"), { .conversationKey = QStringLiteral("chat:app:bob") });
    store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("hello")) }, QStringLiteral("Newcomer"));
    // The 2,000 written in the loop, Bob and the newcomer. A partial list would give fewer.
    QCOMPARE(store->contacts().size(), 2002);
    // One signal for the load that the first add waited for and one for each add.
    QCOMPARE(changed.size(), 3);
    // The stored "other" has become "Bob" because the added message names its sender. This shows
    // that the two were joined as in any add and not just appended.
    QCOMPARE(contents(readContact(QStringLiteral("chat_app_bob.json"))->messages),
        (QStringList { QStringLiteral("Bob:a"), QStringLiteral("Bob:b") }));
    QCOMPARE(contents(readContact(QStringLiteral("Newcomer.json"))->messages),
        QStringList { QStringLiteral("me:hello") });

    auto reopened = open();
    QCOMPARE(reopened->contacts().size(), 2002);
    QCOMPARE(reopened->getMessages(QStringLiteral("Bob"), QStringLiteral("chat:app:bob")).size(), 2);
    QCOMPARE(reopened->contacts().first().name, QStringLiteral("Newcomer"));
}

// While a large history is read, the main thread goes on with its events: a timer on it keeps
// firing, through the reading and the moment the store is taken over.
void tst_ChatStore::loadingLeavesTheMainThreadFree()
{
    for (int c = 0; c < 5000; ++c) {
        QList<WeChatMessage> messages;
        for (int i = 0; i < 10; ++i)
            messages.append(msg(i % 2 ? QStringLiteral("me") : QStringLiteral("other"),
                QStringLiteral("第%1条消息 message %2").arg(i).arg(c), QStringLiteral("9:%1").arg(i),
                MessageType::text, i));
        writeContact(
            QStringLiteral("c%1.json").arg(c), contact(QStringLiteral("c%1").arg(c), QString(), messages));
    }

    // The main thread's own processor time between two ticks: what it did instead of its
    // events, however busy the machine is with other work.
    const auto busy = [] {
        // This clock counts the processor time of the calling thread alone. It has to be read on
        // the main thread, as here and in the timer's slot; time spent by the reading thread or by
        // other programs does not count.
        timespec ts {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    };
    QElapsedTimer clock;
    qint64 lastTick = 0;
    qint64 lastBusy = busy();
    qint64 longestBusy = 0;
    qint64 longestWait = 0;
    QTimer tick;
    tick.setInterval(5);
    // Each tick compares itself with the one before. The longest processor time between two ticks
    // is what the test judges; the longest wait is printed for information, since a busy machine
    // stretches it.
    connect(&tick, &QTimer::timeout, this, [&] {
        const qint64 now = clock.elapsed();
        const qint64 cpu = busy();
        longestWait = std::max(longestWait, now - lastTick);
        longestBusy = std::max(longestBusy, cpu - lastBusy);
        lastTick = now;
        lastBusy = cpu;
    });
    tick.start();
    clock.start();
    auto store
        = std::make_unique<ChatStore>(m_dir->path(), m_clock, m_files, ChatStore::Loading::inBackground);
    QSignalSpy changed(store.get(), &ChatStore::contactsChanged);
    // This waits by running the event loop, which is what lets the timer fire and the store hand
    // over its contacts.
    QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 120000);
    // One more tick after the store was taken over.
    const qint64 taken = clock.elapsed();
    // The step that takes the contacts over falls between two ticks, and the later of them has to
    // come before its cost is included in longestBusy.
    QTRY_VERIFY_WITH_TIMEOUT(lastTick > taken, 10000);
    QCOMPARE(store->contacts().size(), 5000);
    qInfo("longest between two ticks: %lld ms of the main thread's processor time, %lld ms in all",
        longestBusy, longestWait);
    // Reading the 5,000 files on the main thread costs it far more; a loaded machine can stretch
    // one step of the takeover past a few tens of milliseconds.
    QVERIFY2(
        longestBusy < 250, qPrintable(QStringLiteral("the main thread was busy %1 ms").arg(longestBusy)));
}

// A save that fails says why, at a bounded rate, and names the contact as unsaved; the contact
// is saved again with the next save of any contact, and once more at quit, when what still
// cannot be saved is logged.
void tst_ChatStore::aFailedSaveIsLoggedAndRetried()
{
    const QString root = m_dir->path() + QStringLiteral("/disk");
    SmallDisk disk(root);
    if (!disk.isMounted())
        QSKIP("mounting a small tmpfs is not allowed here");
    ChatStore store(root, m_clock, StoreFiles::real());
    QSignalSpy unsaved(&store, &ChatStore::unsavedChanged);
    store.addMessages({ msg(QStringLiteral("me"), QStringLiteral("kept")) }, QStringLiteral("Bob"));
    store.addMessages({ msg(QStringLiteral("me"), QStringLiteral("hello")) }, QStringLiteral("Carol"));
    // Reads the file straight from the small disk, since the helpers of the class look in another
    // folder.
    const auto stored = [&] {
        QFile f(store.storageDir() + QStringLiteral("/Bob.json"));
        return f.open(QIODevice::ReadOnly)
            ? contents(ChatContact::fromJson(QJsonDocument::fromJson(f.readAll()).object())->messages)
            : QStringList();
    };
    const QString filler = root + QStringLiteral("/filler");
    // The reason is taken from the same function that the store's text is compared with, so the
    // test does not depend on the wording of the system's message for a full disk.
    const QString failed
        = QStringLiteral("[ChatStore] Failed to save 'Bob' to 'Bob.json': ") + systemReason(ENOSPC);

    QVERIFY(disk.fill(filler));
    for (const QString &text : { QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three") })
        store.addMessages(
            { msg(QStringLiteral("me"), text + QString(2000, QLatin1Char('.'))) }, QStringLiteral("Bob"));
    // Every failure is the same: two lines say so, the rest are left out.
    QCOMPARE(m_log.filter(failed).size(), 2);
    // Three failed saves give one entry and one signal: the signal tells that the set of unsaved
    // contacts changed, not that another save failed.
    QCOMPARE(store.unsavedContacts(), QStringList { QStringLiteral("Bob") });
    QCOMPARE(unsaved.size(), 1);
    QCOMPARE(stored(), QStringList { QStringLiteral("me:kept") });

    // Room again: the next save, of another contact, writes Bob's too.
    QVERIFY(QFile::remove(filler));
    // Carol's save succeeds, and the store uses the occasion to write Bob as well. The file then
    // has the first message and the three whose saves had failed.
    store.addMessages({ msg(QStringLiteral("me"), QStringLiteral("again")) }, QStringLiteral("Carol"));
    QCOMPARE(stored().size(), 4);
    QVERIFY(store.unsavedContacts().isEmpty());
    // The second signal tells that the set is empty again, so a warning shown for the first can
    // go.
    QCOMPARE(unsaved.size(), 2);
    QVERIFY(m_log.contains(QStringLiteral("[ChatStore] Saved 'Bob', which could not be saved before")));

    // At quit, what failed is saved once more.
    QVERIFY(disk.fill(filler));
    store.addMessages(
        { msg(QStringLiteral("me"), QStringLiteral("before quitting")) }, QStringLiteral("Bob"));
    QVERIFY(QFile::remove(filler));
    // No other save comes in between, so only the attempt at quit can have written the message.
    store.saveAtQuit();
    QCOMPARE(stored().last(), QStringLiteral("me:before quitting"));

    // What still cannot be saved at quit is logged.
    QVERIFY(disk.fill(filler));
    store.addMessages({ msg(QStringLiteral("me"), QStringLiteral("lost")) }, QStringLiteral("Bob"));
    m_log.clear();
    store.saveAtQuit();
    // The first twelve characters, the tag in brackets and its blank, are cut off because the line
    // at quit has the same reason behind its own beginning.
    QCOMPARE(m_log, QStringList { QStringLiteral("[ChatStore] Unsaved at quit: ") + failed.mid(12) });
    QCOMPARE(stored().last(), QStringLiteral("me:before quitting"));
}

namespace {
// Takes every descriptor the process may still open, for the life of the object.
class DescriptorsTaken
{
public:
    DescriptorsTaken()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_limit);
        rlimit low = m_limit;
        // Only the soft limit is lowered, to 1024 at most, so the loop ends soon even where a
        // process may open very many files. The hard limit stays, which lets the destructor raise
        // the soft one again without special rights.
        low.rlim_cur = std::min<rlim_t>(low.rlim_cur, 1024);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                // Opening can fail for other reasons too. Only this error shows that the process
                // has reached its own limit, and the test checks for it before it relies on it.
                m_exhausted = errno == EMFILE;
                break;
            }
            m_fds.append(fd);
        }
    }
    ~DescriptorsTaken()
    {
        // The descriptors are closed and the old limit is set again, so the tests that follow can
        // open files as usual.
        for (const int fd : std::as_const(m_fds))
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &m_limit);
    }
    bool isExhausted() const { return m_exhausted; }

private:
    rlimit m_limit {};
    QList<int> m_fds;
    bool m_exhausted = false;
};
} // namespace

void tst_ChatStore::aFileUnreadableForAMoment_data()
{
    QTest::addColumn<int>("error");
    QTest::addRow("missing for a moment") << ENOENT;
    QTest::addRow("no descriptor left") << EMFILE;
}

// A contact's file that cannot be read for a moment when its messages are first read: they are
// unknown, not none. What is added meanwhile waits, nothing is written over or in place of the
// history, and once the file can be read the two are written together.
void tst_ChatStore::aFileUnreadableForAMoment()
{
    QFETCH(int, error);
    const ChatContact bob = contact(QStringLiteral("Bob"), QStringLiteral("chat:app:bob"),
        { msg(QStringLiteral("other"), QStringLiteral("a"), QStringLiteral("1")),
            msg(QStringLiteral("me"), QStringLiteral("b"), QStringLiteral("2")) });
    const QString name = ChatStore::storageFilename(bob);
    writeContact(name, bob);
    const QByteArray before = readBytes(name);
    // The start succeeds and makes the contact known. Its messages are read only when asked for,
    // and that is the moment at which the read fails.
    auto store = open();
    const auto add = [&](const QString &text, const QString &time) {
        store->addMessages({ msg(QStringLiteral("me"), text, time) }, QStringLiteral("Bob"),
            { .conversationKey = bob.conversationKey });
    };

    const QString away = m_dir->path() + QStringLiteral("/away");
    std::optional<DescriptorsTaken> taken;
    if (error == ENOENT) {
        // The file is moved out of the folder and not deleted, so the same bytes can come back
        // below.
        QVERIFY(QFile::rename(file(name), away));
    } else {
        taken.emplace();
        QVERIFY(taken->isExhausted());
    }
    // The result is stored and checked later. Both this read and the add have to run while the
    // file is out of reach, whereas the checks that open files need the descriptors back.
    const bool noneRead = store->getMessages(QStringLiteral("Bob"), bob.conversationKey).isEmpty();
    add(QStringLiteral("c"), QStringLiteral("3"));
    taken.reset();
    QVERIFY(noneRead);
    // However many reads failed before, the refused save is said.
    QVERIFY2(m_log.filter(QStringLiteral("Could not read the messages of 'Bob'")).size() >= 2,
        qPrintable(m_log.join(QLatin1Char('\n'))));
    QVERIFY2(m_log.contains(QStringLiteral("[ChatStore] Not saving 'Bob' yet: its file '") + name
                 + QStringLiteral("' could not be read (") + systemReason(error)
                 + QStringLiteral("); what was added is kept and saved once it can be read")),
        qPrintable(m_log.join(QLatin1Char('\n'))));
    QVERIFY2(m_log.contains(QStringLiteral("[ChatStore] Could not read the messages of 'Bob' from '") + name
                 + QStringLiteral("': ") + systemReason(error)
                 + QStringLiteral("; they are read again when next needed")),
        qPrintable(m_log.join(QLatin1Char('\n'))));
    if (error == ENOENT) {
        // A new file holding just "c" would look like the whole history, and the real one could
        // then not return to its name.
        QVERIFY(!QFile::exists(file(name))); // nothing stands in for the history
        QVERIFY(QFile::rename(away, file(name)));
    }
    QCOMPARE(readBytes(name), before);
    QCOMPARE(store->unsavedContacts(), QStringList { QStringLiteral("Bob") });

    // The file can be read again, so this add fetches the history and writes it together with "c",
    // which had been waiting, and "d".
    add(QStringLiteral("d"), QStringLiteral("4"));
    const QStringList all { QStringLiteral("other:a"), QStringLiteral("me:b"), QStringLiteral("me:c"),
        QStringLiteral("me:d") };
    QCOMPARE(contents(readContact(name)->messages), all);
    QCOMPARE(contents(store->getMessages(QStringLiteral("Bob"), bob.conversationKey)), all);
    QVERIFY(store->unsavedContacts().isEmpty());
}

void tst_ChatStore::anOutsideEditIsMerged_data()
{
    QTest::addColumn<bool>("held");
    QTest::addColumn<bool>("ownSettings");
    QTest::addColumn<QString>("logged");
    // The placeholder is filled with the file's name at the end of the test. The line counts one
    // message taken in because "outside" is the only one the store did not have.
    const QString merged
        = QStringLiteral("[ChatStore] Merged '%1', changed on disk since it was last read or written, "
                         "into 'Bob' (1 messages taken in; fields kept from disk: chatSettings)");
    QTest::addRow("a contact held in memory") << true << false << merged;
    QTest::addRow("a contact held in memory, with settings of its own") << true << true << merged;
    QTest::addRow("a contact let go")
        << false << false << QStringLiteral("[ChatStore] Read '%1' again: it changed on disk");
}

// Another program changes a contact's file while the store runs: its messages and settings are
// taken in at the contact's next write, whether the store holds the contact's messages or let
// them go, and the merge is logged. Settings this run did not change take the other program's,
// configured or not.
void tst_ChatStore::anOutsideEditIsMerged()
{
    QFETCH(bool, held);
    QFETCH(bool, ownSettings);
    QFETCH(QString, logged);
    ChatContact bob = contact(QStringLiteral("Bob"), QStringLiteral("chat:app:bob"),
        { msg(QStringLiteral("other"), QStringLiteral("a"), QStringLiteral("1")) });
    if (ownSettings)
        bob.chatSettings = ChatSettings { QStringLiteral("own goal"), QStringLiteral("a friend"), {}, {} };
    const QString name = ChatStore::storageFilename(bob);
    writeContact(name, bob);
    QList<ChatContact> others;
    // One contact more than the store holds, so reading all of them pushes Bob out of memory.
    for (int i = 0; i <= int(ChatStore::HeldContacts); ++i) {
        others.append(contact(QStringLiteral("c%1").arg(i), QString(),
            { msg(QStringLiteral("me"), QStringLiteral("x%1").arg(i)) }));
        writeContact(ChatStore::storageFilename(others.last()), others.last());
    }
    auto store = open();
    QStringList expected { QStringLiteral("other:a"), QStringLiteral("other:outside"),
        QStringLiteral("me:c") };
    if (held) {
        // This write makes the store the last one to have written the file and leaves Bob's
        // messages in memory. The change made outside then has to be noticed at the next write.
        store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("b"), QStringLiteral("2")) },
            QStringLiteral("Bob"), { .conversationKey = bob.conversationKey });
        expected.append(QStringLiteral("me:b"));
    } else {
        // Bob's messages are read once and then displaced by the others. At the next add there is
        // nothing in memory to merge with, so the file is simply read again, which the log line of
        // this row says.
        QCOMPARE(store->getMessages(QStringLiteral("Bob"), bob.conversationKey).size(), 1);
        for (const ChatContact &other : std::as_const(others))
            store->getMessages(other.name);
    }

    // The other program adds a message and its own settings, writing the file in place.
    ChatContact edited = *readContact(name);
    edited.messages.append(msg(QStringLiteral("other"), QStringLiteral("outside"), QStringLiteral("5")));
    // The settings are replaced as a whole. The store has not changed its own since it read them,
    // so these win even in the row where Bob had some before.
    edited.chatSettings = ChatSettings { QStringLiteral("outside goal"), {}, {}, {} };
    writeContact(name, edited);

    store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("c"), QStringLiteral("6")) },
        QStringLiteral("Bob"), { .conversationKey = bob.conversationKey });
    const std::optional<ChatContact> written = readContact(name);
    QVERIFY(written);
    QStringList stored = contents(written->messages);
    // Both lists are sorted because the place at which a merge puts the foreign message is not the
    // point here.
    stored.sort();
    expected.sort();
    QCOMPARE(stored, expected);
    QVERIFY(written->chatSettings);
    QCOMPARE(written->chatSettings->chatGoal, QStringLiteral("outside goal"));
    QCOMPARE(store->getSettings(bob.conversationKey, QStringLiteral("Bob")).chatGoal,
        QStringLiteral("outside goal"));
    // The full log goes into the failure message, as the merge line is long and one wrong word
    // makes the search fail.
    QVERIFY2(!m_log.filter(logged.arg(name)).isEmpty(), qPrintable(m_log.join(QLatin1Char('\n'))));
}

// A save that replaced a contact's older file by its keyed one, cut off before the older file
// went: both files hold the one record. At the next start they are one contact with every
// message of both, and what is added later is kept with them.
void tst_ChatStore::filesOfOneRecordAreOneContact()
{
    QList<ChatContact> keyed;
    // Several names, so that either file comes first in the folder's order for some.
    for (int i = 0; i < 7; ++i) {
        const ChatContact older = contact(QStringLiteral("Name %1").arg(i), QString(),
            { msg(QStringLiteral("other"), QStringLiteral("a"), QStringLiteral("1")) }, 7);
        // The copy keeps the id, so both files hold one record. The older one has no key and one
        // message less.
        ChatContact newer = older;
        newer.conversationKey = QStringLiteral("chat:app:name %1").arg(i);
        newer.messages.append(msg(QStringLiteral("me"), QStringLiteral("b"), QStringLiteral("2")));
        newer.lastUpdated = older.lastUpdated.addSecs(60);
        writeContact(ChatStore::storageFilename(older), older);
        writeContact(ChatStore::storageFilename(newer), newer);
        keyed.append(newer);
    }
    {
        auto store = open();
        QCOMPARE(store->contacts().size(), keyed.size());
        for (const ChatContact &c : std::as_const(keyed)) {
            // The add comes after the two files were joined, and its save must keep the messages
            // of both.
            store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("c"), QStringLiteral("3")) },
                c.name, { .conversationKey = c.conversationKey });
        }
    }
    auto reopened = open();
    QCOMPARE(reopened->contacts().size(), keyed.size());
    QStringList files;
    for (const ChatContact &c : std::as_const(keyed)) {
        QCOMPARE(contents(reopened->getMessages(c.name, c.conversationKey)),
            (QStringList { QStringLiteral("other:a"), QStringLiteral("me:b"), QStringLiteral("me:c") }));
        files.append(ChatStore::storageFilename(c));
    }
    files.sort();
    // Hidden files are listed too. The older files have gone and nothing but the keyed ones
    // remains; expected names are sorted to match the listing by name.
    QCOMPARE(QDir(chats()).entryList(QDir::Files | QDir::Hidden, QDir::Name), files);
}

// The user deletes a message, then changes the chat settings, while another program changes the
// contact's file each time: the message stays deleted, the user's settings stay, and the other
// program's messages, application name and (untouched) settings are taken in. The merge line
// says which side each field was kept from.
void tst_ChatStore::aMergeKeepsWhatThisRunChanged()
{
    ChatContact bob = contact(QStringLiteral("Bob"), QStringLiteral("chat:app:bob"),
        { msg(QStringLiteral("other"), QStringLiteral("a"), QStringLiteral("1")),
            msg(QStringLiteral("me"), QStringLiteral("b"), QStringLiteral("2")) });
    bob.appName = QStringLiteral("WeChat");
    bob.chatSettings = ChatSettings { QStringLiteral("own goal"), {}, {}, {} };
    const QString name = ChatStore::storageFilename(bob);
    writeContact(name, bob);
    auto store = open();
    const QList<WeChatMessage> before = store->getMessages(QStringLiteral("Bob"), bob.conversationKey);
    QCOMPARE(before.size(), 2);
    // Plays the other program: it reads the file as it stands, adds messages, sets its own
    // application name and settings, and writes the file back without telling the store.
    const auto outsideEdit = [&](const QString &appName, const QString &goal,
                                 const QList<WeChatMessage> &added, const QString &notes = QString()) {
        ChatContact edited = *readContact(name);
        edited.messages += added;
        edited.appName = appName;
        edited.chatSettings = ChatSettings { goal, {}, {}, notes };
        writeContact(name, edited);
    };
    const auto sorted = [](QStringList list) {
        list.sort();
        return list;
    };

    // The other program still has "a" and adds a message; the user deletes "a".
    outsideEdit(QStringLiteral("WeChat Work"), QStringLiteral("outside goal"),
        { msg(QStringLiteral("other"), QStringLiteral("outside"), QStringLiteral("5")) });
    // The file on disk still holds "a", and the save that follows the deletion merges that file.
    // Unless the store remembers what the user deleted, the message would come back as if it were
    // new.
    store->deleteMessage(before.first().id, bob.conversationKey, QStringLiteral("Bob"));
    const QStringList left { QStringLiteral("me:b"), QStringLiteral("other:outside") };
    QCOMPARE(sorted(contents(readContact(name)->messages)), left);
    QCOMPARE(sorted(contents(store->getMessages(QStringLiteral("Bob"), bob.conversationKey))), left);
    QCOMPARE(readContact(name)->appName, QStringLiteral("WeChat Work"));
    QCOMPARE(readContact(name)->chatSettings->chatGoal, QStringLiteral("outside goal"));
    // One message was taken in and one left out. The user had touched neither the application name
    // nor the settings, so both are kept from disk.
    QVERIFY2(m_log.contains(
                 QStringLiteral("[ChatStore] Merged '%1', changed on disk since it was last read or "
                                "written, into 'Bob' (1 messages taken in, 1 deleted by the user left out; "
                                "fields kept from disk: appName, chatSettings)")
                     .arg(name)),
        qPrintable(m_log.join(QLatin1Char('\n'))));

    // The other program changes both again and sets the notes, while the user's sheet still
    // shows none; the user saves a goal of their own.
    outsideEdit(QStringLiteral("WeChat 3"), QStringLiteral("second outside goal"), {},
        QStringLiteral("outside notes"));
    // Settings are compared field by field with what the store last knew. The goal was "outside
    // goal" and the user changed it, so the user's stays. The notes were empty and still are in
    // the user's settings, which counts as untouched, so the notes from disk are taken.
    store->updateSettings(
        bob.conversationKey, QStringLiteral("Bob"), ChatSettings { QStringLiteral("user goal"), {}, {}, {} });
    const std::optional<ChatContact> written = readContact(name);
    QCOMPARE(written->appName, QStringLiteral("WeChat 3"));
    QCOMPARE(written->chatSettings->chatGoal, QStringLiteral("user goal"));
    QCOMPARE(written->chatSettings->customNotes, QStringLiteral("outside notes"));
    QCOMPARE(store->getSettings(bob.conversationKey, QStringLiteral("Bob")).customNotes,
        QStringLiteral("outside notes"));
    QCOMPARE(sorted(contents(written->messages)), left);
    QCOMPARE(
        store->getSettings(bob.conversationKey, QStringLiteral("Bob")).chatGoal, QStringLiteral("user goal"));
    QVERIFY2(m_log.contains(
                 QStringLiteral("[ChatStore] Merged '%1', changed on disk since it was last read or "
                                "written, into 'Bob' (0 messages taken in; fields kept from disk: appName, "
                                "chatSettings.customNotes; fields kept from this run: chatSettings.chatGoal)")
                     .arg(name)),
        qPrintable(m_log.join(QLatin1Char('\n'))));
}

// Another program removes a message from the file of a contact whose messages the store holds:
// it stays removed at the contact's next save, in the file and in the list, while a message
// added since and not yet written stays.
void tst_ChatStore::aMessageRemovedOutsideStaysRemoved()
{
    const ChatContact bob = contact(QStringLiteral("Bob"), QStringLiteral("chat:app:bob"),
        { msg(QStringLiteral("other"), QStringLiteral("a"), QStringLiteral("1")),
            msg(QStringLiteral("me"), QStringLiteral("b"), QStringLiteral("2")) });
    const QString name = ChatStore::storageFilename(bob);
    writeContact(name, bob);
    const QStringList left { QStringLiteral("other:a"), QStringLiteral("other:c"), QStringLiteral("me:d") };
    {
        auto store = open();
        store->addMessages({ msg(QStringLiteral("other"), QStringLiteral("c"), QStringLiteral("3")) },
            QStringLiteral("Bob"), { .conversationKey = bob.conversationKey });
        QCOMPARE(readContact(name)->messages.size(), 3);

        // The file holds a, b and c by now. Taking out the one at index 1 removes "b".
        ChatContact edited = *readContact(name);
        edited.messages.removeAt(1);
        writeContact(name, edited);

        // The store has four messages and the file two. "b" was in the file at the last write and
        // is missing now, so it was removed outside and is dropped. "d" was never in the file, so
        // it is new and stays.
        store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("d"), QStringLiteral("4")) },
            QStringLiteral("Bob"), { .conversationKey = bob.conversationKey });
        QCOMPARE(contents(readContact(name)->messages), left);
        QCOMPARE(contents(store->getMessages(QStringLiteral("Bob"), bob.conversationKey)), left);
        QCOMPARE(store->messageCount(store->contacts().first()), 3);
        // The line counts what was dropped because of the other program separately from what the
        // user deleted, so the log shows who removed a message.
        QVERIFY2(m_log.contains(
                     QStringLiteral("[ChatStore] Merged '%1', changed on disk since it was last read or "
                                    "written, into 'Bob' (0 messages taken in, 1 removed on disk dropped)")
                         .arg(name)),
            qPrintable(m_log.join(QLatin1Char('\n'))));
    }
    auto reopened = open();
    QCOMPARE(contents(reopened->getMessages(QStringLiteral("Bob"), bob.conversationKey)), left);
}

void tst_ChatStore::aCopyUnderANameOfItsOwnStays_data()
{
    QTest::addColumn<int>("copyAge");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("otherRecord");
    QTest::addColumn<std::optional<bool>>("copyReadFirst");
    // The copy is an hour older or newer than the contact's file. Neither age may decide whether
    // the copy is removed or whether deletions hold.
    QTest::addRow("an older backup copy") << -3600 << QString() << false << std::optional<bool>();
    QTest::addRow("a newer conflict copy") << 3600 << QString() << false << std::optional<bool>();
    // Two machines that share the folder each captured the chat: one conversation, two records.
    const QString key = QStringLiteral("chat:com.example.chat:amy");
    QTest::addRow("another device's record, read first") << 3600 << key << true << std::optional(true);
    QTest::addRow("another device's record, read last") << 3600 << key << true << std::optional(false);
}

// A copy of a contact's record under a name of the user's (a backup, a sync tool's conflict copy,
// a file renamed by hand): its messages are merged at start and the merge line names it, but it
// stays on disk as it is, through the contact's saves and its deletion. Whichever is read first,
// and whether it holds the same record or another device's, nothing the user deleted comes back
// from it.
void tst_ChatStore::aCopyUnderANameOfItsOwnStays()
{
    QFETCH(int, copyAge);
    QFETCH(QString, key);
    QFETCH(bool, otherRecord);
    QFETCH(std::optional<bool>, copyReadFirst);
    const ChatContact amy = contact(QStringLiteral("Amy"), key,
        { msg(QStringLiteral("other"), QStringLiteral("a"), QStringLiteral("1")),
            msg(QStringLiteral("me"), QStringLiteral("b"), QStringLiteral("2")) });
    const QString own = ChatStore::storageFilename(amy);
    ChatContact copy = amy;
    // A new id makes it another device's record. It then belongs to Amy because of the shared key,
    // not because of the id.
    if (otherRecord)
        copy.id = QUuid::createUuid();
    // The copy shares one message with the contact and has one of its own, so the merge must both
    // filter and add.
    copy.messages = { msg(QStringLiteral("other"), QStringLiteral("a"), QStringLiteral("1")),
        msg(QStringLiteral("other"), QStringLiteral("only in the copy"), QStringLiteral("3")) };
    copy.lastUpdated = amy.lastUpdated.addSecs(copyAge);
    // The folder's listing decides which file is read first: a name (and an order of writing)
    // that puts the copy where the row wants it.
    QString copyName;
    // The order in which a folder lists its files cannot be set, so names are tried until the
    // listing suits the row. Odd numbers write the contact's file first and even ones the copy,
    // which changes the order on file systems that list by creation.
    for (int n = 1; copyName.isEmpty() && n < 200; ++n) {
        const QString name = QStringLiteral("Amy (conflicted copy from device B %1).json").arg(n);
        QDir(chats()).removeRecursively();
        if (n % 2) {
            writeContact(own, amy);
            writeContact(name, copy);
        } else {
            writeContact(name, copy);
            writeContact(own, amy);
        }
        const QStringList listed = QDir(chats()).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
        // A row without a wish accepts the first name tried. Otherwise the positions in the
        // unsorted listing must agree with the row.
        if (!copyReadFirst || (listed.indexOf(name) < listed.indexOf(own)) == *copyReadFirst)
            copyName = name;
    }
    QVERIFY(!copyName.isEmpty());
    const QByteArray copyBytes = readBytes(copyName);

    auto store = open();
    QCOMPARE(store->contacts().size(), 1);
    QStringList all { QStringLiteral("me:b"), QStringLiteral("other:a"),
        QStringLiteral("other:only in the copy") };
    QStringList stored = contents(readContact(own)->messages);
    stored.sort();
    // The store has already rewritten its own file with the merged messages during the load, while
    // the copy has not changed by a byte.
    QCOMPARE(stored, all);
    QCOMPARE(readBytes(copyName), copyBytes);
    QVERIFY2(m_log.contains(
                 QStringLiteral("[ChatStore] Merged duplicate contact 'Amy' into 'Amy' (left on disk: '")
                 + copyName + QStringLiteral("')")),
        qPrintable(m_log.join(QLatin1Char('\n'))));

    // Saves write the store's own file only; a message deleted stays deleted.
    const QList<WeChatMessage> messages = store->getMessages(QStringLiteral("Amy"));
    const auto fromCopy = std::find_if(messages.cbegin(), messages.cend(),
        [](const WeChatMessage &m) { return m.content == QLatin1String("only in the copy"); });
    QVERIFY(fromCopy != messages.cend());
    // This message came from the copy, which still holds it and is not rewritten. The deletion
    // therefore has to be remembered apart from the files of the contact.
    store->deleteMessage(fromCopy->id, QString(), QStringLiteral("Amy"));
    store->addMessages(
        { msg(QStringLiteral("me"), QStringLiteral("c"), QStringLiteral("4")) }, QStringLiteral("Amy"));
    const QStringList left { QStringLiteral("me:b"), QStringLiteral("me:c"), QStringLiteral("other:a") };
    stored = contents(readContact(own)->messages);
    stored.sort();
    QCOMPARE(stored, left);
    QCOMPARE(readBytes(copyName), copyBytes);

    // Nor does the copy bring the message back at the next start, nor at the one after; the
    // merge line says what was left out of it.
    for (int start = 0; start < 2; ++start) {
        // The store is closed before the next one opens, as at a real restart. Two rounds show
        // that the deletion is not used up by the first start that applies it.
        store.reset();
        m_log.clear();
        store = open();
        QCOMPARE(store->contacts().size(), 1);
        // Exactly one line per start: the copy is merged again each time, and each time the
        // deleted message is left out.
        QVERIFY2(
            m_log.filter(QStringLiteral("; 1 message(s) deleted by the user left out of '%1'").arg(copyName))
                    .size()
                == 1,
            qPrintable(m_log.join(QLatin1Char('\n'))));
        stored = contents(store->getMessages(QStringLiteral("Amy")));
        stored.sort();
        QCOMPARE(stored, left);
        stored = contents(readContact(own)->messages);
        stored.sort();
        QCOMPARE(stored, left);
    }

    // Deleting the contact removes its own file; the copy stays, and the log names it.
    m_log.clear();
    store->deleteContacts(store->contacts());
    store->waitForFileRemovals();
    // The filter for ".json" leaves out the store's own record of deletions, a hidden file without
    // that ending.
    QCOMPARE(QDir(chats()).entryList({ QStringLiteral("*.json") }, QDir::Files | QDir::Hidden),
        QStringList { copyName });
    QCOMPARE(readBytes(copyName), copyBytes);
    QVERIFY2(m_log.contains(QStringLiteral("[ChatStore] Left '%1' on disk: a contact's copy under a name of "
                                           "its own, which this store never removes")
                                .arg(copyName)),
        qPrintable(m_log.join(QLatin1Char('\n'))));

    // The copy does not bring the contact back at the next start, and stays as it is.
    store.reset();
    store = open();
    // The copy holds a complete contact, so without a record of the deletion this start would list
    // Amy again.
    QVERIFY(store->contacts().isEmpty());
    QCOMPARE(readBytes(copyName), copyBytes);
}

void tst_ChatStore::whatANewerVersionWroteIsKept_data()
{
    // With a backup copy of the record: whether the folder lists it before the contact's file.
    QTest::addColumn<std::optional<bool>>("copyReadFirst");
    QTest::addRow("a goal saved") << std::optional<bool>();
    QTest::addRow("a backup copy merged at start, read first") << std::optional(true);
    QTest::addRow("a backup copy merged at start, read last") << std::optional(false);
}

// A contact file that a newer version wrote: members this version does not know (of the contact,
// of a message, of the chat settings) and a message of a type it does not know. The contact is
// listed with the messages it can show, and what it cannot use stays in the file as it was, in
// its place, over the user's goal saved and over a start that merges an older backup copy of the
// record (without any of it) into the contact.
void tst_ChatStore::whatANewerVersionWroteIsKept()
{
    QFETCH(std::optional<bool>, copyReadFirst);
    ChatContact amy = contact(QStringLiteral("Amy"), QStringLiteral("chat:app:amy"),
        { msg(QStringLiteral("other"), QStringLiteral("a"), QStringLiteral("1")),
            msg(QStringLiteral("me"), QStringLiteral("b"), QStringLiteral("2")) });
    amy.chatSettings = ChatSettings { QStringLiteral("their goal"), {}, {}, {} };
    QJsonObject written = amy.toJson();
    // Members this version has no fields for, one plain and one nested, are put into the JSON by
    // hand because ChatContact could not produce them.
    written.insert(QStringLiteral("pinned"), true);
    written.insert(
        QStringLiteral("folder"), QJsonObject { { QStringLiteral("name"), QStringLiteral("Friends") } });
    // value() returns a copy, so the changed settings have to be inserted again to take effect.
    QJsonObject settings = written.value(QStringLiteral("chatSettings")).toObject();
    settings.insert(QStringLiteral("tone"), QStringLiteral("warm"));
    written.insert(QStringLiteral("chatSettings"), settings);
    const QJsonArray plain = written.value(QStringLiteral("messages")).toArray();
    QJsonObject reacted = plain.at(0).toObject();
    const QJsonArray reactions { QJsonObject {
        { QStringLiteral("by"), QStringLiteral("Amy") }, { QStringLiteral("emoji"), QStringLiteral("👍") } } };
    reacted.insert(QStringLiteral("reactions"), reactions);
    // The type "video" is unknown to this version, so the message cannot be shown. All of it, down
    // to the duration, must still come out as it went in.
    const QJsonObject video { { QStringLiteral("id"),
                                  QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E") },
        { QStringLiteral("sender"), QStringLiteral("other") },
        { QStringLiteral("content"), QStringLiteral("a clip") },
        { QStringLiteral("time"), QStringLiteral("1") }, { QStringLiteral("type"), QStringLiteral("video") },
        { QStringLiteral("capturedAt"), QStringLiteral("2025-03-01T08:00:00Z") },
        { QStringLiteral("durationSeconds"), 12 } };
    // The unknown message stands between two known ones, so the test can tell whether it keeps its
    // place and is not just moved to the end.
    written.insert(QStringLiteral("messages"), QJsonArray { reacted, video, plain.at(1) });
    const QString own = ChatStore::storageFilename(amy);
    const QByteArray bytes = QJsonDocument(written).toJson(QJsonDocument::Compact);

    QStringList shown { QStringLiteral("other:a"), QStringLiteral("me:b") };
    if (copyReadFirst) {
        // What this version wrote of the record an hour earlier, and one message more.
        ChatContact copy = amy;
        copy.messages.append(
            msg(QStringLiteral("other"), QStringLiteral("only in the copy"), QStringLiteral("3")));
        copy.lastUpdated = amy.lastUpdated.addSecs(-3600);
        shown.append(QStringLiteral("other:only in the copy"));
        QString copyName;
        // The same search for a file name that puts the copy first or last as in
        // aCopyUnderANameOfItsOwnStays().
        for (int n = 1; copyName.isEmpty() && n < 200; ++n) {
            const QString name = QStringLiteral("Amy (backup %1).json").arg(n);
            QDir(chats()).removeRecursively();
            if (n % 2) {
                writeFile(own, bytes);
                writeContact(name, copy);
            } else {
                writeContact(name, copy);
                writeFile(own, bytes);
            }
            const QStringList listed = QDir(chats()).entryList(
                QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
            if ((listed.indexOf(name) < listed.indexOf(own)) == *copyReadFirst)
                copyName = name;
        }
        QVERIFY(!copyName.isEmpty());
    } else {
        writeFile(own, bytes);
    }

    {
        auto store = open();
        QCOMPARE(store->contacts().size(), 1);
        QCOMPARE(contents(store->getMessages(QStringLiteral("Amy"), amy.conversationKey)), shown);
        // In the first row the user's change causes the write. In the other two nothing is changed
        // by hand, and the merge with the backup alone rewrites the file.
        if (!copyReadFirst)
            store->updateSettings(amy.conversationKey, QStringLiteral("Amy"),
                ChatSettings { QStringLiteral("my goal"), {}, {}, {} });
    }
    // A fresh store reads the folder: the contact is listed, and its file holds all of it.
    auto reopened = open();
    QCOMPARE(reopened->contacts().size(), 1);
    QCOMPARE(contents(reopened->getMessages(QStringLiteral("Amy"), amy.conversationKey)), shown);
    QCOMPARE(reopened->getSettings(amy.conversationKey, QStringLiteral("Amy")).chatGoal,
        copyReadFirst ? QStringLiteral("their goal") : QStringLiteral("my goal"));
    const QJsonObject file = QJsonDocument::fromJson(readBytes(own)).object();
    QCOMPARE(file.value(QStringLiteral("pinned")), QJsonValue(true));
    QCOMPARE(file.value(QStringLiteral("folder")), written.value(QStringLiteral("folder")));
    const QJsonObject storedSettings = file.value(QStringLiteral("chatSettings")).toObject();
    QCOMPARE(storedSettings.value(QStringLiteral("tone")), QJsonValue(QStringLiteral("warm")));
    QCOMPARE(storedSettings.value(QStringLiteral("chatGoal")),
        QJsonValue(copyReadFirst ? QStringLiteral("their goal") : QStringLiteral("my goal")));
    const QJsonArray stored = file.value(QStringLiteral("messages")).toArray();
    // The messages shown and the video clip, which is in the file but not in the list.
    QCOMPARE(stored.size(), shown.size() + 1);
    QCOMPARE(stored.at(0).toObject().value(QStringLiteral("content")), QJsonValue(QStringLiteral("a")));
    QCOMPARE(stored.at(0).toObject().value(QStringLiteral("reactions")), QJsonValue(reactions));
    // The whole object is compared, in the place between the two known messages where it was
    // written.
    QCOMPARE(stored.at(1).toObject(), video);
    QCOMPARE(stored.at(2).toObject().value(QStringLiteral("content")), QJsonValue(QStringLiteral("b")));
    if (copyReadFirst)
        QCOMPARE(stored.at(3).toObject().value(QStringLiteral("content")),
            QJsonValue(QStringLiteral("only in the copy")));
}

void tst_ChatStore::deletionsBeyondTheBoundsAreNotLostSilently_data()
{
    QTest::addColumn<bool>("contacts");
    QTest::addColumn<bool>("everyOneHasACopy");
    QTest::addColumn<ChatStore::DeletionBounds>("bounds");
    const ChatStore::DeletionBounds two { 2, 2 };
    // What the file may hold: two entries of the kind, not three.
    ChatStore::DeletionBounds twoContactsInTheFile;
    // Here the number of entries is left at its default and the size of the file is the limit. The
    // text above says what fits: two contacts but not three.
    twoContactsInTheFile.fileBytes = 440;
    ChatStore::DeletionBounds twoMessagesInTheFile;
    twoMessagesInTheFile.fileBytes = 260;
    QTest::addRow("contacts, one with a copy") << true << false << two;
    QTest::addRow("contacts, each with a copy") << true << true << two;
    QTest::addRow("messages, one with a copy") << false << false << two;
    QTest::addRow("messages, each with a copy") << false << true << two;
    QTest::addRow("contacts, each with a copy, at the file's bound") << true << true << twoContactsInTheFile;
    QTest::addRow("messages, each with a copy, at the file's bound") << false << true << twoMessagesInTheFile;
}

// The record of deletions keeps two contacts and two messages here; three are deleted, the first
// of them with a copy on disk (a backup under a name of its own). What no file holds any more is
// forgotten first, so nothing comes back; when every one still has a copy, the oldest is
// forgotten and the log names the copy it comes back from at the next start.
void tst_ChatStore::deletionsBeyondTheBoundsAreNotLostSilently()
{
    QFETCH(bool, contacts);
    QFETCH(bool, everyOneHasACopy);
    QFETCH(ChatStore::DeletionBounds, bounds);
    // The store is opened twice with the same bounds, since the second start also reads and may
    // trim the record.
    const auto openBounded = [this, bounds] {
        return std::make_unique<ChatStore>(m_dir->path(), m_clock, m_files, ChatStore::Loading::now, bounds);
    };
    QStringList toldInTheWindow;
    QStringList copies;
    QString forgot;
    QStringList back;
    if (contacts) {
        for (int i = 0; i < 3; ++i) {
            const ChatContact c = contact(QStringLiteral("c%1").arg(i), QString(),
                { msg(QStringLiteral("me"), QStringLiteral("x%1").arg(i)) });
            writeContact(ChatStore::storageFilename(c), c);
            // The first contact gets a backup in every row; the others get one only where each
            // deletion could be undone by a copy.
            if (i == 0 || everyOneHasACopy) {
                copies.append(QStringLiteral("c%1 backup.json").arg(i));
                writeContact(copies.last(), c);
            }
        }
        auto store = openBounded();
        QCOMPARE(store->contacts().size(), 3);
        m_log.clear();
        // Oldest first: the one with a copy.
        for (const QString &name : { QStringLiteral("c0"), QStringLiteral("c1"), QStringLiteral("c2") }) {
            // The index is looked up anew for each name, because positions shift when a contact
            // goes.
            store->deleteContact(store->contacts().at(*store->findContactIndex(name, std::nullopt)));
            // Collected after each deletion, since it tells what that deletion made the store
            // forget.
            toldInTheWindow += store->forgottenDeletions();
        }
        store->waitForFileRemovals();
        // The wording "the last 2 kept" is the same whether the count or the size of the file set
        // the limit.
        forgot
            = QStringLiteral("[ChatStore] Forgot the deletion of a contact, beyond the last 2 kept: it comes "
                             "back at the next start from 'c0 backup.json'");
        if (everyOneHasACopy)
            back = QStringList { QStringLiteral("c0") };
    } else {
        const QList<WeChatMessage> messages { msg(QStringLiteral("other"), QStringLiteral("a"),
                                                  QStringLiteral("1")),
            msg(QStringLiteral("me"), QStringLiteral("b"), QStringLiteral("2")),
            msg(QStringLiteral("me"), QStringLiteral("d"), QStringLiteral("4")) };
        const ChatContact amy = contact(QStringLiteral("Amy"), QString(), messages);
        writeContact(QStringLiteral("Amy.json"), amy);
        ChatContact backup = amy;
        if (!everyOneHasACopy)
            backup.messages.removeLast(); // "d" was captured after the backup was made
        copies.append(QStringLiteral("Amy backup.json"));
        writeContact(copies.last(), backup);
        auto store = openBounded();
        const QList<WeChatMessage> shown = store->getMessages(QStringLiteral("Amy"));
        QCOMPARE(shown.size(), 3);
        m_log.clear();
        // Oldest first: "a", which the copy holds.
        for (const int i : { 0, 2, 1 }) {
            store->deleteMessage(shown.at(i).id, QString(), QStringLiteral("Amy"));
            toldInTheWindow += store->forgottenDeletions();
        }
        QVERIFY(readContact(QStringLiteral("Amy.json"))->messages.isEmpty());
        forgot
            = QStringLiteral("[ChatStore] Forgot a deleted message, beyond the last 2 kept: it comes back at "
                             "the next start from 'Amy backup.json'");
        if (everyOneHasACopy)
            back = QStringList { QStringLiteral("other:a") };
    }
    const QStringList said = m_log;
    // The two sides must agree: the line is there when each deletion had a copy and missing when
    // one could be forgotten without effect.
    QVERIFY2(said.contains(forgot) == everyOneHasACopy, qPrintable(said.join(QLatin1Char('\n'))));
    // The window says so at the deletion that had to forget.
    QCOMPARE(toldInTheWindow, everyOneHasACopy ? QStringList { copies.first() } : QStringList());
    QVERIFY2(said.filter(QStringLiteral("Forgot")).size() == (everyOneHasACopy ? 1 : 0),
        qPrintable(said.join(QLatin1Char('\n'))));

    // At the next start only what the log named comes back; the copies stay as they were.
    auto reopened = openBounded();
    if (contacts) {
        QStringList listed;
        for (const ChatContact &c : reopened->contacts())
            listed.append(c.name);
        QCOMPARE(listed, back);
    } else {
        // Deleted messages whose record was kept stay away although the backup still holds them.
        QCOMPARE(contents(reopened->getMessages(QStringLiteral("Amy"))), back);
    }
    for (const QString &copy : std::as_const(copies))
        QVERIFY(QFile::exists(file(copy)));
}

// The user puts back, at its own name, the file of a contact that was deleted: the start says
// what the file is and how to bring it back, and leaves it as it is; the same chat captured
// again is written beside it, never over it nor moving it aside. Done as the line says, the
// next start brings it back with what was captured since.
void tst_ChatStore::aDeletedContactPutBackStaysAsItIs()
{
    const ChatContact amy = contact(QStringLiteral("Amy"), QStringLiteral("chat:app:amy"),
        { msg(QStringLiteral("other"), QStringLiteral("a"), QStringLiteral("1")) });
    const QString own = ChatStore::storageFilename(amy);
    writeContact(own, amy);
    const QByteArray backup = readBytes(own);
    {
        auto store = open();
        store->deleteContact(store->contacts().first());
        store->waitForFileRemovals();
    }
    QVERIFY(!QFile::exists(file(own)));
    // The same bytes under the name the store itself uses. This cannot be told from an older file
    // by its name, only by the id in it, which is recorded as deleted.
    writeFile(own, backup);

    m_log.clear();
    auto store = open();
    QVERIFY(store->contacts().isEmpty());
    const QString line
        = QStringLiteral("[ChatStore] Left '%1' on disk: it holds 'Amy', a contact that was deleted, "
                         "which is not brought back; to bring it back, remove its id %2 from "
                         "the file '.deleted' beside it while the program is not running")
              .arg(own, ModelCodec::encodeUuid(amy.id));
    QVERIFY2(m_log.contains(line), qPrintable(m_log.join(QLatin1Char('\n'))));

    // The chat goes on under the same key and gets a new contact. Its usual file name is taken by
    // the file put back, so it is written under another.
    store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("b"), QStringLiteral("2")) },
        QStringLiteral("Amy"), { .conversationKey = amy.conversationKey });
    QCOMPARE(readBytes(own), backup);
    // This word would show up in the log if the store had taken the file for a damaged one and
    // moved it aside.
    QVERIFY2(
        m_log.filter(QStringLiteral("undecodable")).isEmpty(), qPrintable(m_log.join(QLatin1Char('\n'))));
    // Hidden files are not listed, so the record of deletions does not count: the two are the file
    // put back and the new contact's.
    QStringList files = QDir(chats()).entryList(QDir::Files);
    QCOMPARE(files.size(), 2);
    files.removeOne(own);
    QCOMPARE(contents(readContact(files.first())->messages), QStringList { QStringLiteral("me:b") });

    // Over a restart the same.
    store.reset();
    m_log.clear();
    store = open();
    QCOMPARE(store->contacts().size(), 1);
    QCOMPARE(contents(store->getMessages(QStringLiteral("Amy"), amy.conversationKey)),
        QStringList { QStringLiteral("me:b") });
    QVERIFY(m_log.contains(line));
    // A save after the restart must again go to the new contact's own file, so the store has to
    // remember or find out which of the two that is.
    store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("c"), QStringLiteral("3")) },
        QStringLiteral("Amy"), { .conversationKey = amy.conversationKey });
    QCOMPARE(readBytes(own), backup);
    store.reset();

    // As the line says: the id out of the record, with the program closed.
    QFile record(file(QStringLiteral(".deleted")));
    QVERIFY(record.open(QIODevice::ReadOnly));
    QByteArray bytes = record.readAll();
    record.close();
    const QByteArray quoted = '"' + ModelCodec::encodeUuid(amy.id).toLatin1() + '"';
    // Makes sure that the edit below does something. If ids were written differently, the
    // replacement would find nothing and the test would fail later for an unclear reason.
    QVERIFY(bytes.contains(quoted));
    bytes.replace(quoted, "");
    // Taking an entry out of a JSON list leaves a stray comma: in front if it was the first, at
    // the end if it was the last, doubled if it was in between. One replacement handles each case.
    bytes.replace("[,", "[").replace(",]", "]").replace(",,", ",");
    writeFile(QStringLiteral(".deleted"), bytes);
    store = open();
    QCOMPARE(store->contacts().size(), 1);
    QStringList shown = contents(store->getMessages(QStringLiteral("Amy"), amy.conversationKey));
    shown.sort();
    // The old message and the two captured since are in one contact: with the id no longer
    // recorded as deleted, the two files are merged as usual.
    QCOMPARE(
        shown, (QStringList { QStringLiteral("me:b"), QStringLiteral("me:c"), QStringLiteral("other:a") }));
}

void tst_ChatStore::anUnusableDeletionsFileIsSaidSo_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addRow("not JSON") << QByteArray("{\"contacts\": [");
    // Valid JSON with a number where a list is expected, so the check has to look at the shape and
    // not just at whether it can be parsed.
    QTest::addRow("not a list of deletions") << QByteArray("{\"contacts\": 5, \"messages\": []}");
    // Far beyond what the program writes, however valid.
    QTest::addRow("over the size bound")
        << QByteArray("{\"contacts\":[],\"messages\":[],\"x\":\"") + QByteArray(1100000, 'x') + "\"}";
    // Empty bytes stand for the case without a file: the test then makes a folder of that name.
    QTest::addRow("a folder") << QByteArray();
}

// A record of deletions the start cannot use is left as it is, and the start says once that
// what was deleted may come back from its copies.
void tst_ChatStore::anUnusableDeletionsFileIsSaidSo()
{
    QFETCH(QByteArray, content);
    const ChatContact amy
        = contact(QStringLiteral("Amy"), QString(), { msg(QStringLiteral("me"), QStringLiteral("a")) });
    writeContact(QStringLiteral("Amy.json"), amy);
    if (content.isEmpty())
        QVERIFY(QDir().mkpath(file(QStringLiteral(".deleted"))));
    else
        writeFile(QStringLiteral(".deleted"), content);
    auto store = open();
    // The contact loads in spite of the unusable record, so a damaged one costs no chats.
    QCOMPARE(store->contacts().size(), 1);
    // The filter must give exactly this one line, so the warning is neither missing nor repeated
    // for each contact.
    QCOMPARE(m_log.filter(QStringLiteral("may come back")),
        QStringList {
            QStringLiteral("[ChatStore] Contacts and messages the user deleted may come back from their "
                           "copies: the deletions file '.deleted' cannot be used") });
    if (content.isEmpty())
        QVERIFY(QFileInfo(file(QStringLiteral(".deleted"))).isDir());
    else
        QCOMPARE(readBytes(QStringLiteral(".deleted")), content);
}

// A bulk delete takes the contacts off the list at once and leaves their files to a thread of
// their own: the list changes while the disk still holds every file. A contact saved meanwhile
// under a name still to be removed gets its file once that removal went, and keeps it.
void tst_ChatStore::deletedContactsFilesGoOffTheMainThread()
{
    for (int i = 0; i < 20; ++i)
        writeContact(QStringLiteral("c%1.json").arg(i),
            contact(QStringLiteral("c%1").arg(i), QString(),
                { msg(QStringLiteral("me"), QStringLiteral("x%1").arg(i)) }));
    auto store = open();
    QCOMPARE(store->contacts().size(), 20);
    QSignalSpy changed(store.get(), &ChatStore::contactsChanged);

    // From here on removals wait in the file layer, which makes visible what the store does before
    // the disk has followed.
    m_files.holdRemovals();
    // Let go before the store goes, whatever fails below (the store waits for its removals).
    const auto letGo = qScopeGuard([this] { m_files.releaseRemovals(); });
    store->deleteContacts(store->contacts());
    QVERIFY(store->contacts().isEmpty());
    QCOMPARE(changed.size(), 1);
    // The list is empty and the signal is out, yet all twenty files are there: nothing on this
    // thread waited for them.
    QCOMPARE(QDir(chats()).entryList(QDir::Files).size(), 20);

    // The disk lets go in a while, whenever this thread waits for it or not.
    std::thread disk([this] {
        // The release has to come from another thread. The add below may wait on this one until
        // "c0.json" is gone, and nothing else would let the removal go on.
        QThread::msleep(100);
        m_files.releaseRemovals();
    });
    store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("new")) }, QStringLiteral("c0"));
    disk.join();
    // The other nineteen files go in the background, so the listing is repeated until only the new
    // one is left.
    QTRY_COMPARE_WITH_TIMEOUT(
        QDir(chats()).entryList(QDir::Files), QStringList { QStringLiteral("c0.json") }, 30000);
    QCOMPARE(
        contents(readContact(QStringLiteral("c0.json"))->messages), QStringList { QStringLiteral("me:new") });
    store->waitForFileRemovals();
    // Checked again once no removal is outstanding. A late one meant for the old "c0.json" would
    // have taken the new file with it.
    QCOMPARE(QDir(chats()).entryList(QDir::Files), QStringList { QStringLiteral("c0.json") });
}

void tst_ChatStore::anotherDevicesCopyOfADeletedContact_data()
{
    QTest::addColumn<bool>("capturedAgain");
    QTest::addRow("a copy made before the deletion") << false;
    QTest::addRow("the chat captured again after it") << true;
}

// A third device's record of a deleted chat, under an id this store never merged, arrives after
// the deletion (a sync tool brings it). Made before the deletion, it is a copy of the deleted
// contact: it stays out, with the message the user deleted, and stays on disk as it is; the line
// says how to bring it back. A chat captured again after the deletion is a new contact.
void tst_ChatStore::anotherDevicesCopyOfADeletedContact()
{
    QFETCH(bool, capturedAgain);
    const QString key = QStringLiteral("chat:com.example.chat:amy");
    const QList<WeChatMessage> messages { msg(QStringLiteral("other"), QStringLiteral("a"),
                                              QStringLiteral("1")),
        msg(QStringLiteral("other"), QStringLiteral("deleted"), QStringLiteral("2")) };
    const ChatContact amy = contact(QStringLiteral("Amy"), key, messages);
    writeContact(ChatStore::storageFilename(amy), amy);
    {
        auto store = open();
        const QList<WeChatMessage> shown = store->getMessages(QStringLiteral("Amy"), key);
        store->deleteMessage(shown.at(1).id, key, QStringLiteral("Amy"));
        // The deletion gets a time of its own, later than the clock's start, against which the
        // third device's record is judged.
        m_clock.advance(60);
        store->deleteContact(store->contacts().first());
        store->waitForFileRemovals();
    }
    // A new id is made here, so the store cannot recognise the record by id and has to go by the
    // key and the times. Its date in February lies well before the deletion.
    ChatContact third = contact(QStringLiteral("Amy"), key, messages);
    if (capturedAgain) {
        m_clock.advance(60);
        // A minute after the deletion, with a message captured at that time: the chat has gone on,
        // so this is not a leftover.
        third.lastUpdated = m_clock.now();
        third.messages.append(WeChatMessage::make(QStringLiteral("other"), QStringLiteral("new"),
            QStringLiteral("3"), MessageType::text, m_clock.now()));
    }
    const QString name = QStringLiteral("chat_com.example.chat_amy (conflicted copy from device C).json");
    writeContact(name, third);
    const QByteArray bytes = readBytes(name);

    // The second start must judge the file as the first did, and the log line must come again,
    // since the file is still there.
    for (int start = 0; start < 2; ++start) {
        m_log.clear();
        auto store = open();
        QCOMPARE(readBytes(name), bytes);
        if (capturedAgain) {
            QCOMPARE(store->contacts().size(), 1);
            continue;
        }
        QVERIFY(store->contacts().isEmpty());
        // The id named is that of the deleted contact and not the one in this file, because it is
        // the recorded deletion that keeps the file out.
        const QString line = QStringLiteral(
            "[ChatStore] Left '%1' on disk: it holds 'Amy', a copy made before that contact was deleted, "
            "which is not brought back; to bring it back, remove the id %2 from the file '.deleted' beside "
            "it while the program is not running")
                                 .arg(name, ModelCodec::encodeUuid(amy.id));
        QVERIFY2(m_log.contains(line), qPrintable(m_log.join(QLatin1Char('\n'))));
    }
}

// Device B deleted a contact while this machine was away; the sync tool kept both records of
// deletions, B's as a conflict copy. The start takes B's deletions in and names the copy, which
// stays as it is; the contact stays deleted, also once the copy is gone.
void tst_ChatStore::aConflictCopyOfTheDeletionsFileIsJoined()
{
    const ChatContact amy
        = contact(QStringLiteral("Amy"), QString(), { msg(QStringLiteral("me"), QStringLiteral("a")) });
    const ChatContact bob
        = contact(QStringLiteral("Bob"), QString(), { msg(QStringLiteral("me"), QStringLiteral("b")) });
    writeContact(QStringLiteral("Amy.json"), amy);
    writeContact(QStringLiteral("Bob.json"), bob);
    {
        // This machine's own record, with a deletion of its own.
        auto store = open();
        // A contact is made just to be deleted, so that the folder has its own record of deletions
        // and the copy does not stand alone.
        store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("c")) }, QStringLiteral("Cy"));
        store->deleteContact(
            store->contacts().at(*store->findContactIndex(QStringLiteral("Cy"), std::nullopt)));
        store->waitForFileRemovals();
    }
    const QString copy = QStringLiteral(".deleted (conflicted copy from device B 3)");
    // Written by hand in the stored form. It holds Bob's id alone, so the effect on the list can
    // come from nowhere else.
    writeFile(copy,
        QStringLiteral(R"({"contacts":["%1"],"messages":[]})").arg(ModelCodec::encodeUuid(bob.id)).toUtf8());
    const QByteArray copyBytes = readBytes(copy);

    m_log.clear();
    auto store = open();
    QCOMPARE(store->contacts().size(), 1);
    QCOMPARE(store->contacts().first().name, QStringLiteral("Amy"));
    QCOMPARE(m_log.filter(copy),
        QStringList {
            QStringLiteral("[ChatStore] Took in the deletions recorded in '%1', copies of '.deleted', "
                           "which are left on disk")
                .arg(copy) });
    QCOMPARE(readBytes(copy), copyBytes);
    // Bob's file stays although he is no longer listed: taking in another device's deletion hides
    // the contact and does not remove data here.
    QVERIFY(QFile::exists(file(QStringLiteral("Bob.json"))));

    // The folder's own record holds them now.
    store.reset();
    // With the copy gone, the deletion can only be known from the store's own record, which the
    // start before has to have written.
    QVERIFY(QFile::remove(file(copy)));
    store = open();
    QCOMPARE(store->contacts().size(), 1);
    QCOMPARE(store->contacts().first().name, QStringLiteral("Amy"));
}

// Thousands of contacts, each with a backup copy under a name of its own, deleted together: the
// record of deletions keeps every one within its file, and none comes back at the next start.
// Each copy is named once as left on disk, from the start to the deletion.
void tst_ChatStore::aBulkDeleteOfThousandsKeepsEveryDeletion()
{
    // Large enough to press on the size limit of the record, which is checked against the default
    // bounds below.
    constexpr int count = 2000;
    for (int i = 0; i < count; ++i) {
        const ChatContact c = contact(QStringLiteral("c%1").arg(i), QStringLiteral("chat:app:c%1").arg(i),
            { msg(QStringLiteral("me"), QStringLiteral("x%1").arg(i)) });
        // Each contact has two files with the same record, and the second has a name the store
        // would not give, so it must stay.
        writeContact(ChatStore::storageFilename(c), c);
        writeContact(QStringLiteral("c%1 backup.json").arg(i), c);
    }
    {
        m_log.clear();
        auto store = open();
        QCOMPARE(store->contacts().size(), count);
        store->deleteContacts(store->contacts());
        store->waitForFileRemovals();
        QVERIFY(store->forgottenDeletions().isEmpty());
        QVERIFY2(m_log.filter(QStringLiteral("Forgot")).isEmpty(),
            qPrintable(m_log.filter(QStringLiteral("Forgot")).join(QLatin1Char('\n'))));
        // The count shows that each copy is named. The next line shows that no name comes twice:
        // removeDuplicates() returns how many entries it dropped.
        QCOMPARE(m_log.filter(QStringLiteral("] Left '")).size(), count);
        QCOMPARE(m_log.filter(QStringLiteral("] Left '")).removeDuplicates(), 0);
    }
    QVERIFY(QFileInfo(file(QStringLiteral(".deleted"))).size() <= ChatStore::DeletionBounds().fileBytes);
    auto store = open();
    QVERIFY(store->contacts().isEmpty());
    // What is left are the backups. The contacts' own files are gone, and the copies did not bring
    // anyone back.
    QCOMPARE(QDir(chats()).entryList({ QStringLiteral("*.json") }, QDir::Files).size(), count);
}

namespace {

// The bytes this thread has read from files and sockets so far.
qint64 bytesReadByThisThread()
{
    // This file of the Linux kernel counts for the current thread alone, so reading done by the
    // store's other threads does not appear in it.
    QFile io(QStringLiteral("/proc/thread-self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        // "rchar" counts the bytes asked for through read calls, even when they came from memory
        // and not from the disk, so a cached copy cannot hide that it was read.
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

} // namespace

// A message deleted beside a large copy of its contact (a sync folder's backup): the window's
// thread does not read the copy to delete it, and the message stays deleted over a restart.
void tst_ChatStore::aDeletedMessageLeavesItsCopiesUnread()
{
    QList<WeChatMessage> messages;
    // A thousand messages of over a thousand characters make a file of more than a megabyte. The
    // number at the end keeps the texts different, so none is filtered as a duplicate.
    for (int i = 0; i < 1000; ++i)
        messages.append(msg(QStringLiteral("other"),
            QString(1000, QLatin1Char('a' + i % 26)) + QString::number(i), QString::number(i)));
    const ChatContact amy = contact(QStringLiteral("Amy"), QString(), messages);
    writeContact(QStringLiteral("Amy.json"), amy);
    writeContact(QStringLiteral("Amy backup.json"), amy);
    const qint64 copySize = QFileInfo(file(QStringLiteral("Amy backup.json"))).size();
    QVERIFY(copySize > 1000000);

    auto store = open();
    const QList<WeChatMessage> shown = store->getMessages(QStringLiteral("Amy"));
    QCOMPARE(shown.size(), messages.size());
    const qint64 before = bytesReadByThisThread();
    // Where the counter cannot be read the helper gives -1, and the comparison further down would
    // mean nothing.
    QVERIFY(before >= 0);
    store->deleteMessage(shown.at(7).id, QString(), QStringLiteral("Amy"));
    const qint64 read = bytesReadByThisThread() - before;
    // A quarter leaves room for the small reads that go with a deletion, including the counter's
    // own file, but not for reading the copy through.
    QVERIFY2(read < copySize / 4, qPrintable(QString::number(read)));

    store.reset();
    store = open();
    const QList<WeChatMessage> left = store->getMessages(QStringLiteral("Amy"));
    QCOMPARE(left.size(), messages.size() - 1);
    // The copy still holds the message and is merged at this start, so its absence shows that the
    // deletion was recorded.
    QVERIFY(std::none_of(left.cbegin(), left.cend(),
        [&](const WeChatMessage &m) { return m.content == shown.at(7).content; }));
}

// A contact file that could not be decoded at start and that the user mends while the program
// runs is read again before the contact is saved: it is merged, not moved aside.
void tst_ChatStore::aFileMendedWhileRunningIsReadAgain()
{
    writeFile(QStringLiteral("Bob.json"), "{\"id\":\"not a uuid\",\"name\":\"Bob\"");
    auto store = open();
    QVERIFY(store->contacts().isEmpty());
    // The same file name now holds a valid contact. The store still remembers the name as
    // unreadable from its start and has to look again before it acts on that.
    writeContact(QStringLiteral("Bob.json"),
        contact(QStringLiteral("Bob"), QString(), { msg(QStringLiteral("other"), QStringLiteral("old")) }));

    store->addMessages({ msg(QStringLiteral("me"), QStringLiteral("hi")) }, QStringLiteral("Bob"));
    QVERIFY2(
        m_log.filter(QStringLiteral("undecodable")).isEmpty(), qPrintable(m_log.join(QLatin1Char('\n'))));
    store.reset();
    store = open();
    // One file and no ".corrupt" beside it, so the mended record was not set aside.
    QCOMPARE(QDir(chats()).entryList(QDir::Files), QStringList { QStringLiteral("Bob.json") });
    QStringList stored = contents(store->getMessages(QStringLiteral("Bob")));
    stored.sort();
    // The message from the mended file and the one added are both there, so the save merged the
    // record and did not replace it.
    QCOMPARE(stored, (QStringList { QStringLiteral("me:hi"), QStringLiteral("other:old") }));
}

QTEST_GUILESS_MAIN(tst_ChatStore)
#include "tst_ChatStore.moc"
