#pragma once

#include "Platform/DesktopLauncher.h"

// The freedesktop way: QStandardPaths for the PATH, QProcess for programs, the default URL
// handler, and org.freedesktop.FileManager1.ShowItems (through dbus-send, run without a shell)
// for revealing a folder.
class LinuxDesktopLauncher : public DesktopLauncher
{
public:
    QString findExecutable(const QString &name) override;
    bool startDetached(const QString &program, const QStringList &arguments) override;
    bool openUrl(const QString &url) override;
    bool revealInFileManager(const QString &path) override;
    bool canRevealInFileManager() override;
};
