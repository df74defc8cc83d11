#include "ChromePluginQml.h"

#include "Core/Palette.h"

#include "Core/SettingsStore.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHash>
#include <QJSEngine>
#include <QQmlEngine>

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
