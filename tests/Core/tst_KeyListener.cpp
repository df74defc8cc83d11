/*
 * Plays scripted key events into a KeyListener through a fake event source and a hand-moved clock,
 * then checks which callbacks ran and which events were let through. A script goes from play() to
 * step(), which sends one event and runs the event loop, so callbacks land in m_calls in the order
 * they were delivered. The fake's send() returns true when the event is passed on and false when
 * the listener swallows it. Modifier flags, the clock and the listener's state carry over from one
 * token to the next, and init() resets them before each test and data row.
 */
#include "Core/KeyListener.h"
#include "Platform/Fake/FakeKeyEventSource.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTest>

#include <map>
#include <thread>

namespace {

// Time that moves only when the test says so.
class StepClock : public Clock
{
public:
    // Both readings come from the same counter, so wall time and monotonic time move together in
    // these tests.
    QDateTime now() const override { return QDateTime::fromMSecsSinceEpoch(m_now); }
    qint64 monotonicMs() const override { return m_now; }
    TimerHandle schedule(qint64 ms, QObject *ctx, std::function<void()> fn) override
    {
        // The flag is shared between the stored timer and the returned handle, so both sides see
        // when the timer is spent or called off.
        auto alive = std::make_shared<std::atomic_bool>(true);
        m_timers.emplace(m_now + ms, Timer { alive, QPointer<QObject>(ctx), std::move(fn) });
        return TimerHandle(alive);
    }
    // Runs the timers that fall due within the step, earliest first. A timer that a callback adds
    // runs in the same call if it is due by the end time.
    void advance(qint64 ms)
    {
        const qint64 end = m_now + ms;
        while (!m_timers.empty() && m_timers.begin()->first <= end) {
            // The entry is taken out of the map before its callback runs, so the callback can
            // schedule new timers without disturbing this one.
            auto node = m_timers.extract(m_timers.begin());
            // Time stands at the timer's due moment during its callback. With advance(600) from
            // 1,000,000 and a timer due after 500, the callback sees 1,000,500 and the clock then
            // ends at 1,000,600.
            m_now = node.key();
            Timer &t = node.mapped();
            // A timer whose context object is gone or null is dropped silently. exchange(false)
            // lets a timer fire at most once, and not at all if the flag was cleared earlier.
            if (t.ctx && t.alive->exchange(false))
                t.fn();
        }
        m_now = end;
    }

private:
    struct Timer
    {
        std::shared_ptr<std::atomic_bool> alive;
        QPointer<QObject> ctx;
        std::function<void()> fn;
    };
    qint64 m_now = 1'000'000;
    // Keyed by due time; a multimap because two timers may be due in the same millisecond, and
    // those run in the order they were added.
    std::multimap<qint64, Timer> m_timers;
};

constexpr uint64_t shiftFlag = KeyListener::shiftFlag;
constexpr uint64_t fnFlag = KeyListener::secondaryFnFlag;

} // namespace

class tst_KeyListener : public QObject
{
    Q_OBJECT

private:
    FakeKeyEventSource m_source;
    StepClock m_clock;
    // Declared after the source and the clock it refers to, so it is destroyed before them.
    std::unique_ptr<KeyListener> m_listener;
    // Log of callbacks in delivery order. Tests compare the whole list, so an extra or misplaced
    // call fails as well as a missing one.
    QStringList m_calls;
    // Modifier state sent with each event from step(). After "shift+", for example, a following
    // "fn+" carries the Shift flag until "shift-" clears it.
    uint64_t m_flags = 0;

    // Lets the listener deliver what it posted.
    void flush() { QCoreApplication::processEvents(); }

    // One step of a script: "fn+" / "fn-" (F19 down/up), "mfn+" / "mfn-" (fn as modifier),
    // "shift+" / "shift-", "<letter>+" / "<letter>-" for Q T R I A, "ret+", "space+", "esc+",
    // "vol" (a media key), "t<ms>" (time passes).
    bool step(const QString &token)
    {
        // Key codes for the tokens that send key down or key up. The same numbers appear in
        // swallowableKeysFollowState(), so the two must be changed together.
        static const QHash<QString, int64_t> codes { { "q", 12 }, { "t", 17 }, { "r", 15 }, { "i", 34 },
            { "a", 0 }, { "ret", 36 }, { "space", 49 }, { "esc", 53 }, { "fn", 80 } };
        bool pass = true;
        // The digit test separates a time step from the letter T: "t500" moves the clock by 500
        // ms, while "t+" and "t-" fall through to the key branch.
        if (token.startsWith('t') && token.size() > 1 && token.at(1).isDigit()) {
            m_clock.advance(token.mid(1).toInt());
        } else if (token == "vol") {
            pass = m_source.send({ KeyEvent::SystemDefined, 0, m_flags });
        } else if (token.startsWith("shift") || token.startsWith("mfn")) {
            const uint64_t flag = token.startsWith("shift") ? shiftFlag : fnFlag;
            // The flags change before the event is sent, so it reports the state after the press
            // or release. The other modifier's bit is kept.
            m_flags = token.endsWith('+') ? (m_flags | flag) : (m_flags & ~flag);
            pass = m_source.send({ KeyEvent::FlagsChanged, token.startsWith("shift") ? 56 : 63, m_flags });
        } else {
            // Dropping the last character leaves the key name: "space+" becomes "space". A name
            // missing from the table would otherwise silently send code 0, which is the A key,
            // hence the assertion.
            const QString name = token.left(token.size() - 1);
            Q_ASSERT(codes.contains(name));
            const auto type = token.endsWith('+') ? KeyEvent::KeyDown : KeyEvent::KeyUp;
            pass = m_source.send({ type, codes.value(name), m_flags });
        }
        // Callbacks are posted rather than called inside send(), so the loop must run before
        // m_calls is read.
        flush();
        return pass;
    }
    // Ignores whether events passed; a test that needs the verdict calls step() itself. An empty
    // script plays nothing, which routing() uses for rows without a setup.
    void play(const QString &script)
    {
        for (const QString &token : script.split(' ', Qt::SkipEmptyParts))
            step(token);
    }
    // Sets the same pair of flags the listener holds after an fn tap has started a recording,
    // without adding callbacks from a tap to the log.
    void setWaiting()
    {
        m_listener->setIsRecording(true);
        m_listener->setIsWaitingForConfirm(true);
    }

private Q_SLOTS:
    void init()
    {
        // The source and clock are assigned in place, which drops old timers and counters while
        // their addresses stay the same.
        m_source = FakeKeyEventSource();
        m_clock = StepClock();
        m_calls.clear();
        m_flags = 0;
        m_listener = std::make_unique<KeyListener>(m_source, m_clock);
        // The lambdas take a pointer to the log, which lives as long as the test object and so
        // outlasts each listener.
        auto *calls = &m_calls;
        m_listener->onPersistentRecordingStart
            = [calls](RecordingMode m) { calls->append("start " + RecordingModes::rawValue(m)); };
        m_listener->onPersistentRecordingConfirm = [calls] { calls->append("confirm"); };
        m_listener->onCancel = [calls] { calls->append("cancel"); };
        m_listener->onAutoReply = [calls] { calls->append("autoReply"); };
        m_listener->onInstructionReply = [calls] { calls->append("instructionReply"); };
        m_listener->onFnHoldHintChanged
            = [calls](bool on) { calls->append(on ? "hint true" : "hint false"); };
        m_listener->start();
    }

    // Lists expected callbacks in order. Pressing fn while idle posts "hint false", and releasing
    // it posts another, followed by "start transcribe" if no combination was used. "fn+ q+ q- fn-"
    // therefore gives one hint from the press, a hint and "start qa" from Q, and one hint from the
    // release.
    void gestures_data()
    {
        QTest::addColumn<bool>("waiting");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("expected");
        const QString f = "hint false";
        QTest::addRow("fn tap") << false << "fn+ fn-" << QStringList { f, f, "start transcribe" };
        // Exactly 500 ms is already long enough for the hint, and a long hold still starts the
        // recording on release.
        QTest::addRow("fn held 0.5 s")
            << false << "fn+ t500 fn-" << QStringList { f, "hint true", f, "start transcribe" };
        QTest::addRow("fn held 3 s") << false << "fn+ t3000 fn-"
                                     << QStringList { f, "hint true", f, "start transcribe" };
        QTest::addRow("fn as modifier tap")
            << false << "mfn+ mfn-" << QStringList { f, f, "start transcribe" };
        QTest::addRow("fn then Q") << false << "fn+ q+ q- fn-" << QStringList { f, f, "start qa", f };
        QTest::addRow("fn then T") << false << "fn+ t+ t- fn-" << QStringList { f, f, "start translate", f };
        QTest::addRow("fn then Shift")
            << false << "fn+ shift+ shift- fn-" << QStringList { f, f, "start translate", f };
        // With Shift already down, the combination fires on the fn press itself, so there is one
        // "hint false" fewer before the start than in the row above.
        QTest::addRow("Shift then fn")
            << false << "shift+ fn+ fn- shift-" << QStringList { f, "start translate", f };
        QTest::addRow("fn then R") << false << "fn+ r+ r- fn-" << QStringList { f, f, "autoReply", f };
        QTest::addRow("fn then I") << false << "fn+ i+ i- fn-" << QStringList { f, f, "instructionReply", f };
        // The hold lasts 800 ms in total, but Q at 200 ms ends the wait for the hint, so "hint
        // true" must not appear.
        QTest::addRow("second key cancels the hint")
            << false << "fn+ t200 q+ t600 fn-" << QStringList { f, f, "start qa", f };
        QTest::addRow("fn while waiting") << true << "fn+ fn-" << QStringList { "confirm", f };
        QTest::addRow("fn with Shift held while waiting") << true << "shift+ fn+ fn-" << QStringList { f, f };
        QTest::addRow("Return while waiting") << true << "ret+ ret-" << QStringList { "confirm" };
        // Two confirms are expected because the listener leaves the waiting flag set; clearing it
        // is up to whoever handles the confirm.
        QTest::addRow("Space twice while waiting")
            << true << "space+ space+" << QStringList { "confirm", "confirm" };
        QTest::addRow("Return while idle") << false << "ret+ ret-" << QStringList {};
        QTest::addRow("Esc while idle") << false << "esc+" << QStringList { f, "cancel" };
        QTest::addRow("Esc while held, then release")
            << false << "fn+ esc+ fn-" << QStringList { f, f, "cancel", f };
        // One combination per hold: T is ignored because Q already fired while fn was down.
        QTest::addRow("fn+Q then T with fn held")
            << false << "fn+ q+ t+ fn-" << QStringList { f, f, "start qa", f };
        QTest::addRow("combination while waiting starts nothing")
            << true << "fn+ q+ r+ fn-" << QStringList { "confirm", f };
        QTest::addRow("F19 repeat changes nothing")
            << false << "fn+ fn+ fn+ fn-" << QStringList { f, f, "start transcribe" };
        QTest::addRow("F19 up alone") << false << "fn-" << QStringList {};
    }
    void gestures()
    {
        QFETCH(bool, waiting);
        QFETCH(QString, script);
        QFETCH(QStringList, expected);
        if (waiting)
            setWaiting();
        play(script);
        // Moves well past the hint delay after the script, so a timer that should have been
        // cancelled would show up as an extra entry.
        m_clock.advance(5000);
        flush();
        QCOMPARE(m_calls, expected);
    }

    void transitions()
    {
        // Waiting after fn tap; the controller confirms and clears the flags while fn is held again.
        play("fn+ fn-");
        // The listener sets both flags itself when the tap starts a recording.
        QVERIFY(m_listener->isRecording() && m_listener->isWaitingForConfirm());
        QCOMPARE(m_listener->currentMode(), RecordingMode::transcribe);
        m_calls.clear();
        play("fn+");
        QCOMPARE(m_calls, QStringList { "confirm" });
        // Plays the controller's part after the confirm. fn is still down, so the next script
        // begins in the middle of a hold.
        m_listener->setIsRecording(false);
        m_listener->setIsWaitingForConfirm(false);
        // Held: a new combination forms, releasing fn starts nothing.
        m_calls.clear();
        play("t+ fn-");
        QCOMPARE(m_calls, (QStringList { "hint false", "start translate", "hint false" }));
    }

    void startWhileControllerRecordsPostsNothing()
    {
        m_listener->setIsRecording(true); // the controller opened an instruction recording
        // Recording is on but not waiting for a confirm, so the tap may neither start nor confirm.
        // Hint callbacks are allowed, hence the check for one missing entry instead of a full
        // comparison.
        play("fn+ fn-");
        QVERIFY(!m_calls.contains("start transcribe"));
    }

    void escKeepsHeldFnAndTime()
    {
        play("fn+");
        const auto at = m_listener->lastFnEventAt();
        play("esc+");
        // Esc cancels the gesture, but the key is physically still down, so the pressed state must
        // survive until the release.
        QVERIFY(m_listener->fnPressed());
        QCOMPARE(m_listener->lastFnEventAt(), at);
    }

    void lateHintPostsNothing()
    {
        play("fn+ q+");
        m_calls.clear();
        m_clock.advance(600);
        flush();
        QVERIFY(!m_calls.contains("hint true"));
        // The pending state is checked too, since Q must end the hint timer and not merely
        // suppress its callback.
        QVERIFY(!m_listener->hasPendingHoldHint());
    }

    void routing_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("waiting");
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("passed");
        QTest::addRow("F19 down") << "" << false << "fn+" << false;
        QTest::addRow("F19 up") << "" << false << "fn-" << false;
        QTest::addRow("combination key with fn") << "fn+" << false << "q+" << false;
        // The press of Q was swallowed but its release passes: the combination has fired by then
        // and the key belongs to the application again.
        QTest::addRow("combination key up after it") << "fn+ q+" << false << "q-" << true;
        QTest::addRow("combination key without fn") << "" << false << "q+" << true;
        // Combinations are off while a recording waits for its confirm, so R reaches the
        // application even with fn held.
        QTest::addRow("R with fn while waiting") << "fn+" << true << "r+" << true;
        QTest::addRow("Return while waiting") << "" << true << "ret+" << false;
        QTest::addRow("Space while waiting") << "" << true << "space+" << false;
        QTest::addRow("Return while idle") << "" << false << "ret+" << true;
        QTest::addRow("Esc while idle") << "" << false << "esc+" << true;
        QTest::addRow("Esc while waiting") << "" << true << "esc+" << true;
        QTest::addRow("other key with fn") << "fn+" << false << "a+" << true;
        QTest::addRow("fn modifier down") << "" << false << "mfn+" << false;
        QTest::addRow("fn modifier up") << "mfn+" << false << "mfn-" << false;
        QTest::addRow("Shift with fn held") << "fn+" << false << "shift+" << false;
        QTest::addRow("Shift released with fn held") << "shift+ fn+" << false << "shift-" << false;
        QTest::addRow("Shift alone") << "" << false << "shift+" << true;
        // A media event shortly after an fn release is swallowed. In the next row 600 ms have
        // passed since the release and Esc has ended the recording, so it goes through.
        QTest::addRow("media key right after fn") << "fn+ fn- t100" << false << "vol" << false;
        QTest::addRow("media key long after fn") << "fn+ fn- t100 esc+ t500" << false << "vol" << true;
        // While fn stays down the time since the press does not matter: 600 ms later the event is
        // still swallowed.
        QTest::addRow("media key while fn held") << "fn+ t600" << false << "vol" << false;
        QTest::addRow("media key while waiting") << "" << true << "vol" << false;
        QTest::addRow("media key idle") << "" << false << "vol" << true;
    }
    void routing()
    {
        QFETCH(QString, setup);
        QFETCH(bool, waiting);
        QFETCH(QString, token);
        QFETCH(bool, passed);
        play(setup);
        if (waiting)
            setWaiting();
        else if (m_listener->isRecording()) {
            // A setup such as "fn+ fn-" leaves a recording waiting. Clearing it makes the row's
            // waiting column true to the state the last token meets.
            m_listener->setIsRecording(false);
            m_listener->setIsWaitingForConfirm(false);
        }
        QCOMPARE(step(token), passed);
    }

    void systemDefinedFnFlagSwallowed()
    {
        // Either mark is enough by itself: key code 63 without the flag, or the fn flag with code
        // 0.
        QVERIFY(!m_source.send({ KeyEvent::SystemDefined, 63, 0 }));
        QVERIFY(!m_source.send({ KeyEvent::SystemDefined, 0, fnFlag }));
    }

    void disabledFeedIsTurnedBackOn()
    {
        QVERIFY(m_source.send({ KeyEvent::DisabledByTimeout, 0, 0 }));
        QCOMPARE(m_source.reenableCount, 1);
    }

    void swallowableKeysFollowState()
    {
        QCOMPARE(m_source.swallowable, (QSet<int64_t> { 80 }));
        play("fn+");
        QCOMPARE(m_source.swallowable, (QSet<int64_t> { 80, 15, 17, 12, 34 }));
        play("fn-");
        QCOMPARE(m_source.swallowable, (QSet<int64_t> { 80, 36, 49 }));
        play("esc+");
        QCOMPARE(m_source.swallowable, (QSet<int64_t> { 80 }));
        // Once a combination fired, the other combination keys are the application's again.
        play("fn+ r+");
        QCOMPARE(m_source.swallowable, (QSet<int64_t> { 80 }));
        // Q starts a recording, so Return and Space are claimed although fn is still down. R
        // before it started none, which is why they were absent there.
        play("r- fn- fn+ q+");
        QCOMPARE(m_source.swallowable, (QSet<int64_t> { 80, 36, 49 }));
    }

    void startStop()
    {
        m_listener->start(); // already started: no second start
        // init() made the first start, so a second start() must leave the count at 1. After stop()
        // it really starts again, with the callbacks still in place.
        QCOMPARE(m_source.startCount, 1);
        m_listener->stop();
        QVERIFY(!m_source.isRunning());
        m_listener->start();
        QCOMPARE(m_source.startCount, 2);
        play("fn+ fn-");
        QVERIFY(m_calls.contains("start transcribe"));
    }

    void failedStartLogsAndStaysOff()
    {
        FakeKeyEventSource failing;
        // Must be set before start(). The source is declared before the listener, so it outlives
        // it.
        failing.failStart = true;
        KeyListener listener(failing, m_clock);
        listener.start();
        QVERIFY(!listener.isStarted());
    }

    void destroyedListenerDropsQueuedCalls()
    {
        // Sent straight to the source because step() would run the event loop and deliver the
        // callbacks before the listener is destroyed.
        m_source.send({ KeyEvent::KeyDown, 80, 0 });
        m_source.send({ KeyEvent::KeyUp, 80, 0 });
        m_listener.reset(); // blocks are queued; none may run
        flush();
        QVERIFY(m_calls.isEmpty());
    }

    void firstBufferMarkFromAnotherThread()
    {
        play("fn+ fn-");
        // join() keeps the raw pointer valid for the thread's whole life. The mark may still reach
        // the listener later through the event loop, so the next line polls instead of checking
        // once.
        std::thread([l = m_listener.get()] { l->markRecordingActuallyStarted(); }).join();
        QTRY_VERIFY(m_listener->firstBufferArrived());
    }
};

// Supplies a QCoreApplication, whose event loop flush() needs, without a display.
QTEST_GUILESS_MAIN(tst_KeyListener)
#include "tst_KeyListener.moc"
