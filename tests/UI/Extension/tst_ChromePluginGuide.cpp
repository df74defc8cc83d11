#include "App/Extension/ChromePluginManager.h"
#include "Core/SettingsStore.h"
#include "LogCapture.h"
#include "MainWindowFixture.h"
#include "Platform/DesktopLauncher.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "SharedSettings.h"
#include "Utils/Notifier.h"
#include "Utils/ResourceLocator.h"

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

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
        m_manager = std::make_unique<ChromePluginManager>(ChromePluginManager::defaultEnvironment(),
            MainWindowFixture::noBrowser, Clock::system(), m_notifier, m_launcher);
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

    // A link that nothing here can follow is not offered: its step says so in a line of its
    // own, and the log says what is missing.
    void linksWithoutOpenerAreNotOffered_data()
    {
        QTest::addColumn<bool>("chrome");
        QTest::addColumn<bool>("fileManager");
        QTest::addRow("both there") << true << true;
        QTest::addRow("no Chrome") << false << true;
        QTest::addRow("nothing shows a folder") << true << false;
    }
    void linksWithoutOpenerAreNotOffered()
    {
        QFETCH(bool, chrome);
        QFETCH(bool, fileManager);
        m_launcher.executables = chrome ? QStringList { QStringLiteral("google-chrome") } : QStringList {};
        m_launcher.fileManager = fileManager;
        const auto restore = qScopeGuard([this] {
            m_launcher.executables = { QStringLiteral("chromium") };
            m_launcher.fileManager = true;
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
        const auto offered = [&](int step) {
            return steps.at(step)->findChild<QQuickItem *>(QStringLiteral("stepLink"))->isVisible();
        };
        const auto unavailable = [&](int step) {
            QQuickItem *line = steps.at(step)->findChild<QQuickItem *>(QStringLiteral("stepUnavailable"));
            return line->isVisible() ? line->property("text").toString() : QString();
        };
        QTRY_COMPARE(offered(0), chrome);
        QCOMPARE(offered(1), fileManager);
        QCOMPARE(unavailable(0).isEmpty(), chrome);
        QCOMPARE(unavailable(1).isEmpty(), fileManager);
        if (!fileManager)
            QVERIFY2(unavailable(1).endsWith(ChromePluginManager::shared().extensionDirectory()),
                qPrintable(unavailable(1)));
        QCOMPARE(
            log.lines().contains(QStringLiteral("[ChromePlugin] No Chrome found (google-chrome, "
                                                "google-chrome-stable, chromium): \"Open Extensions\" is "
                                                "not offered")),
            !chrome);
        QCOMPARE(
            log.lines().contains(QStringLiteral(
                "[ChromePlugin] Neither xdg-open nor a file manager found: \"Show Folder\" is not offered")),
            !fileManager);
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
