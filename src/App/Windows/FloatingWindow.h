#pragma once

#include "App/Dictation/AppStatus.h"
#include "Core/PasteTargetPrompt.h"

#include <QList>
#include <QPoint>
#include <QSize>
#include <QSizeF>

#include <memory>
#include <optional>

// The floating windows the coordinator shows around the dictation.
enum class FloatingWindowKind {
    statusOverlay, // the status pill near the cursor
    recordingPill, // the recording pill with its cancel and confirm buttons
    replyPill, // the chat reply's progress pill
    answerWindow, // the question-answer window
};

// One floating window as the coordinator drives it. All coordinates are Qt's global ones (the
// origin at the top left of the virtual desktop, y growing downwards).
class FloatingWindow
{
public:
    virtual ~FloatingWindow() = default;

    virtual QSize size() const = 0;
    virtual void resize(QSize size) = 0;
    virtual QPoint position() const = 0;
    virtual void move(QPoint topLeft) = 0;
    // Puts the window on screen above the others. Only the answer window takes the focus; the
    // others never take it from the application in front.
    virtual void orderFront() = 0;
    virtual void orderOut() = 0;
    virtual bool isVisible() const = 0;
    // Whether clicks pass through to the window below; off, the window's clickable parts take them.
    virtual void setIgnoresMouse(bool ignores) = 0;
    virtual bool ignoresMouse() const = 0;
};

// Builds the windows and tells where the screens and the cursor are (the view layer installs
// one; tests give their own).
class FloatingWindowFactory
{
public:
    virtual ~FloatingWindowFactory() = default;

    // A fresh window with fresh view state; null when it could not be built.
    virtual std::unique_ptr<FloatingWindow> create(FloatingWindowKind kind) = 0;

    virtual QList<ScreenArea> screens() const = 0;
    // Index into screens() of the primary screen, -1 when there is none.
    virtual int primaryScreen() const = 0;
    virtual QPoint cursorPosition() const = 0;
};

namespace FloatingPlacement {

constexpr int edgeMargin = 4;
constexpr int cursorGap = 6;
constexpr int lowCentreLift = 60;

// The screen whose frame holds the point, else the primary screen, else none.
std::optional<ScreenArea> screenAt(QPoint point, const QList<ScreenArea> &screens, int primary);

// Top-left corner for a pill of the given size near the cursor: its top 6 points below the
// cursor, else its bottom 6 points above it, else centred 60 points above the bottom of the
// available area; 4-point margins at the sides, the right one winning for a window wider than
// the area. None when the cursor is on no screen and there is no primary screen.
std::optional<QPoint> nearCursor(QSize window, QPoint cursor, const QList<ScreenArea> &screens, int primary);

// Top-left corner that centres the window on the available area of the screen under the cursor
// (else the primary screen); none with neither.
std::optional<QPoint> centredOnScreen(
    QSize window, QPoint cursor, const QList<ScreenArea> &screens, int primary);

// Top-left corner that centres the window on a point.
QPoint centredOn(QSize window, QPointF centre);

} // namespace FloatingPlacement

// The status overlay's size for a status: the small pill (wider with a Bluetooth input) for
// ready, processing and transcribe recording, the caption stack for the other recording modes,
// then the error pill, the hint card and the connecting pill.
QSize overlaySize(const AppStatus &status, bool bluetoothInput);
