#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class QObject;

// Opens things on the desktop: programs found on the PATH (started without a shell),
// addresses with the default handler, and folders in the file manager.
class DesktopLauncher
{
public:
    // Why an opener that was started did not open its target, in a few words for the log.
    using Failed = std::function<void(const QString &reason)>;
    // What the desktop has something registered to open.
    struct Handlers
    {
        bool folders = false; // a file manager, or a handler of folders for the desktop's opener
        bool chromePages = false; // a handler of "chrome:" addresses (the browser's own pages)
    };

    virtual ~DesktopLauncher() = default;

    // The program's path on the PATH, or empty.
    virtual QString findExecutable(const QString &name) = 0;
    // Starts the program detached, with none of this program's pipes; false when it could not
    // be started.
    virtual bool startDetached(const QString &program, const QStringList &arguments) = 0;
    // Opens an address with the desktop's default handler. A failure is handed to `failed`
    // later, on this thread, while `context` lives.
    virtual void openUrl(const QString &url, QObject *context, Failed failed) = 0;
    // Shows the item selected in the file manager; opens its folder where no file manager
    // answers that request. A failure is handed to `failed` as above.
    virtual void revealInFileManager(const QString &path, QObject *context, Failed failed) = 0;
    // Looks up what the desktop has registered to open, without waiting for it: `found` hears
    // the answer later, on this thread, while `context` lives. A desktop that does not answer
    // within a few seconds has nothing registered.
    virtual void findHandlers(QObject *context, std::function<void(Handlers)> found) = 0;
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
    void openUrl(const QString &url, QObject *context, Failed failed) override;
    void revealInFileManager(const QString &path, QObject *context, Failed failed) override;
    // Answers at once with `handlers`.
    void findHandlers(QObject *context, std::function<void(Handlers)> found) override;

    QStringList executables; // names found on the PATH, as "/usr/bin/<name>"
    Handlers handlers { true, false }; // something shows a folder; nothing opens "chrome:" addresses
    QList<Call> calls;
};
