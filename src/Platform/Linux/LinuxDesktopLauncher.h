#pragma once

#include "Platform/DesktopLauncher.h"

#include <QObject>

// The freedesktop way: QStandardPaths for the PATH, QProcess for programs,
// org.freedesktop.FileManager1.ShowItems (through dbus-send, run without a shell) for revealing
// a folder, and xdg-open for addresses and for folders no file manager answered for. What
// xdg-open can open is asked of xdg-mime, the registry it reads itself. A program started
// here gets none of Dictra's pipes and outlives it.
class LinuxDesktopLauncher : public DesktopLauncher
{
public:
    // A lookup of the desktop's handlers that has not answered by then has found nothing.
    static constexpr int LookupBoundMs = 5000;
    // How long an opener is watched for a failure. xdg-open may run the handler in the
    // foreground for as long as its window stays open, so an opener still running by then has
    // opened its target, and how it ends later is no failure of opening.
    static constexpr int OpenerWatchMs = 15000;

    QString findExecutable(const QString &name) override;
    bool startDetached(const QString &program, const QStringList &arguments) override;
    void openUrl(const QString &url, QObject *context, Failed failed) override;
    void revealInFileManager(const QString &path, QObject *context, Failed failed) override;
    void findHandlers(QObject *context, std::function<void(Handlers)> found) override;

    // The installed desktop file of a desktop file id ("org.gnome.Nautilus.desktop"), looked up
    // in the applications folders of XDG_DATA_HOME and XDG_DATA_DIRS; empty when there is none.
    static QString desktopFile(const QString &id);

private:
    // Runs xdg-open on the target and watches it for a failure.
    void open(const QString &target, QObject *context, Failed failed);

    // Holds the processes still running; ends them with the launcher.
    QObject m_processes;
};
