#include "App/Extension/ChromePluginManager.h"
#include "VirtualClock.h"
#include "Platform/DesktopLauncher.h"
#include "Utils/Log.h"
#include "Utils/Notifier.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

ChromeBridgeClientSnapshot client(const QString &name, const QString &version, int ageSeconds = 0,
    const QString &url = QStringLiteral("https://www.zhihu.com/"))
{
    return { name, version, QStringLiteral("zhihu"), QStringLiteral("知乎"), url,
        QDateTime(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC).addSecs(-ageSeconds) };
}
} // namespace

Q_DECLARE_METATYPE(QList<ChromeBridgeClientSnapshot>)

class tst_ChromePluginManager : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<Notifier> m_notifier;
    std::unique_ptr<FakeDesktopLauncher> m_launcher;
    std::unique_ptr<ChromePluginManager> m_manager;
    QList<ChromeBridgeClientSnapshot> m_clients;
    int m_listings = 0;
    QStringList m_log;

    QString source() const { return m_dir->filePath(QStringLiteral("share/dictra/chrome_extension")); }
    QString target() const { return m_dir->filePath(QStringLiteral("data/Dictra/ChromeExtension")); }

    void makeManager(const QString &webStore = {})
    {
        ChromePluginManager::Environment environment { target(),
            { m_dir->filePath(QStringLiteral("missing")), source() }, webStore };
        m_manager = std::make_unique<ChromePluginManager>(
            environment,
            [this]() -> QCoro::Task<QList<ChromeBridgeClientSnapshot>> {
                ++m_listings;
                // A copy: QCoro moves from what co_return names.
                QList<ChromeBridgeClientSnapshot> copy = m_clients;
                co_return copy;
            },
            *m_clock, *m_notifier, *m_launcher);
    }

    QStringList statusLines() const { return m_log.filter(QStringLiteral("[ChromePlugin] status=")); }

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
        Log::setSink([this](const QString &line) { m_log.append(line); });
        makeManager();
    }
    void cleanup()
    {
        m_manager.reset();
        Log::setSink({});
    }

    void launchCopiesTheFolder()
    {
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
        QCOMPARE(changed.size(), 1);
        QCOMPARE(statusLines(),
            QStringList { QStringLiteral("[ChromePlugin] status=notConnected, client=none, "
                                         "expectedVersion=1.0.0, localManifest=true") });
    }

    void statusTable_data()
    {
        QTest::addColumn<QList<ChromeBridgeClientSnapshot>>("clients");
        QTest::addColumn<QString>("layout"); // "copy", "source only", "nothing", "copy deleted"
        QTest::addColumn<QString>("status");
        using L = QList<ChromeBridgeClientSnapshot>;
        QTest::addRow("same version") << L { client("dictra_chrome", "1.0.0") } << "copy"
                                      << "connected(1.0.0)";
        QTest::addRow("other version") << L { client("dictra_chrome", "1.1.0") } << "copy"
                                       << "versionMismatch(current=1.1.0, expected=1.0.0)";
        QTest::addRow("1.0 is not 1.0.0") << L { client("dictra_chrome_content", "1.0") } << "copy"
                                          << "versionMismatch(current=1.0, expected=1.0.0)";
        QTest::addRow("no version reported") << L { client("dictra_chrome", "") } << "copy"
                                             << "connected()";
        QTest::addRow("other client names are ignored") << L { client("something_else", "1.0.0") } << "copy"
                                                        << "notConnected";
        QTest::addRow("the most recently seen client")
            << L { client("dictra_chrome_content", "2.0.0", 30), client("dictra_chrome", "1.0.0", 1) }
            << "copy"
            << "connected(1.0.0)";
        QTest::addRow("copy deleted: no mismatch") << L { client("dictra_chrome", "2.0.0") } << "copy deleted"
                                                   << "connected(2.0.0)";
        QTest::addRow("copy deleted, no client, source remains") << L {} << "copy deleted"
                                                                 << "notConnected";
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
        QCOMPARE(changed.size(), 0);
    }

    void loopAndBridgeNotification()
    {
        m_manager->start();
        QTRY_COMPARE(m_listings, 2);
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
        m_notifier->post(Notifications::PasteTargetPromptWillShow);
        m_manager->start(); // refreshes once more; no second loop, no second observer
        QTRY_COMPARE(m_listings, 5);

        m_manager->stop();
        m_clock->advance(3000);
        m_notifier->post(Notifications::ChromeBridgeClientStatusChanged);
        QCoreApplication::processEvents();
        QCOMPARE(m_listings, 5);
    }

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
        QTest::addRow("no Chrome: the default handler") << QStringList {} << "open"
                                                        << "chrome://extensions/";
    }
    void openingPages()
    {
        QFETCH(QStringList, onPath);
        QFETCH(QString, what);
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
        makeManager(QStringLiteral("https://store.example/dictra"));
        m_manager->openChromeWebStorePage();
        QCOMPARE(m_launcher->calls.size(), 2);
        QCOMPARE(m_launcher->calls[1].what, what);
    }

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
        writeFile(m_dir->filePath(QStringLiteral("data/Dictra")), "in the way");
        m_manager->prepareExtensionDirectoryIfNeeded();
        QCOMPARE(
            m_log.filter(QStringLiteral("[ChromePlugin] Failed to prepare extension directory: ")).size(), 1);
        QCOMPARE(m_manager->expectedVersion(), QStringLiteral("1.0.0"));
        // An unreadable manifest in the source empties the expected version at preparation.
        QFile::remove(m_dir->filePath(QStringLiteral("data/Dictra")));
        writeFile(source() + QStringLiteral("/manifest.json"), "{not json");
        m_manager->prepareExtensionDirectoryIfNeeded();
        QCOMPARE(m_manager->expectedVersion(), QString());
        m_clients = { client("dictra_chrome", "9.9.9") };
        refreshAndWait();
        QTRY_COMPARE(m_manager->status().logText(), QStringLiteral("connected(9.9.9)"));
    }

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

QTEST_GUILESS_MAIN(tst_ChromePluginManager)
#include "tst_ChromePluginManager.moc"
