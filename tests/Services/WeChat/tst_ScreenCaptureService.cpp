/*
 * Runs the capture and crop service against a fake window system, a fixed clock and a temporary
 * data folder. The static helpers for resizing and box arithmetic are checked with tables of
 * numbers; capturing and cropping run as a whole, and the files they write are read back from
 * disk. Test slots fill the fake's window list and images first, then call the service, so what it
 * picks depends on that list alone. QTest calls init() before each test and each table row, which
 * gives it a new folder, an empty fake and a new service.
 */
#include "Services/WeChat/ScreenCaptureService.h"

#include "LogCapture.h"
#include "Platform/Fake/FakeDesktop.h"
#include "StoreClock.h"

#include <QDir>
#include <QImage>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <limits>

#include <sys/stat.h>

namespace {
// Handed to the service as its own process id. Windows that carry it have to be passed over, or
// the app would photograph itself.
constexpr qint64 OwnPid = 4242;

// One colour throughout, so that a single pixel from the middle tells which picture came out, even
// after scaling and JPEG encoding.
QImage solid(int w, int h, QColor color = Qt::blue)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// The pid goes into the window and into its app handle. The bundle is empty unless given, which is
// what bundleFallsBackToFrontmostApplication() relies on.
WindowInfo window(quint32 id, qint64 pid, QSize size, const QString &name, const QString &bundle = {})
{
    WindowInfo info;
    info.id = id;
    info.pid = pid;
    info.size = size;
    info.app = AppHandle { pid, bundle, name };
    return info;
}
} // namespace

class tst_ScreenCaptureService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void resize_data();
    void resize();
    void cropRect_data();
    void cropRect();
    void captureTakesFrontmostForeignWindow();
    void captureWithoutQualifyingWindow();
    void bundleFallsBackToFrontmostApplication();
    void twoCapturesInOneSecondLeaveOneFile();
    void cropAndSave_data();
    void cropAndSave();
    void cropNamesNeverCollide();
    void writtenPicturesAreTheUsersOnly();

private:
    // The capture runs to its end (the fake window system never makes it wait).
    std::optional<CapturedWindow> capture() { return QCoro::waitFor(m_capture->captureFrontmostWindow()); }
    QString screenshots() const { return m_dir->path() + QStringLiteral("/reply_history/screenshots"); }
    QString images() const { return m_dir->path() + QStringLiteral("/chat_history/images"); }

    std::unique_ptr<QTemporaryDir> m_dir;
    FakeWindowSystem m_windows;
    StoreClock m_clock;
    // Works on m_windows itself and not on a copy: the tests fill the window list after init() has
    // built the service. It is declared after the fake and the clock, so it is destroyed before
    // them.
    std::unique_ptr<ScreenCaptureService> m_capture;
};

void tst_ScreenCaptureService::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_windows = FakeWindowSystem();
    // Set in UTC, while file names use local time. The tests convert this same value with
    // toLocalTime(), so they pass in whatever time zone they run.
    m_clock.current = QDateTime(QDate(2025, 3, 1), QTime(9, 0, 0), Qt::UTC);
    // The lambda keeps its own copy of the path, since it is called after init() has returned.
    const QString root = m_dir->path();
    m_capture = std::make_unique<ScreenCaptureService>(
        m_windows, m_clock, [root] { return root; }, OwnPid);
}

void tst_ScreenCaptureService::resize_data()
{
    QTest::addColumn<QSize>("input");
    QTest::addColumn<QSize>("expected");
    QTest::addRow("wide window scaled to 1600") << QSize(3200, 2000) << QSize(1600, 1000);
    QTest::addRow("sizes truncated, not rounded") << QSize(3000, 1999) << QSize(1600, 1066);
    // 1000 * 1600 / 2400 is 666.67, and the expected 666 shows that the fraction is dropped;
    // rounding would give 667.
    QTest::addRow("tall window") << QSize(1000, 2400) << QSize(666, 1600);
    QTest::addRow("within the limit kept") << QSize(1200, 900) << QSize(1200, 900);
    // The limit itself is still allowed; scaling starts above it.
    QTest::addRow("exactly the limit kept") << QSize(1600, 1600) << QSize(1600, 1600);
}

void tst_ScreenCaptureService::resize()
{
    QFETCH(QSize, input);
    QFETCH(QSize, expected);
    const QImage image = solid(input.width(), input.height(), Qt::red);
    const QImage out = ScreenCaptureService::resizeIfNeeded(image, 1600);
    QCOMPARE(out.size(), expected);
    // The picture survives the scaling.
    QCOMPARE(QColor(out.pixel(out.width() / 2, out.height() / 2)).red(), 255);
    if (input == expected)
        QCOMPARE(out.cacheKey(), image.cacheKey()); // the same image, not a redrawn copy
}

// A box is left, top, right, bottom in thousandths of the image's width and height. In the first
// row the top is 125 * 800 / 1000 = 100 and the bottom 375 * 800 / 1000 = 300, which makes a
// height of 200.
void tst_ScreenCaptureService::cropRect_data()
{
    QTest::addColumn<QSize>("image");
    QTest::addColumn<QList<qint64>>("bbox");
    QTest::addColumn<QRect>("expected");
    QTest::addRow("scaled to the image")
        << QSize(1000, 800) << QList<qint64> { 100, 125, 300, 375 } << QRect(100, 100, 200, 200);
    QTest::addRow("whole image") << QSize(640, 480) << QList<qint64> { 0, 0, 1000, 1000 }
                                 << QRect(0, 0, 640, 480);
    // On 5 pixels the left edge is 0.5 and becomes 1, the top is 1.5 and becomes 2. Width 2.5 -
    // 0.5 = 2 and height 4.5 - 1.5 = 3 come out whole.
    QTest::addRow("halves round away from zero")
        << QSize(5, 5) << QList<qint64> { 100, 300, 500, 900 } << QRect(1, 2, 2, 3);
    // The corners are not swapped into order: 400 - 500 stays -100. cropAndSave() depends on this
    // to refuse such a box.
    QTest::addRow("inverted box gives a negative size")
        << QSize(1000, 1000) << QList<qint64> { 500, 500, 400, 600 } << QRect(500, 500, -100, 100);
    constexpr qint64 most = std::numeric_limits<qint64>::max();
    // The expected left edge is -2^29 and the width 2^30, which puts the right edge at 2^29. These
    // fit the 32-bit int of a QRect, which the unbounded products would not.
    QTest::addRow("a huge box is held at a bound")
        << QSize(1000, 1000) << QList<qint64> { -most, 0, most, most }
        << QRect(-(1 << 29), 0, 1 << 30, 1 << 29);
}

void tst_ScreenCaptureService::cropRect()
{
    QFETCH(QSize, image);
    QFETCH(QList<qint64>, bbox);
    QFETCH(QRect, expected);
    const QRect rect = ScreenCaptureService::cropRect(image, bbox);
    QCOMPARE(rect.x(), expected.x());
    QCOMPARE(rect.y(), expected.y());
    QCOMPARE(rect.width(), expected.width());
    QCOMPARE(rect.height(), expected.height());
}

void tst_ScreenCaptureService::captureTakesFrontmostForeignWindow()
{
    // Front to back: our own pill, a narrow tool window of another app, an override-redirect
    // popup, then the chat window, then a window behind it.
    m_windows.windows = { window(1, OwnPid, { 800, 600 }, QStringLiteral("Dictra")),
        window(2, 100, { 150, 600 }, QStringLiteral("Tool")),
        window(3, 101, { 800, 600 }, QStringLiteral("Popup")),
        window(4, 102, { 3200, 2000 }, QStringLiteral("WeChat"), QStringLiteral("com.tencent.xinWeChat")),
        window(5, 103, { 800, 600 }, QStringLiteral("Behind")) };
    // Index 2 is the window with id 3, the popup. Its size and pid would qualify, so only this
    // flag rules it out.
    m_windows.windows[2].ordinary = false;
    // Each window has a picture here, so a wrong choice would succeed and show up as red instead
    // of failing for want of an image.
    for (quint32 id = 1; id <= 5; ++id)
        m_windows.images.insert(
            id, solid(id == 4 ? 3200 : 800, id == 4 ? 2000 : 600, id == 4 ? Qt::green : Qt::red));

    LogCapture log;
    const auto captured = capture();
    QVERIFY(captured);
    // The windows in front are ruled out by their details alone; no picture is even requested for
    // them.
    QCOMPARE(m_windows.imageRequests, QList<quint32> { 4 });
    QCOMPARE(captured->appName, QStringLiteral("WeChat"));
    QCOMPARE(captured->appBundleID, QStringLiteral("com.tencent.xinWeChat"));
    QImage decoded;
    QVERIFY(decoded.loadFromData(captured->imageData, "JPEG"));
    QCOMPARE(decoded.size(), QSize(1600, 1000));
    // JPEG is lossy, so the green is compared with a margin and not with 255.
    QVERIFY(QColor(decoded.pixel(800, 500)).green() > 200);

    const QString expectedPath = screenshots() + QStringLiteral("/chat_")
        + m_clock.current.toLocalTime().toString(QStringLiteral("yyyyMMdd_HHmmss")) + QStringLiteral(".jpg");
    QCOMPARE(captured->savedPath, std::optional<QString>(expectedPath));
    QFile file(expectedPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file holds the very bytes that were returned, not a second encoding of the picture.
    QCOMPARE(file.readAll(), captured->imageData);
    QVERIFY(log.contains(QStringLiteral("[ScreenCapture] Captured: 3200x2000 → 1600x1000, %1KB JPEG, "
                                        "app=WeChat, bundle=com.tencent.xinWeChat")
                             .arg(captured->imageData.size() / 1024)));
    QVERIFY(log.contains(QStringLiteral("[ScreenCapture] Screenshot saved to: ") + expectedPath));
}

// Two windows have pictures but do not qualify, and the third qualifies but has no picture. Both
// cases end in an empty result and leave no file; the folder itself may or may not exist.
void tst_ScreenCaptureService::captureWithoutQualifyingWindow()
{
    m_windows.windows = { window(1, OwnPid, { 800, 600 }, QStringLiteral("Dictra")),
        window(2, 100, { 150, 600 }, QStringLiteral("Tool")),
        window(3, 101, { 800, 600 }, QStringLiteral("NoImage")) };
    m_windows.images.insert(1, solid(800, 600));
    m_windows.images.insert(2, solid(150, 600));
    QVERIFY(!capture());
    QVERIFY(!QDir(screenshots()).exists() || QDir(screenshots()).isEmpty());

    m_windows.windows.clear();
    QVERIFY(!capture());
}

void tst_ScreenCaptureService::bundleFallsBackToFrontmostApplication()
{
    m_windows.windows = { window(7, 100, { 800, 600 }, QStringLiteral("chat")) };
    m_windows.images.insert(7, solid(800, 600));
    // The window has no bundle of its own, so the id has to come from the frontmost application,
    // which here has the same pid.
    m_windows.front = AppHandle { 100, QStringLiteral("org.example.Front"), QStringLiteral("Front") };
    const auto captured = capture();
    QVERIFY(captured);
    QCOMPARE(captured->appBundleID, QStringLiteral("org.example.Front"));
}

void tst_ScreenCaptureService::twoCapturesInOneSecondLeaveOneFile()
{
    m_windows.windows = { window(7, 100, { 800, 600 }, QStringLiteral("chat")) };
    m_windows.images.insert(7, solid(800, 600, Qt::red));
    const auto first = capture();
    // The clock does not move between the captures, so both get the same name, which is only exact
    // to the second. The later picture replaces the earlier one, unlike crops, which get a new
    // name.
    m_windows.images.insert(7, solid(800, 600, Qt::blue));
    const auto second = capture();
    QVERIFY(first && second);
    QCOMPARE(first->savedPath, second->savedPath);
    QCOMPARE(QDir(screenshots()).entryList(QDir::Files).size(), 1);
    QFile file(*second->savedPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), second->imageData);
}

void tst_ScreenCaptureService::cropAndSave_data()
{
    QTest::addColumn<QList<qint64>>("bbox");
    QTest::addColumn<QSize>("expected"); // empty: no file
    QTest::addColumn<QString>("logLine");
    // An empty log line in this table means that nothing may be logged: a box without four numbers
    // is turned down silently.
    QTest::addRow("three numbers") << QList<qint64> { 0, 0, 1000 } << QSize() << QString();
    QTest::addRow("whole screenshot")
        << QList<qint64> { 0, 0, 1000, 1000 } << QSize(400, 300)
        << QStringLiteral(
               "[ScreenCapture] Image 400x300, bbox=[0, 0, 1000, 1000], cropRect=(0.0, 0.0, 400.0, 300.0)");
    QTest::addRow("inverted box") << QList<qint64> { 500, 500, 400, 600 } << QSize()
                                  << QStringLiteral("[ScreenCapture] Failed to crop: invalid rect");
    // The logged rectangle is the one before clipping: 900 * 400 / 1000 = 360 and 900 * 300 / 1000
    // = 270, with size 120x90. Of that, 400 - 360 = 40 by 300 - 270 = 30 pixels lie inside and are
    // saved.
    QTest::addRow("box beyond the image keeps the part inside") << QList<qint64> { 900, 900, 1200,
        1200 } << QSize(40, 30) << QStringLiteral("cropRect=(360.0, 270.0, 120.0, 90.0)");
    // The box starts at 440, 330, past the 400x300 picture, so clipping leaves nothing and it is
    // refused like an inverted one.
    QTest::addRow("box wholly outside") << QList<qint64> { 1100, 1100, 1200, 1200 } << QSize()
                                        << QStringLiteral("[ScreenCapture] Failed to crop: invalid rect");
    QTest::addRow("a huge box keeps the whole screenshot")
        << QList<qint64> { std::numeric_limits<qint64>::min(), 0, std::numeric_limits<qint64>::max(), 1000 }
        << QSize(400, 300) << QStringLiteral("[ScreenCapture] Image 400x300, bbox=[");
}

void tst_ScreenCaptureService::cropAndSave()
{
    QFETCH(QList<qint64>, bbox);
    QFETCH(QSize, expected);
    QFETCH(QString, logLine);
    QImage shot = solid(400, 300, Qt::white);
    const auto jpeg = ScreenCaptureService::convertToJPEG(shot, 0.9);
    QVERIFY(jpeg);
    LogCapture log;
    const auto path = m_capture->cropAndSave(*jpeg, bbox, QStringLiteral("img_x_3.jpg"));
    if (logLine.isEmpty())
        QVERIFY(log.lines().isEmpty());
    else
        QVERIFY2(log.contains(logLine), qPrintable(log.lines().join(QLatin1Char('\n'))));
    // A default QSize is -1x-1 and so not valid, which marks the rows where neither a path nor a
    // file may come back.
    if (!expected.isValid()) {
        QVERIFY(!path);
        QVERIFY(!QFile::exists(images() + QStringLiteral("/img_x_3.jpg")));
        return;
    }
    QVERIFY(path);
    QCOMPARE(*path, images() + QStringLiteral("/img_x_3.jpg"));
    QImage written;
    QVERIFY(written.load(*path));
    QCOMPARE(written.size(), expected);
}

void tst_ScreenCaptureService::cropNamesNeverCollide()
{
    const auto first = *ScreenCaptureService::convertToJPEG(solid(100, 100, Qt::red), 0.9);
    const auto second = *ScreenCaptureService::convertToJPEG(solid(100, 100, Qt::blue), 0.9);
    const QList<qint64> all { 0, 0, 1000, 1000 };
    const auto a = m_capture->cropAndSave(first, all, QStringLiteral("img_20250301_090000_2.jpg"));
    const auto b = m_capture->cropAndSave(second, all, QStringLiteral("img_20250301_090000_2.jpg"));
    QVERIFY(a && b);
    QVERIFY(*a != *b);
    // A taken name gets "_1" before its extension, so the result still ends in .jpg.
    QVERIFY(b->endsWith(QStringLiteral("img_20250301_090000_2_1.jpg")));
    QImage red, blue;
    // The first file is read only after the second crop was written, which proves that it was not
    // overwritten.
    QVERIFY(red.load(*a) && blue.load(*b));
    QVERIFY(QColor(red.pixel(50, 50)).red() > 200);
    QVERIFY(QColor(blue.pixel(50, 50)).blue() > 200);
}

void tst_ScreenCaptureService::writtenPicturesAreTheUsersOnly()
{
    // With this mask a plainly created file would end up 0644 and a folder 0755. The 0600 and 0700
    // below must therefore come from the service and not from the environment.
    const mode_t oldMask = ::umask(022);
    // The mask belongs to the whole process, and a failing QVERIFY leaves the function early. The
    // guard puts the old one back on each way out.
    const auto restore = qScopeGuard([oldMask] { ::umask(oldMask); });
    m_windows.windows = { window(7, 100, { 800, 600 }, QStringLiteral("chat")) };
    m_windows.images.insert(7, solid(800, 600));
    const auto captured = capture();
    QVERIFY(captured && captured->savedPath);
    const auto cropped
        = m_capture->cropAndSave(captured->imageData, { 0, 0, 500, 500 }, QStringLiteral("img_1.jpg"));
    QVERIFY(cropped);
    // Looks at the entry itself and not at a link's target. A missing path gives -1, which matches
    // no expected mode.
    const auto mode = [](const QString &path) {
        struct stat info
        {
        };
        return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
    };
    QCOMPARE(mode(*captured->savedPath), 0600);
    QCOMPARE(mode(*cropped), 0600);
    // The parent chat_history is checked as well: a folder made on the way to a deeper one must be
    // just as closed.
    for (const QString &folder :
        QStringList { screenshots(), images(), m_dir->path() + QStringLiteral("/chat_history") })
        QCOMPARE(mode(folder), 0700);
}

QTEST_GUILESS_MAIN(tst_ScreenCaptureService)
#include "tst_ScreenCaptureService.moc"
