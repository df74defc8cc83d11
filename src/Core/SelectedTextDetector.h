#pragma once

#include "Platform/Clock.h"

#include <QString>

#include <QCoroTask>

class Clipboard;
class InputInjector;
class WindowSystem;

// The text selected in the frontmost application: the primary selection when that application
// owns it, otherwise a copy probe (Ctrl+C, a short wait, the clipboard given back).
class SelectedTextDetector
{
public:
    static constexpr qint64 copyWaitMs = 150;

    SelectedTextDetector(WindowSystem &windows, Clipboard &clipboard, InputInjector &injector,
                         Clock &clock = Clock::system());
    static SelectedTextDetector &shared();

    // The trimmed selected text, or empty.
    QCoro::Task<QString> detect();
    QString detectViaSelection();
    QCoro::Task<QString> detectViaClipboard();

private:
    WindowSystem &m_windows;
    Clipboard &m_clipboard;
    InputInjector &m_injector;
    Clock &m_clock;
};
