#include "KeyEventSources.h"

#include "Platform/KeyCodes.h"
#include "Platform/Linux/EvdevKeyEventSource.h"
#include "Platform/Linux/X11KeyEventSource.h"
#include "Platform/UserDefaults.h"
#include "Utils/Log.h"

namespace KeyEventSources {

std::unique_ptr<KeyEventSource> createBest(const UserDefaults &defaults)
{
    static const Logger logKeys(u"KeyListener");
    std::optional<int> standIn;
    if (const auto name = defaults.string(FnStandInKey)) {
        standIn = KeyCodes::evdevCodeFromName(*name);
        if (!standIn)
            logKeys(QStringLiteral("Ignoring linuxFnKey \"%1\": no such key").arg(*name));
    }
    if (EvdevKeyEventSource::isAvailable()) {
        logKeys(QStringLiteral("Using the evdev key source"));
        return std::make_unique<EvdevKeyEventSource>(standIn);
    }
    logKeys(QStringLiteral("Using the X11 key source"));
    return std::make_unique<X11KeyEventSource>(standIn);
}

} // namespace KeyEventSources
