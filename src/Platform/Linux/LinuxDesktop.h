#pragma once

#include "Platform/Alerts.h"
#include "Platform/Permissions.h"

class X11Connection;

// X11 lets any client read windows and send synthetic keys once XTEST and XInput are there;
// a Wayland session lets us do neither.
class X11Permissions : public Permissions
{
public:
    explicit X11Permissions(X11Connection &connection);
    bool accessibilityTrusted() override;
    bool screenRecordingGranted() override;

private:
    X11Connection &m_x;
};

class DesktopSettingsOpener : public SystemSettingsOpener
{
public:
    bool open(const QString &anchor) override;
};

class WidgetAlerts : public Alerts
{
public:
    int runModal(Style style, const QString &title, const QString &body, const QStringList &buttons) override;
};
