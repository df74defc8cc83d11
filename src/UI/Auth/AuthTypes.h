#pragma once

#include "App/Account/AuthState.h"
#include "App/Account/QuotaState.h"
#include "App/Account/SignInFlow.h"

#include <QJSEngine>
#include <QQmlEngine>
#include <QtQml/qqmlregistration.h>

// The sign-in flow as the window gets it (from MainWindowModels): over the application's
// account state, settings and backend client.
class SignInFlowQml : public SignInFlow
{
    Q_OBJECT
    QML_NAMED_ELEMENT(SignInFlow)
    QML_UNCREATABLE("The window gets its sign-in flow from MainWindowModels")
public:
    using SignInFlow::SignInFlow;
};

// The process's sign-in state for the views (the root view follows isAuthenticated).
struct AuthStateForeign
{
    Q_GADGET
    QML_FOREIGN(AuthState)
    QML_NAMED_ELEMENT(AuthState)
    QML_SINGLETON
public:
    static AuthState *create(QQmlEngine *, QJSEngine *)
    {
        AuthState *state = &AuthState::shared();
        QJSEngine::setObjectOwnership(state, QJSEngine::CppOwnership);
        return state;
    }
};

// The built-in service's status for the views (usage figures of the provider card).
struct QuotaStateForeign
{
    Q_GADGET
    QML_FOREIGN(QuotaState)
    QML_NAMED_ELEMENT(QuotaState)
    QML_SINGLETON
public:
    static QuotaState *create(QQmlEngine *, QJSEngine *)
    {
        QuotaState *quota = &QuotaState::shared();
        QJSEngine::setObjectOwnership(quota, QJSEngine::CppOwnership);
        return quota;
    }
};
