// Key routing: every key press of the desktop goes through it.
//  - BM_RouteOrdinaryKey, BM_RouteFnTap: the listener's decisions alone, on the fake source.
//  - BM_X11*: the real X11 source and the listener under an X server, keys injected through
//    XTest from a second connection. The floor, measured in the same run on the same keys in
//    turns with ours: a minimal xcb client in this process, read through the same Qt event loop,
//    that holds the fn key grabbed as the program does and makes exactly the program's grab
//    changes on each key event of the cycle (the combination keys at the fn press, Return and
//    Space instead at the release that starts a recording, none at Esc), written once per batch
//    of events as xcb writes them.
//    "ours_us" and "floor_us" are the GUI-thread time each costs per key event: reading it,
//    deciding, changing the grabs, and (ours) routing it, delivering the callbacks and the
//    hold-hint timer, with every round of the event loop these take. GUI-thread time is all the
//    time spent in the event loop except its waits for something to happen (polls that may
//    block): a wait for the X server counts in full. "*_ratio" is ours_us / floor_us, the
//    figure printed first: what our source and listener cost beside the least client that does
//    the same to the X server. "end_to_end_us" and "floor_end_to_end_us" are from injection
//    until the key was decided (ours) or read (floor).
// Needs an X server: with DISPLAY unset it starts its own Xvfb on a free display number
// (or run it inside tests/support/run-test.sh --x11 -- bench/bench_KeyListener).
// Figures only mean something on a Release build.
#include "Core/KeyListener.h"
#include "Headline.h"
#include "OwnXServer.h"
#include "Platform/Fake/FakeKeyEventSource.h"
#include "Platform/KeyCodes.h"
#include "Platform/Linux/X11KeyEventSource.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <glib.h>

#include <linux/input-event-codes.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using SteadyClock = std::chrono::steady_clock;

double microseconds(SteadyClock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// Adds up the time the GUI thread is busy while timing is on: every call into the event loop,
// less the polls in which the loop may block waiting for something to happen. So every wake-up
// counts with all it costs (socket reads, timers, posted events, the loop's own round), and a
// wait inside someone's handler counts too. Time the thread stood ready to run while other
// programs had the processors (the kernel's run delay for the thread) is nobody's path and is
// left out, so a loaded machine does not blur the figures.
class BusyTime
{
public:
    // Needs Qt's GLib event loop, whose polls it watches; false with any other.
    static bool install()
    {
        if (!QAbstractEventDispatcher::instance()
            || !QAbstractEventDispatcher::instance()->inherits("QEventDispatcherGlib"))
            return false;
        s_schedstat = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        s_poll = g_main_context_get_poll_func(nullptr);
        g_main_context_set_poll_func(nullptr, &BusyTime::poll);
        return true;
    }
    static bool installed() { return s_poll != nullptr; }

    static void start()
    {
        s_busy = {};
        s_runDelay = {};
        s_timing = true;
    }
    static SteadyClock::duration stop()
    {
        s_timing = false;
        return s_busy - s_runDelay;
    }

    static void processEvents(QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents)
    {
        const auto delayBefore = runDelay();
        const auto start = SteadyClock::now();
        QCoreApplication::processEvents(flags);
        const auto end = SteadyClock::now();
        if (s_timing) {
            s_busy += end - start;
            s_runDelay += runDelay() - delayBefore;
        }
    }

private:
    static gint poll(GPollFD *fds, guint count, gint timeout)
    {
        if (!s_timing || timeout == 0)
            return s_poll(fds, count, timeout);
        const auto start = SteadyClock::now();
        const auto delayBefore = runDelay();
        const gint result = s_poll(fds, count, timeout);
        s_runDelay -= runDelay() - delayBefore; // waking from a wait is not busy time either
        s_busy -= SteadyClock::now() - start;
        return result;
    }

    // The time this thread has spent ready to run but not running, from the kernel.
    static SteadyClock::duration runDelay()
    {
        if (s_schedstat < 0)
            return {};
        char text[96];
        const ssize_t n = ::pread(s_schedstat, text, sizeof text - 1, 0);
        if (n <= 0)
            return {};
        text[n] = 0;
        unsigned long long onCpu = 0, waiting = 0;
        if (std::sscanf(text, "%llu %llu", &onCpu, &waiting) != 2)
            return {};
        return std::chrono::nanoseconds(waiting);
    }

    static inline GPollFunc s_poll = nullptr;
    static inline int s_schedstat = -1;
    static inline bool s_timing = false;
    static inline SteadyClock::duration s_busy {};
    static inline SteadyClock::duration s_runDelay {};
};

constexpr int x11(int evdev)
{
    return evdev + 8;
}

// Keys typed through XTest; each call is one key event at the server.
class Injector
{
public:
    Injector()
        : m_connection(xcb_connect(nullptr, nullptr))
    { }
    ~Injector() { xcb_disconnect(m_connection); }
    bool ok() const { return !xcb_connection_has_error(m_connection); }
    void key(int keycode, bool press)
    {
        xcb_test_fake_input(m_connection, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, uint8_t(keycode),
            XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(m_connection);
    }

private:
    xcb_connection_t *m_connection;
};

// The grab changes the program makes on one key event: keys it grabs (in every modifier state
// it grabs them in) and keys it lets go.
struct GrabChange
{
    QList<int> grab;
    QList<int> ungrab;
};

// The X key codes of Mac-style key codes, as the source grabs them.
QList<int> x11Keys(std::initializer_list<int64_t> macKeyCodes)
{
    QList<int> keys;
    for (const int64_t code : macKeyCodes)
        for (const int evdev : KeyCodes::evdevCodes(code))
            keys.append(evdev + KeyCodes::x11Offset);
    return keys;
}

// The floor: the least xcb client that does to the X server what our source does on a cycle of
// keys. It selects XInput2 raw key events on the root window, holds the fn key (F19) grabbed
// in the same modifier states, gives up the keyboard grab a grabbed key's press brings, takes a
// key's raw and core copies for one event, and on the n-th event of the cycle makes the n-th
// grab change, all requests of a batch of events written at once. Read through the event loop.
class FloorClient
{
public:
    FloorClient(QList<GrabChange> script, int fnKey)
        : m_connection(xcb_connect(nullptr, nullptr))
        , m_script(std::move(script))
    {
        const auto *xi = xcb_get_extension_data(m_connection, &xcb_input_id);
        if (!xi || !xi->present)
            return;
        m_opcode = xi->major_opcode;
        std::free(xcb_input_xi_query_version_reply(
            m_connection, xcb_input_xi_query_version(m_connection, 2, 2), nullptr));
        struct
        {
            xcb_input_event_mask_t head;
            uint32_t mask;
        } selection { { XCB_INPUT_DEVICE_ALL_MASTER, 1 },
            XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE };
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        xcb_generic_error_t *error = xcb_request_check(
            m_connection, xcb_input_xi_select_events_checked(m_connection, m_root, 1, &selection.head));
        m_ok = !error;
        std::free(error);
        grab(fnKey);
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
        m_notifier
            = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(m_connection), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { read(); });
    }
    ~FloorClient()
    {
        m_notifier.reset();
        xcb_disconnect(m_connection);
    }
    bool ok() const { return m_ok; }

    int received = 0;
    SteadyClock::time_point receivedAt;

private:
    // The modifier states the source grabs a key in: none and Shift, each with every lock state.
    void grab(int key)
    {
        for (const uint16_t held : { uint16_t(0), uint16_t(XCB_MOD_MASK_SHIFT) })
            for (const uint16_t locks : { uint16_t(0), uint16_t(XCB_MOD_MASK_LOCK), uint16_t(XCB_MOD_MASK_2),
                     uint16_t(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2) })
                xcb_grab_key(m_connection, 1, m_root, uint16_t(held | locks), xcb_keycode_t(key),
                    XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        m_grabbed[key & 0xff] = true;
    }
    void ungrab(int key)
    {
        xcb_ungrab_key(m_connection, xcb_keycode_t(key), m_root, XCB_MOD_MASK_ANY);
        m_grabbed[key & 0xff] = false;
    }

    void take(int key, bool press, uint32_t time, bool core)
    {
        // A grabbed key's press brings a grab of the whole keyboard, given up at once.
        if (press && m_grabbed[key & 0xff] && !(m_ungrabbedKey == key && m_ungrabbedTime == time)) {
            xcb_ungrab_keyboard(m_connection, time);
            m_ungrabbedKey = key;
            m_ungrabbedTime = time;
            m_written = true;
        }
        // The other copy of the event seen last.
        if (m_last.key == key && m_last.press == press && m_last.time == time && m_last.core != core) {
            m_last = {};
            return;
        }
        m_last = { key, press, time, core };
        if (!m_script.isEmpty()) {
            const GrabChange &change = m_script.at(received % m_script.size());
            for (const int changed : change.ungrab)
                ungrab(changed);
            for (const int changed : change.grab)
                grab(changed);
            m_written = m_written || !change.grab.isEmpty() || !change.ungrab.isEmpty();
        }
        ++received;
        receivedAt = SteadyClock::now();
    }

    // One read of the socket per wake-up, as the source under test reads it: what comes later
    // wakes the loop again.
    void read()
    {
        xcb_generic_event_t *event = xcb_poll_for_event(m_connection);
        while (event) {
            const uint8_t type = event->response_type & 0x7f;
            if (type == XCB_GE_GENERIC
                && reinterpret_cast<xcb_ge_generic_event_t *>(event)->extension == m_opcode) {
                const auto *raw = reinterpret_cast<const xcb_input_raw_key_press_event_t *>(event);
                if (raw->event_type == XCB_INPUT_RAW_KEY_PRESS
                    || raw->event_type == XCB_INPUT_RAW_KEY_RELEASE)
                    take(int(raw->detail), raw->event_type == XCB_INPUT_RAW_KEY_PRESS, raw->time, false);
            } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
                const auto *core = reinterpret_cast<const xcb_key_press_event_t *>(event);
                take(core->detail, type == XCB_KEY_PRESS, core->time, true);
            }
            std::free(event);
            event = xcb_poll_for_queued_event(m_connection);
        }
        if (std::exchange(m_written, false))
            xcb_flush(m_connection);
    }

    struct Seen
    {
        int key = 0;
        bool press = false;
        uint32_t time = 0;
        bool core = false;
    };

    xcb_connection_t *m_connection;
    QList<GrabChange> m_script;
    xcb_window_t m_root = XCB_NONE;
    uint8_t m_opcode = 0;
    bool m_ok = false;
    std::array<bool, 256> m_grabbed {};
    int m_ungrabbedKey = 0;
    uint32_t m_ungrabbedTime = 0;
    Seen m_last;
    bool m_written = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

// Hands the listener's events through and notes when each one was decided.
class CountingSource : public KeyEventSource
{
public:
    explicit CountingSource(KeyEventSource &inner)
        : m_inner(inner)
    { }
    QString name() const override { return m_inner.name(); }
    bool start(Handler handler) override
    {
        return m_inner.start([this, handler = std::move(handler)](const KeyEvent &event) {
            const bool pass = handler(event);
            ++handled;
            handledAt = SteadyClock::now();
            return pass;
        });
    }
    void stop() override { m_inner.stop(); }
    bool isRunning() const override { return m_inner.isRunning(); }
    void reenable() override { m_inner.reenable(); }
    void setSwallowableKeys(const QSet<int64_t> &keyCodes) override { m_inner.setSwallowableKeys(keyCodes); }
    void setBatchDoneHandler(std::function<void()> batchDone) override
    {
        m_inner.setBatchDoneHandler(std::move(batchDone));
    }

    int handled = 0;
    SteadyClock::time_point handledAt;

private:
    KeyEventSource &m_inner;
};

// Runs the event loop until done() or ten seconds pass (a WakeUp must be running): a key is
// lost only when it never comes, not when a busy machine delays it.
template <class Done> bool waitUntil(Done done)
{
    const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (SteadyClock::now() > deadline)
            return false;
        BusyTime::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Bounds every wait for more events while it lives.
struct WakeUp
{
    WakeUp() { timer.start(100); }
    QTimer timer;
};

struct KeyStep
{
    int keycode;
    bool press;
};

// The source takes a key event that comes twice with the same server time (milliseconds) for
// one event seen twice, as a grabbed key is; so a key is typed again only a little later, as
// no hand could do it sooner. The wait is outside every measurement.
void spaceCycles(SteadyClock::time_point &lastCycle)
{
    std::this_thread::sleep_until(lastCycle + std::chrono::milliseconds(5));
    lastCycle = SteadyClock::now();
}

// Time and events of one side (the floor or ours), added up over its blocks.
struct Totals
{
    SteadyClock::duration busy {};
    SteadyClock::duration delivery {}; // injection until the key was read (floor) or decided (ours)
    int64_t events = 0;
};

// Types `cycles` cycles, each key once the one before has been read; false when a key got lost.
template <class Count>
bool typeCycles(Injector &injector, const QList<KeyStep> &cycle, int cycles, Count count, Totals *totals,
    SteadyClock::time_point &lastCycle)
{
    if (totals)
        BusyTime::start();
    bool ok = true;
    for (int round = 0; ok && round < cycles; ++round) {
        spaceCycles(lastCycle);
        for (const KeyStep &step : cycle) {
            const int before = count().first;
            const auto start = SteadyClock::now();
            injector.key(step.keycode, step.press);
            if (!waitUntil([&] { return count().first > before; })) {
                ok = false;
                break;
            }
            if (totals) {
                totals->delivery += count().second - start;
                ++totals->events;
            }
        }
    }
    if (totals) {
        BusyTime::processEvents(); // whatever the last event left behind
        totals->busy += BusyTime::stop();
    }
    return ok;
}

constexpr int F19 = 197;

// Our source and listener on the keys of `cycle`, beside the floor on the same keys making the
// grab changes of `script` (one per step of the cycle; none for a cycle that changes none). The
// two take turns in blocks of cycles, so both meet the machine in the same state.
void routeOnX11(benchmark::State &state, const QList<KeyStep> &cycle, const QList<GrabChange> &script,
    const std::string &ratioName)
{
    Injector injector;
    if (qEnvironmentVariableIsEmpty("DISPLAY") || !injector.ok()) {
        state.SkipWithError("no X server");
        return;
    }
    if (!BusyTime::installed()) {
        state.SkipWithError("not Qt's GLib event loop");
        return;
    }
    WakeUp wakeUp;
    SteadyClock::time_point lastCycle;
    constexpr int blockCycles = 16;
    Totals floor, ours;

    // The floor's block: the least client, warmed up, then timed.
    auto floorBlock = [&](bool first) {
        FloorClient plain(script, F19);
        if (!plain.ok())
            return false;
        auto count = [&] { return std::pair { plain.received, plain.receivedAt }; };
        // The X server's first keys after start-up may be lost: the first warm-up may fail.
        if (!typeCycles(injector, cycle, first ? 10 : 2, count, nullptr, lastCycle) && !first)
            return false;
        return typeCycles(injector, cycle, blockCycles, count, &floor, lastCycle);
    };

    std::unique_ptr<X11KeyEventSource> x11;
    std::unique_ptr<CountingSource> source;
    std::unique_ptr<KeyListener> listener;
    auto count = [&] { return std::pair { source->handled, source->handledAt }; };
    int cycleInBlock = blockCycles;
    bool first = true;
    for (auto _ : state) {
        if (cycleInBlock == blockCycles) {
            state.PauseTiming();
            if (!first) {
                BusyTime::processEvents();
                ours.busy += BusyTime::stop();
            }
            listener.reset();
            source.reset();
            x11.reset();
            QCoreApplication::processEvents();
            if (!floorBlock(first)) {
                state.SkipWithError("the floor's client heard nothing");
                return;
            }
            first = false;
            x11 = std::make_unique<X11KeyEventSource>();
            source = std::make_unique<CountingSource>(*x11);
            listener = std::make_unique<KeyListener>(*source);
            listener->start();
            if (!listener->isStarted()) {
                state.SkipWithError("the X11 key source did not start");
                return;
            }
            if (!typeCycles(injector, cycle, 2, count, nullptr, lastCycle)) { // warming up
                state.SkipWithError("a key event did not reach the listener");
                return;
            }
            QCoreApplication::processEvents();
            cycleInBlock = 0;
            BusyTime::start();
            state.ResumeTiming();
        }
        ++cycleInBlock;
        spaceCycles(lastCycle);
        for (const KeyStep &step : cycle) {
            const int before = source->handled;
            const auto start = SteadyClock::now();
            injector.key(step.keycode, step.press);
            if (!waitUntil([&] { return source->handled > before; })) {
                BusyTime::stop();
                state.SkipWithError("a key event did not reach the listener");
                return;
            }
            ours.delivery += source->handledAt - start;
            ++ours.events;
        }
    }
    // Whatever the last events left behind (a late duplicate, callbacks) counts too.
    BusyTime::processEvents();
    ours.busy += BusyTime::stop();

    const double floorBusy = microseconds(floor.busy) / double(floor.events);
    const double oursBusy = microseconds(ours.busy) / double(ours.events);
    state.counters["floor_us"] = floorBusy;
    state.counters["ours_us"] = oursBusy;
    state.counters["floor_end_to_end_us"] = microseconds(floor.delivery) / double(floor.events);
    state.counters["end_to_end_us"] = microseconds(ours.delivery) / double(ours.events);
    state.counters[ratioName] = oursBusy / std::max(floorBusy, 1e-9);
}

} // namespace

// Every key press of the desktop goes through the routing: it must stay a few flag checks.
static void BM_RouteOrdinaryKey(benchmark::State &state)
{
    FakeKeyEventSource source;
    KeyListener listener(source);
    listener.start();
    for (auto _ : state)
        benchmark::DoNotOptimize(source.send({ KeyEvent::KeyDown, 0, 0 }));
}
BENCHMARK(BM_RouteOrdinaryKey);

static void BM_RouteFnTap(benchmark::State &state)
{
    FakeKeyEventSource source;
    KeyListener listener(source);
    listener.start();
    for (auto _ : state) {
        source.send({ KeyEvent::KeyDown, 80, 0 });
        source.send({ KeyEvent::KeyUp, 80, 0 });
        listener.resetRecordingInteractionState();
        QCoreApplication::processEvents(); // delivering the callbacks is part of the path
    }
}
BENCHMARK(BM_RouteFnTap);

// A fn tap that starts a recording, then Esc cancelling it: every event but the last changes
// the grabs (combination keys, then Return and Space, then back to fn alone).
static void BM_X11FnTapAndCancel(benchmark::State &state)
{
    const QList<int> combinations
        = x11Keys({ KeyListener::keyR, KeyListener::keyT, KeyListener::keyQ, KeyListener::keyI });
    const QList<int> confirm = x11Keys({ KeyListener::keyReturn, KeyListener::keySpace });
    routeOnX11(state, { { F19, true }, { F19, false }, { x11(KEY_ESC), true }, { x11(KEY_ESC), false } },
        { { combinations, {} }, { confirm, combinations }, { {}, confirm }, {} }, "fn_tap_ratio");
}
BENCHMARK(BM_X11FnTapAndCancel)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);

// The common case: a key the listener passes on, with no change of grabs.
static void BM_X11OrdinaryKey(benchmark::State &state)
{
    routeOnX11(state, { { x11(KEY_A), true }, { x11(KEY_A), false } }, {}, "ordinary_key_ratio");
}
BENCHMARK(BM_X11OrdinaryKey)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!BusyTime::install())
        std::fprintf(stderr, "bench_KeyListener: not Qt's GLib event loop; the X11 benchmarks are skipped\n");
    OwnXServer xServer("bench_KeyListener");
    if (!BenchHeadline::run(argc, argv, { { "fn_tap_ratio", 1.3 }, { "ordinary_key_ratio", 1.3 } }))
        return 1;
    benchmark::Shutdown();
    return 0;
}
