/*
 * Converts evdev key codes and their press, release and repeat values into the Mac-style events
 * the key listener works with, and names the key that stands in for fn. One fixed table serves
 * both directions of the code conversion; codes missing from it are shifted up by 0x10000 so that
 * they survive the round trip. Translator carries the modifier state from call to call, so it has
 * to see presses and releases in the order they happened. The caption functions turn the user's
 * setting into a key name and put it into display text.
 */
#include "KeyCodes.h"

#include "Platform/UserDefaults.h"

#include <QHash>
#include <QRegularExpression>

#include <linux/input-event-codes.h>

namespace KeyCodes {

namespace {
// Evdev code to Mac code, one entry per key and no Mac code used twice. Mac code 0 is a real key
// here (KEY_A), so 0 cannot serve as "no key" anywhere.
const QHash<int, int64_t> &macTable()
{
    static const QHash<int, int64_t> table {
        { KEY_A, 0 },
        { KEY_S, 1 },
        { KEY_D, 2 },
        { KEY_F, 3 },
        { KEY_H, 4 },
        { KEY_G, 5 },
        { KEY_Z, 6 },
        { KEY_X, 7 },
        { KEY_C, 8 },
        { KEY_V, 9 },
        { KEY_102ND, 10 },
        { KEY_B, 11 },
        { KEY_Q, 12 },
        { KEY_W, 13 },
        { KEY_E, 14 },
        { KEY_R, 15 },
        { KEY_Y, 16 },
        { KEY_T, 17 },
        { KEY_1, 18 },
        { KEY_2, 19 },
        { KEY_3, 20 },
        { KEY_4, 21 },
        { KEY_6, 22 },
        { KEY_5, 23 },
        { KEY_EQUAL, 24 },
        { KEY_9, 25 },
        { KEY_7, 26 },
        { KEY_MINUS, 27 },
        { KEY_8, 28 },
        { KEY_0, 29 },
        { KEY_RIGHTBRACE, 30 },
        { KEY_O, 31 },
        { KEY_U, 32 },
        { KEY_LEFTBRACE, 33 },
        { KEY_I, 34 },
        { KEY_P, 35 },
        { KEY_ENTER, 36 },
        { KEY_L, 37 },
        { KEY_J, 38 },
        { KEY_APOSTROPHE, 39 },
        { KEY_K, 40 },
        { KEY_SEMICOLON, 41 },
        { KEY_BACKSLASH, 42 },
        { KEY_COMMA, 43 },
        { KEY_SLASH, 44 },
        { KEY_N, 45 },
        { KEY_M, 46 },
        { KEY_DOT, 47 },
        { KEY_TAB, 48 },
        { KEY_SPACE, 49 },
        { KEY_GRAVE, 50 },
        { KEY_BACKSPACE, 51 },
        { KEY_ESC, 53 },
        { KEY_RIGHTMETA, 54 },
        { KEY_LEFTMETA, 55 },
        { KEY_LEFTSHIFT, 56 },
        { KEY_CAPSLOCK, 57 },
        { KEY_LEFTALT, 58 },
        { KEY_LEFTCTRL, 59 },
        { KEY_RIGHTSHIFT, 60 },
        { KEY_RIGHTALT, 61 },
        { KEY_RIGHTCTRL, 62 },
        { KEY_FN, 63 },
        { KEY_F17, 64 },
        { KEY_KPDOT, 65 },
        { KEY_KPASTERISK, 67 },
        { KEY_KPPLUS, 69 },
        { KEY_NUMLOCK, 71 },
        { KEY_KPSLASH, 75 },
        { KEY_KPENTER, 76 },
        { KEY_KPMINUS, 78 },
        { KEY_F18, 79 },
        { KEY_F19, 80 },
        { KEY_KPEQUAL, 81 },
        { KEY_KP0, 82 },
        { KEY_KP1, 83 },
        { KEY_KP2, 84 },
        { KEY_KP3, 85 },
        { KEY_KP4, 86 },
        { KEY_KP5, 87 },
        { KEY_KP6, 88 },
        { KEY_KP7, 89 },
        { KEY_F20, 90 },
        { KEY_KP8, 91 },
        { KEY_KP9, 92 },
        { KEY_F5, 96 },
        { KEY_F6, 97 },
        { KEY_F7, 98 },
        { KEY_F3, 99 },
        { KEY_F8, 100 },
        { KEY_F9, 101 },
        { KEY_F11, 103 },
        { KEY_F13, 105 },
        { KEY_F16, 106 },
        { KEY_F14, 107 },
        { KEY_F10, 109 },
        { KEY_COMPOSE, 110 },
        { KEY_F12, 111 },
        { KEY_F15, 113 },
        { KEY_INSERT, 114 },
        { KEY_HOME, 115 },
        { KEY_PAGEUP, 116 },
        { KEY_DELETE, 117 },
        { KEY_F4, 118 },
        { KEY_END, 119 },
        { KEY_F2, 120 },
        { KEY_PAGEDOWN, 121 },
        { KEY_F1, 122 },
        { KEY_LEFT, 123 },
        { KEY_RIGHT, 124 },
        { KEY_DOWN, 125 },
        { KEY_UP, 126 },
    };
    return table;
}

// The flag that the left and right key of a modifier share. 0 means "no modifier", which
// translate() relies on to let ordinary keys through; Caps Lock gives 0 too, since it is toggled
// there and not held.
uint64_t modifierFlag(int code)
{
    switch (code) {
    case KEY_LEFTSHIFT:
    case KEY_RIGHTSHIFT:
        return shiftFlag;
    case KEY_LEFTCTRL:
    case KEY_RIGHTCTRL:
        return controlFlag;
    case KEY_LEFTALT:
    case KEY_RIGHTALT:
        return optionFlag;
    case KEY_LEFTMETA:
    case KEY_RIGHTMETA:
        return commandFlag;
    case KEY_FN:
        return fnFlag;
    default:
        return 0;
    }
}

struct Name
{
    const char *name;
    int code;
};
} // namespace

int64_t macKeyCode(int evdevCode)
{
    const auto it = macTable().constFind(evdevCode);
    // The offset keeps unmapped keys clear of the table's codes. KEY_MUTE is 113 in evdev, which
    // is the Mac code of F15; shifted it becomes 65536 + 113 = 65649 and cannot be mistaken for
    // it.
    return it == macTable().cend() ? 0x10000 + evdevCode : *it;
}

QList<int> evdevCodes(int64_t code)
{
    QList<int> result;
    for (auto it = macTable().cbegin(); it != macTable().cend(); ++it)
        if (it.value() == code)
            result.append(it.key());
    // Undoes the offset of macKeyCode(): 65649 gives 113 again.
    if (code >= 0x10000)
        result.append(int(code - 0x10000));
    // QHash iterates in no fixed order; sorting gives callers the same list each time.
    std::sort(result.begin(), result.end());
    return result;
}

// The keys that translate() reports as SystemDefined instead of as presses with a key code.
bool isMediaKey(int code)
{
    switch (code) {
    case KEY_MUTE:
    case KEY_VOLUMEDOWN:
    case KEY_VOLUMEUP:
    case KEY_PLAYPAUSE:
    case KEY_PLAYCD:
    case KEY_PAUSECD:
    case KEY_NEXTSONG:
    case KEY_PREVIOUSSONG:
    case KEY_STOPCD:
    case KEY_EJECTCD:
    case KEY_BRIGHTNESSDOWN:
    case KEY_BRIGHTNESSUP:
    case KEY_KBDILLUMTOGGLE:
    case KEY_KBDILLUMDOWN:
    case KEY_KBDILLUMUP:
    case KEY_FASTFORWARD:
    case KEY_REWIND:
        return true;
    default:
        return false;
    }
}

std::optional<int> evdevCodeFromName(const QString &name)
{
    bool isNumber = false;
    const int number = name.trimmed().toInt(&isNumber);
    // Text that parses as a number is judged as a number alone: "194" gives 194, while 0, negative
    // numbers and anything from KEY_MAX up give nothing and are not looked up as names.
    if (isNumber)
        return number > 0 && number < KEY_MAX ? std::optional<int>(number) : std::nullopt;
    static const Name names[] = {
        { "KEY_RIGHTCTRL", KEY_RIGHTCTRL },
        { "KEY_LEFTCTRL", KEY_LEFTCTRL },
        { "KEY_RIGHTALT", KEY_RIGHTALT },
        { "KEY_LEFTALT", KEY_LEFTALT },
        { "KEY_RIGHTMETA", KEY_RIGHTMETA },
        { "KEY_LEFTMETA", KEY_LEFTMETA },
        { "KEY_COMPOSE", KEY_COMPOSE },
        { "KEY_MENU", KEY_MENU },
        { "KEY_CAPSLOCK", KEY_CAPSLOCK },
        { "KEY_SCROLLLOCK", KEY_SCROLLLOCK },
        { "KEY_PAUSE", KEY_PAUSE },
        { "KEY_INSERT", KEY_INSERT },
        { "KEY_F13", KEY_F13 },
        { "KEY_F14", KEY_F14 },
        { "KEY_F15", KEY_F15 },
        { "KEY_F16", KEY_F16 },
        { "KEY_F17", KEY_F17 },
        { "KEY_F18", KEY_F18 },
        { "KEY_F19", KEY_F19 },
        { "KEY_F20", KEY_F20 },
        { "KEY_FN", KEY_FN },
        { "KEY_SYSRQ", KEY_SYSRQ },
    };
    // Case and surrounding blanks do not matter, but the prefix does: " key_f13 " is found, "F13"
    // is not.
    const QString upper = name.trimmed().toUpper();
    for (const auto &entry : names)
        if (upper == QLatin1String(entry.name))
            return entry.code;
    return std::nullopt;
}

Translator::Translator(std::optional<int> fnStandIn)
    : m_fnStandIn(fnStandIn)
{ }

std::optional<KeyEvent> Translator::translate(int code, int value)
{
    if (code == evdevF19 || (m_fnStandIn && code == *m_fnStandIn)) {
        if (value == 0)
            return KeyEvent { KeyEvent::KeyUp, 80, m_flags };
        return KeyEvent { KeyEvent::KeyDown, 80, m_flags };
    }
    // Press and release give the same event, which says neither which key it was nor which way it
    // went. Repeats give none.
    if (isMediaKey(code)) {
        if (value == 2)
            return std::nullopt;
        return KeyEvent { KeyEvent::SystemDefined, 0, m_flags };
    }
    // Only the press counts, and it flips the flag: the first press sets 0x10000, the second
    // clears it. Release and repeat change nothing and give no event.
    if (code == KEY_CAPSLOCK) {
        if (value != 1)
            return std::nullopt;
        m_flags ^= capsLockFlag;
        return KeyEvent { KeyEvent::FlagsChanged, macKeyCode(code), m_flags };
    }
    if (const uint64_t flag = modifierFlag(code)) {
        if (value == 2)
            return std::nullopt;
        // A key is listed once even if its press arrives twice.
        if (value == 1 && !m_heldModifiers.contains(code))
            m_heldModifiers.append(code);
        if (value == 0)
            m_heldModifiers.removeAll(code);
        // The flag stays while the other key of the pair is still held.
        bool held = false;
        for (int other : std::as_const(m_heldModifiers))
            held = held || modifierFlag(other) == flag;
        // Example: both Shift keys are down and the left one is let go. KEY_RIGHTSHIFT is still
        // listed, so 0x20000 stays set; letting go of that one too clears it. The other flags are
        // left as they are, and the event carries the state after the change.
        m_flags = held ? (m_flags | flag) : (m_flags & ~flag);
        return KeyEvent { KeyEvent::FlagsChanged, macKeyCode(code), m_flags };
    }
    return KeyEvent { value == 0 ? KeyEvent::KeyUp : KeyEvent::KeyDown, macKeyCode(code), m_flags };
}

namespace {

// A readable caption for an evdev key name ("KEY_RIGHTCTRL" -> "Right Ctrl").
QString keyCaption(const QString &setting)
{
    static const QHash<QString, QString> known {
        { QStringLiteral("RIGHTCTRL"), QStringLiteral("Right Ctrl") },
        { QStringLiteral("LEFTCTRL"), QStringLiteral("Left Ctrl") },
        { QStringLiteral("RIGHTALT"), QStringLiteral("Right Alt") },
        { QStringLiteral("LEFTALT"), QStringLiteral("Left Alt") },
        { QStringLiteral("RIGHTMETA"), QStringLiteral("Right Super") },
        { QStringLiteral("LEFTMETA"), QStringLiteral("Super") },
        { QStringLiteral("RIGHTSHIFT"), QStringLiteral("Right Shift") },
        { QStringLiteral("COMPOSE"), QStringLiteral("Menu") },
        { QStringLiteral("CAPSLOCK"), QStringLiteral("Caps Lock") },
        { QStringLiteral("SCROLLLOCK"), QStringLiteral("Scroll Lock") },
        { QStringLiteral("PAUSE"), QStringLiteral("Pause") },
        { QStringLiteral("INSERT"), QStringLiteral("Insert") },
    };
    const QString name = setting.trimmed();
    bool isNumber = false;
    const int number = name.toInt(&isNumber);
    // A number stays a number even where the key has a name: "97" shows as "Key 97", although
    // KEY_RIGHTCTRL has that code.
    if (isNumber)
        return QStringLiteral("Key %1").arg(number);
    QString bare = name.toUpper();
    if (bare.startsWith(QLatin1String("KEY_")))
        bare = bare.mid(4);
    // Names without an entry show as they are, less the prefix: KEY_F13 becomes "F13", while
    // KEY_COMPOSE becomes "Menu".
    return known.value(bare, bare);
}

} // namespace

QString fnKeyCaption(const UserDefaults &defaults)
{
    const auto setting = defaults.string(FnStandInKey);
    // A setting that names no key counts as unset. KeyEventSources::createBest() ignores it by the
    // same test, so the caption never names a key that does not act as fn.
    if (!setting || !evdevCodeFromName(*setting))
        return QStringLiteral("fn");
    return keyCaption(*setting);
}

QString withFnKeyNamed(QString text, const QString &caption)
{
    if (caption == QLatin1String("fn"))
        return text;
    // Matches the whole word in lower case only: "Hold fn" becomes "Hold Right Ctrl", while "Fn"
    // and words that merely contain the letters stay. Static, so the pattern is compiled once.
    static const QRegularExpression fnWord(QStringLiteral("\\bfn\\b"));
    return text.replace(fnWord, caption);
}

} // namespace KeyCodes
