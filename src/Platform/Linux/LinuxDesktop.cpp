/*
 * Tells what the X session permits, finds and starts the desktop's settings tool, and shows modal
 * alerts. The three parts share no state. Permissions are worked out afresh on each call from the
 * session type and the X server's replies, and both canOpen and open go through the same table
 * lookup in commandFor, so they choose by the same rules.
 */
#include "LinuxDesktop.h"

#include "QtDesktopApplication.h"
#include "X11Connection.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <cstdlib>

X11Permissions::X11Permissions(X11Connection &connection)
    : m_x(connection)
{ }

// A valid connection is not enough: a Wayland session can offer an X server too (XWayland), so the
// session type is tested as well.
bool X11Permissions::accessibilityTrusted()
{
    if (!m_x.isValid() || qgetenv("XDG_SESSION_TYPE") == "wayland")
        return false;
    // xcb keeps these replies in its cache for the connection; unlike the tree reply in
    // probeWindowList, they must not be freed.
    const auto *xtest = xcb_get_extension_data(m_x.get(), &xcb_test_id);
    const auto *xinput = xcb_get_extension_data(m_x.get(), &xcb_input_id);
    return xtest && xtest->present && xinput && xinput->present;
}

bool X11Permissions::screenRecordingGranted()
{
    return m_x.isValid() && qgetenv("XDG_SESSION_TYPE") != "wayland";
}

// Asks the server for the root window's children as a real test of access. error must not be null;
// it is written only on failure.
bool X11Permissions::probeWindowList(QString *error)
{
    if (!m_x.isValid()) {
        *error = QStringLiteral("no X server connection");
        return false;
    }
    xcb_generic_error_t *failure = nullptr;
    xcb_query_tree_reply_t *tree
        = xcb_query_tree_reply(m_x.get(), xcb_query_tree(m_x.get(), m_x.root()), &failure);
    // A broken connection can yield neither a tree nor an error, which is reported as error 0.
    // Both pointers belong to the caller, and free accepts the null one.
    const bool listed = tree != nullptr;
    if (!listed)
        *error = QStringLiteral("the X server refused the window list (error %1)")
                     .arg(failure ? failure->error_code : 0);
    free(tree);
    free(failure);
    return listed;
}

// Upper-cased to match the table in commandFor: "ubuntu:GNOME" becomes UBUNTU and GNOME, and
// either may match a row.
DesktopSettingsOpener::DesktopSettingsOpener(DesktopLauncher &launcher, QString desktop)
    : m_launcher(launcher)
    , m_desktops(desktop.toUpper().split(QLatin1Char(':'), Qt::SkipEmptyParts))
{ }

QString DesktopSettingsOpener::currentDesktop()
{
    return QString::fromLocal8Bit(qgetenv("XDG_CURRENT_DESKTOP"));
}

// Returns an empty command for an unknown anchor or when no fitting tool is installed.
DesktopSettingsOpener::Command DesktopSettingsOpener::commandFor(const QString &anchor)
{
    struct Tool
    {
        const char *desktop; // nullptr: any desktop
        const char *anchor;
        const char *program;
        const char *argument;
    };
    // Each desktop's own settings tool at its page, first match wins; a desktop's tool is not
    // started on another (GNOME's refuses to run elsewhere). Started directly, never via a shell.
    static const Tool tools[] = {
        { "GNOME", "Privacy_Accessibility", "gnome-control-center", "universal-access" },
        { "GNOME", "Network", "gnome-control-center", "network" },
        { "KDE", "Privacy_Accessibility", "systemsettings", "kcm_access" },
        { "KDE", "Privacy_Accessibility", "systemsettings5", "kcm_access" },
        { "KDE", "Network", "systemsettings", "kcm_networkmanagement" },
        { "KDE", "Network", "systemsettings5", "kcm_networkmanagement" },
        { nullptr, "Network", "nm-connection-editor", nullptr },
    };
    // A row whose program is not installed is passed over. On KDE with only systemsettings5
    // present, "Network" skips the systemsettings row and takes the next; with neither, it reaches
    // nm-connection-editor, which starts without arguments. Row order is thus the order of
    // preference.
    for (const auto &tool : tools) {
        if (anchor != QLatin1String(tool.anchor))
            continue;
        if (tool.desktop && !m_desktops.contains(QLatin1String(tool.desktop)))
            continue;
        const QString program = m_launcher.findExecutable(QString::fromLatin1(tool.program));
        if (program.isEmpty())
            continue;
        Command command { program, {} };
        if (tool.argument)
            command.arguments << QString::fromLatin1(tool.argument);
        return command;
    }
    return {};
}

bool DesktopSettingsOpener::canOpen(const QString &anchor)
{
    return !commandFor(anchor).program.isEmpty();
}

bool DesktopSettingsOpener::open(const QString &anchor)
{
    // Looked up again and not remembered from canOpen, so a tool removed in between gives false.
    const Command command = commandFor(anchor);
    return !command.program.isEmpty() && m_launcher.startDetached(command.program, command.arguments);
}

WidgetAlerts::WidgetAlerts(X11Connection *x11)
    : m_x11(x11)
{ }

// Returns the position of the clicked button in buttons. The first label accepts and the others
// reject; with two labels, Escape counts as the second and gives 1. For an empty list QMessageBox
// supplies its own button, which is not in added, so the result is -1.
int WidgetAlerts::runModal(Style style, const QString &title, const QString &body, const QStringList &buttons)
{
    QMessageBox box(style == Style::warning ? QMessageBox::Warning : QMessageBox::Information, title, body);
    QList<QAbstractButton *> added;
    for (const QString &label : buttons)
        added.append(
            box.addButton(label, added.isEmpty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    // Brought forward once it is shown: a window asked to come forward before it exists on
    // screen is not.
    QTimer::singleShot(0, &box, [this, &box] {
        box.raise();
        if (QWindow *window = box.windowHandle())
            QtDesktopApplication::requestActivation(m_x11, window);
    });
    // Runs its own event loop, in which the zero timer above fires; the timer is tied to box and
    // cannot outlive it.
    box.exec();
    return int(added.indexOf(box.clickedButton()));
}
