#pragma once

#include "Platform/KeyCodes.h"
#include "Platform/KeyEventSource.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>

#include <memory>
#include <optional>

struct xcb_connection_t;
class QSocketNotifier;

// Watches the X11 keyboard through XInput2 raw key events on the root window (every key, in
// every application). X11 cannot keep a key from an application once it was seen, so the keys
// the listener would swallow are grabbed beforehand: F19 (and the stand-in fn key) always, the
// combination keys while fn is held, Return and Space while a recording waits. A grabbed key
// still arrives here as a raw event. Grabs match exact modifier states, so each key is grabbed
// with Shift and with the stand-in's own modifier (a Ctrl or Alt key as fn) as well.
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

    // X key codes grabbed now (tests).
    QSet<int> grabbedKeyCodes() const { return m_grabbed; }

private:
    void readEvents();
    void deliver(int keycode, bool press, bool repeat, uint32_t time);

    struct Seen
    {
        int keycode;
        bool press;
        uint32_t time;
        bool operator==(const Seen &) const = default;
    };
    QList<Seen> m_recent;
    // Modifier states each grabbed key is grabbed with.
    QList<uint16_t> grabModifiers() const;

    std::optional<int> m_fnStandIn;
    QString m_displayName;
    Handler m_handler;
    xcb_connection_t *m_connection = nullptr;
    uint32_t m_root = 0;
    uint8_t m_xiOpcode = 0;
    uint16_t m_standInModifier = 0; // the modifier bit the stand-in key sets, if it is a modifier
    std::unique_ptr<QSocketNotifier> m_notifier;
    KeyCodes::Translator m_translator;
    QSet<int> m_grabbed;
};
