/*
 * Drives the coordinator by setting flags in the application state and looks at the windows it
 * shows, resizes or hides. The first test starts the coordinator and moves a virtual clock to
 * follow its loop; the others call tick() themselves, one pass at a time. The recording pill comes
 * before the reply pill and the reply pill before the status overlay, while the answer window has
 * its own flag. The fake factory counts windows created and touched, and captured log lines show
 * that a change is reported once and not on each pass.
 */
#include "App/Dictation/AppState.h"
#include "App/Windows/FloatingWindowCoordinator.h"
#include "FakeFloatingWindows.h"
#include "TestSupport.h"
#include "Utils/Notifier.h"

#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;

namespace {
// Compared with whole log lines, so a change of wording in the coordinator has to be made here
// too.
const QString showing = u"[AppDelegate] Showing overlay"_s;
const QString hiding = u"[AppDelegate] Hiding overlay"_s;

// An unchecked cast that gives access to the fake's counters. It holds because the coordinator
// gets its windows from the fake factory that init() hands it.
FakeFloatingWindow *fake(FloatingWindow *window)
{
    return static_cast<FakeFloatingWindow *>(window);
}
} // namespace

class tst_FloatingWindowCoordinator : public QObject
{
    Q_OBJECT

private:
    // The coordinator is built on references to the state, factory, notifier and clock. They are
    // declared before it, so they are also destroyed after it.
    std::unique_ptr<AppState> m_state;
    std::unique_ptr<FakeFloatingWindowFactory> m_factory;
    std::unique_ptr<Notifier> m_notifier;
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<FloatingWindowCoordinator> m_coordinator;
    std::unique_ptr<LogCapture> m_log;
    bool m_bluetooth = false;

    int lineCount(const QString &line) const { return int(m_log->lines().count(line)); }
    bool overlayVisible() const
    {
        // An overlay that has not been created yet counts as not visible.
        return m_coordinator->overlayWindow() && m_coordinator->overlayWindow()->isVisible();
    }

private Q_SLOTS:
    void init()
    {
        m_state = std::make_unique<AppState>();
        m_factory = std::make_unique<FakeFloatingWindowFactory>();
        m_notifier = std::make_unique<Notifier>();
        m_clock = std::make_unique<VirtualClock>();
        m_coordinator
            = std::make_unique<FloatingWindowCoordinator>(*m_state, *m_factory, *m_notifier, *m_clock);
        m_bluetooth = false;
        // Reads the member at the time of the call, so a test can switch Bluetooth on halfway
        // through.
        m_coordinator->bluetoothInput = [this] { return m_bluetooth; };
        // Created after the coordinator, so the counts cover what the test itself causes.
        m_log = std::make_unique<LogCapture>();
    }
    void cleanup()
    {
        // Goes first, because the next init() replaces the objects it refers to one by one,
        // starting with the state.
        m_coordinator.reset();
        m_log.reset();
    }

    void loopTicksEveryFiftyMillisecondsWhileAWindowShowsUntilStopped()
    {
        // Nothing is asked for yet, so what appears below comes from the flag changes; the clock
        // does not move until the first advance().
        m_coordinator->start();
        // A flag change shows at once, not at the next tick...
        m_state->setShowOverlay(true);
        QVERIFY(overlayVisible());
        m_state->setShowOverlay(false);
        QVERIFY(!overlayVisible());
        m_state->setShowQAWindow(true);
        QVERIFY(m_coordinator->answerWindow());
        // ...and while a window shows, the loop goes on every 50 ms.
        QCOMPARE(m_clock->pendingCount(), 1);
        // One pending call before and after the pass means that the loop schedules its successor
        // once and does not pile up timers.
        m_clock->advance(50);
        QCOMPARE(m_clock->pendingCount(), 1);
        m_clock->advance(50);
        QCOMPARE(m_clock->pendingCount(), 1);

        // Nothing shows and nothing is asked for: after its next pass the loop rests...
        m_state->setShowQAWindow(false);
        // The window is gone at once, but the pass scheduled earlier is still pending. That pass
        // finds nothing to do and schedules no other.
        QVERIFY(!m_coordinator->answerWindow());
        m_clock->advance(50);
        QCOMPARE(m_clock->pendingCount(), 0);
        // Ten intervals go by without a new timer.
        m_clock->advance(500);
        QCOMPARE(m_clock->pendingCount(), 0);
        // Resting differs from stopped: the coordinator still listens to the state, which is why
        // the next flag change works.
        QVERIFY(m_coordinator->isRunning());
        // ...and a change still shows at once and sets it going again, once.
        m_state->setShowOverlay(true);
        QVERIFY(overlayVisible());
        QCOMPARE(m_clock->pendingCount(), 1);
        // A second change while a pass is pending must not add another timer.
        m_state->setStatus(AppStatus::processing());
        QCOMPARE(m_clock->pendingCount(), 1);
        m_clock->advance(50);
        QCOMPARE(m_clock->pendingCount(), 1);

        // Stopping drops the pending pass and the reaction to state changes but leaves the windows
        // as they are. That is why the overlay is still visible below although its flag has been
        // cleared.
        m_coordinator->stop();
        m_state->setShowOverlay(false);
        m_clock->advance(500);
        QVERIFY(overlayVisible());
        QCOMPARE(m_clock->pendingCount(), 0);
    }

    void overlayShowsAndHidesWithOneLineEach()
    {
        m_state->setShowOverlay(true);
        m_coordinator->tick();
        QVERIFY(overlayVisible());
        QCOMPARE(m_coordinator->overlayWindow()->size(), QSize(100, 36));
        QVERIFY(m_coordinator->overlayWindow()->ignoresMouse());
        // Near the cursor at (640, 400): centred below it.
        QCOMPARE(m_coordinator->overlayWindow()->position(), QPoint(590, 406));

        // The factory's counter stands for work done on windows. Five passes with the same state
        // must leave it alone, or the overlay would be redone many times a second.
        const int changes = m_factory->changes;
        for (int i = 0; i < 5; ++i)
            m_coordinator->tick();
        QCOMPARE(m_factory->changes, changes); // nothing changed, nothing touched
        QCOMPARE(lineCount(showing), 1);

        m_state->setShowOverlay(false);
        // The second pass finds the overlay already hidden and must not log again.
        m_coordinator->tick();
        m_coordinator->tick();
        QVERIFY(!overlayVisible());
        QCOMPARE(lineCount(hiding), 1);

        // Shown again: the same window comes back.
        m_state->setShowOverlay(true);
        m_coordinator->tick();
        QVERIFY(overlayVisible());
        QCOMPARE(m_factory->createdCount(FloatingWindowKind::statusOverlay), 1);
        QCOMPARE(lineCount(showing), 2);
    }

    // Each row gives the status before and after, and what the visible overlay must look like
    // then. The cursor moves in between, so "moved" is true where the size changes and the window
    // is placed again, and false where the size stays the same.
    void statusChangeResizesAndSwitchesClicks_data()
    {
        QTest::addColumn<AppStatus>("from");
        QTest::addColumn<AppStatus>("to");
        QTest::addColumn<bool>("bluetooth");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("ignoresMouse");
        QTest::addColumn<bool>("moved");

        const auto transcribe = AppStatus::recording(RecordingMode::transcribe);
        QTest::addRow("transcribe to processing keeps the size and the place")
            << transcribe << AppStatus::processing() << false << QSize(100, 36) << true << false;
        QTest::addRow("processing to error grows and takes clicks")
            << AppStatus::processing() << AppStatus::error(u"No network"_s) << false << QSize(220, 44)
            << false << true;
        QTest::addRow("error back to ready passes clicks again")
            << AppStatus::error(u"No network"_s) << AppStatus::ready() << false << QSize(100, 36) << true
            << true;
        // Both errors need 220 x 44, so the window stays where it is even though the cursor has
        // moved.
        QTest::addRow("another error text counts as a change")
            << AppStatus::error(u"One"_s) << AppStatus::error(u"Two"_s) << false << QSize(220, 44) << false
            << false;
        QTest::addRow("translate recording shows the caption stack")
            << AppStatus::ready() << AppStatus::recording(RecordingMode::translate) << false << QSize(260, 78)
            << true << true;
        QTest::addRow("hint card") << AppStatus::ready() << AppStatus::hint() << false << QSize(320, 190)
                                   << true << true;
        QTest::addRow("connecting pill")
            << AppStatus::ready() << AppStatus::connectingDevice() << false << QSize(104, 36) << true << true;
        // Starts from the hint card, so the pill shrinks from 320 x 190. With Bluetooth input its
        // width is 120 instead of 100.
        QTest::addRow("bluetooth input widens the small pill")
            << AppStatus::hint() << transcribe << true << QSize(120, 36) << true << true;
    }
    void statusChangeResizesAndSwitchesClicks()
    {
        QFETCH(AppStatus, from);
        QFETCH(AppStatus, to);
        QFETCH(bool, bluetooth);
        QFETCH(QSize, size);
        QFETCH(bool, ignoresMouse);
        QFETCH(bool, moved);

        m_state->setStatus(from);
        m_state->setShowOverlay(true);
        // Two passes let the first status settle, so the position noted below is a resting one.
        m_coordinator->tick();
        m_coordinator->tick();
        FloatingWindow *window = m_coordinator->overlayWindow();
        QVERIFY(window);
        const QPoint before = window->position();

        // Set before the status, because the width is worked out when the status change is
        // handled.
        m_bluetooth = bluetooth;
        m_factory->cursor = QPoint(300, 200); // the cursor moved since
        m_state->setStatus(to);
        m_coordinator->tick();
        QCOMPARE(window->size(), size);
        QCOMPARE(window->ignoresMouse(), ignoresMouse);
        QCOMPARE(window->position() != before, moved);
        QVERIFY(window->isVisible());
        // A visible overlay that changes its status is adjusted in place and not reported as shown
        // again.
        QCOMPARE(lineCount(showing), 1);
    }

    // The input is looked up at certain moments and not on each pass. Switching Bluetooth on alone
    // leaves the width at 100; the status change that follows makes it 120.
    void bluetoothWidthIsReadOnlyAtShowOrStatusChange()
    {
        m_state->setStatus(AppStatus::recording(RecordingMode::transcribe));
        m_state->setShowOverlay(true);
        m_coordinator->tick();
        m_bluetooth = true;
        m_coordinator->tick();
        QCOMPARE(m_coordinator->overlayWindow()->size(), QSize(100, 36));
        m_state->setStatus(AppStatus::processing());
        m_coordinator->tick();
        QCOMPARE(m_coordinator->overlayWindow()->size(), QSize(120, 36));
    }

    void recordingPillWinsOverOverlayAndReplyPill()
    {
        m_state->setShowOverlay(true);
        m_coordinator->tick();
        QVERIFY(overlayVisible());

        // Both flags are set before one pass, so the two pills compete. The recording pill wins
        // and the reply pill does not appear, even for a moment.
        m_state->setShowReplyOverlay(true);
        m_state->setShowInstructionInput(true);
        m_coordinator->tick();
        QVERIFY(m_coordinator->recordingPill());
        QVERIFY(m_coordinator->recordingPill()->isVisible());
        QCOMPARE(m_coordinator->recordingPill()->size(), QSize(260, 90));
        QVERIFY(!m_coordinator->recordingPill()->ignoresMouse()); // its buttons take clicks
        QVERIFY(!m_coordinator->replyPill());
        QVERIFY(!overlayVisible());
        QCOMPARE(lineCount(hiding), 0); // hidden silently

        m_coordinator->tick();
        m_coordinator->tick();
        QCOMPARE(m_factory->createdCount(FloatingWindowKind::recordingPill), 1);

        // The recording pill goes: the reply pill comes, the overlay still waits for it.
        m_state->setShowInstructionInput(false);
        m_coordinator->tick();
        // The accessor gives null for a pill that is not showing, although its window is kept. The
        // live window count further down tells the two apart.
        QVERIFY(!m_coordinator->recordingPill());
        QVERIFY(m_coordinator->replyPill());
        QVERIFY(m_coordinator->replyPill()->ignoresMouse());
        QCOMPARE(m_coordinator->replyPill()->size(), QSize(240, 52));
        QVERIFY(!overlayVisible());

        // Then the reply flag clears: the overlay comes back with one line.
        m_state->setShowReplyOverlay(false);
        m_coordinator->tick();
        QVERIFY(!m_coordinator->replyPill());
        QVERIFY(overlayVisible());
        QCOMPARE(lineCount(showing), 2);
        // Each window is built once and kept, hidden, for its next showing.
        QCOMPARE(m_factory->liveWindows, 3);
        QCOMPARE(m_factory->createdCount(FloatingWindowKind::recordingPill), 1);
        QCOMPARE(m_factory->createdCount(FloatingWindowKind::replyPill), 1);
        m_state->setShowInstructionInput(true);
        m_coordinator->tick();
        QVERIFY(m_coordinator->recordingPill()->isVisible());
        QCOMPARE(m_factory->createdCount(FloatingWindowKind::recordingPill), 1);
    }

    // Building the pill ahead of time must not make a second one: a repeated call does nothing,
    // and the first showing uses the window already there.
    void recordingPillBuiltAheadIsTheOneTheTapShows()
    {
        m_coordinator->prepareRecordingPill();
        QCOMPARE(m_factory->createdCount(FloatingWindowKind::recordingPill), 1);
        QCOMPARE(m_factory->liveWindows, 1);
        QVERIFY(!m_coordinator->recordingPill()); // built, not shown
        m_coordinator->prepareRecordingPill();
        QCOMPARE(m_factory->liveWindows, 1);

        m_state->setShowInstructionInput(true);
        m_coordinator->tick();
        auto *pill = static_cast<FakeFloatingWindow *>(m_coordinator->recordingPill());
        QVERIFY(pill);
        QVERIFY(pill->isVisible());
        // Ordered to the front once, by the showing and not by the preparation.
        QCOMPARE(pill->frontCount, 1);
        QCOMPARE(pill->size(), QSize(260, 90));
        QVERIFY(!pill->ignoresMouse());
        QCOMPARE(m_factory->createdCount(FloatingWindowKind::recordingPill), 1);
        QCOMPARE(m_factory->liveWindows, 1);
    }

    // The notification reaches the coordinator without start(), and it clears the flags in the
    // state as well as hiding the windows. With a flag left set, the next pass would bring its
    // window back over the prompt.
    void pasteTargetPromptHidesOverlayAndReplyPill()
    {
        m_state->setShowOverlay(true);
        m_coordinator->tick();
        QVERIFY(overlayVisible());

        // Other notification names are ignored.
        m_notifier->post(u"somethingElse"_s);
        QVERIFY(overlayVisible());

        m_notifier->post(Notifications::PasteTargetPromptWillShow);
        QVERIFY(!m_state->showOverlay());
        QVERIFY(!overlayVisible()); // at once, before the next tick
        QVERIFY(!m_coordinator->overlayController().customCenter());
        m_coordinator->tick();
        // Hiding at once and the pass after it give one line between them, not two.
        QCOMPARE(lineCount(hiding), 1);

        m_state->setShowReplyOverlay(true);
        m_coordinator->tick();
        QVERIFY(m_coordinator->replyPill());
        m_notifier->post(Notifications::PasteTargetPromptWillShow);
        QVERIFY(!m_state->showReplyOverlay());
        QVERIFY(!m_coordinator->replyPill());
        QCOMPARE(m_factory->liveWindows, 2); // the overlay's and the reply pill's, kept for later
    }

    void answerWindowFollowsItsFlag()
    {
        // The second screen is taller than its usable area, 1080 against 1050, so the expected y
        // shows which of the two is used.
        m_factory->screenList.append(ScreenArea { QRect(1280, 0, 1920, 1080), QRect(1280, 0, 1920, 1050) });
        m_factory->cursor = QPoint(2000, 500);
        m_state->setShowQAWindow(true); // already set at the first tick
        m_coordinator->tick();
        FloatingWindow *window = m_coordinator->answerWindow();
        QVERIFY(window);
        QVERIFY(window->isVisible());
        QVERIFY(!window->ignoresMouse());
        QCOMPARE(window->size(), QSize(460, 360));
        // Centred on the screen that holds the cursor: x = 1280 + 730 = 2010 and y = 690 / 2 =
        // 345.
        QCOMPARE(window->position(), QPoint(1280 + (1920 - 460) / 2, (1050 - 360) / 2));

        for (int i = 0; i < 3; ++i)
            m_coordinator->tick();
        QCOMPARE(m_factory->createdCount(FloatingWindowKind::answerWindow), 1);
        // Four passes have run, yet the window came to the front once. Raising it on each pass
        // would keep putting it over the user's other windows.
        QCOMPARE(fake(window)->frontCount, 1);

        m_state->setShowQAWindow(false);
        m_coordinator->tick();
        QVERIFY(!m_coordinator->answerWindow());
        m_state->setShowQAWindow(true);
        m_coordinator->tick();
        QCOMPARE(m_factory->createdCount(FloatingWindowKind::answerWindow), 1); // the same window
        QVERIFY(window->isVisible());
        QCOMPARE(window->size(), QSize(460, 360)); // at the usual size again
    }

    // Escape counts when the answer window is on screen, so a key press meant for something else
    // does not clear the flag.
    void escapeClosesOnlyAVisibleAnswerWindow()
    {
        // There is no window yet; the call must cope with that and change nothing.
        m_coordinator->handleEscapeKey();
        QVERIFY(!m_state->showQAWindow());

        m_state->setShowQAWindow(true);
        m_coordinator->tick();
        // Hides the window behind the coordinator's back, so flag and visibility disagree. No pass
        // runs before the key, since it could show the window again.
        m_coordinator->answerWindow()->orderOut(); // not on screen (minimised away)
        m_coordinator->handleEscapeKey();
        QVERIFY(m_state->showQAWindow());

        m_coordinator->answerWindow()->orderFront();
        m_coordinator->handleEscapeKey();
        // The key clears the flag straight away, and the window is checked after the next pass.
        QVERIFY(!m_state->showQAWindow());
        m_coordinator->tick();
        QVERIFY(!m_coordinator->answerWindow());
    }
};

// The include after this line brings in the generated meta-object code, which a Q_OBJECT class
// defined in a .cpp file needs in order to link.
QTEST_GUILESS_MAIN(tst_FloatingWindowCoordinator)
#include "tst_FloatingWindowCoordinator.moc"
