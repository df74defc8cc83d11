#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>

class QQmlEngine;
class QQuickWindow;

// The "Dictra" main window for the application shell: created once from the QML module on the
// shell's engine, then shown and raised on request ("Show", "Settings", "AutoChat", reopen).
// Closing the window only hides it; the shell decides when the program ends.
class MainWindowController : public QObject
{
    Q_OBJECT
public:
    explicit MainWindowController(QQmlEngine &engine, QObject *parent = nullptr);
    ~MainWindowController() override;

    // qrc:/Dictra/UI/Main/MainWindow.qml
    static QUrl qmlUrl();
    // qrc:/Dictra/UI/Main/HomeView.qml: the window's content once somebody is signed in.
    static QUrl homeViewUrl();

    // Creates the window on the first call; false (and a log line) when it cannot be loaded.
    bool create();
    // Creates the window when needed, then shows it, raises it and asks for the focus.
    void show();
    QQuickWindow *window() const { return m_window; }

private:
    QQmlEngine &m_engine;
    QPointer<QQuickWindow> m_window;
};
