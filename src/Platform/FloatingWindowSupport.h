#pragma once

#include <QObject>
#include <QRegion>
#include <QtGui/qwindowdefs.h>

// Tells the floating windows when their clear parts stop or start showing what lies below.
class CompositingWatch : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void compositingChanged();
};

// What the floating windows need of the desktop beyond Qt's window flags: to stay on every
// virtual desktop, to take clicks only in some parts so that the rest reaches the window
// below, and, where no compositing manager draws their transparency, to be cut to their
// visible outline.
class FloatingWindowSupport
{
public:
    virtual ~FloatingWindowSupport() = default;

    virtual bool isAvailable() const = 0;
    // Shows the window on every desktop and keeps it out of task bars and pagers.
    virtual void setOnAllDesktops(WId window) = 0;
    // Asks a compositing manager to draw no shadow of its own around the window: the window
    // draws what it casts itself.
    virtual void castNoShadow(WId window) { Q_UNUSED(window); }
    // Clicks inside the region reach the window, the others pass through to the windows below;
    // an empty region passes them all.
    virtual void setInputRegion(WId window, const QRegion &region) = 0;
    // The whole window takes clicks again.
    virtual void clearInputRegion(WId window) = 0;

    // Whether a compositing manager runs: only then do the windows' clear pixels show the
    // desktop below; without one they show black.
    virtual bool isCompositing() const = 0;
    // Only the region is drawn; outside it the desktop below shows.
    virtual void setVisibleRegion(WId window, const QRegion &region) = 0;
    // The whole window is drawn again.
    virtual void clearVisibleRegion(WId window) = 0;

    // Keeps a window that bypasses the window manager above the others: raised again whenever
    // another window is mapped or restacked, until stopKeepingAbove(). Window managers raise the
    // windows they manage over such a window when the user clicks one.
    virtual void keepAbove(WId window) { Q_UNUSED(window); }
    virtual void stopKeepingAbove(WId window) { Q_UNUSED(window); }

    // Emits whenever isCompositing() changes.
    CompositingWatch &compositingWatch() { return m_watch; }

private:
    CompositingWatch m_watch;
};

// Where no desktop support exists (offscreen runs): nothing to do.
class NoFloatingWindowSupport : public FloatingWindowSupport
{
public:
    bool isAvailable() const override { return false; }
    void setOnAllDesktops(WId) override { }
    void setInputRegion(WId, const QRegion &) override { }
    void clearInputRegion(WId) override { }
    bool isCompositing() const override { return true; }
    void setVisibleRegion(WId, const QRegion &) override { }
    void clearVisibleRegion(WId) override { }
};
