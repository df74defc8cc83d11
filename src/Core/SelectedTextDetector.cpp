/*
 * Finds the text the user has selected, first by reading the primary selection and then by sending
 * a copy keystroke and reading the clipboard. detect runs the two in that order and stops at the
 * first text that is not empty. The clipboard probe holds a turn of m_queue from before its
 * snapshot until after the restore, so other users of the queue cannot step in between.
 */
#include "SelectedTextDetector.h"

#include "Core/ClipboardQueue.h"
#include "Platform/Clipboard.h"
#include "Platform/InputInjector.h"
#include "Platform/WindowSystem.h"
#include "Utils/InstanceSlot.h"
#include "Utils/Log.h"
#include "Utils/TextUtils.h"

namespace {
const Logger logSelection(u"SelectedText");
}

SelectedTextDetector::SelectedTextDetector(
    WindowSystem &windows, Clipboard &clipboard, InputInjector &injector, Clock &clock, ClipboardQueue &queue)
    : m_windows(windows)
    , m_clipboard(clipboard)
    , m_injector(injector)
    , m_clock(clock)
    , m_queue(queue)
{ }

void SelectedTextDetector::setShared(SelectedTextDetector *detector)
{
    InstanceSlot<SelectedTextDetector>::install(detector);
}

SelectedTextDetector &SelectedTextDetector::shared()
{
    return InstanceSlot<SelectedTextDetector>::current();
}

// The token matters only to the clipboard probe; the selection read finishes without suspending.
QCoro::Task<QString> SelectedTextDetector::detect(CancelToken token)
{
    const QString direct = detectViaSelection();
    if (!direct.isEmpty()) {
        logSelection(
            QStringLiteral("Got text via Accessibility API (%1 chars)").arg(Text::graphemeCount(direct)));
        co_return direct;
    }
    const auto front = m_windows.frontmostApplication();
    if (front && front->terminal) {
        // Ctrl+C in a terminal interrupts the running program; no selection is a valid answer.
        logSelection(QStringLiteral("Frontmost app is a terminal; no clipboard fallback"));
        co_return QString();
    }
    logSelection(QStringLiteral("Accessibility API returned empty, trying clipboard fallback"));
    const QString copied = co_await detectViaClipboard(token);
    if (copied.isEmpty()) {
        logSelection(QStringLiteral("Clipboard fallback also returned empty"));
        co_return QString();
    }
    logSelection(
        QStringLiteral("Got text via clipboard fallback (%1 chars)").arg(Text::graphemeCount(copied)));
    co_return copied;
}

QString SelectedTextDetector::detectViaSelection()
{
    const auto front = m_windows.frontmostApplication();
    if (!front) {
        logSelection(QStringLiteral("No frontmost application"));
        return {};
    }
    logSelection(QStringLiteral("Frontmost app: ")
        + (front->name.isEmpty() ? QStringLiteral("unknown") : front->name));
    // The primary selection counts only when the frontmost application holds it; a selection
    // left in a background window is not what the user points at.
    const qint64 owner = m_clipboard.selectionOwnerPid();
    // An owner of 0 is refused on its own, so it can never match a process id that is also 0.
    if (owner == 0 || owner != front->pid) {
        logSelection(QStringLiteral("Primary selection is not held by the frontmost application"));
        return {};
    }
    // A selection of blanks alone trims to empty, which sends detect on to the clipboard probe.
    return m_clipboard.selectionText().trimmed();
}

QCoro::Task<QString> SelectedTextDetector::detectViaClipboard(CancelToken token)
{
    // A paste must not save or restore the clipboard while the probe has borrowed it.
    ClipboardQueue::Turn turn = co_await m_queue.acquire();
    // The wait for the turn can outlast the caller's interest, so check before the clipboard is
    // touched.
    token.throwIfCancelled();
    // Asked again although detect has checked: another application may have come to the front
    // during the wait, and this method can also be called directly.
    if (const auto front = m_windows.frontmostApplication(); front && front->terminal)
        co_return QString();
    // Taken before the keystroke, because the comparison after the wait is what tells a fresh copy
    // from old clipboard content.
    const quint64 before = m_clipboard.changeCount();
    const Clipboard::Snapshot saved = m_clipboard.snapshot();
    QString error;
    if (!m_injector.sendCopy(&error))
        logSelection(QStringLiteral("Failed to create CGEvents for Cmd+C"));
    // The other application answers the keystroke in its own time, so the result can be looked for
    // only after a pause.
    co_await sleepFor(m_clock, copyWaitMs, token);
    if (m_clipboard.changeCount() == before) {
        logSelection(QStringLiteral("Clipboard: changeCount unchanged, no copy happened"));
        co_return QString();
    }
    // Read before the restore, which puts the earlier content back over the copied text.
    const QString text = m_clipboard.text().trimmed();
    m_clipboard.restore(saved);
    co_return text;
}
