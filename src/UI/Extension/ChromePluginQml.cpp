/*
 * Gives QML a thin layer over the extension manager and the settings store, and keeps just the
 * state the views need between calls: the language flag, which links are offered and which tries
 * failed. Status and paths are read from the manager on demand, while changes come back as its
 * signals and are passed on or folded into the cached flags. Opener lookups answer through a
 * callback, so the offered links may change some time after a call returns. Each cached group has
 * one notify signal, sent only when a value in it really changed.
 */
#include "ChromePluginQml.h"

#include "Core/Palette.h"
#include "Core/SettingsStore.h"
#include "Utils/Log.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHash>
#include <QJSEngine>
#include <QQmlEngine>

namespace {
const Logger logPlugin(u"ChromePlugin");
} // namespace

ChromePluginQml::ChromePluginQml(ChromePluginManager &manager, SettingsStore &settings, QObject *parent)
    : QObject(parent)
    , m_manager(manager)
    , m_settings(settings)
    , m_chinese(settings.appLanguage() == AppLanguage::zh)
{
    connect(&m_manager, &ChromePluginManager::statusChanged, this, &ChromePluginQml::statusChanged);
    connect(&m_settings, &SettingsStore::appLanguageChanged, this, [this] {
        // Only a move into or out of Chinese matters here; a switch between two other languages
        // leaves the flag as it was and sends nothing.
        const bool chinese = m_settings.appLanguage() == AppLanguage::zh;
        if (chinese == m_chinese)
            return;
        m_chinese = chinese;
        Q_EMIT chineseChanged();
    });
    connect(&m_manager, &ChromePluginManager::openFailed, this, [this](ChromePluginManager::Target target) {
        // A failure marks its own link and keeps the other's flag; other targets are ignored.
        if (target == ChromePluginManager::Target::extensionsPage)
            setFailures(true, m_folderFailed);
        else if (target == ChromePluginManager::Target::folder)
            setFailures(m_extensionsPageFailed, true);
    });
    // The offered flags start out true, so both links show until this first, unlogged lookup
    // answers.
    checkOpeners(false);
}

void ChromePluginQml::checkOpeners(bool log)
{
    // Only the latest lookup's answer counts; the links stay as they are until it comes.
    const int lookup = ++m_openersLookup;
    m_manager.findOpeners(this, [this, lookup, log](ChromePluginManager::Openers openers) {
        // If lookup 1 answers after lookup 2 has begun, 1 no longer equals 2 and its answer is
        // dropped, log lines included.
        if (lookup != m_openersLookup)
            return;
        if (log && !openers.extensionsPage)
            logPlugin(
                QStringLiteral("No browser of Chrome's family found (%1) and nothing registered to open "
                               "chrome: addresses: \"Open Extensions\" is not offered")
                    .arg(ChromePluginManager::chromeExecutables().join(QStringLiteral(", "))));
        if (log && !openers.folder)
            logPlugin(QStringLiteral("No file manager found and nothing registered to open a folder: \"Show "
                                     "Folder\" is not offered"));
        if (log && !openers.folderFound)
            logPlugin(QStringLiteral("No extension folder at %1 (its files are looked for in %2): \"Show "
                                     "Folder\" is not offered")
                          .arg(m_manager.extensionDirectory(),
                              m_manager.extensionSources().join(QStringLiteral(", "))));
        // A file manager alone is not enough: with one found but no folder, the link is withheld
        // and folderFound is false.
        const bool folder = openers.folder && openers.folderFound;
        if (openers.extensionsPage == m_extensionsPageOffered && folder == m_folderOffered
            && openers.folderFound == m_folderFound)
            return;
        // All three are stored before the one signal they share, so a handler never reads a mix of
        // old and new.
        m_extensionsPageOffered = openers.extensionsPage;
        m_folderOffered = folder;
        m_folderFound = openers.folderFound;
        Q_EMIT openersChanged();
    });
}

void ChromePluginQml::setFailures(bool extensionsPage, bool folder)
{
    if (extensionsPage == m_extensionsPageFailed && folder == m_folderFailed)
        return;
    m_extensionsPageFailed = extensionsPage;
    m_folderFailed = folder;
    Q_EMIT failuresChanged();
}

ChromePluginQml *ChromePluginQml::create(QQmlEngine *, QJSEngine *)
{
    // One per engine, which owns it: over the manager and settings the application set.
    return new ChromePluginQml(ChromePluginManager::shared(), SettingsStore::shared());
}

int ChromePluginQml::status() const
{
    return int(m_manager.statusKind());
}

bool ChromePluginQml::chinese() const
{
    return m_chinese;
}

QString ChromePluginQml::extensionDirectory() const
{
    return m_manager.extensionDirectory();
}

QVariantMap ChromePluginQml::badge(int status, bool chinese) const
{
    // The number is cast back without a range check, so callers must pass a value that came from
    // status().
    const ChromePluginBadge b = ChromePluginBadge::forStatus(
        ChromePluginStatus::Kind(status), chinese ? AppLanguage::zh : AppLanguage::en);
    return { { QStringLiteral("title"), b.title }, { QStringLiteral("symbol"), b.symbol },
        { QStringLiteral("color"), color(b.color) } };
}

QColor ChromePluginQml::color(const QString &name) const
{
    // The palette, plus the system orange that warnings use.
    if (name == QLatin1String("systemOrange"))
        return QColor(0xFF, 0x9F, 0x0A);
    for (const auto &[paletteName, colour] : Palette::all())
        if (paletteName == name)
            return colour;
    // An unknown name gives white, not an invalid colour.
    return QColor(Qt::white);
}

void ChromePluginQml::prepareAndRefresh()
{
    // Preparing comes first because checkOpeners below asks whether the folder exists.
    m_manager.prepareExtensionDirectoryIfNeeded();
    m_manager.refreshStatus();
    setFailures(false, false);
    checkOpeners(true);
}

bool ChromePluginQml::hasWebStore() const
{
    return !m_manager.webStoreURL().isEmpty();
}

void ChromePluginQml::openWebStore()
{
    m_manager.openChromeWebStorePage();
}

void ChromePluginQml::openExtensionsPage()
{
    // Cleared before the try, so that a failure reported during the call is not wiped afterwards.
    setFailures(false, m_folderFailed);
    m_manager.openChromeExtensionsPage();
}

void ChromePluginQml::showFolder()
{
    setFailures(m_extensionsPageFailed, false);
    m_manager.showExtensionDirectory();
}

void ChromePluginQml::copyText(const QString &text)
{
    if (QClipboard *clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(text);
    }
}
