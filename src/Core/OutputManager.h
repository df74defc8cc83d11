#pragma once

#include "Platform/Clock.h"
#include "Platform/WindowSystem.h"
#include "Utils/CancelToken.h"

#include <QObject>

#include <QCoroTask>

#include <optional>

class Clipboard;
class ClipboardQueue;
class InputInjector;
class PasteTargetPrompt;

// Delivers a result text into the application it is meant for: on the clipboard, the target
// brought forward, Ctrl+V (Ctrl+Shift+V in a terminal), the clipboard given back once the
// application has fetched the text. When the user has moved to another application it opens
// the copy prompt instead. Pastes run one after another, and never in between a selection
// probe's copy and restore; a new call closes a prompt that is still open.
class OutputManager : public QObject
{
    Q_OBJECT
public:
    enum class Outcome {
        pasted, // the application fetched the text; the clipboard holds what it held before
        leftOnClipboard, // the keystroke failed, no application fetched the text, or the prompt
                         // could not be shown: the text stays on the clipboard for the user
        offeredInPrompt, // another application was in front; the prompt has closed
        cancelled, // cancelled before the keystroke; nothing was pasted
    };

    static constexpr qint64 activationWaitMs = 100;
    static constexpr qint64 pasteWaitMs = 200;
    // How much longer the restore waits for a slow application to fetch the pasted text.
    static constexpr qint64 fetchGraceMs = 1000;
    static constexpr qint64 fetchPollMs = 50;

    // `queue` is shared with the selection probes that use the same clipboard.
    OutputManager(WindowSystem &windows, Clipboard &clipboard, InputInjector &injector,
        PasteTargetPrompt &prompt, Clock &clock, ClipboardQueue &queue, QObject *parent = nullptr);
    // The program's, as the application set it.
    static OutputManager &shared();
    static void setShared(OutputManager *output);

    QCoro::Task<Outcome> output(QString text, std::optional<AppHandle> targetApp, CancelToken token = {});

private:
    QCoro::Task<Outcome> deliver(QString text, std::optional<AppHandle> targetApp, CancelToken token);

    WindowSystem &m_windows;
    Clipboard &m_clipboard;
    InputInjector &m_injector;
    PasteTargetPrompt &m_prompt;
    Clock &m_clock;
    ClipboardQueue &m_queue;
};
