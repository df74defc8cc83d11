#pragma once

#include "App/Windows/FloatingWindow.h"

#include <QPointF>

#include <memory>
#include <optional>

// Owns the status overlay's window: builds it on the first show, sizes it, places it near the
// cursor (or centred on a given point) and brings it to the front. Whether the overlay is up is
// its owner's decision; hiding is the owner's orderOut() plus clearing the custom centre.
class OverlayWindowController
{
public:
    explicit OverlayWindowController(FloatingWindowFactory &factory);

    // Builds the window when needed, remembers `at` as the centre (none: near the cursor), sets
    // the size when both are given, places the window and orders it front.
    void show(std::optional<QPointF> at = std::nullopt, std::optional<int> width = std::nullopt,
        std::optional<int> height = std::nullopt);
    // Resizes and places again; nothing when there is no window or the size differs by less
    // than a point in both directions.
    void updateSize(double width, double height);
    // Orders the window out (it is kept for the next show) and forgets the custom centre.
    void hide();

    FloatingWindow *window() const { return m_window.get(); }
    std::optional<QPointF> customCenter() const { return m_customCenter; }
    void setCustomCenter(std::optional<QPointF> centre) { m_customCenter = centre; }

private:
    void place();

    FloatingWindowFactory &m_factory;
    std::unique_ptr<FloatingWindow> m_window;
    std::optional<QPointF> m_customCenter;
};
