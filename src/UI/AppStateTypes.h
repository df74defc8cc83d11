#pragma once

#include "App/AppState.h"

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

// AppStatus.Kind for QML (AppStatus.ready, AppStatus.recording, …).
struct AppStatusForeign
{
    Q_GADGET
    QML_FOREIGN(AppStatus)
    QML_NAMED_ELEMENT(AppStatus)
    QML_UNCREATABLE("a value type")
};

// MainTab, WeChatStatus and TutorialFeature for QML (AppEnums.autoChat, …).
struct AppEnumsForeign
{
    Q_GADGET
    QML_FOREIGN(AppEnums)
    QML_NAMED_ELEMENT(AppEnums)
    QML_UNCREATABLE("enumerations only")
};
