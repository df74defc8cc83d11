/*
 * Drives PasteTargetPrompt through a fake panel, a fake clipboard and a virtual clock. A case
 * starts show() as a task that stays unfinished while the prompt waits, presses the panel's
 * buttons, and moves time with settle() to see when the wait ends. init() builds a new prompt
 * before each case, with fixed screens and a fixed mouse position. The text shown and the panel's
 * position are checked apart from that, by tables that need no open prompt.
 */
#include "Core/PasteTargetPrompt.h"
#include "Platform/Fake/FakeDesktop.h"
#include "TaskOutcome.h"
#include "TestSupport.h"
#include "Utils/Notifier.h"

#include <QSignalSpy>
#include <QTest>

namespace {
const AppHandle chat { 300, QStringLiteral("chat"), QStringLiteral("Chat") };
}

class tst_PasteTargetPrompt : public QObject
{
    Q_OBJECT

private:
    FakeWindowSystem m_windows;
    FakeClipboard m_clipboard;
    FakePromptPanelFactory m_panels;
    VirtualClock m_clock;
    Notifier m_notifier;
    // Built from the members above it and declared last: members are destroyed in reverse order,
    // so the prompt goes before the fakes it works with.
    std::unique_ptr<PasteTargetPrompt> m_prompt;

    // Events run before the clock moves, so that work already queued can start its timers, and
    // again afterwards, so that whatever a timer woke can finish. With 0 no virtual time passes,
    // which separates an immediate end from a delayed one.
    void settle(qint64 ms = 0)
    {
        QCoreApplication::processEvents();
        m_clock.advance(ms);
        QCoreApplication::processEvents();
    }

private Q_SLOTS:
    void init()
    {
        // The fakes are reset by assignment. The clock and the notifier are not reset, so cases
        // must rely on time differences and on spies they create themselves, not on absolute
        // values.
        m_windows = FakeWindowSystem();
        m_clipboard = FakeClipboard();
        m_panels.panels.clear();
        m_prompt = std::make_unique<PasteTargetPrompt>(m_panels, m_clipboard, m_windows, m_notifier, m_clock);
        // Two screens side by side, each given as its full area and its visible part: the first
        // loses 25 at the top, the second 40 at the bottom.
        m_prompt->screens = [] {
            return QList<ScreenArea> { { QRect(0, 0, 1280, 800), QRect(0, 25, 1280, 775) },
                { QRect(1280, 0, 1920, 1080), QRect(1280, 0, 1920, 1040) } };
        };
        m_prompt->mousePosition = [] { return QPoint(1500, 500); };
        m_prompt->mainScreen = [] { return 0; };
    }

    void displayText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::addRow("plain") << "hello" << QStringLiteral("\u201Chello\u201D");
        QTest::addRow("trimmed") << "  hi\n" << QStringLiteral("\u201Chi\u201D");
        // Text of nothing but blanks is trimmed to nothing and gets the same placeholder as empty
        // text, not a pair of quotes around nothing.
        QTest::addRow("only blanks") << " \n\t " << QStringLiteral("（空内容）");
        QTest::addRow("empty") << "" << QStringLiteral("（空内容）");
    }
    void displayText()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(PasteTargetPrompt::displayText(text), shown);
    }

    void placement_data()
    {
        QTest::addColumn<std::optional<QRect>>("appWindow");
        QTest::addColumn<QPoint>("mouse");
        QTest::addColumn<int>("mainScreen");
        QTest::addColumn<std::optional<QPoint>>("expected");
        const QList<ScreenArea> screens { { QRect(0, 0, 1280, 800), QRect(0, 25, 1280, 775) },
            { QRect(1280, 0, 1920, 1080), QRect(1280, 0, 1920, 1040) } };
        Q_UNUSED(screens)
        // Centred; bottom edge 16 above the visible bottom for the 164-point panel.
        QTest::addRow("screen of the app window")
            << std::optional(QRect(1400, 100, 300, 300)) << QPoint(10, 10) << 0
            << std::optional(QPoint(1280 + 960 - 160, 1040 - 16 - 164));
        // The first screen's visible part ends at 25 + 775 = 800, so the panel of 320 by 164 lands
        // at x = 640 - 160 = 480 and y = 800 - 16 - 164 = 620.
        QTest::addRow("no window: screen under the mouse")
            << std::optional<QRect>() << QPoint(10, 10) << 0
            << std::optional(QPoint(640 - 160, 800 - 16 - 164));
        // A window that touches neither screen counts as no window, and the mouse decides: x =
        // 2080, y = 1040 - 16 - 164 = 860.
        QTest::addRow("window off every screen, mouse on the second")
            << std::optional(QRect(-5000, -5000, 10, 10)) << QPoint(2000, 10) << 0
            << std::optional(QPoint(1280 + 960 - 160, 1040 - 16 - 164));
        // With neither window nor mouse on a screen, the main screen's index is the last resort; 1
        // is the second screen.
        QTest::addRow("mouse nowhere: main screen")
            << std::optional<QRect>() << QPoint(-50, -50) << 1
            << std::optional(QPoint(1280 + 960 - 160, 1040 - 16 - 164));
        // An index of -1 means there is no main screen either, and the result is no position
        // rather than a made-up one.
        QTest::addRow("no screen") << std::optional<QRect>() << QPoint(-50, -50) << -1
                                   << std::optional<QPoint>();
    }
    void placement()
    {
        QFETCH(std::optional<QRect>, appWindow);
        QFETCH(QPoint, mouse);
        QFETCH(int, mainScreen);
        QFETCH(std::optional<QPoint>, expected);
        const QList<ScreenArea> screens { { QRect(0, 0, 1280, 800), QRect(0, 25, 1280, 775) },
            { QRect(1280, 0, 1920, 1080), QRect(1280, 0, 1920, 1040) } };
        QCOMPARE(promptPlacement(QSize(320, 164), appWindow, screens, mouse, mainScreen), expected);
    }

    void copyKeepsTheUntrimmedTextAndClosesLater()
    {
        // Connected before show() starts, because the notice is expected during the start and the
        // next line counts it without running any events.
        QSignalSpy willShow(&m_notifier, &Notifier::posted);
        auto task = startVoidTask(m_prompt->show(QStringLiteral("  text \n"), chat, chat));
        QCOMPARE(willShow.count(), 1);
        QCOMPARE(willShow.first().at(0).toString(), QStringLiteral("PasteTargetPromptWillShow"));
        auto *panel = m_panels.panels.first().data();
        QVERIFY(panel->visible);
        QCOMPARE(panel->displayText, QStringLiteral("\u201Ctext\u201D"));
        panel->pressCopy();
        // Trimming is for display: the panel shows the bare word, while the clipboard receives the
        // text with its blanks and line break.
        QCOMPARE(m_clipboard.text(), QStringLiteral("  text \n"));
        QVERIFY(panel->didCopy);
        // The two steps pin the delay to exactly 700 ms: still open after 699, closed one later.
        settle(699);
        QVERIFY(!task.finished());
        settle(1);
        QVERIFY(task.finished());
        QVERIFY(!m_prompt->isOpen());
    }

    void panelThatCannotShowEndsAtOnce()
    {
        // The flag is static and would reach later panels, so it is put back straight after the
        // start. That works because show() tries the panel before it first waits.
        FakePromptPanel::failToShow = true;
        auto task = startVoidTask(m_prompt->show(QStringLiteral("a"), chat, chat));
        FakePromptPanel::failToShow = false;
        settle();
        QVERIFY(task.finished());
        QVERIFY(!m_prompt->isOpen());
    }

    void closeTwiceEndsTheWaitOnce()
    {
        auto task = startVoidTask(m_prompt->show(QStringLiteral("a"), chat, chat));
        auto panel = m_panels.panels.first();
        panel->pressCopy();
        panel->pressClose(); // within 0.7 s
        // No virtual time passes here, so the end comes from the close button and not from the
        // copy's pending 0.7 s delay.
        settle();
        QVERIFY(task.finished());
        settle(1000); // the delayed close finds nothing to do
        QVERIFY(!m_prompt->isOpen());
    }

    void newerPromptEndsTheOlderWaitAndIsSpared()
    {
        QSignalSpy willShow(&m_notifier, &Notifier::posted);
        auto first = startVoidTask(m_prompt->show(QStringLiteral("first"), chat, chat));
        m_panels.panels.first()->pressCopy(); // its delayed close is pending
        auto second = startVoidTask(m_prompt->show(QStringLiteral("second"), chat, chat));
        // Again without time passing: the first wait ends because the second prompt opened, not
        // because its own delay ran out.
        settle();
        QVERIFY(first.finished());
        QVERIFY(!second.finished());
        QCOMPARE(willShow.count(), 2);
        // 800 ms is past the 700 ms of the first prompt's copy, so its delayed close comes due
        // while the second prompt is open.
        settle(800); // the first prompt's delayed close must not close the second
        QVERIFY(m_prompt->isOpen());
        QVERIFY(!second.finished());
        m_prompt->dismiss();
        settle();
        QVERIFY(second.finished());
    }
};

QTEST_GUILESS_MAIN(tst_PasteTargetPrompt)
#include "tst_PasteTargetPrompt.moc"
