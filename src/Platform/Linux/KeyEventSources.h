#pragma once

#include "Platform/KeyCodes.h"
#include "Platform/KeyEventSource.h"

#include <functional>
#include <memory>

class UserDefaults;

namespace KeyEventSources {

using KeyCodes::FnStandInKey;

// The exact evdev source where the keyboards and /dev/uinput can be opened, otherwise X11; an
// evdev source that then fails to start falls back to X11 as well. The X11 source notes the keys
// whose repeats it stopped on the X server; an earlier version noted them in the runtime folder,
// else in dataFolder, where the X11 source reads that note once.
std::unique_ptr<KeyEventSource> createBest(const UserDefaults &defaults, const QString &dataFolder = {});

} // namespace KeyEventSources

// A preferred source, and the one made in its place when the preferred one cannot start
// (keyboards grabbed by another program, access lost between the check and the start).
class FallbackKeyEventSource : public KeyEventSource
{
public:
    using Factory = std::function<std::unique_ptr<KeyEventSource>()>;
    FallbackKeyEventSource(std::unique_ptr<KeyEventSource> preferred, Factory fallback);

    QString name() const override;
    bool start(Handler handler) override;
    void stop() override;
    bool isRunning() const override;
    void reenable() override;
    void setSwallowableKeys(const QSet<int64_t> &keyCodes) override;
    void setBatchDoneHandler(std::function<void()> batchDone) override;

    // The source in use: the preferred one until it failed to start.
    KeyEventSource &active() const { return *m_active; }

private:
    std::unique_ptr<KeyEventSource> m_preferred;
    std::unique_ptr<KeyEventSource> m_fallbackSource;
    Factory m_fallback;
    std::function<void()> m_batchDone;
    KeyEventSource *m_active;
};
