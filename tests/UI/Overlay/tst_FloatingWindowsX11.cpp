#include "App/Dictation/AppState.h"
#include "App/Windows/FloatingWindowCoordinator.h"
#include "Core/KeyListener.h"
#include "Core/SettingsStore.h"
#include "Overlay/QmlFloatingWindows.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/Linux/X11Connection.h"
#include "Platform/Linux/X11FloatingWindowSupport.h"
#include "Platform/Linux/X11KeyEventSource.h"
#include "Platform/Linux/X11WindowSystem.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "TestSupport.h"
#include "TextFieldProcess.h"
#include "Utils/Notifier.h"
#include "Utils/ResourceLocator.h"

#include <QApplication>
#include <QCursor>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <optional>

// Brings Xlib, whose macros clash with Qt's headers: after them.
#include "FloatingWindowsOnX11.h"

Q_IMPORT_QML_PLUGIN(DictraPlugin)

using namespace Qt::StringLiterals;

class tst_FloatingWindowsX11 : public QObject, private FloatingWindowsOnX11
{
    Q_OBJECT

private:
    XTestDevices m_input;
    TextFieldProcess m_field; // the application the user dictates into

    bool fieldInFront()
    {
        const auto front = m_windows->frontmostApplication();
        return front && front->pid == m_field.pid();
    }
    bool weAreInFront()
    {
        const auto front = m_windows->frontmostApplication();
        return front && front->pid == QCoreApplication::applicationPid();
    }
    // Shows the overlay for a status and waits until it is on screen.
    FloatingWindow *showOverlay(const AppStatus &status)
    {
        m_state.setStatus(status);
        m_state.setShowOverlay(true);
        m_coordinator->tick();
        FloatingWindow *window = m_coordinator->overlayWindow();
        if (!window || !QTest::qWaitForWindowExposed(static_cast<QmlFloatingWindow *>(window)->view()))
            return nullptr;
        if (!QTest::qWaitFor([&] { return isPlaced(window); }, 5000))
            return nullptr;
        return window;
    }
    // Mapped, and where the X server has it is where the coordinator put it: a click aimed from
    // its position lands on it.
    bool isPlaced(FloatingWindow *window)
    {
        xcb_connection_t *c = m_x.get();
        const auto id = uint32_t(static_cast<QmlFloatingWindow *>(window)->view()->winId());
        auto *attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        auto *at
            = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, m_x.root(), 0, 0), nullptr);
        const std::optional<QPoint> onScreen
            = at ? std::optional(QPoint(at->dst_x, at->dst_y)) : std::nullopt;
        std::free(at);
        return viewable && onScreen == window->position();
    }
    // On every desktop, as the window manager keeps it: it rewrites the desktop property of the
    // windows it manages, so the value read back is the one it took.
    bool isSticky(FloatingWindow *window)
    {
        const auto id = uint32_t(static_cast<QmlFloatingWindow *>(window)->view()->winId());
        return m_x.cardinals(id, "_NET_WM_DESKTOP", 6 /* CARDINAL */) == QList<uint32_t> { 0xFFFFFFFFu };
    }
    // The top-level window the X server gives a click at the pointer to.
    uint32_t windowUnderPointer()
    {
        xcb_connection_t *c = m_x.get();
        auto *reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, m_x.root()), nullptr);
        const uint32_t child = reply ? reply->child : 0;
        std::free(reply);
        return child;
    }
    QPoint centreOnScreen(FloatingWindow *window) const
    {
        return window->position() + QPoint(window->size().width() / 2, window->size().height() / 2);
    }

private Q_SLOTS:
    void initTestCase()
    {
        DICTRA_NEEDS(TestSupport::Session::XServer);
        QVERIFY(m_x.isValid());
        QVERIFY(m_input.isValid());
        // The shared settings behind the views' texts read the program's resources.
        if (ResourceLocator::path(u"environment"_s, u"json"_s).isEmpty())
            QSKIP("the checkout's resources are not beside this build");
        buildFloatingWindows();

        QVERIFY(m_field.start(QSize(800, 400), QPoint(200, 150)));
        QTRY_VERIFY_WITH_TIMEOUT(fieldInFront(), 10000);
    }
    void cleanupTestCase()
    {
        m_coordinator.reset();
        m_factory.reset();
        m_field.stop();
    }
    void init()
    {
        m_state.setShowOverlay(false);
        m_state.setShowQAWindow(false);
        m_state.setShowInstructionInput(false);
        m_coordinator->tick();
        QTRY_VERIFY_WITH_TIMEOUT(fieldInFront(), 5000);
        m_field.resetClicks();
        // The cursor in the middle of the field, so the pills come up over it.
        m_input.moveTo(QPoint(600, 300));
        QTRY_COMPARE_WITH_TIMEOUT(QCursor::pos(), QPoint(600, 300), 5000);
    }

    void pillsLeaveTheFocusWhereItWas()
    {
        FloatingWindow *overlay = showOverlay(AppStatus::recording(RecordingMode::transcribe));
        QVERIFY(overlay);
        m_state.setShowInstructionInput(true);
        m_coordinator->tick();
        QVERIFY(QTest::qWaitForWindowExposed(
            static_cast<QmlFloatingWindow *>(m_coordinator->recordingPill())->view()));
        // Once the window manager has placed the pill, it has also had its chance to move the focus.
        QTRY_VERIFY_WITH_TIMEOUT(isPlaced(m_coordinator->recordingPill()), 5000);
        QVERIFY(fieldInFront());

        // Typed keys still reach the field.
        m_input.key(XK_h);
        m_input.key(XK_i);
        QTRY_COMPARE_WITH_TIMEOUT(m_field.text(), u"hi"_s, 5000);

        // The pill is on every desktop.
        QTRY_VERIFY_WITH_TIMEOUT(isSticky(m_coordinator->recordingPill()), 2000);
    }

    // fn through the X server: the pill comes up at the pointer of each tap, and a pill shown
    // later, apart from any key, at the pointer of that moment.
    void theRecordingPillComesUpAtThePointer()
    {
        X11KeyEventSource keys;
        QVERIFY(keys.start([this](const KeyEvent &event) {
            if (event.keyCode != KeyListener::mappedFnKeyCode)
                return true;
            if (event.type == KeyEvent::KeyUp) {
                m_state.setShowInstructionInput(true);
                m_coordinator->tick(); // as a running coordinator does on the change
            }
            return false;
        }));
        keys.setSwallowableKeys({ KeyListener::mappedFnKeyCode });
        QTRY_VERIFY_WITH_TIMEOUT(!keys.grabbedKeyCodes().isEmpty(), 30000);

        const auto placedAt = [this](QPoint pointer) {
            FloatingWindow *pill = m_coordinator->recordingPill();
            return pill && m_state.showInstructionInput() && isPlaced(pill)
                && pill->position()
                == FloatingPlacement::nearCursor(
                    pill->size(), pointer, m_factory->screens(), m_factory->primaryScreen());
        };
        const struct
        {
            QPoint pointer;
            bool byKey;
        } cases[] = { { QPoint(400, 250), true }, { QPoint(900, 520), true }, { QPoint(300, 600), false } };
        for (const auto &c : cases) {
            m_state.setShowInstructionInput(false);
            m_coordinator->tick();
            m_input.moveTo(c.pointer);
            QTRY_COMPARE_WITH_TIMEOUT(QCursor::pos(), c.pointer, 30000);
            if (c.byKey) {
                m_input.keycode(197); // F19, the fn key
            } else {
                m_state.setShowInstructionInput(true);
                m_coordinator->tick();
            }
            QTRY_VERIFY2_WITH_TIMEOUT(placedAt(c.pointer),
                qPrintable(u"pointer at %1,%2"_s.arg(c.pointer.x()).arg(c.pointer.y())), 30000);
        }
        keys.stop();
    }

    void clicksPassThroughTheProcessingPill()
    {
        FloatingWindow *overlay = showOverlay(AppStatus::processing());
        QVERIFY(overlay);
        QVERIFY(overlay->ignoresMouse());
        QTRY_VERIFY_WITH_TIMEOUT(isSticky(overlay), 2000); // also when shown again after hiding
        m_input.click(centreOnScreen(overlay));
        QTRY_COMPARE_WITH_TIMEOUT(m_field.clicks(), 1, 5000); // the field below got it
        QVERIFY(fieldInFront());
    }

    void theErrorPillsButtonTakesItsClick()
    {
        FloatingWindow *overlay = showOverlay(AppStatus::error(u"Network error"_s));
        QVERIFY(overlay);
        QVERIFY(!overlay->ignoresMouse());
        QQuickView *view = static_cast<QmlFloatingWindow *>(overlay)->view();
        QQuickItem *dismiss = view->rootObject()->findChild<QQuickItem *>(u"dismissButton"_s);
        QVERIFY(dismiss);
        const QPoint button = overlay->position()
            + dismiss->mapToScene(QPointF(dismiss->width() / 2, dismiss->height() / 2)).toPoint();
        // The field was clicked in the case before, and the window manager raised it: the pill
        // is raised over it again, and a click on the button lands on the pill.
        m_input.moveTo(button);
        QTRY_COMPARE_WITH_TIMEOUT(windowUnderPointer(), uint32_t(view->winId()), 5000);
        m_input.click(button);
        QTest::qWait(500);
        QCOMPARE(m_field.clicks(), 0); // the button had it, not the field

        // Beside the button the clicks still pass through.
        m_input.click(overlay->position() + QPoint(20, overlay->size().height() / 2));
        QTRY_COMPARE_WITH_TIMEOUT(m_field.clicks(), 1, 5000);
    }

    void escapeClosesTheAnswerWindow()
    {
        m_state.setQaAnswer(u"An answer"_s);
        m_state.setShowQAWindow(true);
        m_coordinator->tick();
        FloatingWindow *window = m_coordinator->answerWindow();
        QVERIFY(window);
        QTRY_VERIFY_WITH_TIMEOUT(weAreInFront(), 5000); // it takes the focus
        m_input.key(XK_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!m_state.showQAWindow(), 5000);
        m_coordinator->tick();
        QVERIFY(!m_coordinator->answerWindow());
    }
};

int main(int argc, char **argv)
{
    if (TextFieldProcess::isFieldRun(argc, argv))
        return TextFieldProcess::runField(argc, argv);
    QApplication app(argc, argv);
    tst_FloatingWindowsX11 test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_FloatingWindowsX11.moc"
