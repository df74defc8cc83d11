#pragma once

#include "Platform/FloatingWindowSupport.h"

#include <QList>

#include <memory>

class QSocketNotifier;
class X11Connection;
struct xcb_connection_t;

// EWMH sticky state and the X Fixes window shapes on our own connection to the server. A
// second connection of its own follows the owner of the compositing manager's selection and
// the stacking of the top-level windows.
class X11FloatingWindowSupport : public FloatingWindowSupport
{
public:
    explicit X11FloatingWindowSupport(X11Connection &connection);
    ~X11FloatingWindowSupport() override;

    bool isAvailable() const override;
    void setOnAllDesktops(WId window) override;
    void castNoShadow(WId window) override;
    void setInputRegion(WId window, const QRegion &region) override;
    void clearInputRegion(WId window) override;
    bool isCompositing() const override { return m_compositing; }
    void setVisibleRegion(WId window, const QRegion &region) override;
    void clearVisibleRegion(WId window) override;
    void keepAbove(WId window) override;
    void stopKeepingAbove(WId window) override;

private:
    void setShape(WId window, uint8_t kind, const QRegion *region);
    void watchCompositingManager();
    void readWatchEvents();
    bool compositingManagerRuns();
    void raiseKeptWindows();

    X11Connection &m_x;
    bool m_hasXFixes = false;
    bool m_compositing = false;
    xcb_connection_t *m_watch = nullptr;
    uint32_t m_managerSelection = 0;
    uint8_t m_xfixesFirstEvent = 0;
    std::unique_ptr<QSocketNotifier> m_watchNotifier;
    QList<uint32_t> m_keptAbove;
};
