/*
 * Keeps a copy of the browser extension in the application data folder and reports whether the
 * extension is connected and at the expected version. Starting it copies the files, then refreshes
 * the status on a timer and on a bridge notification. Each refresh asks the client source for its
 * snapshots, compares the most recently seen extension client with the manifest in the copied
 * folder, logs the outcome within a budget and signals a change. The rest opens browser pages and
 * the folder for the user and reports failures through a signal.
 */
#include "ChromePluginManager.h"

#include "Platform/AppPaths.h"
#include "Platform/DesktopLauncher.h"
#include "Utils/InstanceSlot.h"
#include "Utils/Log.h"
#include "Utils/Notifier.h"
#include "Utils/PeerLog.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <algorithm>

namespace {

const Logger logPlugin(u"ChromePlugin");

const QString ManifestName = QStringLiteral("manifest.json");
constexpr QLatin1String StatusLines("status");
const QString ExtensionsPage = QStringLiteral("chrome://extensions/");
// Chrome and the browsers made from it, which show Chrome's own pages; looked up on the PATH
// in this order.
const QStringList ChromeExecutables = { QStringLiteral("google-chrome"),
    QStringLiteral("google-chrome-stable"), QStringLiteral("chromium"), QStringLiteral("chromium-browser"),
    QStringLiteral("brave-browser"), QStringLiteral("microsoft-edge"), QStringLiteral("vivaldi") };

// Other clients can appear in the same snapshots; only these two names count as the extension when
// the status is worked out.
bool isExtensionClient(const QString &name)
{
    return name == QLatin1String("dictra_chrome") || name == QLatin1String("dictra_chrome_content");
}

// Copies a folder with everything in it; on failure says why in `error`.
bool copyFolder(const QString &source, const QString &target, QString *error)
{
    if (!QDir().mkpath(target)) {
        *error = QStringLiteral("Cannot create folder ") + target;
        return false;
    }
    const QDir from(source);
    // Hidden and system entries are included, since the default filter would leave them out of the
    // copy. Links to folders are not followed.
    QDirIterator it(source, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // The path below the source is kept: with source "/a" and target "/t", "/a/js/x.js" goes
        // to "/t/js/x.js".
        const QString destination = target + QLatin1Char('/') + from.relativeFilePath(path);
        // The iterator yields a folder before its contents, so the folder exists by the time its
        // files are copied. Empty folders are reproduced too.
        if (info.isDir() && !info.isSymLink()) {
            if (!QDir().mkpath(destination)) {
                *error = QStringLiteral("Cannot create folder ") + destination;
                return false;
            }
            continue;
        }
        QFile file(path);
        // QFile::copy does not overwrite, so a file already at the destination makes the whole
        // copy fail. The caller clears the target first for this reason.
        if (!file.copy(destination)) {
            *error = QStringLiteral("Cannot copy ") + path + QStringLiteral(": ") + file.errorString();
            return false;
        }
    }
    return true;
}

} // namespace

ChromePluginManager::Environment ChromePluginManager::defaultEnvironment()
{
    Environment environment;
    // Without an application data folder the extension directory stays empty, which the
    // preparation step later reports as a failure.
    const QString support = AppPaths::applicationSupport();
    if (!support.isEmpty())
        environment.extensionDirectory = support + QStringLiteral("/Dictra/ChromeExtension");
    QStringList resourceDirs { AppPaths::bundleResourceDir() };
    const QString checkout = AppPaths::developmentSourceDir();
    if (!checkout.isEmpty())
        resourceDirs << AppPaths::developmentResourceDir();
    // The order matters, because the first candidate with a manifest wins: the bundled resources
    // come before the development ones, and the checkout's own folders come last.
    for (const QString &resources : std::as_const(resourceDirs)) {
        environment.sourceCandidates << resources + QStringLiteral("/chrome_extension")
                                     << resources + QStringLiteral("/Resources/chrome_extension");
    }
    if (!checkout.isEmpty()) {
        // The checkout the build came from: a checkout of the extension may sit in it.
        environment.sourceCandidates << checkout + QStringLiteral("/dictra_chrome/dist/unpacked")
                                     << checkout + QStringLiteral("/dictra_chrome");
    }
    // No store listing exists yet.
    environment.webStoreURL = QString();
    return environment;
}

ChromePluginManager::ChromePluginManager(Environment environment, ClientSource clients, Clock &clock,
    Notifier &notifier, DesktopLauncher &launcher, QObject *parent)
    : QObject(parent)
    , m_environment(std::move(environment))
    , m_clients(std::move(clients))
    , m_clock(clock)
    , m_notifier(notifier)
    , m_launcher(launcher)
    , m_statusLines(
          { StatusLineBurst, StatusLineBurst, StatusLineBurst, StatusLineIntervalMs, StatusLineByteBudget },
          [this](qint64 delayMs) {
              // The limiter has no timer of its own; the manager's clock tells it when an interval
              // is over.
              m_clock.schedule(delayMs, this, [this] { m_statusLines.intervalEnded(m_clock.monotonicMs()); });
          },
          [this](const QString &summary) {
              // The held line is taken out before it is logged again, because logStatusLine stores
              // it anew if the budget refuses it once more.
              logPlugin(summary);
              // The log does not end on a status that has changed since.
              const QString line = std::exchange(m_unloggedStatus, QString());
              if (!line.isEmpty())
                  logStatusLine(line);
          })
{ }

void ChromePluginManager::setShared(ChromePluginManager *manager)
{
    InstanceSlot<ChromePluginManager>::install(manager);
}

ChromePluginManager &ChromePluginManager::shared()
{
    return InstanceSlot<ChromePluginManager>::current();
}

// Safe to repeat while running: the observer and the loop are each set up only once, though the
// extension folder is copied afresh every time. The copy comes first so that the first refresh
// already finds the new manifest.
void ChromePluginManager::start()
{
    prepareExtensionDirectoryIfNeeded();
    refreshStatus();
    if (!m_observer) {
        m_observer = connect(&m_notifier, &Notifier::posted, this, [this](const QString &name) {
            if (name == Notifications::ChromeBridgeClientStatusChanged)
                refreshStatus();
        });
    }
    if (!m_loopRunning) {
        m_loopRunning = true;
        loopTick();
    }
}

// Ends the timer and the notifications but not a refresh already waiting for its snapshots; that
// one still sets the status when it resumes.
void ChromePluginManager::stop()
{
    m_loopRunning = false;
    m_loopTimer.cancel();
    if (m_observer) {
        disconnect(m_observer);
        m_observer = {};
    }
}

void ChromePluginManager::loopTick()
{
    if (!m_loopRunning)
        return;
    refreshStatus();
    // Each tick schedules the next one, so clearing the running flag or cancelling this timer ends
    // the chain.
    m_loopTimer = m_clock.schedule(RefreshIntervalMs, this, [this] { loopTick(); });
}

QString ChromePluginManager::bundledExtensionSourceURL() const
{
    for (const QString &candidate : m_environment.sourceCandidates) {
        // A folder without a manifest is passed over, so an existing but incomplete candidate does
        // not hide a later one.
        if (QFileInfo(candidate + QLatin1Char('/') + ManifestName).isFile())
            return candidate;
    }
    return {};
}

// Replaces the whole target folder whenever a source is found, so files changed or added there by
// hand are lost. Without a source it returns before touching anything, and an earlier copy stays
// in use. A failure is only logged, and the expected version then keeps its old value.
void ChromePluginManager::prepareExtensionDirectoryIfNeeded()
{
    const QString source = bundledExtensionSourceURL();
    if (source.isEmpty())
        return;
    const QString target = m_environment.extensionDirectory;
    auto fail = [](const QString &why) {
        logPlugin(QStringLiteral("Failed to prepare extension directory: ") + why);
    };
    if (target.isEmpty()) {
        fail(QStringLiteral("no application data folder"));
        return;
    }
    const QString parent = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(parent)) {
        fail(QStringLiteral("Cannot create folder ") + parent);
        return;
    }
    const QFileInfo existing(target);
    // exists() follows links and is false for a dangling one, so the link test is needed to clear
    // that case as well.
    if (existing.exists() || existing.isSymLink()) {
        // A link is removed as a file, which leaves the folder it points to untouched; only a real
        // folder is emptied recursively.
        const bool removed = existing.isDir() && !existing.isSymLink() ? QDir(target).removeRecursively()
                                                                       : QFile::remove(target);
        if (!removed) {
            fail(QStringLiteral("Cannot remove ") + target);
            return;
        }
    }
    QString error;
    if (!copyFolder(source, target, &error)) {
        // Leave no half copy behind.
        QDir(target).removeRecursively();
        fail(error);
        return;
    }
    // The old copy is gone, so an unreadable version becomes empty here instead of keeping the
    // previous one.
    setExpectedVersion(readExpectedVersion().value_or(QString()));
}

// Nothing is returned when the manifest cannot be opened, is not a JSON object or has no string
// version, so each caller picks its own fallback.
std::optional<QString> ChromePluginManager::readExpectedVersion() const
{
    QFile file(m_environment.extensionDirectory + QLatin1Char('/') + ManifestName);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject())
        return std::nullopt;
    const QJsonValue version = document.object().value(QStringLiteral("version"));
    if (!version.isString())
        return std::nullopt;
    return version.toString();
}

// The task is dropped on purpose: a QCoro task starts at once and runs on without its handle. The
// status may therefore still be the old one when this returns.
void ChromePluginManager::refreshStatus()
{
    computeStatus();
}

QCoro::Task<> ChromePluginManager::computeStatus()
{
    // The manager can be destroyed while the coroutine waits for the snapshots, so no member may
    // be used after the wait until this pointer has been checked.
    QPointer<ChromePluginManager> self(this);
    QList<ChromeBridgeClientSnapshot> snapshots = co_await m_clients();
    if (!self)
        co_return;

    QList<ChromeBridgeClientSnapshot> clients;
    for (const auto &client : std::as_const(snapshots)) {
        if (isExtensionClient(client.name))
            clients.append(client);
    }
    // Newest first, and the stable sort keeps the given order for ties: with last-seen values 5, 9
    // and 9, the first of the two nines is chosen.
    std::stable_sort(clients.begin(), clients.end(),
        [](const auto &a, const auto &b) { return a.lastSeenAt > b.lastSeenAt; });
    std::optional<ChromeBridgeClientSnapshot> client;
    if (!clients.isEmpty())
        client = clients.first();

    const bool localManifestExists
        = QFileInfo(m_environment.extensionDirectory + QLatin1Char('/') + ManifestName).isFile();
    // Unlike after a fresh copy, a manifest that cannot be read now leaves the known version
    // standing.
    if (localManifestExists)
        setExpectedVersion(readExpectedVersion().value_or(m_expectedVersion));

    ChromePluginStatus status;
    // A mismatch needs a local manifest and both versions. A client at "1.2" with "1.3" expected
    // is a mismatch, while a client that reports no version counts as connected.
    if (client) {
        if (localManifestExists && !m_expectedVersion.isEmpty() && !client->version.isEmpty()
            && client->version != m_expectedVersion)
            status = ChromePluginStatus::makeVersionMismatch(client->version, m_expectedVersion);
        else
            status = ChromePluginStatus::makeConnected(client->version);
    } else if (localManifestExists || !bundledExtensionSourceURL().isEmpty()) {
        // Files to install exist, either already copied or still at their source, so only the
        // connection is lacking.
        status = ChromePluginStatus::make(ChromePluginStatus::notConnected);
    } else {
        status = ChromePluginStatus::make(ChromePluginStatus::directoryMissing);
    }
    logStatusDiagnostic(status, client, localManifestExists);
    setStatus(status);
}

void ChromePluginManager::logStatusDiagnostic(const ChromePluginStatus &status,
    const std::optional<ChromeBridgeClientSnapshot> &client, bool localManifestExists)
{
    // The client's texts are the extension's (or any local peer's): cut and spelled out. The
    // signature is made of what the line shows, so a change past the cut prints nothing new.
    const QString clientText = client
        ? Log::peerField(client->name) + QStringLiteral(":v") + Log::peerField(client->version)
            + QLatin1Char(':') + Log::peerField(client->site) + QLatin1Char(':') + Log::peerField(client->url)
        : QStringLiteral("none");
    const QString statusText = status.logText();
    const QString manifestText = localManifestExists ? QStringLiteral("true") : QStringLiteral("false");
    const QString signature = statusText + QStringLiteral("|client=") + clientText
        + QStringLiteral("|expected=") + m_expectedVersion + QStringLiteral("|localManifest=") + manifestText;
    // Refreshes repeat on a timer, so an unchanged outcome is logged once. The signature is stored
    // even if the budget then refuses the line, which is why the refused line is kept separately.
    if (signature == m_lastDiagnosticSignature)
        return;
    m_lastDiagnosticSignature = signature;
    const QString line = QStringLiteral("status=") + statusText + QStringLiteral(", client=") + clientText
        + QStringLiteral(", expectedVersion=") + m_expectedVersion + QStringLiteral(", localManifest=")
        + manifestText;
    logStatusLine(line);
}

void ChromePluginManager::logStatusLine(const QString &line)
{
    const qint64 nowMs = m_clock.monotonicMs();
    // The line's size is checked against the byte budget only after the line itself was admitted.
    if (m_statusLines.admit(StatusLines, {}, nowMs)
        && m_statusLines.admitBytes(StatusLines, Log::lineBytes(logPlugin.tag(), line), nowMs)) {
        m_unloggedStatus.clear();
        logPlugin(line);
    } else {
        // Only the latest refused line is kept, and it replaces any earlier one; it gets another
        // try when the limiter reports its summary.
        m_unloggedStatus = line;
    }
}

void ChromePluginManager::setStatus(const ChromePluginStatus &status)
{
    if (status == m_status)
        return;
    // Stored before the signal, so a slot that reads the status already sees the new value.
    m_status = status;
    Q_EMIT statusChanged();
}

void ChromePluginManager::setExpectedVersion(const QString &version)
{
    if (version == m_expectedVersion)
        return;
    m_expectedVersion = version;
    Q_EMIT expectedVersionChanged();
}

QString ChromePluginManager::chromeProgram() const
{
    // The first browser found wins, whether or not it is the desktop's default.
    for (const QString &name : ChromeExecutables) {
        const QString program = m_launcher.findExecutable(name);
        if (!program.isEmpty())
            return program;
    }
    return {};
}

void ChromePluginManager::openInChrome(const QString &url, Target target)
{
    // Captures its values by copy, because the launcher may call it after this function has
    // returned.
    const auto failed = [this, url, target](const QString &reason) {
        logPlugin(QStringLiteral("Could not open %1: %2").arg(url, reason));
        Q_EMIT openFailed(target);
    };
    const QString program = chromeProgram();
    if (program.isEmpty()) {
        // With no known browser on the PATH the desktop's opener gets the address. A browser that
        // was found but did not start is reported as a failure without this second way.
        m_launcher.openUrl(url, this, failed);
        return;
    }
    if (!m_launcher.startDetached(program, { url }))
        failed(QStringLiteral("%1 could not be started").arg(program));
}

void ChromePluginManager::openChromeExtensionsPage()
{
    openInChrome(ExtensionsPage, Target::extensionsPage);
}

void ChromePluginManager::openChromeWebStorePage()
{
    // There is no store listing while the address is unset.
    if (m_environment.webStoreURL.isEmpty())
        return;
    openInChrome(m_environment.webStoreURL, Target::webStorePage);
}

QStringList ChromePluginManager::chromeExecutables()
{
    return ChromeExecutables;
}

void ChromePluginManager::findOpeners(QObject *context, std::function<void(Openers)> found)
{
    // Only a browser of Chrome's family shows "chrome://extensions/", and the desktop's opener
    // picks a program by the address's scheme, not by what a web browser could show.
    const bool chrome = !chromeProgram().isEmpty();
    // The callback captures no manager, only the browser result taken before the query and a copy
    // of the folder path. Whether the folder exists is checked when the answer arrives.
    m_launcher.findHandlers(context,
        [chrome, folder = m_environment.extensionDirectory, found = std::move(found)](
            DesktopLauncher::Handlers handlers) {
            // The folder exists once the extension's files were found and copied.
            found({ chrome || handlers.chromePages, handlers.folders, QFileInfo(folder).isDir() });
        });
}

void ChromePluginManager::showExtensionDirectory()
{
    // The folder is rebuilt before it is shown, so the user gets the current files. The file
    // manager is asked even if that failed, and its own failure goes out as a signal.
    prepareExtensionDirectoryIfNeeded();
    const QString folder = m_environment.extensionDirectory;
    m_launcher.revealInFileManager(folder, this, [this, folder](const QString &reason) {
        logPlugin(QStringLiteral("Could not show the folder %1: %2").arg(folder, reason));
        Q_EMIT openFailed(Target::folder);
    });
}
