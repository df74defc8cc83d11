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

    // The name of an application: the Name of its desktop entry, else its process name.
    static QString applicationName(const QString &wmClass, const QString &wmInstance, qint64 pid);
    // Whether the window class is a terminal emulator's: its desktop entry is in the category
    // TerminalEmulator, or the class is one of the common terminals'.
    static bool isTerminalEmulator(const QString &wmClass, const QString &wmInstance);

private:
    uint32_t topWindowOf(qint64 pid);
    qint64 windowPid(uint32_t window);

    X11Connection &m_x;
};
