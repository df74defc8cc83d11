#pragma once

#include "PlatformSlot.h"

#include <QRegion>
#include <QtGui/qwindowdefs.h>

// What the floating windows need of the desktop beyond Qt's window flags: to stay on every
// virtual desktop, and to take clicks only in some parts so that the rest reaches the window
// below.
class FloatingWindowSupport : public PlatformSlot<FloatingWindowSupport>
{
public:
    virtual ~FloatingWindowSupport() = default;

    virtual bool isAvailable() const = 0;
    // Shows the window on every desktop and keeps it out of task bars and pagers.
    virtual void setOnAllDesktops(WId window) = 0;
    // Clicks inside the region reach the window, the others pass through to the windows below;
    // an empty region passes them all.
    virtual void setInputRegion(WId window, const QRegion &region) = 0;
    // The whole window takes clicks again.
    virtual void clearInputRegion(WId window) = 0;
};

// Where no desktop support exists (offscreen runs): nothing to do.
class NoFloatingWindowSupport : public FloatingWindowSupport
{
public:
    bool isAvailable() const override { return false; }
    void setOnAllDesktops(WId) override { }
    void setInputRegion(WId, const QRegion &) override { }
    void clearInputRegion(WId) override { }
};
