#include "Platform/Linux/X11Connection.h"
#include "Platform/Linux/X11WindowSystem.h"
#include "Services/WeChat/ScreenCaptureService.h"
#include "VirtualClock.h"

#include <QApplication>
#include <QHash>
#include <QImage>
#include <QScreen>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <xcb/composite.h>
#include <xcb/xcb.h>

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
    window.setGeometry(args.value(3).toInt(), args.value(4).toInt(), args.value(5).toInt(), args.value(6).toInt());
    if (args.value(7) == QLatin1String("above"))
        window.setWindowFlag(Qt::WindowStaysOnTopHint);
    window.show();
    return app.exec();
}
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

private:
    QProcess *startWindow(const QString &color, QRect geometry, const QString &extra = {});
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
    m_capture = std::make_unique<ScreenCaptureService>(*m_windows, m_clock, [root] { return root; },
                                                       QCoreApplication::applicationPid());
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
                   {QStringLiteral("--window"), color, QString::number(geometry.x()), QString::number(geometry.y()),
                    QString::number(geometry.width()), QString::number(geometry.height()), extra});
    m_helpers.append(process);
    if (process->waitForStarted())
        m_colors.insert(process->processId(), QColor(color));
    return process;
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

    const auto captured = m_capture->captureFrontmostWindow();
    QVERIFY(captured);
    QImage image;
    QVERIFY(image.loadFromData(captured->imageData, "JPEG"));
    QCOMPARE(image.size(), QSize(640, 480));
    const QColor centre = image.pixelColor(320, 240);
    QVERIFY2(centre.red() > 180 && centre.blue() < 80, qPrintable(centre.name()));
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
    QVERIFY(!m_capture->captureFrontmostWindow());
    QVERIFY(!QFile::exists(m_dir->path() + QStringLiteral("/reply_history/screenshots")) ||
            QDir(m_dir->path() + QStringLiteral("/reply_history/screenshots")).isEmpty());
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

    // The chat (red), and over much of it a window kept above the others (blue), large enough
    // to pass for a chat itself.
    // Listed is enough: the capture has the chat paint itself, and what the chat shows on the
    // screen is covered, or with the compositing manager not on the screen at all.
    QProcess *chat = startWindow(QStringLiteral("#d02020"), QRect(20, 40, 640, 480));
    QVERIFY(waitForWindows(1, false));
    startWindow(QStringLiteral("#2020d0"), QRect(120, 140, 400, 300), QStringLiteral("above"));
    QVERIFY(waitForWindows(2, false));
    // The second window is in front.
    QTRY_VERIFY_WITH_TIMEOUT(m_windows->windowsFrontToBack().value(0).pid != chat->processId(), 5000);

    const auto captured = m_capture->captureFrontmostWindow();
    QVERIFY(captured);
    QImage image;
    QVERIFY(image.loadFromData(captured->imageData, "JPEG"));
    QCOMPARE(image.size(), QSize(640, 480));
    // The part the other window covers is the chat's.
    for (const QPoint at : {QPoint(320, 240), QPoint(150, 150), QPoint(450, 380), QPoint(600, 40)}) {
        const QColor pixel = image.pixelColor(at);
        QVERIFY2(pixel.red() > 180 && pixel.blue() < 80, qPrintable(pixel.name()));
    }
}

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--window") == 0)
        return runWindow(argc, argv);
    QApplication app(argc, argv);
    tst_X11WindowCapture test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_X11WindowCapture.moc"
