// Key routing: every key press of the desktop goes through it.
//  - BM_RouteOrdinaryKey, BM_RouteFnTap: the listener's decisions alone, on the fake source.
//  - BM_X11*: the real X11 source and the listener under an X server, keys injected through
//    XTest from a second connection. The floor is the X server's own delivery, measured in the
//    same run on the same keys: a key injected through XTest until a plain XInput2 listener in
//    this process has read it through the same Qt event loop ("floor_us"), and the GUI-thread
//    time that plain listener costs per event ("floor_read_us").
//    "ours_us" is the GUI-thread time our source and listener cost per key event: reading it,
//    routing it, changing the grabs, delivering the callbacks, the hold-hint timer, and every
//    round of the event loop these take. GUI-thread time is all the time spent in the event
//    loop except its waits for something to happen (polls that may block): a wait of ours for
//    the X server would count in full. "cost_us" is what ours adds to a plain read
//    (ours_us - floor_read_us); the goal is at most 5 µs, and it is the figure printed first.
//    "*_ratio" is (floor_us + cost_us) / floor_us: how much longer a key takes through us than
//    to a bare XInput2 listener. The X server's delivery is long beside our cost, so the ratio
//    stays near 1 whether or not the goal is met: judge by cost_us.
// Needs an X server: with DISPLAY unset it starts its own Xvfb on a free display number
// (or run it inside tests/support/run-test.sh --x11 -- bench/bench_KeyListener).
// Figures only mean something on a Release build.
#include "Headline.h"
#include "OwnXServer.h"
#include "Core/KeyListener.h"
#include "Platform/Fake/FakeKeyEventSource.h"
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
    static inline SteadyClock::duration s_busy{};
    static inline SteadyClock::duration s_runDelay{};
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
    {
    }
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

// The floor: a bare XInput2 raw-key listener on the root window, read through the event loop.
class PlainListener
{
public:
    PlainListener()
        : m_connection(xcb_connect(nullptr, nullptr))
    {
        const auto *xi = xcb_get_extension_data(m_connection, &xcb_input_id);
        if (!xi || !xi->present)
            return;
        m_opcode = xi->major_opcode;
        std::free(xcb_input_xi_query_version_reply(m_connection, xcb_input_xi_query_version(m_connection, 2, 2),
                                                   nullptr));
        struct
        {
            xcb_input_event_mask_t head;
            uint32_t mask;
        } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
                    XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        xcb_generic_error_t *error = xcb_request_check(
            m_connection, xcb_input_xi_select_events_checked(m_connection, root, 1, &selection.head));
        m_ok = !error;
        std::free(error);
        m_notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(m_connection), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { read(); });
    }
    ~PlainListener()
    {
        m_notifier.reset();
        xcb_disconnect(m_connection);
    }
    bool ok() const { return m_ok; }

    int received = 0;
    SteadyClock::time_point receivedAt;

private:
    // One read of the socket per wake-up, as the source under test reads it: what comes later
    // wakes the loop again. (Reading until the socket is empty costs a failed read per event.)
    void read()
    {
        xcb_generic_event_t *event = xcb_poll_for_event(m_connection);
        while (event) {
            if ((event->response_type & 0x7f) == XCB_GE_GENERIC
                && reinterpret_cast<xcb_ge_generic_event_t *>(event)->extension == m_opcode) {
                ++received;
                receivedAt = SteadyClock::now();
            }
            std::free(event);
            event = xcb_poll_for_queued_event(m_connection);
        }
    }

    xcb_connection_t *m_connection;
    uint8_t m_opcode = 0;
    bool m_ok = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

// Hands the listener's events through and notes when each one was decided.
class CountingSource : public KeyEventSource
{
public:
    explicit CountingSource(KeyEventSource &inner)
        : m_inner(inner)
    {
    }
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

// Runs the event loop until done() or two seconds pass (a WakeUp must be running).
template<class Done>
bool waitUntil(Done done)
{
    const auto deadline = SteadyClock::now() + std::chrono::seconds(2);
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
    SteadyClock::duration busy{};
    SteadyClock::duration delivery{}; // injection until the key was read (floor) or decided (ours)
    int64_t events = 0;
};

// Types `cycles` cycles, each key once the one before has been read; false when a key got lost.
template<class Count>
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

// Our source and listener on the keys of `cycle`, beside the floor on the same keys. The two
// take turns in blocks of cycles, so both meet the machine in the same state.
void routeOnX11(benchmark::State &state, const QList<KeyStep> &cycle, const std::string &ratioName)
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

    // The floor's block: a plain listener, warmed up, then timed.
    auto floorBlock = [&](bool first) {
        PlainListener plain;
        if (!plain.ok())
            return false;
        auto count = [&] { return std::pair{plain.received, plain.receivedAt}; };
        // The X server's first keys after start-up may be lost: the first warm-up may fail.
        if (!typeCycles(injector, cycle, first ? 10 : 2, count, nullptr, lastCycle) && !first)
            return false;
        return typeCycles(injector, cycle, blockCycles, count, &floor, lastCycle);
    };

    std::unique_ptr<X11KeyEventSource> x11;
    std::unique_ptr<CountingSource> source;
    std::unique_ptr<KeyListener> listener;
    auto count = [&] { return std::pair{source->handled, source->handledAt}; };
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
                state.SkipWithError("the plain XInput2 listener heard nothing");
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

    const double floorDelivery = microseconds(floor.delivery) / double(floor.events);
    const double floorRead = microseconds(floor.busy) / double(floor.events);
    const double oursBusy = microseconds(ours.busy) / double(ours.events);
    const double cost = oursBusy - floorRead;
    state.counters["floor_us"] = floorDelivery;
    state.counters["floor_read_us"] = floorRead;
    state.counters["ours_us"] = oursBusy;
    state.counters["cost_us"] = cost;
    state.counters["end_to_end_us"] = microseconds(ours.delivery) / double(ours.events);
    state.counters[ratioName] = (floorDelivery + cost) / floorDelivery;
}

} // namespace

// Every key press of the desktop goes through the routing: it must stay a few flag checks.
static void BM_RouteOrdinaryKey(benchmark::State &state)
{
    FakeKeyEventSource source;
    KeyListener listener(source);
    listener.start();
    for (auto _ : state)
        benchmark::DoNotOptimize(source.send({KeyEvent::KeyDown, 0, 0}));
}
BENCHMARK(BM_RouteOrdinaryKey);

static void BM_RouteFnTap(benchmark::State &state)
{
    FakeKeyEventSource source;
    KeyListener listener(source);
    listener.start();
    for (auto _ : state) {
        source.send({KeyEvent::KeyDown, 80, 0});
        source.send({KeyEvent::KeyUp, 80, 0});
        listener.resetRecordingInteractionState();
        QCoreApplication::processEvents(); // delivering the callbacks is part of the path
    }
}
BENCHMARK(BM_RouteFnTap);

// A fn tap that starts a recording, then Esc cancelling it: every event but the last changes
// the grabs (combination keys, then Return and Space, then back to fn alone).
static void BM_X11FnTapAndCancel(benchmark::State &state)
{
    constexpr int F19 = 197;
    routeOnX11(state,
               {{F19, true}, {F19, false}, {x11(KEY_ESC), true}, {x11(KEY_ESC), false}},
               "fn_routing_ratio");
}
BENCHMARK(BM_X11FnTapAndCancel)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);

// The common case: a key the listener passes on, with no change of grabs.
static void BM_X11OrdinaryKey(benchmark::State &state)
{
    routeOnX11(state, {{x11(KEY_A), true}, {x11(KEY_A), false}}, "ordinary_routing_ratio");
}
BENCHMARK(BM_X11OrdinaryKey)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!BusyTime::install())
        std::fprintf(stderr, "bench_KeyListener: not Qt's GLib event loop; the X11 benchmarks are skipped\n");
    OwnXServer xServer("bench_KeyListener");
    if (!BenchHeadline::run(argc, argv, {{"cost_us", 5.0}}))
        return 1;
    benchmark::Shutdown();
    return 0;
}
