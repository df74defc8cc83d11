#include "Core/KeyListener.h"
#include "Platform/Linux/X11KeyEventSource.h"

#include "LogCapture.h"
#include "TestSupport.h"
#include "TextFieldProcess.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <xcb/xcb.h>
// xkb.h names a field "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr int x11(int evdev)
{
    return evdev + 8;
}
constexpr int F19 = 197;

// A focused window that notes every key that reaches it (modifier keys alone left out).
class KeyRecorder : public QWidget
{
public:
    KeyRecorder()
    {
        setFocusPolicy(Qt::StrongFocus);
        resize(200, 100);
    }
    QStringList keys;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        switch (event->key()) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Alt:
        case Qt::Key_Meta:
            return;
        default:
            keys.append(QKeySequence(event->keyCombination()).toString());
        }
    }
};

// Whether the server repeats the key when it is held, by its own account.
bool serverRepeats(xcb_connection_t *connection, int keycode)
{
    auto *control = xcb_get_keyboard_control_reply(connection, xcb_get_keyboard_control(connection), nullptr);
    const bool repeats = control && control->global_auto_repeat
        && (control->auto_repeats[keycode / 8] & (1 << (keycode % 8)));
    std::free(control);
    return repeats;
}

// The user's own setting of one key's repeat, as xset r / xset -r make it; done once this returns.
void setRepeats(xcb_connection_t *connection, int keycode, bool repeats)
{
    const uint32_t values[]
        = { uint32_t(keycode), uint32_t(repeats ? XCB_AUTO_REPEAT_MODE_ON : XCB_AUTO_REPEAT_MODE_OFF) };
    xcb_change_keyboard_control(connection, XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values);
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

// The keys the X server's record of stopped repeats names; none when there is no record.
std::optional<QList<int>> recordedKeys(xcb_connection_t *connection)
{
    const char *name = X11KeyEventSource::recordPropertyName;
    auto *atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    auto *property = xcb_get_property_reply(connection,
        xcb_get_property(connection, 0, root, atom ? atom->atom : 0, XCB_ATOM_ANY, 0, 64), nullptr);
    std::free(atom);
    std::optional<QList<int>> keys;
    if (property && property->type != XCB_NONE) {
        keys.emplace();
        const auto *bytes = static_cast<const uint8_t *>(xcb_get_property_value(property));
        for (int i = 0; i < xcb_get_property_value_length(property); ++i)
            keys->append(bytes[i]);
    }
    std::free(property);
    return keys;
}

// Another X client that hears, in the order the server made them, its reports of the record of
// stopped repeats changing ("record", "record removed") and of a change of some key's repeat
// ("repeat").
class ServerReports
{
public:
    explicit ServerReports(const char *display = nullptr)
        : m_connection(xcb_connect(display, nullptr))
    {
        if (xcb_connection_has_error(m_connection))
            return;
        const xcb_query_extension_reply_t *xkb = xcb_get_extension_data(m_connection, &xcb_xkb_id);
        if (!xkb || !xkb->present)
            return;
        m_xkbEvent = xkb->first_event;
        std::free(xcb_xkb_use_extension_reply(m_connection,
            xcb_xkb_use_extension(m_connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
        xcb_xkb_select_events_details_t details {};
        details.affectCtrls = XCB_XKB_CONTROL_PER_KEY_REPEAT;
        details.ctrlDetails = XCB_XKB_CONTROL_PER_KEY_REPEAT;
        xcb_xkb_select_events_aux(
            m_connection, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_EVENT_TYPE_CONTROLS_NOTIFY, 0, 0, 0, 0, &details);
        const char *name = X11KeyEventSource::recordPropertyName;
        auto *atom = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name), nullptr);
        m_record = atom ? atom->atom : 0;
        std::free(atom);
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(m_connection,
            xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root, XCB_CW_EVENT_MASK, &mask);
        sync();
        m_ready = m_record != 0;
    }
    ~ServerReports() { xcb_disconnect(m_connection); }
    ServerReports(const ServerReports &) = delete;
    ServerReports &operator=(const ServerReports &) = delete;

    bool ready() const { return m_ready; }
    // Every report so far, once the server has sent what it made before this call.
    QStringList reports()
    {
        sync();
        return m_reports;
    }
    void forget()
    {
        sync();
        m_reports.clear();
    }

private:
    void sync()
    {
        std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
            const uint8_t type = event->response_type & 0x7f;
            if (type == XCB_PROPERTY_NOTIFY) {
                const auto *notify = reinterpret_cast<const xcb_property_notify_event_t *>(event);
                if (notify->atom == m_record)
                    m_reports << (notify->state == XCB_PROPERTY_DELETE ? "record removed" : "record");
            } else if (m_xkbEvent && type == m_xkbEvent) {
                const auto *notify = reinterpret_cast<const xcb_xkb_controls_notify_event_t *>(event);
                if (notify->xkbType == XCB_XKB_CONTROLS_NOTIFY
                    && (notify->changedControls & XCB_XKB_CONTROL_PER_KEY_REPEAT))
                    m_reports << QStringLiteral("repeat");
            }
            std::free(event);
        }
    }

    xcb_connection_t *m_connection;
    uint8_t m_xkbEvent = 0;
    xcb_atom_t m_record = 0;
    bool m_ready = false;
    QStringList m_reports;
};

// A second X server, for a display the user has besides the test's own; it ends with the test
// (with the test's process, should that die first).
class SecondXServer
{
public:
    bool start()
    {
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start(QStringLiteral("Xvfb"),
            { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                QStringLiteral("tcp"), QStringLiteral("-noreset"), QStringLiteral("-screen"),
                QStringLiteral("0"), QStringLiteral("640x480x24") });
        QByteArray number;
        const QDeadlineTimer deadline(60000);
        while (!number.contains('\n') && !deadline.hasExpired()
            && m_process.waitForReadyRead(int(deadline.remainingTime())))
            number += m_process.readAllStandardOutput();
        m_display = ":" + number.trimmed();
        return number.contains('\n');
    }
    ~SecondXServer()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(30000))
            m_process.kill();
        m_process.waitForFinished(30000);
    }
    const QByteArray &display() const { return m_display; }

private:
    QProcess m_process;
    QByteArray m_display;
};

// The keys each record of stopped repeats on the X server's root window names, every running
// program's own and those ended runs left, in order of their first key.
QList<QList<int>> recordsOnRoot(xcb_connection_t *connection)
{
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    auto *list = xcb_list_properties_reply(connection, xcb_list_properties(connection, root), nullptr);
    if (!list)
        return { { -1 } };
    const xcb_atom_t *atoms = xcb_list_properties_atoms(list);
    const int count = xcb_list_properties_atoms_length(list);
    QList<xcb_get_atom_name_cookie_t> asked;
    for (int i = 0; i < count; ++i)
        asked << xcb_get_atom_name(connection, atoms[i]);
    QList<QList<int>> records;
    const QByteArray prefix = X11KeyEventSource::recordPropertyName;
    for (int i = 0; i < count; ++i) {
        auto *name = xcb_get_atom_name_reply(connection, asked[i], nullptr);
        const QByteArray text = name
            ? QByteArray(xcb_get_atom_name_name(name), xcb_get_atom_name_name_length(name))
            : QByteArray();
        std::free(name);
        if (text != prefix && !text.startsWith(QByteArray(prefix + '_')))
            continue;
        auto *property = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, root, atoms[i], XCB_ATOM_ANY, 0, 64), nullptr);
        QList<int> keys;
        if (property) {
            const auto *bytes = static_cast<const uint8_t *>(xcb_get_property_value(property));
            for (int k = 0; k < xcb_get_property_value_length(property); ++k)
                keys.append(bytes[k]);
        }
        std::free(property);
        records.append(keys);
    }
    std::free(list);
    std::sort(records.begin(), records.end());
    return records;
}

// This process's own writes to files and flushes to disk, wherever they land, from its start to
// writes(): strace follows every thread of the process. Writes to sockets (the X server), pipes
// and devices are not file writes.
class OwnFileWrites
{
public:
    OwnFileWrites()
    {
        // Where the kernel lets a process be traced only by its ancestors, this one lets strace.
        ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        m_trace = m_folder.filePath(QStringLiteral("trace"));
        m_strace.setStandardOutputFile(QProcess::nullDevice());
        m_strace.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_strace.start(QStringLiteral("strace"),
            { QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-y"), QStringLiteral("-s"),
                QStringLiteral("0"), QStringLiteral("-e"),
                QStringLiteral("trace=open,openat,openat2,creat,write,writev,pwrite64,pwritev,pwritev2,fsync,"
                               "fdatasync,sync,syncfs,sync_file_range,rename,renameat,renameat2,truncate,"
                               "ftruncate"),
                QStringLiteral("-o"), m_trace, QStringLiteral("-p"), QString::number(::getpid()) });
        m_tracing = m_folder.isValid() && m_strace.waitForStarted(30000) && mark("start");
    }
    ~OwnFileWrites()
    {
        stop();
        ::prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    }
    OwnFileWrites(const OwnFileWrites &) = delete;
    OwnFileWrites &operator=(const OwnFileWrites &) = delete;

    bool tracing() const { return m_tracing; }
    // The calls that wrote or flushed a file since the start; strace has let go of the process.
    QStringList writes()
    {
        if (!m_tracing || !mark("end"))
            return { QStringLiteral("<no trace>") };
        stop();
        QStringList found;
        bool started = false;
        for (const QString &line : traced().split(QLatin1Char('\n'))) {
            if (line.contains(markPath("start"))) {
                started = true;
                continue;
            }
            if (line.contains(markPath("end")))
                break;
            if (started && writesAFile(line))
                found << line;
        }
        return found;
    }

private:
    QString markPath(const char *name) const
    {
        return QStringLiteral("/nonexistent-dictra-trace-%1-%2").arg(QLatin1String(name)).arg(::getpid());
    }
    // Makes a call strace notes, and waits until it has: every call made before is noted too.
    bool mark(const char *name)
    {
        const QByteArray path = QFile::encodeName(markPath(name));
        const QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired() && m_strace.state() == QProcess::Running) {
            const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
            if (traced().contains(QString::fromLocal8Bit(path)))
                return true;
            QThread::msleep(20);
        }
        return false;
    }
    QString traced() const
    {
        QFile file(m_trace);
        return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
    }
    // strace -y names each descriptor's file: a path for a file, "socket:[…]" or "pipe:[…]" for
    // the others. A call another thread's call interrupted is named where it began.
    static bool writesAFile(const QString &line)
    {
        static const QRegularExpression call(QStringLiteral("^\\d+\\s+(\\w+)\\((.*)$"));
        const QRegularExpressionMatch match = call.match(line);
        if (!match.hasMatch())
            return false;
        const QString name = match.captured(1);
        const QString arguments = match.captured(2);
        const auto onAFile = [](const QString &described) {
            return described.startsWith(QLatin1Char('/')) && !described.startsWith(QStringLiteral("/dev/"))
                && !described.startsWith(QStringLiteral("/memfd:"));
        };
        if (name.startsWith(QStringLiteral("write")) || name.startsWith(QStringLiteral("pwrite"))) {
            const qsizetype open = arguments.indexOf(QLatin1Char('<'));
            return open >= 0 && onAFile(arguments.mid(open + 1));
        }
        if (name == QStringLiteral("open") || name == QStringLiteral("openat")
            || name == QStringLiteral("openat2")) {
            const qsizetype quote = arguments.indexOf(QLatin1Char('"'));
            static const QRegularExpression writing(
                QStringLiteral("O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_APPEND"));
            // A name relative to a folder's descriptor is a file's too.
            const QString path = quote >= 0 ? arguments.mid(quote + 1) : QString();
            return (onAFile(path) || !path.startsWith(QLatin1Char('/'))) && arguments.contains(writing);
        }
        return true; // creat, a flush, a rename, a truncation
    }
    void stop()
    {
        if (m_strace.state() == QProcess::NotRunning)
            return;
        m_strace.terminate(); // strace lets go of the process
        if (!m_strace.waitForFinished(30000))
            m_strace.kill();
        m_strace.waitForFinished(30000);
    }

    QTemporaryDir m_folder;
    QString m_trace;
    QProcess m_strace;
    bool m_tracing = false;
};

// The key source as the listener hears it, counting the presses of a key that is down: the
// X server's repeats that reached the program.
class RepeatCounter : public KeyEventSource
{
public:
    explicit RepeatCounter(KeyEventSource &source)
        : m_source(source)
    { }
    QString name() const override { return m_source.name(); }
    bool start(Handler handler) override
    {
        return m_source.start([this, handler](const KeyEvent &event) {
            if (event.type == KeyEvent::KeyDown && m_down.contains(event.keyCode))
                ++repeats;
            if (event.type == KeyEvent::KeyDown)
                m_down.insert(event.keyCode);
            else if (event.type == KeyEvent::KeyUp)
                m_down.remove(event.keyCode);
            return handler(event);
        });
    }
    void stop() override { m_source.stop(); }
    bool isRunning() const override { return m_source.isRunning(); }
    void setSwallowableKeys(const QSet<int64_t> &keyCodes) override { m_source.setSwallowableKeys(keyCodes); }
    void setBatchDoneHandler(std::function<void()> batchDone) override
    {
        m_source.setBatchDoneHandler(std::move(batchDone));
    }

    int repeats = 0;

private:
    KeyEventSource &m_source;
    QSet<int64_t> m_down;
};

// Another X client with a focused window of its own. It records the focus changes the X server
// sends that window, as GTK and Tk pass them on to their fields (a Qt window keeps them to
// itself), and the keys that reach it.
class FocusWatcher
{
public:
    FocusWatcher()
        : m_connection(xcb_connect(nullptr, nullptr))
    { }
    ~FocusWatcher() { xcb_disconnect(m_connection); }
    FocusWatcher(const FocusWatcher &) = delete;
    FocusWatcher &operator=(const FocusWatcher &) = delete;

    // Shows its window and gives it the focus; false when the server will not.
    bool start()
    {
        if (xcb_connection_has_error(m_connection))
            return false;
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_window = xcb_generate_id(m_connection);
        const uint32_t events = XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_KEY_PRESS;
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 240, 120, 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &events);
        xcb_map_window(m_connection, m_window);
        xcb_flush(m_connection);
        // Once the window manager has shown it, the window takes the focus.
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            auto *attributes = xcb_get_window_attributes_reply(
                m_connection, xcb_get_window_attributes(m_connection, m_window), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            if (viewable) {
                xcb_set_input_focus(m_connection, XCB_INPUT_FOCUS_PARENT, m_window, XCB_CURRENT_TIME);
                if (focused())
                    return true;
            }
            QTest::qWait(20);
        }
        return false;
    }
    // Whether the window has the focus, with every event the server sent before the answer read.
    bool focused()
    {
        auto *focus = xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr);
        const bool ours = focus && focus->focus == m_window;
        std::free(focus);
        read();
        return ours;
    }
    bool serverRepeats(int keycode) { return ::serverRepeats(m_connection, keycode); }
    void forget()
    {
        read();
        focusOuts = focusIns = 0;
        presses.clear();
    }

    int focusOuts = 0;
    int focusIns = 0;
    QHash<int, int> presses; // that reached the window, by X key code

private:
    void read()
    {
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
            const uint8_t type = event->response_type & 0x7f;
            if (type == XCB_FOCUS_IN || type == XCB_FOCUS_OUT) {
                // A focus event for the window under the pointer is not one of the window's.
                const auto *focus = reinterpret_cast<const xcb_focus_in_event_t *>(event);
                if (focus->event == m_window && focus->detail != XCB_NOTIFY_DETAIL_POINTER)
                    ++(type == XCB_FOCUS_IN ? focusIns : focusOuts);
            } else if (type == XCB_KEY_PRESS) {
                ++presses[reinterpret_cast<const xcb_key_press_event_t *>(event)->detail];
            }
            std::free(event);
        }
    }

    xcb_connection_t *m_connection;
    xcb_window_t m_window = 0;
};

} // namespace

// Drives the real X server (Xvfb + openbox) through XTest and checks what the listener hears
// and what a focused text field receives.
class tst_X11KeyEventSource : public QObject
{
    Q_OBJECT

private:
    xcb_connection_t *m_injector = nullptr;
    std::unique_ptr<X11KeyEventSource> m_source;
    std::unique_ptr<RepeatCounter> m_repeats;
    std::unique_ptr<KeyListener> m_listener;
    QStringList m_calls;

    void key(int keycode, bool press)
    {
        xcb_test_fake_input(m_injector, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, uint8_t(keycode),
            XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(m_injector);
        // Round trip so the server has handled it before the next key.
        free(xcb_get_input_focus_reply(m_injector, xcb_get_input_focus(m_injector), nullptr));
    }
    void tap(int keycode)
    {
        key(keycode, true);
        key(keycode, false);
    }
    void waitForFn(bool down) { QTRY_COMPARE_WITH_TIMEOUT(m_listener->fnPressed(), down, 5000); }
    bool serverRepeats(int keycode) { return ::serverRepeats(m_injector, keycode); }
    void setServerRepeats(int keycode, bool repeats) { setRepeats(m_injector, keycode, repeats); }

    // Asked of the X server: another client cannot grab the key with these modifiers because
    // we hold that grab.
    // Another program's grab of the key with no modifiers; true once the server granted it.
    bool holdElsewhere(int keycode)
    {
        const uint32_t root = xcb_setup_roots_iterator(xcb_get_setup(m_injector)).data->root;
        xcb_generic_error_t *error = xcb_request_check(m_injector,
            xcb_grab_key_checked(
                m_injector, 1, root, 0, uint8_t(keycode), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        const bool granted = !error;
        free(error);
        return granted;
    }

    void releaseElsewhere(int keycode)
    {
        const uint32_t root = xcb_setup_roots_iterator(xcb_get_setup(m_injector)).data->root;
        xcb_ungrab_key(m_injector, uint8_t(keycode), root, 0);
        free(xcb_get_input_focus_reply(m_injector, xcb_get_input_focus(m_injector), nullptr));
    }

    bool grabbedAtServer(int keycode, uint16_t modifiers)
    {
        const uint32_t root = xcb_setup_roots_iterator(xcb_get_setup(m_injector)).data->root;
        xcb_generic_error_t *error = xcb_request_check(m_injector,
            xcb_grab_key_checked(
                m_injector, 1, root, modifiers, uint8_t(keycode), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        if (!error) {
            xcb_ungrab_key(m_injector, uint8_t(keycode), root, modifiers);
            xcb_flush(m_injector);
            return false;
        }
        const bool access = error->error_code == 10; // BadAccess
        free(error);
        return access;
    }
    void restartWithStandIn(int evdev)
    {
        m_listener.reset();
        m_source = std::make_unique<X11KeyEventSource>(evdev);
        m_listener = std::make_unique<KeyListener>(*m_source);
        auto *calls = &m_calls;
        m_listener->onPersistentRecordingStart
            = [calls](RecordingMode m) { calls->append("start " + RecordingModes::rawValue(m)); };
        m_listener->onPersistentRecordingConfirm = [calls] { calls->append("confirm"); };
        m_listener->onAutoReply = [calls] { calls->append("autoReply"); };
        m_listener->start();
        QVERIFY(m_listener->isStarted());
    }
    // Another run of the program's key source (fn stand-in given as an evdev code, 0 for none),
    // listening once this returns true.
    bool startKeySource(QProcess &process, int standIn)
    {
        process.setProgram(QCoreApplication::applicationFilePath());
        process.setArguments({ QStringLiteral("--key-source"), QString::number(standIn) });
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start();
        QByteArray said;
        const QDeadlineTimer deadline(30000);
        while (!said.contains("listening\n") && !deadline.hasExpired()) {
            if (!process.waitForReadyRead(int(deadline.remainingTime())))
                return false;
            said += process.readAllStandardOutput();
        }
        return said.contains("listening\n");
    }
    void focus(QWidget &window)
    {
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window, 5000));
        window.setFocus();
    }

    // A listener that hears the X server through the source, noting every call it makes.
    void listenThrough(KeyEventSource &source)
    {
        m_listener = std::make_unique<KeyListener>(source);
        auto *calls = &m_calls;
        m_listener->onPersistentRecordingStart
            = [calls](RecordingMode m) { calls->append("start " + RecordingModes::rawValue(m)); };
        m_listener->onPersistentRecordingConfirm = [calls] { calls->append("confirm"); };
        m_listener->onCancel = [calls] { calls->append("cancel"); };
        m_listener->onAutoReply = [calls] { calls->append("autoReply"); };
        m_listener->onInstructionReply = [calls] { calls->append("instructionReply"); };
        m_listener->onFnHoldHintChanged = [calls](bool on) {
            if (on)
                calls->append("hint true");
        };
        m_listener->start();
        QVERIFY(m_listener->isStarted());
    }

private Q_SLOTS:
    void initTestCase()
    {
        DICTRA_NEEDS(TestSupport::Session::XServer);
        m_injector = xcb_connect(nullptr, nullptr);
        QVERIFY(!xcb_connection_has_error(m_injector));
    }
    void cleanupTestCase()
    {
        if (m_injector)
            xcb_disconnect(m_injector);
    }
    void init()
    {
        m_calls.clear();
        m_source = std::make_unique<X11KeyEventSource>();
        listenThrough(*m_source);
        QVERIFY(m_source->grabbedKeyCodes().contains(F19));
    }
    void cleanup()
    {
        m_listener.reset();
        m_repeats.reset();
        m_source.reset();
    }

    void fnTapStartsTranscription()
    {
        tap(F19);
        QTRY_COMPARE(m_calls, QStringList { "start transcribe" });
        // The recording waits: Return now confirms and is grabbed.
        QTRY_VERIFY(m_source->grabbedKeyCodes().contains(x11(KEY_ENTER)));
        tap(x11(KEY_ENTER));
        QTRY_COMPARE(m_calls, (QStringList { "start transcribe", "confirm" }));
    }

    void fnHeldShowsTheHint()
    {
        key(F19, true);
        QTRY_VERIFY(m_calls.contains("hint true"));
        key(F19, false);
        QTRY_COMPARE(m_calls, (QStringList { "hint true", "start transcribe" }));
    }

    void heldKeyIsOnePress_data()
    {
        QTest::addColumn<int>("standIn"); // evdev code of the fn stand-in, 0 for none
        QTest::addColumn<int>("fnKey"); // X key code held as fn
        QTest::addColumn<int>("comboKey"); // X key code held from halfway through the hold, 0 for none
        QTest::addColumn<QStringList>("expected");
        // How long the program reads nothing after each press: long enough for the server's
        // repeats to reach it before it stops them.
        QTest::addColumn<int>("busyMs");
        QTest::addRow("F19") << 0 << F19 << 0 << QStringList { "hint true", "start transcribe" } << 0;
        QTest::addRow("stand-in key") << int(KEY_INSERT) << x11(KEY_INSERT) << 0
                                      << QStringList { "hint true", "start transcribe" } << 0;
        QTest::addRow("combination while held")
            << 0 << F19 << x11(KEY_Q) << QStringList { "hint true", "start qa" } << 0;
        QTest::addRow("F19, the program busy at first")
            << 0 << F19 << 0 << QStringList { "hint true", "start transcribe" } << 1000;
        QTest::addRow("combination while held, the program busy at first")
            << 0 << F19 << x11(KEY_Q) << QStringList { "hint true", "start qa" } << 700;
    }
    void heldKeyIsOnePress()
    {
        // The X server repeats a held key; held for three seconds it is still one press: the
        // hint shows while it is held, and its release starts the one recording (or a
        // combination key held meanwhile runs once). Neither reaches the application in front.
        // The program stops a held key's repeats at its press; while it reads nothing at first,
        // the repeats that came before reach it, and still make no second press.
        QFETCH(int, standIn);
        QFETCH(int, fnKey);
        QFETCH(int, comboKey);
        QFETCH(QStringList, expected);
        QFETCH(int, busyMs);
        if (standIn)
            restartWithStandIn(standIn);
        m_listener.reset();
        m_repeats = std::make_unique<RepeatCounter>(*m_source);
        listenThrough(*m_repeats);
        QVERIFY2(serverRepeats(fnKey), "the X server must repeat the held key for this test");
        QVERIFY2(!comboKey || serverRepeats(comboKey), "the X server must repeat the held key for this test");
        KeyRecorder window;
        focus(window);

        // The hold itself.
        QElapsedTimer held;
        held.start();
        key(fnKey, true);
        if (busyMs)
            QThread::msleep(busyMs); // no event is read meanwhile
        QTRY_COMPARE(m_calls, QStringList { "hint true" });
        QTest::qWait(int(qMax<qint64>(0, 1500 - held.elapsed())));
        QCOMPARE(m_calls, QStringList { "hint true" });
        if (comboKey) {
            QTRY_VERIFY(m_source->grabbedKeyCodes().contains(comboKey));
            key(comboKey, true);
            if (busyMs)
                QThread::msleep(busyMs);
            QTRY_COMPARE(m_calls, expected.mid(0, 2));
        }
        QTest::qWait(int(qMax<qint64>(0, 3000 - held.elapsed())));
        QCOMPARE(m_calls, expected.mid(0, comboKey ? 2 : 1));
        // Repeats did reach the program where it was busy: the hold was tested with them.
        if (busyMs)
            QVERIFY2(m_repeats->repeats > 0, "no repeat of the held keys reached the program");
        key(fnKey, false);
        if (comboKey)
            key(comboKey, false);
        waitForFn(false);
        QTRY_COMPARE(m_calls, expected);
        // A key typed now reaches the window, after anything the hold let through.
        tap(x11(KEY_B));
        QTRY_COMPARE(window.keys, QStringList { "B" });
        QCOMPARE(m_calls, expected);
    }

    // The application in front sees one focus change per held key, not one per repeat of it:
    // fn held for the hint, and fn+T held, as GTK and Tk fields see them. The server repeats
    // these keys (it says so before and after the hold); while the program reads nothing at
    // first, its repeats reach the program through the grab the press took, and still no more
    // focus changes follow. The gesture does what it did, and a letter typed next reaches the
    // window.
    void heldKeyCostsOneFocusChange_data()
    {
        QTest::addColumn<int>("comboKey"); // X key code held with fn, 0 for none
        QTest::addColumn<int>("holdMs");
        QTest::addColumn<int>("busyMs"); // how long the program reads nothing after the last press
        QTest::addColumn<int>("pairs"); // focus changes at most
        QTest::addColumn<QString>("started");
        QTest::addRow("fn held 3 s") << 0 << 3000 << 0 << 1 << "start transcribe";
        QTest::addRow("fn+T held 2 s") << x11(KEY_T) << 2000 << 0 << 2 << "start translate";
        QTest::addRow("fn held 3 s, the program busy at first")
            << 0 << 3000 << 1500 << 1 << "start transcribe";
        QTest::addRow("fn+T held 2 s, the program busy at first")
            << x11(KEY_T) << 2000 << 1500 << 2 << "start translate";
    }
    void heldKeyCostsOneFocusChange()
    {
        QFETCH(int, comboKey);
        QFETCH(int, holdMs);
        QFETCH(int, busyMs);
        QFETCH(int, pairs);
        QFETCH(QString, started);
        // The listener hears the X server through a count of the repeats that reach the program.
        m_listener.reset();
        m_repeats = std::make_unique<RepeatCounter>(*m_source);
        listenThrough(*m_repeats);
        FocusWatcher watcher;
        QVERIFY2(watcher.start(), "the watching window takes the focus");
        const int held = comboKey ? comboKey : F19;
        QVERIFY2(watcher.serverRepeats(held), "the X server must repeat the held key for this test");
        watcher.forget();

        QElapsedTimer hold;
        hold.start();
        key(F19, true);
        if (comboKey) {
            QTRY_VERIFY(m_source->grabbedKeyCodes().contains(comboKey));
            key(comboKey, true);
        }
        if (busyMs)
            QThread::msleep(busyMs); // no event is read meanwhile
        QTRY_VERIFY(m_calls.contains(comboKey ? started : QStringLiteral("hint true")));
        QTest::qWait(int(qMax<qint64>(0, holdMs - hold.elapsed())));
        if (comboKey)
            key(comboKey, false);
        key(F19, false);
        waitForFn(false);
        QTRY_COMPARE(m_calls.filter(QStringLiteral("start")), QStringList { started });
        // Everything the program asked of the server is done, and everything the server sent
        // the window meanwhile has been read.
        m_source->grabbedKeyCodes();
        QTRY_VERIFY(watcher.focused());
        QTRY_COMPARE(watcher.focusIns, watcher.focusOuts);
        QVERIFY2(watcher.focusOuts <= pairs,
            qPrintable(QStringLiteral("%1 focus changes, %2 repeats")
                           .arg(watcher.focusOuts)
                           .arg(m_repeats->repeats)));
        if (busyMs)
            QVERIFY2(
                m_repeats->repeats >= 5, qPrintable(QStringLiteral("%1 repeats").arg(m_repeats->repeats)));
        // Nothing of the gesture reached the window.
        QVERIFY2(watcher.presses.isEmpty(), qPrintable(QString::number(watcher.presses.size())));
        // The keys repeat again, as the user had them.
        QVERIFY(watcher.serverRepeats(F19));
        QVERIFY(watcher.serverRepeats(held));

        // A letter typed now reaches the window, and the focus stays.
        watcher.forget();
        tap(x11(KEY_B));
        QTRY_VERIFY(watcher.focused() && watcher.presses.value(x11(KEY_B)) == 1);
        QCOMPARE(watcher.focusOuts, 0);
        QCOMPARE(m_calls.filter(QStringLiteral("start")), QStringList { started });
    }

    void heldCombinationKeyNeverReachesTheApplication_data()
    {
        QTest::addColumn<int>("evdev");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("busy");
        QTest::addRow("Q") << KEY_Q << "start qa" << false;
        QTest::addRow("T") << KEY_T << "start translate" << false;
        // The program reads nothing for longer than the repeat delay after the press: the
        // server's repeats meanwhile come only as plain presses of a key that is down, through
        // the grab its press took. They are repeats all the same.
        QTest::addRow("Q while the program is busy") << KEY_Q << "start qa" << true;
    }
    void heldCombinationKeyNeverReachesTheApplication()
    {
        // fn held, then the combination key held past the server's repeat delay and released
        // after fn: the text the user selected in the application in front stays as it is, and
        // one recording starts.
        QFETCH(int, evdev);
        QFETCH(QString, expected);
        QFETCH(bool, busy);
        m_listener.reset();
        m_repeats = std::make_unique<RepeatCounter>(*m_source);
        listenThrough(*m_repeats);
        QVERIFY2(serverRepeats(x11(evdev)), "the X server must repeat the held key for this test");
        TextFieldProcess field;
        QVERIFY(field.start());
        const QString selected = QStringLiteral("forty-seven characters the user has selected..");
        field.type(selected);
        QTRY_COMPARE(field.text(), selected);
        field.select();

        QElapsedTimer held;
        key(F19, true);
        waitForFn(true);
        QTRY_VERIFY(m_source->grabbedKeyCodes().contains(x11(evdev)));
        key(x11(evdev), true);
        held.start();
        if (busy)
            QThread::msleep(1500); // no event is read meanwhile
        QTRY_VERIFY(m_calls.contains(expected));
        QTest::qWait(int(qMax<qint64>(0, 1500 - held.elapsed())));
        key(F19, false);
        QTest::qWait(int(qMax<qint64>(0, 2000 - held.elapsed())));
        // Where the program was busy, the server's repeats of the held key did reach it.
        if (busy)
            QVERIFY2(m_repeats->repeats > 0, "no repeat of the held key reached the program");
        key(x11(evdev), false);
        waitForFn(false);

        // A letter typed now replaces the selection, after whatever the hold let through.
        tap(x11(KEY_X));
        QTRY_COMPARE(field.text(), QStringLiteral("x"));
        QCOMPARE(m_calls.filter(QStringLiteral("start")), QStringList { expected });
    }

    void combinations_data()
    {
        QTest::addColumn<int>("evdev");
        QTest::addColumn<QString>("expected");
        QTest::addRow("Q") << KEY_Q << "start qa";
        QTest::addRow("T") << KEY_T << "start translate";
        QTest::addRow("R") << KEY_R << "autoReply";
        QTest::addRow("I") << KEY_I << "instructionReply";
    }
    void combinations()
    {
        QFETCH(int, evdev);
        QFETCH(QString, expected);
        key(F19, true);
        waitForFn(true);
        QTRY_VERIFY(m_source->grabbedKeyCodes().contains(x11(evdev)));
        tap(x11(evdev));
        key(F19, false);
        QTRY_COMPARE(m_calls, QStringList { expected });
    }

    void escapeCancels()
    {
        tap(x11(KEY_ESC));
        QTRY_COMPARE(m_calls, QStringList { "cancel" });
    }

    void keyTypedAgainQuicklyIsHeardAgain()
    {
        // Quicker than the X server's clock moves: each press still counts (a grabbed key seen
        // both as a raw and as a core event counts once).
        tap(x11(KEY_ESC));
        tap(x11(KEY_ESC));
        tap(x11(KEY_ESC));
        QTRY_COMPARE(m_calls, (QStringList { "cancel", "cancel", "cancel" }));
        tap(F19);
        tap(F19);
        QTRY_COMPARE(m_calls, (QStringList { "cancel", "cancel", "cancel", "start transcribe", "confirm" }));
    }

    void swallowedKeysNeverReachTheTextField_data()
    {
        QTest::addColumn<bool>("capsLock");
        QTest::newRow("plain") << false;
        // The grabs must hold in every lock state, not only with no modifiers at all.
        QTest::newRow("Caps Lock on") << true;
    }

    void swallowedKeysNeverReachTheTextField()
    {
        QFETCH(bool, capsLock);
        QLineEdit field;
        focus(field);
        if (capsLock)
            tap(x11(KEY_CAPSLOCK));
        const auto capsOff = qScopeGuard([&] {
            if (capsLock)
                tap(x11(KEY_CAPSLOCK));
        });
        const auto typed = [capsLock](const char *text) {
            const QString plain = QString::fromLatin1(text);
            return capsLock ? plain.toUpper() : plain;
        };

        // fn held: other keys still reach the field, Q is swallowed (the combination).
        key(F19, true);
        waitForFn(true);
        // The press took the keyboard, and the source gave it back: once the server has handled
        // that, a key typed goes to the field. (A real hand is never that quick.)
        QVERIFY(m_source->grabbedKeyCodes().contains(F19));
        tap(x11(KEY_B));
        QTRY_COMPARE(field.text(), typed("b"));
        QTRY_VERIFY(m_source->grabbedKeyCodes().contains(x11(KEY_Q)));
        tap(x11(KEY_Q));
        key(F19, false);
        QTRY_VERIFY(m_calls.contains("start qa"));
        // A recording waits: Space is swallowed, a letter is passed.
        QTRY_VERIFY(m_source->grabbedKeyCodes().contains(x11(KEY_SPACE)));
        tap(x11(KEY_SPACE));
        tap(x11(KEY_A));
        QTRY_COMPARE(field.text(), typed("ba"));
        QTRY_VERIFY(m_calls.contains("confirm"));
        QCOMPARE(field.text(), typed("ba"));
    }

    void modifierStandInKeepsItsCombinationsFromTheApplication_data()
    {
        QTest::addColumn<int>("evdev");
        QTest::addColumn<QString>("expected");
        QTest::addRow("Q") << KEY_Q << "start qa";
        QTest::addRow("R") << KEY_R << "autoReply";
    }
    void modifierStandInKeepsItsCombinationsFromTheApplication()
    {
        QFETCH(int, evdev);
        QFETCH(QString, expected);
        restartWithStandIn(KEY_RIGHTCTRL);
        KeyRecorder window;
        focus(window);
        const int standIn = x11(KEY_RIGHTCTRL);

        key(standIn, true);
        waitForFn(true);
        // Right Ctrl puts Control into the state: the combination key is grabbed with it too.
        // (Probed once our grabs are answered: a probe taken before them would refuse them.)
        QTRY_VERIFY(m_source->grabbedKeyCodes().contains(x11(evdev)));
        QTRY_VERIFY(grabbedAtServer(x11(evdev), XCB_MOD_MASK_CONTROL));
        tap(x11(evdev));
        key(standIn, false);
        QTRY_VERIFY(m_calls.contains(expected));
        QTest::qWait(200);
        QCOMPARE(window.keys, QStringList());
    }

    void shiftedConfirmKeyConfirmsWithoutTyping_data()
    {
        QTest::addColumn<int>("evdev");
        QTest::addRow("Shift+Space") << KEY_SPACE;
        QTest::addRow("Shift+Return") << KEY_ENTER;
    }
    void shiftedConfirmKeyConfirmsWithoutTyping()
    {
        QFETCH(int, evdev);
        restartWithStandIn(KEY_RIGHTCTRL);
        KeyRecorder window;
        focus(window);
        tap(x11(KEY_RIGHTCTRL));
        QTRY_COMPARE(m_calls, QStringList { "start transcribe" });
        QTRY_VERIFY(m_source->grabbedKeyCodes().contains(x11(evdev)));
        QTRY_VERIFY(grabbedAtServer(x11(evdev), XCB_MOD_MASK_SHIFT));
        key(x11(KEY_LEFTSHIFT), true);
        tap(x11(evdev));
        key(x11(KEY_LEFTSHIFT), false);
        QTRY_COMPARE(m_calls, (QStringList { "start transcribe", "confirm" }));
        // fn (the stand-in) held with Space: still nothing typed.
        key(x11(KEY_RIGHTCTRL), true);
        tap(x11(KEY_SPACE));
        key(x11(KEY_RIGHTCTRL), false);
        QTest::qWait(200);
        QCOMPARE(window.keys, QStringList());
    }

    void secondKeyAfterACombinationReachesTheApplication()
    {
        KeyRecorder window;
        focus(window);
        key(F19, true);
        waitForFn(true);
        QTRY_VERIFY(m_source->grabbedKeyCodes().contains(x11(KEY_Q)));
        QTRY_VERIFY(grabbedAtServer(x11(KEY_Q), 0));
        tap(x11(KEY_Q));
        QTRY_VERIFY(m_calls.contains("start qa"));
        // A recording waits now: T forms no combination, so it is not held from the application.
        QTRY_VERIFY(!grabbedAtServer(x11(KEY_T), 0));
        tap(x11(KEY_T));
        key(F19, false);
        QTRY_COMPARE(window.keys, QStringList { "T" });
        QCOMPARE(m_calls, QStringList { "start qa" });
    }

    void grabsFollowTheControllerWithoutAKeyEvent()
    {
        // The controller opens a recording (fn+I): Return and Space are grabbed with no key event
        // to carry the server's answer in.
        m_listener->setIsRecording(true);
        m_listener->setIsWaitingForConfirm(true);
        // Probing the server only once it has answered: a probe grab taken before ours would
        // make ours fail.
        QTRY_VERIFY(m_source->grabbedKeyCodes().contains(x11(KEY_SPACE)));
        QVERIFY(grabbedAtServer(x11(KEY_ENTER), 0));
        QVERIFY(grabbedAtServer(x11(KEY_SPACE), XCB_MOD_MASK_SHIFT));
        m_listener->resetRecordingInteractionState();
        QTRY_VERIFY(!m_source->grabbedKeyCodes().contains(x11(KEY_SPACE)));
        QVERIFY(!grabbedAtServer(x11(KEY_SPACE), 0));
    }

    void everyModifierStateIsGrabbedAndReleased_data()
    {
        QTest::addColumn<int>("modifiers");
        QTest::addRow("none") << 0;
        QTest::addRow("Caps Lock") << int(XCB_MOD_MASK_LOCK);
        QTest::addRow("Num Lock") << int(XCB_MOD_MASK_2);
        QTest::addRow("Caps and Num Lock") << int(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2);
        QTest::addRow("Shift") << int(XCB_MOD_MASK_SHIFT);
        QTest::addRow("Shift, Caps and Num Lock")
            << int(XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2);
    }
    void everyModifierStateIsGrabbedAndReleased()
    {
        // A key is grabbed once per modifier state and released with one request for all of
        // them: no state may stay held from the applications.
        QFETCH(int, modifiers);
        m_listener->setIsRecording(true);
        m_listener->setIsWaitingForConfirm(true);
        QTRY_VERIFY(m_source->grabbedKeyCodes().contains(x11(KEY_SPACE)));
        QVERIFY(grabbedAtServer(x11(KEY_SPACE), uint16_t(modifiers)));
        QVERIFY(grabbedAtServer(x11(KEY_ENTER), uint16_t(modifiers)));
        m_listener->resetRecordingInteractionState();
        QTRY_VERIFY(!m_source->grabbedKeyCodes().contains(x11(KEY_SPACE)));
        QVERIFY(!grabbedAtServer(x11(KEY_SPACE), uint16_t(modifiers)));
        QVERIFY(!grabbedAtServer(x11(KEY_ENTER), uint16_t(modifiers)));
        QVERIFY(grabbedAtServer(F19, uint16_t(modifiers)));
    }

    void refusalIsFoundAfterManyChangesWithoutAnEvent()
    {
        // The X server numbers its reports with 16 bits of the request count: after far more
        // grab changes than that with no event in between, a refusal still finds its key.
        LogCapture log;
        for (int i = 0; i < 4000; ++i) { // 18 requests each
            m_listener->setIsWaitingForConfirm(true);
            m_listener->setIsWaitingForConfirm(false);
        }
        QVERIFY(holdElsewhere(x11(KEY_Q)));
        const auto release = qScopeGuard([&] { releaseElsewhere(x11(KEY_Q)); });
        key(F19, true);
        waitForFn(true);
        QTRY_VERIFY(log.contains(
            QStringLiteral("[KeyListener] Cannot grab key code %1 (X error 10)").arg(x11(KEY_Q))));
        // The refusal can come before the server has read the rest of the change (it may turn to
        // other clients in between): the other keys are probed once it has.
        m_source->grabbedKeyCodes();
        QVERIFY(grabbedAtServer(x11(KEY_R), 0));
        key(F19, false);
        QTRY_COMPARE(m_calls, QStringList { "start transcribe" });
    }

    void keyHeldByAnotherProgramIsReported()
    {
        // Another program holds plain Q: our grab of it while fn is held is refused, and said so
        // once; the other combination keys are grabbed all the same.
        LogCapture log;
        QVERIFY(holdElsewhere(x11(KEY_Q)));
        const auto release = qScopeGuard([&] { releaseElsewhere(x11(KEY_Q)); });

        key(F19, true);
        waitForFn(true);
        const QString refused
            = QStringLiteral("[KeyListener] Cannot grab key code %1 (X error 10)").arg(x11(KEY_Q));
        QTRY_VERIFY(log.contains(refused));
        // The other keys are probed once the server has read the whole change.
        m_source->grabbedKeyCodes();
        QVERIFY(grabbedAtServer(x11(KEY_R), 0));
        QVERIFY(grabbedAtServer(x11(KEY_Q), XCB_MOD_MASK_SHIFT));
        key(F19, false);
        QTRY_COMPARE(m_calls, QStringList { "start transcribe" });
        QCOMPARE(log.lines().count(refused), 1);
    }

    // A key held when the program stops listening repeats again, as the user had it.
    void keyHeldAtStopRepeatsAgain()
    {
        FocusWatcher watcher;
        QVERIFY(watcher.start());
        QVERIFY(watcher.serverRepeats(F19));
        key(F19, true);
        waitForFn(true);
        m_source->grabbedKeyCodes(); // the press is handled, its repeats stopped
        QVERIFY(!watcher.serverRepeats(F19));
        m_listener->stop();
        QVERIFY(watcher.serverRepeats(F19));
        key(F19, false);
    }

    // A run killed while a key is held leaves the key without its repeats; the next start lets
    // it repeat again and removes the record of it. Held as fn, and as a stand-in for fn.
    void keyHeldWhenKilledRepeatsAfterTheNextStart_data()
    {
        QTest::addColumn<int>("standIn"); // evdev code of the fn stand-in, 0 for none
        QTest::addColumn<int>("held"); // X key code
        QTest::addRow("F19") << 0 << F19;
        QTest::addRow("stand-in key") << int(KEY_INSERT) << x11(KEY_INSERT);
    }
    void keyHeldWhenKilledRepeatsAfterTheNextStart()
    {
        QFETCH(int, standIn);
        QFETCH(int, held);
        m_listener.reset();
        m_source.reset();
        QVERIFY2(serverRepeats(held), "the X server must repeat the held key for this test");
        const auto restore = qScopeGuard([&] {
            key(held, false);
            setServerRepeats(held, true);
        });

        // The key source of another run of the program, which holds the key when it is killed.
        QProcess other;
        QVERIFY(startKeySource(other, standIn));
        key(held, true);
        QTRY_VERIFY_WITH_TIMEOUT(!serverRepeats(held), 30000);
        QCOMPARE(recordedKeys(m_injector), QList<int> { held });
        other.kill();
        QVERIFY(other.waitForFinished(30000));
        QVERIFY(!serverRepeats(held));
        key(held, false);

        LogCapture log;
        m_source = std::make_unique<X11KeyEventSource>(standIn ? std::optional<int>(standIn) : std::nullopt);
        listenThrough(*m_source);
        QVERIFY(serverRepeats(held));
        QCOMPARE(recordedKeys(m_injector), std::nullopt);
        QVERIFY(log.contains(QStringLiteral(
            "[KeyListener] Key codes %1 repeat again: an earlier run ended while they were held")
                                 .arg(held)));
        // The key is held and let go as ever, and repeats after it.
        key(held, true);
        waitForFn(true);
        m_source->grabbedKeyCodes();
        QVERIFY(!serverRepeats(held));
        key(held, false);
        waitForFn(false);
        m_source->grabbedKeyCodes();
        QTRY_VERIFY(serverRepeats(held));
        QTRY_COMPARE(recordedKeys(m_injector), std::nullopt);
    }

    // The record of a run killed on one X server (fn+T held) belongs to that server: a start on
    // another display, whose user keeps T from repeating there, changes nothing there, and the
    // next start on the first server lets its keys repeat again.
    void recordBelongsToItsXServer()
    {
        SecondXServer second;
        QVERIFY2(second.start(), "a second Xvfb starts");
        xcb_connection_t *other = xcb_connect(second.display().constData(), nullptr);
        const auto disconnect = qScopeGuard([&] { xcb_disconnect(other); });
        QVERIFY(!xcb_connection_has_error(other));
        const int t = x11(KEY_T);
        setRepeats(other, t, false);
        QVERIFY(::serverRepeats(other, F19));

        m_listener.reset();
        m_source.reset();
        QVERIFY2(
            serverRepeats(F19) && serverRepeats(t), "the X server must repeat the held keys for this test");
        const auto restore = qScopeGuard([&] {
            key(t, false);
            key(F19, false);
            setServerRepeats(F19, true);
            setServerRepeats(t, true);
        });
        QProcess killed;
        QVERIFY(startKeySource(killed, 0));
        key(F19, true);
        QTRY_VERIFY_WITH_TIMEOUT(!serverRepeats(F19), 30000);
        key(t, true);
        QTRY_VERIFY_WITH_TIMEOUT(!serverRepeats(t), 30000);
        killed.kill();
        QVERIFY(killed.waitForFinished(30000));
        key(t, false);
        key(F19, false);

        LogCapture log;
        X11KeyEventSource elsewhere(std::nullopt, QString::fromLatin1(second.display()));
        QVERIFY(elsewhere.start([](const KeyEvent &) { return true; }));
        elsewhere.grabbedKeyCodes();
        elsewhere.stop();
        QVERIFY(!::serverRepeats(other, t));
        QVERIFY(::serverRepeats(other, F19));
        QCOMPARE(recordedKeys(other), std::nullopt);
        QVERIFY(!log.contains(QStringLiteral("repeat again")));
        QVERIFY(!serverRepeats(F19));
        QVERIFY(!serverRepeats(t));

        m_source = std::make_unique<X11KeyEventSource>();
        listenThrough(*m_source);
        QVERIFY(serverRepeats(F19));
        QVERIFY(serverRepeats(t));
        QCOMPARE(recordedKeys(m_injector), std::nullopt);
        QVERIFY(log.contains(QStringLiteral(
            "[KeyListener] Key codes %1, %2 repeat again: an earlier run ended while they were held")
                                 .arg(t)
                                 .arg(F19)));
        QVERIFY(!::serverRepeats(other, t));
    }

    // An earlier version noted the stopped keys in a file that does not say on which X server:
    // a start reads it once and leaves the keys it names as the user has them here.
    void earlierVersionsRecordLeavesTheKeysAlone()
    {
        const QString earlier = X11KeyEventSource::earlierRecordPath();
        QVERIFY(!earlier.isEmpty());
        const int t = x11(KEY_T);
        m_listener.reset();
        m_source.reset();
        const auto restore = qScopeGuard([&] { setServerRepeats(t, true); });
        setServerRepeats(t, false);
        QFile file(earlier);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::number(t) + '\n');
        file.close();

        LogCapture log;
        m_source = std::make_unique<X11KeyEventSource>();
        listenThrough(*m_source);
        QVERIFY(!serverRepeats(t));
        QVERIFY(serverRepeats(F19));
        QVERIFY(!QFileInfo::exists(earlier));
        QVERIFY(log.contains(
            QStringLiteral("[KeyListener] Key codes %1 may have been left without repeat").arg(t)));
    }

    // Something else where an earlier version noted its keys (a link, a folder) stays as it is,
    // and the log names it once, not at every start.
    void earlierRecordOfAnotherKindIsToldOnce_data()
    {
        QTest::addColumn<bool>("link");
        QTest::addRow("link") << true;
        QTest::addRow("folder") << false;
    }
    void earlierRecordOfAnotherKindIsToldOnce()
    {
        QFETCH(bool, link);
        const QString earlier = X11KeyEventSource::earlierRecordPath();
        QVERIFY(!earlier.isEmpty());
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString target = folder.filePath(QStringLiteral("target"));
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("28\n") == 3);
        file.close();
        const auto remove = qScopeGuard([&] {
            QFile::remove(earlier);
            QDir().rmdir(earlier);
        });
        QVERIFY(link ? QFile::link(target, earlier) : QDir().mkdir(earlier));

        LogCapture log;
        for (int start = 0; start < 3; ++start) {
            m_listener.reset();
            m_source = std::make_unique<X11KeyEventSource>();
            listenThrough(*m_source);
        }
        QCOMPARE(log.lines().filter(QStringLiteral("Cannot read %1").arg(earlier)).size(), 1);
        QVERIFY(link ? QFileInfo(earlier).isSymLink() : QFileInfo(earlier).isDir());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("28\n"));
    }

    // The press notes the key on the X server before its repeats stop there, and the release
    // removes the note after the key repeats again.
    void keyIsRecordedBeforeItsRepeatsStop()
    {
        ServerReports server;
        QVERIFY(server.ready());
        QVERIFY(serverRepeats(F19));

        key(F19, true);
        waitForFn(true);
        m_source->grabbedKeyCodes();
        QTRY_VERIFY(server.reports().contains(QStringLiteral("repeat")));
        QVERIFY(!serverRepeats(F19));
        QCOMPARE(server.reports(), (QStringList { "record", "repeat" }));
        QCOMPARE(recordedKeys(m_injector), QList<int> { F19 });

        key(F19, false);
        waitForFn(false);
        QTRY_COMPARE(m_calls, QStringList { "start transcribe" });
        m_source->grabbedKeyCodes();
        QTRY_VERIFY(server.reports().contains(QStringLiteral("record removed")));
        QCOMPARE(server.reports(), (QStringList { "record", "repeat", "repeat", "record removed" }));
        QVERIFY(serverRepeats(F19));
    }

    // Holding fn and fn+T stops their repeats, and the process writes and flushes no file on the
    // way, wherever it might be.
    void keyPathWritesNoFile()
    {
        const int t = x11(KEY_T);
        QVERIFY2(
            serverRepeats(F19) && serverRepeats(t), "the X server must repeat the held keys for this test");
        {
            // The trace tells a file written and flushed.
            QTemporaryDir folder;
            OwnFileWrites files;
            QVERIFY2(files.tracing(), "strace follows this process");
            QFile file(folder.filePath(QStringLiteral("written")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.write("1\n") == 2 && file.flush() && ::fdatasync(file.handle()) == 0);
            file.close();
            const QStringList written = files.writes();
            QVERIFY2(written.filter(QStringLiteral("fdatasync")).size() == 1
                    && written.filter(QRegularExpression(QStringLiteral("write\\(.*/written>"))).size() == 1,
                qPrintable(written.join(QLatin1Char('\n'))));
        }

        OwnFileWrites files;
        QVERIFY2(files.tracing(), "strace follows this process");
        key(F19, true);
        waitForFn(true);
        QTRY_VERIFY(m_source->grabbedKeyCodes().contains(t));
        QVERIFY(!serverRepeats(F19));
        key(t, true);
        QTRY_VERIFY(m_calls.contains("start translate"));
        m_source->grabbedKeyCodes();
        QVERIFY(!serverRepeats(t));
        key(t, false);
        key(F19, false);
        waitForFn(false);
        m_source->grabbedKeyCodes();
        QTRY_VERIFY(serverRepeats(F19) && serverRepeats(t));
        const QStringList written = files.writes();
        QVERIFY2(written.isEmpty(), qPrintable(written.join(QLatin1Char('\n'))));
    }

    // Two programs on one X server: a start beside a program that holds fn leaves that key
    // stopped and its record in place; each release removes only its own program's record; and
    // a start after one of them was killed lets only that one's keys repeat again.
    void twoProgramsKeepEachOthersKeys()
    {
        const int insert = x11(KEY_INSERT);
        m_listener.reset();
        m_source.reset();
        QVERIFY2(serverRepeats(F19) && serverRepeats(insert),
            "the X server must repeat the held keys for this test");
        const auto restore = qScopeGuard([&] {
            key(F19, false);
            key(insert, false);
            setServerRepeats(F19, true);
            setServerRepeats(insert, true);
        });
        QProcess first;
        QVERIFY(startKeySource(first, 0));
        key(F19, true);
        QTRY_VERIFY_WITH_TIMEOUT(!serverRepeats(F19), 30000);
        QCOMPARE(recordsOnRoot(m_injector), QList<QList<int>> { { F19 } });

        // The second program holds Insert as its fn.
        LogCapture log;
        m_source = std::make_unique<X11KeyEventSource>(int(KEY_INSERT));
        listenThrough(*m_source);
        m_source->grabbedKeyCodes();
        QVERIFY(!serverRepeats(F19));
        QCOMPARE(recordsOnRoot(m_injector), QList<QList<int>> { { F19 } });
        key(insert, true);
        waitForFn(true);
        m_source->grabbedKeyCodes();
        QVERIFY(!serverRepeats(insert));
        QCOMPARE(recordsOnRoot(m_injector), (QList<QList<int>> { { insert }, { F19 } }));

        key(F19, false);
        QTRY_VERIFY_WITH_TIMEOUT(serverRepeats(F19), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(recordsOnRoot(m_injector), QList<QList<int>> { { insert } }, 30000);
        QVERIFY(!serverRepeats(insert));

        // The first program is killed while it holds fn; a third start lets its key repeat again.
        key(F19, true);
        QTRY_VERIFY_WITH_TIMEOUT(!serverRepeats(F19), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(
            recordsOnRoot(m_injector), (QList<QList<int>> { { insert }, { F19 } }), 30000);
        first.kill();
        QVERIFY(first.waitForFinished(30000));
        key(F19, false);
        QVERIFY(!serverRepeats(F19));
        QVERIFY(!log.contains(QStringLiteral("repeat again")));
        X11KeyEventSource third;
        QVERIFY(third.start([](const KeyEvent &) { return true; }));
        third.grabbedKeyCodes();
        QVERIFY(serverRepeats(F19));
        QVERIFY(!serverRepeats(insert));
        QCOMPARE(recordsOnRoot(m_injector), QList<QList<int>> { { insert } });
        QVERIFY(log.contains(QStringLiteral(
            "[KeyListener] Key codes %1 repeat again: an earlier run ended while they were held")
                                 .arg(F19)));
        third.stop();

        key(insert, false);
        waitForFn(false);
        m_source->grabbedKeyCodes();
        QTRY_VERIFY(serverRepeats(insert));
        QTRY_COMPARE(recordsOnRoot(m_injector), QList<QList<int>>());
    }

    // A key the X server's record cannot name does not stay stopped: the server refuses the
    // record's change (its window is gone), the held key repeats again, and no later press stops
    // a key at all.
    void keyThatCannotBeRecordedIsNotStopped()
    {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_injector)).data->root;
        const xcb_window_t gone = xcb_generate_id(m_injector);
        xcb_create_window(m_injector, XCB_COPY_FROM_PARENT, gone, root, 0, 0, 1, 1, 0,
            XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        m_listener.reset();
        m_source = std::make_unique<X11KeyEventSource>(std::nullopt, QString(), QString(), gone);
        listenThrough(*m_source);
        xcb_destroy_window(m_injector, gone);
        std::free(xcb_get_input_focus_reply(m_injector, xcb_get_input_focus(m_injector), nullptr));
        QVERIFY(serverRepeats(F19));
        const auto release = qScopeGuard([&] { key(F19, false); });

        LogCapture log;
        key(F19, true);
        waitForFn(true);
        m_source->grabbedKeyCodes();
        QTRY_VERIFY(serverRepeats(F19));
        m_source->grabbedKeyCodes();
        QVERIFY(serverRepeats(F19));
        QVERIFY(log.contains(QStringLiteral("[KeyListener] Cannot note stopped keys on the X server (X error "
                                            "3); held shortcut keys keep repeating")));
        key(F19, false);
        waitForFn(false);
        QTRY_COMPARE(m_calls, QStringList { "start transcribe" });
        m_source->grabbedKeyCodes();

        ServerReports server;
        QVERIFY(server.ready());
        key(F19, true);
        waitForFn(true);
        m_source->grabbedKeyCodes();
        QVERIFY(serverRepeats(F19));
        QCOMPARE(server.reports(), QStringList());
        key(F19, false);
        QTRY_COMPARE(m_calls, (QStringList { "start transcribe", "confirm" }));
        QVERIFY(serverRepeats(F19));
    }

    // The user's own per-key repeat, changed while the program runs, survives an fn press and
    // the program's quit; so does their setting of the fn key itself.
    void userRepeatSettingSurvives_data()
    {
        QTest::addColumn<int>("keycode");
        QTest::addColumn<bool>("atStart"); // whether the key repeats when the program starts
        QTest::addColumn<bool>("userSets"); // what the user sets while it runs
        QTest::addColumn<bool>("heard"); // the program has heard of the change before fn is pressed
        QTest::addRow("A turned off") << x11(KEY_A) << true << false << false;
        QTest::addRow("A turned on") << x11(KEY_A) << false << true << false;
        QTest::addRow("fn turned off") << F19 << true << false << false;
        // The press writes the user's setting as the server told it: no key but fn changes.
        QTest::addRow("A turned off, heard before the press") << x11(KEY_A) << true << false << true;
        QTest::addRow("A turned on, heard before the press") << x11(KEY_A) << false << true << true;
    }
    void userRepeatSettingSurvives()
    {
        QFETCH(int, keycode);
        QFETCH(bool, atStart);
        QFETCH(bool, userSets);
        QFETCH(bool, heard);
        const auto restore = qScopeGuard([&] { setServerRepeats(keycode, true); });
        setServerRepeats(keycode, atStart);
        // A start that finds the key as the user has it now.
        m_listener.reset();
        m_source = std::make_unique<X11KeyEventSource>();
        listenThrough(*m_source);
        QCOMPARE(serverRepeats(keycode), atStart);

        setServerRepeats(keycode, userSets);
        std::optional<ServerReports> server;
        if (heard) {
            m_source->grabbedKeyCodes();
            server.emplace();
            QVERIFY(server->ready());
        }
        key(F19, true);
        waitForFn(true);
        if (heard) {
            // Every change the press made, set-backs included, is done.
            m_source->grabbedKeyCodes();
            m_source->grabbedKeyCodes();
            QCOMPARE(server->reports(), (QStringList { "record", "repeat" }));
        }
        key(F19, false);
        QTRY_COMPARE(m_calls, QStringList { "start transcribe" });
        m_source->grabbedKeyCodes(); // every change the program asked for is done
        QTRY_COMPARE(serverRepeats(keycode), userSets);
        m_source->grabbedKeyCodes();
        QCOMPARE(serverRepeats(keycode), userSets);
        QCOMPARE(serverRepeats(F19), keycode == F19 ? userSets : true);

        m_listener->stop();
        QCOMPARE(serverRepeats(keycode), userSets);
        QCOMPARE(serverRepeats(F19), keycode == F19 ? userSets : true);
    }

    void stopReleasesTheGrabs()
    {
        m_listener->stop();
        QVERIFY(!m_source->isRunning());
        QVERIFY(m_source->grabbedKeyCodes().isEmpty());
    }
};

// Another run's key source, with the fn stand-in given (0: none): it says "listening" once it
// listens, and swallows fn and T.
int runKeySource(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int standIn = std::atoi(argv[2]);
    X11KeyEventSource source(standIn ? std::optional<int>(standIn) : std::nullopt);
    if (!source.start([](const KeyEvent &event) { return event.keyCode != 80 && event.keyCode != 17; }))
        return 1;
    source.setSwallowableKeys({ 80, 17 });
    source.grabbedKeyCodes();
    std::fputs("listening\n", stdout);
    std::fflush(stdout);
    return app.exec();
}

int main(int argc, char **argv)
{
    if (TextFieldProcess::isFieldRun(argc, argv))
        return TextFieldProcess::runField(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--key-source") == 0)
        return runKeySource(argc, argv);
    QApplication app(argc, argv);
    tst_X11KeyEventSource test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_X11KeyEventSource.moc"
