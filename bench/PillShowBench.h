#pragma once

// How soon the recording pill is on the X server after a key event, next to a plain Qt window
// made beforehand and shown on the same event. Needs an X server with a window manager (run it
// through tests/support/run-test.sh --x11).

#include "App/Dictation/AppState.h"
#include "App/Windows/FloatingWindowCoordinator.h"
#include "Core/SettingsStore.h"
#include "Overlay/QmlFloatingWindows.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/Linux/X11Connection.h"
#include "Platform/Linux/X11FloatingWindowSupport.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Utils/Notifier.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QQmlEngine>
#include <QRasterWindow>
#include <QtQml/QQmlExtensionPlugin>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/socket.h>

Q_IMPORT_QML_PLUGIN(DictraPlugin)

namespace PillShow {

// The focused window the key goes to; it runs the action on each press.
class KeyWindow : public QRasterWindow
{
public:
    std::function<void()> onPress;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        if (!event->isAutoRepeat() && onPress)
            onPress();
    }
};

// Watches map and unmap of windows on a connection and a thread of its own, and notes when
// each report came: the time a window reached the screen, whatever the program's own event loop
// is busy with then.
class MapWatch
{
public:
    using Clock = std::chrono::steady_clock;

    MapWatch()
        : m_c(xcb_connect(nullptr, nullptr))
        , m_reader([this] { read(); })
    {
    }
    ~MapWatch()
    {
        stopReading();
    }
    void follow(WId window)
    {
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_c, xcb_window_t(window), XCB_CW_EVENT_MASK, &mask);
        xcb_flush(m_c);
    }
    // When a map (or unmap) of the window came since the last call that found one.
    std::optional<Clock::time_point> seen(WId window, bool map)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_events.size(); ++i) {
            if (m_events[i].window == xcb_window_t(window) && m_events[i].map == map) {
                const Clock::time_point at = m_events[i].at;
                m_events.erase(m_events.begin(), m_events.begin() + qsizetype(i) + 1);
                return at;
            }
        }
        return std::nullopt;
    }

private:
    struct Event
    {
        xcb_window_t window;
        bool map;
        Clock::time_point at;
    };

    void read()
    {
        while (xcb_generic_event_t *event = xcb_wait_for_event(m_c)) {
            const Clock::time_point at = Clock::now();
            const uint8_t type = event->response_type & 0x7f;
            std::optional<Event> noted;
            if (type == XCB_MAP_NOTIFY)
                noted = Event{reinterpret_cast<xcb_map_notify_event_t *>(event)->window, true, at};
            else if (type == XCB_UNMAP_NOTIFY)
                noted = Event{reinterpret_cast<xcb_unmap_notify_event_t *>(event)->window, false, at};
            free(event);
            if (noted) {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_events.push_back(*noted);
            }
        }
    }
    // Wakes the reader with a connection shut down under it, then lets it go.
    void stopReading()
    {
        ::shutdown(xcb_get_file_descriptor(m_c), SHUT_RDWR);
        m_reader.join();
        xcb_disconnect(m_c);
    }

    xcb_connection_t *m_c;
    std::mutex m_mutex;
    std::vector<Event> m_events;
    std::thread m_reader;
};

// Spins the event loop until `done`, at most `boundMs`; false on time-out.
inline bool spinUntil(const std::function<bool()> &done, int boundMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > boundMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

inline double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

inline void report()
{
    MemoryUserDefaults defaults{QJsonObject{{QStringLiteral("appLanguage"), QStringLiteral("en")}}};
    MemorySecretStore secrets;
    UserDefaults::install(&defaults);
    SecretStore::install(&secrets);
    X11Connection x;
    X11FloatingWindowSupport support(x);
    AppState state;
    FakeClipboard clipboard;
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    QmlFloatingWindowFactory factory(engine, state, SettingsStore::shared(), clipboard, support);
    FloatingWindowCoordinator coordinator(state, factory, Notifier::shared());
    coordinator.start();

    // The plain window: the same kind of window as the pill (no window manager in the way, no
    // focus), with nothing in it.
    QRasterWindow plain;
    plain.setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus
                   | Qt::BypassWindowManagerHint);
    plain.resize(FloatingWindowCoordinator::recordingPillSize);
    plain.setPosition(500, 300);
    plain.create();

    KeyWindow keys;
    keys.resize(400, 300);
    keys.show();
    keys.requestActivate();
    if (!spinUntil([&] { return keys.isActive(); })) {
        std::printf("pill_show_ratio: not measured (the key window got no focus)\n");
        return;
    }

    Display *display = XOpenDisplay(nullptr);
    const KeyCode code = XKeysymToKeycode(display, XK_space);
    MapWatch watch;
    watch.follow(plain.winId());

    // One key event through the X server; how long until `window` is mapped.
    auto timeShow = [&](const std::function<void()> &show, const std::function<WId()> &window) -> double {
        keys.onPress = show;
        const auto start = std::chrono::steady_clock::now();
        XTestFakeKeyEvent(display, code, True, 0);
        XTestFakeKeyEvent(display, code, False, 0);
        XFlush(display);
        std::optional<MapWatch::Clock::time_point> mapped;
        if (!spinUntil([&] { return window() && (mapped = watch.seen(window(), true)); }))
            return -1;
        const std::chrono::duration<double> elapsed = *mapped - start;
        return elapsed.count();
    };
    auto pillId = [&]() -> WId {
        auto *pill = static_cast<QmlFloatingWindow *>(coordinator.recordingPill());
        return pill && pill->view() ? pill->view()->winId() : 0;
    };

    // A first showing builds the pill; the taps that follow reuse it.
    state.setShowInstructionInput(true);
    spinUntil([&] { return pillId() != 0; });
    watch.follow(pillId());
    state.setShowInstructionInput(false);
    spinUntil([&] { return watch.seen(pillId(), false).has_value(); }, 2000);

    QList<double> pillTimes;
    QList<double> plainTimes;
    for (int round = 0; round < 15; ++round) {
        const double pill = timeShow([&] { state.setShowInstructionInput(true); }, pillId);
        state.setShowInstructionInput(false);
        spinUntil([&] { return watch.seen(pillId(), false).has_value(); }, 2000);
        const double shown = timeShow([&] { plain.show(); }, [&] { return plain.winId(); });
        plain.hide();
        spinUntil([&] { return watch.seen(plain.winId(), false).has_value(); }, 2000);
        if (pill > 0 && shown > 0) {
            pillTimes.append(pill);
            plainTimes.append(shown);
        }
    }
    XCloseDisplay(display);
    coordinator.stop();
    const double pill = median(pillTimes);
    const double plainShown = median(plainTimes);
    std::printf("pill_show_ratio: %.2f (pill %.2f ms, plain window %.2f ms, median of %lld; goal <= 1.5)\n",
                plainShown > 0 ? pill / plainShown : 0.0, pill * 1e3, plainShown * 1e3, qlonglong(pillTimes.size()));
}

} // namespace PillShow
