/*
 * Works on the program's top-level windows through Qt and turns to the window manager over X only
 * to activate one. An event filter on the application object, in place for this object's lifetime,
 * turns closing into minimising while windows are to be kept reachable. quit() sets a flag that
 * switches this off, so that windows can close on the way out.
 */
#include "Platform/Linux/QtDesktopApplication.h"

#include "Platform/Linux/X11Connection.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QWindow>

#include <xcb/xcb.h>

namespace {
// Leaves out tool windows, popups and windows the window manager does not handle; activate() and
// the close filter both rely on this.
bool isOrdinaryWindow(const QWindow *window)
{
    return (window->type() == Qt::Window || window->type() == Qt::Dialog)
        && !window->flags().testFlag(Qt::BypassWindowManagerHint);
}
} // namespace

QtDesktopApplication::QtDesktopApplication(X11Connection *x11, QObject *parent)
    : QObject(parent)
    , m_x11(x11)
{
    QCoreApplication::instance()->installEventFilter(this);
}

QtDesktopApplication::~QtDesktopApplication()
{
    // The application object may already be gone at this point.
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeEventFilter(this);
}

void QtDesktopApplication::activate()
{
    // The window the user worked in last goes on top and takes the focus.
    QWindow *focus = QGuiApplication::focusWindow();
    QWindow *chosen = nullptr;
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        // Hidden and minimised windows stay as they are; if no others exist, nothing is activated.
        if (!isOrdinaryWindow(window) || !window->isVisible()
            || (window->windowStates() & Qt::WindowMinimized))
            continue;
        window->raise();
        // The first candidate is the fallback when no candidate has the focus. With A, B and C
        // open and B focused, the choice goes from A to B and stays there; B is then raised again,
        // since C was raised after it.
        if (!chosen || window == focus)
            chosen = window;
    }
    if (chosen) {
        chosen->raise();
        requestActivation(m_x11, chosen);
    }
}

void QtDesktopApplication::bringForward(QWindow *window)
{
    // Clears only the minimised bit, so a window that was also maximised comes back maximised.
    if (window->windowStates() & Qt::WindowMinimized)
        window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    requestActivation(m_x11, window);
}

void QtDesktopApplication::requestActivation(X11Connection *x11, QWindow *window)
{
    // winId() is an X window id only under Qt's xcb platform; elsewhere the number means nothing
    // to the X server.
    if (!x11 || !x11->isValid() || QGuiApplication::platformName() != QLatin1String("xcb")) {
        window->requestActivate();
        return;
    }
    x11->requestActivation(static_cast<uint32_t>(window->winId()));
}

QList<QWindow *> QtDesktopApplication::windows() const
{
    return QGuiApplication::topLevelWindows();
}

bool QtDesktopApplication::setIcon(const QString &path)
{
    // The program's icon is a PNG picture. It is read as one, without asking every image plug-in
    // whether it knows the file, and kept at the sizes a window manager asks for.
    QImageReader reader(path, "png");
    reader.setAutoDetectImageFormat(false);
    const QImage image = reader.read();
    // On failure the icon set earlier stays.
    if (image.isNull())
        return false;
    QIcon icon;
    // Each side bounds the longer edge: a 200x100 picture becomes 64x32 for 64.
    for (const int side : { 16, 32, 64, 128 }) {
        icon.addPixmap(
            QPixmap::fromImage(image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    }
    QGuiApplication::setWindowIcon(icon);
    return true;
}

void QtDesktopApplication::setQuitOnLastWindowClosed(bool quit)
{
    QGuiApplication::setQuitOnLastWindowClosed(quit);
}

void QtDesktopApplication::setKeepWindowsReachable(bool keep)
{
    m_keepReachable = keep;
}

void QtDesktopApplication::quit()
{
    // Qt closes every window on the way out; none may refuse now.
    m_quitting = true;
    QCoreApplication::quit();
}

bool QtDesktopApplication::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Close && m_keepReachable && !m_quitting) {
        auto *window = qobject_cast<QWindow *>(watched);
        if (window && isOrdinaryWindow(window) && !window->flags().testFlag(Qt::WindowStaysOnTopHint)) {
            // Close events start out accepted, so the refusal must be explicit; returning true
            // then keeps the event from the window itself.
            event->ignore();
            window->showMinimized();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
