#pragma once

#include "Platform/KeyEventSource.h"

#include <memory>

class UserDefaults;

namespace KeyEventSources {

// The user-defaults key naming a stand-in for fn on keyboards that hide it ("KEY_RIGHTCTRL",
// "KEY_COMPOSE" or an evdev key number).
inline const QString FnStandInKey = QStringLiteral("linuxFnKey");

// The exact evdev source where the keyboards and /dev/uinput can be opened, otherwise X11.
std::unique_ptr<KeyEventSource> createBest(const UserDefaults &defaults);

} // namespace KeyEventSources
