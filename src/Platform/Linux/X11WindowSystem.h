#pragma once

#include "Platform/WindowSystem.h"

#include <QHash>

class X11Connection;

// Applications and windows through the window manager's EWMH properties: the active window,
// its process and class, the stacking order, activation requests.
class X11WindowSystem : public WindowSystem
{
public:
    explicit X11WindowSystem(X11Connection &connection);

    std::optional<AppHandle> frontmostApplication() override;
    bool isTerminated(const AppHandle &app) override;
    bool activate(const AppHandle &app) override;
    std::optional<QRect> frontmostWindowFrame(const AppHandle &app) override;
    // The window manager's stacking list, top first; unmapped windows left out.
    QList<WindowInfo> windowsFrontToBack() override;
    // Through Composite: the window's own pixmap (a compositing manager keeps it; without one
    // the window is redirected for the moment of the read, and the parts that were not on the
    // screen are read once its client has painted them).
    QCoro::Task<QImage> windowImage(quint32 window) override;
    // How long a read waits at most for a window without a compositing manager to repaint.
    static constexpr int RepaintBoundMs = 800;
    // Once the missing parts are painted, how long painting may go on before the read (a
    // client may paint in a few requests), and the most that adds to the wait.
    static constexpr int RepaintQuietMs = 30;
    static constexpr int RepaintSettleMs = 120;

    // The name of an application: the Name of its desktop entry, else its process name.
    static QString applicationName(const QString &wmClass, const QString &wmInstance, qint64 pid);
    // Whether the window class is a terminal emulator's: its desktop entry is in the category
    // TerminalEmulator, or the class is one of the common terminals'.
    static bool isTerminalEmulator(const QString &wmClass, const QString &wmInstance);

private:
    uint32_t topWindowOf(qint64 pid);
    qint64 windowPid(uint32_t window);
    AppHandle applicationOf(uint32_t window, qint64 pid);
    bool isOrdinary(uint32_t window);

    X11Connection &m_x;
};
