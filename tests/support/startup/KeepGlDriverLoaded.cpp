// Linked into every test program: Mesa's GL driver (the software one on the test X server) is
// unloaded when the application closes its display, and with it the globals through which it
// still holds what it allocated; LeakSanitizer looks only after that, and would take those
// blocks for leaks. The driver is kept loaded just before the application goes.
#include <QByteArray>
#include <QCoreApplication>
#include <QList>

#include <dlfcn.h>
#include <link.h>

namespace {
int collectGlDriver(dl_phdr_info *info, size_t, void *drivers)
{
    const QByteArray path(info->dlpi_name);
    if (path.contains("/dri/") && path.endsWith("_dri.so"))
        static_cast<QList<QByteArray> *>(drivers)->append(path);
    return 0;
}

void keepGlDriversLoaded()
{
    QList<QByteArray> drivers;
    dl_iterate_phdr(collectGlDriver, &drivers);
    // Taken again, never to be unloaded; the handle is not given back.
    for (const QByteArray &path : std::as_const(drivers))
        dlopen(path.constData(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void keepGlDriversLoadedAtExit()
{
    qAddPostRoutine(keepGlDriversLoaded);
}
} // namespace

Q_COREAPP_STARTUP_FUNCTION(keepGlDriversLoadedAtExit)
