#include "Core/KeyListener.h"
#include "Platform/Linux/EvdevKeyEventSource.h"
#include "Platform/Linux/X11KeyEventSource.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <linux/input-event-codes.h>

namespace {
constexpr int x11(int evdev)
{
    return evdev + 8;
}
constexpr int F19 = 197;

} // namespace

// Drives the real X server (Xvfb + openbox) through XTest and checks what the listener hears
// and what a focused text field receives.
class tst_X11KeyEventSource : public QObject
{
    Q_OBJECT

private:
    xcb_connection_t *m_injector = nullptr;
    std::unique_ptr<X11KeyEventSource> m_source;
    std::unique_ptr<KeyListener> m_listener;
    QStringList m_calls;

    void key(int keycode, bool press)
    {
        xcb_test_fake_input(m_injector, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, uint8_t(keycode), XCB_CURRENT_TIME,
                            XCB_NONE, 0, 0, 0);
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

private Q_SLOTS:
    void initTestCase()
    {
        if (qgetenv("DISPLAY").isEmpty())
            QSKIP("needs an X server");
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
        m_listener = std::make_unique<KeyListener>(*m_source);
        auto *calls = &m_calls;
        m_listener->onPersistentRecordingStart = [calls](RecordingMode m) { calls->append("start " + RecordingModes::rawValue(m)); };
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
        QVERIFY(m_source->grabbedKeyCodes().contains(F19));
    }
    void cleanup()
    {
        m_listener.reset();
        m_source.reset();
    }

    void fnTapStartsTranscription()
    {
        tap(F19);
        QTRY_COMPARE(m_calls, QStringList{"start transcribe"});
        // The recording waits: Return now confirms and is grabbed.
        QTRY_VERIFY(m_source->grabbedKeyCodes().contains(x11(KEY_ENTER)));
        tap(x11(KEY_ENTER));
        QTRY_COMPARE(m_calls, (QStringList{"start transcribe", "confirm"}));
    }

    void fnHeldShowsTheHint()
    {
        key(F19, true);
        QTRY_VERIFY(m_calls.contains("hint true"));
        key(F19, false);
        QTRY_COMPARE(m_calls, (QStringList{"hint true", "start transcribe"}));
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
        QTRY_COMPARE(m_calls, QStringList{expected});
    }

    void escapeCancels()
    {
        tap(x11(KEY_ESC));
        QTRY_COMPARE(m_calls, QStringList{"cancel"});
    }

    void swallowedKeysNeverReachTheTextField()
    {
        QLineEdit field;
        field.show();
        field.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&field, 5000));
        field.setFocus();

        // fn held: other keys still reach the field, Q is swallowed (the combination).
        key(F19, true);
        waitForFn(true);
        tap(x11(KEY_B));
        QTRY_COMPARE(field.text(), QStringLiteral("b"));
        QTRY_VERIFY(m_source->grabbedKeyCodes().contains(x11(KEY_Q)));
        tap(x11(KEY_Q));
        key(F19, false);
        QTRY_VERIFY(m_calls.contains("start qa"));
        // A recording waits: Space is swallowed, a letter is passed.
        QTRY_VERIFY(m_source->grabbedKeyCodes().contains(x11(KEY_SPACE)));
        tap(x11(KEY_SPACE));
        tap(x11(KEY_A));
        QTRY_COMPARE(field.text(), QStringLiteral("ba"));
        QTRY_VERIFY(m_calls.contains("confirm"));
        QCOMPARE(field.text(), QStringLiteral("ba"));
    }

    void stopReleasesTheGrabs()
    {
        m_listener->stop();
        QVERIFY(!m_source->isRunning());
        QVERIFY(m_source->grabbedKeyCodes().isEmpty());
    }

    void evdevNeedsDevices()
    {
        // These machines have no /dev/uinput; where they exist the source must see them.
        if (!QFile::exists("/dev/uinput"))
            QSKIP("no /dev/uinput here");
        QVERIFY(EvdevKeyEventSource::isAvailable() || !QFile::exists("/dev/input"));
    }
};

QTEST_MAIN(tst_X11KeyEventSource)
#include "tst_X11KeyEventSource.moc"
