/*
 * Checks how ChromePluginManager copies the extension folder, works out a status from the
 * connected clients, logs it within limits and opens Chrome's pages. Each test gets a fresh
 * temporary directory, virtual clock, notifier, fake launcher and manager from init. The manager
 * asks a client source for its list: normally one that returns m_clients and counts the call in
 * m_listings, in one test a real bridge with socket clients. Tests set the clients, trigger a
 * refresh by call, timer or notification, wait on the count or status, and then read the status,
 * the captured log and the launcher's calls. Time moves only when a test advances the clock.
 */
#include "App/Extension/ChromePluginManager.h"
#include "FakeChromeExtension.h"
#include "LogCapture.h"
#include "Platform/DesktopLauncher.h"
#include "Services/WebContext/ChromeBridgeService.h"
#include "Utils/Log.h"
#include "Utils/Notifier.h"
#include "Utils/PeerLog.h"
#include "VirtualClock.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Creates missing parent folders, then replaces the file's content; the file is closed when the
// function returns. A failed QVERIFY here marks the test as failed but leaves only this helper, so
// the caller carries on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Builds a client last seen ageSeconds before 09:00, the time at which init starts the virtual
// clock. An age of 30 gives 08:59:30, so a larger age means a client seen longer ago.
ChromeBridgeClientSnapshot client(const QString &name, const QString &version, int ageSeconds = 0,
    const QString &url = QStringLiteral("https://www.zhihu.com/"))
{
    return { name, version, QStringLiteral("zhihu"), QStringLiteral("知乎"), url,
        QDateTime(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC).addSecs(-ageSeconds) };
}
} // namespace

// Lets QFETCH and QTest::addColumn carry the client list as a test data column.
Q_DECLARE_METATYPE(QList<ChromeBridgeClientSnapshot>)

class tst_ChromePluginManager : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<Notifier> m_notifier;
    std::unique_ptr<FakeDesktopLauncher> m_launcher;
    std::unique_ptr<ChromeBridgeService> m_bridge;
    std::unique_ptr<ChromePluginManager> m_manager;
    QList<ChromeBridgeClientSnapshot> m_clients;
    // Number of times the manager asked for clients. Tests use it both to wait for a refresh and
    // to prove that none happened.
    int m_listings = 0;
    QStringList m_log;

    // The folder to copy from and the place the copy goes. Neither exists until something creates
    // it: init writes the source, and the manager makes the target.
    QString source() const { return m_dir->filePath(QStringLiteral("share/dictra/chrome_extension")); }
    QString target() const { return m_dir->filePath(QStringLiteral("data/Dictra/ChromeExtension")); }

    // Over m_clients, or over the clients of a real bridge.
    void makeManager(const QString &webStore = {}, ChromeBridgeService *bridge = nullptr)
    {
        // The first candidate never exists, so finding the manifest shows that the manager moves
        // on to the next source folder. An empty webStore means there is no store listing.
        ChromePluginManager::Environment environment { target(),
            { m_dir->filePath(QStringLiteral("missing")), source() }, webStore };
        ChromePluginManager::ClientSource clients
            = [this]() -> QCoro::Task<QList<ChromeBridgeClientSnapshot>> {
            // Counted before the list is handed over, so a higher count says that the manager has
            // asked, not that it has applied the answer.
            ++m_listings;
            // A copy: QCoro moves from what co_return names.
            QList<ChromeBridgeClientSnapshot> copy = m_clients;
            co_return copy;
        };
        // This source bypasses the counter. With a real bridge m_listings stands still, so
        // refreshAndWait can't be used and the tests wait on the status instead.
        if (bridge)
            clients = [bridge] { return bridge->clientSnapshots(); };
        // The manager is given references to the clock, notifier and launcher, so those have to
        // exist before it and stay until it is gone. Assigning here also destroys a manager made
        // earlier, after the new one is built.
        m_manager
            = std::make_unique<ChromePluginManager>(environment, clients, *m_clock, *m_notifier, *m_launcher);
    }

    QStringList statusLines() const { return m_log.filter(QStringLiteral("[ChromePlugin] status=")); }

    // Waits until the client source is called again. The status can follow later, which is why
    // callers poll it with QTRY_COMPARE afterwards.
    void refreshAndWait()
    {
        const int before = m_listings;
        m_manager->refreshStatus();
        QTRY_VERIFY(m_listings > before);
    }

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        writeFile(source() + QStringLiteral("/manifest.json"),
            R"({"manifest_version":3,"name":"Dictra","version":"1.0.0"})");
        writeFile(source() + QStringLiteral("/icons/icon.png"), "png");
        m_clock = std::make_unique<VirtualClock>(QDateTime(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC));
        m_notifier = std::make_unique<Notifier>();
        m_launcher = std::make_unique<FakeDesktopLauncher>();
        m_clients.clear();
        m_listings = 0;
        m_log.clear();
        // The sink captures this test object and stays installed for the whole process, so cleanup
        // has to take it out again.
        Log::setSink([this](const QString &line) { m_log.append(line); });
        makeManager();
    }
    void cleanup()
    {
        // As the program quits: the manager stops, then the bridge, which hands this thread the
        // answers to the refreshes that still wait for it. Without that, a refresh the bridge
        // answered after the test's last check would be left waiting.
        if (m_manager)
            m_manager->stop();
        if (m_bridge)
            m_bridge->stop();
        // The manager goes first because its client source may hold a raw pointer to the bridge.
        m_manager.reset();
        m_bridge.reset();
        Log::setSink({});
    }

    void launchCopiesTheFolder()
    {
        // A file that the source doesn't have. If the copy merged into the old folder instead of
        // replacing it, this file would survive.
        writeFile(target() + QStringLiteral("/stale.js"), "old");
        QCOMPARE(m_manager->statusKind(), ChromePluginStatus::unknown);
        QSignalSpy changed(m_manager.get(), &ChromePluginManager::statusChanged);
        m_manager->start();
        QVERIFY(QFileInfo::exists(target() + QStringLiteral("/manifest.json")));
        QVERIFY(QFileInfo::exists(target() + QStringLiteral("/icons/icon.png")));
        QVERIFY(!QFileInfo::exists(target() + QStringLiteral("/stale.js"))); // replaced in full
        QCOMPARE(m_manager->expectedVersion(), QStringLiteral("1.0.0"));
        QTRY_COMPARE(m_manager->statusKind(), ChromePluginStatus::notConnected);
        QTRY_COMPARE(m_listings, 2); // the start's refresh and the loop's first turn
        // Two refreshes ran, but both found no client. Only the step from unknown to notConnected
        // counts as a change, and the log gets one line for the same reason.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(statusLines(),
            QStringList { QStringLiteral("[ChromePlugin] status=notConnected, client=none, "
                                         "expectedVersion=1.0.0, localManifest=true") });
    }

    void statusTable_data()
    {
        QTest::addColumn<QList<ChromeBridgeClientSnapshot>>("clients");
        // "copy" prepares the target, "copy deleted" prepares and then removes it, "source only"
        // leaves things as init made them, and "nothing" removes the source without ever
        // preparing.
        QTest::addColumn<QString>("layout"); // "copy", "source only", "nothing", "copy deleted"
        QTest::addColumn<QString>("status");
        using L = QList<ChromeBridgeClientSnapshot>;
        QTest::addRow("same version") << L { client("dictra_chrome", "1.0.0") } << "copy"
                                      << "connected(1.0.0)";
        // A newer client is a mismatch too: the versions are tested for equality, not for which is
        // higher.
        QTest::addRow("other version") << L { client("dictra_chrome", "1.1.0") } << "copy"
                                       << "versionMismatch(current=1.1.0, expected=1.0.0)";
        // The comparison is on the text, without filling in missing parts, so "1.0" and "1.0.0"
        // differ. This row also shows that the content script's client name is accepted.
        QTest::addRow("1.0 is not 1.0.0") << L { client("dictra_chrome_content", "1.0") } << "copy"
                                          << "versionMismatch(current=1.0, expected=1.0.0)";
        // An empty version can't be compared, so the client counts as connected and the text in
        // the brackets is empty.
        QTest::addRow("no version reported") << L { client("dictra_chrome", "") } << "copy"
                                             << "connected()";
        QTest::addRow("other client names are ignored") << L { client("something_else", "1.0.0") } << "copy"
                                                        << "notConnected";
        // The clients were last seen at 08:59:30 and 08:59:59. The second wins although it comes
        // later in the list, so its matching 1.0.0 decides and the older client's 2.0.0 is
        // ignored.
        QTest::addRow("the most recently seen client")
            << L { client("dictra_chrome_content", "2.0.0", 30), client("dictra_chrome", "1.0.0", 1) }
            << "copy"
            << "connected(1.0.0)";
        // Without a copy on disk there is nothing to be out of step with, so 2.0.0 is reported as
        // connected even though the expected version is still 1.0.0.
        QTest::addRow("copy deleted: no mismatch") << L { client("dictra_chrome", "2.0.0") } << "copy deleted"
                                                   << "connected(2.0.0)";
        QTest::addRow("copy deleted, no client, source remains") << L {} << "copy deleted"
                                                                 << "notConnected";
        // directoryMissing needs both folders gone. In the two rows around this one the source
        // alone is enough to give notConnected.
        QTest::addRow("nothing anywhere") << L {} << "nothing"
                                          << "directoryMissing";
        QTest::addRow("no copy yet, a source") << L {} << "source only"
                                               << "notConnected";
    }
    void statusTable()
    {
        QFETCH(QList<ChromeBridgeClientSnapshot>, clients);
        QFETCH(QString, layout);
        QFETCH(QString, status);
        // The copy has to be made before it is deleted: preparation is what reads the expected
        // version, which the last check of this test wants to find still in place.
        if (layout == QLatin1String("copy") || layout == QLatin1String("copy deleted"))
            m_manager->prepareExtensionDirectoryIfNeeded();
        if (layout == QLatin1String("copy deleted"))
            QVERIFY(QDir(target()).removeRecursively());
        if (layout == QLatin1String("nothing"))
            QVERIFY(QDir(source()).removeRecursively());
        m_clients = clients;
        refreshAndWait();
        QTRY_COMPARE(m_manager->status().logText(), status);
        // The expected version survives the loss of the copy.
        if (layout == QLatin1String("copy deleted"))
            QCOMPARE(m_manager->expectedVersion(), QStringLiteral("1.0.0"));
    }

    void statusLogOncePerChange()
    {
        m_manager->prepareExtensionDirectoryIfNeeded();
        m_clients = { client("dictra_chrome", "1.0.0") };
        refreshAndWait();
        // The second refresh finds the same client with the same fields, so it must add no line.
        refreshAndWait();
        QCOMPARE(statusLines().size(), 1);
        QCOMPARE(statusLines().first(),
            QStringLiteral("[ChromePlugin] status=connected(1.0.0), "
                           "client=dictra_chrome:v1.0.0:zhihu:https://www.zhihu.com/, "
                           "expectedVersion=1.0.0, localManifest=true"));
        // Only the page changed: same status, a new line.
        QSignalSpy changed(m_manager.get(), &ChromePluginManager::statusChanged);
        m_clients
            = { client("dictra_chrome", "1.0.0", 0, QStringLiteral("https://www.zhihu.com/question/1")) };
        refreshAndWait();
        QTRY_COMPARE(statusLines().size(), 2);
        // The log line includes the page address but the status doesn't. A new address therefore
        // writes a line without emitting statusChanged.
        QCOMPARE(changed.size(), 0);
    }

    // Status lines of the widest fields the cut lets through (escaped line separators and one
    // character of many marks in the client's version, site and address) cost no more than
    // their byte budget in an interval: far fewer lines than the line bound allows are written,
    // and the interval's summary counts the rest with their bytes.
    void statusLinesHaveAByteBudget()
    {
        // Fills a field right up to both cuts. The separators and the letter make PeerFieldLimit
        // characters, and the combining marks pile onto that letter until PeerFieldUnitLimit code
        // units are reached. With limits of 10 and 30, for example, that would be 9 + 1 + 20 = 30
        // units.
        const QString widest = QString(Log::PeerFieldLimit - 1, QChar(0x2028)) + QLatin1Char('a')
            + QString(Log::PeerFieldUnitLimit - Log::PeerFieldLimit, QChar(0x20D0));
        m_manager->start();
        for (int i = 0; i < ChromePluginManager::StatusLineBurst; ++i) {
            // The number in front makes each version new, so every turn of the loop is a change
            // that would earn a line.
            const QString version = QString::number(i) + widest;
            m_clients
                = { { QStringLiteral("dictra_chrome"), version, widest, widest, widest, m_clock->now() } };
            refreshAndWait();
            // The status holds the shortened and escaped form of the version, so the test looks
            // for what Log::peerField makes of it and not for the raw text.
            QTRY_VERIFY(m_manager->status().logText().contains(Log::peerField(version)));
        }
        qsizetype bytes = 0;
        // Counts UTF-8 bytes and not characters, plus one for the line break that ends each line.
        for (const QString &line : statusLines())
            bytes += line.toUtf8().size() + 1;
        QVERIFY2(bytes <= ChromePluginManager::StatusLineByteBudget, qPrintable(QString::number(bytes)));
        // Fewer than half of the allowed lines means that the byte budget stopped the writing, not
        // the limit on the number of lines.
        QVERIFY2(statusLines().size() < ChromePluginManager::StatusLineBurst / 2,
            qPrintable(QString::number(statusLines().size())));
        m_clock->advance(ChromePluginManager::StatusLineIntervalMs);
        // The summary gives the total left out, how many of those were status lines, and how many
        // fell to the byte budget together with their size. It appears only once the virtual
        // interval has passed.
        QTRY_VERIFY(m_log.indexOf(QRegularExpression(QStringLiteral(
                        "^\\[ChromePlugin\\] Left out \\d+ lines of the last 60 s: status \\d+; \\d+ of "
                        "them \\(\\d+ bytes\\) past the budget of %1 bytes$")
                                                         .arg(ChromePluginManager::StatusLineByteBudget)))
            >= 0);
    }

    // Behind the real bridge, a local peer says hello a hundred times with a 100 KB address that
    // changes each time, and others connect for one hello each: the status lines stay few and
    // short, every one a line of its own; when the interval ends one line counts the rest, and
    // the status as it is then follows.
    void longChangingFieldsBehindTheRealBridge()
    {
        m_bridge = std::make_unique<ChromeBridgeService>(
            ChromeBridgeService::Options { 0, m_clock.get(), m_notifier.get() });
        ChromeBridgeService &bridge = *m_bridge;
        bridge.start();
        // The bridge starts on its own thread, so the port the clients need is not known at once.
        QTRY_VERIFY(bridge.listeningPort().has_value());
        // Replaces the manager that init made over m_clients.
        makeManager({}, &bridge);
        LogCapture log; // the bridge logs from its own thread
        m_manager->start();
        QTRY_COMPARE(m_manager->statusKind(), ChromePluginStatus::notConnected);

        // 20 characters of address and 102,400 letters, so each hello carries about 100 KB. page
        // puts a number in front, which makes each address differ from the last.
        const QString address
            = QStringLiteral("https://example.com/") + QString(100 * 1024, QLatin1Char('u'));
        const auto page = [&](int i) {
            // The line break in the site name would begin what looks like a separate log entry if
            // it were written as it is. The checks below expect it as a visible \n within the
            // status line.
            return QJsonObject { { QStringLiteral("site"),
                                     QString(QStringLiteral("site\n[App] Quitting") + QString::number(i)) },
                { QStringLiteral("title"), QStringLiteral("title") },
                { QStringLiteral("url"), QString(QString::number(i) + address) },
                { QStringLiteral("version"), QStringLiteral("1.0.0") } };
        };
        FakeChromeExtension talker;
        talker.open(*bridge.listeningPort());
        QTRY_VERIFY(talker.isConnected());
        // Hellos that come faster than the manager refreshes fold into one status. The first
        // ones are each let through until their line is written, so that the burst is used up
        // on any machine (one line is the status before the talker); the rest come at once.
        const auto statusLines
            = [&log] { return log.lines().filter(QStringLiteral("[ChromePlugin] status=")).size(); };
        for (int i = 0; i < 100; ++i) {
            talker.sendHello(QStringLiteral("dictra_chrome"), page(i));
            // One line stands before the talker and each accepted hello adds one, so after hello i
            // there are i + 2: two lines after hello 0, three after hello 1. Once the burst is
            // used up no new line comes, and waiting for one would time out.
            if (i + 2 <= ChromePluginManager::StatusLineBurst)
                QTRY_COMPARE(statusLines(), i + 2);
        }
        for (int i = 0; i < 50; ++i) {
            FakeChromeExtension once;
            once.open(*bridge.listeningPort());
            QTRY_VERIFY(once.isConnected());
            once.sendHello(QStringLiteral("dictra_chrome_content"), page(1000 + i));
            once.close();
            // Waits for each short connection to end before opening the next, so they come one
            // after another.
            QTRY_VERIFY(once.wasClosed());
        }
        // The last hello is taken: the talker is the one client left, at its last address.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // Hello 99 is the talker's last, hence the address starting with "99https".
                // Requiring a single client also makes sure that the short connections have left
                // the list. waitFor runs an event loop until the bridge's thread answers.
                const auto list = QCoro::waitFor(bridge.clientSnapshots());
                return list.size() == 1 && list.first().url.startsWith(QStringLiteral("99https"));
            }(),
            30000);
        m_manager->refreshStatus();
        QTRY_COMPARE(m_manager->status().logText(), QStringLiteral("connected(1.0.0)"));
        qsizetype bytes = 0;
        // Matches the control characters, including line feed and delete, and the Unicode line and
        // paragraph separators: whatever could break one entry into several lines or disturb a
        // terminal.
        static const QRegularExpression control(QStringLiteral("[\\x00-\\x1f\\x7f-\\x9f\\x{2028}\\x{2029}]"));
        for (const QString &line : log.lines()) {
            QVERIFY2(!line.contains(control), qPrintable(line.left(300)));
            QVERIFY2(line.size() < 2000, qPrintable(line.left(300)));
            bytes += line.toUtf8().size() + 1;
        }
        // The 150 hellos carried about 15 MB of addresses in all. Staying under 128 KiB for the
        // whole log, the bridge's own lines included, shows that the fields are cut before they
        // are written.
        QVERIFY2(bytes < 128 * 1024, qPrintable(QString::number(bytes)));
        const QStringList written = log.lines().filter(QStringLiteral("[ChromePlugin] status="));
        QCOMPARE(written.size(), ChromePluginManager::StatusLineBurst);

        // Before the talker goes stale, one sign of life; then the interval ends.
        m_clock->advance(40000);
        talker.sendPing(QStringLiteral("dictra_chrome"), page(99));
        // Moving the clock before the bridge has taken the ping would let the talker age from its
        // last hello. A lastSeenAt equal to the current virtual time proves that the ping was
        // handled.
        QTRY_VERIFY(QCoro::waitFor(bridge.clientSnapshots()).first().lastSeenAt == m_clock->now().toUTC());
        // Completes the interval. With the 60 s that the summary names, 20,000 ms are left after
        // the first 40,000.
        m_clock->advance(ChromePluginManager::StatusLineIntervalMs - 40000);
        QTRY_VERIFY(log.contains(QStringLiteral("[ChromePlugin] Left out ")));
        // A snapshot, but the index found in it stays valid for later calls to lines(), because
        // the log only grows at its end.
        const QStringList lines = log.lines();
        const qsizetype summary = lines.indexOf(QRegularExpression(
            QStringLiteral("^\\[ChromePlugin\\] Left out \\d+ lines of the last 60 s: status \\d+$")));
        QVERIFY(summary >= 0);
        // The bridge, on its own thread, may log between the two.
        QTRY_VERIFY(
            log.lines().indexOf(QRegularExpression(QStringLiteral("^\\[ChromePlugin\\] status=.*")), summary)
            > 0);
        const QString last = log.lines().at(log.lines().indexOf(
            QRegularExpression(QStringLiteral("^\\[ChromePlugin\\] status=.*")), summary));
        QVERIFY2(last.startsWith(
                     QStringLiteral("[ChromePlugin] status=connected(1.0.0), client=dictra_chrome:v1.0.0:"
                                    "site\\n[App] Quitting99:99https://example.com/uuu")),
            qPrintable(last.left(300)));
        // The ellipsis marks where the long address was cut. The fields after it are still
        // complete, so one long value can't push them out of the line.
        QVERIFY2(last.endsWith(QStringLiteral("…, expectedVersion=1.0.0, localManifest=true")),
            qPrintable(last.right(100)));
    }

    void loopAndBridgeNotification()
    {
        m_manager->start();
        // As in launchCopiesTheFolder, start asks once itself and the loop's first turn asks
        // again. The counts below build on these two: three after the timer, four after the
        // bridge's notification, five after the second start.
        QTRY_COMPARE(m_listings, 2);
        // One millisecond short of the loop's period of 3000 ms. Together with the single
        // millisecond below, this pins the period from both sides.
        m_clock->advance(2999);
        QCoreApplication::processEvents();
        QCOMPARE(m_listings, 2);
        m_clients = { client("dictra_chrome", "1.0.0") };
        m_clock->advance(1);
        QTRY_COMPARE(m_listings, 3);
        QTRY_COMPARE(m_manager->statusKind(), ChromePluginStatus::connected);

        m_clients.clear();
        m_notifier->post(Notifications::ChromeBridgeClientStatusChanged);
        QTRY_COMPARE(m_manager->statusKind(), ChromePluginStatus::notConnected);
        // A notification the manager doesn't watch. Had it caused a refresh, the count below would
        // go past five.
        m_notifier->post(Notifications::PasteTargetPromptWillShow);
        m_manager->start(); // refreshes once more; no second loop, no second observer
        QTRY_COMPARE(m_listings, 5);

        m_manager->stop();
        // After stop neither a full period nor the watched notification may lead to another
        // listing.
        m_clock->advance(3000);
        m_notifier->post(Notifications::ChromeBridgeClientStatusChanged);
        QCoreApplication::processEvents();
        QCOMPARE(m_listings, 5);
    }

    // The order of preference is google-chrome, google-chrome-stable, chromium. The first two rows
    // list the programs in different orders, which shows that the choice doesn't depend on their
    // order in the list.
    void openingPages_data()
    {
        QTest::addColumn<QStringList>("onPath");
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("target");
        QTest::addRow("google-chrome") << QStringList { "chromium", "google-chrome" } << "start"
                                       << "/usr/bin/google-chrome";
        QTest::addRow("google-chrome-stable") << QStringList { "google-chrome-stable", "chromium" } << "start"
                                              << "/usr/bin/google-chrome-stable";
        QTest::addRow("chromium") << QStringList { "chromium" } << "start"
                                  << "/usr/bin/chromium";
        // Without a Chrome program the address goes to the desktop's default handler through
        // "open", and is itself the target rather than an argument.
        QTest::addRow("no Chrome: the default handler") << QStringList {} << "open"
                                                        << "chrome://extensions/";
    }
    void openingPages()
    {
        QFETCH(QStringList, onPath);
        QFETCH(QString, what);
        // This local name hides the target() method for the rest of the function.
        QFETCH(QString, target);
        m_launcher->executables = onPath;
        m_manager->openChromeExtensionsPage();
        QCOMPARE(m_launcher->calls.size(), 1);
        QCOMPARE(m_launcher->calls[0].what, what);
        QCOMPARE(m_launcher->calls[0].target, target);
        if (what == QLatin1String("start"))
            QCOMPARE(m_launcher->calls[0].arguments, QStringList { QStringLiteral("chrome://extensions/") });

        // No store listing: the store action does nothing.
        m_manager->openChromeWebStorePage();
        QCOMPARE(m_launcher->calls.size(), 1);
        // A new manager over the same launcher, so its call is added to the recorded ones and
        // becomes the second. The store page has to take the same route, "start" or "open", as the
        // extensions page did.
        makeManager(QStringLiteral("https://store.example/dictra"));
        m_manager->openChromeWebStorePage();
        QCOMPARE(m_launcher->calls.size(), 2);
        QCOMPARE(m_launcher->calls[1].what, what);
    }

    // Nothing has prepared the copy at this point, so the manifest can only be there because
    // showing the folder made it first.
    void showFolderPreparesFirst()
    {
        m_manager->showExtensionDirectory();
        QVERIFY(QFileInfo::exists(target() + QStringLiteral("/manifest.json")));
        QCOMPARE(m_launcher->calls.size(), 1);
        QCOMPARE(m_launcher->calls[0].what, QStringLiteral("reveal"));
        QCOMPARE(m_launcher->calls[0].target, target());
    }

    void preparationFailures()
    {
        m_manager->prepareExtensionDirectoryIfNeeded();
        QCOMPARE(m_manager->expectedVersion(), QStringLiteral("1.0.0"));
        // A file stands where the "Dictra" folder belongs.
        QVERIFY(QDir(m_dir->filePath(QStringLiteral("data/Dictra"))).removeRecursively());
        // A plain file at this path makes it impossible to create the ChromeExtension folder below
        // it, so preparation fails even when the test runs with full file permissions.
        writeFile(m_dir->filePath(QStringLiteral("data/Dictra")), "in the way");
        m_manager->prepareExtensionDirectoryIfNeeded();
        QCOMPARE(
            m_log.filter(QStringLiteral("[ChromePlugin] Failed to prepare extension directory: ")).size(), 1);
        // A failed copy keeps the version read earlier, unlike the unreadable manifest further
        // down, which clears it.
        QCOMPARE(m_manager->expectedVersion(), QStringLiteral("1.0.0"));
        // An unreadable manifest in the source empties the expected version at preparation.
        QFile::remove(m_dir->filePath(QStringLiteral("data/Dictra")));
        writeFile(source() + QStringLiteral("/manifest.json"), "{not json");
        m_manager->prepareExtensionDirectoryIfNeeded();
        QCOMPARE(m_manager->expectedVersion(), QString());
        m_clients = { client("dictra_chrome", "9.9.9") };
        refreshAndWait();
        // With no expected version there is nothing to compare against, so even 9.9.9 counts as
        // connected and not as a mismatch.
        QTRY_COMPARE(m_manager->status().logText(), QStringLiteral("connected(9.9.9)"));
    }

    // What the badge shows for each status. Only the title depends on the language; symbol and
    // colour are compared against the same value for both. The kind travels as an int and is
    // turned back into the enum in badgeTable.
    void badgeTable_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("chinese");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QString>("color");
        QTest::addRow("connected") << int(ChromePluginStatus::connected) << "Connected"
                                   << "已连接"
                                   << "checkmark.circle.fill"
                                   << "success";
        QTest::addRow("versionMismatch") << int(ChromePluginStatus::versionMismatch) << "Update"
                                         << "需更新"
                                         << "exclamationmark.triangle.fill"
                                         << "systemOrange";
        QTest::addRow("unknown") << int(ChromePluginStatus::unknown) << "Checking"
                                 << "检测中"
                                 << "circle.dotted"
                                 << "textHint";
        QTest::addRow("notConnected") << int(ChromePluginStatus::notConnected) << "Not connected"
                                      << "未连接"
                                      << "exclamationmark.triangle.fill"
                                      << "systemOrange";
        QTest::addRow("directoryMissing") << int(ChromePluginStatus::directoryMissing) << "Prepare"
                                          << "待准备"
                                          << "exclamationmark.triangle.fill"
                                          << "systemOrange";
    }
    void badgeTable()
    {
        QFETCH(int, kind);
        QFETCH(QString, english);
        QFETCH(QString, chinese);
        QFETCH(QString, symbol);
        QFETCH(QString, color);
        const auto k = ChromePluginStatus::Kind(kind);
        const ChromePluginBadge en = ChromePluginBadge::forStatus(k, AppLanguage::en);
        const ChromePluginBadge zh = ChromePluginBadge::forStatus(k, AppLanguage::zh);
        QCOMPARE(en.title, english);
        QCOMPARE(zh.title, chinese);
        QCOMPARE(en.symbol, symbol);
        QCOMPARE(zh.symbol, symbol);
        QCOMPARE(en.color, color);
        QCOMPARE(zh.color, color);
    }
};

// Creates a QCoreApplication, so these tests run without a display yet still have the event loop
// that the coroutines, timers and sockets need.
QTEST_GUILESS_MAIN(tst_ChromePluginManager)
#include "tst_ChromePluginManager.moc"
