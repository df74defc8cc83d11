#include "Platform/Linux/X11Connection.h"
#include "Platform/Linux/X11WindowSystem.h"
#include "Services/WeChat/ScreenCaptureService.h"
#include "VirtualClock.h"

#include <QApplication>
#include <QHash>
#include <QImage>
#include <QScreen>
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

QProcess *tst_X11WindowCapture::startWindow(const QString &color, QRect geometry)
{
    auto *process = new QProcess;
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--window"), color, QString::number(geometry.x()), QString::number(geometry.y()),
                    QString::number(geometry.width()), QString::number(geometry.height())});
    m_helpers.append(process);
    if (process->waitForStarted())
        m_colors.insert(process->processId(), QColor(color));
    return process;
}

// Until `foreign` helper windows are listed and show their colour on the screen.
bool tst_X11WindowCapture::waitForWindows(int foreign)
{
    return QTest::qWaitFor([&] {
        int painted = 0;
        for (const WindowInfo &w : m_windows->windowsFrontToBack()) {
            if (!m_colors.contains(w.pid) || w.size.isEmpty())
                continue;
            const QImage centre = QGuiApplication::primaryScreen()
                                      ->grabWindow(WId(w.id), w.size.width() / 2, w.size.height() / 2, 1, 1)
                                      .toImage();
            painted += !centre.isNull() && centre.pixelColor(0, 0) == m_colors.value(w.pid) ? 1 : 0;
        }
        return painted >= foreign;
    }, 15000);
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

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--window") == 0)
        return runWindow(argc, argv);
    QApplication app(argc, argv);
    tst_X11WindowCapture test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_X11WindowCapture.moc"
