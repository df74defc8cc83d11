#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Opens things on the desktop: programs found on the PATH (started without a shell),
// addresses with the default handler, and folders in the file manager.
class DesktopLauncher
{
public:
    virtual ~DesktopLauncher() = default;

    // The program's path on the PATH, or empty.
    virtual QString findExecutable(const QString &name) = 0;
    // Starts the program detached; false when it could not be started.
    virtual bool startDetached(const QString &program, const QStringList &arguments) = 0;
    // Opens an address with the desktop's default handler.
    virtual bool openUrl(const QString &url) = 0;
    // Shows the item selected in the file manager; opens its folder where no file manager
    // answers that request.
    virtual bool revealInFileManager(const QString &path) = 0;
    // Whether anything installed here can show a folder (a file manager or the desktop's
    // opener); false where revealing could only fail.
    virtual bool canRevealInFileManager() = 0;
};

// Records every call; programs "exist" when listed in `executables`.
class FakeDesktopLauncher : public DesktopLauncher
{
public:
    struct Call
    {
        QString what; // "start", "open", "reveal"
        QString target;
        QStringList arguments;
    };

    QString findExecutable(const QString &name) override;
    bool startDetached(const QString &program, const QStringList &arguments) override;
    bool openUrl(const QString &url) override;
    bool revealInFileManager(const QString &path) override;
    bool canRevealInFileManager() override { return fileManager; }

    QStringList executables; // names found on the PATH, as "/usr/bin/<name>"
    bool fileManager = true; // something can show a folder
    QList<Call> calls;
};
