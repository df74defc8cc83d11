#include "LinuxDesktop.h"

#include "X11Connection.h"

#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>

#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

X11Permissions::X11Permissions(X11Connection &connection)
    : m_x(connection)
{
}

bool X11Permissions::accessibilityTrusted()
{
    if (!m_x.isValid() || qgetenv("XDG_SESSION_TYPE") == "wayland")
        return false;
    const auto *xtest = xcb_get_extension_data(m_x.get(), &xcb_test_id);
    const auto *xinput = xcb_get_extension_data(m_x.get(), &xcb_input_id);
    return xtest && xtest->present && xinput && xinput->present;
}

bool X11Permissions::screenRecordingGranted()
{
    return m_x.isValid() && qgetenv("XDG_SESSION_TYPE") != "wayland";
}

bool DesktopSettingsOpener::open(const QString &anchor)
{
    struct Tool
    {
        const char *anchor;
        const char *program;
        const char *argument;
    };
    // Each desktop's own settings tool, first match wins; started directly, never via a shell.
    static const Tool tools[] = {
        {"Privacy_ScreenCapture", "gnome-control-center", "privacy"},
        {"Privacy_ScreenCapture", "systemsettings", "kcm_screenlocker"},
        {"Privacy_Accessibility", "gnome-control-center", "universal-access"},
        {"Privacy_Accessibility", "systemsettings", "kcm_access"},
        {"Network", "gnome-control-center", "network"},
        {"Network", "systemsettings", "kcm_networkmanagement"},
        {"Network", "nm-connection-editor", nullptr},
    };
    for (const auto &tool : tools) {
        if (anchor != QLatin1String(tool.anchor))
            continue;
        const QString program = QStandardPaths::findExecutable(QString::fromLatin1(tool.program));
        if (program.isEmpty())
            continue;
        QStringList arguments;
        if (tool.argument)
            arguments << QString::fromLatin1(tool.argument);
        return QProcess::startDetached(program, arguments);
    }
    return false;
}

int WidgetAlerts::runModal(Style style, const QString &title, const QString &body, const QStringList &buttons)
{
    QMessageBox box(style == Style::warning ? QMessageBox::Warning : QMessageBox::Information, title, body);
    QList<QAbstractButton *> added;
    for (const QString &label : buttons)
        added.append(box.addButton(label, added.isEmpty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    box.activateWindow();
    box.exec();
    return int(added.indexOf(box.clickedButton()));
}
