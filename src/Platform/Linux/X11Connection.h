#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

struct xcb_connection_t;

// One connection of our own to the X server for the desktop services (windows, synthetic keys,
// selection owners), apart from Qt's. Every call checks its request and never throws.
class X11Connection
{
public:
    explicit X11Connection(const QString &display = {});
    ~X11Connection();

    bool isValid() const { return m_connection != nullptr; }
    xcb_connection_t *get() const { return m_connection; }
    uint32_t root() const { return m_root; }

    uint32_t atom(const char *name);
    // A CARDINAL or WINDOW property of 32-bit values.
    QList<uint32_t> cardinals(uint32_t window, const char *property, uint32_t type);
    QByteArray stringProperty(uint32_t window, uint32_t property, uint32_t type);
    // The client process that created the window (X-Resource), 0 when unknown.
    qint64 clientPid(uint32_t window);
    // Asks the window manager to bring the window forward and give it the focus, the way a task
    // bar asks: window managers honour that, where an application's own request may be taken
    // for focus stealing.
    void requestActivation(uint32_t window);

    // True when OpenGL on this display could only be emulated on the processor: the server
    // offers no direct rendering (neither DRI2 nor DRI3) and no GL of a vendor's own (NVIDIA's),
    // as Xvfb, Xvnc and remote-desktop servers do, or Mesa was told to draw in software
    // (LIBGL_ALWAYS_SOFTWARE). False when unsure.
    bool openGLIsEmulated();

private:
    xcb_connection_t *m_connection = nullptr;
    uint32_t m_root = 0;
};
