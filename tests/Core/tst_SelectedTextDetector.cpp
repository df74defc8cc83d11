/*
 * Checks how SelectedTextDetector gets the selected text: straight from the selection if the front
 * application holds it, otherwise by sending the copy keys, reading the clipboard and putting the
 * user's content back. init() places an editor in front and two formats on the clipboard, a case
 * changes what it needs, and detect() runs one probe to its end on the virtual clock. Terminals
 * are the exception, as the copy keys must not reach them. The last case destroys the detector in
 * the middle of a probe.
 */
#include "Core/ClipboardQueue.h"
#include "Core/SelectedTextDetector.h"
#include "Platform/Fake/FakeDesktop.h"
#include "TaskOutcome.h"
#include "TestSupport.h"

#include <QTest>

namespace {
// The first field is the process id that the cases compare with the selection's owner: 100 is this
// editor, 300 the terminal below.
const AppHandle editor { 100, QStringLiteral("editor"), QStringLiteral("Editor") };
const AppHandle terminal { 300, QStringLiteral("XTerm"), QStringLiteral("xterm"), true };
// Two formats, so that putting back the text alone would show up as a difference.
const Clipboard::Snapshot userClip { { QStringLiteral("text/plain"), "before" },
    { QStringLiteral("image/png"), "PNG" } };
} // namespace

class tst_SelectedTextDetector : public QObject
{
    Q_OBJECT

private:
    FakeWindowSystem m_windows;
    FakeClipboard m_clipboard;
    FakeInputInjector m_injector;
    VirtualClock m_clock;

    // Gives the probe up to five steps of 100 ms. Events run on both sides of each step, so that
    // the probe can start its timers and then react to them. The queue and the detector are
    // declared before the task and so outlive it.
    QString detect()
    {
        ClipboardQueue clipboardTurns;
        SelectedTextDetector detector(m_windows, m_clipboard, m_injector, m_clock, clipboardTurns);
        auto task = startTask(detector.detect());
        for (int i = 0; i < 5 && !task.finished(); ++i) {
            QCoreApplication::processEvents();
            m_clock.advance(100);
            QCoreApplication::processEvents();
        }
        // A probe that has no value by then yields a marker, which cannot be taken for the empty
        // text of a probe that found nothing.
        return task.outcome->value.value_or(QStringLiteral("<unfinished>"));
    }

private Q_SLOTS:
    void init()
    {
        m_windows = FakeWindowSystem();
        m_windows.front = editor;
        m_clipboard = FakeClipboard();
        m_clipboard.formats = userClip;
        m_injector = FakeInputInjector();
    }

    void selectionOfTheFrontApplicationIsReadDirectly()
    {
        LogCapture log;
        m_clipboard.selection = QStringLiteral("  chosen words \n");
        // The owner matches the front application, which is what allows the direct way. The text
        // comes back trimmed, and the logged length of 12 is that of the trimmed text.
        m_clipboard.selectionOwner = editor.pid;
        QCOMPARE(detect(), QStringLiteral("chosen words"));
        QCOMPARE(m_injector.copies, 0);
        QVERIFY(m_clipboard.history.isEmpty()); // the clipboard is not touched
        QVERIFY(log.contains(QStringLiteral("[SelectedText] Got text via Accessibility API (12 chars)")));
    }

    void terminalNeverGetsTheCopyKeys_data()
    {
        QTest::addColumn<qint64>("selectionOwner");
        QTest::addColumn<QString>("expected");
        QTest::addRow("selection in the terminal") << qint64(300) << "make test";
        QTest::addRow("no selection in the terminal") << qint64(0) << "";
        // Neither 0 nor 100 is the terminal's 300, so the selection is left alone and the result
        // is empty. An editor in the same place would be sent the copy keys.
        QTest::addRow("selection held by another application") << qint64(100) << "";
    }
    void terminalNeverGetsTheCopyKeys()
    {
        QFETCH(qint64, selectionOwner);
        QFETCH(QString, expected);
        m_windows.front = terminal;
        m_clipboard.selection = QStringLiteral("make test\n");
        m_clipboard.selectionOwner = selectionOwner;
        // Should the keys be sent after all, this puts text on the clipboard, so the mistake shows
        // in the result and the history as well as in the count.
        m_injector.onCopy = [this] { m_clipboard.setText(QStringLiteral("copied")); };
        QCOMPARE(detect(), expected);
        QCOMPARE(m_injector.copies, 0); // Ctrl+C would interrupt the terminal's program
        QVERIFY(m_clipboard.history.isEmpty());
    }

    void probe_data()
    {
        QTest::addColumn<qint64>("selectionOwner");
        QTest::addColumn<QString>("selection");
        QTest::addColumn<bool>("copies");
        QTest::addColumn<QString>("copied");
        QTest::addColumn<QString>("expected");
        QTest::addRow("selection held by a background application")
            << qint64(999) << "old" << true << " fresh "
            << "fresh";
        // The owner is right but the text is blank, which counts as no selection, so the copy keys
        // are tried.
        QTest::addRow("blank selection in front") << qint64(100) << "   " << true << "x"
                                                  << "x";
        QTest::addRow("nothing copied") << qint64(0) << "" << false << ""
                                        << "";
        QTest::addRow("copy without text") << qint64(0) << "" << true << ""
                                           << "";
    }
    void probe()
    {
        QFETCH(qint64, selectionOwner);
        QFETCH(QString, selection);
        QFETCH(bool, copies);
        QFETCH(QString, copied);
        QFETCH(QString, expected);
        m_clipboard.selection = selection;
        m_clipboard.selectionOwner = selectionOwner;
        // Captures the row's locals by reference, which is fine while detect() runs inside this
        // function. init() replaces the injector before the next case.
        m_injector.onCopy = [&] {
            if (!copies)
                return;
            if (copied.isEmpty()) {
                // The formats are set directly here, so the change count is raised by hand; a copy
                // that brings just an image must still be noticed, so that it can be undone.
                m_clipboard.formats = { { QStringLiteral("image/png"), "IMG" } };
                ++m_clipboard.count;
            } else {
                m_clipboard.setText(copied);
            }
        };
        QCOMPARE(detect(), expected);
        QCOMPARE(m_injector.copies, 1);
        QCOMPARE(m_clipboard.formats, userClip); // given back, or never changed
        // When the copy changed nothing there is nothing to undo, and the user's clipboard must
        // not be written at all.
        if (!copies)
            QVERIFY(m_clipboard.history.isEmpty());
    }

    // A probe whose caller has gone ends at once, without reading the detector or its clipboard
    // again (they went with the caller), and gives its turn at the clipboard back.
    void aCancelledProbeEndsWithoutItsDetector()
    {
        // Declared first, because it has to outlive the detector: the last step asks it for a
        // turn.
        ClipboardQueue queue;
        auto clipboard = std::make_unique<FakeClipboard>();
        auto detector
            = std::make_unique<SelectedTextDetector>(m_windows, *clipboard, m_injector, m_clock, queue);
        // Reads the pointer when the copy happens, so the clipboard must exist until then. The
        // wait for one copy below makes sure of that before anything is destroyed.
        m_injector.onCopy = [&clipboard] { clipboard->setText(QStringLiteral("copied")); };
        CancelToken token;
        auto probe = startTask(detector->detect(token));
        QTRY_COMPARE(m_injector.copies, 1); // waiting for the copy to arrive
        token.cancel();
        // The detector goes before the clipboard it was given, in the order a caller that owns
        // both would destroy them.
        detector.reset();
        clipboard.reset();
        // Lets the whole copy wait run out, so that a timer still pending from the probe fires
        // after its detector has gone.
        m_clock.advance(SelectedTextDetector::copyWaitMs);
        QTRY_VERIFY(probe.finished());
        QVERIFY(probe.outcome->error && probe.outcome->error->isCancelled());
        // The queue grants this turn only if the cancelled probe has released its own; otherwise
        // the wait would run into its timeout.
        auto next = startTask(queue.acquire());
        QTRY_VERIFY(next.finished());
    }
};

QTEST_GUILESS_MAIN(tst_SelectedTextDetector)
#include "tst_SelectedTextDetector.moc"
