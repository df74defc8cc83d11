#pragma once

#include "Platform/KeyCodes.h"
#include "Platform/KeyEventSource.h"

#include <QList>
#include <QObject>

#include <memory>
#include <optional>

struct libevdev;
struct libevdev_uinput;
class QSocketNotifier;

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
    KeyCodes::Translator m_translator;
    QList<std::shared_ptr<Device>> m_devices;
};
