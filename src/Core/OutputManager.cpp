#include "OutputManager.h"

#include "Core/PasteTargetPrompt.h"
#include "Platform/Clipboard.h"
#include "Platform/InputInjector.h"
#include "Utils/Error.h"
#include "Utils/Log.h"

#include <QCoroSignal>

namespace {
const Logger logOutput(u"OutputManager");

bool isLive(WindowSystem &windows, const std::optional<AppHandle> &app)
{
    return app && !windows.isTerminated(*app);
}
} // namespace

OutputManager::OutputManager(WindowSystem &windows, Clipboard &clipboard, InputInjector &injector,
                             PasteTargetPrompt &prompt, Clock &clock, QObject *parent)
    : QObject(parent)
    , m_windows(windows)
    , m_clipboard(clipboard)
    , m_injector(injector)
    , m_prompt(prompt)
    , m_clock(clock)
{
}

OutputManager &OutputManager::shared()
{
    static OutputManager instance(WindowSystem::current(), Clipboard::current(), InputInjector::current(),
                                  PasteTargetPrompt::shared());
    return instance;
}

QCoro::Task<OutputManager::Outcome> OutputManager::output(QString text, std::optional<AppHandle> targetApp,
                                                          CancelToken token)
{
    // One delivery at a time: two overlapping calls would each restore the other's text.
    const quint64 ticket = m_ticket++;
    while (ticket != m_serving)
        co_await qCoro(this, &OutputManager::callFinished);
    Outcome outcome = Outcome::cancelled;
    try {
        outcome = co_await deliver(std::move(text), std::move(targetApp), std::move(token));
    } catch (...) {
        ++m_serving;
        Q_EMIT callFinished();
        throw;
    }
    ++m_serving;
    Q_EMIT callFinished();
    co_return outcome;
}

QCoro::Task<OutputManager::Outcome> OutputManager::deliver(QString text, std::optional<AppHandle> targetApp,
                                                           CancelToken token)
{
    m_prompt.dismiss();

    if (isLive(m_windows, targetApp)) {
        const auto front = m_windows.frontmostApplication();
        if (front && front->pid != targetApp->pid) {
            co_await m_prompt.show(text, targetApp, front);
            co_return Outcome::offeredInPrompt;
        }
    }

    const Clipboard::Snapshot saved = m_clipboard.snapshot();
    m_clipboard.setText(text);
    if (isLive(m_windows, targetApp))
        m_windows.activate(*targetApp);

    // A cancelled wait ends early; cancelled before the keystroke means no keystroke.
    auto wait = [this, token](qint64 ms) -> QCoro::Task<> {
        try {
            co_await sleepFor(m_clock, ms, token);
        } catch (const Error &) {
        }
    };
    co_await wait(activationWaitMs);

    Outcome outcome = Outcome::pasted;
    if (token.isCancelled()) {
        outcome = Outcome::cancelled;
    } else {
        QString error;
        if (!m_injector.sendPaste(&error)) {
            logOutput(QStringLiteral("AppleScript error: ") + error);
            outcome = Outcome::leftOnClipboard;
        }
        // The application reads the clipboard after the keystroke: the wait stands even when
        // the caller has been cancelled meanwhile.
        if (outcome == Outcome::pasted) {
            co_await sleepFor(m_clock, pasteWaitMs);
            // X11 hands the text over only when the application asks; a busy one may ask late,
            // and would then paste what the restore put back.
            for (qint64 waited = 0; waited < fetchGraceMs && !m_clipboard.textWasRead(); waited += fetchPollMs)
                co_await sleepFor(m_clock, fetchPollMs);
        }
    }

    // After a failed keystroke the text stays where the user can paste it by hand.
    if (outcome != Outcome::leftOnClipboard)
        m_clipboard.restore(saved);
    if (isLive(m_windows, targetApp))
        m_windows.activate(*targetApp);
    co_return outcome;
}
