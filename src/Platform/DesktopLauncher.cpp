/*
 * Replaces the real launcher with a recorder that starts nothing: requests land in one list in
 * call order, and lookups answer from preset fields.
 */
#include "DesktopLauncher.h"

QString FakeDesktopLauncher::findExecutable(const QString &name)
{
    return executables.contains(name) ? QStringLiteral("/usr/bin/") + name : QString();
}

bool FakeDesktopLauncher::startDetached(const QString &program, const QStringList &arguments)
{
    calls.append({ QStringLiteral("start"), program, arguments });
    return true;
}

// The failure callback is dropped, so callers hear of no failure.
void FakeDesktopLauncher::openUrl(const QString &url, QObject *, Failed)
{
    calls.append({ QStringLiteral("open"), url, {} });
}

void FakeDesktopLauncher::revealInFileManager(const QString &path, QObject *, Failed)
{
    calls.append({ QStringLiteral("reveal"), path, {} });
}

void FakeDesktopLauncher::findHandlers(QObject *, std::function<void(Handlers)> found)
{
    found(handlers);
}
