#pragma once

#include "App/Account/SignInFlow.h"

#include <QtQml/qqmlregistration.h>

// The sign-in flow as the window creates it: over the shared account state and settings.
class SignInFlowQml : public SignInFlow
{
    Q_OBJECT
    QML_NAMED_ELEMENT(SignInFlow)
public:
    explicit SignInFlowQml(QObject *parent = nullptr)
        : SignInFlow(parent)
    { }
};

#include "App/Account/AuthState.h"
#include "App/Account/QuotaState.h"

#include <QJSEngine>
#include <QQmlEngine>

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
