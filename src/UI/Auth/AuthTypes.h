#pragma once

#include "App/SignInFlow.h"

#include <QtQml/qqmlregistration.h>

// The sign-in flow as the window creates it: over the shared account state and settings.
class SignInFlowQml : public SignInFlow
{
    Q_OBJECT
    QML_NAMED_ELEMENT(SignInFlow)
public:
    explicit SignInFlowQml(QObject *parent = nullptr)
        : SignInFlow(parent)
    {
    }
};
