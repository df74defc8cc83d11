#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// One key event of a keyboard as the kernel reports it: key code and value (1 press, 0 release,
// 2 repeat).
struct Step
{
    int code;
    int value;
};
using Steps = QList<Step>;

// The steps as one line, to compare and to show.
inline QString describe(const Steps &steps)
{
    QStringList out;
    for (const Step &s : steps)
        out.append(QStringLiteral("%1:%2").arg(s.code).arg(s.value));
    return out.join(QLatin1Char(' '));
}
