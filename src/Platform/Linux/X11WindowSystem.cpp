#include "X11WindowSystem.h"

#include "X11Connection.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegion>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThreadPool>

#include <QCoroSignal>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xproto.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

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
            // By name, as a filter "*.desktop" would give them, without compiling that filter
            // into a regular expression at every start.
            const auto files = QDir(dir).entryList(QDir::Files, QDir::Name | QDir::IgnoreCase);
            for (const QString &file : files) {
                if (!file.endsWith(QLatin1String(".desktop"), Qt::CaseInsensitive))
                    continue;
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
                        entry.terminal = line.mid(11)
                                             .split(QLatin1Char(';'))
                                             .contains(QLatin1String("TerminalEmulator"));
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
    // A recording notes the application in front and looks its name up among the desktop
    // entries. Read them now, on a thread of the pool, so that the first fn tap does not read
    // every entry on the desktop between its pill and the start of the recording.
    QThreadPool::globalInstance()->start([] { desktopEntries(); });
}

QString X11WindowSystem::applicationName(const QString &wmClass, const QString &wmInstance, qint64 pid)
{
    for (const auto &entry : desktopEntries()) {
        if (entry.name.isEmpty())
            continue;
        if ((!entry.wmClass.isEmpty() && (entry.wmClass.compare(wmClass, Qt::CaseInsensitive) == 0))
            || entry.id.compare(wmInstance, Qt::CaseInsensitive) == 0
            || entry.id.compare(wmClass, Qt::CaseInsensitive) == 0)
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
    static const QStringList known {
        QStringLiteral("xterm"),
        QStringLiteral("uxterm"),
        QStringLiteral("urxvt"),
        QStringLiteral("rxvt"),
        QStringLiteral("gnome-terminal"),
        QStringLiteral("gnome-terminal-server"),
        QStringLiteral("konsole"),
        QStringLiteral("xfce4-terminal"),
        QStringLiteral("mate-terminal"),
        QStringLiteral("lxterminal"),
        QStringLiteral("qterminal"),
        QStringLiteral("terminator"),
        QStringLiteral("tilix"),
        QStringLiteral("alacritty"),
        QStringLiteral("kitty"),
        QStringLiteral("st"),
        QStringLiteral("st-256color"),
        QStringLiteral("sakura"),
        QStringLiteral("terminology"),
        QStringLiteral("foot"),
        QStringLiteral("org.wezfurlong.wezterm"),
        QStringLiteral("wezterm"),
        QStringLiteral("guake"),
        QStringLiteral("tilda"),
        QStringLiteral("yakuake"),
        QStringLiteral("eterm"),
        QStringLiteral("kgx"),
        QStringLiteral("org.gnome.console"),
        QStringLiteral("ptyxis"),
        QStringLiteral("cool-retro-term"),
    };
    if (known.contains(wmClass.toLower()) || known.contains(wmInstance.toLower()))
        return true;
    for (const auto &entry : desktopEntries()) {
        if (!entry.terminal)
            continue;
        if ((!entry.wmClass.isEmpty() && entry.wmClass.compare(wmClass, Qt::CaseInsensitive) == 0)
            || entry.id.compare(wmInstance, Qt::CaseInsensitive) == 0
            || entry.id.compare(wmClass, Qt::CaseInsensitive) == 0)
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
    // No type means a normal window; docks, panels, desktops, menus, tooltips, splashes and
    // notifications are not chats. A chat kept above the other windows is still a chat (a
    // small one, a sticky note, is passed over by its size).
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

// Wakes a waiting read when the watch's connection has something to read.
class ConnectionWake : public QObject
{
    Q_OBJECT

public:
    explicit ConnectionWake(int fd)
        : m_notifier(fd, QSocketNotifier::Read)
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, &ConnectionWake::readable);
    }

Q_SIGNALS:
    void readable();

private:
    QSocketNotifier m_notifier;
};

// Watches one window's painting on a connection of its own, so that no other reader of the
// shared connection sees (or swallows) the reports.
class RepaintWatch
{
public:
    explicit RepaintWatch(uint32_t window)
        : m_c(xcb_connect(nullptr, nullptr))
        , m_window(window)
    {
        if (xcb_connection_has_error(m_c))
            return;
        const xcb_query_extension_reply_t *damage = xcb_get_extension_data(m_c, &xcb_damage_id);
        const xcb_query_extension_reply_t *fixes = xcb_get_extension_data(m_c, &xcb_xfixes_id);
        const xcb_query_extension_reply_t *composite = xcb_get_extension_data(m_c, &xcb_composite_id);
        if (!damage || !damage->present || !fixes || !fixes->present || !composite || !composite->present)
            return;
        // Asked together: one round trip.
        const auto damageVersion = xcb_damage_query_version(m_c, 1, 1);
        const auto fixesVersion = xcb_xfixes_query_version(m_c, 2, 0);
        const auto compositeVersion = xcb_composite_query_version(m_c, 0, 4);
        std::free(xcb_damage_query_version_reply(m_c, damageVersion, nullptr));
        std::free(xcb_xfixes_query_version_reply(m_c, fixesVersion, nullptr));
        std::free(xcb_composite_query_version_reply(m_c, compositeVersion, nullptr));
        m_firstEvent = damage->first_event;
        m_damage = xcb_generate_id(m_c);
        // Every drawing request reports its own area, so painting goes on being seen after the
        // window has been painted all over once.
        xcb_generic_error_t *error = xcb_request_check(
            m_c, xcb_damage_create_checked(m_c, m_damage, window, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES));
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

    // The parts of the window that the screen shows, in the window's own coordinates; empty
    // when they cannot be read.
    QRegion visibleRegion()
    {
        const xcb_xfixes_region_t region = xcb_generate_id(m_c);
        xcb_composite_create_region_from_border_clip(m_c, region, m_window);
        auto *reply = xcb_xfixes_fetch_region_reply(m_c, xcb_xfixes_fetch_region(m_c, region), nullptr);
        QRegion visible;
        if (reply) {
            const xcb_rectangle_t *rects = xcb_xfixes_fetch_region_rectangles(reply);
            const int count = xcb_xfixes_fetch_region_rectangles_length(reply);
            for (int i = 0; i < count; ++i)
                visible += QRect(rects[i].x, rects[i].y, rects[i].width, rects[i].height);
        }
        std::free(reply);
        xcb_xfixes_destroy_region(m_c, region);
        xcb_flush(m_c);
        return visible;
    }

    // Forgets what was reported so far (the copy made when the window was redirected, and the
    // server's own background in the parts that came into the picture).
    void reset()
    {
        std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_c))
            std::free(event);
    }

    // Asks the window's client to paint these parts, with the Expose events the server sends
    // when parts of a window come into view. The server itself paints nothing, so the user's
    // window is never blanked, whatever background it has.
    void expose(const QRegion &parts)
    {
        int left = parts.rectCount();
        for (const QRect &rect : parts) {
            xcb_expose_event_t expose {};
            expose.response_type = XCB_EXPOSE;
            expose.window = m_window;
            expose.x = uint16_t(rect.x());
            expose.y = uint16_t(rect.y());
            expose.width = uint16_t(rect.width());
            expose.height = uint16_t(rect.height());
            expose.count = uint16_t(--left);
            // Every event goes out as 32 bytes.
            std::array<char, 32> event {};
            std::memcpy(event.data(), &expose, sizeof expose);
            xcb_send_event(m_c, 0, m_window, XCB_EVENT_MASK_EXPOSURE, event.data());
        }
        xcb_flush(m_c);
    }

    // Until the client has painted all of `parts` and its painting has come to rest (or goes
    // on past the settling time, as a window with an animation does); at most `boundMs` in
    // all. The caller's event loop runs meanwhile.
    QCoro::Task<> waitUntilPainted(QRegion parts, int boundMs)
    {
        ConnectionWake wake(xcb_get_file_descriptor(m_c));
        QElapsedTimer timer;
        timer.start();
        QRegion painted;
        qint64 lastPaint = -1;
        qint64 coveredAt = -1;
        for (;;) {
            while (xcb_generic_event_t *event = xcb_poll_for_event(m_c)) {
                if ((event->response_type & 0x7f) == m_firstEvent + XCB_DAMAGE_NOTIFY) {
                    const auto *damage = reinterpret_cast<const xcb_damage_notify_event_t *>(event);
                    painted += QRect(damage->area.x, damage->area.y, damage->area.width, damage->area.height);
                    lastPaint = timer.elapsed();
                }
                std::free(event);
            }
            const qint64 now = timer.elapsed();
            if (xcb_connection_has_error(m_c) || now >= boundMs)
                co_return;
            if (coveredAt < 0 && (parts - painted).isEmpty())
                coveredAt = now;
            qint64 wait = boundMs - now;
            if (coveredAt >= 0) {
                const qint64 quietLeft = X11WindowSystem::RepaintQuietMs - (now - lastPaint);
                const qint64 settleLeft = X11WindowSystem::RepaintSettleMs - (now - coveredAt);
                if (quietLeft <= 0 || settleLeft <= 0)
                    co_return;
                wait = std::min({ wait, quietLeft, settleLeft });
            }
            co_await qCoro(&wake, &ConnectionWake::readable, std::chrono::milliseconds(wait));
        }
    }

private:
    xcb_connection_t *m_c;
    uint32_t m_window;
    uint8_t m_firstEvent = 0;
    xcb_damage_damage_t m_damage = 0;
};

} // namespace

QCoro::Task<QImage> X11WindowSystem::windowImage(quint32 window)
{
    if (!m_x.isValid() || window == 0)
        co_return QImage();
    xcb_connection_t *c = m_x.get();
    auto *version = xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr);
    if (!version)
        co_return QImage();
    std::free(version);
    auto *geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    if (!geometry)
        co_return QImage();
    const int width = geometry->width;
    const int height = geometry->height;
    const int depth = geometry->depth;
    std::free(geometry);
    if (width <= 0 || height <= 0 || (depth != 24 && depth != 32))
        co_return QImage();

    // What the screen shows of the window now: redirected, the window's picture starts as a
    // copy of it. A compositing manager has every window redirected already, so then it is all
    // of the window.
    RepaintWatch watch(window);
    const QRegion missing
        = watch.isValid() ? QRegion(0, 0, width, height) - watch.visibleRegion() : QRegion();
    xcb_generic_error_t *error = xcb_request_check(
        c, xcb_composite_redirect_window_checked(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
    const bool redirectedHere = error == nullptr;
    std::free(error);
    // The parts that were covered or off the screen are the client's to paint: it is asked to,
    // and the read waits until it has.
    if (redirectedHere && !missing.isEmpty()) {
        watch.reset();
        watch.expose(missing);
        co_await watch.waitUntilPainted(missing, RepaintBoundMs);
    }

    QImage image;
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    error = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window, pixmap));
    if (!error) {
        auto *reply = xcb_get_image_reply(c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, 0, 0, uint16_t(width), uint16_t(height), ~0u),
            nullptr);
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
    co_return image;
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
    auto *origin
        = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, m_x.root(), 0, 0), nullptr);
    std::optional<QRect> frame;
    if (geometry && origin)
        frame = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
    std::free(geometry);
    std::free(origin);
    return frame;
}

#include "X11WindowSystem.moc"
