#pragma once

#include "Core/RecordingMode.h"
#include "Platform/Clock.h"
#include "Platform/KeyEventSource.h"

#include <QBasicTimer>
#include <QList>
#include <QObject>

#include <functional>
#include <optional>

// Turns fn-key gestures seen system-wide into the dictation controller's six callbacks.
// Callbacks are always posted to the main thread, in order, after the key event that caused
// them has been decided; a listener destroyed in between drops them.
class KeyListener : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isRecording READ isRecording WRITE setIsRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(bool isWaitingForConfirm READ isWaitingForConfirm WRITE setIsWaitingForConfirm NOTIFY
            isWaitingForConfirmChanged)

public:
    // Event routing numbers (Mac-style key codes and flags, as the key sources deliver them).
    static constexpr int64_t mappedFnKeyCode = 80; // F19
    static constexpr int64_t keyR = 15;
    static constexpr int64_t keyT = 17;
    static constexpr int64_t keyQ = 12;
    static constexpr int64_t keyI = 34;
    static constexpr int64_t keyReturn = 36;
    static constexpr int64_t keySpace = 49;
    static constexpr int64_t keyEscape = 53;
    static constexpr int64_t keyFn = 63;
    static constexpr uint64_t secondaryFnFlag = 0x800000;
    static constexpr uint64_t shiftFlag = 0x20000;
    static constexpr qint64 fnEventWindowMs = 450;
    static constexpr qint64 fnHoldHintDelayMs = 500;

    explicit KeyListener(KeyEventSource &source, Clock &clock = Clock::system(), QObject *parent = nullptr);
    ~KeyListener() override;

    void start();
    void stop();
    bool isStarted() const { return m_started; }

    bool isRecording() const { return m_isRecording; }
    void setIsRecording(bool value);
    bool isWaitingForConfirm() const { return m_isWaitingForConfirm; }
    void setIsWaitingForConfirm(bool value);
    RecordingMode currentMode() const { return m_currentMode; }

    // Called by the controller when audio of the current recording flows; any thread.
    void markRecordingActuallyStarted();
    // Esc, stop(), and the controller's cancel: drops the gesture and the recording flags; a
    // held fn stays held.
    void resetRecordingInteractionState();

    std::function<void(RecordingMode)> onPersistentRecordingStart;
    std::function<void()> onPersistentRecordingConfirm;
    std::function<void()> onCancel;
    std::function<void()> onAutoReply;
    std::function<void()> onInstructionReply;
    std::function<void(bool)> onFnHoldHintChanged;

    // Routing of one event; true passes it on, false swallows it. Exposed for the benchmark
    // and tests; the key source calls it.
    bool handleEvent(const KeyEvent &event);

    // State the tests read.
    bool fnPressed() const { return m_fnPressed; }
    bool firstBufferArrived() const { return m_firstBufferArrived; }
    bool hasPendingHoldHint() const { return m_pendingFnHoldHint.isActive(); }
    std::optional<qint64> lastFnEventAt() const { return m_lastFnEventAt; }

Q_SIGNALS:
    void isRecordingChanged();
    void isWaitingForConfirmChanged();

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    // A callback waiting to be delivered, with the argument it was posted with.
    struct Callback
    {
        enum Kind : uint8_t { Start, Confirm, Cancel, AutoReply, InstructionReply, HoldHint };
        Kind kind;
        RecordingMode mode = RecordingMode::transcribe;
        bool show = false;
    };

    bool handleKeyDown(int64_t keyCode);
    bool handleKeyUp(int64_t keyCode);
    void handleFlagsChanged(uint64_t flags);
    bool lastRule(int64_t keyCode) const;

    void handleFnPressed();
    void handleFnReleased();
    void triggerFnShift();
    void runCombination(int64_t keyCode);
    void startPersistentRecording(RecordingMode mode);
    void scheduleFnHoldHint();
    void hideFnHoldHint();
    void updateSwallowableKeys();

    void post(Callback callback);
    void deliverCallbacks();

    KeyEventSource &m_source;
    Clock &m_clock;
    bool m_started = false;
    // What the source was last told to keep from the applications besides fn (-1: nothing yet).
    enum { SwallowCombinations = 1, SwallowConfirm = 2 };
    int m_swallowing = -1;
    bool m_routing = false; // inside handleEvent(): the source hears of the keys once, at its end
    // Callbacks posted and not yet delivered: the source delivers them at the end of the batch
    // of events that posted them, or else a zero timer once control is back in the event loop
    // (no wake-up of the loop per callback).
    QList<Callback> m_callbacks;
    QBasicTimer m_delivery;
    bool m_sourceEndsBatches = false; // the source has called the end of a batch: it always does

    bool m_isRecording = false;
    RecordingMode m_currentMode = RecordingMode::transcribe;
    bool m_fnPressed = false;
    bool m_mappedFnPressed = false;
    bool m_shiftPressed = false;
    bool m_isWaitingForConfirm = false;
    bool m_fnComboFired = false;
    bool m_fnReleaseShouldStartTranscribe = false;
    TimerHandle m_pendingFnHoldHint;
    std::optional<qint64> m_lastFnEventAt;
    bool m_firstBufferArrived = false;
};
