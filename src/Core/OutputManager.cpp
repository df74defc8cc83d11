#include "OutputManager.h"

#include "Core/ClipboardQueue.h"
#include "Core/PasteTargetPrompt.h"
#include "Platform/Clipboard.h"
#include "Platform/InputInjector.h"
#include "Utils/Error.h"
#include "Utils/InstanceSlot.h"
#include "Utils/Log.h"

namespace {
const Logger logOutput(u"OutputManager");

bool isLive(WindowSystem &windows, const std::optional<AppHandle> &app)
{
    return app && !windows.isTerminated(*app);
}
} // namespace

OutputManager::OutputManager(WindowSystem &windows, Clipboard &clipboard, InputInjector &injector,
    PasteTargetPrompt &prompt, Clock &clock, ClipboardQueue &queue, QObject *parent)
    : QObject(parent)
    , m_windows(windows)
    , m_clipboard(clipboard)
    , m_injector(injector)
    , m_prompt(prompt)
    , m_clock(clock)
    , m_queue(queue)
{ }

void OutputManager::setShared(OutputManager *output)
{
    InstanceSlot<OutputManager>::install(output);
}

OutputManager &OutputManager::shared()
{
    return InstanceSlot<OutputManager>::current();
}

QCoro::Task<OutputManager::Outcome> OutputManager::output(
    QString text, std::optional<AppHandle> targetApp, CancelToken token)
{
    // A prompt of an earlier call closes now, not after this call has waited its turn.
    m_prompt.dismiss();
    co_return co_await deliver(std::move(text), std::move(targetApp), std::move(token));
}

QCoro::Task<OutputManager::Outcome> OutputManager::deliver(
    QString text, std::optional<AppHandle> targetApp, CancelToken token)
{
    // One borrower of the clipboard at a time: two overlapping calls (or a paste and a selection
    // probe) would each save or restore the other's text.
    ClipboardQueue::Turn turn = co_await m_queue.acquire();
    m_prompt.dismiss();

    if (isLive(m_windows, targetApp)) {
        const auto front = m_windows.frontmostApplication();
        if (front && front->pid != targetApp->pid) {
            if (const auto prompt = m_prompt.open(text, targetApp, front)) {
                // The prompt leaves the clipboard alone: the next paste or probe need not wait for it.
                turn.release();
                co_await m_prompt.waitUntilClosed(*prompt);
                co_return Outcome::offeredInPrompt;
            }
            // No panel on screen: the text goes where the user can still paste it by hand.
            logOutput(
                QStringLiteral("The copy prompt could not be shown; the text is left on the clipboard"));
            m_clipboard.setText(text);
            co_return Outcome::leftOnClipboard;
        }
    }

    const Clipboard::Snapshot saved = m_clipboard.snapshot();
    m_clipboard.setText(text);
    const bool targetLive = isLive(m_windows, targetApp);
    if (targetLive)
        m_windows.activate(*targetApp);
    // The keys go to the target, or without one to whatever is in front.
    const std::optional<AppHandle> receiver = targetLive ? targetApp : m_windows.frontmostApplication();
    const bool terminal = receiver && receiver->terminal;

    // A cancelled wait ends early; cancelled before the keystroke means no keystroke.
    auto wait = [this, token](qint64 ms) -> QCoro::Task<> {
        try {
            co_await sleepFor(m_clock, ms, token);
        } catch (const Error &) { }
    };
    co_await wait(activationWaitMs);

    Outcome outcome = Outcome::pasted;
    if (token.isCancelled()) {
        outcome = Outcome::cancelled;
    } else {
        QString error;
        // Terminals take Ctrl+V as a literal character; they paste on Ctrl+Shift+V.
        const bool sent = terminal ? m_injector.sendTerminalPaste(&error) : m_injector.sendPaste(&error);
        if (!sent) {
            logOutput(QStringLiteral("AppleScript error: ") + error);
            outcome = Outcome::leftOnClipboard;
        }
        // The application reads the clipboard after the keystroke: the wait stands even when
        // the caller has been cancelled meanwhile.
        if (outcome == Outcome::pasted) {
            co_await sleepFor(m_clock, pasteWaitMs);
            // X11 hands the text over only when the application asks; a busy one may ask late,
            // and would then paste what the restore put back.
            for (qint64 waited = 0; waited < fetchGraceMs && !m_clipboard.textWasRead();
                 waited += fetchPollMs)
                co_await sleepFor(m_clock, fetchPollMs);
            if (!m_clipboard.textWasRead()) {
                // Nothing took the paste: restoring now would lose the text.
                logOutput(
                    QStringLiteral("No application fetched the pasted text; it is left on the clipboard"));
                outcome = Outcome::leftOnClipboard;
            }
        }
    }

    // After a failed or unfetched paste the text stays where the user can paste it by hand.
    if (outcome != Outcome::leftOnClipboard)
        m_clipboard.restore(saved);
    if (isLive(m_windows, targetApp))
        m_windows.activate(*targetApp);
    co_return outcome;
}
