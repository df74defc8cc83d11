#include "EvdevKeyEventSource.h"

#include "Utils/Log.h"

#include <QDir>
#include <QSocketNotifier>

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

struct EvdevKeyEventSource::Device
{
    int fd = -1;
    libevdev *dev = nullptr;
    libevdev_uinput *output = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;

    ~Device()
    {
        notifier.reset();
        if (dev) {
            libevdev_grab(dev, LIBEVDEV_UNGRAB);
            libevdev_free(dev);
        }
        if (output)
            libevdev_uinput_destroy(output);
        if (fd >= 0)
            ::close(fd);
    }
};

namespace {
const Logger logKeys(u"KeyListener");

bool isKeyboard(libevdev *dev)
{
    return libevdev_has_event_type(dev, EV_KEY) && libevdev_has_event_code(dev, EV_KEY, KEY_A)
        && libevdev_has_event_code(dev, EV_KEY, KEY_ENTER);
}

QStringList eventNodes(const QString &inputDir)
{
    QStringList nodes;
    const auto names = QDir(inputDir).entryList({QStringLiteral("event*")}, QDir::System | QDir::Files);
    for (const QString &name : names)
        nodes.append(inputDir + QLatin1Char('/') + name);
    return nodes;
}
} // namespace

EvdevEventRouter::EvdevEventRouter(std::optional<int> fnStandIn)
    : m_translator(fnStandIn)
{
}

bool EvdevEventRouter::route(const input_event &event, const KeyEventSource::Handler &handler)
{
    if (event.type != EV_KEY)
        return true;
    const int code = event.code;
    bool pass = true;
    if (const auto translated = m_translator.translate(code, event.value))
        pass = handler ? handler(*translated) : true;
    else if (event.value == 2)
        pass = m_passedDown.contains(code);
    switch (event.value) {
    case 1:
        if (pass)
            m_passedDown.insert(code);
        else
            m_passedDown.remove(code);
        break;
    case 0:
        if (m_passedDown.remove(code))
            pass = true;
        break;
    default:
        if (!m_passedDown.contains(code))
            pass = false;
        break;
    }
    return pass;
}

EvdevKeyEventSource::EvdevKeyEventSource(std::optional<int> fnStandIn, QString inputDir)
    : m_fnStandIn(fnStandIn)
    , m_inputDir(std::move(inputDir))
    , m_router(fnStandIn)
{
}

EvdevKeyEventSource::~EvdevKeyEventSource()
{
    stop();
}

bool EvdevKeyEventSource::isAvailable(const QString &inputDir)
{
    if (::access("/dev/uinput", R_OK | W_OK) != 0)
        return false;
    for (const QString &node : eventNodes(inputDir)) {
        const int fd = ::open(node.toLocal8Bit().constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        libevdev *dev = nullptr;
        const bool keyboard = libevdev_new_from_fd(fd, &dev) == 0 && isKeyboard(dev);
        if (dev)
            libevdev_free(dev);
        ::close(fd);
        if (keyboard)
            return true;
    }
    return false;
}

bool EvdevKeyEventSource::start(Handler handler)
{
    if (!m_devices.isEmpty())
        return true;
    m_handler = std::move(handler);
    for (const QString &node : eventNodes(m_inputDir)) {
        auto device = std::make_shared<Device>();
        device->fd = ::open(node.toLocal8Bit().constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (device->fd < 0 || libevdev_new_from_fd(device->fd, &device->dev) != 0 || !isKeyboard(device->dev))
            continue;
        // The twin must exist before the grab, or keys would go nowhere for a moment.
        if (libevdev_uinput_create_from_device(device->dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &device->output) != 0)
            continue;
        if (libevdev_grab(device->dev, LIBEVDEV_GRAB) != 0)
            continue;
        Device *raw = device.get();
        device->notifier = std::make_unique<QSocketNotifier>(device->fd, QSocketNotifier::Read);
        connect(device->notifier.get(), &QSocketNotifier::activated, this, [this, raw] { readDevice(raw); });
        m_devices.append(device);
    }
    if (m_devices.isEmpty()) {
        m_handler = nullptr;
        return false;
    }
    return true;
}

void EvdevKeyEventSource::stop()
{
    m_devices.clear();
    m_handler = nullptr;
}

void EvdevKeyEventSource::readDevice(Device *device)
{
    input_event event{};
    int status = libevdev_next_event(device->dev, LIBEVDEV_READ_FLAG_NORMAL, &event);
    while (status == LIBEVDEV_READ_STATUS_SUCCESS || status == LIBEVDEV_READ_STATUS_SYNC) {
        if (m_router.route(event, m_handler))
            libevdev_uinput_write_event(device->output, event.type, event.code, event.value);
        const auto flags = status == LIBEVDEV_READ_STATUS_SYNC ? LIBEVDEV_READ_FLAG_SYNC : LIBEVDEV_READ_FLAG_NORMAL;
        status = libevdev_next_event(device->dev, flags, &event);
    }
    if (status == -ENODEV) {
        logKeys(QStringLiteral("A keyboard went away"));
        m_devices.removeIf([device](const auto &d) { return d.get() == device; });
    }
}
