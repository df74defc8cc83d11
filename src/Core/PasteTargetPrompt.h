#pragma once

#include "Platform/Clock.h"
#include "Platform/PromptPanel.h"
#include "Platform/WindowSystem.h"

#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <QCoroTask>

#include <functional>
#include <memory>

class Clipboard;
class Notifier;

// Where the panel goes: the screen of the preferred application's frontmost window, else the
// screen under the mouse, else the main screen; centred, 16 points above the bottom of the
// visible area (for the 164-point panel).
struct ScreenArea
{
    QRect frame;
    QRect visibleFrame;
};
std::optional<QPoint> promptPlacement(QSize panel, std::optional<QRect> appWindow,
    const QList<ScreenArea> &screens, QPoint mouse, int mainScreen);

// Offers a result for copying when the user has left the application it was meant for.
class PasteTargetPrompt : public QObject
{
    Q_OBJECT
public:
    static constexpr QSize panelSize { 320, 164 };
    static constexpr qint64 closeAfterCopyMs = 700;

    // Tells `notifier` before each prompt shows.
    PasteTargetPrompt(PromptPanelFactory &factory, Clipboard &clipboard, WindowSystem &windows,
        Notifier &notifier, Clock &clock = Clock::system(), QObject *parent = nullptr);

    // Opens the prompt and returns once it has closed.
    QCoro::Task<> show(
        QString text, std::optional<AppHandle> originalApp, std::optional<AppHandle> currentApp);
    // The two halves of show(): open() puts the panel on screen and names it, or gives nothing
    // when it could not be shown; waitUntilClosed() returns once that prompt has closed.
    std::optional<quint64> open(
        const QString &text, std::optional<AppHandle> originalApp, std::optional<AppHandle> currentApp);
    QCoro::Task<> waitUntilClosed(quint64 id);
    // Closes the open prompt, if any.
    void dismiss();

    static QString displayText(const QString &text);
    bool isOpen() const { return m_active != nullptr; }

    // Screens and the mouse, read from the desktop (tests replace them).
    std::function<QList<ScreenArea>()> screens;
    std::function<QPoint()> mousePosition;
    std::function<int()> mainScreen;

Q_SIGNALS:
    void closed(quint64 id);

private:
    struct Active;
    void finish(const std::shared_ptr<Active> &prompt);

    PromptPanelFactory &m_factory;
    Clipboard &m_clipboard;
    WindowSystem &m_windows;
    Notifier &m_notifier;
    Clock &m_clock;
    std::shared_ptr<Active> m_active;
    quint64 m_nextId = 1;
};
