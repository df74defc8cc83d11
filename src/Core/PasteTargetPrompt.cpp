/*
 * Opens a panel that offers a text for copying, and lets coroutines wait until it is gone. open()
 * closes an earlier prompt, has the factory build a panel, places it and records it in m_active;
 * waitUntilClosed() then sleeps on the closed signal. A close request, the delayed close after a
 * copy, a newer prompt and a failed show go through dismiss(), which empties m_active before
 * closed(id) is emitted.
 */
#include "PasteTargetPrompt.h"

#include "Platform/Clipboard.h"
#include "Utils/Notifier.h"

#include <QCoroSignal>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

struct PasteTargetPrompt::Active
{
    quint64 id = 0;
    QPointer<PromptPanel> panel;
    bool ended = false;
};

// Gives the panel's top-left corner, or nothing when no screen is found. The first match in list
// order wins, so a window spanning two screens counts for the one listed earlier.
std::optional<QPoint> promptPlacement(QSize panel, std::optional<QRect> appWindow,
    const QList<ScreenArea> &screens, QPoint mouse, int mainScreen)
{
    const ScreenArea *chosen = nullptr;
    if (appWindow) {
        for (const auto &s : screens)
            if (s.frame.intersects(*appWindow)) {
                chosen = &s;
                break;
            }
    }
    if (!chosen) {
        for (const auto &s : screens)
            if (s.frame.contains(mouse)) {
                chosen = &s;
                break;
            }
    }
    if (!chosen && mainScreen >= 0 && mainScreen < screens.size())
        chosen = &screens.at(mainScreen);
    if (!chosen)
        return std::nullopt;
    const QRect &v = chosen->visibleFrame;
    const int x = v.x() + v.width() / 2 - panel.width() / 2;
    // Bottom edge max(8, 98 - h/2) above the bottom of the visible area.
    const int lift = std::max(8, 98 - panel.height() / 2);
    // A 320x164 panel on a 1920x1040 visible area at (0, 0) gets x = 960 - 160 = 800, lift = 98 -
    // 82 = 16 and y = 1040 - 16 - 164 = 860. From a height of 180 the lift stays at 8.
    const int y = v.y() + v.height() - lift - panel.height();
    return QPoint(x, y);
}

PasteTargetPrompt::PasteTargetPrompt(PromptPanelFactory &factory, Clipboard &clipboard, WindowSystem &windows,
    Notifier &notifier, Clock &clock, QObject *parent)
    : QObject(parent)
    , m_factory(factory)
    , m_clipboard(clipboard)
    , m_windows(windows)
    , m_notifier(notifier)
    , m_clock(clock)
{
    screens = [] {
        QList<ScreenArea> result;
        for (QScreen *s : QGuiApplication::screens())
            result.append({ s->geometry(), s->availableGeometry() });
        return result;
    };
    mousePosition = [] { return QCursor::pos(); };
    mainScreen = [] {
        return QGuiApplication::primaryScreen()
            ? int(QGuiApplication::screens().indexOf(QGuiApplication::primaryScreen()))
            : -1;
    };
}

QString PasteTargetPrompt::displayText(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("（空内容）");
    return QStringLiteral("\u201C") + trimmed + QStringLiteral("\u201D");
}

void PasteTargetPrompt::finish(const std::shared_ptr<Active> &prompt)
{
    // The close action gets here again after dismiss() has finished the same prompt; closed(id)
    // must still go out only once.
    if (prompt->ended)
        return;
    prompt->ended = true;
    Q_EMIT closed(prompt->id);
}

void PasteTargetPrompt::dismiss()
{
    if (!m_active)
        return;
    // m_active is emptied before the panel is touched, so a nested call through close() finds
    // nothing open. The local pointer keeps the state alive until finish() has run.
    auto prompt = std::move(m_active);
    m_active.reset();
    if (prompt->panel) {
        prompt->panel->close();
        prompt->panel->deleteLater();
    }
    finish(prompt); // a prompt removed from outside ends its wait now
}

QCoro::Task<> PasteTargetPrompt::show(
    QString text, std::optional<AppHandle> originalApp, std::optional<AppHandle> currentApp)
{
    if (const auto id = open(text, std::move(originalApp), std::move(currentApp)))
        co_await waitUntilClosed(*id);
}

std::optional<quint64> PasteTargetPrompt::open(
    const QString &text, std::optional<AppHandle> originalApp, std::optional<AppHandle> currentApp)
{
    Q_UNUSED(originalApp)
    m_notifier.post(Notifications::PasteTargetPromptWillShow);
    dismiss();

    auto prompt = std::make_shared<Active>();
    prompt->id = m_nextId++;
    PromptPanel *panel = m_factory.create(text, displayText(text));
    if (!panel)
        return std::nullopt;
    prompt->panel = panel;

    std::weak_ptr<Active> weak = prompt;
    // The close action closes whatever prompt is open, then ends this one's wait.
    auto closeAction = [this, weak] {
        dismiss();
        if (auto p = weak.lock())
            finish(p);
    };
    connect(panel, &PromptPanel::closeRequested, this, closeAction);
    connect(panel, &PromptPanel::copyRequested, this, [this, weak, panel, text] {
        m_clipboard.setText(text); // untrimmed; it stays on the clipboard
        panel->setDidCopy(true);
        // The delayed close spares a newer prompt: it acts only while this one is still open.
        m_clock.schedule(closeAfterCopyMs, panel, [this, weak] {
            auto p = weak.lock();
            if (p && m_active == p)
                dismiss();
        });
    });

    std::optional<QRect> appWindow;
    if (currentApp)
        appWindow = m_windows.frontmostWindowFrame(*currentApp);
    const auto origin = promptPlacement(panelSize, appWindow, screens(), mousePosition(), mainScreen());
    // Set before showing, so that the failure path can remove the panel through dismiss(). That
    // emits closed(id) even though the caller gets no id.
    m_active = prompt;
    if (!panel->showAt(origin.value_or(QPoint(0, 0)))) {
        // Nothing on screen: the caller must keep the text some other way.
        dismiss();
        return std::nullopt;
    }
    return prompt->id; // from here only m_active keeps it alive
}

QCoro::Task<> PasteTargetPrompt::waitUntilClosed(quint64 id)
{
    // Each prompt ends exactly once, with closed(id); one that has ended is no longer active.
    while (m_active && m_active->id == id) {
        // The signal also fires for other prompts, hence the loop. An id that has already ended
        // never gets here: its signal will not come again.
        const quint64 closedId = co_await qCoro(this, &PasteTargetPrompt::closed);
        if (closedId == id)
            break;
    }
}
