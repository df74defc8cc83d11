#pragma once

#include <QList>

#include <functional>

class QObject;
class QQmlApplicationEngine;
class QQuickWindow;

// Runs `work` once on `context`'s thread, right after the first of `windows` has drawn its first
// frame, or a second from now at the latest (a window that never draws holds nothing back);
// never once `context` is gone. For start-up work that would otherwise hold the first frame
// back, but that the user may need a moment after it.
void runAfterFirstFrame(const QList<QQuickWindow *> &windows, QObject *context, std::function<void()> work);

// The windows the engine made from its loaded files (the main window).
QList<QQuickWindow *> windowsOf(const QQmlApplicationEngine &engine);
