#include "Core/KeyListener.h"
#include "EvdevSteps.h"
#include "Platform/Linux/EvdevKeyEventSource.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QTest>

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

namespace {
Steps held(int code, int repeats)
{
    Steps steps { { code, 1 } };
    for (int i = 0; i < repeats; ++i)
        steps.append({ code, 2 });
    return steps;
}

// A keyboard the source reads as it reads a grabbed one: the test writes input_event records
// into one pipe, and what the source passes on comes out of another, as the desktop gets it from
// the keyboard's twin.
class StandInKeyboard
{
public:
    StandInKeyboard()
    {
        QVERIFY(::pipe2(m_keys, O_NONBLOCK | O_CLOEXEC) == 0);
        QVERIFY(::pipe2(m_desktop, O_NONBLOCK | O_CLOEXEC) == 0);
    }
    ~StandInKeyboard()
    {
        for (int fd : { m_keys[0], m_keys[1], m_desktop[0], m_desktop[1] })
            if (fd >= 0)
                ::close(fd);
    }

    // The steps as the kernel reports them: each key event followed by its report.
    void type(const Steps &steps)
    {
        for (const Step &step : steps) {
            write(EV_KEY, step.code, step.value);
            write(EV_SYN, SYN_REPORT, 0);
        }
    }
    // What reached the desktop since the last call: its key events, and how many reports.
    Steps received()
    {
        input_event event {};
        while (::read(m_desktop[0], &event, sizeof event) == ssize_t(sizeof event)) {
            if (event.type == EV_KEY)
                m_received.append({ event.code, event.value });
            else if (event.type == EV_SYN && event.code == SYN_REPORT)
                ++m_reports;
        }
        return m_received;
    }
    int reports()
    {
        received();
        return m_reports;
    }
    // The keyboard is unplugged: its reader sees the end of the pipe.
    void unplug()
    {
        ::close(m_keys[1]);
        m_keys[1] = -1;
    }

    int readEnd() const { return m_keys[0]; }
    int desktopEnd() const { return m_desktop[1]; }
    int grabs = 0;
    int releases = 0;

private:
    void write(uint16_t type, uint16_t code, int value)
    {
        input_event event {};
        event.type = type;
        event.code = code;
        event.value = value;
        QCOMPARE(::write(m_keys[1], &event, sizeof event), ssize_t(sizeof event));
    }

    int m_keys[2] = { -1, -1 };
    int m_desktop[2] = { -1, -1 };
    Steps m_received;
    int m_reports = 0;
};

// The grabbed form of a stand-in, over its own copies of the pipe's ends.
class PipeKeyboard : public EvdevKeyboard
{
public:
    explicit PipeKeyboard(StandInKeyboard &standIn)
        : m_standIn(standIn)
        , m_in(::dup(standIn.readEnd()))
        , m_out(::dup(standIn.desktopEnd()))
    {
        ++m_standIn.grabs;
    }
    ~PipeKeyboard() override
    {
        ::close(m_in);
        ::close(m_out);
        ++m_standIn.releases;
    }
    int fd() const override { return m_in; }
    int next(input_event &event, bool) override
    {
        const ssize_t got = ::read(m_in, &event, sizeof event);
        if (got == ssize_t(sizeof event))
            return LIBEVDEV_READ_STATUS_SUCCESS;
        return got < 0 && errno == EAGAIN ? -EAGAIN : -ENODEV;
    }
    void pass(const input_event &event) override
    {
        QCOMPARE(::write(m_out, &event, sizeof event), ssize_t(sizeof event));
    }

private:
    StandInKeyboard &m_standIn;
    int m_in;
    int m_out;
};

class StandInKeyboards : public EvdevKeyboards
{
public:
    explicit StandInKeyboards(QList<StandInKeyboard *> keyboards)
        : m_keyboards(std::move(keyboards))
    { }
    std::vector<std::unique_ptr<EvdevKeyboard>> grabAll() override
    {
        std::vector<std::unique_ptr<EvdevKeyboard>> grabbed;
        for (StandInKeyboard *keyboard : std::as_const(m_keyboards))
            grabbed.push_back(std::make_unique<PipeKeyboard>(*keyboard));
        return grabbed;
    }

private:
    QList<StandInKeyboard *> m_keyboards;
};
} // namespace

// The evdev source over stand-in keyboards, with the real listener deciding: what the desktop
// receives through the keyboards' twins, and what the listener starts. A case on a virtual
// keyboard of the kernel's needs /dev/uinput.
class tst_EvdevKeyEventSource : public QObject
{
    Q_OBJECT

    QStringList m_calls;

    void listen(KeyListener &listener)
    {
        auto *calls = &m_calls;
        listener.onPersistentRecordingStart
            = [calls](RecordingMode m) { calls->append("start " + RecordingModes::rawValue(m)); };
        listener.onPersistentRecordingConfirm = [calls] { calls->append("confirm"); };
        listener.start();
    }

private Q_SLOTS:
    void init() { m_calls.clear(); }

    void desktopGetsWhatTheListenerPasses_data()
    {
        QTest::addColumn<Steps>("typed");
        QTest::addColumn<Steps>("passed");
        QTest::addColumn<QStringList>("calls");
        QTest::addRow("letters pass as they are, repeats too")
            << (held(KEY_A, 3) << Step { KEY_A, 0 }) << (held(KEY_A, 3) << Step { KEY_A, 0 })
            << QStringList {};
        QTest::addRow("a held fn key is one press, none of it passed")
            << (held(KEY_F19, 40) << Step { KEY_F19, 0 }) << Steps {} << QStringList { "start transcribe" };
        // Only its release goes on, of a key the twin never pressed: the kernel drops it.
        QTest::addRow("a held combination key is swallowed, repeats too")
            << (Steps { { KEY_F19, 1 } } << held(KEY_Q, 40) << Step { KEY_Q, 0 } << Step { KEY_F19, 0 })
            << Steps { { KEY_Q, 0 } } << QStringList { "start qa" };
        QTest::addRow("a key held into fn keeps its release")
            << Steps { { KEY_VOLUMEUP, 1 }, { KEY_F19, 1 }, { KEY_F19, 0 }, { KEY_VOLUMEUP, 0 } }
            << Steps { { KEY_VOLUMEUP, 1 }, { KEY_VOLUMEUP, 0 } } << QStringList { "start transcribe" };
    }
    void desktopGetsWhatTheListenerPasses()
    {
        QFETCH(Steps, typed);
        QFETCH(Steps, passed);
        QFETCH(QStringList, calls);
        StandInKeyboard keyboard;
        EvdevKeyEventSource source(std::nullopt, std::make_unique<StandInKeyboards>(QList { &keyboard }));
        KeyListener listener(source);
        listen(listener);
        QVERIFY(source.isRunning());
        QCOMPARE(keyboard.grabs, 1);

        keyboard.type(typed);
        // Every report goes on, whatever its key event did: once all of them are through, the
        // source has decided every event.
        QTRY_COMPARE_WITH_TIMEOUT(keyboard.reports(), typed.size(), 20000);
        QCOMPARE(describe(keyboard.received()), describe(passed));
        QTRY_COMPARE_WITH_TIMEOUT(m_calls, calls, 20000);
        QTest::qWait(100); // the callbacks are posted: nothing more follows
        QCOMPARE(m_calls, calls);
    }

    void aKeyboardThatGoesAwayIsDropped()
    {
        LogCapture log;
        StandInKeyboard first;
        StandInKeyboard second;
        EvdevKeyEventSource source(
            std::nullopt, std::make_unique<StandInKeyboards>(QList { &first, &second }));
        KeyListener listener(source);
        listen(listener);

        first.unplug();
        QTRY_COMPARE_WITH_TIMEOUT(first.releases, 1, 20000);
        QVERIFY(log.contains(QStringLiteral("[KeyListener] A keyboard went away")));
        QVERIFY(source.isRunning());
        second.type({ { KEY_A, 1 }, { KEY_A, 0 } });
        QTRY_COMPARE_WITH_TIMEOUT(
            describe(second.received()), describe({ { KEY_A, 1 }, { KEY_A, 0 } }), 20000);

        second.unplug();
        QTRY_VERIFY_WITH_TIMEOUT(!source.isRunning(), 20000);
        QCOMPARE(second.releases, 1);
    }

    void stopLetsGoOfEveryKeyboard()
    {
        StandInKeyboard keyboard;
        EvdevKeyEventSource source(std::nullopt, std::make_unique<StandInKeyboards>(QList { &keyboard }));
        KeyListener listener(source);
        listen(listener);
        QCOMPARE(keyboard.grabs, 1);
        listener.stop();
        QCOMPARE(keyboard.releases, 1);
        QVERIFY(!source.isRunning());
        // Nobody reads the keyboard any more.
        keyboard.type({ { KEY_A, 1 }, { KEY_A, 0 } });
        QTest::qWait(200);
        QCOMPARE(keyboard.reports(), 0);

        // Started again, it grabs the keyboard again and reads what waits.
        listener.start();
        QCOMPARE(keyboard.grabs, 2);
        QTRY_COMPARE_WITH_TIMEOUT(keyboard.reports(), 2, 20000);
    }

    void startFailsWithoutAKeyboard()
    {
        EvdevKeyEventSource source(
            std::nullopt, std::make_unique<StandInKeyboards>(QList<StandInKeyboard *> {}));
        QVERIFY(!source.start([](const KeyEvent &) { return true; }));
        QVERIFY(!source.isRunning());
    }

    // The system's keyboards, with a virtual one of the kernel's among them: the source finds it,
    // grabs it and hears its keys.
    void seesKeysOfAVirtualKeyboard()
    {
        if (::access("/dev/uinput", R_OK | W_OK) != 0)
            QSKIP("needs /dev/uinput, readable and writable, to make a keyboard");
        libevdev *dev = libevdev_new();
        libevdev_set_name(dev, "dictra test keyboard");
        libevdev_enable_event_type(dev, EV_KEY);
        for (int code : { KEY_A, KEY_ENTER, KEY_F19, KEY_Q })
            libevdev_enable_event_code(dev, EV_KEY, code, nullptr);
        libevdev_uinput *keyboard = nullptr;
        QCOMPARE(libevdev_uinput_create_from_device(dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &keyboard), 0);
        QTRY_VERIFY(EvdevKeyEventSource::isAvailable());

        EvdevKeyEventSource source;
        QList<KeyEvent> seen;
        QTRY_VERIFY(source.start([&seen](const KeyEvent &e) {
            seen.append(e);
            return e.keyCode != 80;
        }));
        libevdev_uinput_write_event(keyboard, EV_KEY, KEY_F19, 1);
        libevdev_uinput_write_event(keyboard, EV_SYN, SYN_REPORT, 0);
        QTRY_VERIFY(!seen.isEmpty());
        QCOMPARE(seen.first().keyCode, 80);
        source.stop();
        libevdev_uinput_destroy(keyboard);
        libevdev_free(dev);
    }
};

QTEST_GUILESS_MAIN(tst_EvdevKeyEventSource)
#include "tst_EvdevKeyEventSource.moc"
