/*
 * Checks pasting, selected-text detection and clipboard reads against a live X server, with other
 * processes as the applications on the far side. The executable plays several parts: main turns it
 * into the text field, a window that ignores keys or a stuck clipboard owner, depending on its
 * arguments, and otherwise runs the tests. The text field is started once and stays up for the
 * whole run, so the tests share its text, the focus, the clipboard and the PRIMARY selection. Each
 * test therefore sets up the clipboard or selection it relies on, and waits until the X server or
 * window manager reports the change before going on.
 */
#include "Core/ClipboardQueue.h"
#include "Core/OutputManager.h"
#include "Core/PasteTargetPrompt.h"
#include "Core/SelectedTextDetector.h"
#include "Output/QmlPromptPanel.h"
#include "Platform/Linux/QtClipboard.h"
#include "Platform/Linux/X11Connection.h"
#include "Platform/Linux/X11InputInjector.h"
#include "Platform/Linux/X11WindowSystem.h"
#include "TaskOutcome.h"
#include "TestSupport.h"
#include "TextFieldProcess.h"
#include "Utils/Notifier.h"
#include "VirtualClock.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QMimeData>
#include <QProcess>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// The QML module is linked in statically; without this reference the linker could drop its plugin
// and the engine would not find the module's types.
Q_IMPORT_QML_PLUGIN(DictraPlugin)

namespace {
// A window that takes the focus and ignores every key: Ctrl+V fetches nothing there.
int runDeafWindow(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("dictra deaf window"));
    window.resize(200, 100);
    window.show();
    window.activateWindow();
    std::printf("READY\n");
    std::fflush(stdout);
    return app.exec();
}

// Takes the clipboard and then never answers anyone who asks for it (its event loop is stuck).
int runHungOwner(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QGuiApplication::clipboard()->setText(QStringLiteral("held hostage"));
    // One pass of the event loop lets the ownership claim go out before READY is printed. After
    // that no events are handled, so later requests for the text stay unanswered.
    QCoreApplication::processEvents();
    std::printf("READY\n");
    // With stdout on a pipe the text would sit in the buffer, and this process never exits
    // normally to flush it.
    std::fflush(stdout);
    // pause() returns after a handled signal, hence the loop.
    for (;;)
        ::pause();
}

// The process that owns the CLIPBOARD selection now, as the X server reports it.
qint64 clipboardOwnerPid(X11Connection &x)
{
    xcb_connection_t *c = x.get();
    auto *reply = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, x.atom("CLIPBOARD")), nullptr);
    // A failed request counts as 0, the same value the server gives when nobody owns the
    // selection.
    const uint32_t owner = reply ? reply->owner : 0;
    std::free(reply);
    return x.clientPid(owner);
}
} // namespace

// Qt Test runs the slots in the order they are declared, and some state carries over: the text
// typed into the field for the PRIMARY test is still there for the test after it.
class tst_X11Output : public QObject
{
    Q_OBJECT

private:
    TextFieldProcess m_field;
    // Declared ahead of the objects built from it, so it is destroyed after them.
    X11Connection m_x;
    Notifier m_notifier;
    // Handed to each OutputManager and detector here, so they all take their turns on the
    // clipboard in one queue.
    ClipboardQueue m_clipboardTurns;
    std::unique_ptr<X11WindowSystem> m_windows;
    std::unique_ptr<X11InputInjector> m_injector;
    std::unique_ptr<QtClipboard> m_clipboard;
    QQmlEngine m_engine;
    std::unique_ptr<QmlPromptPanelFactory> m_panels;
    std::unique_ptr<PasteTargetPrompt> m_prompt;
    std::unique_ptr<OutputManager> m_output;

    AppHandle fieldApp() const { return AppHandle { m_field.pid(), {}, {} }; }
    bool fieldInFront()
    {
        // No frontmost application counts as "not the field", so the polling callers simply try
        // again.
        const auto front = m_windows->frontmostApplication();
        return front && front->pid == m_field.pid();
    }

private Q_SLOTS:
    void initTestCase()
    {
        DICTRA_NEEDS(TestSupport::Session::XServer);
        QVERIFY(m_x.isValid());
        m_engine.addImportPath(QStringLiteral("qrc:/"));
        m_windows = std::make_unique<X11WindowSystem>(m_x);
        m_injector = std::make_unique<X11InputInjector>(m_x);
        m_clipboard = std::make_unique<QtClipboard>(&m_x);
        m_panels = std::make_unique<QmlPromptPanelFactory>(m_engine);
        m_prompt = std::make_unique<PasteTargetPrompt>(*m_panels, *m_clipboard, *m_windows, m_notifier);
        m_output = std::make_unique<OutputManager>(
            *m_windows, *m_clipboard, *m_injector, *m_prompt, Clock::system(), m_clipboardTurns);

        QVERIFY(m_field.start());
        // The tests that follow send keys to whatever has the focus, so none may start before the
        // field has it.
        QTRY_VERIFY_WITH_TIMEOUT(fieldInFront(), 10000);
    }
    void cleanupTestCase()
    {
        // m_output was built on this prompt, so nothing may be output from here on.
        m_prompt.reset();
        m_field.stop();
    }

    void pastesAndGivesTheClipboardBack()
    {
        auto *before = new QMimeData;
        before->setText(QStringLiteral("before"));
        // The length is given because the data is binary: 1 byte for \x89 plus 14 for "PNG fake
        // image" makes 15, without the terminating zero.
        before->setData(QStringLiteral("image/png"), QByteArray("\x89PNG fake image", 15));
        // The clipboard takes ownership of the QMimeData, so it is not deleted here.
        QGuiApplication::clipboard()->setMimeData(before);
        m_field.type(QString());
        QTRY_VERIFY(fieldInFront());

        // The paste's waits run on a clock the test moves: the field (this program with the
        // sanitizers) may take longer than the real grace to fetch on a busy machine, and the
        // test moves on only once it has fetched.
        VirtualClock clock;
        OutputManager output(*m_windows, *m_clipboard, *m_injector, *m_prompt, clock, m_clipboardTurns);
        auto task = startTask(output.output(QStringLiteral("dictated text"), fieldApp()));
        // One pending wait means the output has reached its activation wait. Moving the clock
        // before that would release nothing.
        QTRY_COMPARE_WITH_TIMEOUT(clock.pendingCount(), 1, 10000);
        // The window manager takes the activation in real time, as it would behind the real wait.
        QTest::qWait(OutputManager::activationWaitMs);
        clock.advance(OutputManager::activationWaitMs); // Ctrl+V goes
        // The field has the text before the restore.
        QTRY_COMPARE_WITH_TIMEOUT(m_field.text(), QStringLiteral("dictated text"), 60000);
        // Ends the grace period for the paste, after which the earlier clipboard content is put
        // back.
        clock.advance(OutputManager::pasteWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(task.finished(), 10000);
        QCOMPARE(task.outcome->value, std::optional(OutputManager::Outcome::pasted));
        QCOMPARE(m_field.text(), QStringLiteral("dictated text"));

        // Both formats must come back, not just the text. A type absent from the snapshot leaves
        // its array empty and fails the comparison below.
        const Clipboard::Snapshot after = m_clipboard->snapshot();
        QByteArray text, image;
        for (const auto &[type, data] : after) {
            if (type == QLatin1String("text/plain"))
                text = data;
            if (type == QLatin1String("image/png"))
                image = data;
        }
        QCOMPARE(text, QByteArray("before"));
        QCOMPARE(image, QByteArray("\x89PNG fake image", 15));
    }

    void promptNeverTakesTheFocus()
    {
        QTRY_VERIFY(fieldInFront());
        // Meant for another application (this test process), while the field is in front.
        const AppHandle self { QCoreApplication::applicationPid(), {}, {} };
        auto task = startTask(m_output->output(QStringLiteral("for elsewhere"), self));
        // The target is not the application in front, so the text is offered in the panel instead
        // of being pasted.
        QTRY_VERIFY(m_prompt->isOpen());
        QTest::qWait(300); // let the window manager map the panel
        QVERIFY(fieldInFront());
        // The output stays pending while the panel is open; dismissing it is what lets the task
        // finish.
        QVERIFY(!task.finished());
        m_prompt->dismiss();
        QTRY_VERIFY(task.finished());
        QCOMPARE(task.outcome->value, std::optional(OutputManager::Outcome::offeredInPrompt));
    }

    void selectedTextComesFromThePrimarySelection()
    {
        m_field.type(QStringLiteral("hello world"));
        m_field.select();
        // The selection is made in another process, so wait until the server names that process as
        // the owner.
        QTRY_VERIFY(m_clipboard->selectionOwnerPid() == m_field.pid());
        // An unchanged count afterwards shows that the detector did not touch the clipboard on its
        // way to the text.
        const quint64 count = m_clipboard->changeCount();
        LogCapture log;
        SelectedTextDetector detector(
            *m_windows, *m_clipboard, *m_injector, Clock::system(), m_clipboardTurns);
        auto task = startTask(detector.detect());
        QTRY_VERIFY(task.finished());
        QCOMPARE(task.outcome->value, std::optional(QStringLiteral("hello world")));
        QCOMPARE(m_clipboard->changeCount(), count);
        QVERIFY(!log.contains(QStringLiteral("clipboard fallback")));
    }

    void backgroundSelectionOwnerTriggersTheProbe()
    {
        // This process now owns PRIMARY while the field is in front, so the selection does not
        // belong to the application the user is in and must not be returned as its text.
        QGuiApplication::clipboard()->setText(QStringLiteral("background"), QClipboard::Selection);
        QTRY_COMPARE(m_clipboard->selectionOwnerPid(), QCoreApplication::applicationPid());
        QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
        LogCapture log;
        SelectedTextDetector detector(
            *m_windows, *m_clipboard, *m_injector, Clock::system(), m_clipboardTurns);
        auto task = startTask(detector.detect());
        QTRY_VERIFY_WITH_TIMEOUT(task.finished(), 5000);
        QVERIFY(log.contains(
            QStringLiteral("[SelectedText] Accessibility API returned empty, trying clipboard fallback")));
        // Losing PRIMARY may or may not make the field drop its own selection. If it is kept, the
        // probe copies "hello world" from the previous test; "background" would be wrong either
        // way.
        const QString found = task.outcome->value.value_or(QString());
        QVERIFY2(found.isEmpty() || found == QLatin1String("hello world"), qPrintable(found));
        // The probe borrows the clipboard, so the text set above has to return.
        QTRY_COMPARE(m_clipboard->text(), QStringLiteral("kept"));
    }

    void unfetchedPasteStaysOnTheClipboard()
    {
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        QProcess deaf;
        deaf.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        deaf.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--deaf-window") });
        QVERIFY(deaf.waitForStarted());
        auto deafInFront = [&] {
            const auto front = m_windows->frontmostApplication();
            return front && front->pid == deaf.processId();
        };
        QTRY_VERIFY_WITH_TIMEOUT(deafInFront(), 60000); // this program with the sanitizers
        const AppHandle deafApp { deaf.processId(), {}, {} };
        LogCapture log;
        auto task = startTask(m_output->output(QStringLiteral("nobody fetches me"), deafApp));
        QTRY_VERIFY_WITH_TIMEOUT(task.finished(), 5000);
        // This output runs on the system clock, so its real waits pass before it gives up on a
        // fetch and leaves the text for the user to paste by hand.
        QCOMPARE(task.outcome->value, std::optional(OutputManager::Outcome::leftOnClipboard));
        QVERIFY(!m_clipboard->textWasRead());
        QCOMPARE(m_clipboard->text(), QStringLiteral("nobody fetches me"));
        deaf.kill();
        deaf.waitForFinished(3000);
    }

    void terminalIsRecognisedAndNeverInterrupted()
    {
        QTemporaryDir dir;
        // The file does not exist until the trap writes to it, so its mere existence tells whether
        // a SIGINT arrived.
        const QString interrupts = dir.filePath(QStringLiteral("interrupts"));
        QProcess term;
        term.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // A shell that notes every SIGINT it gets instead of dying of it.
        term.start(QStringLiteral("xterm"),
            { QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"),
                QStringLiteral("trap 'echo INT >> \"%1\"' INT; while :; do sleep 0.1; done")
                    .arg(interrupts) });
        if (!term.waitForStarted(5000))
            QSKIP("xterm is not installed");
        std::optional<AppHandle> front;
        // The assignment sits inside the polled condition so that the handle from the successful
        // try is kept for the checks below.
        QTRY_VERIFY_WITH_TIMEOUT(
            (front = m_windows->frontmostApplication()) && front->pid == term.processId(), 10000);
        QVERIFY(front->terminal);
        QVERIFY(!m_windows->frontmostApplication().value_or(AppHandle {}).name.isEmpty());

        LogCapture log;
        SelectedTextDetector detector(
            *m_windows, *m_clipboard, *m_injector, Clock::system(), m_clipboardTurns);
        auto task = startTask(detector.detect());
        QTRY_VERIFY_WITH_TIMEOUT(task.finished(), 5000);
        // The optional holds an empty string; a nullopt would not compare equal.
        QCOMPARE(task.outcome->value, std::optional(QString())); // nothing selected: a valid answer
        // The shell runs its trap only once the current sleep of 0.1 s ends, so 500 ms leaves time
        // for an interrupt to show up in the file.
        QTest::qWait(500);
        QVERIFY(!QFile::exists(interrupts));

        // The trap does work: Ctrl+C now is noted.
        QVERIFY(m_injector->sendCopy());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(interrupts), 5000);
        term.kill();
        term.waitForFinished(3000);
    }

    void hungClipboardOwnerCostsAShortBound()
    {
        QProcess owner;
        owner.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        owner.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--hung-owner") });
        QVERIFY(owner.waitForStarted());
        // The owner still answers while it settles; it hangs only once it says so (this program
        // with the sanitizers: a minute to start on a busy machine).
        QByteArray said;
        // Output may arrive in pieces, so it is gathered across the tries.
        QTRY_VERIFY_WITH_TIMEOUT((said += owner.readAllStandardOutput()).contains("READY"), 60000);
        // Makes sure the stuck process really holds the clipboard; otherwise the timing below
        // would measure nothing.
        QCOMPARE(clipboardOwnerPid(m_x), owner.processId());

        LogCapture log;
        QElapsedTimer elapsed;
        elapsed.start();
        const Clipboard::Snapshot saved = m_clipboard->snapshot();
        // Both reads fall under one limit of 4500 ms, so even a single one that ran into Qt's own
        // five seconds would fail the test.
        const QString text = m_clipboard->text();
        // Qt alone waits five seconds per read for an owner that never answers; ours is a short
        // bound per read, with room for what a busy machine adds.
        QVERIFY2(elapsed.elapsed() < 4500, qPrintable(QStringLiteral("%1 ms").arg(elapsed.elapsed())));
        QVERIFY(saved.isEmpty());
        QVERIFY(text.isEmpty());
        QVERIFY(log.contains(QStringLiteral("[Clipboard] The owner of the clipboard does not answer")));
        owner.kill();
        owner.waitForFinished(3000);
    }
};

int main(int argc, char **argv)
{
    // The helper roles are picked before the QApplication below is made, because a process can
    // have only one application object and the deaf window and hung owner create their own.
    if (TextFieldProcess::isFieldRun(argc, argv))
        return TextFieldProcess::runField(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "--deaf-window") == 0)
        return runDeafWindow(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "--hung-owner") == 0)
        return runHungOwner(argc, argv);
    QApplication app(argc, argv);
    // Created after the application, so its clipboard, engine and windows are gone before the
    // application is.
    tst_X11Output test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_X11Output.moc"
