/*
 * Works out where floating windows go and how large the status overlay is, as plain calculations
 * with no window touched. Placement first picks a screen from the cursor, falling back to the
 * primary one, then computes a top-left corner inside that screen's available area. Without a
 * screen the result is empty and the caller decides what to do.
 */
#include "FloatingWindow.h"

namespace FloatingPlacement {

std::optional<ScreenArea> screenAt(QPoint point, const QList<ScreenArea> &screens, int primary)
{
    for (const ScreenArea &screen : screens) {
        if (screen.frame.contains(point))
            return screen;
    }
    // The range check also covers the -1 that stands for no primary screen, and an empty list.
    if (primary >= 0 && primary < screens.size())
        return screens.at(primary);
    return std::nullopt;
}

std::optional<QPoint> nearCursor(QSize window, QPoint cursor, const QList<ScreenArea> &screens, int primary)
{
    const auto screen = screenAt(cursor, screens, primary);
    if (!screen)
        return std::nullopt;
    // The screen is found by its whole frame, but the window is placed within the available part.
    const QRect area = screen->visibleFrame;
    const int minX = area.x();
    // Sums give the edge just past the area; QRect::right() and bottom() would be one less.
    const int maxX = area.x() + area.width();
    const int minY = area.y();
    const int maxY = area.y() + area.height();
    const int w = window.width();
    const int h = window.height();

    // For a 240x52 pill on a 1920x1080 area with the cursor at (10, 1050), x starts at -110 and
    // becomes 4. Below, 1056 + 52 passes 1076, so the pill goes above, at y = 992.
    int x = cursor.x() - w / 2;
    if (x <= minX + edgeMargin)
        x = minX + edgeMargin;
    // Runs after the left check so that the right margin has the last word.
    if (maxX - w - edgeMargin < x)
        x = maxX - w - edgeMargin;

    // Below the cursor when the bottom edge keeps its margin.
    int y = cursor.y() + cursorGap;
    if (y + h <= maxY - edgeMargin)
        return QPoint(x, y);
    // Else above it.
    y = cursor.y() - cursorGap - h;
    if (y >= minY + edgeMargin)
        return QPoint(x, y);
    // Else low in the middle of the screen.
    return QPoint(minX + (area.width() - w) / 2, maxY - lowCentreLift - h);
}

std::optional<QPoint> centredOnScreen(
    QSize window, QPoint cursor, const QList<ScreenArea> &screens, int primary)
{
    const auto screen = screenAt(cursor, screens, primary);
    if (!screen)
        return std::nullopt;
    const QRect area = screen->visibleFrame;
    // A 460x360 window on a 1920x1080 area at the origin lands at (730, 360).
    return QPoint(
        area.x() + (area.width() - window.width()) / 2, area.y() + (area.height() - window.height()) / 2);
}

QPoint centredOn(QSize window, QPointF centre)
{
    // Halves are kept as fractions and rounded once at the end: centre 100.5 with width 101 gives
    // 50.
    return QPoint(qRound(centre.x() - window.width() * 0.5), qRound(centre.y() - window.height() * 0.5));
}

} // namespace FloatingPlacement

QSize overlaySize(const AppStatus &status, bool bluetoothInput)
{
    switch (status.kind()) {
    case AppStatus::Kind::recording:
        if (status.mode() != RecordingMode::transcribe)
            return { 260, 78 };
        // Transcribe recording shares the small pill's size at the end.
        break;
    case AppStatus::Kind::error:
        return { 220, 44 };
    case AppStatus::Kind::hint:
        return { 320, 190 };
    case AppStatus::Kind::connectingDevice:
        return { 104, 36 };
    case AppStatus::Kind::ready:
    case AppStatus::Kind::processing:
    case AppStatus::Kind::result:
        break;
    }
    return { bluetoothInput ? 120 : 100, 36 };
}
