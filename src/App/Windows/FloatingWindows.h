#pragma once

// The floating windows around a dictation (status overlay, recording and reply pills, answer
// window): the start-up steps that build their controller and make them follow the
// controller's flags, and the shutdown step that stops following.
class FloatingWindows
{
public:
    virtual ~FloatingWindows() = default;
    virtual void createOverlayController() = 0;
    // Starts the loop that shows, sizes and hides the windows; replaces an earlier loop.
    virtual void startObserving() = 0;
    virtual void setupPasteTargetPromptObserver() = 0;
    virtual void setupEscMonitor() = 0;
    // Ends the loop, when one runs.
    virtual void stopObserving() = 0;
};
