#include "X11WindowSystem.h"

#include "X11Connection.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <cerrno>
#include <poll.h>
#include <csignal>
#include <cstdlib>

namespace {
struct DesktopEntry
{
    QString id;
    QString name;
    QString wmClass;
    bool terminal = false;
};

// Desktop entries by file id, read once.
const QList<DesktopEntry> &desktopEntries()
{
    static const QList<DesktopEntry> entries = [] {
        QList<DesktopEntry> list;
        const auto dirs = QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
        for (const QString &dir : dirs) {
            const auto files = QDir(dir).entryList({QStringLiteral("*.desktop")}, QDir::Files);
            for (const QString &file : files) {
                QFile f(dir + QLatin1Char('/') + file);
                if (!f.open(QIODevice::ReadOnly))
                    continue;
                DesktopEntry entry;
                entry.id = file.chopped(8);
                bool inMain = false;
                while (!f.atEnd()) {
                    const QString line = QString::fromUtf8(f.readLine()).trimmed();
                    if (line.startsWith(QLatin1Char('[')))
                        inMain = line == QLatin1String("[Desktop Entry]");
                    else if (inMain && line.startsWith(QLatin1String("Name=")) && entry.name.isEmpty())
                        entry.name = line.mid(5);
                    else if (inMain && line.startsWith(QLatin1String("StartupWMClass=")))
                        entry.wmClass = line.mid(15);
                    else if (inMain && line.startsWith(QLatin1String("Categories=")))
                        entry.terminal = line.mid(11).split(QLatin1Char(';')).contains(QLatin1String("TerminalEmulator"));
                }
                list.append(entry);
            }
        }
        return list;
    }();
    return entries;
}
} // namespace

X11WindowSystem::X11WindowSystem(X11Connection &connection)
    : m_x(connection)
{
}

QString X11WindowSystem::applicationName(const QString &wmClass, const QString &wmInstance, qint64 pid)
{
    for (const auto &entry : desktopEntries()) {
        if (entry.name.isEmpty())
            continue;
        if ((!entry.wmClass.isEmpty() && (entry.wmClass.compare(wmClass, Qt::CaseInsensitive) == 0))
            || entry.id.compare(wmInstance, Qt::CaseInsensitive) == 0 || entry.id.compare(wmClass, Qt::CaseInsensitive) == 0)
            return entry.name;
    }
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (comm.open(QIODevice::ReadOnly))
        return QString::fromUtf8(comm.readAll()).trimmed();
    return wmClass;
}

bool X11WindowSystem::isTerminalEmulator(const QString &wmClass, const QString &wmInstance)
{
    // Window classes of terminals that are often installed without a matching desktop entry.
    static const QStringList known{
        QStringLiteral("xterm"), QStringLiteral("uxterm"), QStringLiteral("urxvt"), QStringLiteral("rxvt"),
        QStringLiteral("gnome-terminal"), QStringLiteral("gnome-terminal-server"), QStringLiteral("konsole"),
        QStringLiteral("xfce4-terminal"), QStringLiteral("mate-terminal"), QStringLiteral("lxterminal"),
        QStringLiteral("qterminal"), QStringLiteral("terminator"), QStringLiteral("tilix"),
        QStringLiteral("alacritty"), QStringLiteral("kitty"), QStringLiteral("st"), QStringLiteral("st-256color"),
        QStringLiteral("sakura"), QStringLiteral("terminology"), QStringLiteral("foot"),
        QStringLiteral("org.wezfurlong.wezterm"), QStringLiteral("wezterm"), QStringLiteral("guake"),
        QStringLiteral("tilda"), QStringLiteral("yakuake"), QStringLiteral("eterm"), QStringLiteral("kgx"),
        QStringLiteral("org.gnome.console"), QStringLiteral("ptyxis"), QStringLiteral("cool-retro-term"),
    };
    if (known.contains(wmClass.toLower()) || known.contains(wmInstance.toLower()))
        return true;
    for (const auto &entry : desktopEntries()) {
        if (!entry.terminal)
            continue;
        if ((!entry.wmClass.isEmpty() && entry.wmClass.compare(wmClass, Qt::CaseInsensitive) == 0)
            || entry.id.compare(wmInstance, Qt::CaseInsensitive) == 0 || entry.id.compare(wmClass, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

qint64 X11WindowSystem::windowPid(uint32_t window)
{
    const auto pids = m_x.cardinals(window, "_NET_WM_PID", XCB_ATOM_CARDINAL);
    if (!pids.isEmpty())
        return pids.first();
    return m_x.clientPid(window);
}

AppHandle X11WindowSystem::applicationOf(uint32_t window, qint64 pid)
{
    AppHandle app;
    app.pid = pid;
    const QByteArray wmClass = m_x.stringProperty(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    const QList<QByteArray> parts = wmClass.split('\0');
    const QString instance = parts.value(0);
    const QString className = parts.value(1);
    app.bundleId = className.isEmpty() ? instance : className;
    app.name = applicationName(className, instance, app.pid);
    app.terminal = isTerminalEmulator(className, instance);
    return app;
}

std::optional<AppHandle> X11WindowSystem::frontmostApplication()
{
    if (!m_x.isValid())
        return std::nullopt;
    const auto active = m_x.cardinals(m_x.root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
    if (active.isEmpty() || active.first() == 0)
        return std::nullopt;
    const uint32_t window = active.first();
    const qint64 pid = windowPid(window);
    if (pid == 0)
        return std::nullopt;
    return applicationOf(window, pid);
}

bool X11WindowSystem::isOrdinary(uint32_t window)
{
    // A window kept above all others (a small video player, a sticky note) is not the chat
    // behind it.
    if (m_x.cardinals(window, "_NET_WM_STATE", XCB_ATOM_ATOM).contains(m_x.atom("_NET_WM_STATE_ABOVE")))
        return false;
    // No type means a normal window; docks, panels, desktops, menus, tooltips, splashes and
    // notifications are not chats.
    const auto types = m_x.cardinals(window, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM);
    if (types.isEmpty())
        return true;
    const uint32_t normal = m_x.atom("_NET_WM_WINDOW_TYPE_NORMAL");
    const uint32_t dialog = m_x.atom("_NET_WM_WINDOW_TYPE_DIALOG");
    return types.contains(normal) || types.contains(dialog);
}

QList<WindowInfo> X11WindowSystem::windowsFrontToBack()
{
    QList<WindowInfo> list;
    if (!m_x.isValid())
        return list;
    xcb_connection_t *c = m_x.get();
    const auto stacking = m_x.cardinals(m_x.root(), "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
    for (auto it = stacking.crbegin(); it != stacking.crend(); ++it) {
        const uint32_t window = *it;
        auto *attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        if (!attributes)
            continue;
        const bool viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        const bool overrideRedirect = attributes->override_redirect;
        std::free(attributes);
        if (!viewable)
            continue;
        WindowInfo info;
        info.id = window;
        info.pid = windowPid(window);
        info.ordinary = !overrideRedirect && isOrdinary(window);
        if (auto *geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr)) {
            info.size = QSize(geometry->width, geometry->height);
            std::free(geometry);
        }
        info.app = applicationOf(window, info.pid);
        list.append(info);
    }
    return list;
}

namespace {

// Watches one window's repaints on a connection of its own, so that no other reader of the
// shared connection sees (or swallows) the reports.
class RepaintWatch
{
public:
    explicit RepaintWatch(uint32_t window)
        : m_c(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(m_c))
            return;
        const xcb_query_extension_reply_t *extension = xcb_get_extension_data(m_c, &xcb_damage_id);
        if (!extension || !extension->present)
            return;
        std::free(xcb_damage_query_version_reply(m_c, xcb_damage_query_version(m_c, 1, 1), nullptr));
        m_firstEvent = extension->first_event;
        m_damage = xcb_generate_id(m_c);
        xcb_generic_error_t *error = xcb_request_check(
            m_c, xcb_damage_create_checked(m_c, m_damage, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
        if (error) {
            std::free(error);
            m_damage = 0;
        }
    }
    ~RepaintWatch()
    {
        if (m_damage)
            xcb_damage_destroy(m_c, m_damage);
        xcb_disconnect(m_c);
    }
    RepaintWatch(const RepaintWatch &) = delete;
    RepaintWatch &operator=(const RepaintWatch &) = delete;

    bool isValid() const { return m_damage != 0; }

    // Forgets what was reported so far (the copy made when the window was redirected).
    void reset()
    {
        std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_c))
            std::free(event);
        xcb_damage_subtract(m_c, m_damage, XCB_NONE, XCB_NONE);
        xcb_flush(m_c);
    }

    // Asks the window to paint all of itself and waits until its painting has come to rest:
    // some damage, then a quiet moment; at most `boundMs` in all.
    void exposeAndWait(uint32_t window, int boundMs)
    {
        xcb_clear_area(m_c, 1, window, 0, 0, 0, 0);
        xcb_flush(m_c);
        constexpr qint64 QuietMs = 60;
        QElapsedTimer timer;
        timer.start();
        qint64 lastDamage = -1;
        while (timer.elapsed() < boundMs) {
            while (xcb_generic_event_t *event = xcb_poll_for_event(m_c)) {
                if ((event->response_type & 0x7f) == m_firstEvent + XCB_DAMAGE_NOTIFY) {
                    lastDamage = timer.elapsed();
                    xcb_damage_subtract(m_c, m_damage, XCB_NONE, XCB_NONE);
                    xcb_flush(m_c);
                }
                std::free(event);
            }
            if (xcb_connection_has_error(m_c))
                return;
            if (lastDamage >= 0 && timer.elapsed() - lastDamage >= QuietMs)
                return;
            pollfd fd{xcb_get_file_descriptor(m_c), POLLIN, 0};
            ::poll(&fd, 1, 10);
        }
    }

private:
    xcb_connection_t *m_c;
    uint8_t m_firstEvent = 0;
    xcb_damage_damage_t m_damage = 0;
};

} // namespace

QImage X11WindowSystem::windowImage(quint32 window)
{
    if (!m_x.isValid() || window == 0)
        return {};
    xcb_connection_t *c = m_x.get();
    auto *version = xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr);
    if (!version)
        return {};
    std::free(version);
    auto *geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    if (!geometry)
        return {};
    const int width = geometry->width;
    const int height = geometry->height;
    const int depth = geometry->depth;
    std::free(geometry);
    if (width <= 0 || height <= 0 || (depth != 24 && depth != 32))
        return {};

    // A compositing manager has the window redirected already (our request then fails with
    // BadAccess and changes nothing); otherwise we redirect it for this read only.
    RepaintWatch watch(window);
    xcb_generic_error_t *error = xcb_request_check(
        c, xcb_composite_redirect_window_checked(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
    const bool redirectedHere = error == nullptr;
    std::free(error);
    // Freshly redirected, the window's picture holds only what was on screen: covered parts
    // are black until the window paints them. It is made to paint, and read once that is done.
    if (redirectedHere && watch.isValid()) {
        watch.reset();
        watch.exposeAndWait(window, RepaintBoundMs);
    }

    QImage image;
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    error = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window, pixmap));
    if (!error) {
        auto *reply = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, 0, 0, uint16_t(width), uint16_t(height), ~0u), nullptr);
        if (reply && xcb_get_image_data_length(reply) >= width * height * 4) {
            const QImage view(xcb_get_image_data(reply), width, height, width * 4, QImage::Format_RGB32);
            image = view.copy();
        }
        std::free(reply);
        xcb_free_pixmap(c, pixmap);
    }
    std::free(error);
    if (redirectedHere)
        xcb_composite_unredirect_window(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(c);
    return image;
}

bool X11WindowSystem::isTerminated(const AppHandle &app)
{
    return app.pid <= 0 || (::kill(pid_t(app.pid), 0) != 0 && errno == ESRCH);
}

uint32_t X11WindowSystem::topWindowOf(qint64 pid)
{
    const auto stacking = m_x.cardinals(m_x.root(), "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
    for (auto it = stacking.crbegin(); it != stacking.crend(); ++it)
        if (windowPid(*it) == pid)
            return *it;
    return 0;
}

bool X11WindowSystem::activate(const AppHandle &app)
{
    const uint32_t window = topWindowOf(app.pid);
    if (!window)
        return false;
    m_x.requestActivation(window);
    return true;
}

std::optional<QRect> X11WindowSystem::frontmostWindowFrame(const AppHandle &app)
{
    const uint32_t window = topWindowOf(app.pid);
    if (!window)
        return std::nullopt;
    xcb_connection_t *c = m_x.get();
    auto *geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    auto *origin = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, m_x.root(), 0, 0), nullptr);
    std::optional<QRect> frame;
    if (geometry && origin)
        frame = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
    std::free(geometry);
    std::free(origin);
    return frame;
}
