#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QRect>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

class Clock;
class WindowSystem;

// One capture of the chat window in front: what the models see and what the history keeps.
struct CapturedWindow
{
    // JPEG (quality 0.78), the longer side at most 1600 pixels.
    QByteArray imageData;
    QString appName;
    QString appBundleID;
    // The copy under "reply_history/screenshots"; none when it could not be written.
    std::optional<QString> savedPath;
};

// Turns the frontmost window of another application into a compact JPEG, keeps a copy of each
// capture for the reply history and cuts single pictures out of a capture. Keeps no state
// besides its collaborators. A capture may wait for the window to paint itself, with the
// caller's event loop running; every other operation is synchronous.
class ScreenCaptureService
{
public:
    static constexpr int MaxDimension = 1600;
    static constexpr double CaptureQuality = 0.78;
    static constexpr double CropQuality = 0.9;
    // Windows narrower or lower than this are tool windows, never chats.
    static constexpr int MinWindowSide = 200;

    // `root` gives the data folder at each write; `ownPid` is the process whose windows are
    // never captured.
    ScreenCaptureService(WindowSystem &windows, Clock &clock, std::function<QString()> root, qint64 ownPid);

    QCoro::Task<std::optional<CapturedWindow>> captureFrontmostWindow();
    // Cuts the box (x1, y1, x2, y2 on a 0-1000 scale of the screenshot) out of the JPEG and
    // writes it under "chat_history/images"; the written file's path. A name already taken
    // gets a numeric suffix, so two readings in the same second never overwrite each other.
    std::optional<QString> cropAndSave(
        const QByteArray &jpeg, const QList<qint64> &bbox, const QString &filename);

    // The image itself when its longer side is within maxDimension, else scaled down (sizes
    // truncated).
    static QImage resizeIfNeeded(const QImage &image, int maxDimension);
    static std::optional<QByteArray> convertToJPEG(const QImage &image, double quality);
    // The box scaled to the image, rounded half away from zero; not clamped.
    static QRect cropRect(QSize image, const QList<qint64> &bbox);

    QString screenshotsFolder() const;
    QString imagesFolder() const;

private:
    std::optional<QString> saveScreenshot(const QByteArray &jpeg);

    WindowSystem &m_windows;
    Clock &m_clock;
    std::function<QString()> m_root;
    qint64 m_ownPid;
};
