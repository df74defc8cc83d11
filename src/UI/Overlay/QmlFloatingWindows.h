#pragma once

#include "App/Windows/FloatingWindow.h"
#include "App/Windows/FloatingWindows.h"
#include "Platform/Clock.h"

#include <QObject>
#include <QPointer>
#include <QQuickView>

#include <memory>

class AppState;
class Clipboard;
class FloatingViewModel;
class FloatingWindowCoordinator;
class FloatingWindowSupport;
class Notifier;
class QQmlApplicationEngine;
class QQmlEngine;
class SettingsStore;

// A floating window drawn by one of the overlay views. The pills never take the focus and stay
// above every other window, full-screen ones included; the answer window takes the focus, and
// is moved and resized from its own background and edges. Without a compositing manager each
// window is cut to the outline its view draws, so no clear corner shows black; with one, the
// pills cast no shadow but the one their views draw.
class QmlFloatingWindow : public QObject, public FloatingWindow
{
    Q_OBJECT
public:
    // `content` becomes the view's root item; the window owns it.
    // Takes the view, and `owned` (the view's model) when given.
    QmlFloatingWindow(
        FloatingWindowKind kind, QQuickView *view, FloatingWindowSupport &support, QObject *owned = nullptr);
    ~QmlFloatingWindow() override;

    QSize size() const override;
    void resize(QSize size) override;
    QPoint position() const override;
    void move(QPoint topLeft) override;
    void orderFront() override;
    void orderOut() override;
    bool isVisible() const override;
    void setIgnoresMouse(bool ignores) override;
    bool ignoresMouse() const override { return m_ignoresMouse; }

    QQuickView *view() const { return m_view; }

private Q_SLOTS:
    void applyInputRegion();
    void applyVisibleRegion();

private:
    void followRootProperty(const char *name, const char *slot);

    FloatingWindowKind m_kind;
    QPointer<QQuickView> m_view;
    FloatingWindowSupport &m_support;
    bool m_ignoresMouse = false;
};

// Builds the overlay's windows from the QML views, and reads the screens and the cursor from Qt.
class QmlFloatingWindowFactory : public FloatingWindowFactory
{
public:
    QmlFloatingWindowFactory(QQmlEngine &engine, AppState &appState, SettingsStore &settings,
        Clipboard &clipboard, FloatingWindowSupport &support, Clock &clock = Clock::system());
    ~QmlFloatingWindowFactory() override;

    std::unique_ptr<FloatingWindow> create(FloatingWindowKind kind) override;
    QList<ScreenArea> screens() const override;
    int primaryScreen() const override;
    QPoint cursorPosition() const override;

    FloatingViewModel &viewModel() const { return *m_viewModel; }

private:
    QQmlEngine &m_engine;
    AppState &m_appState;
    Clipboard &m_clipboard;
    FloatingWindowSupport &m_support;
    Clock &m_clock;
    std::unique_ptr<FloatingViewModel> m_viewModel;
};

// The floating windows of the program: the QML views above, placed by the coordinator, which
// follows the controller. Built at start; the coordinator is made at launch.
class QmlFloatingWindows : public FloatingWindows
{
public:
    QmlFloatingWindows(QQmlApplicationEngine &engine, AppState &appState, SettingsStore &settings,
        Clipboard &clipboard, FloatingWindowSupport &support, Notifier &notifier);
    ~QmlFloatingWindows() override;

    void createOverlayController() override;
    void startObserving() override;
    // The coordinator listens for the copy prompt itself.
    void setupPasteTargetPromptObserver() override { }
    void setupEscMonitor() override;
    void stopObserving() override;

private:
    QQmlApplicationEngine &m_engine;
    AppState &m_appState;
    SettingsStore &m_settings;
    Clipboard &m_clipboard;
    FloatingWindowSupport &m_support;
    Notifier &m_notifier;
    std::unique_ptr<QmlFloatingWindowFactory> m_factory;
    std::unique_ptr<FloatingWindowCoordinator> m_coordinator;
};
