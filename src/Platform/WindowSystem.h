#pragma once

#include "PlatformSlot.h"

#include <QRect>
#include <QString>

#include <optional>

// A running application as the output side sees it.
struct AppHandle
{
    qint64 pid = 0;
    QString bundleId; // desktop-file id or WM_CLASS
    QString name;     // the name a user knows it by
    bool terminal = false; // a terminal emulator: pastes on Ctrl+Shift+V, and Ctrl+C interrupts
    bool operator==(const AppHandle &other) const { return pid == other.pid; }
};

// The desktop's applications and windows.
class WindowSystem : public PlatformSlot<WindowSystem>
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
};
