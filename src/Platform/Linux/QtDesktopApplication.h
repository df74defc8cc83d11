#pragma once

#include "Platform/DesktopApplication.h"

#include <QObject>

class X11Connection;

// The running program as the X11 desktop sees it, through Qt's windows. A Linux desktop has
// no activation policies: the program counts as regular and the value is only remembered.
class QtDesktopApplication : public QObject, public DesktopApplication
{
    Q_OBJECT
public:
    // With an X connection, activation asks the window manager the way a task bar does, so
    // that a relaunch or a menu choice (the user's own request) is not taken for focus
    // stealing; without one, Qt asks.
    explicit QtDesktopApplication(X11Connection *x11 = nullptr, QObject *parent = nullptr);
    ~QtDesktopApplication() override;

    // Linux desktops show every program with a window alike.
    bool hasActivationPolicy() const override { return false; }
    ActivationPolicy activationPolicy() const override { return m_policy; }
    void setActivationPolicy(ActivationPolicy policy) override { m_policy = policy; }
    void activate() override;
    void bringForward(QWindow *window) override;
    QList<QWindow *> windows() const override;
    bool setIcon(const QString &path) override;
    void setQuitOnLastWindowClosed(bool quit) override;
    void setKeepWindowsReachable(bool keep) override;
    void quit() override;
    // quit() was called, also before the event loop ran.
    bool quitRequested() const { return m_quitting; }

    // Brings the window forward the way activation does: through the window manager as a task
    // bar asks, with an X connection; through Qt without.
    static void requestActivation(X11Connection *x11, QWindow *window);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    X11Connection *m_x11 = nullptr;
    ActivationPolicy m_policy = ActivationPolicy::regular;
    bool m_keepReachable = false;
    bool m_quitting = false;
};
