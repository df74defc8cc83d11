#pragma once

#include "X11Connection.h"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

// Where OpenGL would only be emulated on the processor, Qt Quick's software renderer draws our
// views: no shader compiler runs, the main window shows sooner, and some 60 MB less stays
// resident. A backend the user chose stands. Call before the first Qt Quick window is made.
// (Kept in a header: the platform library itself does not link Qt Quick.)
inline void chooseSceneGraph(X11Connection &x11)
{
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
        return;
    if (QGuiApplication::platformName() == QLatin1String("xcb") && x11.openGLIsEmulated())
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}
