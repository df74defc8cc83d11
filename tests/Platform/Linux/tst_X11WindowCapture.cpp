#include "Platform/Linux/X11Connection.h"
#include "Platform/Linux/X11WindowSystem.h"
#include "Services/WeChat/ScreenCaptureService.h"
#include "VirtualClock.h"

#include <QApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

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

private:
    QProcess *startWindow(const QString &color, QRect geometry);
    bool waitForWindows(int foreign);

    X11Connection m_x;
    std::unique_ptr<X11WindowSystem> m_windows;
    std::unique_ptr<QTemporaryDir> m_dir;
    VirtualClock m_clock;
    std::unique_ptr<ScreenCaptureService> m_capture;
    QList<QProcess *> m_helpers;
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
}

QProcess *tst_X11WindowCapture::startWindow(const QString &color, QRect geometry)
{
    auto *process = new QProcess;
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--window"), color, QString::number(geometry.x()), QString::number(geometry.y()),
                    QString::number(geometry.width()), QString::number(geometry.height())});
    m_helpers.append(process);
    return process;
}

bool tst_X11WindowCapture::waitForWindows(int foreign)
{
    const qint64 own = QCoreApplication::applicationPid();
    const bool listed = QTest::qWaitFor([&] {
        int count = 0;
        for (const WindowInfo &w : m_windows->windowsFrontToBack())
            count += (w.pid != own && w.pid != 0) ? 1 : 0;
        return count >= foreign;
    }, 15000);
    // Give the helpers a moment to paint.
    QTest::qWait(700);
    return listed;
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
    QTest::qWait(300);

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

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--window") == 0)
        return runWindow(argc, argv);
    QApplication app(argc, argv);
    tst_X11WindowCapture test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_X11WindowCapture.moc"
