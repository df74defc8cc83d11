/*
 * Builds the one palette object on first use and hands that same object to QML.
 */
#include "PaletteColors.h"

#include <QJSEngine>

PaletteColors &PaletteColors::shared()
{
    static PaletteColors *instance = new PaletteColors;
    return *instance;
}

PaletteColors *PaletteColors::create(QQmlEngine *, QJSEngine *)
{
    PaletteColors *instance = &shared();
    // An engine that owned the object would delete it while shared() still returns it.
    QJSEngine::setObjectOwnership(instance, QJSEngine::CppOwnership);
    return instance;
}
