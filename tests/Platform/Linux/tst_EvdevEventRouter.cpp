/*
 * Replays recorded key steps through the evdev router with a real KeyListener as its handler, and
 * checks two results: which events the router lets through and which recording callbacks the
 * listener makes. A fake key source stands under the listener, so no keyboard device is needed.
 * The steps are turned into kernel input events and routed one after another through a single
 * router, because what happens to a release can depend on what happened to its press. A last test
 * covers the switch to a second key source when the first can't start.
 */
#include "Core/KeyListener.h"
#include "EvdevSteps.h"
#include "Platform/Fake/FakeKeyEventSource.h"
#include "Platform/Linux/EvdevKeyEventSource.h"
#include "Platform/Linux/KeyEventSources.h"
#include "TestSupport.h"

#include <QTest>

#include <linux/input.h>

// The evdev source's pass-or-swallow decisions on recorded keyboard sequences, with the real
// listener deciding; what comes out is what the desktop would receive through uinput.
class tst_EvdevEventRouter : public QObject
{
    Q_OBJECT

private:
    Steps run(const Steps &recorded, std::optional<int> standIn = std::nullopt)
    {
        FakeKeyEventSource source;
        KeyListener listener(source);
        listener.start();
        EvdevEventRouter router(standIn);
        const KeyEventSource::Handler handler
            = [&listener](const KeyEvent &e) { return listener.handleEvent(e); };
        Steps written;
        for (const Step &step : recorded) {
            input_event event {};
            event.type = EV_KEY;
            event.code = uint16_t(step.code);
            event.value = step.value;
            // True from route means the event goes on to the desktop; false means it is swallowed.
            if (router.route(event, handler))
                written.append(step);
            input_event sync {};
            sync.type = EV_SYN;
            // The pair -1:-1 occurs in no expected list, so a single held-back marker makes the
            // comparison fail and is visible in its output.
            if (!router.route(sync, handler))
                written.append({ -1, -1 }); // a report marker must never be held back
        }
        return written;
    }

private Q_SLOTS:
    void pressedKeysAreAlwaysReleased_data()
    {
        QTest::addColumn<bool>("rightCtrlAsFn");
        QTest::addColumn<Steps>("recorded");
        QTest::addColumn<Steps>("expected");
        // Shift went down before fn, so its press was passed on. Its release must follow even
        // though fn is still held, or the desktop would see Shift stuck down.
        QTest::addRow("Shift held into fn+Shift")
            << false << Steps { { KEY_LEFTSHIFT, 1 }, { KEY_F19, 1 }, { KEY_LEFTSHIFT, 0 }, { KEY_F19, 0 } }
            << Steps { { KEY_LEFTSHIFT, 1 }, { KEY_LEFTSHIFT, 0 } };
        QTest::addRow("volume key released just after fn")
            << false << Steps { { KEY_VOLUMEUP, 1 }, { KEY_F19, 1 }, { KEY_F19, 0 }, { KEY_VOLUMEUP, 0 } }
            << Steps { { KEY_VOLUMEUP, 1 }, { KEY_VOLUMEUP, 0 } };
        // The mirror case: the press was swallowed while fn was down, so its release stays hidden
        // although fn is already up by then.
        QTest::addRow("swallowed volume press stays swallowed, repeats too")
            << false
            << Steps { { KEY_F19, 1 }, { KEY_VOLUMEUP, 1 }, { KEY_VOLUMEUP, 2 }, { KEY_F19, 0 },
                   { KEY_VOLUMEUP, 0 } }
            << Steps {};
        QTest::addRow("letters pass as they are")
            << false << Steps { { KEY_A, 1 }, { KEY_A, 2 }, { KEY_A, 0 } }
            << Steps { { KEY_A, 1 }, { KEY_A, 2 }, { KEY_A, 0 } };
        // The press of Q is swallowed but its release comes through, unlike the volume key above.
        // Right Ctrl itself never reaches the output.
        QTest::addRow("Right Ctrl as fn: fn+Q swallowed")
            << true << Steps { { KEY_RIGHTCTRL, 1 }, { KEY_Q, 1 }, { KEY_Q, 0 }, { KEY_RIGHTCTRL, 0 } }
            << Steps { { KEY_Q, 0 } };
    }
    void pressedKeysAreAlwaysReleased()
    {
        QFETCH(bool, rightCtrlAsFn);
        QFETCH(Steps, recorded);
        QFETCH(Steps, expected);
        const Steps written = run(recorded, rightCtrlAsFn ? std::optional<int>(KEY_RIGHTCTRL) : std::nullopt);
        // Compared as text so that a failure prints both sequences, for example "42:1 42:0" for a
        // press and release of Left Shift.
        QCOMPARE(describe(written), describe(expected));
    }

    void heldKeyIsOnePress_data()
    {
        QTest::addColumn<int>("standIn"); // 0 for none
        QTest::addColumn<Steps>("recorded");
        QTest::addColumn<QStringList>("expected");
        // Each of the two plain sequences ends up with 42 events: one press, 40 repeats and one
        // release.
        Steps heldF19 { { KEY_F19, 1 } };
        Steps heldInsert { { KEY_INSERT, 1 } };
        Steps heldWithQ { { KEY_F19, 1 }, { KEY_F19, 2 }, { KEY_Q, 1 } };
        for (int i = 0; i < 40; ++i) {
            heldF19.append({ KEY_F19, 2 });
            heldInsert.append({ KEY_INSERT, 2 });
            heldWithQ.append({ KEY_Q, 2 });
        }
        heldF19.append({ KEY_F19, 0 });
        heldInsert.append({ KEY_INSERT, 0 });
        // Fn is still held after Q is released and repeats once more, which must not start a
        // second recording.
        heldWithQ.append({ { KEY_Q, 0 }, { KEY_F19, 2 }, { KEY_F19, 0 } });
        QTest::addRow("F19") << 0 << heldF19 << QStringList { "start transcribe" };
        QTest::addRow("stand-in key") << int(KEY_INSERT) << heldInsert << QStringList { "start transcribe" };
        // Only the qa start is expected, so the F19 press that came first must not report a
        // transcribe start of its own.
        QTest::addRow("combination key held") << 0 << heldWithQ << QStringList { "start qa" };
    }
    void heldKeyIsOnePress()
    {
        // The kernel repeats a held key (value 2): still one press, one recording.
        QFETCH(int, standIn);
        QFETCH(Steps, recorded);
        QFETCH(QStringList, expected);
        FakeKeyEventSource source;
        KeyListener listener(source);
        QStringList calls;
        listener.onPersistentRecordingStart
            = [&calls](RecordingMode m) { calls.append("start " + RecordingModes::rawValue(m)); };
        // No row expects "confirm"; recording it here makes an unwanted confirmation show up as an
        // extra entry.
        listener.onPersistentRecordingConfirm = [&calls] { calls.append("confirm"); };
        listener.start();
        EvdevEventRouter router(standIn ? std::optional<int>(standIn) : std::nullopt);
        const KeyEventSource::Handler handler
            = [&listener](const KeyEvent &e) { return listener.handleEvent(e); };
        for (const Step &step : std::as_const(recorded)) {
            input_event event {};
            event.type = EV_KEY;
            event.code = uint16_t(step.code);
            event.value = step.value;
            router.route(event, handler);
        }
        // Runs the event loop until the posted callbacks have arrived. Matching once is not
        // enough, since a surplus call could still be waiting, hence the pause and the second
        // comparison.
        QTRY_COMPARE(calls, expected);
        QTest::qWait(100); // the callbacks are posted: nothing more follows
        QCOMPARE(calls, expected);
    }

    void failedEvdevStartFallsBackToX11()
    {
        LogCapture log;
        // The raw pointer is only used to set failStart; ownership passes to the fallback source
        // below.
        auto *failing = new FakeKeyEventSource;
        failing->failStart = true;
        FakeKeyEventSource *made = nullptr;
        // The factory notes the address of the source it makes before giving up ownership, so the
        // test can reach it later. If the factory is never called, made stays null and the check
        // below fails.
        FallbackKeyEventSource source(std::unique_ptr<KeyEventSource>(failing), [&made] {
            auto fallback = std::make_unique<FakeKeyEventSource>();
            made = fallback.get();
            return fallback;
        });
        KeyListener listener(source);
        listener.start();
        QVERIFY(listener.isStarted());
        QVERIFY(made && made->isRunning());
        // The cast gives both sides the same pointer type, which QCOMPARE needs.
        QCOMPARE(&source.active(), static_cast<KeyEventSource *>(made));
        QVERIFY(!made->send({ KeyEvent::KeyDown, 80, 0 })); // the listener hears the fallback
        // Both sources are fakes, so the same name appears twice in the message.
        QVERIFY(log.contains(
            QStringLiteral("[KeyListener] The fake key source could not start; using the fake key source")));
    }
};

// The listener's callbacks are posted, so the tests need a core application with an event loop,
// but no GUI.
QTEST_GUILESS_MAIN(tst_EvdevEventRouter)
#include "tst_EvdevEventRouter.moc"
