/*
 * Captures the window in front, shrinks it, encodes it as JPEG and stores it, and cuts regions out
 * of such JPEGs into files of their own. A capture runs through resizeIfNeeded(), convertToJPEG()
 * and saveScreenshot(); a crop runs through cropRect() and then writes below the images folder.
 * Both take the data folder from m_root at the time of use and create the target folder first.
 * Failures come back as empty results, in many cases with a log line.
 */
#include "ScreenCaptureService.h"

#include "Core/HistoryStoragePaths.h"
#include "Platform/Clock.h"
#include "Platform/WindowSystem.h"
#include "Utils/Log.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {
const Logger logger(u"ScreenCapture");

QString fixed1(double value)
{
    return QString::number(value, 'f', 1);
}

// A name in the folder that no file has yet: the name itself, else "<base>_<n>.<ext>".
QString freeName(const QString &folder, const QString &name)
{
    // The loop below tries "a.b_1.png", "a.b_2.png" and so on for "a.b.png": only the last
    // extension is split off, so the number lands in front of it.
    if (!QFileInfo::exists(folder + QLatin1Char('/') + name))
        return name;
    const QFileInfo info(name);
    const QString base = info.completeBaseName();
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    for (int n = 1;; ++n) {
        const QString candidate = base + QLatin1Char('_') + QString::number(n) + suffix;
        if (!QFileInfo::exists(folder + QLatin1Char('/') + candidate))
            return candidate;
    }
}
} // namespace

// root is kept as a function and called for each path, so a later change of the data folder is
// followed. The window system and the clock are held by reference and must outlive the service.
ScreenCaptureService::ScreenCaptureService(
    WindowSystem &windows, Clock &clock, std::function<QString()> root, qint64 ownPid)
    : m_windows(windows)
    , m_clock(clock)
    , m_root(std::move(root))
    , m_ownPid(ownPid)
{ }

QString ScreenCaptureService::screenshotsFolder() const
{
    return m_root() + QStringLiteral("/reply_history/screenshots");
}

QString ScreenCaptureService::imagesFolder() const
{
    return m_root() + QStringLiteral("/chat_history/images");
}

// Tries the windows from front to back and returns the first that can be both grabbed and encoded.
// The list is taken once, before the first suspension, so a window may have closed by its turn;
// the service must stay alive until the task ends.
QCoro::Task<std::optional<CapturedWindow>> ScreenCaptureService::captureFrontmostWindow()
{
    const QList<WindowInfo> windows = m_windows.windowsFrontToBack();
    for (const WindowInfo &window : windows) {
        if (window.pid == 0 || window.pid == m_ownPid || !window.ordinary || window.id == 0)
            continue;
        // A window whose size is empty is still tried, because only a known size can show that it
        // is too small.
        if (!window.size.isEmpty()
            && (window.size.width() < MinWindowSide || window.size.height() < MinWindowSide))
            continue;
        const QImage image = co_await m_windows.windowImage(window.id);
        if (image.isNull())
            continue;
        const QImage scaled = resizeIfNeeded(image, MaxDimension);
        const std::optional<QByteArray> jpeg = convertToJPEG(scaled, CaptureQuality);
        if (!jpeg)
            continue;

        CapturedWindow captured;
        captured.imageData = *jpeg;
        captured.appName = window.app.name;
        captured.appBundleID = window.app.bundleId;
        // When the window does not say which application it belongs to, the bundle id of the
        // frontmost application stands in.
        if (captured.appBundleID.isEmpty()) {
            if (const auto front = m_windows.frontmostApplication())
                captured.appBundleID = front->bundleId;
        }
        // Saving is optional to the result: if it fails, savedPath stays empty and the capture is
        // still returned with its bytes.
        captured.savedPath = saveScreenshot(*jpeg);
        logger(QStringLiteral("Captured: %1x%2 → %3x%4, %5KB JPEG, app=%6, bundle=%7")
                   .arg(image.width())
                   .arg(image.height())
                   .arg(scaled.width())
                   .arg(scaled.height())
                   .arg(jpeg->size() / 1024)
                   .arg(captured.appName, captured.appBundleID));
        if (captured.savedPath)
            logger(QStringLiteral("Screenshot saved to: ") + *captured.savedPath);
        co_return captured;
    }
    co_return std::nullopt;
}

QImage ScreenCaptureService::resizeIfNeeded(const QImage &image, int maxDimension)
{
    // Scaling by the longer side keeps the proportions: 3000x2000 with a maximum of 1500 gives a
    // scale of 0.5 and 1500x1000.
    const int longer = std::max(image.width(), image.height());
    if (longer <= maxDimension)
        return image;
    const double scale = double(maxDimension) / double(longer);
    const int width = int(image.width() * scale);
    const int height = int(image.height() * scale);
    // A very thin image can truncate to nothing, as 10000x1 does at a maximum of 1000; it is then
    // returned at full size.
    if (width <= 0 || height <= 0)
        return image;
    QImage target(width, height, QImage::Format_ARGB32_Premultiplied);
    if (target.isNull())
        return image;
    // A new QImage has undefined pixels, so it is cleared before an image with transparent parts
    // is drawn over it.
    target.fill(Qt::transparent);
    QPainter painter(&target);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(QRect(0, 0, width, height), image);
    painter.end();
    return target;
}

std::optional<QByteArray> ScreenCaptureService::convertToJPEG(const QImage &image, double quality)
{
    if (image.isNull())
        return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    // Converts the 0 to 1 scale to the writer's 0 to 100. Rounding matters: 0.29 * 100 is slightly
    // below 29 in floating point and would truncate to 28.
    writer.setQuality(int(std::lround(quality * 100)));
    // JPEG has no alpha: flatten onto white so transparent parts do not turn black.
    QImage opaque = image;
    if (image.hasAlphaChannel()) {
        opaque = QImage(image.size(), QImage::Format_RGB32);
        opaque.fill(Qt::white);
        QPainter painter(&opaque);
        painter.drawImage(0, 0, image);
    }
    if (!writer.write(opaque) || bytes.isEmpty())
        return std::nullopt;
    return bytes;
}

std::optional<QString> ScreenCaptureService::saveScreenshot(const QByteArray &jpeg)
{
    const QString folder = screenshotsFolder();
    HistoryStoragePaths::ensureDirectory(folder);
    const QString name = QStringLiteral("chat_")
        + m_clock.now().toLocalTime().toString(QStringLiteral("yyyyMMdd_HHmmss")) + QStringLiteral(".jpg");
    const QString path = QFileInfo(folder + QLatin1Char('/') + name).absoluteFilePath();
    QFile file(path);
    // The permissions given to open() apply only to a file it creates, so they are set again for
    // one that already existed. This happens before the bytes are written, and a short write
    // counts as a failure.
    if (!file.open(
            QIODevice::WriteOnly | QIODevice::Truncate, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(jpeg) != jpeg.size()) {
        logger(QStringLiteral("Failed to save screenshot: ") + file.errorString());
        return std::nullopt;
    }
    return path;
}

// Reads the box as left, top, right and bottom in thousandths of the image. For a 2000x1000 image,
// [100, 200, 600, 700] gives the edges 200, 200, 1200 and 700, hence a rectangle at (200, 200) of
// 1000x500. Swapped edges give a negative width or height, which the caller has to check.
QRect ScreenCaptureService::cropRect(QSize image, const QList<qint64> &bbox)
{
    const double w = image.width();
    const double h = image.height();
    // The box comes from a model: any number may arrive. Far outside the image is as good as
    // the bound, and a bounded value converts to an int without overflow, even as a difference.
    static constexpr double Bound = double(1 << 29);
    const auto scaled = [](double side, qint64 value) {
        return qint64(std::round(std::clamp(side * double(value) / 1000.0, -Bound, Bound)));
    };
    // value() gives 0 for a position the list does not have, so a short list does not read out of
    // range.
    const qint64 x = scaled(w, bbox.value(0));
    const qint64 y = scaled(h, bbox.value(1));
    const qint64 right = scaled(w, bbox.value(2));
    const qint64 bottom = scaled(h, bbox.value(3));
    return QRect(int(x), int(y), int(right - x), int(bottom - y));
}

std::optional<QString> ScreenCaptureService::cropAndSave(
    const QByteArray &jpeg, const QList<qint64> &bbox, const QString &filename)
{
    // Checked first because the log line below indexes all four numbers directly.
    if (bbox.size() != 4)
        return std::nullopt;
    QImage image;
    if (!image.loadFromData(jpeg)) {
        logger(QStringLiteral("Failed to create CGImage from JPEG data"));
        return std::nullopt;
    }
    const QRect rect = cropRect(image.size(), bbox);
    logger(QStringLiteral("Image %1x%2, bbox=[%3, %4, %5, %6], cropRect=(%7, %8, %9, %10)")
               .arg(image.width())
               .arg(image.height())
               .arg(bbox[0])
               .arg(bbox[1])
               .arg(bbox[2])
               .arg(bbox[3])
               .arg(fixed1(rect.x()), fixed1(rect.y()), fixed1(rect.width()), fixed1(rect.height())));
    const QRect inside = rect.intersected(image.rect());
    // The unclipped rectangle is tested too, because intersected() treats a negative width or
    // height as a swapped rectangle and could return an area for a reversed box.
    if (rect.width() <= 0 || rect.height() <= 0 || inside.isEmpty()) {
        logger(QStringLiteral("Failed to crop: invalid rect"));
        return std::nullopt;
    }
    // Uses the clipped rectangle, since copy() would fill parts beyond the image with blank
    // pixels.
    const QImage cropped = image.copy(inside);

    const QString folder = imagesFolder();
    HistoryStoragePaths::ensureDirectory(folder);
    const QString path = QFileInfo(folder + QLatin1Char('/') + freeName(folder, filename)).absoluteFilePath();
    QFile file(path);
    if (!file.open(
            QIODevice::WriteOnly | QIODevice::Truncate, QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        logger(QStringLiteral("Failed to create image destination"));
        return std::nullopt;
    }
    QImageWriter writer(&file, "jpeg");
    writer.setQuality(int(std::lround(CropQuality * 100)));
    // The file already exists by now, so it is closed and removed on failure, leaving no empty
    // image behind.
    if (!writer.canWrite()) {
        logger(QStringLiteral("Failed to create image destination"));
        file.close();
        QFile::remove(path);
        return std::nullopt;
    }
    // QFile buffers its writes; flushing here brings out an error such as a full disk while the
    // file can still be removed.
    if (!writer.write(cropped) || !file.flush()) {
        logger(QStringLiteral("Failed to write cropped image"));
        file.close();
        QFile::remove(path);
        return std::nullopt;
    }
    file.close();
    // Read after closing, when the complete file is on disk; the size is used only for the log.
    const qint64 size = QFileInfo(path).size();
    logger(QStringLiteral("Cropped image saved: %1 (%2KB, %3x%4)")
               .arg(path)
               .arg(size / 1024)
               .arg(cropped.width())
               .arg(cropped.height()));
    return path;
}
