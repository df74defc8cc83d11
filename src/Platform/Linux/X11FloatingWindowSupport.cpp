#include "X11FloatingWindowSupport.h"

#include "X11Connection.h"

#include <QByteArray>
#include <QList>
#include <QSocketNotifier>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <vector>

namespace {
constexpr uint8_t shapeKindBounding = 0; // ShapeBounding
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
    xcb_xfixes_query_version_reply_t *reply = xcb_xfixes_query_version_reply(m_x.get(),
        xcb_xfixes_query_version(m_x.get(), XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION), nullptr);
    m_hasXFixes = reply && reply->major_version >= 2;
    free(reply);
    if (m_hasXFixes)
        watchCompositingManager();
}

X11FloatingWindowSupport::~X11FloatingWindowSupport()
{
    m_watchNotifier.reset();
    if (m_watch)
        xcb_disconnect(m_watch);
}

void X11FloatingWindowSupport::watchCompositingManager()
{
    // Events on the shared connection are read by others: the selection is followed on a
    // connection of our own.
    int screen = 0;
    xcb_connection_t *c = xcb_connect(nullptr, &screen);
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        return;
    }
    xcb_xfixes_query_version_reply_t *version = xcb_xfixes_query_version_reply(
        c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION), nullptr);
    const xcb_query_extension_reply_t *extension = xcb_get_extension_data(c, &xcb_xfixes_id);
    const bool usable = version && extension && extension->present;
    free(version);
    if (!usable) {
        xcb_disconnect(c);
        return;
    }
    m_watch = c;
    m_xfixesFirstEvent = extension->first_event;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen && it.rem; ++i)
        xcb_screen_next(&it);
    const xcb_window_t root = it.data->root;
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
    xcb_intern_atom_reply_t *atom
        = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.constData()), nullptr);
    m_managerSelection = atom ? atom->atom : 0;
    free(atom);
    xcb_xfixes_select_selection_input(c, root, m_managerSelection,
        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER
            | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY
            | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    // Maps and restacks of the top-level windows, for the windows kept above them.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    m_compositing = compositingManagerRuns();
    m_watchNotifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
    QObject::connect(m_watchNotifier.get(), &QSocketNotifier::activated, &compositingWatch(),
        [this] { readWatchEvents(); });
}

bool X11FloatingWindowSupport::compositingManagerRuns()
{
    if (!m_watch || !m_managerSelection)
        return false;
    xcb_get_selection_owner_reply_t *owner = xcb_get_selection_owner_reply(
        m_watch, xcb_get_selection_owner(m_watch, m_managerSelection), nullptr);
    const bool runs = owner && owner->owner != XCB_NONE;
    free(owner);
    return runs;
}

void X11FloatingWindowSupport::readWatchEvents()
{
    // Reading the owner can queue further events without the socket turning readable again:
    // drain until a pass brings no change.
    for (;;) {
        bool ownerChanged = false;
        bool othersRestacked = false;
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_watch)) {
            const uint8_t type = event->response_type & 0x7f;
            if (type == m_xfixesFirstEvent + XCB_XFIXES_SELECTION_NOTIFY)
                ownerChanged = true;
            else if (type == XCB_MAP_NOTIFY)
                othersRestacked = othersRestacked
                    || !m_keptAbove.contains(reinterpret_cast<xcb_map_notify_event_t *>(event)->window);
            else if (type == XCB_CONFIGURE_NOTIFY)
                othersRestacked = othersRestacked
                    || !m_keptAbove.contains(reinterpret_cast<xcb_configure_notify_event_t *>(event)->window);
            free(event);
        }
        if (xcb_connection_has_error(m_watch)) {
            m_watchNotifier->setEnabled(false);
            return;
        }
        // Our own raises come back as restacks of our windows, which start nothing new.
        if (othersRestacked)
            raiseKeptWindows();
        if (!ownerChanged)
            return;
        const bool runs = compositingManagerRuns();
        if (runs != m_compositing) {
            m_compositing = runs;
            Q_EMIT compositingWatch().compositingChanged();
        }
    }
}

void X11FloatingWindowSupport::keepAbove(WId window)
{
    if (!m_keptAbove.contains(uint32_t(window)))
        m_keptAbove.append(uint32_t(window));
}

void X11FloatingWindowSupport::stopKeepingAbove(WId window)
{
    m_keptAbove.removeAll(uint32_t(window));
}

void X11FloatingWindowSupport::raiseKeptWindows()
{
    if (!m_watch || m_keptAbove.isEmpty())
        return;
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    for (const uint32_t window : std::as_const(m_keptAbove))
        xcb_configure_window(m_watch, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(m_watch);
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
    // window loses them, so they are set before every mapping)... Qt adds its own states to the
    // property as it maps the window, reading it on its own connection: ours is in place on the
    // server before this returns, or Qt could read the property before it and write it back
    // without them.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, desktop, cardinal, 32, 1, &allDesktops);
    QList<uint32_t> states = m_x.cardinals(id, "_NET_WM_STATE", XCB_ATOM_ATOM);
    for (xcb_atom_t wanted : { sticky, skipTaskbar, skipPager }) {
        if (!states.contains(wanted))
            states.append(wanted);
    }
    free(xcb_request_check(c,
        xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32,
            uint32_t(states.size()), states.constData())));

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

void X11FloatingWindowSupport::castNoShadow(WId window)
{
    if (!m_x.isValid() || !window)
        return;
    // picom (and compton before it) draws no shadow for a window whose _COMPTON_SHADOW is 0.
    const uint32_t none = 0;
    xcb_change_property(m_x.get(), XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window),
        m_x.atom("_COMPTON_SHADOW"), XCB_ATOM_CARDINAL, 32, 1, &none);
    xcb_flush(m_x.get());
}

void X11FloatingWindowSupport::setInputRegion(WId window, const QRegion &region)
{
    setShape(window, shapeKindInput, &region);
}

void X11FloatingWindowSupport::clearInputRegion(WId window)
{
    setShape(window, shapeKindInput, nullptr);
}

void X11FloatingWindowSupport::setVisibleRegion(WId window, const QRegion &region)
{
    setShape(window, shapeKindBounding, &region);
}

void X11FloatingWindowSupport::clearVisibleRegion(WId window)
{
    setShape(window, shapeKindBounding, nullptr);
}

void X11FloatingWindowSupport::setShape(WId window, uint8_t kind, const QRegion *region)
{
    if (!m_hasXFixes || !window)
        return;
    xcb_connection_t *c = m_x.get();
    const auto id = static_cast<xcb_window_t>(window);
    if (!region) {
        xcb_xfixes_set_window_shape_region(c, id, kind, 0, 0, XCB_NONE);
        xcb_flush(c);
        return;
    }
    std::vector<xcb_rectangle_t> rects;
    for (const QRect &r : *region)
        rects.push_back({ int16_t(r.x()), int16_t(r.y()), uint16_t(r.width()), uint16_t(r.height()) });
    const xcb_xfixes_region_t shape = xcb_generate_id(c);
    xcb_xfixes_create_region(c, shape, uint32_t(rects.size()), rects.data());
    xcb_xfixes_set_window_shape_region(c, id, kind, 0, 0, shape);
    xcb_xfixes_destroy_region(c, shape);
    xcb_flush(c);
}
