/*
 * Types copy and paste shortcuts as synthetic key events on the shared X connection. The public
 * methods differ only in keysym, fallback key code and Shift; sendControlChord() does the work: it
 * checks the connection and the extension, lets go of held modifiers, looks up key codes in the
 * current keymap, then sends the chord. Each call blocks on several round trips to the server.
 */
#include "X11InputInjector.h"

#include "X11Connection.h"

#include <xcb/xcb.h>
#include <xcb/xproto.h>
#include <xcb/xtest.h>

#include <cstdlib>

namespace {
constexpr uint32_t XK_Control_L = 0xffe3;
constexpr uint32_t XK_Shift_L = 0xffe1;
constexpr uint32_t XK_v = 0x0076;
constexpr uint32_t XK_c = 0x0063;

// The key code that carries the keysym in the current keymap, or the fallback.
int keycodeFor(xcb_connection_t *c, uint32_t keysym, int fallback)
{
    const xcb_setup_t *setup = xcb_get_setup(c);
    const int first = setup->min_keycode;
    const int count = setup->max_keycode - first + 1;
    auto *reply = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, xcb_keycode_t(first), uint8_t(count)), nullptr);
    int found = fallback;
    if (reply) {
        const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(reply);
        const int per = reply->keysyms_per_keycode;
        // Each key code has `per` keysyms in a row, and only the first two (plain and shifted)
        // count. With min_keycode 8, a match in row k = 47 gives key code 55.
        for (int k = 0; k < count && found == fallback; ++k)
            for (int i = 0; i < per && i < 2; ++i)
                if (syms[k * per + i] == keysym) {
                    found = first + k;
                    break;
                }
    }
    std::free(reply);
    return found;
}

bool fake(xcb_connection_t *c, uint8_t type, int keycode, QString *error)
{
    xcb_void_cookie_t cookie
        = xcb_test_fake_input_checked(c, type, uint8_t(keycode), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // The check waits for the server, so a refused event is known before the next one is sent.
    if (xcb_generic_error_t *e = xcb_request_check(c, cookie)) {
        if (error)
            *error = QStringLiteral("X error %1 on synthetic key %2").arg(e->error_code).arg(keycode);
        std::free(e);
        return false;
    }
    return true;
}
} // namespace

X11InputInjector::X11InputInjector(X11Connection &connection)
    : m_x(connection)
{ }

bool X11InputInjector::sendPaste(QString *error)
{
    return sendControlChord(XK_v, 55, false, error);
}

bool X11InputInjector::sendTerminalPaste(QString *error)
{
    return sendControlChord(XK_v, 55, true, error);
}

bool X11InputInjector::sendCopy(QString *error)
{
    return sendControlChord(XK_c, 54, false, error);
}

bool X11InputInjector::sendControlChord(uint32_t keysym, int fallbackKeycode, bool withShift, QString *error)
{
    xcb_connection_t *c = m_x.get();
    if (!c) {
        if (error)
            *error = QStringLiteral("no connection to the X server");
        return false;
    }
    // xcb caches this reply and owns it, so it is not freed here.
    const xcb_query_extension_reply_t *xtest = xcb_get_extension_data(c, &xcb_test_id);
    if (!xtest || !xtest->present) {
        if (error)
            *error = QStringLiteral("the X server has no XTEST extension");
        return false;
    }
    // Release every modifier key that is down now.
    auto *keymap = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    auto *modmap = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    if (keymap && modmap) {
        const xcb_keycode_t *mods = xcb_get_modifier_mapping_keycodes(modmap);
        const int total = xcb_get_modifier_mapping_keycodes_length(modmap);
        for (int i = 0; i < total; ++i) {
            const int k = mods[i];
            // Zero entries are unused slots in the modifier map. The keymap holds one bit per key
            // code: 50 is bit 2 of byte 6.
            if (k && (keymap->keys[k / 8] & (1 << (k % 8))))
                fake(c, XCB_KEY_RELEASE, k, nullptr);
        }
    }
    std::free(keymap);
    std::free(modmap);

    const int control = keycodeFor(c, XK_Control_L, 37);
    const int shift = keycodeFor(c, XK_Shift_L, 50);
    const int key = keycodeFor(c, keysym, fallbackKeycode);
    // The && chain stops at the first event refused, leaving its message in error.
    bool ok = fake(c, XCB_KEY_PRESS, control, error) && (!withShift || fake(c, XCB_KEY_PRESS, shift, error))
        && fake(c, XCB_KEY_PRESS, key, error) && fake(c, XCB_KEY_RELEASE, key, error);
    // The modifiers are released even after a failed press, or they would stay down for the user.
    // Once ok is false these calls get nullptr, which keeps the first message.
    if (withShift)
        ok = fake(c, XCB_KEY_RELEASE, shift, ok ? error : nullptr) && ok;
    ok = fake(c, XCB_KEY_RELEASE, control, ok ? error : nullptr) && ok;
    xcb_flush(c);
    return ok;
}
