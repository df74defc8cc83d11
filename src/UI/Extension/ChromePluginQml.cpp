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
        const bool chinese = m_settings.appLanguage() == AppLanguage::zh;
        if (chinese == m_chinese)
            return;
        m_chinese = chinese;
        Q_EMIT chineseChanged();
    });
    checkOpeners(false);
}

void ChromePluginQml::checkOpeners(bool log)
{
    const bool page = m_manager.canOpenChromeExtensionsPage();
    const bool folder = m_manager.canShowExtensionDirectory();
    if (log && !page)
        logPlugin(QStringLiteral("No Chrome found (google-chrome, google-chrome-stable, chromium): \"Open "
                                 "Extensions\" is not offered"));
    if (log && !folder)
        logPlugin(
            QStringLiteral("Neither xdg-open nor a file manager found: \"Show Folder\" is not offered"));
    if (page == m_extensionsPageOffered && folder == m_folderOffered)
        return;
    m_extensionsPageOffered = page;
    m_folderOffered = folder;
    Q_EMIT openersChanged();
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
    return QColor(Qt::white);
}

void ChromePluginQml::prepareAndRefresh()
{
    m_manager.prepareExtensionDirectoryIfNeeded();
    m_manager.refreshStatus();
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
    m_manager.openChromeExtensionsPage();
}

void ChromePluginQml::showFolder()
{
    m_manager.showExtensionDirectory();
}

void ChromePluginQml::copyText(const QString &text)
{
    if (QClipboard *clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(text);
    }
}
