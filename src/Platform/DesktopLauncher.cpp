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

bool FakeDesktopLauncher::openUrl(const QString &url)
{
    calls.append({ QStringLiteral("open"), url, {} });
    return true;
}

bool FakeDesktopLauncher::revealInFileManager(const QString &path)
{
    calls.append({ QStringLiteral("reveal"), path, {} });
    return true;
}
