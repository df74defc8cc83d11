#include "LinuxDesktopLauncher.h"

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
    auto openFolder = [path] {
        // No file manager answered: open the folder itself (its parent when given a file).
        const QFileInfo info(path);
        return QDesktopServices::openUrl(QUrl::fromLocalFile(info.isDir() ? path : info.absolutePath()));
    };
    // dbus-send splits array items at commas.
    const QString uri = QUrl::fromLocalFile(path)
                            .toString(QUrl::FullyEncoded)
                            .replace(QLatin1Char(','), QStringLiteral("%2C"));
    const QString dbusSend = QStandardPaths::findExecutable(QStringLiteral("dbus-send"));
    if (dbusSend.isEmpty())
        return openFolder();
    // The file manager is asked without waiting for it: a slow or hung one never holds up the
    // caller. Only a definite "nobody offers that service" opens the folder instead; a late
    // answer may still show its window, and two windows would be one too many.
    auto *process = new QProcess;
    process->setProgram(dbusSend);
    process->setArguments({ QStringLiteral("--session"), QStringLiteral("--print-reply"),
        QStringLiteral("--reply-timeout=2000"), QStringLiteral("--dest=org.freedesktop.FileManager1"),
        QStringLiteral("--type=method_call"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1.ShowItems"), QStringLiteral("array:string:") + uri,
        QStringLiteral("string:") });
    QObject::connect(process, &QProcess::finished, process,
        [process, openFolder](int exitCode, QProcess::ExitStatus status) {
            const QByteArray error = process->readAllStandardError();
            process->deleteLater();
            const bool answered = status == QProcess::NormalExit && exitCode == 0;
            const bool mayStillShow = error.contains("NoReply") || error.contains("did not receive a reply")
                || error.contains("Did not receive a reply");
            if (!answered && !mayStillShow)
                openFolder();
        });
    QObject::connect(
        process, &QProcess::errorOccurred, process, [process, openFolder](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart)
                return;
            process->deleteLater();
            openFolder();
        });
    process->start();
    return true;
}

bool LinuxDesktopLauncher::canRevealInFileManager()
{
    // The opener that shows the folder when no file manager answers.
    if (!QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty())
        return true;
    // Else only a file manager asked over the session bus can, and these offer that service.
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-send")).isEmpty())
        return false;
    static const char *const fileManagers[]
        = { "nautilus", "dolphin", "nemo", "caja", "thunar", "pcmanfm", "pcmanfm-qt", "konqueror" };
    for (const char *name : fileManagers) {
        if (!QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty())
            return true;
    }
    return false;
}
