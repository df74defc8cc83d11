/*
 * Plays the desktop in memory: what a window asks for lands in a public set or hash keyed by its
 * window id, where the caller can read it back. Compositing is a plain switch, on at first, and
 * flipping it through setCompositing() makes the inherited watch emit.
 */
#pragma once

#include "Platform/FloatingWindowSupport.h"

#include <QHash>
#include <QSet>

#include <optional>

// Records what the windows asked of the desktop.
class FakeFloatingWindowSupport : public FloatingWindowSupport
{
public:
    bool isAvailable() const override { return true; }
    void setOnAllDesktops(WId window) override { sticky.insert(window); }
    void castNoShadow(WId window) override { withoutShadow.insert(window); }
    void setInputRegion(WId window, const QRegion &region) override { inputRegions.insert(window, region); }
    void clearInputRegion(WId window) override { inputRegions.remove(window); }
    bool isCompositing() const override { return compositing; }
    void setVisibleRegion(WId window, const QRegion &region) override
    {
        visibleRegions.insert(window, region);
    }
    void clearVisibleRegion(WId window) override { visibleRegions.remove(window); }

    void setCompositing(bool on)
    {
        // Setting the same value again emits nothing, so a signal always stands for a change.
        if (compositing == on)
            return;
        // Stored before the signal goes out, so a directly connected slot that asks
        // isCompositing() already gets the new value.
        compositing = on;
        Q_EMIT compositingWatch().compositingChanged();
    }

    // No entry: the whole window takes clicks.
    std::optional<QRegion> inputRegion(WId window) const
    {
        // An empty region is still an entry and comes back as a set optional: it lets all clicks
        // through, the opposite of nullopt.
        return inputRegions.contains(window) ? std::optional<QRegion>(inputRegions.value(window))
                                             : std::nullopt;
    }

    QSet<WId> sticky;
    QSet<WId> withoutShadow;
    QHash<WId, QRegion> inputRegions;
    QHash<WId, QRegion> visibleRegions;
    bool compositing = true;
};
