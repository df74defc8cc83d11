// The whole-program benchmark's second floor: the least program that does the work every start
// of ours must do, beside the window of the first floor (FloorWindow.h):
// - the tray icon and its menu (a Widgets application, as a tray menu needs);
// - four keychain reads against the session's Secret Service before the window is made, as the
//   settings read three keys and the session;
// - a connection to the sound server on libpulse's own thread;
// - the browser bridge's listener on a thread of its own, which also answers the 3 s
//   extension-status loop;
// - the key listener: XInput2 raw keys on the root window and the fn key's grab, read on the
//   main thread;
// - the recording pill built ahead of the first tap, once the window has drawn: a transparent
//   frameless window of the pill's size with its capsule and a line of text, made and not shown.
//   --software  draws with Qt Quick's software renderer, as our program does where the X server
//               offers no direct rendering
#include "FloorWindow.h"

#include <QApplication>
#include <QHostAddress>
#include <QMenu>
#include <QPainter>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include <pulse/context.h>
#include <pulse/thread-mainloop.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

namespace {

constexpr char PillQml[]
    = "import QtQuick\n"
      "import QtQuick.Window\n"
      "Window {\n"
      "    width: 180\n"
      "    height: 44\n"
      "    visible: false\n"
      "    color: \"transparent\"\n"
      "    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint\n"
      "           | Qt.WindowDoesNotAcceptFocus | Qt.BypassWindowManagerHint\n"
      "    Rectangle {\n"
      "        anchors.fill: parent\n"
      "        radius: height / 2\n"
      "        color: \"#202020\"\n"
      "        Text { anchors.centerIn: parent; color: \"white\"; text: \"Listening\" }\n"
      "    }\n"
      "}\n";

void readKeychain(const QString &key)
{
    QKeychain::ReadPasswordJob job(QStringLiteral("dictra-bench-floor"));
    job.setAutoDelete(false);
    job.setKey(key);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
}

// A connection to the sound server, made on libpulse's own thread.
class SoundServer
{
public:
    SoundServer()
        : m_loop(pa_threaded_mainloop_new())
    {
        pa_threaded_mainloop_start(m_loop);
        pa_threaded_mainloop_lock(m_loop);
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "floor");
        pa_context_connect(m_context, nullptr, PA_CONTEXT_NOFLAGS, nullptr);
        pa_threaded_mainloop_unlock(m_loop);
    }
    ~SoundServer()
    {
        pa_threaded_mainloop_lock(m_loop);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        pa_threaded_mainloop_unlock(m_loop);
        pa_threaded_mainloop_stop(m_loop);
        pa_threaded_mainloop_free(m_loop);
    }

private:
    pa_threaded_mainloop *m_loop;
    pa_context *m_context = nullptr;
};

// XInput2 raw key events on the root window and the grab of the fn key (F19), read by the main
// thread.
class KeyListener
{
public:
    KeyListener()
        : m_c(xcb_connect(nullptr, nullptr))
    {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        std::free(xcb_input_xi_query_version_reply(m_c, xcb_input_xi_query_version(m_c, 2, 2), nullptr));
        struct
        {
            xcb_input_event_mask_t head;
            uint32_t mask;
        } selection { { XCB_INPUT_DEVICE_ALL_MASTER, 1 },
            XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE };
        xcb_input_xi_select_events(m_c, root, 1, &selection.head);
        xcb_grab_key(m_c, 0, root, XCB_MOD_MASK_ANY, 197, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        xcb_flush(m_c);
        m_notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(m_c), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] {
            while (xcb_generic_event_t *event = xcb_poll_for_event(m_c))
                std::free(event);
        });
    }
    ~KeyListener()
    {
        m_notifier.reset();
        xcb_disconnect(m_c);
    }

private:
    xcb_connection_t *m_c;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

QIcon trayIcon()
{
    QIcon icon;
    for (const int size : { 16, 22, 24, 32, 48, 64 }) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x0a, 0x84, 0xff));
        painter.drawEllipse(pixmap.rect());
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

int main(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--software") == 0)
            QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    QApplication app(argc, argv);
    SoundServer sound;
    for (const char *key : { "key-one", "key-two", "key-three", "session" })
        readKeychain(QString::fromLatin1(key));

    QQmlApplicationEngine engine;
    engine.loadData(FloorWindowQml);
    if (engine.rootObjects().isEmpty())
        return 1;

    QMenu menu;
    for (const char *title : { "Open", "Settings", "Language", "Check for updates", "About", "Quit" })
        menu.addAction(QString::fromLatin1(title));
    QSystemTrayIcon tray(trayIcon());
    tray.setToolTip(QStringLiteral("Floor"));
    tray.setContextMenu(&menu);
    tray.show();

    BridgeThread bridge;
    std::unique_ptr<QTcpServer> listener;
    bridge.runThere([&listener] {
        listener = std::make_unique<QTcpServer>();
        listener->listen(QHostAddress::LocalHost, 0);
    });
    int answers = 0;
    QTimer statusLoop;
    QObject::connect(&statusLoop, &QTimer::timeout, &app, [&] { bridge.ask(&app, &answers); });
    statusLoop.start(3000);
    bridge.ask(&app, &answers);

    KeyListener keys;

    // The pill, once the window has drawn (or a second later at the latest), by the same engine.
    const auto buildPill = [&engine, built = std::make_shared<bool>(false)] {
        if (std::exchange(*built, true))
            return;
        engine.loadData(PillQml);
        if (auto *pill = qobject_cast<QQuickWindow *>(engine.rootObjects().value(1)))
            pill->create();
    };
    if (auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0)))
        QObject::connect(window, &QQuickWindow::frameSwapped, &app, buildPill,
            static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    QTimer::singleShot(1000, &app, buildPill);

    const int status = app.exec();
    bridge.runThere([&listener] { listener.reset(); });
    return status;
}
