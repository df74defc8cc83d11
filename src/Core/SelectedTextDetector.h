#pragma once

#include "Platform/Clock.h"
#include "Utils/CancelToken.h"

#include <QString>

#include <QCoroTask>

class Clipboard;
class ClipboardQueue;
class InputInjector;
class WindowSystem;

// The text selected in the frontmost application: the primary selection when that application
// owns it, otherwise a copy probe (Ctrl+C, a short wait, the clipboard given back). A terminal
// never gets the probe (Ctrl+C would interrupt its program): its selection is the primary one.
class SelectedTextDetector
{
public:
    static constexpr qint64 copyWaitMs = 150;

    // `queue` is shared with the pastes that use the same clipboard.
    SelectedTextDetector(WindowSystem &windows, Clipboard &clipboard, InputInjector &injector, Clock &clock,
        ClipboardQueue &queue);
    // The program's, as the application set it.
    static SelectedTextDetector &shared();
    static void setShared(SelectedTextDetector *detector);

    // The trimmed selected text, or empty. A cancelled token ends a copy probe at once with
    // Error::cancelled(), and the probe touches nothing of the detector after that: the caller
    // may let the detector go with it.
    QCoro::Task<QString> detect(CancelToken token = {});
    QString detectViaSelection();
    QCoro::Task<QString> detectViaClipboard(CancelToken token = {});

private:
    WindowSystem &m_windows;
    Clipboard &m_clipboard;
    InputInjector &m_injector;
    Clock &m_clock;
    ClipboardQueue &m_queue;
};
