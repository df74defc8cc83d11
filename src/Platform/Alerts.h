#pragma once

#include <QString>
#include <QStringList>

// Modal alerts: the user must act on them.
class Alerts
{
public:
    enum class Style { informational, warning };
    virtual ~Alerts() = default;
    // Brings the program forward, shows the alert and returns the index of the button taken
    // (-1 when it was closed otherwise).
    virtual int runModal(Style style, const QString &title, const QString &body, const QStringList &buttons)
        = 0;
};
