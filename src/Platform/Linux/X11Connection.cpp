/*
 * Holds one connection to the X server and wraps blocking queries for atoms, properties, client
 * processes and extensions, plus an activation request. If connecting fails the pointer stays
 * null, and each method checks it before talking to the server. A null reply counts as no answer,
 * and replies are freed here because xcb hands them over to the caller.
 */
#include "X11Connection.h"

#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <array>
#include <cstdlib>
#include <cstring>

X11Connection::X11Connection(const QString &display)
{
    const QByteArray name = display.toLocal8Bit();
    // A null name makes xcb use the DISPLAY variable.
    xcb_connection_t *c = xcb_connect(name.isEmpty() ? nullptr : name.constData(), nullptr);
    // xcb reports failure through an error state on a non-null connection, which still has to be
    // disconnected.
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        return;
    }
    m_connection = c;
    m_root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

X11Connection::~X11Connection()
{
    if (m_connection)
        xcb_disconnect(m_connection);
}

void X11Connection::requestActivation(uint32_t window)
{
    if (!m_connection)
        return;
    xcb_client_message_event_t event {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2; // from a pager-like tool
    event.data.data32[1] = XCB_CURRENT_TIME;
    // Sent to the root window with these masks, the message reaches the window manager, which
    // listens there for such requests.
    xcb_send_event(m_connection, 0, m_root,
        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char *>(&event));
    // No reply is waited for, so without a flush the request could stay in the buffer.
    xcb_flush(m_connection);
}

uint32_t X11Connection::atom(const char *name)
{
    if (!m_connection)
        return 0;
    // The 0 lets the server create a missing atom, so a result of 0 means that no answer came.
    // Each call costs a round trip.
    auto *reply = xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, uint16_t(strlen(name)), name), nullptr);
    const uint32_t result = reply ? reply->atom : 0;
    std::free(reply);
    return result;
}

QList<uint32_t> X11Connection::cardinals(uint32_t window, const char *property, uint32_t type)
{
    QList<uint32_t> result;
    if (!m_connection)
        return result;
    // The limit counts 32-bit units: at most 4096 values are read, and the rest is cut off.
    auto *reply = xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, window, atom(property), type, 0, 4096), nullptr);
    // A missing property has format 0 and one of another type comes without a value, so both give
    // an empty list.
    if (reply && reply->format == 32) {
        const auto *values = static_cast<const uint32_t *>(xcb_get_property_value(reply));
        // The length is in bytes: 12 bytes are 3 values.
        const int count = xcb_get_property_value_length(reply) / 4;
        for (int i = 0; i < count; ++i)
            result.append(values[i]);
    }
    std::free(reply);
    return result;
}

QByteArray X11Connection::stringProperty(uint32_t window, uint32_t property, uint32_t type)
{
    QByteArray result;
    if (!m_connection)
        return result;
    auto *reply = xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, window, property, type, 0, 4096), nullptr);
    // The value has no terminating zero, so its length is passed along; zeros inside it are kept.
    if (reply && reply->format == 8)
        result = QByteArray(
            static_cast<const char *>(xcb_get_property_value(reply)), xcb_get_property_value_length(reply));
    std::free(reply);
    return result;
}

qint64 X11Connection::clientPid(uint32_t window)
{
    if (!m_connection || !window)
        return 0;
    // Any resource id identifies the client that made it, so the window serves as it is.
    xcb_res_client_id_spec_t spec { window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID };
    auto *reply = xcb_res_query_client_ids_reply(
        m_connection, xcb_res_query_client_ids(m_connection, 1, &spec), nullptr);
    qint64 pid = 0;
    if (reply) {
        for (auto it = xcb_res_query_client_ids_ids_iterator(reply); it.rem;
             xcb_res_client_id_value_next(&it)) {
            // Takes the first entry that is a process id and carries at least one value to read.
            if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID)
                && xcb_res_client_id_value_value_length(it.data) >= 1) {
                pid = *xcb_res_client_id_value_value(it.data);
                break;
            }
        }
    }
    std::free(reply);
    return pid;
}

bool X11Connection::openGLIsEmulated()
{
    // Read as Mesa reads it.
    const QByteArray forced = qgetenv("LIBGL_ALWAYS_SOFTWARE").toLower();
    // Checked before the connection, so the variable decides even without a server.
    if (forced == "1" || forced == "true" || forced == "y" || forced == "yes")
        return true;
    if (!m_connection)
        return false;
    // Asked together: one round trip.
    constexpr std::array names { "DRI3", "DRI2", "NV-GLX" };
    std::array<xcb_query_extension_cookie_t, names.size()> cookies {};
    for (size_t i = 0; i < names.size(); ++i)
        cookies[i] = xcb_query_extension(m_connection, uint16_t(std::strlen(names[i])), names[i]);
    bool answered = true;
    bool direct = false;
    // Runs to the end even after a hit, because each reply has to be fetched and freed.
    for (const xcb_query_extension_cookie_t &cookie : cookies) {
        xcb_query_extension_reply_t *reply = xcb_query_extension_reply(m_connection, cookie, nullptr);
        answered = answered && reply;
        direct = direct || (reply && reply->present);
        std::free(reply);
    }
    // With all three extensions absent the result is true; with only NV-GLX present it is false,
    // and a single lost reply also makes it false.
    return answered && !direct;
}
