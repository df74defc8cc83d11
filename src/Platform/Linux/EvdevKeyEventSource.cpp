/*
 * Takes the keyboards away from the desktop and gives back only what may go on: each one is read
 * through a socket notifier, and passed events are written to its uinput twin. readDevice() pulls
 * events until none wait and asks the router about each; the router translates them for the
 * handler and then corrects its answer so that no key sticks. One router serves all keyboards, so
 * a modifier held on one also counts for keys pressed on another. Events arrive only while the
 * thread that started the source runs its event loop.
 */
#include "EvdevKeyEventSource.h"

#include "Utils/Log.h"

#include <QDir>
#include <QSocketNotifier>

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

namespace {
const Logger logKeys(u"KeyListener");

// Mice and power buttons report EV_KEY as well, so a device must also have the A and Enter keys to
// count.
bool isKeyboard(libevdev *dev)
{
    return libevdev_has_event_type(dev, EV_KEY) && libevdev_has_event_code(dev, EV_KEY, KEY_A)
        && libevdev_has_event_code(dev, EV_KEY, KEY_ENTER);
}

QStringList eventNodes(const QString &inputDir)
{
    QStringList nodes;
    // Event nodes are character devices, which QDir lists only when QDir::System is given.
    const auto names = QDir(inputDir).entryList({ QStringLiteral("event*") }, QDir::System | QDir::Files);
    for (const QString &name : names)
        nodes.append(inputDir + QLatin1Char('/') + name);
    return nodes;
}

// A keyboard of the system, grabbed, with its virtual twin.
class SystemKeyboard : public EvdevKeyboard
{
public:
    // Also cleans up after a grab() that stopped halfway, hence the checks. The descriptor is
    // closed last: ungrabbing still needs it, and libevdev_free() does not close it.
    ~SystemKeyboard() override
    {
        if (m_dev) {
            libevdev_grab(m_dev, LIBEVDEV_UNGRAB);
            libevdev_free(m_dev);
        }
        if (m_twin)
            libevdev_uinput_destroy(m_twin);
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // Opens, twins and grabs the node; false when it is no keyboard or any step fails.
    bool grab(const QString &node)
    {
        // Non-blocking, so that next() answers -EAGAIN once the waiting events are read instead of
        // stalling the thread.
        m_fd = ::open(node.toLocal8Bit().constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0 || libevdev_new_from_fd(m_fd, &m_dev) != 0 || !isKeyboard(m_dev))
            return false;
        // In managed mode libevdev opens /dev/uinput itself and closes it with the twin, so there
        // is no second descriptor to keep.
        if (libevdev_uinput_create_from_device(m_dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &m_twin) != 0)
            return false;
        return libevdev_grab(m_dev, LIBEVDEV_GRAB) == 0;
    }

    int fd() const override { return m_fd; }
    int next(input_event &event, bool syncing) override
    {
        return libevdev_next_event(
            m_dev, syncing ? LIBEVDEV_READ_FLAG_SYNC : LIBEVDEV_READ_FLAG_NORMAL, &event);
    }
    void pass(const input_event &event) override
    {
        libevdev_uinput_write_event(m_twin, event.type, event.code, event.value);
    }

private:
    int m_fd = -1;
    libevdev *m_dev = nullptr;
    libevdev_uinput *m_twin = nullptr;
};

class SystemKeyboards : public EvdevKeyboards
{
public:
    explicit SystemKeyboards(QString inputDir)
        : m_inputDir(std::move(inputDir))
    { }
    std::vector<std::unique_ptr<EvdevKeyboard>> grabAll() override
    {
        std::vector<std::unique_ptr<EvdevKeyboard>> grabbed;
        for (const QString &node : eventNodes(m_inputDir)) {
            auto keyboard = std::make_unique<SystemKeyboard>();
            // A node that fails is dropped at the end of this round, and its destructor undoes
            // whatever steps grab() had taken.
            if (keyboard->grab(node))
                grabbed.push_back(std::move(keyboard));
        }
        return grabbed;
    }

private:
    QString m_inputDir;
};
} // namespace

EvdevEventRouter::EvdevEventRouter(std::optional<int> fnStandIn)
    : m_translator(fnStandIn)
{ }

bool EvdevEventRouter::route(const input_event &event, const KeyEventSource::Handler &handler)
{
    // Everything but keys goes on untouched, including the SYN_REPORT markers that tell readers of
    // the twin that a group of events is complete.
    if (event.type != EV_KEY)
        return true;
    const int code = event.code;
    bool pass = true;
    // Events the translator gives nothing for never reach the handler; for a repeat among them,
    // what became of the press decides.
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
        // remove() tells whether the press went on and forgets it in the same step. Example: Left
        // Shift (42) was passed on and the handler swallows its release; 42 is in the set, so the
        // release goes on all the same. If the press was swallowed, the answer from above stands.
        if (m_passedDown.remove(code))
            pass = true;
        break;
    default:
        // The handler may still swallow the repeat of a passed key; it only cannot let through the
        // repeat of a swallowed one.
        if (!m_passedDown.contains(code))
            pass = false;
        break;
    }
    return pass;
}

// The order of the fields matters: members are destroyed last to first, so the notifier stops
// watching before the keyboard closes the descriptor.
struct EvdevKeyEventSource::Device
{
    std::unique_ptr<EvdevKeyboard> keyboard;
    std::unique_ptr<QSocketNotifier> notifier;
};

std::unique_ptr<EvdevKeyboards> EvdevKeyboards::system(const QString &inputDir)
{
    return std::make_unique<SystemKeyboards>(inputDir);
}

EvdevKeyEventSource::EvdevKeyEventSource(std::optional<int> fnStandIn, const QString &inputDir)
    : EvdevKeyEventSource(fnStandIn, EvdevKeyboards::system(inputDir))
{ }

EvdevKeyEventSource::EvdevKeyEventSource(
    std::optional<int> fnStandIn, std::unique_ptr<EvdevKeyboards> keyboards)
    : m_keyboards(std::move(keyboards))
    , m_router(fnStandIn)
{ }

EvdevKeyEventSource::~EvdevKeyEventSource()
{
    stop();
}

// Opens the nodes only to look at them and grabs nothing, so a later start() can still fail.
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
    // A second start changes nothing: the keyboards stay grabbed and the first handler stays in
    // use.
    if (!m_devices.isEmpty())
        return true;
    m_handler = std::move(handler);
    for (auto &keyboard : m_keyboards->grabAll()) {
        auto device = std::make_shared<Device>();
        device->keyboard = std::move(keyboard);
        Device *raw = device.get();
        device->notifier = std::make_unique<QSocketNotifier>(raw->keyboard->fd(), QSocketNotifier::Read);
        // The raw pointer stays valid because the notifier belongs to the very device it points
        // to. Capturing the shared pointer instead would make the device keep itself alive, and
        // its keyboard would stay grabbed after stop().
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
    // Destroying the devices is what lets go of the keyboards.
    m_devices.clear();
    m_handler = nullptr;
}

void EvdevKeyEventSource::readDevice(Device *device)
{
    input_event event {};
    int status = device->keyboard->next(event, false);
    // One activation can stand for many events, so this reads on until next() reports neither
    // success nor sync. A sync status is handed back as `syncing`, so the next call continues that
    // sync.
    while (status == LIBEVDEV_READ_STATUS_SUCCESS || status == LIBEVDEV_READ_STATUS_SYNC) {
        if (m_router.route(event, m_handler))
            device->keyboard->pass(event);
        status = device->keyboard->next(event, status == LIBEVDEV_READ_STATUS_SYNC);
    }
    if (status == -ENODEV) {
        logKeys(QStringLiteral("A keyboard went away"));
        // This frees the device, so `device` must not be used below. Once the last keyboard is
        // gone, isRunning() answers false.
        m_devices.removeIf([device](const auto &d) { return d.get() == device; });
    }
}
