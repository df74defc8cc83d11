#pragma once

#include "App/Dictation/AppState.h"

#include <QJSEngine>
#include <QQmlEngine>
#include <QtQml/qqmlregistration.h>

// The dictation controller for the views: its status, flags and texts.
struct AppStateForeign
{
    Q_GADGET
    QML_FOREIGN(AppState)
    QML_NAMED_ELEMENT(AppState)
    QML_SINGLETON
public:
    static AppState *create(QQmlEngine *, QJSEngine *)
    {
        AppState *state = &AppState::shared();
        QJSEngine::setObjectOwnership(state, QJSEngine::CppOwnership);
        return state;
    }
};
