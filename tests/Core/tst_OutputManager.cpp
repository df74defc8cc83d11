/*
 * Runs OutputManager against fake windows, clipboard, keyboard and prompt panels to check where a
 * text ends up and what happens to the user's clipboard. Each call to output() is started as a
 * task and goes on as settle() moves virtual time and runs the event loop. The text is put on the
 * clipboard, pasted by a keystroke, and the old contents are restored, unless a prompt is shown or
 * the paste fails. The ClipboardQueue is shared with the selection probe, so that one user of the
 * clipboard finishes before the next begins.
 */
#include "Core/ClipboardQueue.h"
#include "Core/OutputManager.h"
#include "Core/PasteTargetPrompt.h"
#include "Core/SelectedTextDetector.h"
#include "Platform/Fake/FakeDesktop.h"
#include "TaskOutcome.h"
#include "TestSupport.h"
#include "Utils/Notifier.h"

#include <QTest>

using Outcome = OutputManager::Outcome;

namespace {
const AppHandle editor { 100, QStringLiteral("org.example.Editor"), QStringLiteral("Editor") };
const AppHandle browser { 200, QStringLiteral("google-chrome"), QStringLiteral("Google Chrome") };
// The one handle with the extra true value; the terminal test expects it to get the terminal paste
// keys.
const AppHandle terminal { 300, QStringLiteral("XTerm"), QStringLiteral("xterm"), true };
// Holds two formats, so a restore that saved nothing but the text would fail the comparisons.
const Clipboard::Snapshot userClip { { QStringLiteral("text/plain"), "before" },
    { QStringLiteral("image/png"), "PNG" } };
} // namespace

class tst_OutputManager : public QObject
{
    Q_OBJECT

private:
    FakeWindowSystem m_windows;
    FakeClipboard m_clipboard;
    FakeInputInjector m_injector;
    FakePromptPanelFactory m_panels;
    VirtualClock m_clock;
    Notifier m_notifier;
    std::unique_ptr<ClipboardQueue> m_queue;
    std::unique_ptr<PasteTargetPrompt> m_prompt;
    // Refers to the fakes, prompt and queue above it. Being declared after them, it is destroyed
    // first.
    std::unique_ptr<OutputManager> m_output;
    // Clipboard text at the moment of the keystroke. It has to be caught then, because the old
    // contents are usually back by the time a test looks.
    QString m_clipAtPaste;

    // Moves time in ten slices and runs events between them. A task that wakes in one slice can
    // set its next timer and have it fire in a later one; a single large step could leave it
    // halfway. settle(1000) is ten steps of 100 ms.
    void settle(qint64 ms = 1000)
    {
        for (int i = 0; i < 10; ++i) {
            QCoreApplication::processEvents();
            m_clock.advance(ms / 10);
        }
        // Delivers what the last slice posted.
        QCoreApplication::processEvents();
    }

private Q_SLOTS:
    void init()
    {
        // Assigned in place: the objects built below keep references to these members.
        m_windows = FakeWindowSystem();
        m_clipboard = FakeClipboard();
        m_clipboard.formats = userClip;
        m_injector = FakeInjectorReset();
        // Panels from an earlier test would upset the panel counts.
        m_panels.panels.clear();
        m_prompt = std::make_unique<PasteTargetPrompt>(m_panels, m_clipboard, m_windows, m_notifier, m_clock);
        // Fixed screen and mouse values keep the prompt's placement independent of the machine
        // that runs the test.
        m_prompt->screens = [] {
            return QList<ScreenArea> { { QRect(0, 0, 1280, 800), QRect(0, 0, 1280, 780) } };
        };
        m_prompt->mousePosition = [] { return QPoint(10, 10); };
        m_prompt->mainScreen = [] { return 0; };
        m_queue = std::make_unique<ClipboardQueue>();
        // Built after the prompt and the queue because it takes both by reference.
        m_output = std::make_unique<OutputManager>(
            m_windows, m_clipboard, m_injector, *m_prompt, m_clock, *m_queue);
        // A static flag, so it would carry over from the test that sets it.
        FakePromptPanel::failToShow = false;
        m_clipAtPaste.clear();
        // Default hook; a test that replaces it gets no m_clipAtPaste.
        m_injector.onPaste = [this] { m_clipAtPaste = m_clipboard.text(); };
    }

    // A fresh injector clears the paste counts, the forced failure and the hooks left by the
    // previous test.
    static FakeInputInjector FakeInjectorReset() { return FakeInputInjector(); }

    void targetInFrontIsPastedAndClipboardRestored_data()
    {
        QTest::addColumn<bool>("hasTarget");
        QTest::addColumn<bool>("targetTerminated");
        QTest::addColumn<int>("activations");
        QTest::addRow("target in front") << true << false << 2;
        QTest::addRow("no target") << false << false << 0;
        // A target that has quit counts as no target: the text goes to the browser in front and
        // nothing is activated.
        QTest::addRow("target terminated") << true << true << 0;
    }
    void targetInFrontIsPastedAndClipboardRestored()
    {
        QFETCH(bool, hasTarget);
        QFETCH(bool, targetTerminated);
        QFETCH(int, activations);
        // The editor is in front only while it is a living target; otherwise the browser stands
        // there to receive the paste.
        m_windows.front = hasTarget && !targetTerminated ? editor : browser;
        if (targetTerminated)
            m_windows.terminated.insert(editor.pid);
        auto task = startTask(
            m_output->output(QStringLiteral("héllo "), hasTarget ? std::optional(editor) : std::nullopt));
        // The work is spread over timers, so nothing can be finished before time moves.
        QVERIFY(!task.finished());
        settle();
        QVERIFY(task.finished());
        QCOMPARE(task.outcome->value, std::optional(Outcome::pasted));
        QCOMPARE(m_injector.pastes, 1);
        QCOMPARE(m_clipAtPaste, QStringLiteral("héllo ")); // untrimmed
        QCOMPARE(m_clipboard.formats, userClip);
        QCOMPARE(m_windows.activations.size(), activations);
        QVERIFY(m_panels.panels.isEmpty());
    }

    void emptyClipboardStaysEmpty()
    {
        // Restoring an empty clipboard must clear it again and not leave the pasted text behind.
        m_clipboard.formats.clear();
        auto task = startTask(m_output->output(QStringLiteral("x"), std::nullopt));
        settle();
        QVERIFY(task.finished());
        QVERIFY(m_clipboard.formats.isEmpty());
    }

    void anotherApplicationInFrontGetsThePrompt()
    {
        // The text is meant for the editor but the browser is in front, so pasting would put it in
        // the wrong application.
        m_windows.front = browser;
        m_windows.frames.insert(browser.pid, QRect(100, 100, 400, 300));
        // A change counter. Comparing it, and not just the contents, also rules out a write that
        // was later undone.
        const quint64 countBefore = m_clipboard.count;
        auto task = startTask(m_output->output(QStringLiteral("reply"), editor));
        settle(5000);
        QVERIFY(!task.finished()); // waits while the prompt is open
        QCOMPARE(m_panels.panels.size(), 1);
        QCOMPARE(m_injector.pastes, 0);
        QCOMPARE(m_clipboard.count, countBefore); // untouched
        // Closing the panel is what lets the task end; five seconds of waiting did not.
        m_panels.panels.first()->pressClose();
        settle();
        QVERIFY(task.finished());
        QCOMPARE(task.outcome->value, std::optional(Outcome::offeredInPrompt));
    }

    void failedKeystrokeLeavesTheTextOnTheClipboard()
    {
        LogCapture log;
        m_injector.failPaste = true;
        auto task = startTask(m_output->output(QStringLiteral("keep me"), std::nullopt));
        settle();
        QCOMPARE(task.outcome->value, std::optional(Outcome::leftOnClipboard));
        // The text is deliberately not replaced by the old contents, so the user can still paste
        // it by hand.
        QCOMPARE(m_clipboard.text(), QStringLiteral("keep me"));
        // Matched literally, so rewording the log message means changing this line.
        QVERIFY(log.contains(QStringLiteral("[OutputManager] AppleScript error: no X server")));
    }

    void cancelBeforeTheKeystrokeSkipsIt()
    {
        CancelToken token;
        auto task = startTask(m_output->output(QStringLiteral("x"), std::nullopt, token));
        // The task has started but its keystroke is still waiting on the clock, so the cancel
        // comes in time to prevent it.
        token.cancel();
        settle();
        QCOMPARE(task.outcome->value, std::optional(Outcome::cancelled));
        QCOMPARE(m_injector.pastes, 0);
        QCOMPARE(m_clipboard.formats, userClip);
    }

    void cancelAfterTheKeystrokeStillWaitsBeforeTheRestore()
    {
        CancelToken token;
        // Cancels at the moment the keystroke goes out, when it can no longer be taken back.
        m_injector.onPaste = [&] { token.cancel(); };
        auto task = startTask(m_output->output(QStringLiteral("x"), std::nullopt, token));
        m_clock.advance(100);
        QCoreApplication::processEvents();
        QCOMPARE(m_injector.pastes, 1);
        // 250 ms after the start and at most 150 ms after the keystroke. Restoring this early
        // could make the application paste the old contents.
        m_clock.advance(150);
        QCoreApplication::processEvents();
        QCOMPARE(m_clipboard.text(), QStringLiteral("x")); // the application may still read it
        settle();
        // The cancel came too late to change the result: the text was pasted and is reported so.
        QCOMPARE(task.outcome->value, std::optional(Outcome::pasted));
        QCOMPARE(m_clipboard.formats, userClip);
    }

    void restoreWaitsForASlowApplicationToFetchTheText_data()
    {
        QTest::addColumn<bool>("fetches");
        QTest::addRow("fetched late") << true;
        QTest::addRow("never fetched") << false;
    }
    void restoreWaitsForASlowApplicationToFetchTheText()
    {
        QFETCH(bool, fetches);
        LogCapture log;
        // From the keystroke on, the fake clipboard reports that nobody has fetched the text.
        m_injector.onPaste = [this] { m_clipboard.read = false; };
        auto task = startTask(m_output->output(QStringLiteral("slow"), std::nullopt));
        // 600 ms in total, past the point where a text already fetched would have been replaced by
        // the old contents.
        m_clock.advance(100 + 200 + 300);
        QCoreApplication::processEvents();
        QCOMPARE(m_clipboard.text(), QStringLiteral("slow")); // not fetched yet: still there
        if (fetches) {
            // The fetch is noticed within the next 50 ms, and only then are the old contents put
            // back.
            m_clipboard.read = true;
            m_clock.advance(50);
            QCoreApplication::processEvents();
            QVERIFY(task.finished());
            QCOMPARE(task.outcome->value, std::optional(Outcome::pasted));
            QCOMPARE(m_clipboard.formats, userClip);
        } else {
            settle(2000); // gives up after the grace period
            QVERIFY(task.finished());
            // Nothing took the text: it stays where the user can paste it, and the caller knows.
            QCOMPARE(task.outcome->value, std::optional(Outcome::leftOnClipboard));
            QCOMPARE(m_clipboard.text(), QStringLiteral("slow"));
            QVERIFY(log.contains(QStringLiteral("[OutputManager] No application fetched the pasted text")));
        }
    }

    void terminalGetsTheTerminalPasteKeys_data()
    {
        QTest::addColumn<bool>("asTarget");
        QTest::addRow("terminal is the target") << true;
        // Without a target, the application in front decides which paste keys are used.
        QTest::addRow("no target, terminal in front") << false;
    }
    void terminalGetsTheTerminalPasteKeys()
    {
        QFETCH(bool, asTarget);
        m_windows.front = terminal;
        auto task = startTask(
            m_output->output(QStringLiteral("ls -l"), asTarget ? std::optional(terminal) : std::nullopt));
        settle();
        QCOMPARE(task.outcome->value, std::optional(Outcome::pasted));
        // Terminal pastes have a counter of their own, so the ordinary one must stay at zero.
        QCOMPARE(m_injector.terminalPastes, 1);
        QCOMPARE(m_injector.pastes, 0);
        // Also shows that the paste hook runs for the terminal keys, since that is what fills this
        // value.
        QCOMPARE(m_clipAtPaste, QStringLiteral("ls -l"));
    }

    void newCallClosesAnOpenPromptAndIsNotHeldBack()
    {
        m_windows.front = browser;
        // The editor is the target while the browser is in front, so this call opens a prompt and
        // stays waiting.
        auto first = startTask(m_output->output(QStringLiteral("old reply"), editor));
        settle();
        QCOMPARE(m_panels.panels.size(), 1);
        QVERIFY(!first.finished());

        // The user is now in the browser and dictates again, meant for the browser.
        auto second = startTask(m_output->output(QStringLiteral("new text"), browser));
        settle();
        // The first task ends because the second call closed its prompt, with the same outcome as
        // when the user closes it. If an open prompt held the queue, the second call would be
        // stuck behind it.
        QVERIFY(first.finished());
        QCOMPARE(first.outcome->value, std::optional(Outcome::offeredInPrompt));
        // A closed panel may be already deleted or merely hidden; either is accepted.
        QVERIFY(m_panels.panels.first().isNull() || !m_panels.panels.first()->visible);
        QVERIFY(second.finished());
        QCOMPARE(second.outcome->value, std::optional(Outcome::pasted));
        QCOMPARE(m_injector.pastes, 1);
        QCOMPARE(m_clipAtPaste, QStringLiteral("new text"));
        QCOMPARE(m_clipboard.formats, userClip);
    }

    void promptThatCannotBeShownLeavesTheTextOnTheClipboard()
    {
        LogCapture log;
        // Must be set before the call, which tries to open the panel because the target is not in
        // front.
        FakePromptPanel::failToShow = true;
        m_windows.front = browser;
        auto task = startTask(m_output->output(QStringLiteral("do not lose me"), editor));
        settle();
        QVERIFY(task.finished());
        QCOMPARE(task.outcome->value, std::optional(Outcome::leftOnClipboard));
        // With neither a paste nor a prompt possible, the clipboard is the one place left where
        // the user can get the text.
        QCOMPARE(m_clipboard.text(), QStringLiteral("do not lose me"));
        QCOMPARE(m_injector.pastes, 0);
        QVERIFY(!m_prompt->isOpen());
    }

    void probeAndPasteNeverInterleave_data()
    {
        QTest::addColumn<bool>("probeFirst");
        QTest::addRow("probe, then paste") << true;
        QTest::addRow("paste, then probe") << false;
    }
    void probeAndPasteNeverInterleave()
    {
        QFETCH(bool, probeFirst);
        m_windows.front = editor;
        // Stands in for an application that answers the copy keystroke by putting its selection on
        // the clipboard.
        m_injector.onCopy = [this] { m_clipboard.setText(QStringLiteral("selected words")); };
        // Given the same queue as m_output, which is what keeps the two from overlapping; separate
        // queues would not.
        SelectedTextDetector detector(m_windows, m_clipboard, m_injector, m_clock, *m_queue);
        // Declared empty so that either task can be started first.
        StartedTask<QString> probe;
        StartedTask<Outcome> paste;
        if (probeFirst) {
            probe = startTask(detector.detectViaClipboard());
            paste = startTask(m_output->output(QStringLiteral("dictated"), editor));
        } else {
            paste = startTask(m_output->output(QStringLiteral("dictated"), editor));
            probe = startTask(detector.detectViaClipboard());
        }
        settle(3000);
        QVERIFY(probe.finished() && paste.finished());
        QCOMPARE(probe.outcome->value, std::optional(QStringLiteral("selected words")));
        QCOMPARE(paste.outcome->value, std::optional(Outcome::pasted));
        // If the two overlapped, the paste could send "selected words", or one could save the
        // other's text and restore it as the user's.
        QCOMPARE(m_clipAtPaste, QStringLiteral("dictated"));
        QCOMPARE(m_clipboard.formats, userClip);
    }

    void overlappingCallsKeepTheUsersClipboard()
    {
        auto first = startTask(m_output->output(QStringLiteral("one"), std::nullopt));
        // Started while the first call is unfinished. If it saved the clipboard while "one" was
        // there, it would later restore "one" instead of the user's contents.
        auto second = startTask(m_output->output(QStringLiteral("two"), std::nullopt));
        settle(2000);
        QVERIFY(first.finished() && second.finished());
        QCOMPARE(m_injector.pastes, 2);
        QCOMPARE(m_clipboard.formats, userClip);
        // Each text is written once and in call order; the restores do not show up under "set ".
        QCOMPARE(m_clipboard.history.filter(QStringLiteral("set ")), (QStringList { "set one", "set two" }));
    }
};

QTEST_GUILESS_MAIN(tst_OutputManager)
#include "tst_OutputManager.moc"
