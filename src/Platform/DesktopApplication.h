#pragma once

#include <QList>
#include <QString>

class QWindow;

// The running program as the desktop sees it: its windows, its icon and whether it counts as
// a regular application.
class DesktopApplication
{
public:
    // The kinds of application a desktop may know, with their platform numbers.
    enum class ActivationPolicy { regular = 0, accessory = 1, prohibited = 2 };

    virtual ~DesktopApplication() = default;

    // Whether the desktop knows kinds of application at all (a Dock icon or not); where it does
    // not, the policy is only kept and changes nothing.
    virtual bool hasActivationPolicy() const { return true; }
    virtual ActivationPolicy activationPolicy() const = 0;
    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
    // Brings the program's visible windows forward.
    virtual void activate() = 0;
    // Shows the window (restored when minimised), on top, with the keyboard focus.
    virtual void bringForward(QWindow *window) = 0;
    // The program's top-level windows, in the order they were created.
    virtual QList<QWindow *> windows() const = 0;
    // Installs the PNG picture as the program's icon; false when the file holds none.
    virtual bool setIcon(const QString &path) = 0;
    // Whether closing the last window ends the program.
    virtual void setQuitOnLastWindowClosed(bool quit) = 0;
    // With no tray to come back from, closing a window only minimises it.
    virtual void setKeepWindowsReachable(bool keep) = 0;
    // Ends the event loop; the shutdown steps run after it.
    virtual void quit() = 0;
};
