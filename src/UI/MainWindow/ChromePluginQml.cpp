/*
 * Gives QML one object through which to show the Chrome plugin's state and act on it. Status and
 * actions go straight to the manager, whose statusChanged is passed on, so no copy of the status
 * can go stale here. The language flag is the one value cached, to tell a real change from a
 * repeated signal. The rest turns names into colours and glyphs, which badge combines for a given
 * status.
 */
#include "ChromePluginQml.h"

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

// The engines passed in are not used: the first call builds the object over the shared manager and
// settings, and later calls return that same one.
ChromePluginQml *ChromePluginQml::create(QQmlEngine *, QJSEngine *)
{
    static auto *instance = new ChromePluginQml(ChromePluginManager::shared(), SettingsStore::shared());
    // The object has no parent, so without this an engine could claim and delete it, leaving the
    // static pointer dangling for the next call.
    QJSEngine::setObjectOwnership(instance, QJSEngine::CppOwnership);
    return instance;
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

// Status and language are arguments so that a QML binding passing properties for them is evaluated
// again when either changes; values read inside the method would not be tracked. The status must
// be a number that status() can return, as the cast does not check it.
QVariantMap ChromePluginQml::badge(int status, bool chinese) const
{
    const ChromePluginBadge b = ChromePluginBadge::forStatus(
        ChromePluginStatus::Kind(status), chinese ? AppLanguage::zh : AppLanguage::en);
    return { { QStringLiteral("title"), b.title }, { QStringLiteral("symbol"), b.symbol },
        { QStringLiteral("glyph"), glyph(b.symbol) }, { QStringLiteral("color"), color(b.color) } };
}

// The two fromRgbF entries are white at 8% and 5% opacity, so what lies behind them shows through.
// An unknown name gives opaque white.
QColor ChromePluginQml::color(const QString &name) const
{
    static const QHash<QString, QColor> palette = {
        { QStringLiteral("appBackground"), QColor(0x1A, 0x1A, 0x2E) },
        { QStringLiteral("accent"), QColor(0x63, 0x66, 0xF1) },
        { QStringLiteral("accentLight"), QColor(0xA5, 0xB4, 0xFC) },
        { QStringLiteral("textPrimary"), QColor(0xE0, 0xE0, 0xE0) },
        { QStringLiteral("textSecondary"), QColor(0xAA, 0xAA, 0xAA) },
        { QStringLiteral("textHint"), QColor(0x88, 0x88, 0x88) },
        { QStringLiteral("success"), QColor(0x4A, 0xDE, 0x80) },
        { QStringLiteral("borderDefault"), QColor::fromRgbF(1, 1, 1, 0.08f) },
        { QStringLiteral("surfaceLight"), QColor::fromRgbF(1, 1, 1, 0.05f) },
        { QStringLiteral("systemOrange"), QColor(0xFF, 0x9F, 0x0A) },
    };
    return palette.value(name, QColor(Qt::white));
}

// Apple's SF Symbols names are keys here, each answered with a Unicode character that can be drawn
// as text. An unknown symbol gives an empty string, and badge then carries an empty glyph.
QString ChromePluginQml::glyph(const QString &symbol) const
{
    static const QHash<QString, QString> glyphs = {
        { QStringLiteral("checkmark.circle.fill"), QStringLiteral("✔") },
        { QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("⚠") },
        { QStringLiteral("circle.dotted"), QStringLiteral("◌") },
        { QStringLiteral("puzzlepiece.extension.fill"), QStringLiteral("🧩") },
        { QStringLiteral("xmark"), QStringLiteral("✕") },
        { QStringLiteral("bag.fill"), QStringLiteral("🛍") },
        { QStringLiteral("hammer.fill"), QStringLiteral("🔨") },
        { QStringLiteral("arrow.up.right.square"), QStringLiteral("↗") },
        { QStringLiteral("arrow.clockwise"), QStringLiteral("↻") },
        { QStringLiteral("safari"), QStringLiteral("🧭") },
        { QStringLiteral("folder"), QStringLiteral("📁") },
    };
    return glyphs.value(symbol);
}

void ChromePluginQml::prepareAndRefresh()
{
    // The directory comes first, so the refresh runs with it already prepared.
    m_manager.prepareExtensionDirectoryIfNeeded();
    m_manager.refreshStatus();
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
    // Does nothing when there is no clipboard object; otherwise the old contents are dropped
    // before the plain text goes in.
    if (QClipboard *clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(text);
    }
}
