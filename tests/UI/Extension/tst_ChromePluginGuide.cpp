#include "App/Extension/ChromePluginManager.h"
#include "Core/SettingsStore.h"
#include "LogCapture.h"
#include "MainWindowFixture.h"
#include "Platform/DesktopLauncher.h"
#include "Platform/Linux/LinuxDesktopLauncher.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "SharedSettings.h"
#include "StandInDesktop.h"
#include "Utils/Notifier.h"
#include "Utils/ResourceLocator.h"

#include <QDir>
#include <QFileInfo>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <algorithm>

// The guide as the user sees it: its texts follow the UI language at once, the badge follows
// the manager, the close button asks the presenter to close.
class tst_ChromePluginGuide : public QObject
{
    Q_OBJECT

    MemoryUserDefaults m_defaults;
    MemorySecretStore m_secrets;
    std::unique_ptr<SharedSettings> m_settings;
    FakeDesktopLauncher m_launcher;
    Notifier m_notifier;
    QTemporaryDir m_extensionFolder; // as the copy of the extension's files leaves it
    std::unique_ptr<ChromePluginManager> m_manager;

    static QString text(QObject *root, const char *name)
    {
        QObject *item = root->findChild<QObject *>(QString::fromLatin1(name));
        return item ? item->property("text").toString()
                    : QStringLiteral("<missing %1>").arg(QLatin1String(name));
    }
    static QStringList texts(QObject *root)
    {
        QStringList all;
        for (QObject *child : root->findChildren<QObject *>()) {
            const QVariant t = child->property("text");
            if (t.isValid() && !t.toString().isEmpty())
                all.append(t.toString());
        }
        return all;
    }

    // The guide's sheet, made as the window makes it; none, with the reason, when it cannot be.
    static std::unique_ptr<QObject> makeSheet(QQmlEngine &engine, QString *error)
    {
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport Dictra\nChromePluginGuideSheet {}", QUrl());
        std::unique_ptr<QObject> sheet(component.create());
        if (!sheet)
            *error = component.errorString();
        return sheet;
    }

    // The guide's sheet in a window of its own on screen, where what changes is laid out again
    // as it is drawn.
    static std::unique_ptr<QObject> makeShownSheet(QQmlEngine &engine, QQuickItem **sheet, QString *error)
    {
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine);
        component.setData(
            "import QtQuick\nimport Dictra\nWindow {\n    width: 560; height: 800; visible: true\n"
            "    ChromePluginGuideSheet { objectName: \"sheet\"; width: 560 }\n}\n",
            QUrl());
        std::unique_ptr<QObject> window(component.create());
        if (!window)
            *error = component.errorString();
        else
            *sheet = window->findChild<QQuickItem *>(QStringLiteral("sheet"));
        return window;
    }

    // The sentences of the guide's steps, from the top.
    static QList<QQuickItem *> stepSentences(QQuickItem *sheet)
    {
        QList<QQuickItem *> steps = sheet->findChildren<QQuickItem *>(QStringLiteral("stepSentence"));
        std::sort(steps.begin(), steps.end(), [sheet](QQuickItem *a, QQuickItem *b) {
            return a->mapToItem(sheet, QPointF(0, 0)).y() < b->mapToItem(sheet, QPointF(0, 0)).y();
        });
        return steps;
    }

    // The texts of the sentence's own pieces (not the chip's or the link's), in reading order,
    // with where each line starts.
    struct Reading
    {
        QString text;
        QStringList lineStarts;
    };
    static Reading read(QQuickItem *sentence)
    {
        QList<QQuickItem *> pieces;
        QList<QQuickItem *> pending = sentence->childItems();
        while (!pending.isEmpty()) {
            QQuickItem *item = pending.takeFirst();
            if (!item->isVisible() || item->objectName() == QLatin1String("stepLink"))
                continue;
            if (item->inherits("QQuickText"))
                pieces.append(item);
            pending.append(item->childItems());
        }
        const auto place = [sentence](QQuickItem *item) { return item->mapToItem(sentence, QPointF(0, 0)); };
        std::sort(pieces.begin(), pieces.end(), [&](QQuickItem *a, QQuickItem *b) {
            const QPointF pa = place(a);
            const QPointF pb = place(b);
            return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
        });
        Reading reading;
        for (QQuickItem *piece : pieces) {
            const QString text = piece->property("text").toString();
            reading.text += text;
            // What begins a line: the piece at the sentence's left edge.
            if (!text.isEmpty() && qFuzzyIsNull(place(piece).x()))
                reading.lineStarts.append(text);
        }
        return reading;
    }

    // The guide over a desktop of stand-ins and the real launcher, as the program builds it:
    // a manager set as the shared one while the guide is made.
    struct StandInGuide
    {
        StandInDesktop desktop;
        LinuxDesktopLauncher launcher;
        Notifier notifier;
        ChromePluginManager manager { ChromePluginManager::defaultEnvironment(), MainWindowFixture::noBrowser,
            Clock::system(), notifier, launcher };
        ChromePluginManager &previous = ChromePluginManager::shared();
        StandInGuide() { ChromePluginManager::setShared(&manager); }
        ~StandInGuide() { ChromePluginManager::setShared(&previous); }
    };
    // What each step reads, one string per step, from the pieces drawn.
    static QStringList readSteps(QQuickItem *sheet)
    {
        QStringList read;
        for (QQuickItem *sentence : stepSentences(sheet))
            read.append(tst_ChromePluginGuide::read(sentence).text);
        return read;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The shared settings and manager read the program's resources; a build folder
        // outside the checkout has none beside it.
        if (ResourceLocator::path(QStringLiteral("environment"), QStringLiteral("json")).isEmpty())
            QSKIP("the checkout's resources are not beside this build");
        // A desktop with Chrome and a file manager, unless a case says otherwise.
        m_launcher.executables = { QStringLiteral("chromium") };
        m_settings = std::make_unique<SharedSettings>(m_defaults, m_secrets);
        SettingsStore::shared().setAppLanguage(AppLanguage::en);
        // The manager the guide follows, as the application sets it; no browser is connected.
        QVERIFY(m_extensionFolder.isValid());
        ChromePluginManager::Environment environment = ChromePluginManager::defaultEnvironment();
        environment.extensionDirectory = m_extensionFolder.path();
        m_manager = std::make_unique<ChromePluginManager>(
            environment, MainWindowFixture::noBrowser, Clock::system(), m_notifier, m_launcher);
        ChromePluginManager::setShared(m_manager.get());
    }

    // A step line reads as the one sentence it is, however narrow the sheet: its lines begin
    // with a word, the lead-in, the address or the link, never with the comma after the link.
    void stepLinesWrapAsSentences_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<int>("width");
        QTest::addColumn<QStringList>("sentences"); // lead-in and tail of each step
        const QStringList english { "Open", ", then enable Developer Mode in the top-right corner.", "Click",
            ", then drag the folder into the Extensions page." };
        const QStringList chinese { "打开", "，并开启右上角「开发者模式」。", "点击",
            "，并把该文件夹拖入扩展程序页面。" };
        for (const int width : { 560, 420, 330 }) {
            QTest::addRow("en, %d wide", width) << AppLanguage::en << width << english;
            QTest::addRow("zh, %d wide", width) << AppLanguage::zh << width << chinese;
        }
    }
    void stepLinesWrapAsSentences()
    {
        QFETCH(AppLanguage, language);
        QFETCH(int, width);
        QFETCH(QStringList, sentences);
        SettingsStore::shared().setAppLanguage(language);
        QQmlEngine engine;
        QString error;
        const std::unique_ptr<QObject> object = makeSheet(engine, &error);
        QVERIFY2(object, qPrintable(error));
        auto *sheet = qobject_cast<QQuickItem *>(object.get());
        QVERIFY(sheet);
        sheet->setWidth(width);

        const QList<QQuickItem *> steps = stepSentences(sheet);
        QCOMPARE(steps.size(), 2);
        for (int step = 0; step < 2; ++step) {
            QQuickItem *sentence = steps.at(step);
            QTRY_VERIFY(sentence->width() > 0 && sentence->height() > 0);
            const Reading reading = read(sentence);
            QCOMPARE(reading.text, sentences.at(2 * step) + sentences.at(2 * step + 1));
            for (const QString &start : reading.lineStarts) {
                static const QString closing = QStringLiteral(",.;:!?，。；：！？、）」");
                QVERIFY2(!closing.contains(start.front()), qPrintable(start));
            }
            // The narrowest sheet wraps every step.
            QQuickItem *link = sentence->findChild<QQuickItem *>(QStringLiteral("stepLink"));
            QVERIFY(link);
            if (width == 330)
                QVERIFY2(
                    sentence->height() > 1.5 * link->height(), qPrintable(reading.lineStarts.join(u'|')));
        }
        SettingsStore::shared().setAppLanguage(AppLanguage::en);
    }

    // A link that nothing here can follow is not offered: "Open Extensions" where neither a
    // browser of Chrome's family nor a handler of "chrome:" addresses is found (a web browser
    // cannot show that page, and the desktop's opener picks by the address's scheme), "Show
    // Folder" where nothing is registered to show a folder or the folder does not exist. Its
    // step then reads whole in either language: the address stays, and a step that had only
    // its link to point at says in whole words which folder to open, or that there is none and
    // where the extension's files are looked for. The log says what is missing. A link that
    // is offered starts the program that shows its page, with that page.
    void linksWithoutOpenerAreNotOffered_data()
    {
        QTest::addColumn<QStringList>("tools"); // stand-ins on the PATH besides xdg-open and xdg-mime
        QTest::addColumn<QByteArray>("registry"); // xdg-mime's body
        QTest::addColumn<bool>("folderFound"); // whether the extension's folder exists
        QTest::addColumn<bool>("extensionsPage");
        QTest::addColumn<bool>("folderHandler");
        QTest::addColumn<QString>("opensWith"); // the program "Open Extensions" starts
        const QString chrome = QStringLiteral("google-chrome");
        const QByteArray webBrowser("case \"$3\" in\ninode/directory) echo files.desktop;;\n"
                                    "x-scheme-handler/https) echo browser.desktop;;\nesac\n");
        QTest::addRow("Chrome and a folder handler")
            << QStringList { chrome } << webBrowser << true << true << true << chrome;
        QTest::addRow("only a web browser registered")
            << QStringList() << webBrowser << true << false << true << QString();
        QTest::addRow("a handler of chrome: addresses")
            << QStringList { QStringLiteral("thorium") }
            << QByteArray("case \"$3\" in\ninode/directory) echo files.desktop;;\n"
                          "x-scheme-handler/chrome) echo thorium.desktop;;\nesac\n")
            << true << true << true << QStringLiteral("thorium");
        QTest::addRow("xdg-open without a folder handler")
            << QStringList { chrome }
            << QByteArray("[ \"$3\" = x-scheme-handler/https ] && echo browser.desktop\nexit 0\n") << true
            << true << false << chrome;
        QTest::addRow("a folder handler that is not installed")
            << QStringList { chrome } << QByteArray("echo gone.desktop\n") << true << true << false << chrome;
        QTest::addRow("a folder handler, the folder missing")
            << QStringList { chrome } << webBrowser << false << true << true << chrome;
    }
    void linksWithoutOpenerAreNotOffered()
    {
        QFETCH(QStringList, tools);
        QFETCH(QByteArray, registry);
        QFETCH(bool, folderFound);
        QFETCH(bool, extensionsPage);
        QFETCH(bool, folderHandler);
        QFETCH(QString, opensWith);
        const bool folder = folderFound && folderHandler;
        const QString noPage = QStringLiteral("[ChromePlugin] No browser of Chrome's family found "
                                              "(google-chrome, google-chrome-stable, chromium, "
                                              "chromium-browser, brave-browser, microsoft-edge, vivaldi) and "
                                              "nothing registered to open chrome: "
                                              "addresses: \"Open Extensions\" is not offered");
        const QString noFolder
            = QStringLiteral("[ChromePlugin] No file manager found and nothing registered to "
                             "open a folder: \"Show Folder\" is not offered");

        // What the user reads, in both languages: the step's lead-in, tail and line of its own.
        // %1: the extension's folder; %2: where its files are looked for.
        struct Expected
        {
            AppLanguage language;
            QString step1;
            QString step2;
            QString separator;
        };
        const QString noFolderFound[] = {
            QStringLiteral("No extension folder was found: the extension's files are looked for in %2."),
            QStringLiteral("未找到插件文件夹：程序会在 %2 中查找插件文件。"),
        };
        const QList<Expected> expected {
            { AppLanguage::en,
                QStringLiteral("Open, then enable Developer Mode in the top-right corner.")
                    + (extensionsPage ? QString()
                                      : QStringLiteral("Chrome was not found here: open the address above in "
                                                       "Chrome yourself.")),
                folder ? QStringLiteral("Click, then drag the folder into the Extensions page.")
                    : !folderFound
                    ? noFolderFound[0]
                    : QStringLiteral(
                        "Nothing here can show the folder: open %1 by hand, then drag the folder "
                        "into the Extensions page."),
                QStringLiteral(", ") },
            { AppLanguage::zh,
                QStringLiteral("打开，并开启右上角「开发者模式」。")
                    + (extensionsPage
                            ? QString()
                            : QStringLiteral("此电脑上未找到 Chrome：请自行在 Chrome 中打开上面的地址。")),
                folder ? QStringLiteral("点击，并把该文件夹拖入扩展程序页面。")
                    : !folderFound
                    ? noFolderFound[1]
                    : QStringLiteral(
                        "此电脑没有可显示文件夹的程序：请手动打开 %1，并把该文件夹拖入扩展程序页面。"),
                QStringLiteral("、") },
        };
        for (const Expected &reading : expected) {
            SettingsStore::shared().setAppLanguage(reading.language);
            const auto restore = qScopeGuard([] { SettingsStore::shared().setAppLanguage(AppLanguage::en); });
            // First a desktop where an opener runs but nothing is registered: neither link.
            StandInGuide guide;
            QVERIFY(guide.desktop.isValid());
            QVERIFY(guide.desktop.tool(QStringLiteral("xdg-open"), StandInDesktop::opensByScheme()));
            QVERIFY(guide.desktop.tool(QStringLiteral("xdg-mime"), "exit 0\n"));
            QVERIFY(guide.desktop.install(QStringLiteral("system/applications/files.desktop")));
            QVERIFY(guide.desktop.install(
                QStringLiteral("home/applications/browser.desktop"), guide.desktop.bin() + "/browser %U"));
            QVERIFY(guide.desktop.install(
                QStringLiteral("home/applications/thorium.desktop"), guide.desktop.bin() + "/thorium %U"));
            QVERIFY(guide.desktop.tool(QStringLiteral("browser"), StandInDesktop::recordsCall()));
            const QString path = guide.manager.extensionDirectory();
            if (folderFound)
                QVERIFY(QDir().mkpath(path));
            const QString notFound
                = QStringLiteral("[ChromePlugin] No extension folder at %1 (its files are looked for in %2): "
                                 "\"Show Folder\" is not offered")
                      .arg(path, guide.manager.extensionSources().join(QStringLiteral(", ")));
            LogCapture log;
            QQmlEngine engine;
            QString error;
            QQuickItem *sheet = nullptr;
            const std::unique_ptr<QObject> window = makeShownSheet(engine, &sheet, &error);
            QVERIFY2(window, qPrintable(error));
            QVERIFY(sheet);
            QVERIFY(QTest::qWaitForWindowExposed(qobject_cast<QWindow *>(window.get())));
            const QList<QQuickItem *> steps = stepSentences(sheet);
            QCOMPARE(steps.size(), 2);
            const auto link = [&](int step) {
                return steps.at(step)->findChild<QQuickItem *>(QStringLiteral("stepLink"));
            };
            const auto offered = [&](int step) { return link(step)->isVisible(); };
            QTRY_VERIFY_WITH_TIMEOUT(log.lines().count(noPage) == 1 && log.lines().count(noFolder) == 1
                    && log.lines().count(notFound) == (folderFound ? 0 : 1),
                LinuxDesktopLauncher::LookupBoundMs + 20000);
            QVERIFY(!offered(0) && !offered(1));

            // Then the case's desktop, and "Check" looks again: what it finds missing is logged
            // once more, what it finds is offered.
            for (const QString &name : tools)
                QVERIFY(guide.desktop.tool(name, StandInDesktop::recordsCall()));
            QVERIFY(guide.desktop.tool(QStringLiteral("xdg-mime"), registry));
            const QString checkTitle
                = reading.language == AppLanguage::zh ? QStringLiteral("重新检测") : QStringLiteral("Check");
            QObject *check = nullptr;
            for (QObject *item : sheet->findChildren<QObject *>())
                if (item->property("text").toString() == checkTitle
                    && item->metaObject()->indexOfSignal("clicked()") >= 0)
                    check = item;
            QVERIFY(check);
            QVERIFY(QMetaObject::invokeMethod(check, "clicked"));
            QTRY_VERIFY_WITH_TIMEOUT(log.lines().count(noPage) == (extensionsPage ? 1 : 2)
                    && log.lines().count(noFolder) == (folderHandler ? 1 : 2)
                    && log.lines().count(notFound) == (folderFound ? 0 : 2) && offered(0) == extensionsPage
                    && offered(1) == folder,
                LinuxDesktopLauncher::LookupBoundMs + 20000);

            const QString sources = guide.manager.extensionSources().join(reading.separator);
            QTRY_COMPARE(readSteps(sheet),
                (QStringList { reading.step1,
                    QString(reading.step2)
                        .replace(QStringLiteral("%1"), path)
                        .replace(QStringLiteral("%2"), sources) }));
            // Drawn whole: the line a step says without its link is neither cut nor elided.
            for (QQuickItem *step : steps) {
                auto *line = step->findChild<QQuickItem *>(QStringLiteral("stepUnavailable"));
                QVERIFY(!line->property("truncated").toBool());
                QVERIFY(line->height() >= line->property("contentHeight").toReal());
            }

            // The page opens in the program that can show it, and in nothing else.
            if (extensionsPage) {
                QVERIFY(QMetaObject::invokeMethod(link(0), "clicked"));
                QTRY_COMPARE_WITH_TIMEOUT(guide.desktop.lines(opensWith + QStringLiteral(".calls")),
                    QStringList { QStringLiteral("chrome://extensions/") }, 20000);
                QVERIFY(guide.desktop.lines(QStringLiteral("browser.calls")).isEmpty());
            }
        }
    }

    // An opener that runs and fails says so in one line of its step, naming what it was to
    // open, and the log says why in one line; the next try starts afresh.
    void failedOpenerIsReported_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<QStringList>("tools");
        QTest::addColumn<QString>("shown"); // %1: the folder
        QTest::addColumn<QString>("logged"); // %1: the folder
        QTest::addRow("Show Folder") << 1 << QStringList { QStringLiteral("dbus-send") }
                                     << QStringLiteral("The folder could not be shown: %1")
                                     << QStringLiteral(
                                            "[ChromePlugin] Could not show the folder %1: xdg-open exited "
                                            "with status 3: a required tool could not be found");
        QTest::addRow("Open Extensions, no Chrome")
            << 0 << QStringList()
            << QStringLiteral(
                   "The Extensions page could not be opened: open the address above in Chrome yourself.")
            << QStringLiteral(
                   "[ChromePlugin] Could not open chrome://extensions/: xdg-open exited with status 3: a "
                   "required tool could not be found");
    }
    void failedOpenerIsReported()
    {
        QFETCH(int, step);
        QFETCH(QStringList, tools);
        QFETCH(QString, shown);
        QFETCH(QString, logged);
        StandInGuide guide;
        QVERIFY(guide.desktop.isValid());
        // No file manager answers on the bus; the opener finds the handler it was told of but
        // cannot run it (what it says goes nowhere: its exit status tells).
        for (const QString &name : tools)
            QVERIFY(guide.desktop.tool(
                name, "echo 'Error org.freedesktop.DBus.Error.ServiceUnknown: no' >&2\nexit 1\n"));
        QVERIFY(guide.desktop.tool(QStringLiteral("xdg-open"),
            StandInDesktop::recordsCall()
                + "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n"));
        QVERIFY(guide.desktop.tool(QStringLiteral("xdg-mime"),
            "case \"$3\" in\ninode/directory) echo files.desktop;;\nx-scheme-handler/chrome) echo "
            "browser.desktop;;\nesac\n"));
        QVERIFY(guide.desktop.install(QStringLiteral("system/applications/files.desktop")));
        QVERIFY(guide.desktop.install(QStringLiteral("home/applications/browser.desktop")));
        // The folder the user is shown.
        const QString path = guide.manager.extensionDirectory();
        const bool made = !QFileInfo::exists(path);
        QVERIFY(QDir().mkpath(path));
        const auto removeMade = qScopeGuard([&] {
            if (made)
                QDir(path).removeRecursively();
        });
        LogCapture log;
        QQmlEngine engine;
        QString error;
        const std::unique_ptr<QObject> object = makeSheet(engine, &error);
        QVERIFY2(object, qPrintable(error));
        auto *sheet = qobject_cast<QQuickItem *>(object.get());
        QVERIFY(sheet);
        const QList<QQuickItem *> steps = stepSentences(sheet);
        QCOMPARE(steps.size(), 2);
        auto *link = steps.at(step)->findChild<QQuickItem *>(QStringLiteral("stepLink"));
        QTRY_VERIFY_WITH_TIMEOUT(link->isVisible(), LinuxDesktopLauncher::LookupBoundMs + 20000);
        const auto failures = [&] {
            QStringList shownLines;
            for (QQuickItem *sentence : steps) {
                auto *line = sentence->findChild<QQuickItem *>(QStringLiteral("stepFailure"));
                if (line->isVisible())
                    shownLines.append(line->property("text").toString());
            }
            return shownLines;
        };
        const auto reports = [&] {
            return log.lines().filter(QRegularExpression(QStringLiteral("^\\[ChromePlugin\\] Could not ")));
        };

        QVERIFY(QMetaObject::invokeMethod(link, "clicked"));
        QTRY_VERIFY_WITH_TIMEOUT(!failures().isEmpty(), 20000);
        shown.replace(QStringLiteral("%1"), path);
        logged.replace(QStringLiteral("%1"), path);
        QCOMPARE(failures(), QStringList { shown });
        QCOMPARE(reports(), QStringList { logged });
        QCOMPARE(guide.desktop.lines(QStringLiteral("xdg-open.calls")).size(), 1);

        // The next try clears the line until it fails again; the log has a line per failure.
        QVERIFY(QMetaObject::invokeMethod(link, "clicked"));
        QVERIFY(failures().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(failures(), QStringList { shown }, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(reports().size(), 2, 20000);
    }

    void guide()
    {
        QQmlEngine engine;
        QString error;
        const std::unique_ptr<QObject> sheet = makeSheet(engine, &error);
        QVERIFY2(sheet, qPrintable(error));
        QCOMPARE(sheet->property("width").toInt(), 560);

        // Showing the guide prepares the folder and refreshes. Dictra ships no extension, so
        // without an unpacked copy there is nothing to prepare.
        QTRY_COMPARE(ChromePluginManager::shared().statusKind(), ChromePluginStatus::directoryMissing);
        // No store listing is configured: the store option is not offered.
        QObject *store = sheet->findChild<QObject *>(QStringLiteral("webStoreOption"));
        QVERIFY(store);
        QVERIFY(!store->property("visible").toBool());
        QTRY_COMPARE(text(sheet.get(), "badgeTitle"), QStringLiteral("Prepare"));
        QCOMPARE(text(sheet.get(), "guideTitle"), QStringLiteral("Chrome Extension (Optional)"));
        const QStringList english = texts(sheet.get());
        QVERIFY(english.contains(QStringLiteral("Chrome Web Store")));
        QVERIFY(english.contains(QStringLiteral("chrome://extensions/")));
        QVERIFY(english.contains(QStringLiteral("Show Folder")));

        SettingsStore::shared().setAppLanguage(AppLanguage::zh);
        QTRY_COMPARE(text(sheet.get(), "guideTitle"), QStringLiteral("Chrome 插件（可选）"));
        QCOMPARE(text(sheet.get(), "badgeTitle"), QStringLiteral("待准备"));
        const QStringList chinese = texts(sheet.get());
        QVERIFY(chinese.contains(QStringLiteral("Chrome 商店安装")));
        QVERIFY(chinese.contains(QStringLiteral("显示插件文件夹")));
        QVERIFY(chinese.contains(QStringLiteral("chrome://extensions/")));
        QVERIFY(!chinese.contains(QStringLiteral("Chrome Web Store")));
        SettingsStore::shared().setAppLanguage(AppLanguage::en);

        QSignalSpy closed(sheet.get(), SIGNAL(closeRequested()));
        QObject *close = sheet->findChild<QObject *>(QStringLiteral("closeButton"));
        QVERIFY(close);
        QMetaObject::invokeMethod(close, "clicked");
        QCOMPARE(closed.size(), 1);
    }
};

QTEST_MAIN(tst_ChromePluginGuide)
#include "tst_ChromePluginGuide.moc"
