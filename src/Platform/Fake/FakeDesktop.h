/*
 * Lets code that talks to windows, the clipboard, input, permissions and alerts run with no
 * desktop behind it. Queries read public fields, while actions leave a trace in counters, lists or
 * flags. The hooks onPaste, onCopy, onShow and paintWait run inside the call, after it is recorded
 * and before its result is read, so a test can change the outcome midway. No field is locked, so
 * use from several threads must not overlap.
 */
#pragma once

#include "Platform/Alerts.h"
#include "Platform/Clipboard.h"
#include "Platform/InputInjector.h"
#include "Platform/Permissions.h"
#include "Platform/PromptPanel.h"
#include "Platform/WindowSystem.h"

#include <QList>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <functional>

// Test doubles of the desktop: they answer from fields the test sets and record what they
// were asked.

class FakeWindowSystem : public WindowSystem
{
public:
    std::optional<AppHandle> frontmostApplication() override { return front; }
    bool isTerminated(const AppHandle &app) override { return terminated.contains(app.pid); }
    // Only records the request: front stays as it was, so a test that expects the switch has to
    // set it.
    bool activate(const AppHandle &app) override
    {
        activations.append(app.pid);
        return true;
    }
    std::optional<QRect> frontmostWindowFrame(const AppHandle &app) override
    {
        // An unlisted pid must give nullopt, because frames.value() alone would return an empty
        // rectangle that looks like an answer.
        return frames.contains(app.pid) ? std::optional<QRect>(frames.value(app.pid)) : std::nullopt;
    }

    QList<WindowInfo> windowsFrontToBack() override { return windows; }
    QCoro::Task<QImage> windowImage(quint32 window) override
    {
        // Recorded before the wait, so a test can see the request while the image is still
        // pending.
        imageRequests.append(window);
        if (paintWait)
            co_await paintWait();
        // Looked up after the wait, so paintWait may supply the image itself. An unknown window
        // yields a null QImage.
        co_return images.value(window);
    }

    std::optional<AppHandle> front;
    QList<WindowInfo> windows;
    QHash<quint32, QImage> images;
    QList<quint32> imageRequests;
    // When set, each image waits for it, as for a client that paints late.
    std::function<QCoro::Task<>()> paintWait;
    QSet<qint64> terminated;
    QHash<qint64, QRect> frames;
    QList<qint64> activations;
};

class FakeClipboard : public Clipboard
{
public:
    quint64 changeCount() const override { return count; }
    Snapshot snapshot() override { return formats; }
    // A restore counts as a change like any other write: setText() followed by restore() moves
    // count from 0 to 2, even if the old contents are back.
    void restore(const Snapshot &snapshot) override
    {
        formats = snapshot;
        ++count;
        history.append(QStringLiteral("restore"));
    }
    void setText(const QString &text) override
    {
        // Replaces the whole snapshot, so other formats held before are gone, as when a new owner
        // takes the clipboard.
        formats = { { QStringLiteral("text/plain"), text.toUtf8() } };
        ++count;
        history.append(QStringLiteral("set ") + text);
    }
    QString text() override
    {
        for (const auto &[type, data] : std::as_const(formats))
            if (type == QLatin1String("text/plain"))
                return QString::fromUtf8(data);
        // A clipboard without plain text and one holding an empty text look the same to the
        // caller.
        return {};
    }
    bool textWasRead() const override { return read; }
    QString selectionText() override { return selection; }
    qint64 selectionOwnerPid() override { return selectionOwner; }

    Snapshot formats;
    quint64 count = 0;
    bool read = true;
    QString selection;
    qint64 selectionOwner = 0;
    QStringList history;
};

class FakeInputInjector : public InputInjector
{
public:
    bool sendPaste(QString *error = nullptr) override
    {
        // Counted before the hook, so onPaste already sees this attempt. failPaste is read after
        // it, so the hook can make this very call fail; failed attempts count too.
        ++pastes;
        if (onPaste)
            onPaste();
        if (failPaste && error)
            *error = QStringLiteral("no X server");
        return !failPaste;
    }
    // Shares onPaste and failPaste with sendPaste(); only the counter tells the two apart.
    bool sendTerminalPaste(QString *error = nullptr) override
    {
        ++terminalPastes;
        if (onPaste)
            onPaste();
        if (failPaste && error)
            *error = QStringLiteral("no X server");
        return !failPaste;
    }
    bool sendCopy(QString *error = nullptr) override
    {
        ++copies;
        // The place for a test to put the copied text on its clipboard, since it is then there
        // before sendCopy() returns.
        if (onCopy)
            onCopy();
        if (failCopy && error)
            *error = QStringLiteral("no X server");
        return !failCopy;
    }

    int pastes = 0;
    int terminalPastes = 0;
    int copies = 0;
    bool failPaste = false;
    bool failCopy = false;
    std::function<void()> onPaste;
    std::function<void()> onCopy;
};

class FakePermissions : public Permissions
{
public:
    bool accessibilityTrusted() override { return accessibility; }
    bool screenRecordingGranted() override { return screenRecording; }
    bool probeWindowList(QString *error) override
    {
        // Written on success too, which clears whatever text the caller's string held.
        if (error)
            *error = probeError;
        return probeError.isEmpty();
    }
    bool accessibility = true;
    bool screenRecording = true;
    QString probeError; // empty: the probe works
};

class FakeSystemSettingsOpener : public SystemSettingsOpener
{
public:
    bool canOpen(const QString &anchor) override { return !missing.contains(anchor); }
    bool open(const QString &anchor) override
    {
        // A refused anchor is not recorded, so opened lists only pages that were really available.
        if (!canOpen(anchor))
            return false;
        opened.append(anchor);
        return true;
    }
    QStringList opened;
    QStringList missing; // anchors this desktop has no page for
};

class FakeAlerts : public Alerts
{
public:
    struct Shown
    {
        Style style;
        QString title;
        QString body;
        QStringList buttons;
    };
    int runModal(Style style, const QString &title, const QString &body, const QStringList &buttons) override
    {
        // Appended first, so onShow can inspect this alert as the last entry and choose answer for
        // it.
        shown.append({ style, title, body, buttons });
        if (onShow)
            onShow();
        // Returned as it stands, without a check against the number of buttons.
        return answer;
    }
    QList<Shown> shown;
    int answer = 0;
    std::function<void()> onShow;
};

// A prompt panel that only records; the test presses its buttons.
class FakePromptPanel : public PromptPanel
{
    Q_OBJECT
public:
    using PromptPanel::PromptPanel;
    bool showAt(QPoint topLeft) override
    {
        // The position is kept even when showing fails, so a test can still check where the panel
        // was meant to go.
        shownAt = topLeft;
        visible = !failToShow;
        return !failToShow;
    }
    // Lowers the flag without emitting closeRequested(), which comes only from pressClose().
    void close() override { visible = false; }
    void setDidCopy(bool value) override { didCopy = value; }
    void pressCopy() { Q_EMIT copyRequested(); }
    void pressClose() { Q_EMIT closeRequested(); }

    // Static because the factory creates the panel, and a test must be able to choose failure
    // before one exists. It applies to all panels and stays set until it is reset.
    static inline bool failToShow = false;
    QString text;
    QString displayText;
    QPoint shownAt;
    bool visible = false;
    bool didCopy = false;
};

class FakePromptPanelFactory : public PromptPanelFactory
{
public:
    PromptPanel *create(const QString &text, const QString &displayText) override
    {
        auto *panel = new FakePromptPanel;
        panel->text = text;
        panel->displayText = displayText;
        // The list does not own the panels: an entry turns null once its panel is deleted, so
        // check it before use.
        panels.append(panel);
        return panel;
    }
    QList<QPointer<FakePromptPanel>> panels;
};
