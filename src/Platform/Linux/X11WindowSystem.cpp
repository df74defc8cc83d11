#include "X11WindowSystem.h"

#include "X11Connection.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <cerrno>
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

std::optional<AppHandle> X11WindowSystem::frontmostApplication()
{
    if (!m_x.isValid())
        return std::nullopt;
    const auto active = m_x.cardinals(m_x.root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
    if (active.isEmpty() || active.first() == 0)
        return std::nullopt;
    const uint32_t window = active.first();
    AppHandle app;
    app.pid = windowPid(window);
    if (app.pid == 0)
        return std::nullopt;
    const QByteArray wmClass = m_x.stringProperty(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    const QList<QByteArray> parts = wmClass.split('\0');
    const QString instance = parts.value(0);
    const QString className = parts.value(1);
    app.bundleId = className.isEmpty() ? instance : className;
    app.name = applicationName(className, instance, app.pid);
    app.terminal = isTerminalEmulator(className, instance);
    return app;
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
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = m_x.atom("_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2; // from a pager-like tool: the window manager honours it
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(m_x.get(), 0, m_x.root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&event));
    xcb_flush(m_x.get());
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
