#include "FirstFrame.h"

#include <QObject>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>

#include <chrono>
#include <memory>
#include <utility>

void runAfterFirstFrame(const QList<QQuickWindow *> &windows, QObject *context, std::function<void()> work)
{
    const auto once = [done = std::make_shared<bool>(false), work = std::move(work)] {
        if (!std::exchange(*done, true))
            work();
    };
    // Queued: the work runs from the event loop, never inside the frame's own drawing (the
    // frame is reported from the render thread where Qt Quick draws on one).
    for (QQuickWindow *window : windows)
        QObject::connect(window, &QQuickWindow::frameSwapped, context, once,
            static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    QTimer::singleShot(std::chrono::seconds(1), context, once);
}

QList<QQuickWindow *> windowsOf(const QQmlApplicationEngine &engine)
{
    QList<QQuickWindow *> windows;
    for (QObject *root : engine.rootObjects()) {
        if (auto *window = qobject_cast<QQuickWindow *>(root))
            windows.append(window);
    }
    return windows;
}
