#include "App/Account/AuthState.h"
#include "App/Dictation/AppState.h"
#include "Core/Palette.h"
#include "Core/SettingsStore.h"
#include "MainWindowFakes.h"
#include "MainWindowFixture.h"
#include "Platform/DesktopLauncher.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/Fake/FakeReachability.h"
#include "Platform/Permissions.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "QuickClick.h"
#include "QuickObjects.h"
#include "SharedSettings.h"
#include "SteppedAnimationTime.h"
#include "Utils/Network.h"
#include "Utils/ResourceLocator.h"

#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

using namespace Qt::StringLiterals;

// Where the signed-in window puts its parts, as drawn: what closes gives its room back, and
// what sits side by side never covers its neighbour, in both languages.
class tst_MainWindowLayout : public QObject
{
    Q_OBJECT

    MainWindowFakes m_fakes;
    std::unique_ptr<SharedSettings> m_settings;
    std::unique_ptr<MainWindowFixture> m_services;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;
    // Where the top bar's tabs rest with no banner above them, while the banner's test runs.
    std::optional<qreal> m_tabsTop;

    static QList<QObject *> all(QObject *root) { return QuickObjects::all(root); }
    QQuickItem *find(const char *name) const { return findIn(m_window, name); }
    static QQuickItem *findIn(QObject *root, const char *name)
    {
        for (QObject *object : all(root))
            if (object->objectName() == QLatin1String(name))
                return qobject_cast<QQuickItem *>(object);
        return nullptr;
    }
    // Clicks the middle of an item where the window shows it, once it holds still.
    void click(QQuickItem *item)
    {
        QVERIFY(item);
        const QString missed = QuickClick::click(item);
        QVERIFY2(missed.isEmpty(), qPrintable(missed));
    }
    // An open popup of the given kind.
    QObject *openPopup(const char *className) const
    {
        for (QObject *object : all(m_window))
            if (object->inherits(className) && object->property("opened").toBool())
                return object;
        return nullptr;
    }
    static int lightness(const QImage &frame, QPoint at) { return frame.pixelColor(at).lightness(); }
    static int lightest(const QImage &frame, const QRect &area)
    {
        int most = 0;
        const QRect inside = area & frame.rect();
        for (int y = inside.top(); y <= inside.bottom(); ++y)
            for (int x = inside.left(); x <= inside.right(); ++x)
                most = std::max(most, frame.pixelColor(x, y).lightness());
        return most;
    }
    // Visible with every ancestor.
    static bool shown(QQuickItem *item) { return item && item->isVisible() && item->opacity() > 0; }

private Q_SLOTS:
    void initTestCase()
    {
        if (ResourceLocator::path(u"environment"_s, u"json"_s).isEmpty())
            QSKIP("the checkout's resources are not beside this build");
        m_settings = std::make_unique<SharedSettings>(m_fakes.defaults, m_fakes.secrets);
        SettingsStore::shared().setAppLanguage(AppLanguage::en);
        m_fakes.defaults.setValue(u"dictra.onboarding.completed.v1"_s, true);
        m_services = std::make_unique<MainWindowFixture>(m_fakes, SettingsStore::shared());

        m_engine = std::make_unique<QQmlApplicationEngine>();
        m_engine->addImportPath(u"qrc:/"_s);
        m_engine->load(QUrl(u"qrc:/Dictra/UI/Main/MainWindow.qml"_s));
        QCOMPARE(m_engine->rootObjects().size(), 1);
        m_window = qobject_cast<QQuickWindow *>(m_engine->rootObjects().first());
        QVERIFY(m_window);
        m_window->resize(580, 900); // every part of the home page in view
        QVERIFY(QTest::qWaitForWindowExposed(m_window));

        AuthSession session;
        session.accessToken = u"at-layout"_s;
        session.expiresAt = QDateTime::currentDateTimeUtc().addDays(1);
        session.tokenType = u"bearer"_s;
        session.user.id = u"ann@example.com"_s;
        session.user.email = u"ann@example.com"_s;
        AuthState::shared().apply(session);
        QTRY_VERIFY(find("providerCard"));
        QTRY_VERIFY(find("shortcutRow"));
    }
    void cleanupTestCase()
    {
        // The views' account checks end before what they report to goes.
        QTRY_COMPARE_WITH_TIMEOUT(Network::requestsInFlight(), 0, 30000);
        m_engine.reset();
        SettingsStore::shared().setAppLanguage(AppLanguage::en);
    }

    void cleanup()
    {
        // A failed check leaves nothing in the way of the next: no banner, and the parts below
        // it back at their places, so that the next clicks land where they aim.
        AppState::shared().setShowNetworkError(false);
        QTRY_VERIFY_WITH_TIMEOUT(!find("networkBanner"), 5000);
        if (const std::optional<qreal> rest = std::exchange(m_tabsTop, std::nullopt))
            QTRY_COMPARE_WITH_TIMEOUT(find("tabHome")->mapToScene(QPointF(0, 0)).y(), *rest, 5000);
    }

    void closedPartsTakeTheirClosedHeight_data()
    {
        QTest::addColumn<QByteArray>("part");
        QTest::addColumn<QByteArray>("toggle");
        QTest::addColumn<QByteArray>("content");
        QTest::addRow("shortcut row") << "shortcutRow"_ba
                                      << "shortcutHeader"_ba
                                      << "promptEditor"_ba;
        QTest::addRow("provider card") << "providerCard"_ba
                                       << "gearButton"_ba
                                       << "apiKeyField"_ba;
    }
    void closedPartsTakeTheirClosedHeight()
    {
        QFETCH(QByteArray, part);
        QFETCH(QByteArray, toggle);
        QFETCH(QByteArray, content);
        QQuickItem *item = find(part.constData());
        QVERIFY(item);
        const qreal closed = item->height();
        QVERIFY(closed > 0);

        for (int round = 0; round < 2; ++round) {
            click(find(toggle.constData()));
            QTRY_VERIFY(shown(find(content.constData())));
            QTRY_VERIFY2_WITH_TIMEOUT(
                item->height() > closed + 40, qPrintable(QString::number(item->height())), 5000);
            click(find(toggle.constData()));
            QTRY_COMPARE_WITH_TIMEOUT(item->height(), closed, 5000);
        }
    }

    // The open row's divider is borderStrong at half its own opacity: a faint line over the
    // row's fill, not a light bar.
    void openRowDividerIsFaint()
    {
        QQuickItem *row = find("shortcutRow");
        QVERIFY(row);
        QQuickItem *header = findIn(row, "shortcutHeader");
        QTRY_VERIFY(!shown(findIn(row, "shortcutDivider")));
        click(header);
        // The row closes again whatever happens here, so that the next tests see the page as it was.
        const auto closeRow = qScopeGuard([this, row, header] {
            if (row->property("expanded").toBool())
                click(header);
            QTRY_VERIFY_WITH_TIMEOUT(!shown(findIn(row, "promptEditor")), 15000);
        });
        // The click reached this row: it opens.
        QVERIFY2(row->property("expanded").toBool(), "the click did not reach the row's header");
        QTRY_VERIFY_WITH_TIMEOUT(shown(findIn(row, "promptEditor")), 15000);
        QQuickItem *divider = findIn(row, "shortcutDivider");
        QVERIFY(shown(divider));
        QTRY_VERIFY_WITH_TIMEOUT(row->height() > divider->mapToItem(row, QPointF(0, 0)).y() + 40, 15000);
        const QImage frame = m_window->grabWindow();
        const qreal ratio = m_window->devicePixelRatio();
        // The line's row of pixels, and the row's own fill in the inset left of it.
        const QPoint middle = (divider->mapToScene(QPointF(divider->width() / 2, 0)) * ratio).toPoint();
        const QPoint beside = (divider->mapToScene(QPointF(-6, 0)) * ratio).toPoint();
        const QColor ground = frame.pixelColor(beside);
        QColor drawn = ground;
        for (int dy = -1; dy <= 1; ++dy) {
            const QColor at = frame.pixelColor(middle + QPoint(0, dy));
            if (at.lightness() > drawn.lightness())
                drawn = at;
        }
        const QColor line = Palette::borderStrong;
        const qreal alpha = line.alphaF() * 0.5;
        const auto over
            = [&](qreal ink, int under) { return qRound(under * (1 - alpha) + ink * 255 * alpha); };
        const QColor expected(over(line.redF(), ground.red()), over(line.greenF(), ground.green()),
            over(line.blueF(), ground.blue()));
        QVERIFY2(qAbs(drawn.red() - expected.red()) <= 2 && qAbs(drawn.green() - expected.green()) <= 2
                && qAbs(drawn.blue() - expected.blue()) <= 2,
            qPrintable(u"drawn %1 over %2, expected %3"_s.arg(drawn.name(), ground.name(), expected.name())));
    }

    void popoverTextsDoNotOverlap_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addRow("English") << AppLanguage::en;
        QTest::addRow("Chinese") << AppLanguage::zh;
    }
    void popoverTextsDoNotOverlap()
    {
        QFETCH(AppLanguage, language);
        SettingsStore::shared().setAppLanguage(language);
        click(find("accountButton"));
        QObject *popup = nullptr;
        for (QObject *object : all(m_window))
            if (object->objectName() == "accountPopover"_L1)
                popup = object;
        QVERIFY(popup);
        QTRY_VERIFY(popup->property("opened").toBool());
        auto *content = popup->property("contentItem").value<QQuickItem *>();
        QVERIFY(content);
        auto *background = popup->property("background").value<QQuickItem *>();
        QVERIFY(background);
        QTRY_VERIFY(content->width() > 0);

        // Every text, the switch and the status badge, as drawn (scales included); the badge's
        // own text counts as the badge.
        QList<std::pair<QString, QRectF>> drawn;
        const auto insideControl = [](QQuickItem *item) {
            for (QQuickItem *up = item->parentItem(); up; up = up->parentItem())
                if (up->objectName() == "keepAliveSwitch"_L1 || up->objectName() == "extensionBadge"_L1)
                    return true;
            return false;
        };
        for (QObject *object : all(content)) {
            auto *item = qobject_cast<QQuickItem *>(object);
            if (!shown(item) || insideControl(item))
                continue;
            const QVariant text = item->property("text");
            const bool isText = item->inherits("QQuickText") && !text.toString().isEmpty();
            const bool isControl
                = item->objectName() == "keepAliveSwitch"_L1 || item->objectName() == "extensionBadge"_L1;
            if (isText || isControl)
                drawn.append({ isText ? text.toString() : item->objectName(),
                    item->mapRectToScene(QRectF(0, 0, item->width(), item->height())) });
        }
        QVERIFY(drawn.size() >= 6);
        const QRectF frame
            = background->mapRectToScene(QRectF(0, 0, background->width(), background->height()));
        for (qsizetype i = 0; i < drawn.size(); ++i) {
            QVERIFY2(frame.contains(drawn[i].second), qPrintable(drawn[i].first + u" leaves the popover"_s));
            for (qsizetype j = i + 1; j < drawn.size(); ++j)
                QVERIFY2(!drawn[i].second.intersects(drawn[j].second),
                    qPrintable(drawn[i].first + u" covers "_s + drawn[j].first));
        }
        QMetaObject::invokeMethod(popup, "close");
        QTRY_VERIFY(!popup->property("visible").toBool());
    }

    // Raised, the network banner is at its place at once and casts its shadow on the window
    // below its lower edge; dismissed, it slides up and fades, and the top bar takes its room back.
    void networkBannerShadowAndSlide()
    {
        QQuickItem *tabs = find("tabHome");
        QVERIFY(tabs);
        m_tabsTop = tabs->mapToScene(QPointF(0, 0)).y();
        AppState::shared().setShowNetworkError(true);
        QQuickItem *banner = nullptr;
        QTRY_VERIFY((banner = find("networkBanner")) && banner->height() > 0);
        // The opacity the banner is drawn with, its holders' included.
        const auto drawnOpacity = [](QQuickItem *item) {
            qreal opacity = 1;
            for (; item; item = item->parentItem())
                opacity *= item->opacity();
            return opacity;
        };
        QCOMPARE(banner->mapToScene(QPointF(0, 0)).y(), 4.0);
        QCOMPARE(drawnOpacity(banner), 1.0);
        QTRY_VERIFY(tabs->mapToScene(QPointF(0, 0)).y() > *m_tabsTop + banner->height());

        const qreal height = banner->height();
        const QRect card
            = banner->mapRectToScene(QRectF(0, 0, banner->width(), banner->height())).toAlignedRect();
        QImage frame = m_window->grabWindow();
        const QColor ground = frame.pixelColor(3, card.bottom() + 3); // left of the card and its shadow
        const QColor below = frame.pixelColor(card.center().x(), card.bottom() + 3);
        QVERIFY2(
            below.lightness() + 4 < ground.lightness(), qPrintable(below.name() + u" on "_s + ground.name()));

        // Leaving, with the slide's time moved on by hand: where the banner is and how opaque,
        // after each step.
        SteppedAnimationTime time;
        click(find("bannerDismiss"));
        QVERIFY(!AppState::shared().showNetworkError());
        QTRY_VERIFY(time.isRunning()); // the slide has begun and waits for its time
        QList<std::pair<qreal, qreal>> steps;
        for (int step = 0; step < 20; ++step) {
            time.step(20);
            QQuickItem *leaving = find("networkBanner");
            if (!leaving || !leaving->isVisible())
                break;
            steps.append({ leaving->mapToScene(QPointF(0, 0)).y(), drawnOpacity(leaving) });
        }
        QString seen;
        for (const auto &[y, opacity] : std::as_const(steps))
            seen += u" %1@%2"_s.arg(y).arg(opacity, 0, 'f', 2);
        // Up and fading at every step, partly up and partly faded on the way, and gone within
        // a quarter of a second or so.
        QVERIFY2(steps.size() >= 4 && steps.size() < 13, qPrintable(seen));
        for (qsizetype i = 1; i < steps.size(); ++i)
            QVERIFY2(steps[i].first < steps[i - 1].first && steps[i].second < steps[i - 1].second,
                qPrintable(seen));
        const bool slid = std::any_of(steps.begin(), steps.end(), [&](const auto &at) {
            return at.first < 4 - 4 && at.first > 4 - height && at.second > 0.05 && at.second < 0.95;
        });
        QVERIFY2(slid, qPrintable(seen));
        QTRY_VERIFY_WITH_TIMEOUT(!find("networkBanner"), 5000);
        QTRY_COMPARE(tabs->mapToScene(QPointF(0, 0)).y(), *m_tabsTop);
    }

    // The stock controls are drawn in the window's dark colours, in both languages: the
    // provider menu's list and the popover's switch, as the window shows them.
    void stockControlsAreDark_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addRow("English") << AppLanguage::en;
        QTest::addRow("Chinese") << AppLanguage::zh;
    }
    void stockControlsAreDark()
    {
        QFETCH(AppLanguage, language);
        SettingsStore::shared().setAppLanguage(language);

        // The provider menu's list: a dark ground with light words on it.
        click(find("providerMenu"));
        QObject *menu = nullptr;
        QTRY_VERIFY((menu = openPopup("QQuickMenu")));
        auto *ground = menu->property("background").value<QQuickItem *>();
        QVERIFY(ground);
        QTRY_VERIFY(ground->width() > 0);
        const QRect list
            = ground->mapRectToScene(QRectF(0, 0, ground->width(), ground->height())).toAlignedRect();
        QImage frame = m_window->grabWindow();
        QVERIFY2(lightness(frame, list.topLeft() + QPoint(3, list.height() / 2)) < 80,
            qPrintable(frame.pixelColor(list.topLeft() + QPoint(3, list.height() / 2)).name()));
        QVERIFY(lightest(frame, list) > 170);
        QMetaObject::invokeMethod(menu, "close");
        QTRY_VERIFY(!menu->property("visible").toBool());

        // The keep-alive switch, off: a dark track.
        SettingsStore::shared().setBluetoothKeepAlive(false);
        click(find("accountButton"));
        QObject *popover = nullptr;
        QTRY_VERIFY((popover = openPopup("QQuickPopup")));
        QQuickItem *toggle = find("keepAliveSwitch");
        QVERIFY(toggle);
        QTRY_VERIFY(!toggle->property("checked").toBool());
        auto *track = toggle->property("indicator").value<QQuickItem *>();
        QVERIFY(track);
        QTRY_VERIFY(popover->property("opened").toBool());
        // The handle slides to its off place (a smoothed animation, which a busy machine draws
        // out): the track is read once the handle rests there.
        QQuickItem *handle = track->childItems().value(0);
        QVERIFY(handle);
        QTRY_COMPARE(handle->x(), 0.0);
        frame = m_window->grabWindow();
        const QPoint offPart
            = track->mapToScene(QPointF(track->width() * 0.85, track->height() / 2)).toPoint();
        QVERIFY2(lightness(frame, offPart) < 90, qPrintable(frame.pixelColor(offPart).name()));
        QMetaObject::invokeMethod(popover, "close");
        QTRY_VERIFY(!popover->property("visible").toBool());
    }
    // With a stand-in for fn set, each shortcut row names it on its first cap; every cap holds
    // its name inside the row, and the feature's name stops before the caps, at the narrowest
    // and the default width, in both languages.
    void shortcutRowsNameTheStandInKey_data()
    {
        QTest::addColumn<QString>("standIn");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<int>("width");
        for (const auto &[standIn, caption] :
            { std::pair { "KEY_INSERT", "Insert" }, std::pair { "KEY_RIGHTCTRL", "Right Ctrl" },
                std::pair { "KEY_SCROLLLOCK", "Scroll Lock" } }) {
            for (const auto &[languageName, language] :
                { std::pair { "en", AppLanguage::en }, std::pair { "zh", AppLanguage::zh } }) {
                for (const int width : { 480, 580 })
                    QTest::addRow("%s, %s, %d wide", standIn, languageName, width)
                        << QString::fromLatin1(standIn) << QString::fromLatin1(caption) << language << width;
            }
        }
    }
    void shortcutRowsNameTheStandInKey()
    {
        QFETCH(QString, standIn);
        QFETCH(QString, caption);
        QFETCH(AppLanguage, language);
        QFETCH(int, width);
        m_fakes.defaults.setValue(u"linuxFnKey"_s, standIn);
        const QSize before = m_window->size();
        const auto restore = qScopeGuard([&] {
            m_fakes.defaults.remove(u"linuxFnKey"_s);
            SettingsStore::shared().setAppLanguage(
                language == AppLanguage::en ? AppLanguage::zh : AppLanguage::en);
            SettingsStore::shared().setAppLanguage(AppLanguage::en);
            m_window->resize(before);
        });
        // The rows are read again with the window's language.
        SettingsStore::shared().setAppLanguage(
            language == AppLanguage::en ? AppLanguage::zh : AppLanguage::en);
        SettingsStore::shared().setAppLanguage(language);
        m_window->resize(width, before.height());
        QTRY_COMPARE(m_window->contentItem()->width(), qreal(width));

        const auto scene
            = [](QQuickItem *at) { return at->mapRectToScene(QRectF(0, 0, at->width(), at->height())); };
        const QRectF window(QPointF(0, 0), QSizeF(m_window->size()));
        QList<QQuickItem *> rows;
        for (QObject *object : all(m_window))
            if (object->objectName() == u"shortcutHeader"_s)
                rows.append(qobject_cast<QQuickItem *>(object));
        QCOMPARE(rows.size(), 5);
        for (QQuickItem *header : std::as_const(rows)) {
            QQuickItem *label = findIn(header, "shortcutLabel");
            QVERIFY(label);
            QList<QQuickItem *> caps;
            for (QObject *object : all(header))
                if (object->objectName() == u"shortcutKeyCap"_s)
                    caps.append(qobject_cast<QQuickItem *>(object));
            QVERIFY(!caps.isEmpty());
            std::sort(caps.begin(), caps.end(),
                [&](QQuickItem *a, QQuickItem *b) { return scene(a).left() < scene(b).left(); });
            QTRY_COMPARE(findIn(caps.first(), "keyCapText")->property("text").toString(), caption);
            const QRectF row = scene(header).adjusted(-0.5, -0.5, 0.5, 0.5);
            for (QQuickItem *cap : std::as_const(caps)) {
                QQuickItem *name = findIn(cap, "keyCapText");
                const QString what = name->property("text").toString();
                QVERIFY2(scene(cap).adjusted(-0.5, -0.5, 0.5, 0.5).contains(scene(name)), qPrintable(what));
                const QRectF place = scene(cap);
                QVERIFY2(row.contains(place) && window.contains(place),
                    qPrintable(u"%1 at %2,%3 %4x%5, its row %6,%7 %8x%9"_s.arg(what)
                                   .arg(place.x())
                                   .arg(place.y())
                                   .arg(place.width())
                                   .arg(place.height())
                                   .arg(row.x())
                                   .arg(row.y())
                                   .arg(row.width())
                                   .arg(row.height())));
            }
            const QRectF text = scene(label);
            QVERIFY2(text.right() <= scene(caps.first()).left() && text.left() >= row.left(),
                qPrintable(u"\"%1\" over %2..%3, caps from %4"_s.arg(label->property("text").toString())
                               .arg(text.left())
                               .arg(text.right())
                               .arg(scene(caps.first()).left())));
        }
    }
};

QTEST_MAIN(tst_MainWindowLayout)
#include "tst_MainWindowLayout.moc"
