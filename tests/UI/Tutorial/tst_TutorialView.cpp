#include "App/Dictation/AppState.h"
#include "App/Extension/ChromePluginManager.h"
#include "Core/SettingsStore.h"
#include "MainWindowFixture.h"
#include "Platform/DesktopLauncher.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "QuickClick.h"
#include "SharedSettings.h"
#include "Tutorial/TutorialModel.h"
#include "Utils/Notifier.h"
#include "Utils/ResourceLocator.h"

#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

#include <functional>
#include <memory>

Q_IMPORT_QML_PLUGIN(DictraPlugin)

Q_DECLARE_METATYPE(AppLanguage)

namespace {

// Every warning Qt or QML prints while the view runs.
QStringList g_warnings;
QtMessageHandler g_previous = nullptr;

void recordWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        g_warnings.append(message);
    if (g_previous)
        g_previous(type, context, message);
}

} // namespace

// The tutorial as the user sees it: all eight pages drawn offscreen in both languages, walked
// through with the mouse, with no QML warning on the way.
class tst_TutorialView : public QObject
{
    Q_OBJECT

    MemoryUserDefaults m_defaults;
    MemorySecretStore m_secrets;
    std::unique_ptr<SharedSettings> m_settings;
    FakePermissions m_permissions;
    FakeDesktopLauncher m_launcher;
    Notifier m_notifier;
    std::unique_ptr<ChromePluginManager> m_extension;
    std::unique_ptr<AppState> m_state;
    TutorialModel::Dependencies m_deps;

    static QQuickItem *item(QObject *root, const char *name)
    {
        return root->findChild<QQuickItem *>(QString::fromLatin1(name));
    }
    static QString text(QObject *root, const char *name)
    {
        QQuickItem *found = item(root, name);
        return found ? found->property("text").toString()
                     : QStringLiteral("<missing %1>").arg(QLatin1String(name));
    }
    // The names of the pages on screen.
    static QStringList visiblePages(QObject *root)
    {
        QStringList out;
        for (const char *name : { "welcomePage", "permissionsPage", "practicePage", "completePage" }) {
            QQuickItem *page = item(root, name);
            if (page && page->isVisible())
                out.append(QLatin1String(name));
        }
        return out;
    }
    static void click(QQuickWindow &window, QQuickItem *target)
    {
        QVERIFY(target);
        QCOMPARE(target->window(), &window);
        const QString missed = QuickClick::click(target);
        QVERIFY2(missed.isEmpty(), qPrintable(missed));
    }
    // An item by its name, or by "outer/inner" for a name that several parts share.
    static QQuickItem *itemAt(QObject *root, const QString &path)
    {
        QObject *from = root;
        QQuickItem *found = nullptr;
        for (const QString &name : path.split(QLatin1Char('/'))) {
            found = from ? from->findChild<QQuickItem *>(name) : nullptr;
            from = found;
        }
        return found;
    }
    // An item of the window's scene by its name, popups included.
    static QQuickItem *sceneItem(QQuickWindow &window, const QString &name)
    {
        QList<QQuickItem *> pending { window.contentItem() };
        while (!pending.isEmpty()) {
            QQuickItem *item = pending.takeFirst();
            if (item->objectName() == name)
                return item;
            pending.append(item->childItems());
        }
        return nullptr;
    }
    // Where the user sees the whole item: shown, inside the window, and inside every parent that
    // clips what it holds (the page area between header and footer among them), and a text
    // whole, not cut short. Says why not.
    static QString outOfSight(QQuickWindow &window, QQuickItem *target)
    {
        if (!target->isVisible())
            return QStringLiteral("hidden");
        if (target->property("truncated").toBool())
            return QStringLiteral("cut short");
        const QRectF rect = target->mapRectToScene(target->boundingRect()).adjusted(0.5, 0.5, -0.5, -0.5);
        if (!QRectF(QPointF(0, 0), QSizeF(window.size())).contains(rect))
            return QStringLiteral("outside the window");
        for (QQuickItem *parent = target->parentItem(); parent; parent = parent->parentItem()) {
            if (parent->clip() && !parent->mapRectToScene(parent->boundingRect()).contains(rect))
                return QStringLiteral("cut by %1").arg(parent->objectName());
        }
        return {};
    }

    int m_screenRecordingRequests = 0;

    // The tutorial shown in a window of the given size, as the main window hosts it.
    struct Shown
    {
        QQmlEngine engine;
        QQuickWindow window;
        std::unique_ptr<QObject> object;
        QQuickItem *view = nullptr;
        TutorialModel *model = nullptr;
    };
    // The view's model over the test's controller, permissions and settings, handed in as the
    // home view hands in its own; it goes with the view.
    void giveModel(QQmlComponent &component, QObject *view)
    {
        component.setInitialProperties(view,
            { { QStringLiteral("model"), QVariant::fromValue<QObject *>(new TutorialModel(m_deps, view)) } });
    }
    void show(Shown &shown, QSize size)
    {
        shown.engine.addImportPath(QStringLiteral("qrc:/"));
        shown.window.resize(size);
        QQmlComponent component(&shown.engine);
        component.setData("import QtQuick\nimport Dictra\nTutorialView { anchors.fill: parent }",
            QUrl(QStringLiteral("qrc:/test/Host.qml")));
        shown.object.reset(component.beginCreate(shown.engine.rootContext()));
        QVERIFY2(shown.object, qPrintable(component.errorString()));
        shown.view = qobject_cast<QQuickItem *>(shown.object.get());
        QVERIFY(shown.view);
        shown.view->setParentItem(shown.window.contentItem());
        giveModel(component, shown.view);
        component.completeCreate();
        shown.window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&shown.window));
        QCOMPARE(shown.window.size(), size);
        shown.model = shown.view->property("model").value<TutorialModel *>();
        QVERIFY(shown.model);
    }

    // The extension guide sheet as the home view shows it, in a window of the given size: its
    // badge and close button are in sight, and the close button closes it.
    void guideFitsTheWindow(QSize size)
    {
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Window\nimport Dictra\n"
                          "Window { visible: true\n"
                          "  ChromePluginGuidePopup { objectName: \"guidePopup\"; visible: true } }",
            QUrl(QStringLiteral("qrc:/test/GuideHost.qml")));
        std::unique_ptr<QObject> object(component.create());
        QVERIFY2(object, qPrintable(component.errorString()));
        auto *window = qobject_cast<QQuickWindow *>(object.get());
        QVERIFY(window);
        window->resize(size);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QObject *popup = object->findChild<QObject *>(QStringLiteral("guidePopup"));
        QVERIFY(popup);
        QTRY_VERIFY(popup->property("opened").toBool());
        for (const char *name : { "guideTitle", "guideBadge", "closeButton" }) {
            QQuickItem *control = sceneItem(*window, QString::fromLatin1(name));
            QVERIFY2(control, name);
            QTRY_VERIFY2(outOfSight(*window, control).isEmpty(),
                qPrintable(QLatin1String(name) + QStringLiteral(": ") + outOfSight(*window, control)));
        }
        click(*window, sceneItem(*window, QStringLiteral("closeButton")));
        QTRY_VERIFY(!popup->property("visible").toBool());
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (ResourceLocator::path(QStringLiteral("environment"), QStringLiteral("json")).isEmpty())
            QSKIP("the checkout's resources are not beside this build");
        m_settings = std::make_unique<SharedSettings>(m_defaults, m_secrets);
        m_state = std::make_unique<AppState>();
        m_permissions.accessibility = true;
        m_permissions.screenRecording = false;
        m_deps.appState = m_state.get();
        m_deps.permissions = &m_permissions;
        m_deps.defaults = &m_defaults;
        m_deps.settings = &SettingsStore::shared();
        m_deps.requestAccessibility = [] {};
        m_deps.requestScreenRecording = [this] { ++m_screenRecordingRequests; };
        // The extension guide's status, as the application sets it; no browser is connected.
        m_extension = std::make_unique<ChromePluginManager>(ChromePluginManager::defaultEnvironment(),
            MainWindowFixture::noBrowser, Clock::system(), m_notifier, m_launcher);
        ChromePluginManager::setShared(m_extension.get());
        // The module's types register with the first engine that imports it; what that prints
        // belongs to other views.
        {
            QQmlEngine engine;
            engine.addImportPath(QStringLiteral("qrc:/"));
            QQmlComponent warmUp(&engine);
            warmUp.setData("import QtQuick\nimport Dictra\nItem {}", QUrl());
            std::unique_ptr<QObject> item(warmUp.create());
            QVERIFY2(item, qPrintable(warmUp.errorString()));
        }
        g_previous = qInstallMessageHandler(recordWarnings);
    }

    void cleanupTestCase() { qInstallMessageHandler(g_previous); }

    // A practice step that failed says why in the error colour and offers Retry, which starts
    // the step over.
    void practiceFailureShowsItsMessageAndRetry_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("retryText");
        QTest::newRow("en") << AppLanguage::en << QStringLiteral("Retry");
        QTest::newRow("zh") << AppLanguage::zh << QStringLiteral("重试");
    }
    void practiceFailureShowsItsMessageAndRetry()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, retryText);
        SettingsStore::shared().setAppLanguage(language);
        m_defaults.remove(TutorialModel::CompletedKey);

        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQuickWindow window;
        window.resize(580, 620); // the main window's default size
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport Dictra\nTutorialView { anchors.fill: parent }",
            QUrl(QStringLiteral("qrc:/test/Host.qml")));
        std::unique_ptr<QObject> object(component.beginCreate(engine.rootContext()));
        QVERIFY2(object, qPrintable(component.errorString()));
        auto *view = qobject_cast<QQuickItem *>(object.get());
        QVERIFY(view);
        view->setParentItem(window.contentItem());
        giveModel(component, view);
        component.completeCreate();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *model = view->property("model").value<TutorialModel *>();
        QVERIFY(model);
        model->goToFirstPractice();
        QTRY_COMPARE(visiblePages(view), QStringList { QStringLiteral("practicePage") });
        const auto feature = TutorialFeature(model->featureValue());

        const QString message = QStringLiteral("No speech was detected, please try again");
        m_state->reportTutorialEvent(TutorialEvent::detected(feature));
        m_state->reportTutorialEvent(TutorialEvent::failed(feature, message));
        QQuickItem *failure = item(view, "failureText");
        QQuickItem *retry = item(view, "retryButton");
        QVERIFY(failure && retry);
        QTRY_VERIFY(failure->isVisible() && retry->isVisible());
        QCOMPARE(failure->property("text").toString(), message);
        QTRY_COMPARE(item(view, "pages")->opacity(), 1.0);

        // Drawn: the message in the error colour, the button with its label, both where the
        // page is shown.
        QTRY_COMPARE(outOfSight(window, failure), QString());
        QTRY_COMPARE(outOfSight(window, retry), QString());
        const QImage frame = window.grabWindow();
        const QRectF textRect = failure->mapRectToScene(QRectF(0, 0, failure->width(), failure->height()));
        const QRectF buttonRect = retry->mapRectToScene(QRectF(0, 0, retry->width(), retry->height()));
        QVERIFY(!textRect.intersects(buttonRect));
        int reddish = 0;
        const QRect area = textRect.toAlignedRect() & frame.rect();
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) {
                const QColor c = frame.pixelColor(x, y);
                reddish += c.red() > 180 && c.red() > c.green() + 60 && c.red() > c.blue() + 60;
            }
        QVERIFY2(reddish > 20, qPrintable(QString::number(reddish)));
        bool labelled = false;
        for (QObject *child : retry->findChildren<QObject *>())
            labelled = labelled || child->property("text").toString() == retryText;
        QVERIFY(labelled || retry->property("text").toString() == retryText);

        // Retry: the step waits for the shortcut again and takes the next try.
        click(window, retry);
        QTRY_COMPARE(model->stateName(), QStringLiteral("waiting"));
        QTRY_VERIFY(!failure->isVisible());
        m_state->reportTutorialEvent(TutorialEvent::detected(feature));
        QTRY_COMPARE(model->stateName(), QStringLiteral("detected"));
        QCOMPARE(TutorialFeature(model->featureValue()), feature);
    }

    // Every page as the user meets it, and the extension guide sheet the home view shows over
    // it, in both languages, from the main window's smallest size up: each control and headline
    // the page offers lies where it is drawn (inside the window and every part that clips, so
    // between header and footer), whole, and a click on the last control does its work.
    void everyPageFitsTheWindow_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QSize>("size");
        const QList<std::pair<const char *, QSize>> sizes { { "default size", QSize(580, 620) },
            { "narrowest", QSize(480, 620) }, { "minimum size", QSize(480, 500) } };
        for (const char *page : { "welcome", "permissions", "practice transcribe", "practice translate",
                 "practice qa", "practice autoReply", "practice instructionReply", "practice done",
                 "practice failed", "complete", "extension guide" }) {
            for (const auto &[languageName, language] :
                { std::pair { "en", AppLanguage::en }, std::pair { "zh", AppLanguage::zh } }) {
                for (const auto &[sizeName, size] : sizes)
                    QTest::addRow("%s, %s, %s", page, languageName, sizeName)
                        << QString::fromLatin1(page) << language << size;
            }
        }
    }
    void everyPageFitsTheWindow()
    {
        QFETCH(QString, page);
        QFETCH(AppLanguage, language);
        QFETCH(QSize, size);
        SettingsStore::shared().setAppLanguage(language);
        if (page == QLatin1String("extension guide")) {
            guideFitsTheWindow(size);
            return;
        }
        m_defaults.remove(TutorialModel::CompletedKey);
        Shown shown;
        show(shown, size);
        if (QTest::currentTestFailed())
            return;
        TutorialModel *model = shown.model;
        QSignalSpy closes(shown.view, SIGNAL(close()));

        // The controls and headlines of the page, and the control whose click is checked with
        // what it does (the last).
        QStringList controls;
        std::function<bool()> done;
        // The practice step with the longest instruction, where the outcome is shown.
        constexpr auto outcomeFeature = TutorialFeature::instructionReply;
        const QMetaEnum features = QMetaEnum::fromType<TutorialFeature>();
        if (page == QLatin1String("welcome")) {
            controls = QStringList { "welcomeHeadline", "startButton" };
            done = [model] { return model->pageName() == QLatin1String("permissions"); };
        } else if (page == QLatin1String("permissions")) {
            model->startTutorial();
            controls = QStringList { "permissionsHeadline", "accessibilityRow/permissionButton",
                "screenRecordingRow/permissionButton", "checkAgainButton", "continueButton" };
            done = [model] { return model->pageName() == QLatin1String("practice"); };
        } else if (page.startsWith(QLatin1String("practice "))
            && features.keyToValue(page.mid(9).toLatin1().constData()) >= 0) {
            const auto feature = TutorialFeature(features.keyToValue(page.mid(9).toLatin1().constData()));
            model->go(TutorialModel::Step::practice(feature));
            controls = QStringList { "featureTitle", "keyCaps", "footerAction" };
            done = [model, feature] { return TutorialFeature(model->featureValue()) != feature; };
        } else if (page == QLatin1String("practice done")) {
            model->go(TutorialModel::Step::practice(outcomeFeature));
            m_state->reportTutorialEvent(TutorialEvent::detected(outcomeFeature));
            m_state->reportTutorialEvent(
                TutorialEvent::completed(outcomeFeature, QStringLiteral("Sure, see you at eight.")));
            controls = QStringList { "nextButton" };
            done = [model] { return TutorialFeature(model->featureValue()) != outcomeFeature; };
        } else if (page == QLatin1String("practice failed")) {
            model->go(TutorialModel::Step::practice(outcomeFeature));
            m_state->reportTutorialEvent(TutorialEvent::detected(outcomeFeature));
            m_state->reportTutorialEvent(TutorialEvent::failed(
                outcomeFeature, QStringLiteral("未能截取聊天窗口，请先打开聊天窗口再试")));
            controls = QStringList { "failureText", "retryButton" };
            done = [model] { return model->stateName() == QLatin1String("waiting"); };
        } else {
            QCOMPARE(page, QStringLiteral("complete"));
            model->go(TutorialModel::Step::complete());
            controls = QStringList { "completeHeadline", "completeText", "reviewButton", "startUsingButton" };
            done = [&closes] { return closes.count() == 1; };
        }
        QTRY_COMPARE(item(shown.view, "pages")->opacity(), 1.0);

        for (const QString &name : std::as_const(controls)) {
            QQuickItem *control = itemAt(shown.view, name);
            QVERIFY2(control, qPrintable(name));
            QTRY_VERIFY2(outOfSight(shown.window, control).isEmpty(),
                qPrintable(name + QStringLiteral(": ") + outOfSight(shown.window, control)));
        }
        // The screen-recording row asks for its permission, the last control does its work.
        if (page == QLatin1String("permissions")) {
            const int before = m_screenRecordingRequests;
            click(shown.window, itemAt(shown.view, QStringLiteral("screenRecordingRow/permissionButton")));
            QTRY_COMPARE(m_screenRecordingRequests, before + 1);
        }
        click(shown.window, itemAt(shown.view, controls.last()));
        QTRY_VERIFY2(done(), qPrintable(controls.last()));
    }

    void everyPage_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QStringList>("headerTitles");
        QTest::addColumn<QString>("doneText");
        QTest::newRow("en") << AppLanguage::en
                            << QStringList { "Welcome", "Permissions", "Shortcut Practice", "Done" }
                            << "Close";
        QTest::newRow("zh") << AppLanguage::zh << QStringList { "欢迎", "权限设置", "快捷键练习", "完成" }
                            << "关闭";
    }

    void everyPage()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QStringList, headerTitles);
        QFETCH(QString, doneText);
        SettingsStore::shared().setAppLanguage(language);
        m_defaults.remove(TutorialModel::CompletedKey);
        g_warnings.clear();

        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQuickWindow window;
        window.resize(960, 800);
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport Dictra\nTutorialView { anchors.fill: parent }",
            QUrl(QStringLiteral("qrc:/test/Host.qml")));
        std::unique_ptr<QObject> object(component.beginCreate(engine.rootContext()));
        QVERIFY2(object, qPrintable(component.errorString()));
        auto *view = qobject_cast<QQuickItem *>(object.get());
        QVERIFY(view);
        view->setParentItem(window.contentItem());
        giveModel(component, view);
        component.completeCreate();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *model = view->property("model").value<TutorialModel *>();
        QVERIFY(model);
        QSignalSpy closes(view, SIGNAL(close()));

        // Shown: the controller reports to the tutorial.
        QVERIFY(m_state->tutorialEventHandler());
        QCOMPARE(text(view, "counter"), QStringLiteral("1 / 7"));

        // Walk all eight pages through the footer button, drawing each.
        const QStringList expectedPages { "welcomePage", "permissionsPage", "practicePage", "practicePage",
            "practicePage", "practicePage", "practicePage", "completePage" };
        for (int page = 0; page < 8; ++page) {
            QTRY_COMPARE(visiblePages(view), QStringList { expectedPages.at(page) });
            QCOMPARE(text(view, "headerTitle"),
                headerTitles.at(page == 0 ? 0
                        : page == 1       ? 1
                        : page == 7       ? 3
                                          : 2));
            QCOMPARE(text(view, "counter"), QStringLiteral("%1 / 7").arg(std::min(page + 1, 7)));
            if (expectedPages.at(page) == QLatin1String("practicePage")) {
                const auto feature = TutorialFeature(model->featureValue());
                // Draw each practice state once; the page stays on the practice step.
                m_state->reportTutorialEvent(TutorialEvent::detected(feature));
                m_state->reportTutorialEvent(TutorialEvent::running(feature));
                m_state->reportTutorialEvent(
                    TutorialEvent::failed(feature, QStringLiteral("未检测到语音，请重试")));
                QTRY_VERIFY(window.grabWindow().width() > 0);
                m_state->reportTutorialEvent(
                    TutorialEvent::completed(feature, QStringLiteral("Result %1").arg(page)));
                QTRY_COMPARE(text(view, "resultText"), QStringLiteral("Result %1").arg(page));
                QVERIFY(item(view, "nextButton")->isVisible());
            }
            // Drawn once the page has faded in.
            QTRY_COMPARE(item(view, "pages")->opacity(), 1.0);
            const QImage frame = window.grabWindow();
            QVERIFY(!frame.isNull());
            if (page == 1) {
                // The permission rows show the probes: one granted, one missing.
                QVERIFY(item(view, "accessibilityRow"));
                QCOMPARE(item(view, "accessibilityRow")->property("granted").toBool(), true);
                QCOMPARE(item(view, "screenRecordingRow")->property("granted").toBool(), false);
            }
            if (page == 7)
                QCOMPARE(text(view, "footerAction"), doneText);
            click(window, item(view, "footerAction"));
            if (page < 7)
                QTRY_COMPARE(model->currentIndex(), std::min(page + 1, 6));
        }

        // "Close" on the last page finishes: the flag is set and the host is asked to close.
        QTRY_COMPARE(closes.count(), 1);
        QCOMPARE(m_defaults.boolean(TutorialModel::CompletedKey), std::optional<bool>(true));

        // Hidden: the controller no longer reports to it.
        view->setVisible(false);
        QVERIFY(!m_state->tutorialEventHandler());
        view->setVisible(true);
        QVERIFY(m_state->tutorialEventHandler());
        QCOMPARE(visiblePages(view), QStringList { QStringLiteral("welcomePage") });
        object.reset();
        QVERIFY(!m_state->tutorialEventHandler());

        QVERIFY2(g_warnings.isEmpty(), qPrintable(g_warnings.join(QLatin1Char('\n'))));
    }
    // With a stand-in for fn set (a keyboard that hides fn), the translate practice names it on
    // its caps, and every cap holds its name, with its shadow and its ring drawn whole inside
    // the page, in both states of its look, both languages and at the narrow and default sizes.
    void standInKeyIsNamedInsideItsCaps_data()
    {
        QTest::addColumn<QString>("standIn");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QSize>("size");
        for (const auto &[standIn, caption] :
            { std::pair { "KEY_INSERT", "Insert" }, std::pair { "KEY_RIGHTCTRL", "Right Ctrl" },
                std::pair { "KEY_SCROLLLOCK", "Scroll Lock" } }) {
            for (const auto &[languageName, language] :
                { std::pair { "en", AppLanguage::en }, std::pair { "zh", AppLanguage::zh } }) {
                for (const QSize size : { QSize(480, 500), QSize(580, 620) })
                    QTest::addRow("%s, %s, %dx%d", standIn, languageName, size.width(), size.height())
                        << QString::fromLatin1(standIn) << QString::fromLatin1(caption) << language << size;
            }
        }
    }
    void standInKeyIsNamedInsideItsCaps()
    {
        QFETCH(QString, standIn);
        QFETCH(QString, caption);
        QFETCH(AppLanguage, language);
        QFETCH(QSize, size);
        SettingsStore::shared().setAppLanguage(language);
        m_defaults.setValue(QStringLiteral("linuxFnKey"), standIn);
        const auto noStandIn = qScopeGuard([this] { m_defaults.remove(QStringLiteral("linuxFnKey")); });
        Shown shown;
        show(shown, size);
        if (QTest::currentTestFailed())
            return;
        shown.model->go(TutorialModel::Step::practice(TutorialFeature::translate));
        QTRY_COMPARE(item(shown.view, "pages")->opacity(), 1.0);
        QVERIFY(shown.model->instruction().contains(caption));

        // Every item of that name on the page, in the order they are laid out.
        const auto named = [&](const QString &name) {
            QList<QQuickItem *> found;
            QList<QQuickItem *> pending { item(shown.view, "keyCaps") };
            while (!pending.isEmpty()) {
                QQuickItem *next = pending.takeFirst();
                if (next->isVisible() && next->objectName() == name)
                    found.append(next);
                pending = next->childItems() + pending;
            }
            return found;
        };
        const auto scene
            = [](QQuickItem *at) { return at->mapRectToScene(QRectF(0, 0, at->width(), at->height())); };
        // Why a cap's drawing is not whole in sight; empty when it is.
        const auto capCut = [&](QQuickItem *face) {
            QQuickItem *label = face->findChild<QQuickItem *>(QStringLiteral("keyCapText"));
            QQuickItem *shadow = face->parentItem()->findChild<QQuickItem *>(QStringLiteral("keyShadow"));
            if (!label || !shadow)
                return QStringLiteral("no caption or shadow");
            const QRectF faceRect = scene(face);
            const QRectF text = scene(label);
            if (!faceRect.adjusted(-0.5, -0.5, 0.5, 0.5).contains(text))
                return QStringLiteral("\"%1\" drawn over %2..%3, its cap %4..%5")
                    .arg(label->property("text").toString())
                    .arg(text.left())
                    .arg(text.right())
                    .arg(faceRect.left())
                    .arg(faceRect.right());
            // The ring swells to 108 % of the face.
            const QRectF ring = faceRect.adjusted(-faceRect.width() * 0.04, -faceRect.height() * 0.04,
                faceRect.width() * 0.04, faceRect.height() * 0.04);
            const QRectF drawn = (ring | scene(shadow)).adjusted(0.5, 0.5, -0.5, -0.5);
            if (!QRectF(QPointF(0, 0), QSizeF(shown.window.size())).contains(drawn))
                return QStringLiteral("outside the window");
            for (QQuickItem *parent = face->parentItem(); parent; parent = parent->parentItem()) {
                if (parent->clip() && !scene(parent).contains(drawn))
                    return QStringLiteral("%1..%2 x %3..%4 cut by %5")
                        .arg(drawn.left())
                        .arg(drawn.right())
                        .arg(drawn.top())
                        .arg(drawn.bottom())
                        .arg(parent->objectName());
            }
            return QString();
        };
        for (const bool pressed : { false, true }) {
            if (pressed)
                m_state->reportTutorialEvent(TutorialEvent::detected(TutorialFeature::translate));
            QTRY_COMPARE(
                shown.model->stateName(), pressed ? QStringLiteral("detected") : QStringLiteral("waiting"));
            // The pressed look settles (its drop and shrink are springs).
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    const QList<QQuickItem *> faces = named(QStringLiteral("keyFace"));
                    return !faces.isEmpty()
                        && qFuzzyCompare(faces.first()->parentItem()->scale(), pressed ? 0.96 : 1.0);
                }(),
                5000);
            QStringList captions;
            for (QQuickItem *label : named(QStringLiteral("keyCapText")))
                captions.append(label->property("text").toString());
            QCOMPARE(
                captions, (QStringList { caption, QStringLiteral("Shift"), caption, QStringLiteral("T") }));
            for (QQuickItem *face : named(QStringLiteral("keyFace"))) {
                const QString cut = capCut(face);
                QVERIFY2(cut.isEmpty(), qPrintable(cut));
            }
        }
    }
};

QTEST_MAIN(tst_TutorialView)
#include "tst_TutorialView.moc"
