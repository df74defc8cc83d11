#pragma once

#include "Platform/KeyCodes.h"
#include "Platform/KeyEventSource.h"

#include <QList>
#include <QObject>
#include <QSet>

#include <memory>
#include <optional>

struct input_event;
struct libevdev;
struct libevdev_uinput;
class QSocketNotifier;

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

// Reads the keyboards directly and grabs them, so nothing reaches the desktop unless it is
// passed on: passed events are written again through a virtual keyboard (uinput). Exact
// swallowing, and the only source that sees KEY_FN. Needs read-write access to the keyboards
// (/dev/input/event*, usually the "input" group) and to /dev/uinput.
class EvdevKeyEventSource : public QObject, public KeyEventSource
{
    Q_OBJECT
public:
    explicit EvdevKeyEventSource(std::optional<int> fnStandIn = std::nullopt, QString inputDir = QStringLiteral("/dev/input"));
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

    std::optional<int> m_fnStandIn;
    QString m_inputDir;
    Handler m_handler;
    EvdevEventRouter m_router;
    QList<std::shared_ptr<Device>> m_devices;
};
