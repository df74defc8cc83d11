#pragma once

// fn tap to the recording pill on the screen, as the user waits for it: the fn key (F19)
// pressed, held as a hand holds it and released through XTest, read by the real X11 key source
// and the key listener, handed to the controller's recording start (which also notes the
// application in front as the paste target) and shown by the floating-window coordinator; the
// time runs from the release until another X client sees the pill mapped. The controller is
// built as the program builds it, over the real window system and a recorder on a stand-in
// microphone; the pill is whatever the program has made of it by the time of the tap.
// A run starts the program six times, as the program starts: its main window is shown (a plain
// Qt Quick window stands in for it) and the pill is prepared as the program prepares it; the
// first tap of each start comes 1 s after that window was mapped, with the main window in front.
// Then the user of the last start turns to another application, a terminal in a process of its
// own, and taps on: twelve taps in all for that start.
// Floor, in the same run, in turns with ours: a Qt Quick window of the pill's kind, size and
// format made beforehand (never shown before its first tap), shown by an XInput2 listener in
// this process on the same key event. The listener keeps the key from the application in front,
// as the program must: a grab of the key, which the X server takes at the press and ends at the
// release, telling the window in front that the keyboard left it and came back (at a start, the
// main window, whose process is the one that shows the pill). A bare listener, which lets the
// key through, shows the same window in turns with both. Which of the three goes first changes
// from one tap to the next: the first meets a desktop that has been still, which costs it more.
// "pill_show_ratio" is our median over the floor's for the last start's twelve taps;
// "early_tap_ratio" is the median of the starts' first taps over the floor's. The same over the
// bare listener's taps, "pill_show_bare_ratio" and "early_tap_bare_ratio", are information.
// Needs an X server with a window manager (run it through tests/support/run-test.sh --x11).
// The controller logs on standard output: run with `> /dev/null --benchmark_out=<file>
// --benchmark_out_format=console` to keep the figures apart from the log.

#include "App/Dictation/AppState.h"
#include "App/Windows/FloatingWindowCoordinator.h"
#include "Core/AudioRecorder.h"
#include "Core/KeyListener.h"
#include "Core/SettingsStore.h"
#include "FirstFrame.h"
#include "Overlay/QmlFloatingWindows.h"
#include "Platform/Fake/FakeAudioInput.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/Linux/X11Connection.h"
#include "Platform/Linux/X11FloatingWindowSupport.h"
#include "Platform/Linux/X11KeyEventSource.h"
#include "Platform/Linux/X11WindowSystem.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Services/STT/AliyunSTTProvider.h"
#include "SharedSettings.h"
#include "Utils/Notifier.h"
#include "Utils/SoundPlayer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QtQml/QQmlExtensionPlugin>

#include <benchmark/benchmark.h>

#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/socket.h>

Q_IMPORT_QML_PLUGIN(DictraPlugin)

namespace PillShow {

using Clock = std::chrono::steady_clock;

constexpr int F19 = 197; // the remapped fn key's X key code
constexpr int holdMs = 60; // how long a tap holds the key down

// Watches map and unmap of the top-level windows that bypass the window manager (the pills and
// the floor's window are direct children of the root window), on a connection and a thread of
// its own, and notes when each report came: the time a window reached the screen, whatever the
// program's own event loop is busy with then. Every such window is watched from the start, so
// no map can come before the watch does.
class MapWatch
{
public:
    MapWatch()
        : m_c(xcb_connect(nullptr, nullptr))
    {
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        xcb_change_window_attributes(m_c, root, XCB_CW_EVENT_MASK, &mask);
        std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); // in force now
        m_reader = std::thread([this] { read(); });
    }
    ~MapWatch()
    {
        ::shutdown(xcb_get_file_descriptor(m_c), SHUT_RDWR); // wakes the reader
        m_reader.join();
        xcb_disconnect(m_c);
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
                noted = Event { reinterpret_cast<xcb_map_notify_event_t *>(event)->window, true, at };
            else if (type == XCB_UNMAP_NOTIFY)
                noted = Event { reinterpret_cast<xcb_unmap_notify_event_t *>(event)->window, false, at };
            std::free(event);
            if (noted) {
                const std::lock_guard<std::mutex> lock(m_mutex);
                m_events.push_back(*noted);
            }
        }
    }

    xcb_connection_t *m_c;
    std::mutex m_mutex;
    std::vector<Event> m_events;
    std::thread m_reader;
};

// Types keys through XTest from a connection of its own.
class Injector
{
public:
    Injector()
        : m_c(xcb_connect(nullptr, nullptr))
    { }
    ~Injector() { xcb_disconnect(m_c); }
    void key(int keycode, bool press)
    {
        xcb_test_fake_input(m_c, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, uint8_t(keycode), XCB_CURRENT_TIME,
            XCB_NONE, 0, 0, 0);
        xcb_flush(m_c);
    }

private:
    xcb_connection_t *m_c;
};

// The floor's key listener: XInput2 raw key events on the root window, read through the event
// loop; it shows the window on the release of the fn key. Holding, it also grabs the key on the
// root window, as the program does to keep it from the application in front; the X server then
// sends the grab's client the release as a core event instead of a raw one.
class FloorListener
{
public:
    FloorListener(QWindow &window, bool holdKey)
        : m_c(xcb_connect(nullptr, nullptr))
    {
        const auto *xi = xcb_get_extension_data(m_c, &xcb_input_id);
        if (!xi || !xi->present)
            return;
        m_opcode = xi->major_opcode;
        std::free(xcb_input_xi_query_version_reply(m_c, xcb_input_xi_query_version(m_c, 2, 2), nullptr));
        struct
        {
            xcb_input_event_mask_t head;
            uint32_t mask;
        } selection { { XCB_INPUT_DEVICE_ALL_MASTER, 1 },
            XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE };
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        xcb_generic_error_t *error
            = xcb_request_check(m_c, xcb_input_xi_select_events_checked(m_c, root, 1, &selection.head));
        m_ok = !error;
        std::free(error);
        if (m_ok && holdKey) {
            error = xcb_request_check(m_c,
                xcb_grab_key_checked(
                    m_c, 1, root, XCB_MOD_MASK_ANY, F19, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
            m_ok = !error;
            std::free(error);
        }
        m_notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(m_c), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this, &window] {
            while (xcb_generic_event_t *event = xcb_poll_for_event(m_c)) {
                const uint8_t type = event->response_type & 0x7f;
                const auto *raw = reinterpret_cast<const xcb_input_raw_key_press_event_t *>(event);
                if (type == XCB_GE_GENERIC && raw->extension == m_opcode && raw->detail == F19) {
                    if (raw->event_type == XCB_INPUT_RAW_KEY_PRESS)
                        pressed = true;
                    else if (raw->event_type == XCB_INPUT_RAW_KEY_RELEASE)
                        window.show();
                } else if ((type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE)
                    && reinterpret_cast<const xcb_key_press_event_t *>(event)->detail == F19) {
                    if (type == XCB_KEY_PRESS)
                        pressed = true;
                    else
                        window.show();
                }
                std::free(event);
            }
        });
    }
    ~FloorListener()
    {
        m_notifier.reset();
        xcb_disconnect(m_c); // drops the grab
    }
    bool ok() const { return m_ok; }

    bool pressed = false;

private:
    xcb_connection_t *m_c;
    uint8_t m_opcode = 0;
    bool m_ok = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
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

inline double loadAverage()
{
    double load = 0;
    if (std::FILE *file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1)
            load = 0;
        std::fclose(file);
    }
    return load;
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::nth_element(values.begin(), values.begin() + qsizetype(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// The cues are not what is measured, and a benchmark makes no sound.
class SilentCues : public SoundPlayer
{
public:
    SilentCues()
        : SoundPlayer(ResourceLocator::Roots {})
    { }
    void play(const QString &) override { }
};

// The application in front, which the key goes to: a terminal, in a process of its own as on a
// desktop (a window of this process would have its share of each tap, the focus changes that
// come with the key's grab among it, handled on the thread that shows the pill).
class FrontApplication
{
public:
    FrontApplication()
        : m_c(xcb_connect(nullptr, nullptr))
    {
        m_process.start(QStringLiteral("xterm"),
            { QStringLiteral("-geometry"), QStringLiteral("60x15+40+40"), QStringLiteral("-e"),
                QStringLiteral("sleep"), QStringLiteral("3600") });
    }
    bool started() { return m_process.waitForStarted(); }
    ~FrontApplication()
    {
        m_process.kill();
        m_process.waitForFinished();
        xcb_disconnect(m_c);
    }
    // Asks the window manager to make the terminal the active window, as a click on it would.
    void activate()
    {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        auto *list = xcb_get_property_reply(
            m_c, xcb_get_property(m_c, 0, root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 1024), nullptr);
        const int count = list ? xcb_get_property_value_length(list) / 4 : 0;
        const auto *clients
            = list ? static_cast<const xcb_window_t *>(xcb_get_property_value(list)) : nullptr;
        for (int i = 0; i < count; ++i) {
            if (cardinal(clients[i], atom("_NET_WM_PID")) != quint32(m_process.processId()))
                continue;
            xcb_client_message_event_t message {};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = clients[i];
            message.type = atom("_NET_ACTIVE_WINDOW");
            message.data.data32[0] = 2; // asked for by a pager, which a window manager obeys
            xcb_send_event(m_c, 0, root,
                XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                reinterpret_cast<const char *>(&message));
        }
        std::free(list);
        xcb_flush(m_c);
    }
    // Whether the window manager has made the terminal the active window and the X server has
    // given it the keyboard.
    bool focused()
    {
        if (m_process.state() != QProcess::Running || xcb_connection_has_error(m_c))
            return false;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        const xcb_window_t active = windowProperty(root, atom("_NET_ACTIVE_WINDOW"));
        if (!active || cardinal(active, atom("_NET_WM_PID")) != quint32(m_process.processId()))
            return false;
        auto *focus = xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr);
        const bool held = focus && focus->focus != XCB_NONE && focus->focus != root;
        std::free(focus);
        return held;
    }

private:
    xcb_atom_t atom(const char *name)
    {
        auto *reply
            = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return atom;
    }
    quint32 cardinal(xcb_window_t window, xcb_atom_t property, xcb_atom_t type = XCB_ATOM_CARDINAL)
    {
        auto *reply
            = xcb_get_property_reply(m_c, xcb_get_property(m_c, 0, window, property, type, 0, 1), nullptr);
        quint32 value = 0;
        if (reply && xcb_get_property_value_length(reply) >= 4)
            value = *static_cast<const quint32 *>(xcb_get_property_value(reply));
        std::free(reply);
        return value;
    }
    xcb_window_t windowProperty(xcb_window_t window, xcb_atom_t property)
    {
        return cardinal(window, property, XCB_ATOM_WINDOW);
    }

    xcb_connection_t *m_c;
    QProcess m_process;
};

constexpr int starts = 6; // starts of the program in a run, each with its first tap
constexpr int taps = 12; // taps of the last start: its first, then 11 with the terminal in front

// What one start of the program makes for the pill: its engine, the coordinator (which prepares
// the pill once the main window has drawn its first frame) and the main window, for which a
// plain Qt Quick window stands in. Beside them the floor's window, of the pill's kind, size and
// format (no window manager in the way, no focus, transparent), made with one item in it and
// never shown before its first tap.
struct Launch
{
    Launch(AppState &appState, SettingsStore &settings, Clipboard &clipboard, FloatingWindowSupport &support)
        : factory(withImports(engine), appState, settings, clipboard, support)
        , coordinator(appState, factory, notifier)
        , capsule(floor.contentItem())
        , content(mainWindow.contentItem())
    {
        floor.setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
            | Qt::WindowDoesNotAcceptFocus | Qt::BypassWindowManagerHint);
        QSurfaceFormat format = floor.format();
        format.setAlphaBufferSize(8);
        floor.setFormat(format);
        floor.setColor(Qt::transparent);
        floor.resize(FloatingWindowCoordinator::recordingPillSize);
        floor.setPosition(500, 300);
        capsule.setSize(QSizeF(FloatingWindowCoordinator::recordingPillSize));
        floor.create();
        mainWindow.resize(400, 300);
        content.setSize(QSizeF(400, 300));
    }

    static QQmlEngine &withImports(QQmlEngine &engine)
    {
        engine.addImportPath(QStringLiteral("qrc:/"));
        return engine;
    }

    QQmlEngine engine;
    QmlFloatingWindowFactory factory;
    Notifier notifier;
    FloatingWindowCoordinator coordinator;
    QQuickWindow floor;
    QQuickItem capsule;
    QQuickWindow mainWindow;
    QQuickItem content;
};

inline void pillShow(benchmark::State &state)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        state.SkipWithError("no X server");
        return;
    }
    MemoryUserDefaults defaults { QJsonObject { { QStringLiteral("appLanguage"), QStringLiteral("en") } } };
    MemorySecretStore secrets;
    // What the views' texts follow.
    SharedSettings shared(defaults, secrets);
    SettingsStore settings(defaults, secrets, { QString(), { QStringLiteral("en") }, {} });
    settings.setProvider(Provider::openRouter); // no speech service to reach

    // The controller as the program wires it, over the desktop.
    X11Connection x;
    X11WindowSystem windows(x);
    X11FloatingWindowSupport support(x);
    FakeAudioInput microphone;
    microphone.setDefaultInput("microphone");
    AudioRecorder recorder(microphone, ::Clock::system(), settings);
    X11KeyEventSource keys;
    KeyListener listener(keys);
    // The recogniser makes the controller start the microphone at the tap, as the program's
    // does (the provider streams nothing).
    const QUrl nowhere(QStringLiteral("ws://127.0.0.1:9/"));
    AliyunSTTProvider recogniser(
        settings, [] { return QString(); }, ::Clock::system(),
        RealtimeProtocol::Endpoints { nowhere, nowhere });
    SilentCues cues;
    AppState::Components components;
    components.keyListener = &listener;
    components.audioRecorder = &recorder;
    components.aliyunSTT = &recogniser;
    components.soundPlayer = &cues;
    components.settings = &settings;
    components.windows = &windows;
    AppState appState(components);
    FakeClipboard clipboard;

    FrontApplication front;
    if (!front.started()) {
        state.SkipWithError("no terminal to put in front (xterm did not start)");
        return;
    }
    if (!spinUntil([&] { return front.focused(); }, 20000)) {
        state.SkipWithError("the terminal in front got no focus");
        return;
    }

    MapWatch watch;
    Injector injector;

    std::unique_ptr<Launch> launch;
    auto pillId = [&]() -> WId {
        auto *pill = static_cast<QmlFloatingWindow *>(launch->coordinator.recordingPill());
        return pill && pill->view() ? pill->view()->winId() : 0;
    };

    // One tap: fn pressed, and once the press has been read, released; how long from the
    // release until `window` is mapped (negative when it was not).
    auto tap = [&](const std::function<bool()> &pressRead, const std::function<WId()> &window) -> double {
        injector.key(F19, true);
        if (!spinUntil(pressRead))
            return -1;
        // A hand holds the key for some tens of milliseconds: what the press sets going (the
        // grab the press activates, and its end) is over before the release.
        spinUntil([] { return false; }, holdMs);
        const Clock::time_point released = Clock::now();
        injector.key(F19, false);
        std::optional<Clock::time_point> mapped;
        if (!spinUntil([&] { return window() && (mapped = watch.seen(window(), true)); }))
            return -1;
        return std::chrono::duration<double>(*mapped - released).count();
    };

    // Our tap; false (with the reason given) when the pill was not shown.
    auto tapOurs = [&](double &pill) {
        listener.start();
        pill = tap([&] { return listener.fnPressed(); }, pillId);
        const WId shown = pillId(); // null once it is meant to be hidden
        appState.handleCancel();
        if (pill < 0 || !spinUntil([&] { return watch.seen(shown, false).has_value(); }, 2000)) {
            state.SkipWithError("the pill was not shown");
            return false;
        }
        listener.stop();
        QCoreApplication::processEvents();
        return true;
    };
    // A floor's tap, holding the key or bare; false (with the reason given) when its window was
    // not shown.
    auto tapFloor = [&](double &plain, bool holdKey) {
        {
            FloorListener floorKeys(launch->floor, holdKey);
            if (!floorKeys.ok()) {
                state.SkipWithError("no XInput2, or the key is held by another client");
                return false;
            }
            plain = tap([&] { return floorKeys.pressed; }, [&] { return launch->floor.winId(); });
        }
        launch->floor.hide();
        if (plain < 0
            || !spinUntil([&] { return watch.seen(launch->floor.winId(), false).has_value(); }, 2000)) {
            state.SkipWithError("the floor's window was not shown");
            return false;
        }
        return true;
    };
    // The times of each kind of tap: ours, the floor's and the bare listener's.
    struct Taps
    {
        std::vector<double> pill, plain, bare;
    };
    // The three taps, starting at the one `first` names and going round: the tap that goes first
    // meets a desktop that has been still, the others a desktop that has just shown a window.
    // Noted in `into`, and in `also` when given; false when a window was not shown.
    auto tapAll = [&](int first, Taps &into, Taps *also = nullptr) {
        double pill = -1, plain = -1, bare = -1;
        const std::function<bool()> each[] = { [&] { return tapOurs(pill); },
            [&] { return tapFloor(plain, true); }, [&] { return tapFloor(bare, false); } };
        for (int i = 0; i < 3; ++i) {
            if (!each[(first + i) % 3]())
                return false;
            // Taps of a hand, not of a machine: the next a little later.
            spinUntil([] { return false; }, 100);
        }
        for (Taps *taps : { &into, also }) {
            if (taps) {
                taps->pill.push_back(pill);
                taps->plain.push_back(plain);
                taps->bare.push_back(bare);
            }
        }
        return true;
    };

    Taps early, last; // the starts' first taps, and the last start's taps
    for (auto _ : state) {
        for (int start = 0; start < starts; ++start) {
            // The program's start: the coordinator starts, the main window is shown, and the
            // pill is prepared as the program prepares it.
            if (launch)
                launch->coordinator.stop();
            launch.reset();
            launch = std::make_unique<Launch>(appState, settings, clipboard, support);
            launch->coordinator.start();
            runAfterFirstFrame({ &launch->mainWindow }, &launch->coordinator,
                [coordinator = &launch->coordinator] { coordinator->prepareRecordingPill(); });
            launch->mainWindow.show();
            // The window manager maps it inside a frame of its own: its first exposure is its map.
            if (!spinUntil([&] { return launch->mainWindow.isExposed(); }, 20000)) {
                state.SkipWithError("the stand-in main window was not mapped");
                return;
            }
            const Clock::time_point mainMapped = Clock::now();
            // The first tap, 1 s after the main window was mapped, with it in front.
            spinUntil([&] { return Clock::now() >= mainMapped + std::chrono::seconds(1); }, 2000);
            // The last start goes on: its first tap is the first of its taps.
            if (!tapAll(start % 3, early, start == starts - 1 ? &last : nullptr))
                return;
        }

        // The user turns to the terminal.
        launch->mainWindow.hide();
        if (!spinUntil([&] { return front.focused(); }, 2000)) {
            front.activate();
            if (!spinUntil([&] { return front.focused(); }, 20000)) {
                state.SkipWithError("the terminal in front got no focus back");
                return;
            }
        }
        // A moment later, as a hand would be.
        spinUntil([] { return false; }, 500);
        for (int round = 1; round < taps; ++round) {
            // The turns go on from the start's first tap: each kind goes first in 4 of the 12.
            if (!tapAll((starts - 1 + round) % 3, last))
                return;
        }
    }
    launch->coordinator.stop();
    launch.reset();
    const double pill = median(last.pill);
    const double plain = median(last.plain);
    const double bare = median(last.bare);
    state.counters["pill_ms"] = pill * 1e3;
    state.counters["floor_ms"] = plain * 1e3;
    state.counters["bare_floor_ms"] = bare * 1e3;
    const double earlyPill = median(early.pill);
    const double earlyPlain = median(early.plain);
    const double earlyBare = median(early.bare);
    state.counters["early_pill_ms"] = earlyPill * 1e3;
    state.counters["early_floor_ms"] = earlyPlain * 1e3;
    state.counters["early_bare_floor_ms"] = earlyBare * 1e3;
    state.counters["pill_show_ratio"] = pill / std::max(plain, 1e-9);
    state.counters["early_tap_ratio"] = earlyPill / std::max(earlyPlain, 1e-9);
    state.counters["pill_show_bare_ratio"] = pill / std::max(bare, 1e-9);
    state.counters["early_tap_bare_ratio"] = earlyPill / std::max(earlyBare, 1e-9);
    state.counters["load_avg"] = loadAverage();
}

} // namespace PillShow

BENCHMARK(PillShow::pillShow)->Name("pillShow")->Iterations(1)->Unit(benchmark::kMillisecond);
