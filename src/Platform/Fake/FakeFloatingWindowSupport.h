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
    void setInputRegion(WId window, const QRegion &region) override { inputRegions.insert(window, region); }
    void clearInputRegion(WId window) override { inputRegions.remove(window); }

    // No entry: the whole window takes clicks.
    std::optional<QRegion> inputRegion(WId window) const
    {
        return inputRegions.contains(window) ? std::optional<QRegion>(inputRegions.value(window)) : std::nullopt;
    }

    QSet<WId> sticky;
    QHash<WId, QRegion> inputRegions;
};
