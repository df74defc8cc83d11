#include "App/Dictation/AppState.h"
#include "App/Windows/FloatingWindowCoordinator.h"
#include "Core/SettingsStore.h"
#include "Overlay/QmlFloatingWindows.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/Linux/X11Connection.h"
#include "Platform/Linux/X11FloatingWindowSupport.h"
#include "Platform/Linux/X11WindowSystem.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "TestSupport.h"
#include "Utils/Notifier.h"
#include "Utils/ResourceLocator.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <QtQml/QQmlExtensionPlugin>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

// Brings Xlib, whose macros clash with Qt's headers: after them.
#include "FloatingWindowsOnX11.h"

Q_IMPORT_QML_PLUGIN(DictraPlugin)

using namespace Qt::StringLiterals;

namespace {
// The colours of the other application's windows: far from the views' dark greys and from black.
const QColor backdropColour(40, 200, 90);
const QColor fullScreenColour(230, 60, 200);
// How long the other application may take to show its window: it is this test program, built
// with the sanitizers, starting on a possibly busy machine.
constexpr int OtherAppStartMs = 60'000;

// Another application: one window filled with a plain colour, normal or full screen.
int runPlainWindow(int argc, char **argv, bool fullScreen)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(u"dictra test backdrop"_s);
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, fullScreen ? fullScreenColour : backdropColour);
    window.setPalette(palette);
    if (fullScreen) {
        window.showFullScreen();
    } else {
        window.setGeometry(100, 80, 1080, 640);
        window.show();
    }
    window.activateWindow();
    return app.exec();
}

// A screen pixel as the user sees it (the root window holds what every window and a
// compositing manager drew there).
QColor screenPixel(QPoint at)
{
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage();
    return image.isNull() ? QColor() : image.pixelColor(0, 0);
}

bool near(const QColor &a, const QColor &b, int slack = 12)
{
    return std::abs(a.red() - b.red()) <= slack && std::abs(a.green() - b.green()) <= slack
        && std::abs(a.blue() - b.blue()) <= slack;
}

// The colour, possibly under a soft shadow: the same colour darkened by at most half.
bool shadedFrom(const QColor &seen, const QColor &colour)
{
    const double k = double(seen.green()) / colour.green();
    return k >= 0.5 && k <= 1.05 && std::abs(seen.red() - colour.red() * k) <= 14
        && std::abs(seen.blue() - colour.blue() * k) <= 14;
}

// Notes a mouse press on the window it filters.
class PressWatch : public QObject
{
public:
    bool seen = false;
    QPoint at; // where in the window the first press fell, as the X server reported it

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (!seen && event->type() == QEvent::MouseButtonPress) {
            seen = true;
            at = static_cast<QMouseEvent *>(event)->position().toPoint();
        }
        return false;
    }
};

struct Outline
{
    QRect rect;
    int radius = 0;
};

enum class Shown { recordingPill, errorPill, answerWindow };
} // namespace

class tst_FloatingWindowsDesktop : public QObject, private FloatingWindowsOnX11
{
    Q_OBJECT

private:
    XTestDevices m_pointer;
    QProcess m_backdrop;
    QProcess m_fullScreen;
    QProcess m_compositor;
    QString m_compositorName;

    static QQuickView *viewOf(FloatingWindow *window)
    {
        return window ? static_cast<QmlFloatingWindow *>(window)->view() : nullptr;
    }

    bool frontmostIs(const QProcess &process)
    {
        const auto front = m_windows->frontmostApplication();
        return front && front->pid == process.processId();
    }

    static void startHelper(QProcess &process, const QString &mode)
    {
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QCoreApplication::applicationFilePath(), { mode });
    }
    static void endProcess(QProcess &process)
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }

    // Runs the named compositing manager ("none": none at all) and waits until the floating
    // windows' support has seen its selection owner come or go.
    bool useCompositor(const QString &name)
    {
        if (name == m_compositorName)
            return true;
        if (m_compositor.state() != QProcess::NotRunning) {
            endProcess(m_compositor);
            if (!QTest::qWaitFor([&] { return !m_support->isCompositing(); }, 15000))
                return false;
        }
        m_compositorName = name;
        const QStringList picom { u"--backend"_s, u"xrender"_s };
        if (name == "xcompmgr"_L1)
            m_compositor.start(u"xcompmgr"_s, {});
        else if (name == "xcompmgr, shadows"_L1)
            m_compositor.start(u"xcompmgr"_s, { u"-c"_s });
        else if (name == "picom"_L1)
            m_compositor.start(u"picom"_s, picom + QStringList { u"--config"_s, u"/dev/null"_s });
        else if (name == "picom, shadows"_L1)
            m_compositor.start(
                u"picom"_s, picom + QStringList { u"--shadow"_s, u"--config"_s, u"/dev/null"_s });
        else if (name == "picom, sample configuration"_L1)
            m_compositor.start(u"picom"_s,
                { u"--config"_s,
                    QStringLiteral(DICTRA_SOURCE_DIR "/tests/data/desktop/picom-shadows.conf") });
        const bool wanted = name != "none"_L1;
        if (wanted && !m_compositor.waitForStarted(5000))
            return false;
        if (!QTest::qWaitFor([&] { return m_support->isCompositing() == wanted; }, 15000))
            return false;
        return true;
    }

    FloatingWindow *show(Shown what)
    {
        switch (what) {
        case Shown::recordingPill:
            m_state.setShowInstructionInput(true);
            m_coordinator->tick();
            return m_coordinator->recordingPill();
        case Shown::errorPill:
            m_state.setStatus(AppStatus::error(u"Network error"_s));
            m_state.setShowOverlay(true);
            m_coordinator->tick();
            return m_coordinator->overlayWindow();
        case Shown::answerWindow:
            m_state.setQaQuestion(u"What is it?"_s);
            m_state.setQaAnswer(u"An answer"_s);
            m_state.setShowQAWindow(true);
            m_coordinator->tick();
            return m_coordinator->answerWindow();
        }
        return nullptr;
    }

    // The first rounded rectangle the view draws, on the screen.
    static std::optional<Outline> firstOutline(FloatingWindow *window)
    {
        QQuickView *view = viewOf(window);
        if (!view || !view->rootObject())
            return std::nullopt;
        const QVariantList outline = view->rootObject()->property("visibleOutline").toList();
        if (outline.isEmpty())
            return std::nullopt;
        const QVariantMap shape = outline.first().toMap();
        const QRect local(qRound(shape.value(u"x"_s).toReal()), qRound(shape.value(u"y"_s).toReal()),
            qRound(shape.value(u"width"_s).toReal()), qRound(shape.value(u"height"_s).toReal()));
        return Outline { local.translated(view->position()), qRound(shape.value(u"radius"_s).toReal()) };
    }

    // Whether the X server cuts the window's drawing to a shape.
    bool boundingShaped(FloatingWindow *window)
    {
        const auto id = xcb_window_t(viewOf(window)->winId());
        xcb_shape_query_extents_reply_t *reply
            = xcb_shape_query_extents_reply(m_x.get(), xcb_shape_query_extents(m_x.get(), id), nullptr);
        const bool shaped = reply && reply->bounding_shaped;
        std::free(reply);
        return shaped;
    }

    bool mapped(FloatingWindow *window)
    {
        const auto id = xcb_window_t(viewOf(window)->winId());
        xcb_get_window_attributes_reply_t *reply
            = xcb_get_window_attributes_reply(m_x.get(), xcb_get_window_attributes(m_x.get(), id), nullptr);
        const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        return viewable;
    }

    QSize serverSize(FloatingWindow *window)
    {
        const auto id = xcb_window_t(viewOf(window)->winId());
        xcb_get_geometry_reply_t *reply
            = xcb_get_geometry_reply(m_x.get(), xcb_get_geometry(m_x.get(), id), nullptr);
        const QSize size = reply ? QSize(reply->width, reply->height) : QSize();
        std::free(reply);
        return size;
    }

    // Where the X server has the window's top-left corner on the screen, whoever placed it.
    QPoint serverPosition(FloatingWindow *window)
    {
        const auto id = xcb_window_t(viewOf(window)->winId());
        xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_x.get())).data;
        xcb_translate_coordinates_reply_t *reply = xcb_translate_coordinates_reply(
            m_x.get(), xcb_translate_coordinates(m_x.get(), id, screen->root, 0, 0), nullptr);
        const QPoint position = reply ? QPoint(reply->dst_x, reply->dst_y) : QPoint();
        std::free(reply);
        return position;
    }

    // Whether the window manager still holds the window: in its frame, or with a WM_STATE.
    bool heldByWindowManager(uint32_t id)
    {
        xcb_query_tree_reply_t *tree
            = xcb_query_tree_reply(m_x.get(), xcb_query_tree(m_x.get(), id), nullptr);
        const bool framed = tree && tree->parent != tree->root;
        std::free(tree);
        return framed || !m_x.cardinals(id, "WM_STATE", XCB_ATOM_ANY).isEmpty();
    }
    // The states' names, for a failure's message.
    QString stateNames(const QList<uint32_t> &atoms)
    {
        QStringList names;
        for (const uint32_t atom : atoms) {
            xcb_get_atom_name_reply_t *reply
                = xcb_get_atom_name_reply(m_x.get(), xcb_get_atom_name(m_x.get(), atom), nullptr);
            names.append(reply
                    ? QString::fromLatin1(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply))
                          .mid(14)
                    : QString::number(atom));
            std::free(reply);
        }
        return names.join(u' ');
    }

    void hideAll()
    {
        m_state.setShowOverlay(false);
        m_state.setShowQAWindow(false);
        m_state.setShowInstructionInput(false);
        m_state.setShowReplyOverlay(false);
        m_coordinator->tick();
    }

private Q_SLOTS:
    void initTestCase()
    {
        DICTRA_NEEDS(TestSupport::Session::XServer);
        QVERIFY(m_x.isValid());
        QVERIFY(m_pointer.isValid());
        if (ResourceLocator::path(u"environment"_s, u"json"_s).isEmpty())
            QSKIP("the checkout's resources are not beside this build");
        buildFloatingWindows();
        m_compositorName = u"none"_s;
        QVERIFY(!m_support->isCompositing());

        startHelper(m_backdrop, u"--backdrop"_s);
        QVERIFY(m_backdrop.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(frontmostIs(m_backdrop), OtherAppStartMs);
        QTRY_VERIFY_WITH_TIMEOUT(near(screenPixel(QPoint(640, 400)), backdropColour), OtherAppStartMs);
        // The pills come up near the pointer: in the middle of the backdrop.
        m_pointer.moveTo(QPoint(640, 400));
    }
    void cleanupTestCase()
    {
        m_coordinator.reset();
        m_factory.reset();
        endProcess(m_fullScreen);
        endProcess(m_compositor);
        endProcess(m_backdrop);
    }
    void init() { hideAll(); }

    // Row by row the compositing manager comes and goes while the windows, built once, stay.
    void outlineShowsTheWindowBelow_data()
    {
        QTest::addColumn<QString>("compositor");
        QTest::addColumn<Shown>("shown");
        const QList<std::pair<const char *, Shown>> windows { { "recording pill", Shown::recordingPill },
            { "error pill", Shown::errorPill }, { "answer window", Shown::answerWindow } };
        for (const char *compositor : { "none", "xcompmgr", "none", "picom", "picom, shadows",
                 "xcompmgr, shadows", "picom, sample configuration" }) {
            for (const auto &[name, shown] : windows)
                QTest::addRow("%s, %s", name, compositor) << QString::fromLatin1(compositor) << shown;
        }
    }
    void outlineShowsTheWindowBelow()
    {
        QFETCH(QString, compositor);
        QFETCH(Shown, shown);
        QVERIFY(useCompositor(compositor));
        const bool compositing = compositor != "none"_L1;

        FloatingWindow *window = show(shown);
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(viewOf(window)));
        std::optional<Outline> outline;
        QTRY_VERIFY_WITH_TIMEOUT((outline = firstOutline(window)) && outline->rect.isValid(), 5000);
        QVERIFY(outline->radius >= 6);

        // The view is drawn inside its outline. Read again at each look: the window manager may
        // still move a window it manages after it is shown.
        QTRY_VERIFY_WITH_TIMEOUT((outline = firstOutline(window))
                && !shadedFrom(screenPixel(outline->rect.center()), backdropColour),
            10000);
        // ...and just outside its rounded corners the desktop below shows: untouched without a
        // compositing manager, at most under the soft shadow the view draws with one. Around a
        // pill's window a compositing manager that draws shadows adds none: just outside it the
        // desktop shows as it does further away. (The answer window casts one.)
        const QRect r = outline->rect;
        const QRect w(serverPosition(window), serverSize(window));
        // Each point with the way out from the window, to where no shadow of it reaches.
        QList<std::pair<QPoint, QPoint>> corners { { r.topLeft() + QPoint(1, 1), QPoint(-1, -1) },
            { r.topRight() + QPoint(-1, 1), QPoint(1, -1) },
            { r.bottomLeft() + QPoint(1, -1), QPoint(-1, 1) },
            { r.bottomRight() + QPoint(-1, -1), QPoint(1, 1) } };
        QList<std::pair<QPoint, QPoint>> outside;
        if (shown != Shown::answerWindow)
            outside = { { w.topLeft() + QPoint(-2, -2), QPoint(-1, -1) },
                { w.topRight() + QPoint(2, -2), QPoint(1, -1) },
                { w.bottomLeft() + QPoint(-2, 2), QPoint(-1, 1) },
                { w.bottomRight() + QPoint(2, 2), QPoint(1, 1) },
                { QPoint(w.left() - 2, w.center().y()), QPoint(-1, 0) },
                { QPoint(w.center().x(), w.top() - 2), QPoint(0, -1) },
                { QPoint(w.right() + 2, w.center().y()), QPoint(1, 0) },
                { QPoint(w.center().x(), w.bottom() + 2), QPoint(0, 1) } };
        const auto seen = [](QPoint at, QPoint away) {
            return u"%1,%2: %3, the desktop %4"_s.arg(at.x()).arg(at.y()).arg(
                screenPixel(at).name(), screenPixel(away).name());
        };
        for (const auto &[at, out] : corners) {
            const QPoint away = at + out * 60;
            if (compositing)
                QTRY_VERIFY2_WITH_TIMEOUT(
                    shadedFrom(screenPixel(at), screenPixel(away)), qPrintable(seen(at, away)), 10000);
            else
                QTRY_VERIFY2_WITH_TIMEOUT(
                    near(screenPixel(at), screenPixel(away)), qPrintable(seen(at, away)), 10000);
        }
        for (const auto &[at, out] : outside) {
            const QPoint away = at + out * 60;
            QTRY_VERIFY2_WITH_TIMEOUT(
                near(screenPixel(at), screenPixel(away)), qPrintable(seen(at, away)), 10000);
        }
        // With a compositing manager the window keeps its whole area (the view's own shadow is
        // drawn).
        QTRY_COMPARE_WITH_TIMEOUT(boundingShaped(window), !compositing, 5000);
    }

    void windowsShowAboveAFullScreenWindow_data()
    {
        QTest::addColumn<Shown>("shown");
        QTest::addRow("recording pill") << Shown::recordingPill;
        QTest::addRow("error pill") << Shown::errorPill;
        QTest::addRow("answer window") << Shown::answerWindow;
    }
    void windowsShowAboveAFullScreenWindow()
    {
        QFETCH(Shown, shown);
        QVERIFY(useCompositor(u"none"_s));
        if (m_fullScreen.state() == QProcess::NotRunning) {
            startHelper(m_fullScreen, u"--full-screen"_s);
            QVERIFY(m_fullScreen.waitForStarted());
        }
        QTRY_VERIFY_WITH_TIMEOUT(frontmostIs(m_fullScreen), OtherAppStartMs);
        QTRY_VERIFY_WITH_TIMEOUT(near(screenPixel(QPoint(640, 400)), fullScreenColour), OtherAppStartMs);

        FloatingWindow *window = show(shown);
        QVERIFY(window);
        QVERIFY(QTest::qWaitForWindowExposed(viewOf(window)));
        std::optional<Outline> outline;
        QTRY_VERIFY_WITH_TIMEOUT((outline = firstOutline(window)) && outline->rect.isValid(), 5000);
        // The user sees the window over the full-screen one...
        QTRY_VERIFY2_WITH_TIMEOUT(!near(screenPixel(outline->rect.center()), fullScreenColour, 40),
            qPrintable(screenPixel(outline->rect.center()).name()), 10000);
        // ...and a pill leaves the focus with the full-screen application.
        if (shown != Shown::answerWindow) {
            QTest::qWait(300); // a focus change would come from the window manager in this time
            QVERIFY(frontmostIs(m_fullScreen));
        }
        hideAll();
        if (shown == Shown::answerWindow)
            endProcess(m_fullScreen);
    }

    // The error pill's cross ends the error: the pill leaves the screen.
    void errorPillsCrossClosesIt()
    {
        QVERIFY(useCompositor(u"none"_s));
        m_coordinator->start();
        FloatingWindow *pill = show(Shown::errorPill);
        QVERIFY(pill);
        QVERIFY(QTest::qWaitForWindowExposed(viewOf(pill)));
        QQuickItem *cross = viewOf(pill)->rootObject()->findChild<QQuickItem *>(u"dismissButton"_s);
        QVERIFY(cross);
        const QPoint centre = pill->position()
            + cross->mapToScene(QPointF(cross->width() / 2, cross->height() / 2)).toPoint();
        const std::optional<Outline> outline = firstOutline(pill);
        QVERIFY(outline);
        const QPoint pillMiddle = outline->rect.center();
        QTRY_VERIFY_WITH_TIMEOUT(!near(screenPixel(pillMiddle), backdropColour, 40), 10000);

        m_pointer.moveTo(centre);
        QTRY_COMPARE_WITH_TIMEOUT(QCursor::pos(), centre, 5000);
        m_pointer.button(true);
        m_pointer.button(false);

        QTRY_VERIFY_WITH_TIMEOUT(!m_state.showOverlay(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!mapped(pill), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(near(screenPixel(pillMiddle), backdropColour), 10000);
        m_coordinator->stop();
        m_pointer.moveTo(QPoint(640, 400));
    }

    // The answer window's edges and corners resize it; its background moves it.
    void answerWindowResizesAndMoves_data()
    {
        QTest::addColumn<QPointF>("press"); // as a fraction of the window, plus the offset below
        QTest::addColumn<QPoint>("offset");
        QTest::addColumn<QPoint>("drag");
        QTest::addColumn<QSize>("grows");
        QTest::addColumn<QPoint>("moves");
        QTest::addRow("bottom-right corner")
            << QPointF(1, 1) << QPoint(-5, -5) << QPoint(80, 60) << QSize(80, 60) << QPoint(0, 0);
        QTest::addRow("top-left corner")
            << QPointF(0, 0) << QPoint(5, 5) << QPoint(-60, -40) << QSize(60, 40) << QPoint(-60, -40);
        QTest::addRow("bottom-left corner")
            << QPointF(0, 1) << QPoint(5, -5) << QPoint(-50, 30) << QSize(50, 30) << QPoint(-50, 0);
        QTest::addRow("right edge") << QPointF(1, 0.5) << QPoint(-3, 0) << QPoint(70, 0) << QSize(70, 0)
                                    << QPoint(0, 0);
        QTest::addRow("top edge") << QPointF(0.5, 0) << QPoint(0, 2) << QPoint(0, -50) << QSize(0, 50)
                                  << QPoint(0, -50);
        QTest::addRow("title background")
            << QPointF(0.5, 0) << QPoint(-40, 18) << QPoint(-90, 70) << QSize(0, 0) << QPoint(-90, 70);
        // Below the short answer: the answer area's own background.
        QTest::addRow("answer background")
            << QPointF(0.5, 0.6) << QPoint(0, 0) << QPoint(70, 50) << QSize(0, 0) << QPoint(70, 50);
    }
    void answerWindowResizesAndMoves()
    {
        QFETCH(QPointF, press);
        QFETCH(QPoint, offset);
        QFETCH(QPoint, drag);
        QFETCH(QSize, grows);
        QFETCH(QPoint, moves);
        QVERIFY(useCompositor(u"none"_s));

        FloatingWindow *window = show(Shown::answerWindow);
        QVERIFY(window);
        const auto id = xcb_window_t(viewOf(window)->winId());
        // Whatever happens below, the button goes up and the window goes away, and the next row
        // starts once the X server and the window manager have it withdrawn: the program's own
        // view of the window (exposed, active, where) lags behind the server's and would still
        // describe this opening when the next one starts.
        auto tidy = qScopeGuard([this, window, id] {
            m_pointer.button(false);
            m_pointer.moveTo(QPoint(640, 400));
            hideAll();
            QTest::qWaitFor(
                [&] { return !mapped(window) && !heldByWindowManager(id) && !viewOf(window)->isExposed(); },
                10000);
        });
        // The window manager maps the reused window in a frame of its own, places it and gives
        // it the focus; it takes a drag only once it has let go of the one before (on a busy
        // machine it may still hold the pointer from the last row). All as the server has it.
        QTRY_VERIFY_WITH_TIMEOUT(mapped(window) && heldByWindowManager(id), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(serverSize(window), FloatingWindowCoordinator::answerWindowSize, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(inputFocus(), id, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(viewOf(window)->isActive(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!pointerHeldByAnotherClient(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(viewOf(window)->position(), serverPosition(window), 30000);
        const QSize before = serverSize(window);
        const QPoint origin = serverPosition(window);

        // Aim once the pointer is over the window as the server has it, and judge from where the
        // press fell in it.
        const QPoint start = origin
            + QPoint(qRound(press.x() * before.width()), qRound(press.y() * before.height())) + offset;
        m_pointer.moveTo(start);
        QTRY_COMPARE_WITH_TIMEOUT(QCursor::pos(), start, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(windowUnderPointer(), id, 10000);
        // The window hands the drag to the window manager from where it saw the press: the
        // pointer moves on once the press has reached it.
        PressWatch presses;
        viewOf(window)->installEventFilter(&presses);
        m_pointer.button(true);
        QTRY_VERIFY_WITH_TIMEOUT(presses.seen, 10000);
        viewOf(window)->removeEventFilter(&presses);
        for (int step = 1; step <= 8; ++step) {
            const QPoint to = start + drag * step / 8;
            m_pointer.moveTo(to);
            QTRY_COMPARE_WITH_TIMEOUT(QCursor::pos(), to, 10000);
        }

        // On the X server, while the button is still down: the new size, and the window where
        // the pointer took it. The window manager takes the hand-over and the motions at its own
        // pace: each look nudges the pointer by a point and back, so the last position reaches
        // it whenever it has taken the drag.
        const QPoint end = start + drag;
        const QSize wanted = before + grows;
        // The window's place when the press reached it: the pointer less the press in the window.
        const QPoint wantedOrigin = start - presses.at + moves;
        int nudge = 0;
        const auto followed = [&] {
            m_pointer.moveTo(end + QPoint(++nudge % 2, 0));
            const QSize size = serverSize(window);
            return std::abs(size.width() - wanted.width()) <= 3
                && std::abs(size.height() - wanted.height()) <= 3
                && (serverPosition(window) - wantedOrigin).manhattanLength() <= 4;
        };
        if (!QTest::qWaitFor(followed, 20000)) {
            QFAIL(qPrintable(u"%1x%2 at %3,%4, wanted %5x%6 at %7,%8"_s.arg(serverSize(window).width())
                                 .arg(serverSize(window).height())
                                 .arg(serverPosition(window).x())
                                 .arg(serverPosition(window).y())
                                 .arg(wanted.width())
                                 .arg(wanted.height())
                                 .arg(wantedOrigin.x())
                                 .arg(wantedOrigin.y())));
        }
    }

    // Opening after opening, the answer window stays out of task bars and pagers and above the
    // others: the window manager takes our states and Qt's together.
    void answerWindowStaysOutOfTaskBars()
    {
        QVERIFY(useCompositor(u"none"_s));
        const QList<uint32_t> wanted { m_x.atom("_NET_WM_STATE_SKIP_TASKBAR"),
            m_x.atom("_NET_WM_STATE_SKIP_PAGER"), m_x.atom("_NET_WM_STATE_ABOVE") };
        for (int opening = 1; opening <= 16; ++opening) {
            FloatingWindow *window = show(Shown::answerWindow);
            QVERIFY(window);
            QVERIFY(QTest::qWaitForWindowExposed(viewOf(window)));
            const auto id = uint32_t(viewOf(window)->winId());
            const auto states = [&] { return m_x.cardinals(id, "_NET_WM_STATE", XCB_ATOM_ATOM); };
            QTRY_VERIFY2_WITH_TIMEOUT(std::all_of(wanted.begin(), wanted.end(),
                                          [&](uint32_t atom) { return states().contains(atom); }),
                qPrintable(u"opening %1: %2"_s.arg(opening).arg(stateNames(states()))), 10000);
            // Closed, and let go by the window manager, as before the user's next question.
            hideAll();
            QTRY_VERIFY_WITH_TIMEOUT(!mapped(window) && !heldByWindowManager(id), 10000);
        }
    }

private:
    // The window holding the keyboard focus, as the X server has it.
    xcb_window_t inputFocus()
    {
        xcb_get_input_focus_reply_t *reply
            = xcb_get_input_focus_reply(m_x.get(), xcb_get_input_focus(m_x.get()), nullptr);
        const xcb_window_t focus = reply ? reply->focus : XCB_NONE;
        std::free(reply);
        return focus;
    }
    // The innermost window under the pointer, the one a press would go to.
    xcb_window_t windowUnderPointer()
    {
        xcb_window_t under = xcb_setup_roots_iterator(xcb_get_setup(m_x.get())).data->root;
        for (;;) {
            xcb_query_pointer_reply_t *reply
                = xcb_query_pointer_reply(m_x.get(), xcb_query_pointer(m_x.get(), under), nullptr);
            const xcb_window_t child = reply ? reply->child : XCB_NONE;
            std::free(reply);
            if (child == XCB_NONE)
                return under;
            under = child;
        }
    }
    // Whether another client holds the pointer, as the window manager does through a move or a
    // resize: a grab of our own would then be refused. Taken at once and given back otherwise.
    bool pointerHeldByAnotherClient()
    {
        xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_x.get())).data;
        xcb_grab_pointer_reply_t *reply = xcb_grab_pointer_reply(m_x.get(),
            xcb_grab_pointer(m_x.get(), 0, screen->root, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
            nullptr);
        const bool taken = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(reply);
        if (taken) {
            xcb_ungrab_pointer(m_x.get(), XCB_CURRENT_TIME);
            xcb_flush(m_x.get());
        }
        return !taken;
    }
};

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--backdrop") == 0)
        return runPlainWindow(argc, argv, false);
    if (argc > 1 && qstrcmp(argv[1], "--full-screen") == 0)
        return runPlainWindow(argc, argv, true);
    QApplication app(argc, argv);
    tst_FloatingWindowsDesktop test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_FloatingWindowsDesktop.moc"
