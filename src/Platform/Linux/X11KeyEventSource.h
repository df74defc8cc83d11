#pragma once

#include "Platform/KeyCodes.h"
#include "Platform/KeyEventSource.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>

#include <xcb/xcb.h>

#include <bitset>
#include <deque>
#include <memory>
#include <optional>

class QSocketNotifier;

// Watches the X11 keyboard through XInput2 raw key events on the root window (every key, in
// every application). X11 cannot keep a key from an application once it was seen, so the keys
// the listener would swallow are grabbed beforehand: F19 (and the stand-in fn key) always, the
// combination keys while fn is held, Return and Space while a recording waits. A grabbed key
// still arrives here as a raw event. Grabs match exact modifier states, so each key is grabbed
// with Shift and with the stand-in's own modifier (a Ctrl or Alt key as fn) as well.
//
// Key events never wait for the X server: a change of grabs is sent as it is, followed by a
// request whose answer tells that the server has handled it, and the results (a key another
// program holds already) are read when that answer comes in with the next events.
class X11KeyEventSource : public QObject, public KeyEventSource
{
    Q_OBJECT
public:
    // displayName empty: $DISPLAY.
    explicit X11KeyEventSource(std::optional<int> fnStandIn = std::nullopt, QString displayName = {});
    ~X11KeyEventSource() override;

    QString name() const override { return QStringLiteral("X11"); }
    bool start(Handler handler) override;
    void stop() override;
    bool isRunning() const override { return m_connection != nullptr; }
    void setSwallowableKeys(const QSet<int64_t> &keyCodes) override;

    // X key codes whose grabs the X server has handled (tests).
    QSet<int> grabbedKeyCodes() const;

private:
    using KeySet = std::bitset<256>;

    // One change of grabs on its way to the server.
    struct GrabChange
    {
        struct Grab
        {
            int keycode;
            unsigned int sequence;
        };
        QList<Grab> grabs;
        unsigned int fence = 0; // a request answered only after every grab above
        KeySet keys;            // the key codes grabbed once the change is done
    };

    void readEvents();
    void handle(const xcb_generic_event_t *event);
    void deliver(int keycode, bool press, bool repeat, uint32_t time);
    void changeGrabs(const KeySet &keys);
    // Takes the changes the server has answered; never waits.
    void collectGrabResults();
    void finishChange(const GrabChange &change);
    const QList<int> &x11KeyCodes(int64_t macKeyCode);

    struct Seen
    {
        int keycode;
        bool press;
        uint32_t time;
        bool operator==(const Seen &) const = default;
    };
    QList<Seen> m_recent;

    std::optional<int> m_fnStandIn;
    QString m_displayName;
    Handler m_handler;
    xcb_connection_t *m_connection = nullptr;
    uint32_t m_root = 0;
    uint8_t m_xiOpcode = 0;
    QList<uint16_t> m_grabModifiers; // modifier states each grabbed key is grabbed with
    std::unique_ptr<QSocketNotifier> m_notifier;
    KeyCodes::Translator m_translator;
    QHash<int64_t, QList<int>> m_x11KeyCodes;
    KeySet m_requested; // asked of the server
    KeySet m_grabbed;   // handled by the server
    std::deque<GrabChange> m_changes;
    bool m_reading = false;
    bool m_flushDue = false; // requests written while reading go out once the events are read
};
