#pragma once

#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>

// One keyboard event in the form the key listener reasons about: the event type, the
// Mac-style virtual key code and the modifier flags (see KeyCodes.h for the numbers).
struct KeyEvent
{
    enum Type : uint32_t {
        KeyDown = 10,
        KeyUp = 11,
        FlagsChanged = 12,
        SystemDefined = 14, // media keys: volume, brightness, playback
        DisabledByTimeout = 0xFFFFFFFE,
        DisabledByUserInput = 0xFFFFFFFF,
    };
    uint32_t type = KeyDown;
    int64_t keyCode = 0;
    uint64_t flags = 0;

    bool operator==(const KeyEvent &) const = default;
};

// A system-wide keyboard feed. The handler runs on the thread that started the source and
// returns true to pass the event on to the focused application, false to swallow it.
//
// Sources that can only keep a key from the applications by grabbing it beforehand (X11) use
// setSwallowableKeys(): the listener names, after every change of its state, the key codes it
// would swallow if they came now.
class KeyEventSource
{
public:
    using Handler = std::function<bool(const KeyEvent &)>;

    virtual ~KeyEventSource() = default;

    virtual QString name() const = 0;
    // False when the source cannot watch the keyboard (no display, no access).
    virtual bool start(Handler handler) = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // Turns the feed back on after the system turned it off.
    virtual void reenable() { }
    virtual void setSwallowableKeys(const QSet<int64_t> &keyCodes) { Q_UNUSED(keyCodes) }
    // Sources that read events in batches call this after each batch that reached the handler,
    // from their own loop and never inside the handler: what the events left to do afterwards
    // can run at once instead of in another round of the event loop. Others never call it.
    virtual void setBatchDoneHandler(std::function<void()> batchDone) { Q_UNUSED(batchDone) }
};
