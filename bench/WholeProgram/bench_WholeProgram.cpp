// The whole program, measured the way a user waits, each figure beside two floors in the same
// run, all on the same X server:
// - the required-work floor (bench_required_floor): the least program that does the work every
//   start of ours must do (the tray icon and its menu, four keychain reads, the sound server's
//   connection, the bridge's listener, the key listener, the 3 s extension-status loop, the
//   recording pill built ahead) beside the floor's window. The goals are against it
//   ("_required_ratio").
// - the minimal floor (bench_minimal_quick): the least Qt Quick program mapping one window of
//   the same size with a line of text in it; its ratios are for information.
// Both floors draw with the renderer ours picks on this X server.
// - "start": from starting the program until its main window is mapped on the X server.
// - "idle": resident memory, CPU time and wake-ups over 60 s in which nobody touches the
//   program, from the moment its start-up work has settled; its window has the focus, as the
//   window of a program just started has. Both floors run the least form of the browser
//   extension's 3 s status loop, and their carets blink for the first 10 s as our focused
//   field's does. Memory is the largest resident size seen, sampled every second;
//   "idle_rss_growth_MiB" is how much ours grew over the 60 s.
// Both with an empty data folder (contacts:0) and with 5,000 stored contacts (contacts:5000).
//
// Every program runs in a private HOME and XDG_RUNTIME_DIR kept over the iterations of one data
// set, so that each timed start is the ordinary start of a program that has run there before
// (one untimed start comes first). The program under test is the shipped program with its cloud
// services on a loopback port where nothing listens.
//
// Runs in a desktop session as a user's program does: an X server with a window manager, a
// session bus with an unlocked keyring, a sound server, and a tray (a tray host is started on
// the session's X server when it has none). The tests' session makes the rest:
//   tests/support/run-test.sh --x11 --pulse --keyring -- build-rel/bench/bench_WholeProgram
// The program chooses its renderer as on any desktop (Qt Quick's software renderer where the X
// server offers no direct rendering, as Xvfb does); the benchmark asks the X server the same
// question and has the floors draw with the same renderer. CPU time is each process's own (all
// its threads, those that ended too), read from the kernel; wake-ups are the voluntary context
// switches of all its threads, those that ended within the 60 s included as last seen.
// Figures only mean something on an optimised build.
#include "../Headline.h"
#include "../OwnXServer.h"
#include "Platform/Linux/X11Connection.h"
#include "Services/WeChat/ChatStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <poll.h>
#include <time.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int WindowWidth = 580;
constexpr int WindowHeight = 620;
constexpr auto IdleSpan = std::chrono::seconds(60);

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// A private home; with `contacts`, that many contacts of 20 messages each in the chat store.
class Home
{
public:
    explicit Home(int contacts)
    {
        const QString home = m_dir.path();
        QDir().mkpath(home + QStringLiteral("/run"));
        QFile::setPermissions(
            home + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (contacts > 0)
            writeContacts(home + QStringLiteral("/.local/share/FreeWordlune"), contacts);

        m_environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME" })
            m_environment.remove(QString::fromLatin1(name));
        m_environment.insert(QStringLiteral("HOME"), home);
        // A runtime folder of its own, so that a Dictra the user runs is never handed over to;
        // the session's sound server stays reachable.
        const QString session = m_environment.value(QStringLiteral("XDG_RUNTIME_DIR"));
        const QString sound = session + QStringLiteral("/pulse/native");
        if (!session.isEmpty() && !m_environment.contains(QStringLiteral("PULSE_SERVER"))
            && QFileInfo::exists(sound))
            m_environment.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + sound);
        m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
        m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    }
    const QProcessEnvironment &environment() const { return m_environment; }
    QString path() const { return m_dir.path(); }

private:
    static void writeContacts(const QString &root, int count)
    {
        QDir().mkpath(root + QStringLiteral("/chats"));
        const QDateTime base(QDate(2025, 3, 1), QTime(8, 0), Qt::UTC);
        for (int c = 0; c < count; ++c) {
            ChatContact contact;
            contact.id = QUuid::createUuid();
            contact.name = QStringLiteral("Contact %1").arg(c);
            contact.conversationKey = QStringLiteral("chat:com.example.chat:contact %1").arg(c);
            contact.appName = QStringLiteral("Chat");
            contact.appBundleID = QStringLiteral("com.example.chat");
            for (int i = 0; i < 20; ++i) {
                contact.messages.append(
                    WeChatMessage::make(i % 2 ? QStringLiteral("me") : QStringLiteral("other"),
                        QStringLiteral("message number %1 with some ordinary text").arg(i),
                        QStringLiteral("%1:%2").arg(i / 60).arg(i % 60), MessageType::text, base.addSecs(i)));
            }
            contact.lastUpdated = base.addSecs(-c);
            QFile file(root + QStringLiteral("/chats/") + ChatStore::storageFilename(contact));
            if (!file.open(QIODevice::WriteOnly))
                qFatal("cannot write %s", qPrintable(file.fileName()));
            file.write(QJsonDocument(contact.toJson()).toJson(QJsonDocument::Compact));
        }
    }

    QTemporaryDir m_dir;
    QProcessEnvironment m_environment;
};

// Watches the X server for top-level windows being mapped.
class MapWatch
{
public:
    MapWatch()
        : m_connection(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(m_connection))
            return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
        m_pidAtom = atom("_NET_WM_PID");
        xcb_flush(m_connection);
    }
    ~MapWatch() { xcb_disconnect(m_connection); }
    bool ok() const { return !xcb_connection_has_error(m_connection) && m_pidAtom != XCB_NONE; }

    // When a window of `pid` of the main window's size was mapped (directly, or inside a window
    // manager's frame), waiting at most `bound`; nothing when it was not.
    std::optional<Clock::time_point> waitForWindow(qint64 pid, Clock::duration bound)
    {
        const auto deadline = Clock::now() + bound;
        while (Clock::now() < deadline) {
            pollfd fd { xcb_get_file_descriptor(m_connection), POLLIN, 0 };
            ::poll(&fd, 1, 50);
            // The time is taken as the event is read, before anything is asked of the server.
            std::vector<xcb_window_t> mapped;
            const auto at = Clock::now();
            while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
                if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY)
                    mapped.push_back(reinterpret_cast<xcb_map_notify_event_t *>(event)->window);
                std::free(event);
            }
            for (const xcb_window_t window : mapped) {
                m_lastWindow = mainWindowIn(window, pid, 2);
                if (m_lastWindow != XCB_NONE)
                    return at;
            }
            if (xcb_connection_has_error(m_connection))
                return std::nullopt;
        }
        return std::nullopt;
    }

    // The main window found by the last waitForWindow().
    xcb_window_t lastWindow() const { return m_lastWindow; }

    // Gives `window` the input focus, as a user's click would (through the window manager where
    // one runs), and waits at most `bound` until the X server has it there.
    bool focus(xcb_window_t window, Clock::duration bound)
    {
        if (hasWindowManager()) {
            xcb_client_message_event_t message {};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = window;
            message.type = atom("_NET_ACTIVE_WINDOW");
            message.data.data32[0] = 2; // asked for by a pager, which a window manager obeys
            message.data.data32[1] = XCB_CURRENT_TIME;
            xcb_send_event(m_connection, 0, m_root,
                XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                reinterpret_cast<const char *>(&message));
        } else {
            xcb_set_input_focus(m_connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        }
        xcb_flush(m_connection);
        const auto deadline = Clock::now() + bound;
        while (Clock::now() < deadline) {
            xcb_get_input_focus_reply_t *reply
                = xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr);
            const bool there = reply && reply->focus == window;
            std::free(reply);
            if (there)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    bool hasWindowManager()
    {
        xcb_get_property_reply_t *check = xcb_get_property_reply(m_connection,
            xcb_get_property(
                m_connection, 0, m_root, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1),
            nullptr);
        const bool found = check && xcb_get_property_value_length(check) == 4;
        std::free(check);
        return found;
    }

    xcb_atom_t atom(const char *name)
    {
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_NONE);
        std::free(reply);
        return found;
    }

    // `window` or the window inside it (to `depth` levels) that is a main window of `pid`: its
    // size, its owner's process; none when there is none.
    xcb_window_t mainWindowIn(xcb_window_t window, qint64 pid, int depth)
    {
        xcb_get_property_reply_t *owner = xcb_get_property_reply(m_connection,
            xcb_get_property(m_connection, 0, window, m_pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        const bool ours = owner && xcb_get_property_value_length(owner) == 4
            && *static_cast<uint32_t *>(xcb_get_property_value(owner)) == uint32_t(pid);
        std::free(owner);
        if (ours) {
            xcb_get_geometry_reply_t *geometry
                = xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
            const bool size = geometry && geometry->width == WindowWidth && geometry->height == WindowHeight;
            std::free(geometry);
            if (size)
                return window;
        }
        if (depth == 0)
            return XCB_NONE;
        xcb_query_tree_reply_t *tree
            = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr);
        if (!tree)
            return XCB_NONE;
        xcb_window_t found = XCB_NONE;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; found == XCB_NONE && i < xcb_query_tree_children_length(tree); ++i)
            found = mainWindowIn(children[i], pid, depth - 1);
        std::free(tree);
        return found;
    }

    xcb_connection_t *m_connection;
    xcb_window_t m_root = XCB_NONE;
    xcb_atom_t m_pidAtom = XCB_NONE;
    xcb_window_t m_lastWindow = XCB_NONE;
};

// One run of a program, ended with SIGTERM (the way our program quits as its menu's Quit does).
class Run
{
public:
    Run(const QString &program, const QStringList &arguments, const Home &home)
    {
        m_process.setProcessEnvironment(home.environment());
        // Started from the home, where no developer's ".env" lies.
        m_process.setWorkingDirectory(home.path());
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.setProgram(program);
        m_process.setArguments(arguments);
    }
    ~Run() { stop(); }

    Clock::time_point start()
    {
        const auto at = Clock::now();
        m_process.start();
        m_process.waitForStarted(10000);
        return at;
    }
    qint64 pid() const { return m_process.processId(); }
    bool running() const { return m_process.state() == QProcess::Running; }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(15000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // CPU time of the whole process, from the kernel: its threads' time, those that ended too
    // (a thread pool lets an idle worker go after 30 s, and a sum over the threads alive would
    // lose what that one used).
    std::chrono::nanoseconds cpu() const
    {
        clockid_t clock;
        timespec time {};
        if (clock_getcpuclockid(pid_t(pid()), &clock) != 0 || clock_gettime(clock, &time) != 0)
            return {};
        return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
    }
    // Times any of its threads went to sleep waiting for something (each one a later wake-up),
    // since it started: the threads alive now, and those that ended as they were last seen
    // here (a thread pool lets an idle worker go after 30 s; call it often, every second).
    qint64 wakeUps()
    {
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid()));
        for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const auto count = qint64(
                procField(tasks.filePath(task) + QStringLiteral("/status"), "voluntary_ctxt_switches:"));
            qint64 &seen = m_threadWakeUps[task.toLongLong()];
            // A smaller count is a new thread under an ended one's id.
            if (count < seen)
                m_endedWakeUps += seen;
            seen = count;
        }
        qint64 total = m_endedWakeUps;
        for (const qint64 count : std::as_const(m_threadWakeUps))
            total += count;
        return total;
    }
    // Resident memory written by the process itself (private dirty), in KiB.
    double privateDirtyKiB() const
    {
        return procField(QStringLiteral("/proc/%1/smaps_rollup").arg(pid()), "Private_Dirty:");
    }
    // Resident memory in KiB.
    double residentKiB() const { return procField(QStringLiteral("/proc/%1/status").arg(pid()), "VmRSS:"); }

private:
    // The number on the line of a /proc file that starts with `field` ("VmRSS:   1234 kB"), or 0.
    static double procField(const QString &path, const QByteArray &field)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.startsWith(field))
                return line.mid(field.size()).trimmed().split(' ').value(0).toDouble();
        }
        return 0;
    }

    QProcess m_process;
    QHash<qint64, qint64> m_threadWakeUps;
    qint64 m_endedWakeUps = 0;
};

const QString OurProgram = QStringLiteral(DICTRA_BENCH_PROGRAM);
const QString FloorProgram = QStringLiteral(DICTRA_BENCH_FLOOR);
const QString RequiredFloorProgram = QStringLiteral(DICTRA_BENCH_REQUIRED_FLOOR);

// The floors draw with the renderer our program picks on this X server (set in main()).
QStringList floorArguments;
// What the session lacks that a desktop has (set in main()); empty when it has everything.
QString missingFromSession;

double loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readLine().split(' ').value(0).toDouble() : 0;
}

// Starts `run` and waits for its main window; the time it took, or nothing.
std::optional<Clock::duration> timedStart(Run &run, MapWatch &watch)
{
    const auto started = run.start();
    const auto mapped = watch.waitForWindow(run.pid(), std::chrono::seconds(30));
    if (!mapped)
        return std::nullopt;
    return *mapped - started;
}

bool ready(benchmark::State &state, MapWatch &watch)
{
    if (!missingFromSession.isEmpty() || !watch.ok()) {
        static QByteArray why;
        why = "not in a desktop session ("
            + (missingFromSession.isEmpty() ? QByteArray("no X server") : missingFromSession.toUtf8())
            + "): run it through tests/support/run-test.sh --x11 --pulse --keyring";
        state.SkipWithError(why.constData());
        return false;
    }
    return true;
}

void start(benchmark::State &state)
{
    MapWatch watch;
    if (!ready(state, watch))
        return;
    const Home home(int(state.range(0)));
    std::vector<double> ours, floor, required;
    bool first = true;
    // Starts `program` and waits for its main window; the time it took, or nothing.
    const auto timed = [&](const QString &program, const QStringList &arguments) {
        Run run(program, arguments, home);
        const auto time = timedStart(run, watch);
        run.stop();
        return time;
    };
    for (auto _ : state) {
        // The first start of each in this home is not timed: a user's start is not the first.
        for (int round = first ? 2 : 1; round > 0; --round) {
            const auto ourTime = timed(OurProgram, {});
            const auto requiredTime = timed(RequiredFloorProgram, floorArguments);
            const auto floorTime = timed(FloorProgram, floorArguments);
            if (!ourTime || !floorTime || !requiredTime) {
                state.SkipWithError(
                    !ourTime ? "our main window was not mapped" : "a floor's window was not mapped");
                return;
            }
            if (round == 1) {
                ours.push_back(ms(*ourTime));
                floor.push_back(ms(*floorTime));
                required.push_back(ms(*requiredTime));
                state.SetIterationTime(ms(*ourTime) / 1000);
            }
        }
        first = false;
    }
    state.counters["start_ms"] = median(ours);
    state.counters["required_floor_start_ms"] = median(required);
    state.counters["floor_start_ms"] = median(floor);
    state.counters["start_required_ratio"] = median(ours) / std::max(median(required), 1e-9);
    state.counters["start_ratio"] = median(ours) / std::max(median(floor), 1e-9);
    state.counters["load_avg"] = loadAverage();
}
BENCHMARK(start)
    ->Arg(0)
    ->Arg(5000)
    ->ArgName("contacts")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Waits until `run` used under 2% of a processor over one second, at most 30 s: its start-up
// work is done.
void settle(const Run &run)
{
    for (int second = 0; second < 30; ++second) {
        const auto before = run.cpu();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (run.cpu() - before < std::chrono::milliseconds(20))
            return;
    }
}

// What one program did over the idle span.
struct IdleFigures
{
    double rssKiB = 0; // the largest resident size seen
    double cpuMs = 0;
    double wakeUpsPerSecond = 0;
    double privateKiB = 0;
};

void idle(benchmark::State &state)
{
    MapWatch watch;
    if (!ready(state, watch))
        return;
    const Home home(int(state.range(0)));
    {
        // One start beforehand, as in a home where the program has run before.
        Run first(OurProgram, {}, home);
        timedStart(first, watch);
    }
    for (auto _ : state) {
        Run ours(OurProgram, {}, home);
        Run required(RequiredFloorProgram, floorArguments, home);
        Run floor(FloorProgram, floorArguments + QStringList { QStringLiteral("--status-loop") }, home);
        const bool oursMapped = timedStart(ours, watch).has_value();
        const xcb_window_t ourWindow = watch.lastWindow();
        if (!oursMapped || !timedStart(required, watch) || !timedStart(floor, watch)) {
            state.SkipWithError("a main window was not mapped");
            return;
        }
        // The user has just started the program: its window has the focus, and its focused
        // field's caret blinks as the floors' do (the floors, mapped after it, would otherwise
        // take the focus, and the caret's blinking with it).
        if (!watch.focus(ourWindow, std::chrono::seconds(10))) {
            state.SkipWithError("our main window did not get the focus");
            return;
        }
        Run *const runs[] = { &ours, &required, &floor };
        for (Run *run : runs)
            settle(*run);
        // All idle over the same 60 s; resident memory and the threads' wake-ups are sampled
        // every second.
        IdleFigures figures[3];
        std::chrono::nanoseconds cpuBefore[3];
        qint64 wakeUpsBefore[3];
        for (int i = 0; i < 3; ++i) {
            cpuBefore[i] = runs[i]->cpu();
            wakeUpsBefore[i] = runs[i]->wakeUps();
        }
        const double ourFirstRss = ours.residentKiB();
        double ourLastRss = ourFirstRss;
        const auto end = Clock::now() + IdleSpan;
        while (Clock::now() < end) {
            for (int i = 0; i < 3; ++i) {
                const double rss = runs[i]->residentKiB();
                figures[i].rssKiB = std::max(figures[i].rssKiB, rss);
                runs[i]->wakeUps();
                if (i == 0)
                    ourLastRss = rss;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        if (!ours.running() || !floor.running() || !required.running()) {
            state.SkipWithError("a program ended while idle");
            return;
        }
        const double seconds = double(std::chrono::duration_cast<std::chrono::seconds>(IdleSpan).count());
        for (int i = 0; i < 3; ++i) {
            figures[i].cpuMs
                = std::chrono::duration<double, std::milli>(runs[i]->cpu() - cpuBefore[i]).count();
            figures[i].wakeUpsPerSecond = double(runs[i]->wakeUps() - wakeUpsBefore[i]) / seconds;
            figures[i].privateKiB = runs[i]->privateDirtyKiB();
        }
        const IdleFigures &our = figures[0];
        const IdleFigures &req = figures[1];
        const IdleFigures &min = figures[2];
        state.SetIterationTime(seconds);
        state.counters["idle_rss_MiB"] = our.rssKiB / 1024;
        state.counters["required_floor_idle_rss_MiB"] = req.rssKiB / 1024;
        state.counters["floor_idle_rss_MiB"] = min.rssKiB / 1024;
        state.counters["idle_rss_required_ratio"] = our.rssKiB / std::max(req.rssKiB, 1.0);
        state.counters["idle_rss_ratio"] = our.rssKiB / std::max(min.rssKiB, 1.0);
        state.counters["idle_rss_growth_MiB"] = (ourLastRss - ourFirstRss) / 1024;
        state.counters["idle_private_MiB"] = our.privateKiB / 1024;
        state.counters["required_floor_idle_private_MiB"] = req.privateKiB / 1024;
        state.counters["floor_idle_private_MiB"] = min.privateKiB / 1024;
        state.counters["idle_cpu_ms"] = our.cpuMs;
        state.counters["required_floor_idle_cpu_ms"] = req.cpuMs;
        state.counters["floor_idle_cpu_ms"] = min.cpuMs;
        state.counters["idle_cpu_required_ratio"] = our.cpuMs / std::max(req.cpuMs, 1e-9);
        state.counters["idle_cpu_ratio"] = our.cpuMs / std::max(min.cpuMs, 1e-9);
        state.counters["idle_wakeups_per_s"] = our.wakeUpsPerSecond;
        state.counters["required_floor_idle_wakeups_per_s"] = req.wakeUpsPerSecond;
        state.counters["floor_idle_wakeups_per_s"] = min.wakeUpsPerSecond;
        state.counters["idle_wakeups_required_ratio"]
            = our.wakeUpsPerSecond / std::max(req.wakeUpsPerSecond, 1e-9);
        state.counters["idle_wakeups_ratio"] = our.wakeUpsPerSecond / std::max(min.wakeUpsPerSecond, 1e-9);
        state.counters["load_avg"] = loadAverage();
    }
}
BENCHMARK(idle)
    ->Arg(0)
    ->Arg(5000)
    ->ArgName("contacts")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// A tray for the program's icon where the session has none: a tray host on the X server, ended
// with the benchmark.
class TrayHost
{
public:
    TrayHost()
    {
        if (hasTray())
            return;
        const QString trayer = QStandardPaths::findExecutable(QStringLiteral("trayer"));
        if (trayer.isEmpty())
            return;
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start(trayer,
            { QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request") });
        for (int i = 0; i < 200 && !hasTray(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~TrayHost() { endHelperProcess(m_process); }
    // Whether a tray host holds the X server's tray selection.
    static bool hasTray()
    {
        xcb_connection_t *c = xcb_connect(nullptr, nullptr);
        bool found = false;
        if (!xcb_connection_has_error(c)) {
            const char name[] = "_NET_SYSTEM_TRAY_S0";
            xcb_intern_atom_reply_t *atom
                = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
            xcb_get_selection_owner_reply_t *owner = atom
                ? xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr)
                : nullptr;
            found = owner && owner->owner != XCB_NONE;
            std::free(owner);
            std::free(atom);
        }
        xcb_disconnect(c);
        return found;
    }

private:
    QProcess m_process;
};

// What the session lacks of a desktop's: an X server with a window manager, a session bus (the
// keyring's), a sound server and a tray.
QString missingParts()
{
    QStringList missing;
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return QStringLiteral("no X server");
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return QStringLiteral("no X server");
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char name[] = "_NET_SUPPORTING_WM_CHECK";
    xcb_intern_atom_reply_t *atom
        = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(strlen(name)), name), nullptr);
    xcb_get_property_reply_t *check = atom && atom->atom != XCB_NONE
        ? xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr)
        : nullptr;
    if (!check || xcb_get_property_value_length(check) != 4)
        missing.append(QStringLiteral("no window manager"));
    std::free(check);
    std::free(atom);
    xcb_disconnect(c);
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        missing.append(QStringLiteral("no session bus with a keyring"));
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")
        && (runtime.isEmpty() || !QFileInfo::exists(runtime + QStringLiteral("/pulse/native"))))
        missing.append(QStringLiteral("no sound server"));
    if (!TrayHost::hasTray())
        missing.append(QStringLiteral("no tray (install trayer)"));
    return missing.join(QStringLiteral(", "));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::unique_ptr<TrayHost> tray;
    if (!qEnvironmentVariableIsEmpty("DISPLAY"))
        tray = std::make_unique<TrayHost>();
    missingFromSession = missingParts();
    if (!missingFromSession.isEmpty()) {
        std::printf("Not in a desktop session (%s): run it through tests/support/run-test.sh --x11 --pulse "
                    "--keyring\n",
            qPrintable(missingFromSession));
    } else {
        // The program picks its renderer from the X server, as on a user's desktop; the floors
        // draw with the same one.
        X11Connection x11;
        const bool software = x11.openGLIsEmulated();
        if (software)
            floorArguments << QStringLiteral("--software");
        std::printf("Our program and the floors draw with %s\n",
            software ? "Qt Quick's software renderer (this X server offers no direct rendering)"
                     : "OpenGL (this X server offers direct rendering)");
    }
    if (!BenchHeadline::run(argc, argv,
            { { "start_required_ratio", 1.15 }, { "idle_rss_required_ratio", 1.15 },
                { "idle_cpu_required_ratio", 1.5 }, { "idle_wakeups_required_ratio", 1.5 } }))
        return 1;
    benchmark::Shutdown();
    return 0;
}
