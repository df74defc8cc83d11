#pragma once

#include "Platform/KeyEventSource.h"

#include <QList>
#include <QString>

#include <optional>

class UserDefaults;

// Linux key codes (evdev numbering; X11 key codes are these plus 8) in the Mac-style form the
// key listener reasons about: virtual key codes, modifier flags, and media keys as
// "system-defined" events.
namespace KeyCodes {

constexpr int evdevFn = 0x1d0; // KEY_FN
constexpr int evdevF19 = 189; // KEY_F19; keymaps give it no keysym, so it is found by number
constexpr int x11Offset = 8;

constexpr uint64_t capsLockFlag = 0x10000;
constexpr uint64_t shiftFlag = 0x20000;
constexpr uint64_t controlFlag = 0x40000;
constexpr uint64_t optionFlag = 0x80000;
constexpr uint64_t commandFlag = 0x100000;
constexpr uint64_t fnFlag = 0x800000;

// The Mac-style code of a Linux key; keys with no Mac counterpart get codes above 0xFFFF so
// they can never be taken for a key the listener reacts to.
int64_t macKeyCode(int evdevCode);
// The Linux keys that give a Mac-style code (several for the modifiers' left and right).
QList<int> evdevCodes(int64_t macKeyCode);
bool isMediaKey(int evdevCode);

// An evdev key code from a name such as "KEY_RIGHTCTRL" or a decimal number; nothing when
// the text names no key.
std::optional<int> evdevCodeFromName(const QString &name);

// The user-defaults key naming a stand-in for fn on keyboards that hide it ("KEY_RIGHTCTRL",
// "KEY_COMPOSE" or an evdev key number).
inline const QString FnStandInKey = QStringLiteral("linuxFnKey");

// What the key that acts as fn is called on screen: "fn", or the stand-in key that the user set
// ("Right Ctrl", "Menu", "F13", "Key 194"). Every view that names fn shows this.
QString fnKeyCaption(const UserDefaults &defaults);
// `text` with every word "fn" in it naming `caption` instead.
QString withFnKeyNamed(QString text, const QString &caption);

// Turns the stream of key presses (value 1), releases (0) and repeats (2) into key events,
// keeping the modifier state. The fn key is KEY_FN; F19 and the user's stand-in key act as
// the remapped fn key (code 80).
class Translator
{
public:
    explicit Translator(std::optional<int> fnStandIn = std::nullopt);

    std::optional<KeyEvent> translate(int evdevCode, int value);
    uint64_t flags() const { return m_flags; }

private:
    std::optional<int> m_fnStandIn;
    uint64_t m_flags = 0;
    QList<int> m_heldModifiers;
};

} // namespace KeyCodes
