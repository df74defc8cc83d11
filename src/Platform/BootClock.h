#pragma once

#include <QtGlobal>

// Milliseconds on a clock that keeps counting while the computer is suspended (CLOCK_BOOTTIME),
// for deadlines days away that must hold across sleep.
qint64 bootClockMs();
