/*
 * Turns raw key events into recording commands through a small state machine: an fn tap starts a
 * recording, fn with shift or a combination key picks another action, and a confirm key or a
 * further fn press confirms. handleEvent routes each event, answers whether the applications may
 * see it (true passes it on) and leaves the callbacks to run once routing is over. Held keys are
 * tracked apart from the recording and waiting flags, which the owner can also set. While an event
 * is routed, the set of keys to swallow is left alone and brought up to date once at the end.
 */
#include "KeyListener.h"

#include "Utils/Log.h"

#include <QPointer>
#include <QTimerEvent>

namespace {
const Logger logKeys(u"KeyListener");

bool isComboKey(int64_t code)
{
    return code == KeyListener::keyR || code == KeyListener::keyT || code == KeyListener::keyQ
        || code == KeyListener::keyI;
}

bool isConfirmKey(int64_t code)
{
    return code == KeyListener::keyReturn || code == KeyListener::keySpace;
}

// The keys the source is asked to keep from the applications, built once: fn always, the
// combination keys and the confirm keys as the state asks.
const QSet<int64_t> &swallowableKeys(bool combinations, bool confirm)
{
    static const QSet<int64_t> sets[4] = {
        { KeyListener::mappedFnKeyCode },
        { KeyListener::mappedFnKeyCode, KeyListener::keyR, KeyListener::keyT, KeyListener::keyQ,
            KeyListener::keyI },
        { KeyListener::mappedFnKeyCode, KeyListener::keyReturn, KeyListener::keySpace },
        { KeyListener::mappedFnKeyCode, KeyListener::keyR, KeyListener::keyT, KeyListener::keyQ,
            KeyListener::keyI, KeyListener::keyReturn, KeyListener::keySpace },
    };
    // The combination keys add 1 to the index and the confirm keys 2: while only a confirmation is
    // awaited the index is 2, giving fn, Return and Space.
    return sets[(combinations ? 1 : 0) | (confirm ? 2 : 0)];
}
} // namespace

KeyListener::KeyListener(KeyEventSource &source, Clock &clock, QObject *parent)
    : QObject(parent)
    , m_source(source)
    , m_clock(clock)
{ }

KeyListener::~KeyListener()
{
    if (m_started)
        m_source.stop();
    m_pendingFnHoldHint.cancel();
}

// Delivered in the order posted once the source has finished the batch of events that posted
// them, or else from the event loop; a listener destroyed before then drops them. The callback
// is read when it runs, the argument was captured when it was posted.
void KeyListener::post(Callback callback)
{
    m_callbacks.append(callback);
    // Routing an event of a source that ends its batches: the end of this one delivers.
    if (m_routing && m_sourceEndsBatches)
        return;
    if (!m_delivery.isActive())
        m_delivery.start(0, this);
}

void KeyListener::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_delivery.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    deliverCallbacks();
}

void KeyListener::deliverCallbacks()
{
    m_delivery.stop();
    // What the callbacks post in turn (the controller resetting the listener) comes in the next
    // round, as it would after a queued call.
    QList<Callback> callbacks;
    callbacks.swap(m_callbacks);
    // A callback may destroy the listener, so the list is local and the pointer is checked before
    // each one.
    QPointer<KeyListener> self(this);
    for (const Callback &callback : callbacks) {
        if (!self)
            return;
        switch (callback.kind) {
        case Callback::Start:
            if (onPersistentRecordingStart)
                onPersistentRecordingStart(callback.mode);
            break;
        case Callback::Confirm:
            if (onPersistentRecordingConfirm)
                onPersistentRecordingConfirm();
            break;
        case Callback::Cancel:
            if (onCancel)
                onCancel();
            break;
        case Callback::AutoReply:
            if (onAutoReply)
                onAutoReply();
            break;
        case Callback::InstructionReply:
            if (onInstructionReply)
                onInstructionReply();
            break;
        case Callback::HoldHint:
            if (onFnHoldHintChanged)
                onFnHoldHintChanged(callback.show);
            break;
        }
    }
    // Swapped back only while nothing new was posted, since the swap would otherwise throw those
    // callbacks away with the local list.
    if (self && m_callbacks.isEmpty()) {
        callbacks.clear(); // keeps its room for the next ones
        m_callbacks.swap(callbacks);
    }
}

void KeyListener::start()
{
    if (m_started)
        return;
    QPointer<KeyListener> self(this);
    // Until the source first reports the end of a batch it is taken for one that never does, and
    // callbacks go by the timer.
    m_sourceEndsBatches = false;
    m_source.setBatchDoneHandler([self] {
        if (!self)
            return;
        self->m_sourceEndsBatches = true;
        if (!self->m_callbacks.isEmpty())
            self->deliverCallbacks();
    });
    const bool ok
        = m_source.start([self](const KeyEvent &event) { return self ? self->handleEvent(event) : true; });
    if (!ok) {
        logKeys(QStringLiteral("Failed to create event tap. Check Accessibility permissions."));
        return;
    }
    m_started = true;
    // -1 equals no combination of swallow flags, so the first update always reaches the source; it
    // needs m_started set first.
    m_swallowing = -1;
    updateSwallowableKeys();
    logKeys(QStringLiteral("Event tap started"));
}

void KeyListener::stop()
{
    resetRecordingInteractionState();
    if (m_started)
        m_source.stop();
    m_started = false;
}

void KeyListener::setIsRecording(bool value)
{
    if (m_isRecording == value)
        return;
    m_isRecording = value;
    updateSwallowableKeys();
    Q_EMIT isRecordingChanged();
}

void KeyListener::setIsWaitingForConfirm(bool value)
{
    if (m_isWaitingForConfirm == value)
        return;
    m_isWaitingForConfirm = value;
    updateSwallowableKeys();
    Q_EMIT isWaitingForConfirmChanged();
}

bool KeyListener::handleEvent(const KeyEvent &event)
{
    bool pass = true;
    // Holds back the key set and, for a source with batches, the delivery timer: a start changes
    // two flags in a row, and the source should hear only of the final state.
    m_routing = true;
    switch (event.type) {
    case KeyEvent::DisabledByTimeout:
    case KeyEvent::DisabledByUserInput:
        m_routing = false;
        if (m_started)
            m_source.reenable();
        return true;
    case KeyEvent::KeyDown:
        pass = handleKeyDown(event.keyCode);
        break;
    case KeyEvent::KeyUp:
        pass = handleKeyUp(event.keyCode);
        break;
    case KeyEvent::FlagsChanged: {
        // Compared afterwards, because only a change of fn, or of shift while fn is down, belongs
        // to the listener; other modifier events fall to lastRule.
        const bool wasFn = m_fnPressed;
        const bool wasShift = m_shiftPressed;
        handleFlagsChanged(event.flags);
        if (m_fnPressed != wasFn)
            pass = false;
        else if (m_shiftPressed != wasShift && m_fnPressed)
            pass = false;
        else
            pass = lastRule(event.keyCode);
        break;
    }
    case KeyEvent::SystemDefined:
        // A system event soon after an fn change is swallowed even when fn is already up again.
        // Before the first fn change there is no time to compare and the other tests decide.
        if (m_lastFnEventAt && m_clock.monotonicMs() - *m_lastFnEventAt < fnEventWindowMs)
            pass = false;
        else if (event.keyCode == keyFn || (event.flags & secondaryFnFlag))
            pass = false;
        else if (m_fnPressed || m_isWaitingForConfirm)
            pass = false;
        else
            pass = lastRule(event.keyCode);
        break;
    default:
        pass = lastRule(event.keyCode);
        break;
    }
    m_routing = false;
    updateSwallowableKeys();
    return pass;
}

bool KeyListener::lastRule(int64_t keyCode) const
{
    if (m_fnPressed && isComboKey(keyCode))
        return false;
    if (m_isWaitingForConfirm && isConfirmKey(keyCode))
        return false;
    return true;
}

bool KeyListener::handleKeyDown(int64_t keyCode)
{
    if (keyCode == mappedFnKeyCode) {
        if (m_fnPressed)
            return false; // auto-repeat
        m_mappedFnPressed = true;
        m_fnPressed = true;
        m_lastFnEventAt = m_clock.monotonicMs();
        if (m_shiftPressed)
            triggerFnShift();
        else
            handleFnPressed();
        return false;
    }
    if (m_fnPressed && !m_fnComboFired && !m_isWaitingForConfirm && !m_isRecording && isComboKey(keyCode)) {
        runCombination(keyCode);
        return false;
    }
    if (m_isWaitingForConfirm && isConfirmKey(keyCode)) {
        post({ Callback::Confirm });
        return false;
    }
    // Escape works in every state and still reaches the application. The reset comes first, so the
    // hint is hidden before the cancel callback runs.
    if (keyCode == keyEscape) {
        resetRecordingInteractionState();
        post({ Callback::Cancel });
    }
    return true;
}

bool KeyListener::handleKeyUp(int64_t keyCode)
{
    if (keyCode != mappedFnKeyCode)
        return true;
    if (m_fnPressed) {
        m_mappedFnPressed = false;
        m_fnPressed = false;
        m_lastFnEventAt = m_clock.monotonicMs();
        handleFnReleased();
    }
    return false;
}

void KeyListener::handleFlagsChanged(uint64_t flags)
{
    // Modifier events may come without the fn flag while the mapped key is held, so its own state
    // fills in. Mapped fn down, then shift: the flags hold shift alone, newFn stays true, and the
    // new shift starts a translation instead of looking like an fn release.
    const bool newFn = (flags & secondaryFnFlag) ? true : m_mappedFnPressed;
    const bool newShift = (flags & shiftFlag) != 0;
    const bool oldFn = m_fnPressed;
    const bool oldShift = m_shiftPressed;
    m_fnPressed = newFn;
    m_shiftPressed = newShift;

    // One event brings at most one action: if fn and shift arrive together, the press handles both
    // and the shift test below is not reached.
    if (newFn && !oldFn) {
        m_lastFnEventAt = m_clock.monotonicMs();
        if (newShift)
            triggerFnShift();
        else
            handleFnPressed();
        return;
    }
    if (!newFn && oldFn) {
        m_lastFnEventAt = m_clock.monotonicMs();
        handleFnReleased();
        return;
    }
    if (newShift && !oldShift && m_fnPressed)
        triggerFnShift();
}

void KeyListener::handleFnPressed()
{
    if (m_isWaitingForConfirm) {
        // Otherwise letting go of this same press could start a new recording once the owner has
        // ended the current one.
        m_fnReleaseShouldStartTranscribe = false;
        post({ Callback::Confirm });
        return;
    }
    if (!m_isRecording) {
        m_fnComboFired = false;
        // A plain tap starts only at the release, since a shift or combination key may still
        // follow; either one clears this flag.
        m_fnReleaseShouldStartTranscribe = true;
        m_firstBufferArrived = false;
        scheduleFnHoldHint();
    }
}

void KeyListener::handleFnReleased()
{
    hideFnHoldHint();
    if (m_fnReleaseShouldStartTranscribe && !m_fnComboFired && !m_isRecording && !m_isWaitingForConfirm) {
        m_fnReleaseShouldStartTranscribe = false;
        m_firstBufferArrived = false;
        startPersistentRecording(RecordingMode::transcribe);
        return;
    }
    m_fnComboFired = false;
    m_fnReleaseShouldStartTranscribe = false;
}

void KeyListener::triggerFnShift()
{
    hideFnHoldHint();
    if (!m_isWaitingForConfirm && !m_fnComboFired && !m_isRecording) {
        // Marks this hold of fn as used up, so that neither another combination nor the release
        // starts something more.
        m_fnComboFired = true;
        m_fnReleaseShouldStartTranscribe = false;
        startPersistentRecording(RecordingMode::translate);
    }
}

void KeyListener::runCombination(int64_t keyCode)
{
    hideFnHoldHint();
    m_fnComboFired = true;
    m_fnReleaseShouldStartTranscribe = false;
    if (keyCode == keyQ) {
        startPersistentRecording(RecordingMode::qa);
    } else if (keyCode == keyT) {
        startPersistentRecording(RecordingMode::translate);
    } else if (keyCode == keyR) {
        post({ Callback::AutoReply });
    } else if (keyCode == keyI) {
        post({ Callback::InstructionReply });
    }
}

void KeyListener::startPersistentRecording(RecordingMode mode)
{
    if (m_isRecording)
        return;
    // Both flags change before the start callback runs, so a Return or fn press right after the
    // start already counts as a confirmation.
    setIsRecording(true);
    setIsWaitingForConfirm(true);
    m_currentMode = mode;
    post({ Callback::Start, mode });
}

void KeyListener::scheduleFnHoldHint()
{
    hideFnHoldHint();
    m_pendingFnHoldHint = m_clock.schedule(fnHoldHintDelayMs, this, [this] {
        m_pendingFnHoldHint = TimerHandle();
        // The owner may have changed the flags without cancelling the timer, so the state is
        // tested again at the moment of showing.
        if (m_fnPressed && !m_fnComboFired && !m_isRecording && !m_isWaitingForConfirm) {
            post({ Callback::HoldHint, RecordingMode::transcribe, true });
        }
    });
}

// Posts the hide even when no hint was shown, so the receiver has to accept repeated false values.
void KeyListener::hideFnHoldHint()
{
    m_pendingFnHoldHint.cancel();
    m_pendingFnHoldHint = TimerHandle();
    post({ Callback::HoldHint, RecordingMode::transcribe, false });
}

// The record of which keys are held stays. After a reset with fn still down, its release starts
// nothing, but a combination key can fire again.
void KeyListener::resetRecordingInteractionState()
{
    hideFnHoldHint();
    m_fnComboFired = false;
    m_fnReleaseShouldStartTranscribe = false;
    m_firstBufferArrived = false;
    setIsRecording(false);
    setIsWaitingForConfirm(false);
}

void KeyListener::markRecordingActuallyStarted()
{
    QPointer<KeyListener> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self)
                self->m_firstBufferArrived = true;
        },
        Qt::QueuedConnection);
}

void KeyListener::updateSwallowableKeys()
{
    if (!m_started || m_routing)
        return;
    // Only while a key-down would form a combination: after fn+Q the T is the application's.
    const bool combinations = m_fnPressed && !m_fnComboFired && !m_isWaitingForConfirm && !m_isRecording;
    // For a press of fn followed by Q this goes from the combination flag to the confirm flag,
    // because the start sets both recording and waiting.
    const int swallowing
        = (combinations ? SwallowCombinations : 0) | (m_isWaitingForConfirm ? SwallowConfirm : 0);
    // Most events change nothing here; the source hears only of changes.
    if (swallowing == m_swallowing)
        return;
    m_swallowing = swallowing;
    m_source.setSwallowableKeys(swallowableKeys(combinations, m_isWaitingForConfirm));
}
