/*
 * Checks the contacts tab's model: which contact it selects, lists and finds, how it edits
 * settings and prompts, and what deleting and saving leave in the stores and on disk. A test
 * writes its contact files with store() and then calls open(), which loads the stores from a
 * temporary folder and puts the model over them; reply sessions are added after that. Contacts are
 * addressed by their conversation key, or by their name when they have none. Disk checks after a
 * deletion first wait for the store's file removals.
 */
#include "App/Contacts/ContactsTabModel.h"
#include "App/Dictation/AppState.h"
#include "Platform/StoreFiles.h"
#include "Services/WeChat/ChatAppTemplateStore.h"
#include "Services/WeChat/ChatStore.h"
#include "Services/WeChat/ReplySessionStore.h"

#include "../Services/WeChat/StoreClock.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using WeChatStatus = AppEnums::WeChatStatus;

namespace {

// A fixed day in UTC, so that no result depends on today's date or the local time zone; at(8, 5)
// is 08:00:05.
QDateTime at(int hour, int second = 0)
{
    return QDateTime(QDate(2025, 3, 1), QTime(hour, 0, second), Qt::UTC);
}

WeChatMessage message(const QString &sender, const QString &content, int second = 0)
{
    return WeChatMessage::make(sender, content, QString(), MessageType::text, at(8, second));
}

// The optional parent tells no parent (nullopt) from an empty parent id, a difference that
// indentation() makes use of.
ConversationItem item(const QString &id, ConversationItemType type, int second = 0,
    const QString &content = QStringLiteral("text"), std::optional<QString> parent = std::nullopt)
{
    ConversationItem i;
    i.id = id;
    i.parentId = parent;
    i.sender = QStringLiteral("Reader");
    i.content = content;
    i.type = type;
    i.source = QStringLiteral("zhihu");
    i.capturedAt = at(8, second);
    return i;
}

// The hour sets the last update, and search() relies on it: the list shows the newest first. The
// one message is enough to make the contact visible in the list.
ChatContact contact(const QString &name, const QString &key = QString(), int hour = 7)
{
    ChatContact c;
    c.id = QUuid::createUuid();
    c.name = name;
    c.conversationKey = key;
    c.lastUpdated = at(hour);
    c.messages = { message(QStringLiteral("other"), QStringLiteral("hello")) };
    return c;
}

// Every session has the same timestamp, so only the order of adding decides which one is the
// newest.
ReplySession session(const QString &name, const QString &key)
{
    ReplySession s;
    s.id = QUuid::createUuid();
    s.timestamp = at(9);
    s.contactName = name;
    s.conversationKey = key;
    return s;
}

QStringList names(const QList<ChatContact> &contacts)
{
    QStringList list;
    for (const ChatContact &c : contacts)
        list.append(c.name);
    return list;
}

} // namespace

class tst_ContactsTabModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void selectionKey_data();
    void selectionKey();
    void followerReactsOnlyToChanges();
    void newSelectionEndsEditing();
    void chatStrategyOnUnselectedContact();
    void visibility_data();
    void visibility();
    void search_data();
    void search();
    void manageModeAndSelectAllUnderSearch();
    void singleDeleteUnderSearch();
    void bulkDeleteUnderSearch();
    void bulkDeleteWithNothingChecked();
    void scrollDecisions();
    void threadOrder();
    void indentation_data();
    void indentation();
    void siteIcons_data();
    void siteIcons();
    void imageDeletion();
    void templateEditorSaveEnabled_data();
    void templateEditorSaveEnabled();
    void templateEditorSaveAndReset();
    void cardFaces();
    void summaryPills_data();
    void summaryPills();
    void cardSaveCancelClear();
    void quickFillReplacesDraft();
    void templateEditorTabs();
    void templateSubtitle_data();
    void templateSubtitle();
    void messageImages_data();
    void messageImages();

private:
    void store(const ChatContact &c);
    void open();
    QString chatFile(const ChatContact &c) const;

    // Objects are declared after those they are built over. m_clock is a plain member, so it is
    // shared by all tests, while the pointers are set up anew for each.
    std::unique_ptr<QTemporaryDir> m_dir;
    StoreClock m_clock;
    std::unique_ptr<AppState> m_app;
    std::unique_ptr<ChatStore> m_chats;
    std::unique_ptr<ReplySessionStore> m_sessions;
    std::unique_ptr<ChatAppTemplateStore> m_templates;
    std::unique_ptr<ContactsTabModel> m_model;
};

void tst_ContactsTabModel::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // store() opens files without creating folders, so the folder has to be there first.
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("chats")));
    // Created here and not in open(), so that a test can set a reply contact before the model
    // exists.
    m_app = std::make_unique<AppState>();
}

void tst_ContactsTabModel::cleanup()
{
    // The model goes before the stores it is built over, and the folder goes last because
    // QTemporaryDir deletes it with its contents. Resetting a pointer that a test left null does
    // nothing.
    m_model.reset();
    m_templates.reset();
    m_sessions.reset();
    m_chats.reset();
    m_app.reset();
    m_dir.reset();
}

// Contacts are written as files first, so the store under test loads them as it would at start.
void tst_ContactsTabModel::store(const ChatContact &c)
{
    // Leaving the function closes the file, so its content is written out before open() reads it.
    QFile f(chatFile(c));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(c.toJson()).toJson(QJsonDocument::Compact));
}

QString tst_ContactsTabModel::chatFile(const ChatContact &c) const
{
    return m_dir->path() + QStringLiteral("/chats/") + ChatStore::storageFilename(c);
}

void tst_ContactsTabModel::open()
{
    m_chats = std::make_unique<ChatStore>(m_dir->path(), m_clock, StoreFiles::real());
    m_sessions = std::make_unique<ReplySessionStore>(m_dir->path(), StoreFiles::real());
    m_templates = std::make_unique<ChatAppTemplateStore>(m_dir->path(), m_clock, StoreFiles::real());
    m_model = std::make_unique<ContactsTabModel>(*m_app, *m_chats, *m_sessions, *m_templates);
}

void tst_ContactsTabModel::selectionKey_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    // Ann has two sessions with keys; the later one added wins.
    QTest::addRow("newest session with a key") << QStringLiteral("Ann") << QStringLiteral("wx:ann-new");
    // Bob's newest session has an empty key, so the search goes on to the older one, which gives
    // wx:bob-old.
    QTest::addRow("session without key skipped") << QStringLiteral("Bob") << QStringLiteral("wx:bob-old");
    // The session is for "Carol", so it does not match "carol", and the key comes from the stored
    // contact instead.
    QTest::addRow("session name is case-sensitive: stored contact")
        << QStringLiteral("carol") << QStringLiteral("wx:carol");
    QTest::addRow("stored contact without key: its name") << QStringLiteral("Dan") << QStringLiteral("Dan");
    // The trailing blank is kept: trimming would have found the stored "Eve" and returned it
    // without the blank.
    QTest::addRow("unknown: the name itself") << QStringLiteral("Eve ") << QStringLiteral("Eve ");
}

void tst_ContactsTabModel::selectionKey()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    store(contact(QStringLiteral("carol"), QStringLiteral("wx:carol")));
    store(contact(QStringLiteral("Dan")));
    store(contact(QStringLiteral("Eve")));
    open();
    // Added oldest first: the store keeps the newest first.
    m_sessions->add(session(QStringLiteral("Ann"), QStringLiteral("wx:ann-old")));
    m_sessions->add(session(QStringLiteral("Ann"), QStringLiteral("wx:ann-new")));
    m_sessions->add(session(QStringLiteral("Bob"), QStringLiteral("wx:bob-old")));
    m_sessions->add(session(QStringLiteral("Bob"), QString()));
    m_sessions->add(session(QStringLiteral("Carol"), QStringLiteral("wx:Carol")));
    QCOMPARE(m_model->currentReplySelectionKey(name), expected);
}

void tst_ContactsTabModel::followerReactsOnlyToChanges()
{
    store(contact(QStringLiteral("Ann"), QStringLiteral("wx:ann")));
    store(contact(QStringLiteral("Bob")));
    // A reply flow switched to the tab while starting: the values found at creation select nothing.
    m_app->setWechatStatus(WeChatStatus::replying);
    m_app->setWechatReplyContact(QStringLiteral("Ann"));
    open();
    QVERIFY(!m_model->hasSelection());

    m_app->setWechatReplyContact(QStringLiteral("Bob"));
    QCOMPARE(m_model->selectedConversationKey(), QStringLiteral("Bob"));
    m_app->setWechatReplyContact(QString());
    // An emptied reply contact is no new target, so the selection stays.
    QCOMPARE(m_model->selectedConversationKey(), QStringLiteral("Bob"));
    m_app->setWechatStatus(WeChatStatus::idle);
    QCOMPARE(m_model->selectedConversationKey(), QStringLiteral("Bob"));

    // A manual click, then a new reply to the same name as before: the reply wins.
    m_app->setWechatReplyContact(QStringLiteral("Ann"));
    // The status is idle here, so a new contact name alone is enough to select.
    QCOMPARE(m_model->selectedConversationKey(), QStringLiteral("wx:ann"));
    m_model->selectContact(QStringLiteral("Bob"));
    // The contact is still Ann and does not change; the switch to replying alone selects her
    // again.
    m_app->setWechatStatus(WeChatStatus::replying);
    QCOMPARE(m_model->selectedConversationKey(), QStringLiteral("wx:ann"));

    // Going idle keeps the answered contact.
    m_model->selectContact(QStringLiteral("Bob"));
    m_app->setWechatStatus(WeChatStatus::idle);
    QCOMPARE(m_model->selectedConversationKey(), QStringLiteral("Bob"));
    // Replying with no known contact moves nothing.
    m_app->setWechatReplyContact(QString());
    m_app->setWechatStatus(WeChatStatus::replying);
    QCOMPARE(m_model->selectedConversationKey(), QStringLiteral("Bob"));
}

void tst_ContactsTabModel::newSelectionEndsEditing()
{
    ChatContact ann = contact(QStringLiteral("Ann"));
    ann.chatSettings = ChatSettings::templateSettings(ChatSettings::Template::workmate);
    store(ann);
    store(contact(QStringLiteral("Bob")));
    open();
    // Opens the editor and selects Ann as well, though no row was clicked; the draft is filled
    // from the contact passed in.
    m_model->openChatStrategy(ann);
    QVERIFY(m_model->isEditingSettings());
    QCOMPARE(m_model->selectedTemplate(), ChatSettings::Template::workmate);

    // Clicking the selected row again changes nothing.
    m_model->selectContact(QStringLiteral("Ann"));
    QVERIFY(m_model->isEditingSettings());

    m_model->selectContact(QStringLiteral("Bob"));
    QVERIFY(!m_model->isEditingSettings());
    QCOMPARE(m_model->selectedTemplate(), std::nullopt);
    // The draft stays, unsaved; the stored settings are untouched.
    QCOMPARE(m_model->editingSettings(), *ann.chatSettings);

    // A reply that selects another contact closes the editor too.
    m_model->openChatStrategy(m_chats->contacts()[*m_chats->findContactIndex(QStringLiteral("Bob"), {})]);
    QVERIFY(m_model->isEditingSettings());
    // Bob is the selected contact by now, so a reply to Ann changes the selection, and that closes
    // the editor.
    m_app->setWechatReplyContact(QStringLiteral("Ann"));
    QVERIFY(!m_model->isEditingSettings());
}

void tst_ContactsTabModel::chatStrategyOnUnselectedContact()
{
    ChatContact ann = contact(QStringLiteral("Ann"));
    ChatContact bob = contact(QStringLiteral("Bob"), QStringLiteral("wx:bob"));
    bob.chatSettings = ChatSettings::templateSettings(ChatSettings::Template::family);
    ChatContact cat = contact(QStringLiteral("Cat"));
    ChatSettings almost = ChatSettings::templateSettings(ChatSettings::Template::family);
    almost.customNotes += QLatin1Char(' ');
    cat.chatSettings = almost;
    store(ann);
    store(bob);
    store(cat);
    open();
    m_model->selectContact(QStringLiteral("Ann"));
    // Bob is not the selected contact: opening his strategy has to select him first and then edit.
    // With the opposite order the new selection would end the editing, as
    // newSelectionEndsEditing() shows.
    m_model->openChatStrategy(bob);
    QCOMPARE(m_model->selectedConversationKey(), QStringLiteral("wx:bob"));
    QVERIFY(m_model->isEditingSettings());
    QCOMPARE(m_model->selectedTemplate(), ChatSettings::Template::family);
    QCOMPARE(m_model->selectedContact()->id, bob.id);

    // A single extra blank matches no preset.
    m_model->openChatStrategy(cat);
    QVERIFY(m_model->isEditingSettings());
    QCOMPARE(m_model->selectedTemplate(), std::nullopt);
    QCOMPARE(m_model->editingSettings(), almost);
}

void tst_ContactsTabModel::visibility_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("withMessage");
    QTest::addColumn<bool>("withItem");
    QTest::addColumn<bool>("withSession");
    QTest::addColumn<bool>("listed");
    // The column type must be the very type that QFETCH reads, so the numbers are wrapped in
    // qsizetype.
    QTest::addColumn<qsizetype>("count");
    QTest::addRow("messages") << QStringLiteral("Ann") << true << false << false << true << qsizetype(1);
    // Context items put a contact in the list but do not count as messages.
    QTest::addRow("context items only")
        << QStringLiteral("Ann") << false << true << false << true << qsizetype(0);
    // Without messages of its own, the contact counts 1 for the reply session.
    QTest::addRow("reply session only")
        << QStringLiteral("Ann") << false << false << true << true << qsizetype(1);
    QTest::addRow("nothing") << QStringLiteral("Ann") << false << false << false << false << qsizetype(0);
    // A name of blanks keeps a contact out of the list whatever it holds. The count is 1 although
    // there is both a message and a session, so the two are not added up.
    QTest::addRow("blank name") << QStringLiteral(" \n ") << true << true << true << false << qsizetype(1);
}

void tst_ContactsTabModel::visibility()
{
    QFETCH(QString, name);
    QFETCH(bool, withMessage);
    QFETCH(bool, withItem);
    QFETCH(bool, withSession);
    QFETCH(bool, listed);
    QFETCH(qsizetype, count);
    ChatContact c = contact(name, QStringLiteral("wx:1"));
    if (!withMessage)
        c.messages.clear();
    if (withItem)
        c.contextItems = { item(QStringLiteral("q"), ConversationItemType::question) };
    store(c);
    open();
    // Added after open(), which creates the session store; the model has to take the new session
    // into account when asked.
    if (withSession)
        m_sessions->add(session(name, QStringLiteral("wx:1")));
    QCOMPARE(m_model->visibleContacts().size(), listed ? 1 : 0);
    QCOMPARE(m_model->messageCount(m_chats->contacts().first()), count);
    // Hidden from the list, still shown when selected.
    m_model->selectContact(QStringLiteral("wx:1"));
    QVERIFY(m_model->selectedContact().has_value());
}

void tst_ContactsTabModel::search_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("expected");
    // Newest update first: 7 o'clock for Zoë, 6 for Bob, 5 for Ann.
    const QStringList all { QStringLiteral("Zoë"), QStringLiteral("Bob"), QStringLiteral("Ann") };
    QTest::addRow("blank query") << QStringLiteral("  \t") << all;
    QTest::addRow("app name") << QStringLiteral("WeChat")
                              << QStringList { QStringLiteral("Bob"), QStringLiteral("Ann") };
    QTest::addRow("other letter case")
        << QStringLiteral("wechat") << QStringList { QStringLiteral("Bob"), QStringLiteral("Ann") };
    QTest::addRow("last message") << QStringLiteral("see you") << QStringList { QStringLiteral("Ann") };
    // Ann's "first words" is not her last message, and the search looks at the last one alone.
    QTest::addRow("earlier message") << QStringLiteral("first words") << QStringList {};
    // Zoë has nine context items, and the search reaches the first eight: item8 is found, item9 in
    // the next row is not.
    QTest::addRow("8th context item") << QStringLiteral("item8") << QStringList { QStringLiteral("Zoë") };
    QTest::addRow("9th context item") << QStringLiteral("item9") << QStringList {};
    // The searched fields are joined with a blank, so "bob boss" runs from the name into the
    // subtitle.
    QTest::addRow("across name and subtitle")
        << QStringLiteral("bob boss") << QStringList { QStringLiteral("Bob") };
    // Letter case is ignored but accents are not: "zoe" misses Zoë, while "ZOË" finds her.
    QTest::addRow("accents are not ignored") << QStringLiteral("zoe") << QStringList {};
    QTest::addRow("accented query") << QStringLiteral("ZOË") << QStringList { QStringLiteral("Zoë") };
    QTest::addRow("trimmed query") << QStringLiteral("  see you\n") << QStringList { QStringLiteral("Ann") };
}

void tst_ContactsTabModel::search()
{
    QFETCH(QString, query);
    QFETCH(QStringList, expected);
    ChatContact ann = contact(QStringLiteral("Ann"), QString(), 5);
    ann.appName = QStringLiteral("WeChat");
    ann.messages = { message(QStringLiteral("other"), QStringLiteral("first words"), 1),
        message(QStringLiteral("other"), QStringLiteral("see you"), 2) };
    ChatContact bob = contact(QStringLiteral("Bob"), QString(), 6);
    bob.appName = QStringLiteral("WeChat");
    bob.displaySubtitle = QStringLiteral("Boss");
    ChatContact zoe = contact(QStringLiteral("Zoë"), QStringLiteral("web:1"), 7);
    zoe.source = QStringLiteral("zhihu");
    for (int i = 1; i <= 9; ++i)
        zoe.contextItems.append(item(
            QStringLiteral("i%1").arg(i), ConversationItemType::comment, i, QStringLiteral("item%1").arg(i)));
    store(ann);
    store(bob);
    store(zoe);
    open();
    m_model->setContactSearchText(query);
    QCOMPARE(names(m_model->filteredContacts()), expected);
}

void tst_ContactsTabModel::manageModeAndSelectAllUnderSearch()
{
    ChatContact ann = contact(QStringLiteral("Ann"));
    // Ann alone gets an app name, so the query "wechat" lists her and hides Bob.
    ann.appName = QStringLiteral("WeChat");
    ChatContact bob = contact(QStringLiteral("Bob"));
    store(ann);
    store(bob);
    open();
    m_model->toggleManaging();
    QVERIFY(m_model->isManagingContacts());
    m_model->toggleContactSelection(QStringLiteral("Bob"));
    QCOMPARE(m_model->selectedContactKeys(), QSet<QString> { QStringLiteral("Bob") });
    // A row click in manage mode leaves the shown contact alone.
    QVERIFY(!m_model->hasSelection());

    // Leaving and entering manage mode forgets the checks.
    m_model->toggleManaging();
    m_model->toggleManaging();
    QVERIFY(m_model->selectedContactKeys().isEmpty());

    m_model->toggleContactSelection(QStringLiteral("Bob"));
    m_model->setContactSearchText(QStringLiteral("wechat"));
    // Bob is checked but hidden; Ann, the one listed contact, is unchecked, so not all are
    // selected.
    QVERIFY(!m_model->isAllFilteredSelected());
    m_model->toggleSelectAllFiltered();
    QCOMPARE(
        m_model->selectedContactKeys(), (QSet<QString> { QStringLiteral("Ann"), QStringLiteral("Bob") }));
    QVERIFY(m_model->isAllFilteredSelected());
    m_model->toggleSelectAllFiltered();
    // Deselecting leaves the hidden contact's check.
    QCOMPARE(m_model->selectedContactKeys(), QSet<QString> { QStringLiteral("Bob") });

    // Nothing matches. An empty list does not count as fully selected, and the toggle must not
    // touch Bob's hidden check.
    m_model->setContactSearchText(QStringLiteral("nobody"));
    QVERIFY(!m_model->isAllFilteredSelected());
    m_model->toggleSelectAllFiltered();
    QCOMPARE(m_model->selectedContactKeys(), QSet<QString> { QStringLiteral("Bob") });
}

void tst_ContactsTabModel::singleDeleteUnderSearch()
{
    ChatContact ann = contact(QStringLiteral("Ann"), QStringLiteral("wx:ann"));
    ChatContact bob = contact(QStringLiteral("Bob"));
    store(ann);
    store(bob);
    open();
    m_model->selectContact(QStringLiteral("wx:ann"));
    m_model->setContactSearchText(QStringLiteral("bob"));
    // Deleting another contact keeps the selection.
    m_model->deleteContact(bob);
    QCOMPARE(m_model->selectedConversationKey(), QStringLiteral("wx:ann"));
    // The files may go after deleteContact() has returned, so the disk can be checked only after
    // this wait.
    m_chats->waitForFileRemovals();
    QVERIFY(!QFile::exists(chatFile(bob)));
    m_model->deleteContact(ann);
    // Deleting the selected contact clears the selection, even though the search hides her from
    // the list.
    QVERIFY(!m_model->hasSelection());
    m_chats->waitForFileRemovals();
    QVERIFY(!QFile::exists(chatFile(ann)));
    QVERIFY(m_chats->contacts().isEmpty());
    QCOMPARE(m_model->contactSearchText(), QStringLiteral("bob"));
}

void tst_ContactsTabModel::bulkDeleteUnderSearch()
{
    ChatContact ann = contact(QStringLiteral("Ann"), QStringLiteral("wx:ann"), 5);
    ann.appName = QStringLiteral("WeChat");
    ChatContact bob = contact(QStringLiteral("Bob"), QString(), 6);
    ChatContact cat = contact(QStringLiteral("Cat"), QString(), 7);
    cat.appName = QStringLiteral("WeChat");
    store(ann);
    store(bob);
    store(cat);
    open();
    m_model->selectContact(QStringLiteral("wx:ann"));
    m_model->toggleManaging();
    // Checked before the search hides him, so that the deletion has a hidden contact to deal with.
    m_model->toggleContactSelection(QStringLiteral("Bob"));
    m_model->setContactSearchText(QStringLiteral("wechat"));
    m_model->toggleContactSelection(QStringLiteral("wx:ann"));
    // Attached after the setup, so that it counts the signals of the deletion alone.
    QSignalSpy changes(m_chats.get(), &ChatStore::contactsChanged);
    m_model->deleteSelectedContacts();

    // The hidden but checked Bob goes too; Cat, listed but unchecked, stays.
    QCOMPARE(names(m_chats->contacts()), QStringList { QStringLiteral("Cat") });
    // One change of the store for both: the views rebuild their lists once.
    QCOMPARE(changes.size(), 1);
    m_chats->waitForFileRemovals();
    QVERIFY(!QFile::exists(chatFile(ann)));
    QVERIFY(!QFile::exists(chatFile(bob)));
    QVERIFY(QFile::exists(chatFile(cat)));
    // Ann was also the selected contact, so the selection goes with her. Deleting also empties the
    // checks and ends manage mode.
    QVERIFY(!m_model->hasSelection());
    QVERIFY(m_model->selectedContactKeys().isEmpty());
    QVERIFY(!m_model->isManagingContacts());
}

void tst_ContactsTabModel::bulkDeleteWithNothingChecked()
{
    ChatContact ann = contact(QStringLiteral("Ann"));
    store(ann);
    open();
    m_model->toggleManaging();
    // With no contact checked this does nothing, not even leave manage mode, unlike a real
    // deletion.
    m_model->deleteSelectedContacts();
    QVERIFY(m_model->isManagingContacts());
    QCOMPARE(m_chats->contacts().size(), 1);
    QVERIFY(QFile::exists(chatFile(ann)));
}

void tst_ContactsTabModel::scrollDecisions()
{
    using Scroll = ContactsTabModel::Scroll;
    open();
    QSignalSpy scrolls(m_model.get(), &ContactsTabModel::scrollToEnd);
    // Streamed reply text while no contact is shown: no list to scroll.
    m_app->setWechatReplyAnswer(QStringLiteral("a"));
    QCOMPARE(scrolls.size(), 0);

    QCOMPARE(m_model->noteShownMessageCount(3), Scroll::none); // first appearance: the top
    QCOMPARE(m_model->noteShownMessageCount(3), Scroll::none); // another contact with 3
    // Any change of the count scrolls, up or down: 3 to 7 here, 7 to 6 in the next line. The two
    // calls with 3 gave no signal, so the total is two.
    QCOMPARE(m_model->noteShownMessageCount(7), Scroll::toEndAnimated);
    QCOMPARE(m_model->noteShownMessageCount(6), Scroll::toEndAnimated); // a deleted message
    QCOMPARE(scrolls.size(), 2);
    QCOMPARE(scrolls.last().at(0).toBool(), true);

    m_app->setWechatReplyAnswer(QStringLiteral("ab"));
    QCOMPARE(scrolls.size(), 3);
    // Streamed text scrolls without animation, once for each change of the text, whereas a new
    // message count scrolls with it.
    QCOMPARE(scrolls.last().at(0).toBool(), false);

    // After showing nothing, the column starts over at its top.
    QCOMPARE(m_model->noteShownMessageCount(std::nullopt), Scroll::none);
    // The earlier 6 has been forgotten; otherwise 9 would count as a change and scroll to the end.
    QCOMPARE(m_model->noteShownMessageCount(9), Scroll::none);
}

void tst_ContactsTabModel::threadOrder()
{
    using T = ConversationItemType;
    // The order is by type first, then time, then id: "sys" is the oldest but comes last, and "r1"
    // of second 1 follows the comments of second 2. "c9" and "c10" share a time, and compared as
    // text "c10" comes first, since 1 sorts before 9.
    const QList<ConversationItem> captured { item(QStringLiteral("sys"), T::system, 0),
        item(QStringLiteral("r1"), T::reply, 1), item(QStringLiteral("c9"), T::comment, 2),
        item(QStringLiteral("c10"), T::comment, 2), item(QStringLiteral("t1"), T::text, 3),
        item(QStringLiteral("a2"), T::answer, 5), item(QStringLiteral("a1"), T::answer, 4),
        item(QStringLiteral("q"), T::question, 6), item(QStringLiteral("e1"), T::emoji, 2) };
    QStringList ids;
    for (const ConversationItem &i : ContactsTabModel::threadOrderedItems(captured))
        ids.append(i.id);
    QCOMPARE(ids,
        (QStringList { QStringLiteral("q"), QStringLiteral("a1"), QStringLiteral("a2"), QStringLiteral("c10"),
            QStringLiteral("c9"), QStringLiteral("r1"), QStringLiteral("e1"), QStringLiteral("t1"),
            QStringLiteral("sys") }));
    QCOMPARE(captured.first().id, QStringLiteral("sys")); // the input is left as it was

    // Equal in every key: input order.
    const QList<ConversationItem> twins { item(QStringLiteral("x"), T::text, 1, QStringLiteral("first")),
        item(QStringLiteral("x"), T::image, 1, QStringLiteral("second")) };
    // Text and image rank the same, and time and id are equal too, so a stable sort has to keep
    // "first" in front.
    QCOMPARE(ContactsTabModel::threadOrderedItems(twins).first().content, QStringLiteral("first"));
}

void tst_ContactsTabModel::indentation_data()
{
    QTest::addColumn<ConversationItemType>("type");
    QTest::addColumn<std::optional<QString>>("parent");
    QTest::addColumn<int>("indent");
    QTest::addColumn<QString>("caption");
    using T = ConversationItemType;
    const std::optional<QString> none;
    const std::optional<QString> p = QStringLiteral("p");
    QTest::addRow("question") << T::question << p << 0 << QStringLiteral("问题");
    // An answer is indented by 10 only under a parent; the next row has none and stays at 0.
    QTest::addRow("answer with parent") << T::answer << p << 10 << QStringLiteral("回答");
    QTest::addRow("answer without parent") << T::answer << none << 0 << QStringLiteral("回答");
    // The parent id is present but empty, and the comment still gets its full 20.
    QTest::addRow("comment, empty parent id")
        << T::comment << std::optional<QString>(QString()) << 20 << QStringLiteral("评论");
    QTest::addRow("reply") << T::reply << p << 30 << QStringLiteral("回复");
    // A parent id alone indents nothing: text stays at 0 here, as do question and system.
    QTest::addRow("text with parent") << T::text << p << 0 << QStringLiteral("消息");
    QTest::addRow("system") << T::system << p << 0 << QStringLiteral("系统");
}

void tst_ContactsTabModel::indentation()
{
    QFETCH(ConversationItemType, type);
    QFETCH(std::optional<QString>, parent);
    QFETCH(int, indent);
    QFETCH(QString, caption);
    QCOMPARE(
        ContactsTabModel::indent(item(QStringLiteral("x"), type, 0, QStringLiteral("c"), parent)), indent);
    QCOMPARE(ContactsTabModel::label(type), caption);
}

void tst_ContactsTabModel::siteIcons_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("icon");
    QTest::addRow("zhihu") << QStringLiteral("Zhihu") << QStringLiteral("quote.bubble");
    QTest::addRow("xiaohongshu") << QStringLiteral("xiaohongshu") << QStringLiteral("book.pages");
    QTest::addRow("douyin") << QStringLiteral("DOUYIN") << QStringLiteral("play.rectangle");
    // A site without an icon of its own gets the general bubble, as does an empty source.
    QTest::addRow("douban") << QStringLiteral("douban")
                            << QStringLiteral("bubble.left.and.text.bubble.right");
    QTest::addRow("empty") << QString() << QStringLiteral("bubble.left.and.text.bubble.right");
    // The source is not trimmed, so a leading blank makes "zhihu" an unknown site.
    QTest::addRow("padded") << QStringLiteral(" zhihu")
                            << QStringLiteral("bubble.left.and.text.bubble.right");
}

void tst_ContactsTabModel::siteIcons()
{
    QFETCH(QString, source);
    QFETCH(QString, icon);
    QCOMPARE(ContactsTabModel::iconName(source), icon);
}

// Deleting from the tab removes a picture only when no message refers to it any more, and never
// a file outside the data folder named by a record.
void tst_ContactsTabModel::imageDeletion()
{
    // A folder beside the data folder, holding a file that no deletion may touch.
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    // Message pictures live in the data folder's images folder.
    const QString images = m_dir->path() + QStringLiteral("/chat_history/images");
    QVERIFY(QDir().mkpath(images));
    const QString shared = images + QStringLiteral("/shared.jpg");
    const QString own = images + QStringLiteral("/own.jpg");
    const QString foreign = outside.path() + QStringLiteral("/precious.jpg");
    // Begins with the data folder's path but climbs out of it by "..", and so names the same file
    // as "foreign". It works because both temporary folders have the same parent.
    const QString sneaky = m_dir->path() + QStringLiteral("/../") + QFileInfo(outside.path()).fileName()
        + QStringLiteral("/precious.jpg");
    for (const QString &path : { shared, own, foreign }) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    ChatContact ann = contact(QStringLiteral("Ann"));
    ann.messages.first().setImagePath(shared);
    ChatContact bob = contact(QStringLiteral("Bob"));
    bob.messages.first().setImagePath(shared);
    bob.messages.append(message(QStringLiteral("other"), QStringLiteral("pic"), 1));
    bob.messages.last().setImagePath(own);
    ChatContact eve = contact(QStringLiteral("Eve"));
    eve.messages.first().setImagePath(foreign);
    eve.messages.append(message(QStringLiteral("other"), QStringLiteral("pic"), 1));
    eve.messages.last().setImagePath(sneaky);
    store(ann);
    store(bob);
    store(eve);
    open();

    // Bob's deletion takes own.jpg, which no other message uses, but leaves shared.jpg because
    // Ann's message still refers to it.
    m_model->deleteContact(bob);
    m_chats->waitForFileRemovals();
    QVERIFY(QFile::exists(shared));
    QVERIFY(!QFile::exists(own));
    m_model->deleteContact(ann);
    m_chats->waitForFileRemovals();
    QVERIFY(!QFile::exists(shared));
    // Eve names the outside file twice, directly and through "..". Her own record goes, the
    // picture stays.
    m_model->deleteContact(eve);
    m_chats->waitForFileRemovals();
    QVERIFY(QFile::exists(foreign));
    QVERIFY(!QFile::exists(chatFile(eve)));
}

void tst_ContactsTabModel::templateEditorSaveEnabled_data()
{
    QTest::addColumn<QString>("understanding");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("enabled");
    QTest::addRow("both filled") << QStringLiteral("read it") << QStringLiteral("answer it") << true;
    QTest::addRow("reply erased") << QStringLiteral("read it") << QString() << false;
    // Both texts are judged after trimming: blanks alone count as erased, while the padded texts
    // of the next row pass.
    QTest::addRow("understanding of blanks")
        << QStringLiteral(" \n\t") << QStringLiteral("answer it") << false;
    QTest::addRow("padded texts") << QStringLiteral("  a ") << QStringLiteral("\nb") << true;
}

void tst_ContactsTabModel::templateEditorSaveEnabled()
{
    QFETCH(QString, understanding);
    QFETCH(QString, reply);
    QFETCH(bool, enabled);
    ChatContact ann = contact(QStringLiteral("Ann"));
    ann.appName = QStringLiteral("Lark");
    store(ann);
    open();
    m_model->openAppTemplateEditor(ann);
    m_model->setAppUnderstandingPrompt(understanding);
    m_model->setAppReplyPrompt(reply);
    QCOMPARE(m_model->canSaveAppTemplate(), enabled);
    QCOMPARE(ContactsTabModel::showsPromptPlaceholder(understanding), understanding.trimmed().isEmpty());
    // Also called when saving is disabled: then it has to do nothing, so the draft stays open and
    // no file appears.
    m_model->saveAppTemplate();
    QCOMPARE(m_model->hasAppTemplateDraft(), !enabled);
    QCOMPARE(QFile::exists(m_templates->filePath()), enabled);
}

void tst_ContactsTabModel::templateEditorSaveAndReset()
{
    ChatContact ann = contact(QStringLiteral("Ann"));
    ann.appName = QStringLiteral("Lark");
    store(ann);
    open();
    m_model->openAppTemplateEditor(ann);
    QVERIFY(m_model->hasAppTemplateDraft());
    QVERIFY(!m_model->isAppTemplateCustomized());
    // Kept for comparison: both a cancel and a reset have to bring this text back.
    const QString builtIn = m_model->appReplyPrompt();
    QVERIFY(!builtIn.isEmpty());

    // Cancel stores nothing.
    m_model->setAppReplyPrompt(QStringLiteral("speak as me"));
    m_model->cancelAppTemplate();
    QVERIFY(!m_model->hasAppTemplateDraft());
    QVERIFY(!QFile::exists(m_templates->filePath()));

    m_model->openAppTemplateEditor(ann);
    QCOMPARE(m_model->appReplyPrompt(), builtIn);
    // Saved with blanks around it; the reopened editor shows the text trimmed.
    m_model->setAppReplyPrompt(QStringLiteral("  speak as me\n"));
    m_model->saveAppTemplate();
    QVERIFY(!m_model->hasAppTemplateDraft());
    QFile file(m_templates->filePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains("speak as me"));
    // Closed so that the same QFile can be opened again later and read the new content from the
    // start.
    file.close();

    m_model->openAppTemplateEditor(ann);
    QVERIFY(m_model->isAppTemplateCustomized());
    QCOMPARE(m_model->appReplyPrompt(), QStringLiteral("speak as me"));
    m_model->resetAppTemplate();
    QVERIFY(!m_model->hasAppTemplateDraft());
    // The reset is written at once, without a save, and the file stays in place, as it can still
    // be opened.
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains("speak as me"));
    m_model->openAppTemplateEditor(ann);
    QCOMPARE(m_model->appReplyPrompt(), builtIn);
}

void tst_ContactsTabModel::cardFaces()
{
    using Face = ContactsTabModel::CardFace;
    ChatContact none = contact(QStringLiteral("Ann"));
    ChatContact empty = contact(QStringLiteral("Bob"));
    // Settings that are present but hold four empty texts count as no settings, so the card shows
    // the prompt.
    empty.chatSettings = ChatSettings {};
    ChatContact blank = contact(QStringLiteral("Cat"));
    // One blank is already content here: the texts are not trimmed, and the card shows the
    // summary.
    blank.chatSettings = ChatSettings { QStringLiteral(" "), {}, {}, {} };
    open();
    QCOMPARE(m_model->cardFace(none), Face::prompt);
    QCOMPARE(m_model->cardFace(empty), Face::prompt);
    QCOMPARE(m_model->cardFace(blank), Face::summary);
    m_model->editFromCard(blank);
    // The editor takes over the card for whatever contact is asked about, even though it was
    // opened for "blank".
    QCOMPARE(m_model->cardFace(none), Face::editor);
    QCOMPARE(m_model->editingSettings(), *blank.chatSettings);
    // A contact without settings starts from an empty draft, not from the texts left by the last
    // one.
    m_model->editFromCard(none);
    QCOMPARE(m_model->editingSettings(), ChatSettings {});
}

void tst_ContactsTabModel::summaryPills_data()
{
    QTest::addColumn<ChatSettings>("settings");
    QTest::addColumn<QStringList>("icons");
    QTest::addRow("notes only") << ChatSettings { {}, {}, {}, QStringLiteral("n") }
                                << QStringList { QStringLiteral("note.text") };
    // The fields are given as goal, other person, persona, notes, but the pills swap the middle
    // two.
    QTest::addRow("all, persona before other person")
        << ChatSettings { QStringLiteral("g"), QStringLiteral("o"), QStringLiteral("p"), QStringLiteral("n") }
        << QStringList { QStringLiteral("target"), QStringLiteral("person.crop.circle"),
               QStringLiteral("person.fill"), QStringLiteral("note.text") };
}

void tst_ContactsTabModel::summaryPills()
{
    QFETCH(ChatSettings, settings);
    QFETCH(QStringList, icons);
    QStringList shown;
    for (const ContactsTabModel::Pill &pill : ContactsTabModel::settingsSummary(settings))
        shown.append(pill.icon);
    QCOMPARE(shown, icons);
}

void tst_ContactsTabModel::cardSaveCancelClear()
{
    ChatContact ann = contact(QStringLiteral("Ann"), QStringLiteral("wx:ann"));
    const ChatSettings stored = ChatSettings::templateSettings(ChatSettings::Template::client);
    ann.chatSettings = stored;
    store(ann);
    open();
    // Reads the file anew on each call. nullopt stands for an unreadable file as well as for
    // missing settings, while a match with a value also proves that the file was read.
    auto storedOnDisk = [&]() -> std::optional<ChatSettings> {
        QFile f(chatFile(ann));
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        const auto c = ChatContact::fromJson(QJsonDocument::fromJson(f.readAll()).object());
        if (!c)
            return std::nullopt;
        return c->chatSettings;
    };
    m_model->openChatStrategy(ann);
    QCOMPARE(m_model->selectedTemplate(), ChatSettings::Template::client);

    // Clear then cancel: the stored settings stay.
    m_model->clearDraft();
    // Clearing touches the draft and the preset mark; the editor stays open, and the disk copy
    // stays as it was until a save.
    QVERIFY(m_model->isEditingSettings());
    QCOMPARE(m_model->selectedTemplate(), std::nullopt);
    QCOMPARE(m_model->editingSettings(), ChatSettings {});
    m_model->cancelEditing();
    QVERIFY(!m_model->isEditingSettings());
    QCOMPARE(storedOnDisk(), stored);

    // Typed draft saved.
    m_model->editFromCard(ann);
    ChatSettings typed = stored;
    typed.chatGoal = QStringLiteral("plan the trip");
    m_model->setEditingSettingsDraft(typed);
    // ann is a copy made before the edit and tells which contact to save; the texts come from the
    // draft, not from her old settings.
    m_model->saveSettings(ann);
    QVERIFY(!m_model->isEditingSettings());
    QCOMPARE(storedOnDisk(), typed);

    // Clear then save stores four empty texts, and the card falls back to the prompt.
    m_model->editFromCard(m_chats->contacts().first());
    m_model->clearDraft();
    m_model->saveSettings(ann);
    // Compares with a present but empty value, which is not the same as nullopt: the record keeps
    // a settings entry.
    QCOMPARE(storedOnDisk(), ChatSettings {});
    QCOMPARE(m_model->cardFace(m_chats->contacts().first()), ContactsTabModel::CardFace::prompt);
}

// A preset replaces every text of the draft, typed ones included; nothing is stored before save.
void tst_ContactsTabModel::quickFillReplacesDraft()
{
    ChatContact ann = contact(QStringLiteral("Ann"), QStringLiteral("wx:ann"));
    store(ann);
    open();
    auto storedOnDisk = [&]() -> std::optional<ChatSettings> {
        QFile f(chatFile(ann));
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        const auto c = ChatContact::fromJson(QJsonDocument::fromJson(f.readAll()).object());
        if (!c)
            return std::nullopt;
        return c->chatSettings;
    };
    m_model->openChatStrategy(ann);
    QCOMPARE(ContactsTabModel::templateIcon(m_model->selectedTemplate()), QStringLiteral("doc.text"));
    m_model->setEditingSettingsDraft(
        ChatSettings { QStringLiteral("typed goal"), {}, {}, QStringLiteral("typed") });

    m_model->applyTemplate(ChatSettings::Template::date);
    QCOMPARE(m_model->selectedTemplate(), ChatSettings::Template::date);
    QCOMPARE(ContactsTabModel::templateIcon(m_model->selectedTemplate()), QStringLiteral("heart"));
    // The outer parentheses are needed because the commas inside the braces would split the
    // macro's arguments.
    QCOMPARE(m_model->editingSettings(),
        (ChatSettings { QStringLiteral("展现魅力，推进关系"), QStringLiteral("相亲/约会对象"),
            QStringLiteral("幽默风趣，真诚有内涵"), QStringLiteral("适当展现兴趣，不要太急切") }));
    // The draft is filled, but the contact on disk has no settings yet.
    QCOMPARE(storedOnDisk(), std::nullopt);

    // Typing keeps the preset marked; another preset then replaces the typed text.
    ChatSettings typed = m_model->editingSettings();
    typed.myPersona = QStringLiteral("quiet");
    m_model->setEditingSettingsDraft(typed);
    // Typing does not compare the texts again, unlike opening the editor, so the mark stays though
    // the persona differs from the preset.
    QCOMPARE(m_model->selectedTemplate(), ChatSettings::Template::date);
    m_model->applyTemplate(ChatSettings::Template::family);
    QCOMPARE(m_model->editingSettings(), ChatSettings::templateSettings(ChatSettings::Template::family));

    m_model->saveSettings(ann);
    // Saving ends the editing and with it the preset mark, though the saved texts are exactly the
    // family preset.
    QCOMPARE(m_model->selectedTemplate(), std::nullopt);
    QCOMPARE(storedOnDisk(), ChatSettings::templateSettings(ChatSettings::Template::family));
}

// The editor opens on the understanding prompt; the text on screen is the selected tab's.
void tst_ContactsTabModel::templateEditorTabs()
{
    ChatContact ann = contact(QStringLiteral("Ann"));
    ann.appName = QStringLiteral("Lark");
    store(ann);
    open();
    m_model->openAppTemplateEditor(ann);
    QCOMPARE(m_model->appPromptTab(), ContactsTabModel::AppPromptTab::understanding);
    m_model->setAppUnderstandingPrompt(QStringLiteral("read it"));
    // Blanks alone, so that the reply tab can show its placeholder while the understanding tab has
    // a text.
    m_model->setAppReplyPrompt(QStringLiteral(" \n "));
    QCOMPARE(m_model->activePrompt(), QStringLiteral("read it"));
    QVERIFY(!m_model->showsActivePromptPlaceholder());

    QSignalSpy changed(m_model.get(), &ContactsTabModel::appTemplateEditChanged);
    // Index 1 is the reply tab. The switch gives one signal, and the calls for the active prompt
    // now answer for the reply.
    m_model->setAppPromptTabIndex(1);
    QCOMPARE(changed.count(), 1);
    QVERIFY(m_model->showsActivePromptPlaceholder());
    m_model->setActivePrompt(QStringLiteral("answer it"));
    QCOMPARE(m_model->appReplyPrompt(), QStringLiteral("answer it"));
    QCOMPARE(m_model->appUnderstandingPrompt(), QStringLiteral("read it"));
    QVERIFY(m_model->canSaveAppTemplate());

    m_model->cancelAppTemplate();
    m_model->openAppTemplateEditor(ann);
    // Reopening starts on the first tab again, although the reply tab was active at the cancel.
    QCOMPARE(m_model->appPromptTab(), ContactsTabModel::AppPromptTab::understanding);
    QVERIFY(!QFile::exists(m_templates->filePath()));
}

void tst_ContactsTabModel::templateSubtitle_data()
{
    QTest::addColumn<QString>("bundleID");
    QTest::addColumn<QString>("displayName");
    QTest::addColumn<QString>("expected");
    // The bundle id wins over the name when there is one; without it the name is shown after
    // "app:".
    QTest::addRow("bundle id") << QStringLiteral("com.lark.app") << QStringLiteral("Lark")
                               << QStringLiteral("com.lark.app");
    QTest::addRow("no bundle id") << QString() << QStringLiteral("Lark") << QStringLiteral("app:Lark");
}

void tst_ContactsTabModel::templateSubtitle()
{
    QFETCH(QString, bundleID);
    QFETCH(QString, displayName);
    QFETCH(QString, expected);
    ChatContact ann = contact(QStringLiteral("Ann"));
    ann.appBundleID = bundleID;
    ann.appName = displayName;
    store(ann);
    open();
    m_model->openAppTemplateEditor(ann);
    QCOMPARE(ContactsTabModel::templateSubtitle(*m_model->appTemplateDraft()), expected);
}

void tst_ContactsTabModel::messageImages_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("shown");
    // The folders exist only while a test runs, so the rows hold placeholders that messageImages()
    // fills in. The plain literals become QStrings, the column's type, through Qt's overload for
    // const char pointers.
    QTest::addRow("picture in the image folder") << "{data}/chat_history/images/img_1.jpg" << true;
    QTest::addRow("picture outside the data folder") << "{outside}/img.jpg" << false;
    // From chat_history two steps up lead to the data folder's parent, where the outside folder
    // lies.
    QTest::addRow("climbing out with ..") << "{data}/chat_history/../../{outsideName}/img.jpg" << false;
    // The path itself stays inside the folder, and following the link shows a target outside.
    QTest::addRow("link inside pointing out") << "{data}/chat_history/images/link.jpg" << false;
    QTest::addRow("missing file") << "{data}/chat_history/images/gone.jpg" << false;
    // The file is there and ends in .jpg, but its content is no image, so the extension does not
    // decide.
    QTest::addRow("not a picture") << "{data}/chat_history/images/notes.jpg" << false;
    // Names the real picture, but without the data folder in front; relative paths are not
    // resolved against that folder.
    QTest::addRow("relative path") << "chat_history/images/img_1.jpg" << false;
    QTest::addRow("no path") << "" << false;
}

// A message's picture is shown only from a readable image file inside the data folder.
void tst_ContactsTabModel::messageImages()
{
    QFETCH(QString, path);
    QFETCH(bool, shown);
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    const QString images = m_dir->path() + QStringLiteral("/chat_history/images");
    QVERIFY(QDir().mkpath(images));
    QImage picture(8, 4, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QVERIFY(picture.save(images + QStringLiteral("/img_1.jpg"), "JPEG"));
    QVERIFY(picture.save(outside.path() + QStringLiteral("/img.jpg"), "JPEG"));
    QVERIFY(QFile::link(outside.path() + QStringLiteral("/img.jpg"), images + QStringLiteral("/link.jpg")));
    QFile notes(images + QStringLiteral("/notes.jpg"));
    QVERIFY(notes.open(QIODevice::WriteOnly));
    notes.write("not a picture");
    notes.close();

    // The closing brace is part of each pattern, so "{outside}" cannot match inside
    // "{outsideName}", and the order of the replacements does not matter.
    path.replace(QStringLiteral("{data}"), m_dir->path())
        .replace(QStringLiteral("{outsideName}"), QFileInfo(outside.path()).fileName())
        .replace(QStringLiteral("{outside}"), outside.path());
    // The row without a path stands for a message that has no picture, passed as nullopt and not
    // as an empty path.
    const std::optional<QString> imagePath = path.isEmpty() ? std::nullopt : std::optional<QString>(path);
    const QString viewable = ContactsTabModel::viewableImagePath(imagePath, m_dir->path());
    QCOMPARE(!viewable.isEmpty(), shown);
    // An accepted path comes back in canonical form, with links and ".." resolved, so it may
    // differ from the text passed in when the temporary folder itself lies behind a link.
    if (shown)
        QCOMPARE(viewable, QFileInfo(path).canonicalFilePath());
}

QTEST_GUILESS_MAIN(tst_ContactsTabModel)
#include "tst_ContactsTabModel.moc"
