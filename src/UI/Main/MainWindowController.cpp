/*
 * Loads the main window from QML on the shell's engine and owns it from then on; show() goes
 * through create(), so the window is made when first needed and reused afterwards.
 */
#include "MainWindowController.h"

#include "Utils/Log.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

namespace {
const Logger logWindow(u"MainWindow");
}

MainWindowController::MainWindowController(QQmlEngine &engine, QObject *parent)
    : QObject(parent)
    , m_engine(engine)
{ }

MainWindowController::~MainWindowController()
{
    // If the window is already gone, the pointer is null and the delete does nothing.
    delete m_window.data();
}

QUrl MainWindowController::qmlUrl()
{
    return QUrl(QStringLiteral("qrc:/Dictra/UI/Main/MainWindow.qml"));
}

QUrl MainWindowController::homeViewUrl()
{
    return QUrl(QStringLiteral("qrc:/Dictra/UI/Main/HomeView.qml"));
}

bool MainWindowController::create()
{
    if (m_window)
        return true;
    QQmlComponent component(&m_engine, qmlUrl());
    QObject *object = component.create();
    m_window = qobject_cast<QQuickWindow *>(object);
    if (!m_window) {
        // The root object may exist without being a window; it is deleted so that a failed try
        // leaves nothing behind.
        delete object;
        logWindow(
            QStringLiteral("The main window could not be loaded: ") + component.errorString().trimmed());
        return false;
    }
    QQmlEngine::setObjectOwnership(m_window, QQmlEngine::CppOwnership);
    return true;
}

void MainWindowController::show()
{
    if (!create())
        return;
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
}
