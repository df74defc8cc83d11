/*
 * Sets up, sizes and positions one floating window. Both show() and updateSize() resize first and
 * then call place(), because the position is worked out from the window's current size. place()
 * uses the remembered centre if there is one and the cursor and screens otherwise.
 */
#include "OverlayWindowController.h"

#include <cmath>

OverlayWindowController::OverlayWindowController(FloatingWindowFactory &factory)
    : m_factory(factory)
{ }

void OverlayWindowController::show(
    std::optional<QPointF> at, std::optional<int> width, std::optional<int> height)
{
    if (!m_window) {
        m_window = m_factory.create(FloatingWindowKind::statusOverlay);
        if (m_window)
            m_window->setIgnoresMouse(true); // until the owner says otherwise
    }
    // Stored before the window check, so the centre is remembered even when the factory gave no
    // window.
    m_customCenter = at;
    if (!m_window)
        return;
    if (width && height)
        m_window->resize(QSize(*width, *height));
    place();
    m_window->orderFront();
}

void OverlayWindowController::updateSize(double width, double height)
{
    if (!m_window)
        return;
    const QSize current = m_window->size();
    if (std::abs(current.width() - width) < 1 && std::abs(current.height() - height) < 1)
        return;
    m_window->resize(QSize(qRound(width), qRound(height)));
    place();
}

void OverlayWindowController::hide()
{
    if (m_window)
        m_window->orderOut();
    m_customCenter.reset();
}

void OverlayWindowController::place()
{
    const QSize size = m_window->size();
    if (m_customCenter) {
        m_window->move(FloatingPlacement::centredOn(size, *m_customCenter));
        return;
    }
    // Without an origin the window stays where it was.
    const auto origin = FloatingPlacement::nearCursor(
        size, m_factory.cursorPosition(), m_factory.screens(), m_factory.primaryScreen());
    if (origin)
        m_window->move(*origin);
}
