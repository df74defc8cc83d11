#pragma once

#include "Utils/InstanceSlot.h"

#include <QImage>
#include <QList>
#include <QRect>
#include <QString>

#include <QCoroTask>

#include <optional>

// A running application as the output side sees it.
struct AppHandle
{
    qint64 pid = 0;
    QString bundleId; // desktop-file id or WM_CLASS
    QString name; // the name a user knows it by
    bool terminal = false; // a terminal emulator: pastes on Ctrl+Shift+V, and Ctrl+C interrupts
    bool operator==(const AppHandle &other) const { return pid == other.pid; }
};

// One top-level window on screen, as the chat capture walks them.
struct WindowInfo
{
    quint32 id = 0;
    // The owning process; 0 when unknown.
    qint64 pid = 0;
    // The window's own size in pixels, without the frame; empty when it cannot be read.
    QSize size;
    // An ordinary application window: not a dock, panel, desktop, menu, tooltip or
    // override-redirect window.
    bool ordinary = true;
    // The owning application (bundleId empty when nothing names it).
    AppHandle app;
};

// The desktop's applications and windows.
class WindowSystem : public InstanceSlot<WindowSystem>
{
public:
    virtual ~WindowSystem() = default;

    // The application of the active window, if any.
    virtual std::optional<AppHandle> frontmostApplication() = 0;
    virtual bool isTerminated(const AppHandle &app) = 0;
    // Brings the application's frontmost window forward; false when it has none.
    virtual bool activate(const AppHandle &app) = 0;
    // Its frontmost visible window, in global screen coordinates.
    virtual std::optional<QRect> frontmostWindowFrame(const AppHandle &app) = 0;

    // The visible top-level windows, front to back.
    virtual QList<WindowInfo> windowsFrontToBack() { return {}; }
    // The window's own pixels, not what covers it on screen; null when they cannot be read.
    // It may wait for the window to paint itself; the caller's thread stays free meanwhile.
    virtual QCoro::Task<QImage> windowImage(quint32 window)
    {
        Q_UNUSED(window);
        co_return QImage();
    }
};
