/*
 * Drives HomeViewModel without any QML: a test arranges settings, files or application state in
 * the Fixture, calls make(), then acts on the view model and checks its properties, its change
 * signals and what reached the collaborators. The application state is shared by both sides, so a
 * change made there must show in the view model and the other way round. Waits run on a virtual
 * clock and file removal can be made to fail, which lets timing and partial failures be tested
 * exactly. Only the sign-out test uses a real client, against a loopback server.
 */
#include "AccountFixture.h"
#include "FaultyStoreFiles.h"
#include "LogCapture.h"
#include "LoopbackHttpServer.h"
#include "VirtualClock.h"

#include "App/Dictation/AppState.h"
#include "Main/HomeViewModel.h"
#include "Services/NimbarosaAuthService.h"
#include "Services/WeChat/ReplySessionStore.h"

#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// Lets these types travel in a QVariant, which the columns of the data tables and QFETCH rely on.
Q_DECLARE_METATYPE(AppStatus)
Q_DECLARE_METATYPE(HomeViewModel::StatusCard)
Q_DECLARE_METATYPE(std::optional<AuthUser>)

// The main window's content while signed in: tabs, status card, banner, account, the open
// shortcut row, the tutorial's first appearance and the history-cache clean-up.
class tst_HomeViewModel : public QObject
{
    Q_OBJECT

    struct Fixture
    {
        AccountFixture account;
        AppState appState;
        // The view model's waits run on this clock, so a test ends them with advance() and need
        // not sleep.
        VirtualClock clock;
        QTemporaryDir dataDir;
        // Paths put in its failRemoval set cannot be deleted, which stands for a file that is
        // stuck.
        FaultyStoreFiles files;
        std::unique_ptr<ReplySessionStore> replies;
        // The values passed to the keep-alive callback, in the order of the calls.
        QList<bool> warmCalls;
        int networkSettingsOpened = 0;
        // Read through a callback at the moment of asking, so a test may change it after make().
        bool networkSettingsExist = true;
        // Declared last and so destroyed first: the view model uses the members above it.
        std::unique_ptr<HomeViewModel> home;

        Fixture()
        {
            // Has to come before make(), which dereferences the account's settings, auth and
            // quota.
            account.start();
            replies = std::make_unique<ReplySessionStore>(dataDir.path(), files);
        }
        HomeViewModel &make()
        {
            // Whatever the view model should find from the start, such as a stored flag, has to be
            // in place before this. The callbacks capture the fixture itself, so it must outlive
            // the view model and stay where it is in memory.
            home = std::make_unique<HomeViewModel>(HomeViewModel::Collaborators {
                appState,
                *account.settings,
                *account.auth,
                *account.quota,
                *replies,
                account.defaults,
                clock,
                nullptr,
                [this](bool on) { warmCalls.append(on); },
                [this] { ++networkSettingsOpened; },
                [this] { return networkSettingsExist; },
            });
            return *home;
        }
        void writeFile(const QString &relative, const QByteArray &bytes)
        {
            const QString path = dataDir.filePath(relative);
            // Opening a file for writing does not create its folders, so they are made first.
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        }
    };
    std::unique_ptr<Fixture> f;

private Q_SLOTS:
    // Qt Test runs init and cleanup around each test function and each row of a data table, so no
    // row sees the settings, files or signals of another.
    void init() { f = std::make_unique<Fixture>(); }
    void cleanup() { f.reset(); }

    // --- tutorial ---------------------------------------------------------------------------

    void tutorialUnset()
    {
        HomeViewModel &home = f->make();
        QSignalSpy shown(&home, &HomeViewModel::showTutorialChanged);
        home.appeared();
        // One step short of the wait and then the last one: 349 must not show the tutorial, 349 +
        // 1 = 350 must.
        f->clock.advance(349);
        QVERIFY(!home.showTutorial());
        f->clock.advance(1);
        QVERIFY(home.showTutorial());
        QCOMPARE(shown.size(), 1);
        // Appearing again while it shows schedules nothing.
        home.appeared();
        // Zero means both that the first wait is used up and that the second appearance started no
        // new one.
        QCOMPARE(f->clock.pendingCount(), 0);
    }

    void tutorialCompleted()
    {
        // Stored before appeared(), so that no wait is started at all; the pending count proves
        // this more strictly than the hidden tutorial does.
        f->account.defaults.setValue(HomeViewModel::TutorialCompletedKey, true);
        HomeViewModel &home = f->make();
        home.appeared();
        QCOMPARE(f->clock.pendingCount(), 0);
        f->clock.advance(1000);
        QVERIFY(!home.showTutorial());
        // The popover's item opens it whatever the flag says.
        home.setShowUserPopover(true);
        // Choosing an item also closes the popover, which is why it is opened first.
        home.chooseTutorial();
        QVERIFY(!home.showUserPopover());
        QVERIFY(home.showTutorial());
        home.closeTutorial();
        QVERIFY(!home.showTutorial());
    }

    void tutorialCompletedDuringTheWait()
    {
        HomeViewModel &home = f->make();
        home.appeared();
        f->clock.advance(200);
        // The wait is 350 and only 200 has passed, so the flag changes while the wait is pending.
        // The tutorial stays hidden only if the flag is read again when the wait ends.
        f->account.defaults.setValue(HomeViewModel::TutorialCompletedKey, true);
        f->clock.advance(1000);
        QVERIFY(!home.showTutorial());
    }

    void tutorialTwoAppearances()
    {
        HomeViewModel &home = f->make();
        QSignalSpy shown(&home, &HomeViewModel::showTutorialChanged);
        home.appeared();
        f->clock.advance(100);
        home.appeared(); // before the first wait ended: both waits run, one change
        // The first wait ends at 350 and the second at 100 + 350 = 450; the clock now stands at
        // 1100, past both. The second finds the tutorial already showing, hence the single signal.
        f->clock.advance(1000);
        QVERIFY(home.showTutorial());
        QCOMPARE(shown.size(), 1);
    }

    // --- history cache ----------------------------------------------------------------------

    void cacheCleanUpWithAFileThatStays()
    {
        f->writeFile(QStringLiteral("reply_history/screenshots/a.jpg"), QByteArray(1500, 'a'));
        f->writeFile(QStringLiteral("reply_history/screenshots/b.jpg"), QByteArray(700, 'b'));
        const QString stuck = f->dataDir.filePath(QStringLiteral("reply_history/screenshots/b.jpg"));
        // The removal of b.jpg will fail while a.jpg can go, so the clean-up ends halfway.
        f->files.failRemoval.insert(stuck);
        HomeViewModel &home = f->make();
        home.setShowUserPopover(true);
        home.chooseClearHistoryCache();
        QVERIFY(!home.showUserPopover());
        QVERIFY(home.showHistoryCacheConfirm());
        // The two files alone make 1500 + 700 = 2200 bytes, taken as a lower bound.
        QVERIFY(home.historyCacheBytes() >= 2200);
        // Only the text around the figure is compared, so the exact size may differ as long as it
        // is given in kB.
        QVERIFY(home.historyCacheConfirmMessage().startsWith(
            QStringLiteral("Temporary reply history cache will be cleared. About ")));
        QVERIFY(home.historyCacheConfirmMessage().contains(QLatin1String(" kB may be freed.")));
        // Nothing is deleted before the user confirms.
        QVERIFY(QFile::exists(f->dataDir.filePath(QStringLiteral("reply_history/screenshots/a.jpg"))));

        // One file that stays must not stop the others: a.jpg is gone, b.jpg remains, and the
        // title says that only part was cleared.
        home.confirmClearHistoryCache();
        QVERIFY(!home.showHistoryCacheConfirm());
        QVERIFY(home.showHistoryCacheResult());
        QCOMPARE(home.historyCacheResultTitle(), QStringLiteral("Some cache could not be cleared"));
        QVERIFY(!QFile::exists(f->dataDir.filePath(QStringLiteral("reply_history/screenshots/a.jpg"))));
        QVERIFY(QFile::exists(stuck));
        // The result is still showing, and its title has to follow the language without another
        // clean-up.
        f->account.settings->setAppLanguage(AppLanguage::zh);
        QCOMPARE(home.historyCacheResultTitle(), QStringLiteral("部分缓存未能清理"));

        // Once the file can go, the next clean-up succeeds.
        f->files.failRemoval.clear();
        // The earlier result is put away first, then the whole path of choosing and confirming is
        // walked again with b.jpg left to delete.
        home.setShowHistoryCacheResult(false);
        home.chooseClearHistoryCache();
        home.confirmClearHistoryCache();
        QCOMPARE(home.historyCacheResultTitle(), QStringLiteral("缓存已清理"));
        QVERIFY(!QFile::exists(stuck));
    }

    void byteCounts_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("chinese");
        QTest::addRow("zero") << qint64(0) << "0 bytes"
                              << "0 字节";
        QTest::addRow("under a kilobyte") << qint64(999) << "999 bytes"
                                          << "999 字节";
        // Units are decimal and the precision grows with them. Kilobytes have no decimals, so 1500
        // is 1.5 and rounds to 2 kB; megabytes have up to one, so 2'350'000 is 2.35 and becomes
        // 2.4 MB; gigabytes have up to two, so 1'234'567'890 becomes 1.23 GB.
        QTest::addRow("decimal kilobytes") << qint64(1500) << "2 kB"
                                           << "2 kB";
        QTest::addRow("megabytes") << qint64(2'350'000) << "2.4 MB"
                                   << "2.4 MB";
        // A zero after the point is dropped: 3 MB, not 3.0 MB.
        QTest::addRow("whole megabytes") << qint64(3'000'000) << "3 MB"
                                         << "3 MB";
        QTest::addRow("gigabytes") << qint64(1'234'567'890) << "1.23 GB"
                                   << "1.23 GB";
    }
    void byteCounts()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, english);
        QFETCH(QString, chinese);
        // In these rows the languages differ only in the word for bytes; the larger units read the
        // same in both.
        QCOMPARE(HomeViewModel::formatByteCount(bytes, AppLanguage::en), english);
        QCOMPARE(HomeViewModel::formatByteCount(bytes, AppLanguage::zh), chinese);
    }

    // --- status card and banner -------------------------------------------------------------

    void statusCards_data()
    {
        QTest::addColumn<AppStatus>("status");
        QTest::addColumn<HomeViewModel::StatusCard>("card");
        QTest::addColumn<QString>("message");
        // Of the states listed here only processing and error have a card, and only the error
        // brings a message. The others must leave the card at none.
        QTest::addRow("processing") << AppStatus::processing() << HomeViewModel::StatusCard::processing << "";
        QTest::addRow("error") << AppStatus::error(QStringLiteral("Speech failed"))
                               << HomeViewModel::StatusCard::error << "Speech failed";
        QTest::addRow("recording") << AppStatus::recording(RecordingMode::translate)
                                   << HomeViewModel::StatusCard::none << "";
        QTest::addRow("ready") << AppStatus::ready() << HomeViewModel::StatusCard::none << "";
        QTest::addRow("hint") << AppStatus::hint() << HomeViewModel::StatusCard::none << "";
        QTest::addRow("connecting device")
            << AppStatus::connectingDevice() << HomeViewModel::StatusCard::none << "";
    }
    void statusCards()
    {
        QFETCH(AppStatus, status);
        QFETCH(HomeViewModel::StatusCard, card);
        QFETCH(QString, message);
        HomeViewModel &home = f->make();
        // The spy is set up before the status changes, as it sees only what is emitted after it
        // was made.
        QSignalSpy changed(&home, &HomeViewModel::statusCardChanged);
        f->appState.setStatus(status);
        QCOMPARE(home.statusCard(), card);
        QCOMPARE(home.statusCardMessage(), message);
        // The view model starts without a card, so a status that maps to none changes nothing and
        // must not signal.
        QCOMPARE(changed.size(), card == HomeViewModel::StatusCard::none ? 0 : 1);
    }

    void bannerDismiss()
    {
        HomeViewModel &home = f->make();
        QSignalSpy appSide(&f->appState, &AppState::showNetworkErrorChanged);
        QSignalSpy viewSide(&home, &HomeViewModel::showNetworkErrorChanged);
        home.dismissNetworkBanner(); // already down: nobody is told
        QCOMPARE(appSide.size(), 0);
        QCOMPARE(viewSide.size(), 0);
        f->appState.setShowNetworkError(true);
        QVERIFY(home.showNetworkError());
        home.openNetworkSettings(); // the banner stays
        QCOMPARE(f->networkSettingsOpened, 1);
        QVERIFY(home.showNetworkError());
        home.dismissNetworkBanner();
        QVERIFY(!f->appState.showNetworkError());
        // One signal for the banner coming up and one for it going down; the dismissal at the
        // start and the opening of the settings add none.
        QCOMPARE(appSide.size(), 2);
        QCOMPARE(viewSide.size(), 2);
    }

    // The banner offers the network settings only where something can open them; where
    // nothing can, the log says why as the banner comes up.
    void bannerOffersOnlyWhatOpens_data()
    {
        QTest::addColumn<bool>("exist");
        QTest::addRow("settings tool") << true;
        QTest::addRow("no settings tool") << false;
    }
    void bannerOffersOnlyWhatOpens()
    {
        QFETCH(bool, exist);
        f->networkSettingsExist = exist;
        HomeViewModel &home = f->make();
        // Capturing has to begin before the banner comes up, since that is when the reason is
        // logged.
        LogCapture log;
        f->appState.setShowNetworkError(true);
        QCOMPARE(home.networkSettingsOffered(), exist);
        const QString why = QStringLiteral(
            "[HomeView] No network settings tool on this desktop (neither GNOME's nor KDE's settings nor "
            "nm-connection-editor): the banner offers no \"Open System Settings\"");
        // Exactly one line where the tool is absent and none where it exists, so the log neither
        // repeats itself nor complains without cause.
        QCOMPARE(log.lines().count(why), exist ? 0 : 1);
        // A settings tool installed meanwhile is offered the next time the banner comes up.
        home.dismissNetworkBanner();
        // The banner must go down and come up again for this to count: the answer is asked for
        // anew each time it appears.
        f->networkSettingsExist = true;
        f->appState.setShowNetworkError(true);
        QVERIFY(home.networkSettingsOffered());
    }

    void tabsFollowTheController()
    {
        HomeViewModel &home = f->make();
        QSignalSpy tab(&home, &HomeViewModel::selectedTabChanged);
        // The first change comes from the application state and the second from the view; each
        // side must see the other's.
        f->appState.setSelectedTab(MainTab::autoChat); // a reply flow, the status-bar menu
        QCOMPARE(home.selectedTab(), MainTab::autoChat);
        home.setSelectedTab(MainTab::home);
        QCOMPARE(f->appState.selectedTab(), MainTab::home);
        // One signal per change: a value handed to the application state and back must not be
        // announced twice.
        QCOMPARE(tab.size(), 2);
    }

    void language()
    {
        HomeViewModel &home = f->make();
        QSignalSpy changed(&home, &HomeViewModel::languageChanged);
        home.selectLanguage(QStringLiteral("zh"));
        QCOMPARE(f->account.settings->appLanguage(), AppLanguage::zh);
        QCOMPARE(home.languageName(), QStringLiteral("中文"));
        // The choice is also written to the user defaults, under the key read here.
        QCOMPARE(f->account.defaults.value(QStringLiteral("appLanguage")).toString(), QStringLiteral("zh"));
        // The rows are built from the current language, so their labels change with it.
        QCOMPARE(home.shortcutRows().first().toMap().value(QStringLiteral("label")).toString(),
            QStringLiteral("语音转文字"));
        // Choosing the current language again and choosing a code that is not supported are both
        // ignored: the count stays at the one change made above.
        home.selectLanguage(QStringLiteral("zh"));
        home.selectLanguage(QStringLiteral("fr"));
        QCOMPARE(changed.size(), 1);
    }

    // --- shortcut rows ----------------------------------------------------------------------

    void oneRowOpenAtATime()
    {
        HomeViewModel &home = f->make();
        // -1 stands for no open row; any other value is a ShortcutFeature as an int.
        QCOMPARE(home.expandedShortcutValue(), -1);
        home.toggleShortcut(int(ShortcutFeature::autoReply));
        QCOMPARE(home.expandedShortcut(), ShortcutFeature::autoReply);
        // Toggling a different row moves the opening there, so autoReply closes without a call of
        // its own. Toggling the open row, as below, closes it.
        home.toggleShortcut(int(ShortcutFeature::translate));
        QCOMPARE(home.expandedShortcut(), ShortcutFeature::translate);
        home.toggleShortcut(int(ShortcutFeature::translate));
        QCOMPARE(home.expandedShortcutValue(), -1);
        QStringList order;
        // Each row is flattened to its label, a space and its keys joined by plus signs, so one
        // comparison checks order, wording and keys together.
        for (const QVariant &row : home.shortcutRows())
            order.append(row.toMap().value(QStringLiteral("label")).toString() + QLatin1Char(' ')
                + row.toMap().value(QStringLiteral("keys")).toStringList().join(QLatin1Char('+')));
        QCOMPARE(order,
            (QStringList { "Voice to Text fn", "Auto Reply fn+R", "Instruction Reply fn+I",
                "Translate fn+⇧ / T", "Q&A fn+Q" }));
    }

    // --- account ----------------------------------------------------------------------------

    void identities_data()
    {
        QTest::addColumn<std::optional<AuthUser>>("user");
        QTest::addColumn<QString>("avatar");
        QTest::addColumn<bool>("symbol");
        QTest::addColumn<QString>("name");
        // AuthUser holds the id and then an optional e-mail. An e-mail gives its first letter in
        // upper case as the avatar and is itself the account name.
        QTest::addRow("e-mail") << std::optional<AuthUser>(
            AuthUser { "ann@example.com", QStringLiteral("ann@example.com") })
                                << "A" << false << "ann@example.com";
        // An e-mail that is present but empty still counts as one: the name stays empty and does
        // not fall back to the id "x", and the avatar is a question mark.
        QTest::addRow("empty e-mail")
            << std::optional<AuthUser>(AuthUser { "x", QString() }) << "?" << false << "";
        // With no e-mail at all the account is taken for a phone account: a symbol replaces the
        // letter and the id becomes the name, even when the id is empty as in the next row.
        QTest::addRow("phone") << std::optional<AuthUser>(AuthUser { "+8613800000000", std::nullopt }) << ""
                               << true << "+8613800000000";
        QTest::addRow("phone without id")
            << std::optional<AuthUser>(AuthUser { "", std::nullopt }) << "" << true << "";
        QTest::addRow("nobody") << std::optional<AuthUser>() << "?" << false << "";
    }
    void identities()
    {
        QFETCH(std::optional<AuthUser>, user);
        QFETCH(QString, avatar);
        QFETCH(bool, symbol);
        QFETCH(QString, name);
        const HomeViewModel::Identity identity = HomeViewModel::identity(user);
        QCOMPARE(identity.avatarText, avatar);
        QCOMPARE(identity.avatarIsSymbol, symbol);
        QCOMPARE(identity.accountName, name);
    }

    void signOutMakesNoRequest()
    {
        // The real backend client against a loopback backend that counts every request.
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        LoopbackHttpServer backend;
        QVERIFY(backend.listen());
        MemoryUserDefaults defaults;
        MemorySecretStore secrets;
        SuspendableClock clock;
        // The settings carry the loopback server's address, so it has to be listening before they
        // are made.
        SettingsStore settings(defaults, secrets,
            SettingsStore::Environment { backend.baseUrl().toString(), { QStringLiteral("en") }, {} });
        NimbarosaAuthService client({ 2000, 2000 }, clock);
        AuthState auth(secrets, defaults, settings, clock, clock);
        QuotaState quota(client, settings, auth);
        AuthSession session;
        session.accessToken = QStringLiteral("at-9");
        session.expiresAt = clock.wall.addSecs(3600);
        session.tokenType = QStringLiteral("bearer");
        session.user.id = QStringLiteral("+8613800000000");
        // Applying a session sets off a status request of its own. It is waited for and then
        // cleared from the record, so that what is counted later can only come from the sign-out.
        auth.apply(session);
        QTRY_COMPARE(backend.requestCount(), 1); // the sign-in's own status refresh
        QTRY_VERIFY(!quota.isLoading());
        backend.clearRequests();

        f->make();
        // The callbacks stay empty, as this test neither switches the keep-alive nor touches the
        // network settings.
        HomeViewModel home(HomeViewModel::Collaborators {
            f->appState, settings, auth, quota, *f->replies, defaults, f->clock, nullptr, {}, {} });
        QCOMPARE(home.accountName(), QStringLiteral("+8613800000000"));
        QVERIFY(home.avatarIsSymbol());
        QSignalSpy account(&home, &HomeViewModel::accountChanged);
        home.setShowUserPopover(true);
        home.signOut();
        QVERIFY(!home.showUserPopover());
        QVERIFY(auth.isAuthenticated()); // after the click has been handled
        // The sign-out runs from the event loop, which this macro keeps turning while it waits;
        // without that the state would never change.
        QTRY_VERIFY(!auth.isAuthenticated());
        // Signing out also removes the stored session record, so a later start cannot restore it.
        QVERIFY(!secrets.items().contains(AuthState::RecordName));
        QVERIFY(!account.isEmpty());
        QCOMPARE(home.avatarText(), QStringLiteral("?"));
        // A count of zero would hold at once, so a request sent late gets 100 ms to arrive before
        // the count is taken.
        QTest::qWait(100);
        QCOMPARE(backend.requestCount(), 0);
    }

    void keepAliveSwitch()
    {
        HomeViewModel &home = f->make();
        // Nothing is stored yet, so this checks that the keep-alive is on by default.
        QVERIFY(home.bluetoothKeepAlive());
        QSignalSpy changed(&home, &HomeViewModel::bluetoothKeepAliveChanged);
        home.setBluetoothKeepAlive(false);
        home.setBluetoothKeepAlive(true);
        // Each switch is passed on once, with its new value and in order.
        QCOMPARE(f->warmCalls, (QList<bool> { false, true }));
        // The fallback is false, so a value that was never stored would fail here and not pass for
        // the default.
        QCOMPARE(f->account.defaults.value(QStringLiteral("bluetoothKeepAlive")).toBool(false), true);
        QCOMPARE(changed.size(), 2);
    }

    void popoverItems()
    {
        f->account.auth->apply(f->account.session());
        HomeViewModel &home = f->make();
        // Counted only now because signing in or building the view model may already have fetched
        // the user; just the increase from opening the popover matters.
        const int before = f->account.client.count(QStringLiteral("fetchUserInfo"));
        home.setShowUserPopover(true);
        home.popoverOpened();
        // Compared without waiting: the fetch has to be asked for within popoverOpened() itself.
        QCOMPARE(f->account.client.count(QStringLiteral("fetchUserInfo")), before + 1);
        home.chooseChromePluginGuide();
        QVERIFY(!home.showUserPopover());
        QVERIFY(home.showChromePluginGuide());
    }
};

// No GUI application is needed, as no window or QML is made; the event loop that the waiting
// macros and the network need is still there.
QTEST_GUILESS_MAIN(tst_HomeViewModel)
#include "tst_HomeViewModel.moc"
