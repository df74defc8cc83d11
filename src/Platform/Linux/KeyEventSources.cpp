/*
 * Chooses where key events come from: evdev when /dev/uinput and a keyboard can be opened, X11
 * otherwise. The evdev source is wrapped so that X11 takes over if it then fails to start. The
 * wrapper forwards its calls to one active source; the switch happens inside start() and goes one
 * way.
 */
#include "KeyEventSources.h"

#include "Platform/KeyCodes.h"
#include "Platform/Linux/EvdevKeyEventSource.h"
#include "Platform/Linux/X11KeyEventSource.h"
#include "Platform/UserDefaults.h"
#include "Utils/Log.h"

namespace {
const Logger logKeys(u"KeyListener");
}

namespace KeyEventSources {

std::unique_ptr<KeyEventSource> createBest(const UserDefaults &defaults, const QString &dataFolder)
{
    const QString earlierRecord = X11KeyEventSource::earlierRecordPath(dataFolder);
    std::optional<int> standIn;
    if (const auto name = defaults.string(FnStandInKey)) {
        standIn = KeyCodes::evdevCodeFromName(*name);
        if (!standIn)
            logKeys(QStringLiteral("Ignoring linuxFnKey \"%1\": no such key").arg(*name));
    }
    if (EvdevKeyEventSource::isAvailable()) {
        logKeys(QStringLiteral("Using the evdev key source"));
        // isAvailable() only shows that a keyboard can be opened; grabbing it can still fail. The
        // X11 source is built by the lambda, so it exists only if it is needed.
        return std::make_unique<FallbackKeyEventSource>(
            std::make_unique<EvdevKeyEventSource>(standIn), [standIn, earlierRecord] {
                return std::make_unique<X11KeyEventSource>(standIn, QString(), earlierRecord);
            });
    }
    logKeys(QStringLiteral("Using the X11 key source"));
    return std::make_unique<X11KeyEventSource>(standIn, QString(), earlierRecord);
}

} // namespace KeyEventSources

// `preferred` must not be null: calls go through m_active unchecked. An empty factory is allowed
// and means there is nothing to fall back to.
FallbackKeyEventSource::FallbackKeyEventSource(std::unique_ptr<KeyEventSource> preferred, Factory fallback)
    : m_preferred(std::move(preferred))
    , m_fallback(std::move(fallback))
    , m_active(m_preferred.get())
{ }

QString FallbackKeyEventSource::name() const
{
    return m_active->name();
}

bool FallbackKeyEventSource::start(Handler handler)
{
    if (m_active == m_preferred.get()) {
        // Passed as a copy, because the fallback below still needs the handler if this fails.
        if (m_preferred->start(handler))
            return true;
        if (!m_fallback)
            return false;
        m_fallbackSource = m_fallback();
        if (!m_fallbackSource)
            return false;
        logKeys(QStringLiteral("The %1 key source could not start; using the %2 key source")
                    .arg(m_preferred->name(), m_fallbackSource->name()));
        m_active = m_fallbackSource.get();
        // The batch handler may have been set while the preferred source was active, so the new
        // one gets it before it starts.
        m_active->setBatchDoneHandler(m_batchDone);
    }
    return m_active->start(std::move(handler));
}

void FallbackKeyEventSource::stop()
{
    m_active->stop();
}

bool FallbackKeyEventSource::isRunning() const
{
    return m_active->isRunning();
}

void FallbackKeyEventSource::reenable()
{
    m_active->reenable();
}

void FallbackKeyEventSource::setSwallowableKeys(const QSet<int64_t> &keyCodes)
{
    m_active->setSwallowableKeys(keyCodes);
}

void FallbackKeyEventSource::setBatchDoneHandler(std::function<void()> batchDone)
{
    // Kept as well as forwarded, for the source that start() may switch to later.
    m_batchDone = batchDone;
    m_active->setBatchDoneHandler(std::move(batchDone));
}
