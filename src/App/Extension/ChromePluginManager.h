#pragma once

#include "App/Extension/ChromePluginStatus.h"
#include "Platform/Clock.h"
#include "Services/WebContext/ChromeBridgeModels.h"
#include "Utils/LogRateLimiter.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <functional>

class DesktopLauncher;
class Notifier;

// Keeps the state of the companion browser extension current for the windows, and installs
// the extension's unpacked folder where the user can load it into the browser. Main thread.
class ChromePluginManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(ChromePluginStatus::Kind statusKind READ statusKind NOTIFY statusChanged)
    Q_PROPERTY(QString extensionDirectory READ extensionDirectory CONSTANT)
    Q_PROPERTY(QString expectedVersion READ expectedVersion NOTIFY expectedVersionChanged)

public:
    static constexpr qint64 RefreshIntervalMs = 3000;
    // Clients that come and go, or change their page without pause, would print a status line
    // each time: at most this many per interval, and this many bytes of them (a line carries
    // four of a client's fields), are written, then one line with the count and, when the
    // interval ends, the status as it is then.
    static constexpr int StatusLineBurst = 20;
    static constexpr qint64 StatusLineIntervalMs = 60000;
    static constexpr qint64 StatusLineByteBudget = 16 * 1024;

    struct Environment
    {
        // Where the folder is copied to: ~/.local/share/Dictra/ChromeExtension.
        QString extensionDirectory;
        // Folders to copy from, in order; the first holding a manifest.json is used.
        QStringList sourceCandidates;
        // The extension's store page; empty while there is no store listing.
        QString webStoreURL;
    };
    // The installed program's places, or the checkout's in a development run.
    static Environment defaultEnvironment();

    // The bridge's current clients.
    using ClientSource = std::function<QCoro::Task<QList<ChromeBridgeClientSnapshot>>()>;

    ChromePluginManager(Environment environment, ClientSource clients, Clock &clock, Notifier &notifier,
        DesktopLauncher &launcher, QObject *parent = nullptr);

    // The program's, over the bridge, as the application set it.
    static ChromePluginManager &shared();
    static void setShared(ChromePluginManager *manager);

    ChromePluginStatus status() const { return m_status; }
    ChromePluginStatus::Kind statusKind() const { return m_status.kind; }
    QString extensionDirectory() const { return m_environment.extensionDirectory; }
    QString expectedVersion() const { return m_expectedVersion; }
    QString webStoreURL() const { return m_environment.webStoreURL; }
    // Where the extension's files are looked for, in order.
    QStringList extensionSources() const { return m_environment.sourceCandidates; }
    // The browsers that open Chrome's own pages, by their names on the PATH.
    static QStringList chromeExecutables();

    // Prepares the folder, refreshes, observes the bridge and starts the 3 s loop (the last
    // two only once).
    void start();
    // Ends the loop and the observation; the folder and the status stay.
    void stop();

    // Replaces the copy from the source folder and reads its version; failures are logged.
    Q_INVOKABLE void prepareExtensionDirectoryIfNeeded();
    // Recomputes the status asynchronously; returns at once.
    Q_INVOKABLE void refreshStatus();
    // What the manager opens on the desktop.
    enum class Target {
        extensionsPage,
        webStorePage,
        folder,
    };
    Q_ENUM(Target)

    // Opens the page in Chrome (or a browser of its family), else with the desktop's handler of
    // its address; a failure is logged with its reason and reported by openFailed().
    Q_INVOKABLE void openChromeExtensionsPage();
    Q_INVOKABLE void openChromeWebStorePage();
    // Prepares the folder again, then shows it in the file manager; a failure as above.
    Q_INVOKABLE void showExtensionDirectory();

    // What can open the extensions page (a browser of Chrome's family, or a handler of
    // "chrome:" addresses) and show a folder here, and whether the extension's folder exists.
    struct Openers
    {
        bool extensionsPage = false;
        bool folder = false;
        bool folderFound = false;
    };
    // Looks them up without waiting: `found` hears the answer later, while `context` lives.
    void findOpeners(QObject *context, std::function<void(Openers)> found);

Q_SIGNALS:
    void statusChanged();
    void expectedVersionChanged();
    // An opener started for the target did not open it; the log says why.
    void openFailed(ChromePluginManager::Target target);

private:
    QCoro::Task<> computeStatus();
    void setStatus(const ChromePluginStatus &status);
    void setExpectedVersion(const QString &version);
    std::optional<QString> readExpectedVersion() const;
    QString bundledExtensionSourceURL() const;
    void logStatusDiagnostic(const ChromePluginStatus &status,
        const std::optional<ChromeBridgeClientSnapshot> &client, bool localManifestExists);
    // Written within the status lines' bounds, else kept for the end of the interval.
    void logStatusLine(const QString &line);
    QString chromeProgram() const;
    void openInChrome(const QString &url, Target target);
    void loopTick();

    Environment m_environment;
    ClientSource m_clients;
    Clock &m_clock;
    Notifier &m_notifier;
    DesktopLauncher &m_launcher;

    ChromePluginStatus m_status;
    QString m_expectedVersion;
    bool m_loopRunning = false;
    TimerHandle m_loopTimer;
    QMetaObject::Connection m_observer;
    QString m_lastDiagnosticSignature;
    LogRateLimiter m_statusLines;
    QString m_unloggedStatus; // the last status line left out, written when the interval ends
};
