#pragma once

#include "Platform/KeyCodes.h"
#include "Platform/KeyEventSource.h"

#include <QList>
#include <QObject>
#include <QSet>

#include <memory>
#include <optional>
#include <vector>

struct input_event;

// Decides for each event read from a grabbed keyboard whether it is written on to the desktop.
// The listener decides, except that a key whose press went on always gets its release through
// too (a swallowed release would leave Shift or a volume key stuck down in every application),
// and a repeat never goes on for a key whose press was swallowed.
class EvdevEventRouter
{
public:
    explicit EvdevEventRouter(std::optional<int> fnStandIn = std::nullopt);
    bool route(const input_event &event, const KeyEventSource::Handler &handler);

private:
    KeyCodes::Translator m_translator;
    QSet<int> m_passedDown;
};

// One keyboard the source has grabbed. Its system form holds the device and the virtual twin
// that writes passed events to the desktop; tests hand the source stand-ins through
// EvdevKeyboards.
class EvdevKeyboard
{
public:
    // Lets go of the keyboard, then of its twin.
    virtual ~EvdevKeyboard() = default;
    // The descriptor that becomes readable when events wait.
    virtual int fd() const = 0;
    // The next event, as libevdev_next_event() gives it: LIBEVDEV_READ_STATUS_SUCCESS (or _SYNC,
    // after events were dropped; `syncing` then asks for the next one of that sync) with `event`
    // set, -EAGAIN when none waits, -ENODEV when the keyboard went away.
    virtual int next(input_event &event, bool syncing) = 0;
    // Writes a passed event on to the desktop.
    virtual void pass(const input_event &event) = 0;
};

// Finds the keyboards and grabs them, each with its twin made before its grab (or keys would go
// nowhere for a moment).
class EvdevKeyboards
{
public:
    virtual ~EvdevKeyboards() = default;
    virtual std::vector<std::unique_ptr<EvdevKeyboard>> grabAll() = 0;

    // The keyboards under `inputDir` (/dev/input/event*), twinned through /dev/uinput.
    static std::unique_ptr<EvdevKeyboards> system(const QString &inputDir);
};

// Reads the keyboards directly and grabs them, so nothing reaches the desktop unless it is
// passed on: passed events are written again through a virtual keyboard (uinput). Exact
// swallowing, and the only source that sees KEY_FN. Needs read-write access to the keyboards
// (/dev/input/event*, usually the "input" group) and to /dev/uinput.
class EvdevKeyEventSource : public QObject, public KeyEventSource
{
    Q_OBJECT
public:
    explicit EvdevKeyEventSource(
        std::optional<int> fnStandIn = std::nullopt, const QString &inputDir = QStringLiteral("/dev/input"));
    EvdevKeyEventSource(std::optional<int> fnStandIn, std::unique_ptr<EvdevKeyboards> keyboards);
    ~EvdevKeyEventSource() override;

    // True when at least one keyboard and /dev/uinput can be opened for writing.
    static bool isAvailable(const QString &inputDir = QStringLiteral("/dev/input"));

    QString name() const override { return QStringLiteral("evdev"); }
    bool start(Handler handler) override;
    void stop() override;
    bool isRunning() const override { return !m_devices.isEmpty(); }

private:
    struct Device;
    void readDevice(Device *device);

    std::unique_ptr<EvdevKeyboards> m_keyboards;
    Handler m_handler;
    EvdevEventRouter m_router;
    QList<std::shared_ptr<Device>> m_devices;
};
