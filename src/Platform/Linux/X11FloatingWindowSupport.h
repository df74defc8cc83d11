#pragma once

#include "Platform/FloatingWindowSupport.h"

class X11Connection;

// EWMH sticky state and the X Fixes input shape on our own connection to the server.
class X11FloatingWindowSupport : public FloatingWindowSupport
{
public:
    explicit X11FloatingWindowSupport(X11Connection &connection);

    bool isAvailable() const override;
    void setOnAllDesktops(WId window) override;
    void setInputRegion(WId window, const QRegion &region) override;
    void clearInputRegion(WId window) override;

private:
    void setInputShape(WId window, const QRegion *region);

    X11Connection &m_x;
    bool m_hasXFixes = false;
};
