#include "App/Dictation/AppState.h"
#include "Contacts/ContactsTabState.h"
#include "Core/AudioRecorder.h"
#include "Core/L.h"
#include "Core/Palette.h"
#include "Core/SettingsStore.h"
#include "LoopbackHttpServer.h"
#include "Platform/Clock.h"
#include "Platform/Fake/FakeAudioInput.h"
#include "Platform/Linux/QtClipboard.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "QuickClick.h"
#include "Services/STT/AliyunSTTProvider.h"
#include "Services/WeChat/ChatAppTemplateStore.h"
#include "Services/WeChat/ChatStore.h"
#include "Services/WeChat/ReplySessionStore.h"
#include "SharedSettings.h"
#include "Strings.h"
#include "Utils/Log.h"
#include "Utils/TextUtils.h"

#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBoundaryFinder>
#include <QWheelEvent>

#include <cmath>
#include <memory>

namespace {

QStringList g_warnings;
QtMessageHandler g_previous = nullptr;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg || type == QtCriticalMsg)
        g_warnings.append(message);
    g_previous(type, context, message);
}

ChatContact fixture(const QString &name, const QString &key, int hour)
{
    ChatContact c;
    c.id = QUuid::createUuid();
    c.name = name;
    c.conversationKey = key;
    c.appName = QStringLiteral("WeChat");
    c.lastUpdated = QDateTime(QDate(2025, 3, 1), QTime(hour, 0), Qt::UTC);
    const QDateTime at = c.lastUpdated;
    c.messages = { WeChatMessage::make(QStringLiteral("other"), QStringLiteral("see you at five"),
                       QStringLiteral("9:00"), MessageType::text, at),
        WeChatMessage::make(
            QStringLiteral("me"), QStringLiteral("ok"), QString(), MessageType::text, at.addSecs(1)) };
    return c;
}

// A web page's contact whose one context item, a post, holds that text.
ChatContact pageContact(const QString &page)
{
    ChatContact c = fixture(QStringLiteral("Ann"), QStringLiteral("web:x"), 8);
    ConversationItem item;
    item.id = QStringLiteral("p1");
    item.type = ConversationItemType::post;
    item.content = page;
    item.capturedAt = c.lastUpdated;
    c.contextItems = { item };
    return c;
}

} // namespace

// The tab as a user opens it: it loads in both languages without a single QML warning and
// shows the stored contacts and the selected conversation.
class tst_ContactsTab : public QObject
{
    Q_OBJECT

    MemoryUserDefaults m_defaults;
    MemorySecretStore m_secrets;
    std::unique_ptr<SharedSettings> m_settings;

    static QString text(QObject *root, const char *name)
    {
        QObject *item = root->findChild<QObject *>(QString::fromLatin1(name));
        return item ? item->property("text").toString()
                    : QStringLiteral("<missing %1>").arg(QLatin1String(name));
    }

    static bool shown(QObject *root, const char *name)
    {
        auto *item = root->findChild<QQuickItem *>(QString::fromLatin1(name));
        return item && item->isVisible();
    }

    // Every object of that name in the scene; list delegates have no QObject parent, so the item
    // tree is walked as well.
    template <class T> static QList<T *> all(QObject *window, const QString &name)
    {
        QList<T *> found;
        QList<QQuickItem *> pending { qobject_cast<QQuickWindow *>(window)->contentItem() };
        while (!pending.isEmpty()) {
            QQuickItem *item = pending.takeFirst();
            pending.append(item->childItems());
            for (QObject *object : item->findChildren<QObject *>(name)) {
                if (auto *typed = qobject_cast<T *>(object); typed && !found.contains(typed))
                    found.append(typed);
            }
            if (auto *typed = qobject_cast<T *>(item);
                typed && item->objectName() == name && !found.contains(typed))
                found.append(typed);
        }
        return found;
    }

    // A left click in the middle of the named item, through the window.
    static bool click(QObject *window, const QString &name, qreal x = -1)
    {
        const QList<QQuickItem *> items = all<QQuickItem>(window, name);
        if (items.isEmpty() || !items.first()->isVisible())
            return false;
        const QString missed = QuickClick::click(items.first(), x < 0 ? std::nullopt : std::optional(x));
        if (!missed.isEmpty())
            qWarning("%s", qPrintable(missed));
        return missed.isEmpty();
    }

    // Where a text item's characters are drawn, in the window (a cut text draws what is left).
    static QRectF paintedRect(QQuickItem *text)
    {
        const qreal painted = text->property("contentWidth").toReal();
        const int alignment = text->property("horizontalAlignment").toInt();
        const qreal x = alignment & Qt::AlignRight ? text->width() - painted
            : alignment & Qt::AlignHCenter         ? (text->width() - painted) / 2
                                                   : 0;
        return text->mapRectToScene(QRectF(x, 0, painted, text->height()));
    }

    // The first visible item of that name.
    static QQuickItem *visibleItem(QObject *window, const QString &name)
    {
        for (QQuickItem *item : all<QQuickItem>(window, name)) {
            if (item->isVisible())
                return item;
        }
        return nullptr;
    }

    // The first visible item below `root` (the scene's root: popups included) that shows this
    // text.
    static QQuickItem *showing(QQuickItem *root, const QString &text)
    {
        QList<QQuickItem *> pending { root };
        while (!pending.isEmpty()) {
            QQuickItem *item = pending.takeFirst();
            pending.append(item->childItems());
            if (item->isVisible() && item->property("text").toString() == text)
                return item;
        }
        return nullptr;
    }

    // A control the way a click reaches it: its own handler runs.
    static bool trigger(QObject *menuItem) { return QMetaObject::invokeMethod(menuItem, "triggered"); }

    // The contacts tab alone in a window of the main window's size (or of `size`).
    static constexpr QSize MainWindowSize { 580, 560 };
    static QByteArray tabWindow(QSize size = MainWindowSize)
    {
        return QStringLiteral("import QtQuick\nimport QtQuick.Window\nimport Dictra\n"
                              "Window { id: host; required property ContactsTabState tab\n"
                              "  width: %1; height: %2; visible: true\n"
                              "  ContactsTab { objectName: \"tab\"; anchors.fill: parent; tab: host.tab } }")
            .arg(size.width())
            .arg(size.height())
            .toUtf8();
    }
    // The state a window above shows, handed to it as the home view hands the tab its own.
    static QVariantMap tabProperties(ContactsTabState &state)
    {
        return { { QStringLiteral("tab"), QVariant::fromValue<QObject *>(&state) } };
    }
    // The main window at its smallest.
    static constexpr QSize SmallestWindow { 480, 500 };
    // The contacts tab over the store in a data folder, alone in a window of the main window's
    // size (or of `size`); the tab lets go of the stores before they go.
    struct TabOverStore
    {
        explicit TabOverStore(const QString &dataDir, QSize size = MainWindowSize)
            : chats(dataDir)
            , sessions(dataDir)
            , templates(dataDir)
            , tabState({ &app, &chats, &sessions, &templates, &clipboard })
        {
            engine.addImportPath(QStringLiteral("qrc:/"));
            QQmlComponent component(&engine);
            component.setData(tabWindow(size), QUrl());
            window.reset(component.createWithInitialProperties(tabProperties(tabState)));
            error = component.errorString();
        }
        // Whether the tab was made and its window is on the screen.
        bool shown() const { return window && QTest::qWaitForWindowExposed(view()) && state(); }
        QQuickWindow *view() const { return qobject_cast<QQuickWindow *>(window.get()); }
        ContactsTabState *state() const
        {
            QObject *tab = window ? window->findChild<QObject *>(QStringLiteral("tab")) : nullptr;
            return tab ? tab->property("tab").value<ContactsTabState *>() : nullptr;
        }
        ~TabOverStore() { window.reset(); }

        AppState app;
        ChatStore chats;
        ReplySessionStore sessions;
        ChatAppTemplateStore templates;
        QtClipboard clipboard { nullptr };
        ContactsTabState tabState;
        QQmlEngine engine;
        std::unique_ptr<QObject> window;
        QString error;
    };
    // A contact's file as the store keeps it.
    static bool writeContact(const QString &dataDir, const ChatContact &contact)
    {
        QFile file(dataDir + QStringLiteral("/chats/") + ChatStore::storageFilename(contact));
        const QByteArray bytes = QJsonDocument(contact.toJson()).toJson();
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

    // The tab in the main window at its smallest over one contact, that contact selected, as it
    // is drawn once it stands still; the scene places of the named items beside it.
    struct Screen
    {
        QImage image;
        QList<QRectF> places;
        QHash<QString, qreal> heights; // each named text's height of its lines
        QHash<QString, QString> texts; // each named text's text, as it is laid out
    };
    static Screen screenOf(const ChatContact &contact, const QStringList &names = {})
    {
        Screen screen;
        QTemporaryDir dir;
        if (!dir.isValid() || !QDir(dir.path()).mkpath(QStringLiteral("chats"))
            || !writeContact(dir.path(), contact))
            return screen;
        TabOverStore tab(dir.path(), SmallestWindow);
        if (!tab.shown())
            return screen;
        QQuickWindow *view = tab.view();
        tab.state()->model()->selectContact(contact.conversationKey);
        const auto ready = [&] {
            return visibleItem(view, QStringLiteral("headerName"))
                && visibleItem(view, QStringLiteral("contactName"))
                && !all<QQuickItem>(view, QStringLiteral("messageBubble")).isEmpty();
        };
        QElapsedTimer waited;
        waited.start();
        while (!ready() && waited.elapsed() < 5000)
            QTest::qWait(20);
        // Drawn alike twice in a row: nothing moves any more.
        QImage last;
        while (waited.elapsed() < 10000) {
            screen.image = view->grabWindow();
            if (screen.image == last)
                break;
            last = screen.image;
            QTest::qWait(50);
        }
        for (const QString &name : names) {
            if (QQuickItem *item = visibleItem(view, name)) {
                screen.places.append(item->mapRectToScene(QRectF(0, 0, item->width(), item->height())));
                screen.heights.insert(name, item->property("contentHeight").toReal());
                screen.texts.insert(name, item->property("text").toString());
            }
        }
        return screen;
    }
    // Where two screens differ outside the given places; empty when nowhere.
    static QString differsOutside(const QImage &a, const QImage &b, const QList<QRectF> &places)
    {
        if (a.size() != b.size() || a.isNull())
            return QStringLiteral("screens of different sizes");
        for (int y = 0; y < a.height(); ++y) {
            for (int x = 0; x < a.width(); ++x) {
                if (a.pixel(x, y) == b.pixel(x, y))
                    continue;
                const QPointF at(x + 0.5, y + 0.5);
                const bool inside = std::any_of(places.cbegin(), places.cend(),
                    [&at](const QRectF &place) { return place.adjusted(-1, -1, 1, 1).contains(at); });
                if (!inside)
                    return QStringLiteral("differs at %1,%2").arg(x).arg(y);
            }
        }
        return QString();
    }

    // Whether a pixel is `ink` drawn over `ground` at half coverage or more: every channel moved
    // from the ground towards the ink by one and the same share.
    static bool inkedIn(QColor pixel, QColor ground, QColor ink)
    {
        const int channels[3][3] = { { pixel.red(), ground.red(), ink.red() },
            { pixel.green(), ground.green(), ink.green() }, { pixel.blue(), ground.blue(), ink.blue() } };
        int widest = 0;
        for (int c = 1; c < 3; ++c) {
            if (qAbs(channels[c][2] - channels[c][1]) > qAbs(channels[widest][2] - channels[widest][1]))
                widest = c;
        }
        const int span = channels[widest][2] - channels[widest][1];
        if (span == 0)
            return false;
        const qreal share = qreal(channels[widest][0] - channels[widest][1]) / span;
        if (share < 0.5)
            return false;
        for (const auto &channel : channels) {
            if (qAbs(channel[0] - (channel[1] + share * (channel[2] - channel[1]))) > 16)
                return false;
        }
        return true;
    }

    // The columns of the image, left and right, that hold `ink` over `ground` in these rows and
    // columns (scene units); an empty pair when none does.
    static QPair<int, int> inkedColumns(
        const QImage &screen, qreal ratio, const QRectF &area, QColor ground, QColor ink)
    {
        QPair<int, int> found { -1, -1 };
        const int top = qMax(0, qFloor(area.top() * ratio));
        const int bottom = qMin(screen.height(), qCeil(area.bottom() * ratio));
        const int left = qMax(0, qFloor(area.left() * ratio));
        const int right = qMin(screen.width(), qCeil(area.right() * ratio));
        for (int y = top; y < bottom; ++y) {
            for (int x = left; x < right; ++x) {
                if (!inkedIn(screen.pixelColor(x, y), ground, ink))
                    continue;
                found.first = found.first < 0 ? x : qMin(found.first, x);
                found.second = qMax(found.second, x);
            }
        }
        return found;
    }

    // Where each line of a wrapped title is drawn: the pixel columns its ink spans, from the top
    // line down. The title's lines share its height equally; the search runs from `left` (scene)
    // to the title's right edge, so a word drawn past the title's own place is seen whole.
    static QList<QPair<int, int>> drawnLines(
        const QImage &screen, qreal ratio, QQuickItem *title, qreal left, QColor ground)
    {
        QList<QPair<int, int>> lines;
        const int count = title->property("lineCount").toInt();
        const QRectF place = title->mapRectToScene(QRectF(0, 0, title->width(), title->height()));
        const QColor ink = title->property("color").value<QColor>();
        for (int line = 0; line < count; ++line) {
            const QRectF band(left, place.top() + place.height() * line / count, place.right() - left,
                place.height() / count);
            lines.append(inkedColumns(screen, ratio, band, ground, ink));
        }
        return lines;
    }

    // Whether every drawn line of `title` is a piece of its text cut only where a line may break
    // (between words; in Chinese, between characters): each line's ink is as wide as that of
    // such a piece drawn alone in the same font, from where the line above ended. Empty when so;
    // otherwise what was drawn and which pieces it could have been.
    static QString linesEndAtBreaks(QQuickWindow *view, QQmlEngine &engine, QQuickItem *title, qreal left)
    {
        const QString text = title->property("text").toString();
        const qreal ratio = view->devicePixelRatio();
        const QImage screen = view->grabWindow();
        const QRectF place = title->mapRectToScene(QRectF(0, 0, title->width(), title->height()));
        const QPointF groundAt = QPointF(left, place.top()) - QPointF(1, 0);
        const QColor ground = screen.pixelColor((groundAt * ratio).toPoint());
        const QList<QPair<int, int>> drawn = drawnLines(screen, ratio, title, left, ground);

        // Every piece from one break to a later one, drawn alone on the same ground.
        QList<int> breaks { 0 };
        QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
        while (finder.toNextBoundary() > 0)
            breaks.append(int(finder.position()));
        QStringList pieces;
        QList<QPair<int, int>> spans;
        for (int a = 0; a < breaks.size(); ++a) {
            for (int b = a + 1; b < breaks.size(); ++b) {
                spans.append({ breaks[a], breaks[b] });
                QString piece = text.mid(breaks[a], breaks[b] - breaks[a]);
                while (!piece.isEmpty() && piece.back().isSpace())
                    piece.chop(1);
                pieces.append(piece);
            }
        }
        QQmlComponent component(&engine);
        component.setData(
            "import QtQuick\n"
            "Rectangle { id: root; required property var pieces; required property font textFont\n"
            "  required property color ink; z: 1000000\n"
            "  width: column.implicitWidth + 20; height: column.implicitHeight + 20\n"
            "  Column { id: column; x: 10; y: 10; spacing: 6\n"
            "    Repeater { model: root.pieces\n"
            "      Text { required property string modelData; objectName: \"piece\"\n"
            "        text: modelData; font: root.textFont; color: root.ink } } } }",
            QUrl());
        std::unique_ptr<QObject> made(component.createWithInitialProperties(
            { { QStringLiteral("pieces"), pieces }, { QStringLiteral("textFont"), title->property("font") },
                { QStringLiteral("ink"), title->property("color") }, { QStringLiteral("color"), ground } }));
        auto *sheet = qobject_cast<QQuickItem *>(made.get());
        if (!sheet)
            return component.errorString();
        sheet->setParentItem(view->contentItem());
        QList<QQuickItem *> shown;
        if (!QTest::qWaitFor(
                [&] {
                    return (shown = all<QQuickItem>(view, QStringLiteral("piece"))).size() == pieces.size();
                },
                3000))
            return QStringLiteral("the pieces of \"%1\" were not shown").arg(text);
        const QImage alone = view->grabWindow();
        const QColor ink = title->property("color").value<QColor>();
        QHash<QString, int> widths;
        for (QQuickItem *item : shown) {
            const QRectF area = item->mapRectToScene(QRectF(-2, 0, item->width() + 4, item->height()));
            const QPair<int, int> columns = inkedColumns(alone, ratio, area, ground, ink);
            widths.insert(item->property("text").toString(), columns.second - columns.first);
        }
        made.reset();

        QString report;
        int from = 0;
        for (const QPair<int, int> &line : drawn) {
            const int width = line.second - line.first;
            QStringList could;
            int next = -1;
            for (int i = 0; i < spans.size(); ++i) {
                if (spans[i].first != from)
                    continue;
                could.append(QStringLiteral("\"%1\" %2").arg(pieces[i]).arg(widths.value(pieces[i])));
                if (next < 0 && qAbs(widths.value(pieces[i]) - width) <= 2)
                    next = spans[i].second;
            }
            report += QStringLiteral("a line drawn %1 px wide; from there, a piece could be %2\n")
                          .arg(width)
                          .arg(could.join(QStringLiteral(", ")));
            if (next < 0)
                return report;
            from = next;
        }
        return from == text.size() ? QString() : report + QStringLiteral("and the text goes on");
    }

    // Scrolls the view under the named item (a wheel turn over its nearest scrolling holder,
    // beside the item) until the whole item is drawn inside the window and inside every holder
    // that clips it. Whether it is there.
    static bool scrolledIntoView(QQuickWindow *view, const QString &name)
    {
        QQuickItem *item = visibleItem(view, name);
        if (!item)
            return false;
        const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()))
                                .adjusted(0.5, 0.5, -0.5, -0.5);
        bool inSight = QRectF(QPointF(0, 0), QSizeF(view->size())).contains(rect);
        for (QQuickItem *parent = item->parentItem(); parent && inSight; parent = parent->parentItem())
            inSight = !parent->clip()
                || parent->mapRectToScene(QRectF(0, 0, parent->width(), parent->height())).contains(rect);
        if (inSight)
            return true;
        QQuickItem *holder = item->parentItem();
        while (holder && !holder->inherits("QQuickFlickable"))
            holder = holder->parentItem();
        if (!holder)
            return false;
        const QRectF area = holder->mapRectToScene(QRectF(0, 0, holder->width(), holder->height()));
        const QPointF at(area.left() + 4, area.center().y());
        const int turn = rect.center().y() > area.center().y() ? -120 : 120;
        QWheelEvent wheel(at, view->mapToGlobal(at), QPoint(), QPoint(0, turn), Qt::NoButton, Qt::NoModifier,
            Qt::NoScrollPhase, false);
        QGuiApplication::sendEvent(view, &wheel);
        return false;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_settings = std::make_unique<SharedSettings>(m_defaults, m_secrets);
        // The module registers its types on first use; what it says then is not the tab's.
        QQmlEngine warmUp;
        warmUp.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent module(&warmUp);
        module.setData("import QtQuick\nimport Dictra\nQtObject {}", QUrl());
        std::unique_ptr<QObject> object(module.create());
        QVERIFY2(object, qPrintable(module.errorString()));
        g_previous = qInstallMessageHandler(collect);
    }

    void loads_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("countText");
        QTest::addRow("en") << AppLanguage::en << QStringLiteral("2 messages");
        QTest::addRow("zh") << AppLanguage::zh << QStringLiteral("2 条消息");
    }

    void loads()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, countText);
        SettingsStore::shared().setAppLanguage(language);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("chats")));
        ChatContact ann = fixture(QStringLiteral("Ann"), QStringLiteral("wx:ann"), 8);
        ChatContact zoe = fixture(QStringLiteral("Zoë"), QString(), 7);
        ConversationItem question;
        question.id = QStringLiteral("q1");
        question.type = ConversationItemType::question;
        // Page text from the browser is shown as it is: no markup, no remote picture fetched.
        const QString hostile = QStringLiteral("<img src=\"http://127.0.0.1:9/x.png\"><b>Where</b> to eat?");
        question.content = hostile;
        question.capturedAt = zoe.lastUpdated;
        question.createdAtText = QStringLiteral("3月1日 08:00");
        zoe.contextItems = { question };
        for (const ChatContact &c : { ann, zoe }) {
            QVERIFY(writeContact(dir.path(), c));
        }
        AppState app;
        ChatStore chats(dir.path());
        ReplySessionStore sessions(dir.path());
        ChatAppTemplateStore templates(dir.path());
        ContactsTabState tabState({ &app, &chats, &sessions, &templates });

        g_warnings.clear();
        {
            QQmlEngine engine;
            engine.addImportPath(QStringLiteral("qrc:/"));
            QQmlComponent component(&engine);
            component.setData(tabWindow(), QUrl());
            std::unique_ptr<QObject> window(component.createWithInitialProperties(tabProperties(tabState)));
            QVERIFY2(window, qPrintable(component.errorString()));
            QObject *tab = window->findChild<QObject *>(QStringLiteral("tab"));
            QVERIFY(tab);
            auto *state = tab->property("tab").value<ContactsTabState *>();
            QVERIFY(state);
            QCOMPARE(state->contacts().size(), 2);
            QVERIFY(window->findChild<QQuickItem *>(QStringLiteral("emptyState"))->isVisible());

            state->model()->selectContact(QStringLiteral("wx:ann"));
            QTRY_COMPARE_WITH_TIMEOUT(text(window.get(), "headerName"), QStringLiteral("Ann"), 2000);
            QCOMPARE(text(window.get(), "headerCount"), countText);
            QVERIFY(!window->findChild<QQuickItem *>(QStringLiteral("emptyState"))->isVisible());

            state->model()->selectContact(QStringLiteral("Zoë"));
            QTRY_VERIFY_WITH_TIMEOUT(
                window->findChild<QQuickItem *>(QStringLiteral("contextHeader"))->isVisible(), 2000);
            QVERIFY(!text(window.get(), "contextTitle").isEmpty());
            // Repeated items hang in the visual tree only.
            QList<QQuickItem *> items = { qobject_cast<QQuickWindow *>(window.get())->contentItem() };
            for (qsizetype i = 0; i < items.size(); ++i)
                items += items.at(i)->childItems();
            const auto shown = std::find_if(items.begin(), items.end(),
                [&](QQuickItem *item) { return item->property("text").toString() == hostile; });
            QVERIFY(shown != items.end());
            QCOMPARE((*shown)->property("textFormat").toInt(), 0); // Text.PlainText
            // The question can be selected for copying, in the larger size, beside its time.
            QCOMPARE((*shown)->objectName(), QStringLiteral("contextItemContent"));
            QVERIFY((*shown)->property("selectByMouse").toBool());
            QCOMPARE((*shown)->property("font").value<QFont>().pixelSize(), 13);
            const QList<QQuickItem *> times
                = all<QQuickItem>(window.get(), QStringLiteral("contextItemTime"));
            QCOMPARE(times.size(), 1);
            QVERIFY(times.first()->isVisible());
            QCOMPARE(times.first()->property("text").toString(), QStringLiteral("3月1日 08:00"));
            app.setWechatStatus(AppEnums::WeChatStatus::replying);
            QVERIFY(window->findChild<QQuickItem *>(QStringLiteral("statusBar"))->isVisible());
            // Managing with every contact selected: the bar offers to deselect them all and to
            // delete both.
            state->model()->toggleManaging();
            state->model()->toggleSelectAllFiltered();
            const auto shownText = [&](const QString &name) {
                QQuickItem *item = visibleItem(window.get(), name);
                return item ? item->property("text").toString() : QStringLiteral("<not shown>");
            };
            QTRY_COMPARE_WITH_TIMEOUT(shownText(QStringLiteral("deleteSelectedButton")),
                L::text(u"deleteSelected") + QStringLiteral(" 2"), 5000);
            QCOMPARE(shownText(QStringLiteral("selectAllButton")), L::text(u"deselectAll"));
        }
        QVERIFY2(g_warnings.isEmpty(), qPrintable(g_warnings.join(QLatin1Char('\n'))));
    }

    // The program's store reads its files only when they are first needed: opening the tab is
    // such a need, and the list fills once they are read.
    void openingTheTabReadsTheStore()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("chats")));
        QVERIFY(writeContact(dir.path(), fixture(QStringLiteral("Ann"), QStringLiteral("wx:ann"), 8)));
        AppState app;
        ChatStore chats(dir.path(), Clock::system(), StoreFiles::real(), ChatStore::Loading::onceReleased);
        ReplySessionStore sessions(dir.path());
        ChatAppTemplateStore templates(dir.path());
        QTest::qWait(100);
        QVERIFY(chats.contacts().isEmpty());

        ContactsTabState tabState({ &app, &chats, &sessions, &templates });
        QTRY_COMPARE_WITH_TIMEOUT(tabState.contacts().size(), 1, 30000);
        QCOMPARE(qobject_cast<QAbstractItemModel *>(tabState.contactList())->rowCount(), 1);
    }

    void editors_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("datingLabel");
        QTest::addColumn<QString>("strategyLabel");
        QTest::addRow("en") << AppLanguage::en << QStringLiteral("Dating")
                            << QStringLiteral("Contact Chat Strategy");
        QTest::addRow("zh") << AppLanguage::zh << QStringLiteral("相亲约会")
                            << QStringLiteral("联系人聊天策略");
    }

    // The template editor sheet, the settings card with its editor and the quick-fill menu open
    // with stored data; a message's picture is drawn and "Copy" puts its text on the clipboard.
    void editors()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, datingLabel);
        QFETCH(QString, strategyLabel);
        SettingsStore::shared().setAppLanguage(language);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("chats")));
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("chat_history/images")));
        const QString picturePath
            = dir.path() + QStringLiteral("/chat_history/images/img_20250301_080000_0.jpg");
        QImage picture(40, 20, QImage::Format_RGB32);
        picture.fill(Qt::blue);
        QVERIFY(picture.save(picturePath, "JPEG"));
        ChatContact ann = fixture(QStringLiteral("Ann"), QStringLiteral("wx:ann"), 8);
        ann.messages.first().setImagePath(picturePath);
        ann.messages.first().type = MessageType::image;
        {
            QVERIFY(writeContact(dir.path(), ann));
        }
        AppState app;
        ChatStore chats(dir.path());
        ReplySessionStore sessions(dir.path());
        ChatAppTemplateStore templates(dir.path());
        QtClipboard clipboard(nullptr);
        ContactsTabState tabState({ &app, &chats, &sessions, &templates, &clipboard });
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));

        g_warnings.clear();
        {
            QQmlEngine engine;
            engine.addImportPath(QStringLiteral("qrc:/"));
            QQmlComponent component(&engine);
            component.setData("import QtQuick\nimport QtQuick.Window\nimport Dictra\n"
                              "Window { id: host; required property ContactsTabState tab\n"
                              "  width: 640; height: 620; visible: true\n"
                              "  ContactsTab { objectName: \"tab\"; anchors.fill: parent; tab: host.tab } }",
                QUrl());
            std::unique_ptr<QObject> window(component.createWithInitialProperties(tabProperties(tabState)));
            QVERIFY2(window, qPrintable(component.errorString()));
            auto *state = window->findChild<QObject *>(QStringLiteral("tab"))
                              ->property("tab")
                              .value<ContactsTabState *>();
            QVERIFY(state);
            state->model()->selectContact(QStringLiteral("wx:ann"));

            // The picture and the copy entry of the bubbles.
            auto pictures = [&] {
                QList<QQuickItem *> found;
                for (QQuickItem *item : all<QQuickItem>(window.get(), QStringLiteral("messageImage"))) {
                    if (item->isVisible())
                        found.append(item);
                }
                return found;
            };
            QTRY_COMPARE_WITH_TIMEOUT(pictures().size(), 1, 3000);
            QQuickItem *image = pictures().first();
            QTRY_COMPARE_WITH_TIMEOUT(image->property("status").toInt(), 1, 3000);
            QCOMPARE(image->width(), 200.0);
            QCOMPARE(image->height(), 100.0);
            QStringList copied;
            const QList<QObject *> copyItems = all<QObject>(window.get(), QStringLiteral("copyMessage"));
            QCOMPARE(copyItems.size(), 2);
            for (QObject *item : copyItems) {
                QVERIFY(trigger(item));
                copied.append(QGuiApplication::clipboard()->text());
            }
            copied.sort();
            QCOMPARE(copied, (QStringList { QStringLiteral("ok"), QStringLiteral("see you at five") }));

            // Settings card: the prompt face, then the editor with the quick-fill menu.
            QTRY_VERIFY_WITH_TIMEOUT(shown(window.get(), "settingsPrompt"), 2000);
            QVERIFY(!shown(window.get(), "settingsEditor"));
            QVERIFY(click(window.get(), QStringLiteral("settingsPrompt"), 12));
            QTRY_VERIFY_WITH_TIMEOUT(shown(window.get(), "settingsEditor"), 2000);
            QCOMPARE(text(window.get(), "quickFillCaption"), strategyLabel);
            QVERIFY(!shown(window.get(), "clearButton"));
            // The voice button sits in the same row; the recording strip only shows while recording.
            QVERIFY(shown(window.get(), "voiceFillButton"));
            QVERIFY(!shown(window.get(), "voiceWaveformBar"));
            QObject *menu = window->findChild<QObject *>(QStringLiteral("quickFillMenu"));
            QVERIFY(menu);
            QVERIFY(QMetaObject::invokeMethod(menu, "open"));
            QTRY_VERIFY_WITH_TIMEOUT(menu->property("opened").toBool(), 2000);
            QObject *dating = window->findChild<QObject *>(QStringLiteral("preset_templateDate"));
            QVERIFY(dating);
            QCOMPARE(dating->property("text").toString(), datingLabel);
            QVERIFY(trigger(dating));
            QCOMPARE(text(window.get(), "quickFillCaption"), datingLabel);
            QObject *goal = window->findChild<QObject *>(QStringLiteral("chatGoalField"));
            QVERIFY(goal);
            QCOMPARE(goal->findChild<QObject *>(QStringLiteral("fieldEditor"))->property("text").toString(),
                QStringLiteral("展现魅力，推进关系"));
            QVERIFY(shown(window.get(), "clearButton"));
            // Typing goes into the draft; saving writes the contact's file and shows the summary.
            goal->findChild<QObject *>(QStringLiteral("fieldEditor"))
                ->setProperty("text", QStringLiteral("plan a trip"));
            QCOMPARE(state->model()->editingSettings().chatGoal, QStringLiteral("plan a trip"));
            state->saveSettings();
            QTRY_VERIFY_WITH_TIMEOUT(shown(window.get(), "settingsSummary"), 2000);
            {
                QFile f(dir.path() + QStringLiteral("/chats/") + ChatStore::storageFilename(ann));
                QVERIFY(f.open(QIODevice::ReadOnly));
                const auto stored = ChatContact::fromJson(QJsonDocument::fromJson(f.readAll()).object());
                QVERIFY(stored && stored->chatSettings);
                QCOMPARE(stored->chatSettings->chatGoal, QStringLiteral("plan a trip"));
                QCOMPARE(stored->chatSettings->customNotes, QStringLiteral("适当展现兴趣，不要太急切"));
            }
            QCOMPARE(all<QObject>(window.get(), QStringLiteral("summaryPill")).size(), 4);

            // The template editor sheet for the contact's application.
            QVERIFY(click(window.get(), QStringLiteral("appTemplateButton")));
            QTRY_VERIFY_WITH_TIMEOUT(shown(window.get(), "promptEditor"), 2000);
            QCOMPARE(text(window.get(), "templateTitle"),
                Strings::isolated(QStringLiteral("WeChat")) + QStringLiteral(" Prompt"));
            QCOMPARE(text(window.get(), "templateBadge"), QStringLiteral("内置 Prompt"));
            QVERIFY(window->findChild<QObject *>(QStringLiteral("templateSaveButton"))
                        ->property("active")
                        .toBool());
            QObject *editor = window->findChild<QObject *>(QStringLiteral("promptEditor"));
            QCOMPARE(editor->property("text").toString(), state->model()->appUnderstandingPrompt());
            editor->setProperty("text", QStringLiteral("   "));
            QVERIFY(shown(window.get(), "promptPlaceholder"));
            QVERIFY(!window->findChild<QObject *>(QStringLiteral("templateSaveButton"))
                         ->property("active")
                         .toBool());
            state->model()->setAppPromptTabIndex(1);
            QCOMPARE(editor->property("text").toString(), state->model()->appReplyPrompt());
            QVERIFY(click(window.get(), QStringLiteral("templateCancelButton")));
            QTRY_VERIFY_WITH_TIMEOUT(!shown(window.get(), "promptEditor"), 2000);
            QVERIFY(!QFile::exists(templates.filePath()));

            // Saved from the sheet: the file holds the prompt and the badge says customised.
            QVERIFY(click(window.get(), QStringLiteral("appTemplateButton")));
            QTRY_VERIFY_WITH_TIMEOUT(shown(window.get(), "promptEditor"), 2000);
            QCOMPARE(state->model()->appPromptTab(), ContactsTabModel::AppPromptTab::understanding);
            editor->setProperty("text", QStringLiteral("read the left column as theirs"));
            QVERIFY(click(window.get(), QStringLiteral("templateSaveButton")));
            QTRY_VERIFY_WITH_TIMEOUT(!shown(window.get(), "promptEditor"), 2000);
            {
                QFile f(templates.filePath());
                QVERIFY(f.open(QIODevice::ReadOnly));
                QVERIFY(f.readAll().contains("read the left column as theirs"));
            }
            QVERIFY(click(window.get(), QStringLiteral("appTemplateButton")));
            QTRY_COMPARE_WITH_TIMEOUT(text(window.get(), "templateBadge"), QStringLiteral("已自定义"), 2000);
            qobject_cast<QWindow *>(window.get())->requestActivate();
            QVERIFY(QTest::qWaitForWindowActive(qobject_cast<QWindow *>(window.get()), 2000));
            QTest::keyClick(qobject_cast<QWindow *>(window.get()), Qt::Key_Escape);
            QTRY_VERIFY_WITH_TIMEOUT(!state->model()->hasAppTemplateDraft(), 2000);
            QTest::qWait(50);
        }
        QVERIFY2(g_warnings.isEmpty(), qPrintable(g_warnings.join(QLatin1Char('\n'))));
    }
    // Names, times and messages come from chat screenshots and stored files: every one of them
    // is shown as the characters it holds, and markup in it never reaches the network.
    // Each conversation the user opens shows its own messages, read from its file, also after
    // more conversations were opened since than the store keeps at hand.
    void openedConversationsShowTheirMessages()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("chats")));
        QList<ChatContact> written;
        for (int i = 0; i < int(ChatStore::HeldContacts) * 2; ++i) {
            ChatContact c = fixture(QStringLiteral("联系人 %1").arg(i), QStringLiteral("wx:%1").arg(i), 8);
            c.messages[0].time = QStringLiteral("星期三 9:%1").arg(i, 2, 10, QLatin1Char('0'));
            c.messages[1].time = QStringLiteral("星期三 10:%1").arg(i, 2, 10, QLatin1Char('0'));
            QVERIFY(writeContact(dir.path(), c));
            written.append(c);
        }
        TabOverStore tab(dir.path());
        QVERIFY2(tab.window, qPrintable(tab.error));
        const std::unique_ptr<QObject> &window = tab.window;
        auto *state = window->findChild<QObject *>(QStringLiteral("tab"))
                          ->property("tab")
                          .value<ContactsTabState *>();
        QVERIFY(state);
        const auto times = [&] {
            QStringList shown;
            for (QQuickItem *item : all<QQuickItem>(window.get(), QStringLiteral("messageTime"))) {
                if (item->isVisible())
                    shown.append(item->property("text").toString());
            }
            shown.sort();
            return shown;
        };
        // The first ones again at the end, read once more.
        for (const ChatContact &c : written + written.mid(0, 3)) {
            state->model()->selectContact(c.conversationKey);
            QStringList expected { c.messages[0].time, c.messages[1].time };
            expected.sort();
            QTRY_COMPARE_WITH_TIMEOUT(times(), expected, 3000);
        }
    }

    void peerTextShownAsItIs()
    {
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        LoopbackHttpServer pictures;
        QVERIFY(pictures.listen());
        const auto hostile = [&pictures](const QString &place) {
            return QStringLiteral("<img src=\"%1/%2.png\"><b>%2</b>")
                .arg(pictures.baseUrl().toString(), place);
        };

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        ChatContact c = fixture(hostile(QStringLiteral("name")), QStringLiteral("wx:x"), 8);
        c.appName = hostile(QStringLiteral("app"));
        c.messages[0].time = hostile(QStringLiteral("time"));
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("chats")));
        QVERIFY(writeContact(dir.path(), c));
        AppState app;
        ChatStore chats(dir.path());
        ReplySessionStore sessions(dir.path());
        ChatAppTemplateStore templates(dir.path());
        ContactsTabState tabState({ &app, &chats, &sessions, &templates });
        app.setWechatStatus(AppEnums::WeChatStatus::replying);
        app.setWechatErrorMessage(hostile(QStringLiteral("status")));
        {
            QQmlEngine engine;
            engine.addImportPath(QStringLiteral("qrc:/"));
            QQmlComponent component(&engine);
            // A text that is meant as markup sits beside the tab: it shows that pictures named in
            // markup are fetched here, so that none fetched for the tab means none was asked for.
            component.setData(
                QStringLiteral("import QtQuick\nimport QtQuick.Window\nimport Dictra\n"
                               "Window { id: host; required property ContactsTabState tab\n"
                               "  width: 700; height: 640; visible: true\n"
                               "  Text { text: '<img src=\"%1/control.png\">' }\n"
                               "  ContactsTab { objectName: \"tab\"; anchors.fill: parent; tab: host.tab } }")
                    .arg(pictures.baseUrl().toString())
                    .toUtf8(),
                QUrl::fromLocalFile(dir.filePath(QStringLiteral("view.qml"))));
            std::unique_ptr<QObject> window(component.createWithInitialProperties(tabProperties(tabState)));
            QVERIFY2(window, qPrintable(component.errorString()));
            auto *state = window->findChild<QObject *>(QStringLiteral("tab"))
                              ->property("tab")
                              .value<ContactsTabState *>();
            QVERIFY(state);
            state->model()->selectContact(QStringLiteral("wx:x"));

            // The application's button, hovered: the tooltip names the application as typed.
            auto *view = qobject_cast<QQuickWindow *>(window.get());
            QVERIFY(QTest::qWaitForWindowExposed(view));
            QTRY_VERIFY_WITH_TIMEOUT(shown(window.get(), "appTemplateButton"), 3000);
            QQuickItem *button = all<QQuickItem>(window.get(), QStringLiteral("appTemplateButton")).first();
            QTest::mouseMove(
                view, button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
            const QString pattern = Strings::shared().text(QStringLiteral("appPromptEditTooltip"));
            const QString tooltip = Strings::shared().format(pattern, { Strings::isolated(c.appName) });
            QQuickItem *tip = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT((tip = showing(view->contentItem(), tooltip))
                    || (tip = showing(view->contentItem(), Strings::shared().format(pattern, { c.appName }))),
                3000);
            QCOMPARE(tip->property("textFormat").toInt(), 0); // Text.PlainText
            // The tags are drawn as characters: far wider than the words alone.
            const QFontMetricsF metrics(tip->property("font").value<QFont>());
            QVERIFY2(tip->property("implicitWidth").toReal()
                    > 2 * metrics.horizontalAdvance(QStringLiteral("编辑app Prompt")),
                qPrintable(QString::number(tip->property("implicitWidth").toReal())));
            // The name is set apart from the words around it.
            QCOMPARE(tip->property("text").toString(), tooltip);
            QTest::mouseMove(view, QPoint(1, 1));

            state->openAppTemplateEditor(c.id.toString(QUuid::WithoutBraces));
            const QList<QObject *> deleteItems = all<QObject>(window.get(), QStringLiteral("deleteMenuItem"));
            QCOMPARE(deleteItems.size(), 1);
            QVERIFY(trigger(deleteItems.first()));

            const auto shownText = [&](const QString &name, const QString &expected) {
                for (QQuickItem *item : all<QQuickItem>(window.get(), name)) {
                    if (item->isVisible() && item->property("text").toString() == expected)
                        return item;
                }
                return static_cast<QQuickItem *>(nullptr);
            };
            struct Place
            {
                QString objectName;
                QString text;
            };
            const QList<Place> places {
                { QStringLiteral("deleteConfirmText"),
                    Strings::shared().format(Strings::shared().text(QStringLiteral("deleteConfirm")),
                        { Strings::isolated(c.name) }) },
                { QStringLiteral("messageTime"), hostile(QStringLiteral("time")) },
                { QStringLiteral("statusText"), hostile(QStringLiteral("status")) },
                { QStringLiteral("templateTitle"),
                    Strings::shared().format(Strings::shared().text(QStringLiteral("appPromptTitle")),
                        { Strings::isolated(c.appName) }) },
            };
            for (const Place &place : places) {
                QTRY_VERIFY2_WITH_TIMEOUT(
                    shownText(place.objectName, place.text), qPrintable(place.objectName), 3000);
                QCOMPARE(shownText(place.objectName, place.text)->property("textFormat").toInt(),
                    0); // Text.PlainText
            }
            // The confirmation's action says what it does.
            const QList<QQuickItem *> deleteButtons
                = all<QQuickItem>(window.get(), QStringLiteral("deleteContactButton"));
            QCOMPARE(deleteButtons.size(), 1);
            QCOMPARE(deleteButtons.first()->property("text").toString(),
                Strings::shared().text(QStringLiteral("delete")));
            QTRY_VERIFY_WITH_TIMEOUT(pictures.requestCount(QStringLiteral("/control.png")) > 0, 5000);
            QCoreApplication::processEvents();
            QStringList fetched;
            for (const auto &request : pictures.requests())
                fetched.append(request.path);
            QCOMPARE(fetched, QStringList { QStringLiteral("/control.png") });
        }
    }
    // A user far down a long list keeps their place while they click, check, delete and while
    // messages arrive for someone else.
    void listKeepsItsPlace()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("chats")));
        QList<ChatContact> stored;
        for (int i = 0; i < 200; ++i) {
            ChatContact c = fixture(QStringLiteral("Contact %1").arg(i, 3, 10, QLatin1Char('0')),
                QStringLiteral("wx:%1").arg(i), 0);
            c.lastUpdated = QDateTime(QDate(2025, 3, 1), QTime(0, 0), Qt::UTC).addSecs(-60 * i);
            QVERIFY(writeContact(dir.path(), c));
            stored.append(c);
        }
        TabOverStore tab(dir.path());
        QVERIFY2(tab.window, qPrintable(tab.error));
        const std::unique_ptr<QObject> &window = tab.window;
        ChatStore &chats = tab.chats;
        auto *state = window->findChild<QObject *>(QStringLiteral("tab"))
                          ->property("tab")
                          .value<ContactsTabState *>();
        QVERIFY(state);
        QAbstractItemModelTester tester(qobject_cast<QAbstractItemModel *>(state->contactList()),
            QAbstractItemModelTester::FailureReportingMode::QtTest);
        auto *list = qobject_cast<QQuickItem *>(
            all<QQuickItem>(window.get(), QStringLiteral("contactList")).value(0));
        QVERIFY(list);
        QVERIFY(QTest::qWaitForWindowExposed(qobject_cast<QWindow *>(window.get())));
        QTRY_COMPARE_WITH_TIMEOUT(list->property("count").toInt(), 200, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(list->height() > 300, 5000);

        // The row shown at a height of the list, as the user sees it.
        const auto rowAt = [list](qreal y) -> QQuickItem * {
            QQuickItem *item = nullptr;
            QMetaObject::invokeMethod(list, "itemAt", Q_RETURN_ARG(QQuickItem *, item),
                Q_ARG(qreal, list->width() / 2), Q_ARG(qreal, list->property("contentY").toReal() + y));
            return item;
        };
        // A field of the contact a row shows.
        const auto field = [](QQuickItem *row, const char *name) {
            if (!row)
                return QVariant();
            const QVariant contact = row->property("contact");
            if (QObject *object = contact.value<QObject *>())
                return object->property(name);
            return contact.toMap().value(QString::fromLatin1(name));
        };
        const auto keyOf = [&field](QQuickItem *row) { return field(row, "key").toString(); };
        const auto firstVisible = [&] { return keyOf(rowAt(8)); };
        const auto shownRow = [&](const QString &key) -> QQuickItem * {
            for (qreal y = 0; y < list->height(); y += 22) {
                if (QQuickItem *row = rowAt(y); row && keyOf(row) == key)
                    return row;
            }
            return nullptr;
        };
        const auto flag
            = [&](const QString &key, const char *name) { return field(shownRow(key), name).toBool(); };

        QMetaObject::invokeMethod(
            list, "positionViewAtIndex", Q_ARG(int, 80), Q_ARG(int, 0 /* ListView.Beginning */));
        QTRY_COMPARE_WITH_TIMEOUT(firstVisible(), QStringLiteral("wx:80"), 3000);
        const qreal top = list->property("contentY").toReal();
        QVERIFY(top > 1000);

        // A click selects the row under the pointer; the list stays where it is.
        QQuickItem *clicked = rowAt(4 * 48);
        const QString clickedKey = keyOf(clicked);
        QVERIFY(!clickedKey.isEmpty());
        QCOMPARE(QuickClick::click(clicked), QString());
        QTRY_VERIFY_WITH_TIMEOUT(flag(clickedKey, "selected"), 3000);
        QCOMPARE(firstVisible(), QStringLiteral("wx:80"));
        QCOMPARE(list->property("contentY").toReal(), top);

        // A check mark in manage mode.
        state->model()->toggleManaging();
        QQuickItem *checkedRow = rowAt(6 * 48);
        const QString checkedKey = keyOf(checkedRow);
        QCOMPARE(QuickClick::click(checkedRow), QString());
        QTRY_VERIFY_WITH_TIMEOUT(flag(checkedKey, "checked"), 3000);
        QCOMPARE(firstVisible(), QStringLiteral("wx:80"));
        state->model()->toggleManaging();
        QTRY_VERIFY_WITH_TIMEOUT(!flag(checkedKey, "checked"), 3000);

        // A visible row below the first is deleted.
        const QString goneKey = keyOf(rowAt(2 * 48));
        QVERIFY(goneKey != clickedKey);
        state->deleteContact(field(rowAt(2 * 48), "id").toString());
        QTRY_VERIFY_WITH_TIMEOUT(!shownRow(goneKey), 3000);
        QCOMPARE(list->property("count").toInt(), 199);
        QCOMPARE(firstVisible(), QStringLiteral("wx:80"));
        QVERIFY(flag(clickedKey, "selected"));

        // A message arrives for a contact further down: it goes to the top of the list, out
        // of sight, and the rows in sight stay.
        chats.addMessages({ WeChatMessage::make(QStringLiteral("other"), QStringLiteral("new"), QString(),
                              MessageType::text, QDateTime(QDate(2025, 3, 2), QTime(0, 0), Qt::UTC)) },
            QStringLiteral("Contact 150"), { .conversationKey = QStringLiteral("wx:150") });
        QTRY_COMPARE_WITH_TIMEOUT(qobject_cast<QAbstractItemModel *>(state->contactList())
                                      ->index(0, 0)
                                      .data(ContactListModel::KeyRole)
                                      .toString(),
            QStringLiteral("wx:150"), 3000);
        QCOMPARE(firstVisible(), QStringLiteral("wx:80"));
        QVERIFY(flag(clickedKey, "selected"));
        QCOMPARE(state->model()->selectedConversationKey(), std::optional<QString>(clickedKey));
    }
    // A name may carry direction controls (read from a screenshot, they are the sender's
    // choice): what the user sees is the name's characters in their order, and the text after
    // the name is not turned around either.
    void directionControlsStayInTheirName()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("chats")));
        const QChar rlo(0x202E);
        ChatContact c
            = fixture(QStringLiteral("invoice") + rlo + QStringLiteral("gnp.exe"), QStringLiteral("wx:x"), 8);
        c.displaySubtitle = QStringLiteral("Team") + rlo;
        QVERIFY(writeContact(dir.path(), c));
        TabOverStore tab(dir.path());
        QVERIFY2(tab.shown(), qPrintable(tab.error));
        QQuickWindow *view = tab.view();
        ContactsTabState *state = tab.state();
        QTRY_VERIFY_WITH_TIMEOUT(visibleItem(view, QStringLiteral("contactName")), 3000);

        // The same text without controls, drawn in the same font on the same background, is
        // what the window must show.
        const auto drawnAs = [&](QQuickItem *shown, const QString &plain) {
            QQmlComponent component(&tab.engine);
            component.setData("import QtQuick\nText { textFormat: Text.PlainText }", QUrl());
            std::unique_ptr<QQuickItem> reference(qobject_cast<QQuickItem *>(component.create()));
            if (!reference)
                return false;
            reference->setProperty("font", shown->property("font"));
            reference->setProperty("color", shown->property("color"));
            reference->setProperty("text", plain);
            reference->setParentItem(view->contentItem());
            view->grabWindow(); // the scene laid out as it is drawn
            const QRectF place = shown->mapRectToScene(QRectF(0, 0, shown->width(), shown->height()));
            // Below, on the window's own background, at the same fraction of a pixel.
            const QPoint below(0, int(view->height()) - 40 - int(std::floor(place.y())));
            reference->setPosition(place.topLeft() + below);
            const QImage screen = view->grabWindow();
            const QRect size(int(std::floor(place.x())), int(std::floor(place.y())),
                int(std::ceil(std::max(shown->width(), reference->width()))) + 1,
                int(std::ceil(shown->height())) + 1);
            const QImage seen = screen.copy(size);
            const QImage expected = screen.copy(size.translated(below));
            return seen == expected;
        };
        // The row, not selected (on the list's own background), then the selected conversation.
        QVERIFY(drawnAs(visibleItem(view, QStringLiteral("contactName")), QStringLiteral("invoicegnp.exe")));
        state->model()->selectContact(QStringLiteral("wx:x"));
        QTRY_VERIFY_WITH_TIMEOUT(visibleItem(view, QStringLiteral("headerName")), 3000);
        QQuickItem *header = visibleItem(view, QStringLiteral("headerName"));
        QVERIFY(drawnAs(header, QStringLiteral("invoicegnp.exe")));
        QVERIFY(!drawnAs(header, QStringLiteral("invoiceexe.png"))); // the comparison tells them apart
        QVERIFY(drawnAs(visibleItem(view, QStringLiteral("headerCount")),
            QStringLiteral("Team · 2 ") + Strings::shared().text(QStringLiteral("messages"))));
    }

    // Names, applications and subtitles of any length stay inside their rows and columns, in
    // the main window at its smallest, in and out of manage mode.
    void longNamesStayInTheirRows()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("chats")));
        const QString longWord = QStringLiteral("Bartholomew-Featherstonehaugh-Cholmondeley-Marjoribanks");
        ChatContact c
            = fixture(longWord + QStringLiteral(" 的工作群 ") + longWord, QStringLiteral("wx:x"), 8);
        c.appName = QStringLiteral("Enterprise Messenger for Teams and Partners Edition");
        c.displaySubtitle = QStringLiteral("Quarterly planning, budget review and the offsite ") + longWord;
        c.messages[0].sender = longWord + QStringLiteral(" ") + longWord;
        QVERIFY(writeContact(dir.path(), c));

        TabOverStore tab(dir.path(), SmallestWindow);
        QVERIFY2(tab.shown(), qPrintable(tab.error));
        QQuickWindow *view = tab.view();
        ContactsTabState *state = tab.state();
        state->model()->selectContact(QStringLiteral("wx:x"));
        QTRY_VERIFY_WITH_TIMEOUT(visibleItem(view, QStringLiteral("headerName")), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(showing(view->contentItem(), c.messages[0].sender), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(visibleItem(view, QStringLiteral("contactName")), 3000);

        const auto within = [](const QRectF &inner, const QRectF &outer) {
            return inner.left() >= outer.left() - 0.5 && inner.right() <= outer.right() + 0.5;
        };
        const auto describe = [](const char *what, const QRectF &inner, const QRectF &outer) {
            return QStringLiteral("%1 drawn over %2..%3, room %4..%5")
                .arg(QLatin1String(what))
                .arg(inner.left())
                .arg(inner.right())
                .arg(outer.left())
                .arg(outer.right());
        };
        view->grabWindow(); // laid out as it is drawn
        QQuickItem *messageList = visibleItem(view, QStringLiteral("messageList"));
        QVERIFY(messageList);
        const QRectF column
            = messageList->mapRectToScene(QRectF(0, 0, messageList->width(), messageList->height()));
        for (const char *name : { "headerName", "headerCount" }) {
            const QRectF drawn = paintedRect(visibleItem(view, QString::fromLatin1(name)));
            QVERIFY2(within(drawn, column), qPrintable(describe(name, drawn, column)));
        }
        const QRectF sender = paintedRect(showing(view->contentItem(), c.messages[0].sender));
        QVERIFY2(within(sender, column), qPrintable(describe("sender", sender, column)));
        QQuickItem *button = visibleItem(view, QStringLiteral("appTemplateButton"));
        const QRectF buttonRect = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
        QVERIFY2(within(buttonRect, column), qPrintable(describe("appTemplateButton", buttonRect, column)));
        QVERIFY2(!paintedRect(visibleItem(view, QStringLiteral("headerName"))).intersects(buttonRect),
            qPrintable(describe(
                "headerName", paintedRect(visibleItem(view, QStringLiteral("headerName"))), buttonRect)));

        for (bool managing : { false, true }) {
            if (managing)
                state->model()->toggleManaging();
            view->grabWindow();
            QQuickItem *name = visibleItem(view, QStringLiteral("contactName"));
            QQuickItem *row = name;
            while (row && !row->property("contact").isValid())
                row = row->parentItem();
            QVERIFY(row);
            const QRectF rowRect = row->mapRectToScene(QRectF(0, 0, row->width(), row->height()));
            QVERIFY2(within(paintedRect(name), rowRect),
                qPrintable(describe("contactName", paintedRect(name), rowRect)));
            // The application's badge is the rectangle around its name.
            QQuickItem *subtitleText = showing(row, c.displaySubtitle);
            QQuickItem *badgeText = showing(row, c.appName);
            QVERIFY(subtitleText && badgeText);
            QQuickItem *badge = badgeText->parentItem();
            const QRectF subtitle = paintedRect(subtitleText);
            QVERIFY2(within(subtitle, rowRect), qPrintable(describe("subtitle", subtitle, rowRect)));
            const QRectF badgeRect = badge->mapRectToScene(QRectF(0, 0, badge->width(), badge->height()));
            QVERIFY2(within(badgeRect, rowRect), qPrintable(describe("badge", badgeRect, rowRect)));
            QVERIFY(!badgeRect.intersects(subtitle));
        }
    }

    // The strategy editor is drawn on surfaceLight at 60 % of its own opacity over the window;
    // every field's title is drawn whole inside its label column, wrapping when longer between
    // words only (in Chinese, between characters), and every placeholder inside its field.
    void strategyEditorIsReadable_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<int>("width");
        for (const int width : { 480, 580, 900 }) {
            QTest::addRow("en, %d wide", width) << AppLanguage::en << width;
            QTest::addRow("zh, %d wide", width) << AppLanguage::zh << width;
        }
    }
    void strategyEditorIsReadable()
    {
        QFETCH(AppLanguage, language);
        QFETCH(int, width);
        SettingsStore::shared().setAppLanguage(language);
        const auto english = qScopeGuard([] { SettingsStore::shared().setAppLanguage(AppLanguage::en); });
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("chats")));
        QVERIFY(writeContact(dir.path(), fixture(QStringLiteral("Ann"), QStringLiteral("wx:ann"), 8)));
        TabOverStore tab(dir.path(), QSize(width, 560));
        const QColor background = Palette::appBackground;
        tab.view()->setColor(background);
        QVERIFY2(tab.shown(), qPrintable(tab.error));
        QQuickWindow *view = tab.view();
        tab.state()->model()->selectContact(QStringLiteral("wx:ann"));
        QTRY_VERIFY_WITH_TIMEOUT(shown(view, "settingsPrompt"), 3000);
        QVERIFY(click(view, QStringLiteral("settingsPrompt"), 12));
        QTRY_VERIFY_WITH_TIMEOUT(shown(view, "settingsEditor"), 3000);
        QQuickItem *editor = visibleItem(view, QStringLiteral("settingsEditor"));
        QVERIFY(editor);
        QTRY_VERIFY_WITH_TIMEOUT(qFuzzyCompare(editor->opacity(), 1.0) && qFuzzyIsNull(editor->y()), 3000);

        // The editor's own fill, left of its rows.
        const QImage screen = view->grabWindow();
        const QPointF spot = editor->mapToScene(QPointF(5, editor->height() / 2));
        const QColor drawn = screen.pixelColor((spot * view->devicePixelRatio()).toPoint());
        const QColor fill = Palette::surfaceLight;
        const qreal alpha = fill.alphaF() * 0.6;
        const auto over
            = [&](qreal ink, qreal ground) { return qRound(ground * 255 * (1 - alpha) + ink * 255 * alpha); };
        const QColor expected(over(fill.redF(), background.redF()), over(fill.greenF(), background.greenF()),
            over(fill.blueF(), background.blueF()));
        QVERIFY2(qAbs(drawn.red() - expected.red()) <= 2 && qAbs(drawn.green() - expected.green()) <= 2
                && qAbs(drawn.blue() - expected.blue()) <= 2,
            qPrintable(QStringLiteral("drawn %1, expected %2").arg(drawn.name(), expected.name())));

        // Each title inside its column, whole; the longest one wraps in English.
        for (const char *name :
            { "chatGoalField", "otherPersonField", "myPersonaField", "customNotesField" }) {
            QQuickItem *field = visibleItem(view, QString::fromLatin1(name));
            QVERIFY(field);
            QQuickItem *label = field->findChild<QQuickItem *>(QStringLiteral("fieldLabel"));
            QQuickItem *title = field->findChild<QQuickItem *>(QStringLiteral("fieldTitle"));
            QVERIFY(label && title);
            QCOMPARE(label->width(), 62.0);
            const QRectF column = label->mapRectToScene(QRectF(0, 0, label->width(), label->height()));
            const QRectF text = paintedRect(title);
            const QString where = QStringLiteral("%1 \"%2\" drawn over %3..%4, column %5..%6")
                                      .arg(QLatin1String(name), title->property("text").toString())
                                      .arg(text.left())
                                      .arg(text.right())
                                      .arg(column.left())
                                      .arg(column.right());
            QVERIFY2(text.left() >= column.left() - 0.5 && text.right() <= column.right() + 0.5,
                qPrintable(where));
            QVERIFY2(!title->property("truncated").toBool(), qPrintable(where));
            QVERIFY2(title->property("contentHeight").toReal() <= title->height() + 0.5, qPrintable(where));
            if (language == AppLanguage::en && qstrcmp(name, "customNotesField") == 0)
                QVERIFY2(title->property("lineCount").toInt() > 1, qPrintable(where));
            // From the editor's own left edge, where a word drawn past the column would show.
            const QString lines = linesEndAtBreaks(view, tab.engine, title, column.left() - 10);
            QVERIFY2(lines.isEmpty(), qPrintable(where + QLatin1Char('\n') + lines));

            QQuickItem *placeholder = field->findChild<QQuickItem *>(QStringLiteral("fieldPlaceholder"));
            QVERIFY(placeholder && placeholder->isVisible());
            QQuickItem *box = placeholder->parentItem();
            const QRectF boxRect = box->mapRectToScene(QRectF(0, 0, box->width(), box->height()));
            const QRectF hint
                = paintedRect(placeholder)
                      .adjusted(
                          0, 0, 0, placeholder->property("contentHeight").toReal() - placeholder->height());
            QVERIFY2(boxRect.contains(hint) && !placeholder->property("truncated").toBool(),
                qPrintable(QStringLiteral("%1 placeholder drawn over %2,%3..%4,%5, field %6,%7..%8,%9")
                               .arg(QLatin1String(name))
                               .arg(hint.left())
                               .arg(hint.top())
                               .arg(hint.right())
                               .arg(hint.bottom())
                               .arg(boxRect.left())
                               .arg(boxRect.top())
                               .arg(boxRect.right())
                               .arg(boxRect.bottom())));
        }
    }

    // A page's title as a contact's name, stored whole by an earlier run: line and paragraph
    // separators, a letter under a thousand marks and 200,000 characters. The list's row and
    // the conversation's heading draw it on one line, each within its own place: the window
    // differs from one that shows a one-letter name only there.
    void pageTitleStaysInItsRow()
    {
        const QString title = QStringLiteral("Line one") + QChar(0x2028) + QStringLiteral("Line two")
            + QChar(0x2029) + QStringLiteral("e") + QString(1000, QChar(0x0301))
            + QString(200000, QLatin1Char('x'));
        const QStringList names = { QStringLiteral("contactName"), QStringLiteral("headerName"),
            QStringLiteral("contactInitial") };
        // A web page's contact: no application beside the name, whose place would follow it.
        const auto contact = [](const QString &name) {
            ChatContact c = fixture(name, QStringLiteral("web:x"), 8);
            c.appName.clear();
            return c;
        };
        const Screen plain = screenOf(contact(QStringLiteral("x")), names);
        QCOMPARE(plain.places.size(), names.size());
        const Screen shown = screenOf(contact(title), names);
        QCOMPARE(shown.places.size(), names.size());
        for (const QString &name : { QStringLiteral("contactName"), QStringLiteral("headerName") }) {
            QVERIFY2(shown.heights.value(name) <= 1.5 * plain.heights.value(name),
                qPrintable(QStringLiteral("%1: %2 high, one line %3")
                               .arg(name)
                               .arg(shown.heights.value(name))
                               .arg(plain.heights.value(name))));
        }
        const QString outside = differsOutside(shown.image, plain.image, shown.places + plain.places);
        QVERIFY2(outside.isEmpty(), qPrintable(outside));
    }

    // A message or a page's text may carry a right-to-left override: drawn, the words after it
    // keep their order, in the bubble and in the context item, exactly as without it.
    void overrideInAMessageTurnsNothingAround()
    {
        const QChar rlo(0x202E);
        const auto contact = [](const QString &message, const QString &page) {
            ChatContact c = pageContact(page);
            c.messages[0].content = message;
            return c;
        };
        const Screen hostile
            = screenOf(contact(QStringLiteral("see ") + rlo + QStringLiteral("gnp.exe now\nand then"),
                QStringLiteral("read ") + rlo + QStringLiteral("fdp.exe first")));
        const Screen plain = screenOf(
            contact(QStringLiteral("see gnp.exe now\nand then"), QStringLiteral("read fdp.exe first")));
        const Screen turned = screenOf(
            contact(QStringLiteral("see neht dna\nwon exe.png"), QStringLiteral("read tsrif exe.pdf")));
        QVERIFY(!plain.image.isNull());
        QVERIFY(plain.image != turned.image); // the comparison tells them apart
        QVERIFY2(hostile.image == plain.image, qPrintable(differsOutside(hostile.image, plain.image, {})));
    }

    // A page's text in a context item, as an earlier version stored it (whole: a letter under a
    // million marks, a megabyte of text) and as a reply stores it now (cut): selecting the
    // contact lays out only the text cut short, the item draws as the text cut short does, and
    // the marks stacked on its letter draw nothing outside the item's text, over its caption or
    // anywhere else.
    void pageTextIsDrawnBounded_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("cut"); // drawn exactly alike
        QTest::addColumn<QString>("plain"); // drawn alike outside the item's text; empty: not compared
        const QString marks = QStringLiteral("e") + QString(1000000, QChar(0x0301));
        const QString marksCut
            = QStringLiteral("e") + QString(Text::PageBodyUnitLimit - 1, QChar(0x0301)) + QStringLiteral("…");
        QString words;
        while (words.size() < 1'000'000)
            words += QStringLiteral("a page of words ");
        QTest::addRow("a letter under a million marks, stored whole")
            << marks << marksCut << QStringLiteral("e…");
        QTest::addRow("a letter under marks, stored cut") << marksCut << marksCut << QStringLiteral("e…");
        QTest::addRow("a megabyte of text, stored whole")
            << words << words.left(Text::PageBodyLimit) + QStringLiteral("…") << QString();
    }
    void pageTextIsDrawnBounded()
    {
        QFETCH(QString, stored);
        QFETCH(QString, cut);
        QFETCH(QString, plain);
        const QStringList names { QStringLiteral("contextItemContent") };
        const Screen shown = screenOf(pageContact(stored), names);
        QCOMPARE(shown.places.size(), 1);
        const Screen expected = screenOf(pageContact(cut), names);
        QVERIFY(!expected.image.isNull());
        const QString laidOut = shown.texts.value(names.first());
        QVERIFY2(laidOut.size() <= Text::PageBodyUnitLimit + 1, qPrintable(QString::number(laidOut.size())));
        QCOMPARE(laidOut, expected.texts.value(names.first()));
        QVERIFY2(shown.image == expected.image, qPrintable(differsOutside(shown.image, expected.image, {})));
        if (plain.isEmpty())
            return;
        const Screen bare = screenOf(pageContact(plain), names);
        QCOMPARE(bare.places.size(), 1);
        QVERIFY(bare.image != shown.image); // the comparison tells them apart
        const QString outside = differsOutside(shown.image, bare.image, shown.places + bare.places);
        QVERIFY2(outside.isEmpty(), qPrintable(outside));
    }

    // A right-to-left page lays out its own text with embeddings: drawn, they place its words as
    // the page meant, while an override still turns nothing around. Copied, a selection gives
    // the page's text as stored, its direction controls included.
    void pageTextKeepsItsLayoutAndCopiesAsStored()
    {
        const QChar rle(0x202B), pdf(0x202C), rlo(0x202E);
        const QString hebrew = QStringLiteral("שלום");
        // Embedded right to left, the words follow one another leftwards: "abc" left of the
        // Hebrew word, as in the plain text that has it first.
        const Screen embedded = screenOf(pageContact(
            QStringLiteral("X ") + rle + hebrew + QStringLiteral(" abc") + pdf + QStringLiteral(" Y")));
        const Screen meant = screenOf(pageContact(QStringLiteral("X abc ") + hebrew + QStringLiteral(" Y")));
        const Screen flat = screenOf(pageContact(QStringLiteral("X ") + hebrew + QStringLiteral(" abc Y")));
        QVERIFY(!meant.image.isNull());
        QVERIFY(meant.image != flat.image); // the comparison tells them apart
        QVERIFY2(embedded.image == meant.image, qPrintable(differsOutside(embedded.image, meant.image, {})));
        // An override inside the embedding is left out with the end that closes it, so the
        // embedding still holds the word after it.
        const Screen nested = screenOf(pageContact(QStringLiteral("X ") + rle + hebrew + QStringLiteral(" ")
            + rlo + QStringLiteral("abc") + pdf + QStringLiteral(" def") + pdf + QStringLiteral(" Y")));
        const Screen nestedMeant
            = screenOf(pageContact(QStringLiteral("X abc def ") + hebrew + QStringLiteral(" Y")));
        const Screen closedEarly
            = screenOf(pageContact(QStringLiteral("X abc ") + hebrew + QStringLiteral(" def Y")));
        QVERIFY(nestedMeant.image != closedEarly.image);
        QVERIFY2(nested.image == nestedMeant.image,
            qPrintable(differsOutside(nested.image, nestedMeant.image, {})));

        // Copied by the keyboard from the item: all of it, then parts of it, a line break as the
        // page wrote it (CR LF, drawn as one break) among them.
        const QString stored = QStringLiteral("read ") + rlo + QStringLiteral("fdp.exe") + pdf
            + QStringLiteral(" or\r\n") + rle + hebrew + pdf;
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("chats")));
        QVERIFY(writeContact(dir.path(), pageContact(stored)));
        TabOverStore tab(dir.path());
        QVERIFY2(tab.shown(), qPrintable(tab.error));
        QQuickWindow *view = tab.view();
        tab.state()->model()->selectContact(QStringLiteral("web:x"));
        QTRY_VERIFY_WITH_TIMEOUT(visibleItem(view, QStringLiteral("contextItemContent")), 3000);
        QQuickItem *content = visibleItem(view, QStringLiteral("contextItemContent"));
        view->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(view, 3000));
        QTest::mouseClick(view, Qt::LeftButton, {}, content->mapToScene(QPointF(2, 6)).toPoint());
        QTRY_VERIFY_WITH_TIMEOUT(content->hasActiveFocus(), 3000);
        const QString drawn = content->property("text").toString();
        QCOMPARE(drawn, QStringLiteral("read fdp.exe or\n") + rle + hebrew + pdf);
        const auto copied = [&](int start, int end) {
            QGuiApplication::clipboard()->setText(QStringLiteral("before"));
            if (!QMetaObject::invokeMethod(content, "select", Q_ARG(int, start), Q_ARG(int, end))
                || content->property("selectedText").toString().size() != end - start)
                return QStringLiteral("<not selected>");
            QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
            return QGuiApplication::clipboard()->text();
        };
        QCOMPARE(copied(0, int(drawn.size())), stored);
        QCOMPARE(copied(5, 12), rlo + QStringLiteral("fdp.exe"));
        QCOMPARE(copied(12, 16), pdf + QStringLiteral(" or\r\n"));
        QCOMPARE(copied(16, int(drawn.size())), rle + hebrew + pdf);
    }

    // With the list at its narrowest, "Deselect" and "Delete Selected 1999" both stay in the
    // list column, side by side.
    void bulkBarKeepsItsButtonsApart()
    {
        SettingsStore::shared().setAppLanguage(AppLanguage::en);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("chats")));
        for (int i = 0; i < 1999; ++i)
            QVERIFY(writeContact(
                dir.path(), fixture(QStringLiteral("Contact %1").arg(i), QStringLiteral("wx:%1").arg(i), 8)));

        TabOverStore tab(dir.path(), SmallestWindow);
        QVERIFY2(tab.shown(), qPrintable(tab.error));
        QQuickWindow *view = tab.view();
        ContactsTabState *state = tab.state();
        auto *list = visibleItem(view, QStringLiteral("contactList"));
        QVERIFY(list);
        QTRY_COMPARE_WITH_TIMEOUT(list->property("count").toInt(), 1999, 30000);
        state->model()->toggleManaging();
        state->model()->toggleSelectAllFiltered();
        QTRY_COMPARE_WITH_TIMEOUT(state->model()->selectedContactCount(), 1999, 10000);

        view->grabWindow(); // laid out as it is drawn
        QQuickItem *selectAll = visibleItem(view, QStringLiteral("selectAllButton"));
        QQuickItem *remove = visibleItem(view, QStringLiteral("deleteSelectedButton"));
        QVERIFY(selectAll && remove);
        QCOMPARE(remove->property("text").toString(),
            Strings::shared().text(QStringLiteral("deleteSelected")) + QStringLiteral(" 1999"));
        QCOMPARE(
            selectAll->property("text").toString(), Strings::shared().text(QStringLiteral("deselectAll")));
        const QRectF listRect = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()));
        const QRectF left = paintedRect(selectAll);
        const QRectF right = paintedRect(remove);
        QVERIFY2(left.right() < right.left(),
            qPrintable(QStringLiteral("%1..%2 and %3..%4")
                           .arg(left.left())
                           .arg(left.right())
                           .arg(right.left())
                           .arg(right.right())));
        QVERIFY2(left.left() >= listRect.left() && right.right() <= listRect.right(),
            qPrintable(QStringLiteral("%1..%2 in a list of %3..%4")
                           .arg(left.left())
                           .arg(right.right())
                           .arg(listRect.left())
                           .arg(listRect.right())));
    }

    // In the smallest window the search field says what it is for whole, in both languages.
    void searchPlaceholderIsWhole_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("placeholder");
        QTest::newRow("en") << AppLanguage::en << QStringLiteral("Search contacts");
        QTest::newRow("zh") << AppLanguage::zh << QStringLiteral("搜索联系人");
    }
    void searchPlaceholderIsWhole()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QString, placeholder);
        SettingsStore::shared().setAppLanguage(language);
        const auto english = qScopeGuard([] { SettingsStore::shared().setAppLanguage(AppLanguage::en); });
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("chats")));

        TabOverStore tab(dir.path(), SmallestWindow);
        QVERIFY2(tab.shown(), qPrintable(tab.error));
        QQuickWindow *view = tab.view();
        view->grabWindow(); // laid out as it is drawn
        QQuickItem *shown = visibleItem(view, QStringLiteral("searchPlaceholder"));
        QQuickItem *field = visibleItem(view, QStringLiteral("searchField"));
        QVERIFY(shown && field);
        QCOMPARE(shown->property("text").toString(), placeholder);
        const QRectF drawn = paintedRect(shown);
        const QRectF room = field->mapRectToScene(QRectF(0, 0, field->width(), field->height()));
        QVERIFY2(!shown->property("truncated").toBool() && drawn.right() <= room.right() + 0.5,
            qPrintable(QStringLiteral("drawn to %1 in a field to %2").arg(drawn.right()).arg(room.right())));
    }

    // The avatar shows the name's first character as a reader counts it.
    void avatarShowsTheFirstCharacter()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("chats")));
        const QString family = QStringLiteral("\U0001F469\u200D\U0001F469\u200D\U0001F467");
        const QString accented = QStringLiteral("e\u0301");
        const QStringList names { family + QStringLiteral(" Home"), accented + QStringLiteral("lodie") };
        for (int i = 0; i < names.size(); ++i) {
            const ChatContact c = fixture(names[i], QStringLiteral("wx:%1").arg(i), 8 - i);
            QVERIFY(writeContact(dir.path(), c));
        }
        TabOverStore tab(dir.path());
        QVERIFY2(tab.window, qPrintable(tab.error));
        const std::unique_ptr<QObject> &window = tab.window;
        QStringList shown;
        QTRY_COMPARE_WITH_TIMEOUT(
            all<QQuickItem>(window.get(), QStringLiteral("contactInitial")).size(), 2, 5000);
        for (QQuickItem *item : all<QQuickItem>(window.get(), QStringLiteral("contactInitial")))
            shown.append(item->property("text").toString());
        shown.sort();
        QStringList expected { family, accented };
        expected.sort();
        QCOMPARE(shown, expected);
    }

    // While a conversation's file cannot be read (missing for a moment), its column says the
    // messages are read again, rather than showing none under their count; once the file is back,
    // the next showing has them.
    void unreadableMessagesAreSaidSo()
    {
        SettingsStore::shared().setAppLanguage(AppLanguage::en);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("chats")));
        const ChatContact ann = fixture(QStringLiteral("Ann"), QStringLiteral("wx:ann"), 8);
        const ChatContact bob = fixture(QStringLiteral("Bob"), QStringLiteral("wx:bob"), 9);
        QVERIFY(writeContact(dir.path(), ann));
        QVERIFY(writeContact(dir.path(), bob));
        TabOverStore tab(dir.path());
        QVERIFY2(tab.shown(), qPrintable(tab.error));
        QObject *window = tab.window.get();
        const auto bubbles = [&] {
            QStringList shown;
            for (QQuickItem *item : all<QQuickItem>(window, QStringLiteral("messageBubble"))) {
                if (item->isVisible())
                    shown.append(item->childItems().first()->property("text").toString());
            }
            shown.sort();
            return shown;
        };

        const QString path = dir.path() + QStringLiteral("/chats/") + ChatStore::storageFilename(ann);
        const QString away = dir.path() + QStringLiteral("/ann.away");
        QVERIFY(QFile::rename(path, away));
        tab.state()->model()->selectContact(ann.conversationKey);
        QTRY_VERIFY_WITH_TIMEOUT(shown(window, "messagesNotice"), 5000);
        QCOMPARE(text(window, "messagesNotice"),
            QStringLiteral("The messages cannot be read just now; they are read again when next shown"));
        QCOMPARE(text(window, "headerCount"), QStringLiteral("2 messages"));
        QVERIFY(bubbles().isEmpty());

        QVERIFY(QFile::rename(away, path));
        tab.state()->model()->selectContact(bob.conversationKey);
        tab.state()->model()->selectContact(ann.conversationKey);
        QTRY_COMPARE_WITH_TIMEOUT(
            bubbles(), (QStringList { QStringLiteral("ok"), QStringLiteral("see you at five") }), 5000);
        QVERIFY(!shown(window, "messagesNotice"));
    }

    // A conversation's file cut short (another writer's half-written copy) is said so like a file
    // missing for a moment, and stays as it is; when the contact is written with the file still
    // cut short, the file is moved aside and the column names the copy kept. The contact stays
    // listed with that notice, after another is selected and after a restart, for as long as the
    // copy is there.
    void aFileCutShortIsSaidSo()
    {
        SettingsStore::shared().setAppLanguage(AppLanguage::en);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("chats")));
        const ChatContact ann = fixture(QStringLiteral("Ann"), QStringLiteral("wx:ann"), 8);
        const ChatContact bob = fixture(QStringLiteral("Bob"), QStringLiteral("wx:bob"), 9);
        QVERIFY(writeContact(dir.path(), ann));
        QVERIFY(writeContact(dir.path(), bob));
        const QString path = dir.path() + QStringLiteral("/chats/") + ChatStore::storageFilename(ann);
        std::optional<TabOverStore> tab(std::in_place, dir.path());
        QVERIFY2(tab->shown(), qPrintable(tab->error));
        QObject *window = tab->window.get();

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray cut = file.readAll();
        cut.chop(cut.size() / 2);
        QVERIFY(file.resize(cut.size()));
        file.close();
        tab->state()->model()->selectContact(ann.conversationKey);
        QTRY_VERIFY_WITH_TIMEOUT(shown(window, "messagesNotice"), 5000);
        QCOMPARE(text(window, "messagesNotice"),
            QStringLiteral("The messages cannot be read just now; they are read again when next shown"));
        QCOMPARE(text(window, "headerCount"), QStringLiteral("2 messages"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), cut);
        file.close();
        QVERIFY(!QFile::exists(path + QStringLiteral(".corrupt")));

        tab->chats.updateSettings(
            ann.conversationKey, ann.name, ChatSettings { QStringLiteral("goal"), {}, {}, {} });
        const QString setAside = ChatStore::storageFilename(ann) + QStringLiteral(".corrupt");
        const QString notice
            = QStringLiteral("The stored messages could not be read; their file was kept as ") + setAside;
        QTRY_COMPARE_WITH_TIMEOUT(text(window, "messagesNotice"), notice, 5000);
        QFile aside(path + QStringLiteral(".corrupt"));
        QVERIFY(aside.open(QIODevice::ReadOnly));
        QCOMPARE(aside.readAll(), cut);
        aside.close();

        // The contact holds no message now, yet stays listed with its notice.
        const auto listed = [&tab] {
            QStringList names;
            for (QQuickItem *item : all<QQuickItem>(tab->window.get(), QStringLiteral("contactName"))) {
                if (item->isVisible())
                    names.append(item->property("text").toString());
            }
            names.sort();
            return names;
        };
        const QStringList both { QStringLiteral("Ann"), QStringLiteral("Bob") };
        QTRY_COMPARE_WITH_TIMEOUT(listed(), both, 5000);
        tab->state()->model()->selectContact(bob.conversationKey);
        QTRY_VERIFY_WITH_TIMEOUT(!shown(window, "messagesNotice"), 5000);
        QCOMPARE(text(window, "headerName"), QStringLiteral("Bob"));
        QCOMPARE(listed(), both);
        tab->state()->model()->selectContact(ann.conversationKey);
        QTRY_COMPARE_WITH_TIMEOUT(text(window, "messagesNotice"), notice, 5000);

        // Over a restart: the start names the copy with its contact.
        QStringList lines;
        Log::setSink([&lines](const QString &line) { lines.append(line); });
        const auto noSink = qScopeGuard([] { Log::setSink({}); });
        tab.reset();
        tab.emplace(dir.path());
        QVERIFY2(tab->shown(), qPrintable(tab->error));
        window = tab->window.get();
        QVERIFY2(
            lines.contains(QStringLiteral("[ChatStore] The earlier file of 'Ann' could not be read and is "
                                          "kept as '%1'")
                               .arg(setAside)),
            qPrintable(lines.join(QLatin1Char('\n'))));
        QTRY_COMPARE_WITH_TIMEOUT(listed(), both, 5000);
        tab->state()->model()->selectContact(ann.conversationKey);
        QTRY_COMPARE_WITH_TIMEOUT(text(window, "messagesNotice"), notice, 5000);

        // Once the copy is gone, so is the contact without content.
        QVERIFY(QFile::remove(path + QStringLiteral(".corrupt")));
        tab.reset();
        tab.emplace(dir.path());
        QVERIFY2(tab->shown(), qPrintable(tab->error));
        QTRY_COMPARE_WITH_TIMEOUT(listed(), QStringList { QStringLiteral("Bob") }, 5000);
    }

    // A conversation the tab shows but the disk does not hold says so above the lists, until a
    // later save writes it.
    void anUnsavedConversationIsNamed()
    {
        SettingsStore::shared().setAppLanguage(AppLanguage::en);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("chats")));
        const ChatContact ann = fixture(QStringLiteral("Ann"), QStringLiteral("wx:ann"), 8);
        QVERIFY(writeContact(dir.path(), ann));
        TabOverStore tab(dir.path());
        QVERIFY2(tab.window, qPrintable(tab.error));
        QObject *window = tab.window.get();
        QVERIFY(!shown(window, "statusBar"));

        // Something else stands where Ann's file was: what arrives for Ann cannot be saved.
        const QString path = dir.path() + QStringLiteral("/chats/") + ChatStore::storageFilename(ann);
        const QString away = dir.path() + QStringLiteral("/ann.away");
        QVERIFY(QFile::rename(path, away));
        QVERIFY(QDir().mkpath(path));
        const auto add = [&](const QString &text) {
            tab.chats.addMessages({ WeChatMessage::make(QStringLiteral("me"), text, QString(),
                                      MessageType::text, ann.lastUpdated.addSecs(60)) },
                ann.name, { .conversationKey = ann.conversationKey });
        };
        add(QStringLiteral("later"));
        QTRY_VERIFY_WITH_TIMEOUT(shown(window, "statusBar"), 5000);
        QCOMPARE(text(window, "statusText"),
            QStringLiteral("Could not save the chat with Ann; it is saved again with the next change"));

        QVERIFY(QDir(path).removeRecursively());
        QVERIFY(QFile::rename(away, path));
        add(QStringLiteral("again"));
        QTRY_VERIFY_WITH_TIMEOUT(!shown(window, "statusBar"), 5000);
        QCOMPARE(tab.chats.getMessages(ann.name, ann.conversationKey).size(), 4);
    }
    // A web page's contact as an earlier version could store it: thousands of context items
    // before its two messages. Selecting it makes only the rows in view, the list is made once
    // for however many reads, and its end still shows the messages.
    void thousandsOfContextItemsMakeOnlyTheRowsInView()
    {
        ChatContact contact = fixture(QStringLiteral("Ann"), QStringLiteral("web:many"), 8);
        const ConversationItemType types[]
            = { ConversationItemType::answer, ConversationItemType::comment, ConversationItemType::reply };
        for (int i = 0; i < 3000; ++i) {
            ConversationItem item;
            item.id = QStringLiteral("i%1").arg(i);
            item.type = types[i % 3];
            item.sender = QStringLiteral("reader %1").arg(i);
            item.content
                = QStringLiteral("a comment of some words that wrap onto a second line, number %1").arg(i);
            item.capturedAt = contact.lastUpdated.addSecs(-i);
            contact.contextItems.append(item);
        }
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("chats")));
        QVERIFY(writeContact(dir.path(), contact));
        TabOverStore tab(dir.path(), SmallestWindow);
        QVERIFY2(tab.shown(), qPrintable(tab.error));
        QQuickWindow *view = tab.view();
        tab.state()->model()->selectContact(contact.conversationKey);
        QTRY_VERIFY_WITH_TIMEOUT(visibleItem(view, QStringLiteral("contextItemContent")), 10000);

        const qsizetype made = all<QQuickItem>(view, QStringLiteral("contextItemContent")).size();
        QVERIFY2(made > 0 && made < 60, qPrintable(QStringLiteral("%1 items made").arg(made)));
        const QVariantList first = tab.state()->contextItems();
        QCOMPARE(first.size(), 3000);
        const QVariantList again = tab.state()->contextItems();
        QVERIFY(first.constData() == again.constData()); // the same list, not made anew
        QCOMPARE(tab.state()->rows().size(), 3002);

        // Scrolled to its end, the list shows the messages, still without making every row.
        QQuickItem *list = visibleItem(view, QStringLiteral("messageList"));
        QVERIFY(list);
        QVERIFY(QMetaObject::invokeMethod(list, "positionViewAtEnd"));
        QTRY_VERIFY_WITH_TIMEOUT(visibleItem(view, QStringLiteral("messageBubble")), 10000);
        QVERIFY(all<QQuickItem>(view, QStringLiteral("contextItemContent")).size() < 60);
    }

    // The strategy editor where the tab is as short as in the main window at its smallest with
    // the no-internet banner above it (480 x 330 in English), and shorter still, with Voice
    // Fill's failure line shown: every control of it can be scrolled into view and clicked, and
    // Save saves.
    void strategyEditorIsReachableInAShortWindow_data()
    {
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QSize>("size");
        for (const QSize size : { QSize(480, 330), QSize(480, 260) }) {
            QTest::addRow("en, %dx%d", size.width(), size.height()) << AppLanguage::en << size;
            QTest::addRow("zh, %dx%d", size.width(), size.height()) << AppLanguage::zh << size;
        }
    }
    void strategyEditorIsReachableInAShortWindow()
    {
        QFETCH(AppLanguage, language);
        QFETCH(QSize, size);
        SettingsStore::shared().setAppLanguage(language);
        const auto english = qScopeGuard([] { SettingsStore::shared().setAppLanguage(AppLanguage::en); });
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("chats")));
        QVERIFY(writeContact(dir.path(), fixture(QStringLiteral("Ann"), QStringLiteral("wx:ann"), 8)));
        // A microphone that records, and a speech service that nobody answers: Voice Fill ends
        // with its failure line.
        SettingsStore::shared().setBailianApiKey(QStringLiteral("sk-test-key-0123456789"));
        const auto noKey = qScopeGuard([] { SettingsStore::shared().setBailianApiKey(QString()); });
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const QUrl nobody(QStringLiteral("ws://127.0.0.1:%1/api-ws/v1/realtime").arg(closed.serverPort()));
        closed.close();
        FakeAudioInput audio;
        audio.setDefaultInput("wired-mic");
        audio.setFormat({ 16000, 1 });
        AppState::Components components;
        components.settings = &SettingsStore::shared();
        components.clock = &Clock::system();
        components.voiceParts = [&audio, nobody] {
            AppState::VoiceParts parts;
            parts.recorder = std::make_unique<AudioRecorder>(audio, Clock::system(), SettingsStore::shared());
            parts.recogniser = std::make_unique<AliyunSTTProvider>(
                SettingsStore::shared(), [] { return QStringLiteral("sk-test-key"); }, Clock::system(),
                RealtimeProtocol::Endpoints { nobody, nobody });
            return parts;
        };
        AppState app(components);
        ChatStore chats(dir.path());
        ReplySessionStore sessions(dir.path());
        ChatAppTemplateStore templates(dir.path());
        ContactsTabState state({ &app, &chats, &sessions, &templates, nullptr });
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine);
        component.setData(tabWindow(size), QUrl());
        std::unique_ptr<QObject> window(component.createWithInitialProperties(tabProperties(state)));
        QVERIFY2(window, qPrintable(component.errorString()));
        auto *view = qobject_cast<QQuickWindow *>(window.get());
        QVERIFY(QTest::qWaitForWindowExposed(view));

        state.model()->selectContact(QStringLiteral("wx:ann"));
        QTRY_VERIFY_WITH_TIMEOUT(shown(view, "settingsPrompt"), 3000);
        QVERIFY(click(view, QStringLiteral("settingsPrompt"), 12));
        QTRY_VERIFY_WITH_TIMEOUT(shown(view, "settingsEditor"), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(scrolledIntoView(view, QStringLiteral("voiceFillButton")), 5000);
        QVERIFY(click(view, QStringLiteral("voiceFillButton")));
        QTRY_VERIFY_WITH_TIMEOUT(
            shown(view, "voiceFinishButton") || shown(view, "voiceDescriptionError"), 10000);
        if (shown(view, "voiceFinishButton")) {
            QTRY_VERIFY_WITH_TIMEOUT(scrolledIntoView(view, QStringLiteral("voiceFinishButton")), 5000);
            QVERIFY(click(view, QStringLiteral("voiceFinishButton")));
        }
        QTRY_VERIFY_WITH_TIMEOUT(shown(view, "voiceDescriptionError"), 30000);
        QVERIFY(!text(view, "voiceDescriptionError").isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(scrolledIntoView(view, QStringLiteral("chatGoalField")), 5000);
        QVERIFY(click(view, QStringLiteral("chatGoalField")));
        for (const char key : { 'c', 'a', 't', 'c', 'h', ' ', 'u', 'p' })
            QTest::keyClick(view, key);
        QTRY_COMPARE_WITH_TIMEOUT(
            state.draft().value(QStringLiteral("chatGoal")).toString(), QStringLiteral("catch up"), 3000);

        for (const char *name : { "customNotesField", "cancelButton", "chatGoalField", "saveButton" })
            QTRY_VERIFY2_WITH_TIMEOUT(scrolledIntoView(view, QString::fromLatin1(name)), name, 5000);
        QVERIFY(click(view, QStringLiteral("saveButton")));
        QTRY_COMPARE_WITH_TIMEOUT(state.cardFace(), QStringLiteral("summary"), 3000);
        QCOMPARE(chats.contacts().first().chatSettings->chatGoal, QStringLiteral("catch up"));
    }
};

QTEST_MAIN(tst_ContactsTab)
#include "tst_ContactsTab.moc"
