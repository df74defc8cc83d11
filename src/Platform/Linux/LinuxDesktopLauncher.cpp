#include "LinuxDesktopLauncher.h"

#include "Platform/ProcessRunner.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

QString LinuxDesktopLauncher::findExecutable(const QString &name)
{
    return QStandardPaths::findExecutable(name);
}

bool LinuxDesktopLauncher::startDetached(const QString &program, const QStringList &arguments)
{
    return QProcess::startDetached(program, arguments);
}

bool LinuxDesktopLauncher::openUrl(const QString &url)
{
    return QDesktopServices::openUrl(QUrl(url));
}

bool LinuxDesktopLauncher::revealInFileManager(const QString &path)
{
    // dbus-send splits array items at commas.
    const QString uri = QUrl::fromLocalFile(path)
                            .toString(QUrl::FullyEncoded)
                            .replace(QLatin1Char(','), QStringLiteral("%2C"));
    const QString dbusSend = QStandardPaths::findExecutable(QStringLiteral("dbus-send"));
    if (!dbusSend.isEmpty()) {
        SystemProcessRunner runner;
        const auto result = runner.run(dbusSend,
            { QStringLiteral("--session"), QStringLiteral("--print-reply"),
                QStringLiteral("--reply-timeout=2000"), QStringLiteral("--dest=org.freedesktop.FileManager1"),
                QStringLiteral("--type=method_call"), QStringLiteral("/org/freedesktop/FileManager1"),
                QStringLiteral("org.freedesktop.FileManager1.ShowItems"),
                QStringLiteral("array:string:") + uri, QStringLiteral("string:") },
            3000);
        if (result.ok())
            return true;
    }
    // No file manager answered: open the folder itself (its parent when given a file).
    const QFileInfo info(path);
    return QDesktopServices::openUrl(QUrl::fromLocalFile(info.isDir() ? path : info.absolutePath()));
}
