// Key routing: every key press of the desktop goes through it.
//  - BM_RouteOrdinaryKey, BM_RouteFnTap: the listener's decisions alone, on the fake source.
//  - BM_X11*: the real X11 source and the listener under an X server, keys injected through
//    XTest from a second connection. The floor is the X server's own delivery, measured in the
//    same run on the same keys: a key injected through XTest until a plain XInput2 listener in
//    this process has read it through the same Qt event loop ("floor_us"), and the GUI-thread
//    time that plain listener spends reading each event ("floor_read_us").
//    "ours_us" is the GUI-thread time our source and listener spend on each key event: reading
//    it, routing it, changing the grabs, and every event that posts. "cost_us" is what that
//    adds to a plain read (ours_us - floor_read_us); the goal is at most 5 µs. "*_ratio" is
//    (floor_us + cost_us) / floor_us: how much longer a key takes through us than to a bare
//    XInput2 listener.
// Needs an X server: with DISPLAY unset it starts its own Xvfb on a free display number
// (or run it inside tests/support/run-test.sh --x11 -- bench/bench_KeyListener).
// Figures only mean something on a Release build.
#include "Core/KeyListener.h"
#include "Platform/Fake/FakeKeyEventSource.h"
#include "Platform/Linux/X11KeyEventSource.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <linux/input-event-codes.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using SteadyClock = std::chrono::steady_clock;

double microseconds(SteadyClock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// Adds up the time the GUI thread spends handling events while timing is on.
class TimedApplication : public QCoreApplication
{
public:
    using QCoreApplication::QCoreApplication;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (!timing || depth > 0)
            return QCoreApplication::notify(receiver, event);
        ++depth;
        const auto start = SteadyClock::now();
        const bool result = QCoreApplication::notify(receiver, event);
        busy += SteadyClock::now() - start;
        --depth;
        return result;
    }

    bool timing = false;
    int depth = 0;
    SteadyClock::duration busy{};
};

TimedApplication *timedApp()
{
    return static_cast<TimedApplication *>(QCoreApplication::instance());
}

// An Xvfb of our own on a free display number, when no X server is given.
class OwnXServer
{
public:
    OwnXServer()
    {
        if (!qEnvironmentVariableIsEmpty("DISPLAY"))
            return;
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                                QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                                QStringLiteral("-noreset"),
                                                QStringLiteral("-screen"), QStringLiteral("0"),
                                                QStringLiteral("1024x768x24")});
        QByteArray number;
        while (!number.contains('\n') && m_process.waitForReadyRead(10000))
            number += m_process.readAllStandardOutput();
        number = number.trimmed();
        if (number.isEmpty()) {
            std::fprintf(stderr, "bench_KeyListener: could not start Xvfb; the X11 benchmarks are skipped\n");
            return;
        }
        qputenv("DISPLAY", ":" + number);
        std::fprintf(stderr, "bench_KeyListener: started Xvfb on :%s\n", number.constData());
    }
    ~OwnXServer()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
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
    void read()
    {
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
            if ((event->response_type & 0x7f) == XCB_GE_GENERIC
                && reinterpret_cast<xcb_ge_generic_event_t *>(event)->extension == m_opcode) {
                ++received;
                receivedAt = SteadyClock::now();
            }
            std::free(event);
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
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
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

struct Floor
{
    double deliveryUs = 0; // XTest injection until the plain listener has read the event
    double readUs = 0;     // the plain listener's own GUI-thread time per event
    bool ok = false;
};

Floor measureFloor(Injector &injector, const QList<KeyStep> &cycle, int rounds)
{
    PlainListener listener;
    WakeUp wakeUp;
    Floor floor;
    if (!listener.ok())
        return floor;
    SteadyClock::duration delivery{};
    SteadyClock::time_point lastCycle;
    int events = 0;
    for (int round = -10; round < rounds; ++round) { // the first rounds warm up
        spaceCycles(lastCycle);
        if (round == 0) {
            delivery = {};
            timedApp()->busy = {};
            timedApp()->timing = true;
        }
        for (const KeyStep &step : cycle) {
            const int before = listener.received;
            const auto start = SteadyClock::now();
            injector.key(step.keycode, step.press);
            if (!waitUntil([&] { return listener.received > before; })) {
                if (round < 0)
                    continue; // the X server's first keys after start-up may be lost
                timedApp()->timing = false;
                return floor;
            }
            delivery += listener.receivedAt - start;
            events += round >= 0;
        }
    }
    timedApp()->timing = false;
    floor.deliveryUs = microseconds(delivery) / events;
    floor.readUs = microseconds(timedApp()->busy) / events;
    floor.ok = true;
    return floor;
}

// Our source and listener on the keys of `cycle`, with the floor measured on the same keys.
void routeOnX11(benchmark::State &state, const QList<KeyStep> &cycle, const std::string &ratioName)
{
    Injector injector;
    if (qEnvironmentVariableIsEmpty("DISPLAY") || !injector.ok()) {
        state.SkipWithError("no X server");
        return;
    }
    const Floor floor = measureFloor(injector, cycle, 300);
    if (!floor.ok) {
        state.SkipWithError("the plain XInput2 listener heard nothing");
        return;
    }

    WakeUp wakeUp;
    X11KeyEventSource x11;
    CountingSource source(x11);
    KeyListener listener(source);
    listener.start();
    if (!listener.isStarted()) {
        state.SkipWithError("the X11 key source did not start");
        return;
    }
    SteadyClock::time_point lastCycle;
    auto runCycle = [&](SteadyClock::duration &endToEnd) {
        spaceCycles(lastCycle);
        for (const KeyStep &step : cycle) {
            const int before = source.handled;
            const auto start = SteadyClock::now();
            injector.key(step.keycode, step.press);
            if (!waitUntil([&] { return source.handled > before; }))
                return false;
            endToEnd += source.handledAt - start;
        }
        return true;
    };
    SteadyClock::duration endToEnd{};
    for (int round = 0; round < 10; ++round)
        runCycle(endToEnd); // warming up
    QCoreApplication::processEvents();

    endToEnd = {};
    int64_t events = 0;
    timedApp()->busy = {};
    timedApp()->timing = true;
    for (auto _ : state) {
        if (!runCycle(endToEnd)) {
            timedApp()->timing = false;
            state.SkipWithError("a key event did not reach the listener");
            return;
        }
        events += cycle.size();
    }
    // Whatever the last events left behind (a late duplicate, posted callbacks) counts too.
    QCoreApplication::processEvents();
    timedApp()->timing = false;

    const double ours = microseconds(timedApp()->busy) / double(events);
    const double cost = ours - floor.readUs;
    state.counters["floor_us"] = floor.deliveryUs;
    state.counters["floor_read_us"] = floor.readUs;
    state.counters["ours_us"] = ours;
    state.counters["cost_us"] = cost;
    state.counters["end_to_end_us"] = microseconds(endToEnd) / double(events);
    state.counters[ratioName] = (floor.deliveryUs + cost) / floor.deliveryUs;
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
        QCoreApplication::removePostedEvents(&listener);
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
BENCHMARK(BM_X11FnTapAndCancel)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The common case: a key the listener passes on, with no change of grabs.
static void BM_X11OrdinaryKey(benchmark::State &state)
{
    routeOnX11(state, {{x11(KEY_A), true}, {x11(KEY_A), false}}, "ordinary_routing_ratio");
}
BENCHMARK(BM_X11OrdinaryKey)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    TimedApplication app(argc, argv);
    OwnXServer xServer;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
