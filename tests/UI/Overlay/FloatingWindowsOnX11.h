#pragma once

// Include after Qt's headers: Xlib defines macros that clash with them.

#include "App/Dictation/AppState.h"
#include "App/Windows/FloatingWindowCoordinator.h"
#include "Core/SettingsStore.h"
#include "Overlay/QmlFloatingWindows.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/Linux/X11Connection.h"
#include "Platform/Linux/X11FloatingWindowSupport.h"
#include "Platform/Linux/X11WindowSystem.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "SharedSettings.h"
#include "Utils/Notifier.h"

#include <QJsonObject>
#include <QPoint>
#include <QQmlEngine>
#include <QTest>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <memory>

// Synthetic input through the X server, as a user's mouse and keyboard give it.
class XTestDevices
{
public:
    XTestDevices()
        : m_display(XOpenDisplay(nullptr))
    { }
    ~XTestDevices()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    XTestDevices(const XTestDevices &) = delete;
    XTestDevices &operator=(const XTestDevices &) = delete;

    bool isValid() const { return m_display; }
    void moveTo(QPoint p)
    {
        XTestFakeMotionEvent(m_display, -1, p.x(), p.y(), 0);
        XFlush(m_display);
    }
    void button(bool down)
    {
        XTestFakeButtonEvent(m_display, 1, down ? True : False, 0);
        XFlush(m_display);
    }
    void click(QPoint p)
    {
        moveTo(p);
        QTest::qWait(50);
        XTestFakeButtonEvent(m_display, 1, True, 0);
        XTestFakeButtonEvent(m_display, 1, False, 0);
        XFlush(m_display);
    }
    void key(KeySym symbol) { keycode(XKeysymToKeycode(m_display, symbol)); }
    // A key the keyboard map may not name (F19, the fn key as the session has it, is 197).
    void keycode(unsigned int code)
    {
        XTestFakeKeyEvent(m_display, code, True, 0);
        XTestFakeKeyEvent(m_display, code, False, 0);
        XFlush(m_display);
    }

private:
    Display *m_display;
};

// The floating windows as the program builds them, on the X server of the test: the real
// views, window factory and coordinator over a controller state the test sets.
class FloatingWindowsOnX11
{
protected:
    // After the test has checked that an X server and the checkout's resources are there.
    void buildFloatingWindows()
    {
        m_settings = std::make_unique<SharedSettings>(m_defaults, m_secrets);
        m_windows = std::make_unique<X11WindowSystem>(m_x);
        m_support = std::make_unique<X11FloatingWindowSupport>(m_x);
        m_engine = std::make_unique<QQmlEngine>();
        m_engine->addImportPath(QStringLiteral("qrc:/"));
        m_factory = std::make_unique<QmlFloatingWindowFactory>(
            *m_engine, m_state, m_settings->settings(), m_clipboard, *m_support);
        m_coordinator = std::make_unique<FloatingWindowCoordinator>(m_state, *m_factory, m_notifier);
    }

    MemoryUserDefaults m_defaults { QJsonObject { { QStringLiteral("appLanguage"), QStringLiteral("en") } } };
    MemorySecretStore m_secrets;
    std::unique_ptr<SharedSettings> m_settings;
    Notifier m_notifier;
    X11Connection m_x;
    std::unique_ptr<X11WindowSystem> m_windows;
    std::unique_ptr<X11FloatingWindowSupport> m_support;
    AppState m_state;
    FakeClipboard m_clipboard;
    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<QmlFloatingWindowFactory> m_factory;
    std::unique_ptr<FloatingWindowCoordinator> m_coordinator;
};
