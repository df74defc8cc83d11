#include "X11KeyEventSource.h"

#include "Utils/Log.h"

#include <QSocketNotifier>

#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xproto.h>

#include <cstdlib>

namespace {
const Logger logKeys(u"KeyListener");

// Lock modifiers that must not defeat a grab: none, Caps Lock, Num Lock (Mod2), both.
constexpr uint16_t lockVariants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                     XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
} // namespace

X11KeyEventSource::X11KeyEventSource(std::optional<int> fnStandIn, QString displayName)
    : m_fnStandIn(fnStandIn)
    , m_displayName(std::move(displayName))
    , m_translator(fnStandIn)
{
}

X11KeyEventSource::~X11KeyEventSource()
{
    stop();
}

bool X11KeyEventSource::start(Handler handler)
{
    if (m_connection)
        return true;
    const QByteArray display = m_displayName.toLocal8Bit();
    xcb_connection_t *connection = xcb_connect(display.isEmpty() ? nullptr : display.constData(), nullptr);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection)
            xcb_disconnect(connection);
        return false;
    }
    const xcb_query_extension_reply_t *xi = xcb_get_extension_data(connection, &xcb_input_id);
    if (!xi || !xi->present) {
        xcb_disconnect(connection);
        return false;
    }
    auto *version = xcb_input_xi_query_version_reply(connection, xcb_input_xi_query_version(connection, 2, 2), nullptr);
    const bool xi2 = version && version->major_version >= 2;
    std::free(version);
    if (!xi2) {
        xcb_disconnect(connection);
        return false;
    }

    m_connection = connection;
    m_xiOpcode = xi->major_opcode;
    m_root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;

    struct
    {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
                XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
    xcb_generic_error_t *error = xcb_request_check(
        connection, xcb_input_xi_select_events_checked(connection, m_root, 1, &selection.head));
    if (error) {
        std::free(error);
        stop();
        return false;
    }

    // A stand-in that is a modifier key (Right Ctrl) puts its modifier into the state of every
    // key pressed with it, and a grab without that modifier would not match.
    m_standInModifier = 0;
    if (m_fnStandIn) {
        const int standIn = *m_fnStandIn + KeyCodes::x11Offset;
        auto *modmap = xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr);
        if (modmap) {
            const xcb_keycode_t *codes = xcb_get_modifier_mapping_keycodes(modmap);
            const int perModifier = modmap->keycodes_per_modifier;
            for (int modifier = 0; modifier < 8 && !m_standInModifier; ++modifier)
                for (int i = 0; i < perModifier; ++i)
                    if (codes[modifier * perModifier + i] == standIn) {
                        m_standInModifier = uint16_t(1u << modifier);
                        break;
                    }
        }
        std::free(modmap);
    }

    m_handler = std::move(handler);
    m_notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &X11KeyEventSource::readEvents);
    setSwallowableKeys({80});
    return true;
}

void X11KeyEventSource::stop()
{
    if (!m_connection)
        return;
    m_notifier.reset();
    m_grabbed.clear();
    xcb_disconnect(m_connection); // drops every grab of this connection
    m_connection = nullptr;
    m_handler = nullptr;
}

QList<uint16_t> X11KeyEventSource::grabModifiers() const
{
    QList<uint16_t> held{0, XCB_MOD_MASK_SHIFT};
    if (m_standInModifier && m_standInModifier != XCB_MOD_MASK_SHIFT)
        held << m_standInModifier << uint16_t(m_standInModifier | XCB_MOD_MASK_SHIFT);
    QList<uint16_t> result;
    for (uint16_t modifiers : held)
        for (uint16_t locks : lockVariants)
            result.append(uint16_t(modifiers | locks));
    return result;
}

void X11KeyEventSource::setSwallowableKeys(const QSet<int64_t> &keyCodes)
{
    if (!m_connection)
        return;
    QSet<int> wanted;
    for (int64_t code : keyCodes) {
        for (int evdev : KeyCodes::evdevCodes(code))
            wanted.insert(evdev + KeyCodes::x11Offset);
        if (code == 80 && m_fnStandIn)
            wanted.insert(*m_fnStandIn + KeyCodes::x11Offset);
    }
    wanted.remove(0);
    QSet<int> grabbed;
    for (int keycode : wanted)
        if (keycode < 256)
            grabbed.insert(keycode);
    if (grabbed == m_grabbed)
        return;
    const QList<uint16_t> modifierStates = grabModifiers();
    // All requests first, then the checks: one round trip for the whole change.
    QList<QPair<int, xcb_void_cookie_t>> grabs;
    for (int keycode : std::as_const(grabbed))
        if (!m_grabbed.contains(keycode))
            for (uint16_t modifiers : modifierStates)
                grabs.append({keycode, xcb_grab_key_checked(m_connection, 1, m_root, modifiers, xcb_keycode_t(keycode),
                                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)});
    for (int keycode : std::as_const(m_grabbed))
        if (!grabbed.contains(keycode))
            for (uint16_t modifiers : modifierStates)
                xcb_ungrab_key(m_connection, xcb_keycode_t(keycode), m_root, modifiers);
    int refused = -1;
    for (const auto &[keycode, cookie] : std::as_const(grabs)) {
        if (xcb_generic_error_t *error = xcb_request_check(m_connection, cookie)) {
            // Another program holds the key with these modifiers; it then reaches applications as well.
            if (refused != keycode)
                logKeys(QStringLiteral("Cannot grab key code %1 (X error %2)").arg(keycode).arg(error->error_code));
            refused = keycode;
            std::free(error);
        }
    }
    m_grabbed = grabbed;
    xcb_flush(m_connection);
    // Checking the requests may have queued events; read them now rather than at the next wake-up.
    QMetaObject::invokeMethod(this, &X11KeyEventSource::readEvents, Qt::QueuedConnection);
}

void X11KeyEventSource::deliver(int keycode, bool press, bool repeat, uint32_t time)
{
    // A grabbed key can arrive both as a raw and as a core event; both carry the same time.
    const Seen seen{keycode, press, time};
    if (!repeat && m_recent.contains(seen))
        return;
    m_recent.append(seen);
    if (m_recent.size() > 16)
        m_recent.removeFirst();
    if (const auto translated = m_translator.translate(keycode - KeyCodes::x11Offset, press ? (repeat ? 2 : 1) : 0)) {
        if (m_handler)
            m_handler(*translated);
    }
}

void X11KeyEventSource::readEvents()
{
    while (m_connection) {
        xcb_generic_event_t *event = xcb_poll_for_event(m_connection);
        if (!event) {
            if (xcb_connection_has_error(m_connection)) {
                logKeys(QStringLiteral("Lost the connection to the X server"));
                stop();
            }
            return;
        }
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_GE_GENERIC) {
            auto *generic = reinterpret_cast<xcb_ge_generic_event_t *>(event);
            auto *raw = reinterpret_cast<xcb_input_raw_key_press_event_t *>(event);
            if (raw->extension == m_xiOpcode
                && (generic->event_type == XCB_INPUT_RAW_KEY_PRESS || generic->event_type == XCB_INPUT_RAW_KEY_RELEASE)) {
                const bool repeat = raw->flags & XCB_INPUT_KEY_EVENT_FLAGS_KEY_REPEAT;
                deliver(int(raw->detail), generic->event_type == XCB_INPUT_RAW_KEY_PRESS, repeat, raw->time);
            }
        } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
            // While one of our grabs is active the server reports the key to us only as a core
            // event (the raw release in particular never comes).
            auto *core = reinterpret_cast<xcb_key_press_event_t *>(event);
            if (type == XCB_KEY_PRESS) {
                // The press of a grabbed key has been kept from the application; the grab of the
                // whole keyboard that came with it must not keep the next keys too.
                xcb_ungrab_keyboard(m_connection, core->time);
                xcb_flush(m_connection);
            }
            deliver(core->detail, type == XCB_KEY_PRESS, false, core->time);
        }
        std::free(event);
    }
}
