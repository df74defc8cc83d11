#pragma once

#include "Platform/Alerts.h"
#include "Platform/DesktopLauncher.h"
#include "Platform/Permissions.h"

#include <QStringList>

class X11Connection;

// X11 lets any client read windows and send synthetic keys once XTEST and XInput are there;
// a Wayland session lets us do neither.
class X11Permissions : public Permissions
{
public:
    explicit X11Permissions(X11Connection &connection);
    bool accessibilityTrusted() override;
    bool screenRecordingGranted() override;
    bool probeWindowList(QString *error) override;

private:
    X11Connection &m_x;
};

// The settings tool of the desktop the session runs (XDG_CURRENT_DESKTOP), at the page for the
// anchor. No desktop has a page that governs reading other windows: on X11 every client may,
// and Wayland lets no X11 client, whatever its settings say. So there is none for
// "Privacy_ScreenCapture".
class DesktopSettingsOpener : public SystemSettingsOpener
{
public:
    explicit DesktopSettingsOpener(DesktopLauncher &launcher, QString desktop = currentDesktop());
    // The session's desktop names, as XDG_CURRENT_DESKTOP gives them ("ubuntu:GNOME").
    static QString currentDesktop();

    bool canOpen(const QString &anchor) override;
    bool open(const QString &anchor) override;

private:
    struct Command
    {
        QString program; // empty: none
        QStringList arguments;
    };
    Command commandFor(const QString &anchor);

    DesktopLauncher &m_launcher;
    QStringList m_desktops;
};

// A modal message box, brought forward as activation does once it is on screen.
class WidgetAlerts : public Alerts
{
public:
    explicit WidgetAlerts(X11Connection *x11 = nullptr);
    int runModal(Style style, const QString &title, const QString &body, const QStringList &buttons) override;

private:
    X11Connection *m_x11;
};
