#include "Platform/Linux/X11Connection.h"
#include "Platform/Linux/X11WindowSystem.h"
#include "Services/WeChat/ScreenCaptureService.h"
#include "TaskOutcome.h"
#include "VirtualClock.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QProcess>
#include <QScopeGuard>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <poll.h>
#include <unistd.h>

// Helper windows live in processes of their own, as the chat applications do.
namespace {
int runWindow(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    QWidget window;
    window.setWindowTitle(QStringLiteral("helper"));
    window.setAutoFillBackground(true);
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(args.value(2)));
    window.setPalette(palette);
    window.setGeometry(
        args.value(3).toInt(), args.value(4).toInt(), args.value(5).toInt(), args.value(6).toInt());
    if (args.value(7) == QLatin1String("above"))
        window.setWindowFlag(Qt::WindowStaysOnTopHint);
    // Something on top that is no chat: the window manager leaves it where it is asked to be.
    if (args.value(7) == QLatin1String("overlay"))
        window.setWindowFlags(Qt::ToolTip | Qt::WindowStaysOnTopHint);
    window.show();
    return app.exec();
}

xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    auto *reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : XCB_ATOM_NONE;
    std::free(reply);
    return result;
}

// A chat client as older toolkits make them: the server fills its window with a background of
// white at once, and the client paints its own content (one colour) only 150 ms after each
// Expose.
constexpr int SlowPaintMs = 150;
constexpr QRgb ServerBackground = 0xffffff;

int runSlowChat(char **argv)
{
    const QRgb color = QColor(QString::fromLatin1(argv[2])).rgb() & 0xffffff;
    const int width = std::atoi(argv[3]);
    const int height = std::atoi(argv[4]);
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return 1;
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t values[] = { ServerBackground, XCB_EVENT_MASK_EXPOSURE };
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, uint16_t(width), uint16_t(height),
        0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const uint32_t pid = uint32_t(::getpid());
    xcb_change_property(
        c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    static constexpr char wmClass[] = "slowchat\0SlowChat";
    xcb_change_property(
        c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wmClass, wmClass);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    const uint32_t foreground = color;
    xcb_create_gc(c, gc, window, XCB_GC_FOREGROUND, &foreground);
    xcb_map_window(c, window);
    xcb_flush(c);
    QElapsedTimer clock;
    clock.start();
    qint64 paintAt = -1;
    while (!xcb_connection_has_error(c)) {
        pollfd fd { xcb_get_file_descriptor(c), POLLIN, 0 };
        ::poll(&fd, 1, paintAt < 0 ? -1 : int(std::max<qint64>(0, paintAt - clock.elapsed())));
        while (xcb_generic_event_t *event = xcb_poll_for_event(c)) {
            if ((event->response_type & 0x7f) == XCB_EXPOSE)
                paintAt = clock.elapsed() + SlowPaintMs;
            std::free(event);
        }
        if (paintAt >= 0 && clock.elapsed() >= paintAt) {
            const xcb_rectangle_t all { 0, 0, uint16_t(width), uint16_t(height) };
            xcb_poly_fill_rectangle(c, window, gc, 1, &all);
            xcb_flush(c);
            paintAt = -1;
        }
    }
    return 0;
}

// The captured picture as the models get it; null when nothing was captured.
QImage pictureOf(const std::optional<CapturedWindow> &captured)
{
    QImage image;
    if (captured)
        image.loadFromData(captured->imageData, "JPEG");
    return image;
}

// The first of the points where the picture does not show the red chat (a JPEG's colours are
// near, not exact), or an empty text.
QString notRedAt(const QImage &image, const QList<QPoint> &points)
{
    for (const QPoint at : points) {
        const QColor pixel = image.pixelColor(at);
        if (pixel.red() <= 180 || pixel.green() >= 80 || pixel.blue() >= 80)
            return QStringLiteral("%1 at %2,%3").arg(pixel.name()).arg(at.x()).arg(at.y());
    }
    return {};
}

// Watches one point of the screen from a thread and a connection of its own, so it sees the
// screen also while the test's thread is busy; counts the samples that show `blank`.
class ScreenWatch
{
public:
    ScreenWatch(QPoint at, QRgb blank)
        : m_thread([this, at, blank] {
            xcb_connection_t *c = xcb_connect(nullptr, nullptr);
            const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
            while (!m_stop && !xcb_connection_has_error(c)) {
                auto *reply = xcb_get_image_reply(c,
                    xcb_get_image(
                        c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, int16_t(at.x()), int16_t(at.y()), 1, 1, ~0u),
                    nullptr);
                if (reply && xcb_get_image_data_length(reply) >= 4) {
                    uint32_t pixel = 0;
                    std::memcpy(&pixel, xcb_get_image_data(reply), 4);
                    ++m_samples;
                    m_blank += (pixel & 0xffffff) == blank ? 1 : 0;
                }
                std::free(reply);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            xcb_disconnect(c);
        })
    { }
    ~ScreenWatch() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int samples() const { return m_samples; }
    int blankSamples() const { return m_blank; }

private:
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_samples { 0 };
    std::atomic<int> m_blank { 0 };
    std::thread m_thread;
};
} // namespace

class tst_X11WindowCapture : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void capturesFrontmostForeignWindow();
    void noForeignWindowGivesNothing();
    void coveredChatIsCapturedWhole_data();
    void coveredChatIsCapturedWhole();
    void slowChatIsReadAfterItsOwnRepaint();
    void chatKeptOnTopIsCaptured();

private:
    std::optional<CapturedWindow> capture() { return QCoro::waitFor(m_capture->captureFrontmostWindow()); }
    QProcess *startWindow(const QString &color, QRect geometry, const QString &extra = {});
    QProcess *startSlowChat(const QString &color, QSize size);
    // Whether a window is on the screen (mapped, whatever it shows) at exactly that place.
    bool mappedAt(QRect geometry);
    bool waitForWindows(int foreign, bool painted = true);

    X11Connection m_x;
    std::unique_ptr<X11WindowSystem> m_windows;
    std::unique_ptr<QTemporaryDir> m_dir;
    VirtualClock m_clock;
    std::unique_ptr<ScreenCaptureService> m_capture;
    QList<QProcess *> m_helpers;
    QHash<qint64, QColor> m_colors; // each helper's colour, by its process
};

void tst_X11WindowCapture::init()
{
    QVERIFY(m_x.isValid());
    m_windows = std::make_unique<X11WindowSystem>(m_x);
    m_dir = std::make_unique<QTemporaryDir>();
    const QString root = m_dir->path();
    m_capture = std::make_unique<ScreenCaptureService>(
        *m_windows, m_clock, [root] { return root; }, QCoreApplication::applicationPid());
}

void tst_X11WindowCapture::cleanup()
{
    for (QProcess *helper : std::as_const(m_helpers)) {
        helper->kill();
        helper->waitForFinished(5000);
        delete helper;
    }
    m_helpers.clear();
    m_colors.clear();
}

QProcess *tst_X11WindowCapture::startWindow(const QString &color, QRect geometry, const QString &extra)
{
    auto *process = new QProcess;
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->start(QCoreApplication::applicationFilePath(),
        { QStringLiteral("--window"), color, QString::number(geometry.x()), QString::number(geometry.y()),
            QString::number(geometry.width()), QString::number(geometry.height()), extra });
    m_helpers.append(process);
    if (process->waitForStarted())
        m_colors.insert(process->processId(), QColor(color));
    return process;
}

QProcess *tst_X11WindowCapture::startSlowChat(const QString &color, QSize size)
{
    auto *process = new QProcess;
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->start(QCoreApplication::applicationFilePath(),
        { QStringLiteral("--slow-chat"), color, QString::number(size.width()),
            QString::number(size.height()) });
    m_helpers.append(process);
    if (process->waitForStarted())
        m_colors.insert(process->processId(), QColor(color));
    return process;
}

bool tst_X11WindowCapture::mappedAt(QRect geometry)
{
    xcb_connection_t *c = m_x.get();
    auto *tree = xcb_query_tree_reply(c, xcb_query_tree(c, m_x.root()), nullptr);
    if (!tree)
        return false;
    bool found = false;
    const xcb_window_t *children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        auto *attributes
            = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
        auto *place = xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr);
        found = attributes && place && attributes->map_state == XCB_MAP_STATE_VIEWABLE
            && QRect(place->x, place->y, place->width, place->height) == geometry;
        std::free(attributes);
        std::free(place);
    }
    std::free(tree);
    return found;
}

// Until `foreign` helper windows are listed and, where `painted`, show their colour on the
// screen.
bool tst_X11WindowCapture::waitForWindows(int foreign, bool painted)
{
    // The windows' programs are this test program with the sanitizers: a minute to start and
    // paint on a busy machine.
    return QTest::qWaitFor(
        [&] {
            int ready = 0;
            for (const WindowInfo &w : m_windows->windowsFrontToBack()) {
                if (!m_colors.contains(w.pid) || w.size.isEmpty())
                    continue;
                if (!painted) {
                    ++ready;
                    continue;
                }
                const QImage centre
                    = QGuiApplication::primaryScreen()
                          ->grabWindow(WId(w.id), w.size.width() / 2, w.size.height() / 2, 1, 1)
                          .toImage();
                ready += !centre.isNull() && centre.pixelColor(0, 0) == m_colors.value(w.pid) ? 1 : 0;
            }
            return ready >= foreign;
        },
        60000);
}

void tst_X11WindowCapture::capturesFrontmostForeignWindow()
{
    // Back to front: a chat window, a narrow tool window of another process, our own window.
    QProcess *chat = startWindow(QStringLiteral("#d02020"), QRect(20, 40, 640, 480));
    QVERIFY(waitForWindows(1));
    QProcess *tool = startWindow(QStringLiteral("#2020d0"), QRect(700, 40, 150, 600));
    QVERIFY(waitForWindows(2));
    QWidget own;
    own.setGeometry(880, 40, 300, 300);
    own.show();
    QVERIFY(QTest::qWaitForWindowExposed(&own));
    QTRY_VERIFY_WITH_TIMEOUT(!m_windows->windowsFrontToBack().isEmpty()
            && m_windows->windowsFrontToBack().first().pid == QCoreApplication::applicationPid(),
        10000);

    const QList<WindowInfo> windows = m_windows->windowsFrontToBack();
    QVERIFY(windows.size() >= 3);
    QCOMPARE(windows[0].pid, QCoreApplication::applicationPid());
    QCOMPARE(windows[1].pid, tool->processId());
    QCOMPARE(windows[1].size, QSize(150, 600));

    const auto captured = capture();
    QVERIFY(captured);
    const QImage image = pictureOf(captured);
    QCOMPARE(image.size(), QSize(640, 480));
    QCOMPARE(notRedAt(image, { QPoint(320, 240) }), QString());
    QVERIFY(!captured->appName.isEmpty());
    QVERIFY(captured->savedPath && QFile::exists(*captured->savedPath));
    Q_UNUSED(chat);
}

void tst_X11WindowCapture::noForeignWindowGivesNothing()
{
    startWindow(QStringLiteral("#2020d0"), QRect(700, 40, 150, 600));
    QVERIFY(waitForWindows(1));
    QWidget own;
    own.setGeometry(20, 40, 500, 400);
    own.show();
    QVERIFY(QTest::qWaitForWindowExposed(&own));
    QVERIFY(!capture());
    QVERIFY(!QFile::exists(m_dir->path() + QStringLiteral("/reply_history/screenshots"))
        || QDir(m_dir->path() + QStringLiteral("/reply_history/screenshots")).isEmpty());
}

void tst_X11WindowCapture::coveredChatIsCapturedWhole_data()
{
    QTest::addColumn<bool>("compositor");
    QTest::addRow("without a compositing manager") << false;
    QTest::addRow("with a compositing manager") << true;
}

void tst_X11WindowCapture::coveredChatIsCapturedWhole()
{
    QFETCH(bool, compositor);
    // A compositing manager keeps every top-level window in a picture of its own; this
    // connection stands in for one while it lives.
    xcb_connection_t *manager = nullptr;
    const auto release = qScopeGuard([&manager] {
        if (manager)
            xcb_disconnect(manager);
    });
    if (compositor) {
        manager = xcb_connect(nullptr, nullptr);
        QVERIFY(!xcb_connection_has_error(manager));
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(manager)).data->root;
        xcb_generic_error_t *error = xcb_request_check(
            manager, xcb_composite_redirect_subwindows_checked(manager, root, XCB_COMPOSITE_REDIRECT_MANUAL));
        QVERIFY(!error);
    }

    // The chat (red), and over much of it a window of another application that is no chat
    // (blue, kept on top).
    // Listed is enough: the capture has the chat paint itself, and what the chat shows on the
    // screen is covered, or with the compositing manager not on the screen at all.
    QProcess *chat = startWindow(QStringLiteral("#d02020"), QRect(20, 40, 640, 480));
    QVERIFY(waitForWindows(1, false));
    const auto frame = m_windows->frontmostWindowFrame(AppHandle { chat->processId(), {}, {} });
    QVERIFY(frame);
    startWindow(QStringLiteral("#2020d0"), QRect(frame->topLeft() + QPoint(100, 100), QSize(400, 300)),
        QStringLiteral("overlay"));
    QTRY_VERIFY_WITH_TIMEOUT(mappedAt(QRect(frame->topLeft() + QPoint(100, 100), QSize(400, 300))), 15000);

    const QImage image = pictureOf(capture());
    QCOMPARE(image.size(), QSize(640, 480));
    // The part the other window covers is the chat's.
    QCOMPARE(notRedAt(image, { QPoint(320, 240), QPoint(150, 150), QPoint(450, 380), QPoint(600, 40) }),
        QString());
}

// A chat whose client repaints long after it is asked to, with a background the server paints
// at once: the read waits for the client's own painting, and the chat the user sees never
// shows that background meanwhile.
void tst_X11WindowCapture::slowChatIsReadAfterItsOwnRepaint()
{
    const QSize size(640, 480);
    QProcess *chat = startSlowChat(QStringLiteral("#d02020"), size);
    QVERIFY(waitForWindows(1));
    const auto frame = m_windows->frontmostWindowFrame(AppHandle { chat->processId(), {}, {} });
    QVERIFY(frame);
    QCOMPARE(frame->size(), size);
    // Much of the chat is covered by something that is no chat.
    const QRect cover(frame->topLeft() + QPoint(100, 100), QSize(400, 300));
    startWindow(QStringLiteral("#2020d0"), cover, QStringLiteral("overlay"));
    QTRY_VERIFY_WITH_TIMEOUT(mappedAt(cover), 15000);

    // A part of the chat the user sees, watched for the whole read.
    ScreenWatch watch(frame->topLeft() + QPoint(600, 450), ServerBackground);
    auto started = startTask(m_capture->captureFrontmostWindow());
    // The read waits for the chat with the GUI thread free.
    QVERIFY(!started.finished());
    QTRY_VERIFY_WITH_TIMEOUT(started.finished(), 10000);
    watch.stop();
    QVERIFY(watch.samples() > 0);
    QCOMPARE(watch.blankSamples(), 0);

    QVERIFY(started.outcome->value);
    const QImage image = pictureOf(*started.outcome->value);
    QCOMPARE(image.size(), size);
    // All of it is the chat's own painting: the covered parts, the edges, what the user sees.
    QList<QPoint> grid;
    for (int y = 4; y < size.height(); y += 59) {
        for (int x = 4; x < size.width(); x += 53)
            grid.append(QPoint(x, y));
    }
    QCOMPARE(notRedAt(image, grid), QString());
}

// A chat kept above the other windows is the one in front, and the one captured.
void tst_X11WindowCapture::chatKeptOnTopIsCaptured()
{
    startWindow(QStringLiteral("#2020d0"), QRect(20, 40, 640, 480));
    QVERIFY(waitForWindows(1));
    QProcess *onTop
        = startWindow(QStringLiteral("#d02020"), QRect(400, 200, 500, 400), QStringLiteral("above"));
    QVERIFY(waitForWindows(2));
    QTRY_COMPARE_WITH_TIMEOUT(m_windows->windowsFrontToBack().value(0).pid, onTop->processId(), 5000);

    const QImage image = pictureOf(capture());
    QCOMPARE(image.size(), QSize(500, 400));
    QCOMPARE(notRedAt(image, { QPoint(250, 200) }), QString());
}

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--window") == 0)
        return runWindow(argc, argv);
    if (argc > 4 && qstrcmp(argv[1], "--slow-chat") == 0)
        return runSlowChat(argv);
    QApplication app(argc, argv);
    tst_X11WindowCapture test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_X11WindowCapture.moc"
