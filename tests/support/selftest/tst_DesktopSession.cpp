/*
 * Checks that the session can carry desktop tests: Qt runs on the xcb platform, the root window
 * names a window manager's check window, and a shown window becomes active. The window manager
 * check asks the X server directly, over Qt's own connection.
 */
#include "TestSupport.h"

#include <QGuiApplication>
#include <QRasterWindow>
#include <QtTest>

#include <xcb/xcb.h>

// The --x11 session: Qt on the X server, with a window manager that announces itself and
// activates windows.
class tst_DesktopSession : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void qtRunsOnTheXServer()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVERIFY(!qEnvironmentVariableIsEmpty("DISPLAY"));
    }

    void windowManagerIsRunning()
    {
        auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        QVERIFY(x11);
        xcb_connection_t *c = x11->connection();
        const char name[] = "_NET_SUPPORTING_WM_CHECK";
        // The 1 asks only for an atom that already exists, so the reply holds XCB_ATOM_NONE if no
        // client has created the name. The length leaves out the terminating zero.
        xcb_intern_atom_reply_t *atom
            = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr);
        QVERIFY(atom && atom->atom != XCB_ATOM_NONE);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        xcb_get_property_reply_t *prop = xcb_get_property_reply(
            c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
        QVERIFY(prop);
        // One 32-bit window id is 4 bytes; an absent property gives 0.
        QCOMPARE(xcb_get_property_value_length(prop), 4);
        QVERIFY(*static_cast<xcb_window_t *>(xcb_get_property_value(prop)) != XCB_WINDOW_NONE);
        free(prop);
        free(atom);
    }

    void windowsGetActivated()
    {
        QRasterWindow window;
        window.resize(200, 100);
        window.show();
        window.requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(&window, 20000));
    }
};

QTEST_MAIN(tst_DesktopSession)
#include "tst_DesktopSession.moc"
