#include "X11FloatingWindowSupport.h"

#include "X11Connection.h"

#include <QList>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <vector>

namespace {
constexpr uint8_t shapeKindInput = 2; // ShapeInput
constexpr uint32_t allDesktops = 0xFFFFFFFF;
constexpr uint32_t netWmStateAdd = 1;
} // namespace

X11FloatingWindowSupport::X11FloatingWindowSupport(X11Connection &connection)
    : m_x(connection)
{
    if (!m_x.isValid())
        return;
    // X Fixes answers nothing until the client has told it its version.
    xcb_xfixes_query_version_reply_t *reply = xcb_xfixes_query_version_reply(
        m_x.get(), xcb_xfixes_query_version(m_x.get(), XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION), nullptr);
    m_hasXFixes = reply && reply->major_version >= 2;
    free(reply);
}

bool X11FloatingWindowSupport::isAvailable() const
{
    return m_x.isValid();
}

void X11FloatingWindowSupport::setOnAllDesktops(WId window)
{
    if (!m_x.isValid() || !window)
        return;
    xcb_connection_t *c = m_x.get();
    const auto id = static_cast<xcb_window_t>(window);
    const xcb_atom_t cardinal = XCB_ATOM_CARDINAL;
    const xcb_atom_t desktop = m_x.atom("_NET_WM_DESKTOP");
    const xcb_atom_t state = m_x.atom("_NET_WM_STATE");
    const xcb_atom_t sticky = m_x.atom("_NET_WM_STATE_STICKY");
    const xcb_atom_t skipTaskbar = m_x.atom("_NET_WM_STATE_SKIP_TASKBAR");
    const xcb_atom_t skipPager = m_x.atom("_NET_WM_STATE_SKIP_PAGER");

    // Before the window is mapped the window manager reads these properties (a withdrawn
    // window loses them, so they are set before every mapping)...
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, desktop, cardinal, 32, 1, &allDesktops);
    QList<uint32_t> states = m_x.cardinals(id, "_NET_WM_STATE", XCB_ATOM_ATOM);
    for (xcb_atom_t wanted : {sticky, skipTaskbar, skipPager}) {
        if (!states.contains(wanted))
            states.append(wanted);
    }
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32, uint32_t(states.size()),
                        states.constData());

    // ...after it, it takes requests on the root window.
    auto send = [&](xcb_atom_t type, uint32_t d0, uint32_t d1, uint32_t d2) {
        xcb_client_message_event_t event = {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = id;
        event.type = type;
        event.data.data32[0] = d0;
        event.data.data32[1] = d1;
        event.data.data32[2] = d2;
        event.data.data32[3] = 1; // from a normal application
        xcb_send_event(c, 0, m_x.root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&event));
    };
    send(desktop, allDesktops, 1, 0);
    send(state, netWmStateAdd, sticky, 0);
    send(state, netWmStateAdd, skipTaskbar, skipPager);
    xcb_flush(c);
}

void X11FloatingWindowSupport::setInputRegion(WId window, const QRegion &region)
{
    setInputShape(window, &region);
}

void X11FloatingWindowSupport::clearInputRegion(WId window)
{
    setInputShape(window, nullptr);
}

void X11FloatingWindowSupport::setInputShape(WId window, const QRegion *region)
{
    if (!m_hasXFixes || !window)
        return;
    xcb_connection_t *c = m_x.get();
    const auto id = static_cast<xcb_window_t>(window);
    if (!region) {
        xcb_xfixes_set_window_shape_region(c, id, shapeKindInput, 0, 0, XCB_NONE);
        xcb_flush(c);
        return;
    }
    std::vector<xcb_rectangle_t> rects;
    for (const QRect &r : *region)
        rects.push_back({int16_t(r.x()), int16_t(r.y()), uint16_t(r.width()), uint16_t(r.height())});
    const xcb_xfixes_region_t shape = xcb_generate_id(c);
    xcb_xfixes_create_region(c, shape, uint32_t(rects.size()), rects.data());
    xcb_xfixes_set_window_shape_region(c, id, shapeKindInput, 0, 0, shape);
    xcb_xfixes_destroy_region(c, shape);
    xcb_flush(c);
}
