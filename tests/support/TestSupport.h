#pragma once

#include "LogCapture.h"
#include "LoopbackWebSocketServer.h"
#include "VirtualClock.h"

#include <QString>

namespace TestSupport {
// The checkout, for fixtures under tests/data.
QString sourceDir();
QString dataPath(const QString &relative);
} // namespace TestSupport
