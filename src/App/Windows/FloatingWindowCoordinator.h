#pragma once

#include "App/Dictation/AppStatus.h"
#include "App/Windows/FloatingWindow.h"
#include "App/Windows/OverlayWindowController.h"
#include "Platform/Clock.h"

#include <QObject>

#include <functional>
#include <memory>

class AppState;
class Notifier;

// Turns the controller's window flags into windows. Every 50 ms, and at once when the status or
// a flag changes while the loop runs, it reads the status and the flags and shows, resizes or
// hides the status overlay, the recording pill, the reply pill and the answer window; a pass in
// which nothing changed touches no window. While no window shows and no flag asks for one, the
// loop rests until the status or a flag changes: an idle program wakes for nothing. Each window
// is built on its first showing (the recording pill may be built ahead) and kept for the
// next, hidden in between. The controller and the
// views never open a floating window themselves. Main thread only.
class FloatingWindowCoordinator : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 tickMs = 50;
    static constexpr QSize answerWindowSize { 460, 360 };
    static constexpr QSize recordingPillSize { 260, 90 };
    static constexpr QSize replyPillSize { 240, 52 };

    // `notifier` carries the copy prompt's "PasteTargetPromptWillShow"; `bluetoothInput` tells
    // whether the microphone is a Bluetooth one (default: the controller's recorder).
    FloatingWindowCoordinator(AppState &appState, FloatingWindowFactory &factory, Notifier &notifier,
        Clock &clock = Clock::system(), QObject *parent = nullptr);
    ~FloatingWindowCoordinator() override;

    // Starts and stops the observation loop; start() while running restarts it. The loop counts
    // as running while it rests.
    void start();
    void stop();
    bool isRunning() const { return m_running; }

    // One pass of the loop (the timer calls it; tests and the benchmark may call it directly).
    void tick();

    // Builds the recording pill, hidden, ahead of its first showing: the first fn tap then
    // shows it as soon as every later one. Does nothing once it is built.
    void prepareRecordingPill();

    // An Esc key press anywhere: closes the answer window while it is on screen. The key is
    // never swallowed; the caller passes it on.
    void handleEscapeKey();

    std::function<bool()> bluetoothInput;

    OverlayWindowController &overlayController() { return m_overlay; }
    FloatingWindow *overlayWindow() const { return m_overlay.window(); }
    // Each window while it is meant to be on screen, else null.
    FloatingWindow *recordingPill() const { return m_recordingPillShown ? m_recordingPill.get() : nullptr; }
    FloatingWindow *replyPill() const { return m_replyPillShown ? m_replyPill.get() : nullptr; }
    FloatingWindow *answerWindow() const { return m_answerWindowShown ? m_answerWindow.get() : nullptr; }

private:
    void scheduleNext();
    // A change of the status or a flag: one pass now, and the loop again if it rested.
    void wake();
    // Something shows or is asked for, so the loop keeps going.
    bool hasWork() const;
    void configureOverlay(const AppStatus &status);
    void hideOverlay();
    void showAnswerWindow();
    void buildPill(std::unique_ptr<FloatingWindow> &pill, FloatingWindowKind kind, QSize size);
    void showPill(std::unique_ptr<FloatingWindow> &pill, bool &shown, FloatingWindowKind kind, QSize size);
    static void hidePill(FloatingWindow *pill, bool &shown);
    void positionPanel(FloatingWindow &panel);
    void handleNotification(const QString &name);

    AppState &m_appState;
    FloatingWindowFactory &m_factory;
    Clock &m_clock;
    TimerHandle m_timer;
    bool m_running = false;
    bool m_looping = false;

    OverlayWindowController m_overlay;
    std::unique_ptr<FloatingWindow> m_recordingPill;
    std::unique_ptr<FloatingWindow> m_replyPill;
    std::unique_ptr<FloatingWindow> m_answerWindow;

    // What the loop saw at its previous tick.
    AppStatus m_lastStatus;
    bool m_overlayShown = false;
    bool m_answerWindowShown = false;
    bool m_recordingPillShown = false;
    bool m_replyPillShown = false;
    QList<QMetaObject::Connection> m_changeConnections;
};
