#include "App/Extension/ChromePluginManager.h"
#include "Core/SettingsStore.h"
#include "Platform/DesktopLauncher.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Utils/ResourceLocator.h"

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

// The guide as the user sees it: its texts follow the UI language at once, the badge follows
// the manager, the close button asks the presenter to close.
class tst_ChromePluginGuide : public QObject
{
    Q_OBJECT

    MemoryUserDefaults m_defaults;
    MemorySecretStore m_secrets;
    FakeDesktopLauncher m_launcher;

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

private Q_SLOTS:
    void initTestCase()
    {
        // The shared settings and manager read the program's resources; a build folder
        // outside the checkout has none beside it.
        if (ResourceLocator::path(QStringLiteral("environment"), QStringLiteral("json")).isEmpty())
            QSKIP("the checkout's resources are not beside this build");
        UserDefaults::install(&m_defaults);
        SecretStore::install(&m_secrets);
        DesktopLauncher::install(&m_launcher);
        SettingsStore::shared().setAppLanguage(AppLanguage::en);
    }

    void guide()
    {
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport Dictra\nChromePluginGuideSheet {}", QUrl());
        std::unique_ptr<QObject> sheet(component.create());
        QVERIFY2(sheet, qPrintable(component.errorString()));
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
