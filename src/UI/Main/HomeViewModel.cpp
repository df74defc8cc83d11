/*
 * Turns signals from the application's shared state into what the home view shows, and the view's
 * clicks into calls on that state. Tab, language, account and the network-error flag are read
 * through at each call, so their signals are passed straight on. The status card, the keep-alive
 * value and the offer of network settings are kept as copies, to tell a real change from a
 * repeated signal. The popover, tutorial, guide and clean-up flags live here alone. The history
 * clean-up goes in order: measure, ask, clear, show the result.
 */
#include "HomeViewModel.h"

#include "App/Account/AuthState.h"
#include "App/Account/QuotaState.h"
#include "App/Dictation/AppState.h"
#include "App/Extension/ChromePluginManager.h"
#include "Core/L.h"
#include "Core/SettingsStore.h"
#include "Platform/KeyCodes.h"
#include "Platform/UserDefaults.h"
#include "Services/WeChat/ReplySessionStore.h"
#include "Utils/Log.h"

#include <QPointer>
#include <QVariantMap>

namespace {
const Logger logHome(u"HomeView");
} // namespace

// Members are initialised in the order of their declaration, so m_collaborators must stay declared
// before m_lastBluetoothKeepAlive, which reads through it; the parameter has been moved from by
// then.
HomeViewModel::HomeViewModel(Collaborators collaborators, QObject *parent)
    : QObject(parent)
    , m_collaborators(std::move(collaborators))
    , m_lastBluetoothKeepAlive(m_collaborators.settings.bluetoothKeepAlive())
{
    // Starts from the present status, so a dictation already running or failed has its card
    // without waiting for a signal.
    const AppStatus status = m_collaborators.appState.status();
    m_statusCard = statusCardFor(status);
    m_statusMessage = m_statusCard == StatusCard::error ? status.message() : QString();

    AppState *app = &m_collaborators.appState;
    connect(app, &AppState::selectedTabChanged, this, &HomeViewModel::selectedTabChanged);
    // The offer is looked up before the banner's signal goes out, so a view reacting to that
    // signal already reads the right networkSettingsOffered.
    connect(app, &AppState::showNetworkErrorChanged, this, [this] {
        checkNetworkSettings();
        Q_EMIT showNetworkErrorChanged();
    });
    // A banner that is already up sends no change signal, so it is looked at once here.
    checkNetworkSettings();
    connect(app, &AppState::statusChanged, this, &HomeViewModel::onStatusChanged);
    // The clean-up texts are translated whenever they are read, so a new language makes them stale
    // as well.
    connect(&m_collaborators.settings, &SettingsStore::appLanguageChanged, this, [this] {
        Q_EMIT languageChanged();
        Q_EMIT historyCacheTextsChanged();
    });
    // This signal does not say which setting changed; comparing with the kept value filters out
    // the others.
    connect(&m_collaborators.settings, &SettingsStore::settingsChanged, this, [this] {
        const bool now = m_collaborators.settings.bluetoothKeepAlive();
        if (now == m_lastBluetoothKeepAlive)
            return;
        m_lastBluetoothKeepAlive = now;
        Q_EMIT bluetoothKeepAliveChanged();
    });
    connect(&m_collaborators.auth, &AuthState::userChanged, this, &HomeViewModel::accountChanged);
    if (m_collaborators.chromePlugin)
        connect(m_collaborators.chromePlugin, &ChromePluginManager::statusChanged, this,
            &HomeViewModel::chromePluginStatusChanged);
}

// --- window level ---------------------------------------------------------------------------

MainTab HomeViewModel::selectedTab() const
{
    return m_collaborators.appState.selectedTab();
}

void HomeViewModel::setSelectedTab(MainTab tab)
{
    m_collaborators.appState.setSelectedTab(tab);
}

QString HomeViewModel::language() const
{
    return AppLanguages::rawValue(m_collaborators.settings.appLanguage());
}

QString HomeViewModel::languageName() const
{
    return AppLanguages::displayName(m_collaborators.settings.appLanguage());
}

void HomeViewModel::selectLanguage(const QString &code)
{
    // A code that matches no language leaves the setting as it was.
    if (const auto language = AppLanguages::fromRawValue(code))
        m_collaborators.settings.setAppLanguage(*language);
}

bool HomeViewModel::tutorialCompleted() const
{
    return m_collaborators.defaults.value(TutorialCompletedKey).toBool(false);
}

void HomeViewModel::appeared()
{
    if (tutorialCompleted() || m_showTutorial)
        return;
    // The delayed step looks only at the flag again, not at whether the tutorial shows.
    QPointer<HomeViewModel> self(this);
    // The guarded pointer turns null when the model is destroyed, so a step that comes due after
    // the view has gone does nothing.
    m_tutorialTimer = m_collaborators.clock.schedule(TutorialDelayMs, this, [self] {
        if (self && !self->tutorialCompleted())
            self->setShowTutorial(true);
    });
}

// --- status card and banner -----------------------------------------------------------------

HomeViewModel::StatusCard HomeViewModel::statusCardFor(const AppStatus &status)
{
    switch (status.kind()) {
    case AppStatus::Kind::processing:
        return StatusCard::processing;
    case AppStatus::Kind::error:
        return StatusCard::error;
    default:
        return StatusCard::none;
    }
}

void HomeViewModel::onStatusChanged()
{
    // The text counts only for an error. One error followed by another with a different text
    // signals again, while a move between two statuses without a card compares as none with an
    // empty text and stays silent.
    const AppStatus status = m_collaborators.appState.status();
    const StatusCard card = statusCardFor(status);
    const QString message = card == StatusCard::error ? status.message() : QString();
    if (card == m_statusCard && message == m_statusMessage)
        return;
    m_statusCard = card;
    m_statusMessage = message;
    Q_EMIT statusCardChanged();
}

HomeViewModel::StatusCard HomeViewModel::statusCard() const
{
    return m_statusCard;
}

QString HomeViewModel::statusCardMessage() const
{
    return m_statusMessage;
}

bool HomeViewModel::showNetworkError() const
{
    return m_collaborators.appState.showNetworkError();
}

void HomeViewModel::dismissNetworkBanner()
{
    if (m_collaborators.appState.showNetworkError())
        m_collaborators.appState.setShowNetworkError(false);
}

void HomeViewModel::openNetworkSettings()
{
    if (m_collaborators.openNetworkSettings)
        m_collaborators.openNetworkSettings();
}

void HomeViewModel::checkNetworkSettings()
{
    // The lookup runs only while the banner is up; when it is hidden, the last answer stays.
    if (!showNetworkError())
        return;
    const bool offered = !m_collaborators.canOpenNetworkSettings || m_collaborators.canOpenNetworkSettings();
    if (!offered)
        logHome(QStringLiteral("No network settings tool on this desktop (neither GNOME's nor KDE's settings "
                               "nor nm-connection-editor): the banner offers no \"Open System Settings\""));
    if (offered == m_networkSettingsOffered)
        return;
    m_networkSettingsOffered = offered;
    Q_EMIT networkSettingsOfferedChanged();
}

// --- shortcut rows --------------------------------------------------------------------------

void HomeViewModel::toggleShortcut(int feature)
{
    // The number comes from QML unchecked. The upper bound takes instructionReply as the highest
    // value of the enum, so a feature with a higher value would be ignored here until the bound is
    // moved.
    if (feature < 0 || feature > int(ShortcutFeature::instructionReply))
        return;
    const auto tapped = ShortcutFeature(feature);
    // An empty optional equals no feature, so a tap with nothing open always opens a row. QML then
    // reads the feature's number, or -1 once a second tap has closed it.
    if (m_expandedShortcut == tapped)
        m_expandedShortcut.reset();
    else
        m_expandedShortcut = tapped;
    Q_EMIT expandedShortcutChanged();
}

QVariantList HomeViewModel::shortcutRows() const
{
    struct Row
    {
        ShortcutFeature feature;
        const char16_t *icon;
        const char16_t *label;
        QStringList keys;
    };
    // The key the user presses: fn, or the stand-in key set for a keyboard that hides fn.
    const QString fn = KeyCodes::fnKeyCaption(m_collaborators.defaults);
    // Each row carries its own feature value because its position cannot stand for it:
    // instructionReply is third here, yet toggleShortcut takes it as the highest value. The labels
    // are translation keys, looked up below.
    const Row rows[] = {
        { ShortcutFeature::transcribe, u"mic.fill", u"voiceToText", { fn } },
        { ShortcutFeature::autoReply, u"arrowshape.turn.up.left", u"autoReply", { fn, QStringLiteral("R") } },
        { ShortcutFeature::instructionReply, u"text.bubble", u"instructionReply",
            { fn, QStringLiteral("I") } },
        { ShortcutFeature::translate, u"globe", u"translate", { fn, QStringLiteral("⇧ / T") } },
        { ShortcutFeature::qa, u"questionmark.circle", u"qa", { fn, QStringLiteral("Q") } },
    };
    const AppLanguage language = m_collaborators.settings.appLanguage();
    QVariantList list;
    for (const Row &row : rows)
        list.append(QVariantMap {
            { QStringLiteral("feature"), int(row.feature) },
            { QStringLiteral("icon"), QString::fromUtf16(row.icon) },
            { QStringLiteral("label"), L::text(QString::fromUtf16(row.label), language) },
            { QStringLiteral("keys"), row.keys },
        });
    return list;
}

// --- account --------------------------------------------------------------------------------

HomeViewModel::Identity HomeViewModel::identity(const std::optional<AuthUser> &user)
{
    // Signed out shows a question mark and an empty name, which means no header.
    if (!user)
        return { QStringLiteral("?"), false, {} };
    if (user->email) {
        // An address that is present but empty also gives the question mark. Otherwise the first
        // character is used, in upper case; one outside the basic plane takes two QChars, and
        // taking just one would leave half a character.
        const QString &email = *user->email;
        const QString initial = email.isEmpty() ? QStringLiteral("?")
                                                : email.left(email.at(0).isHighSurrogate() ? 2 : 1).toUpper();
        return { initial, false, email };
    }
    // Without an e-mail address the symbol replaces the initial, and the user's id serves as the
    // name.
    return { {}, true, user->id };
}

QString HomeViewModel::avatarText() const
{
    return identity(m_collaborators.auth.user()).avatarText;
}

bool HomeViewModel::avatarIsSymbol() const
{
    return identity(m_collaborators.auth.user()).avatarIsSymbol;
}

QString HomeViewModel::accountName() const
{
    return identity(m_collaborators.auth.user()).accountName;
}

bool HomeViewModel::bluetoothKeepAlive() const
{
    return m_collaborators.settings.bluetoothKeepAlive();
}

void HomeViewModel::setBluetoothKeepAlive(bool on)
{
    // The change signal is not sent here: it comes from the settingsChanged handler in the
    // constructor, which also covers changes made elsewhere. The callback runs even when the value
    // is the same as before.
    m_collaborators.settings.setBluetoothKeepAlive(on);
    if (m_collaborators.keepMicrophoneWarm)
        m_collaborators.keepMicrophoneWarm(on);
}

int HomeViewModel::chromePluginStatus() const
{
    return m_collaborators.chromePlugin ? int(m_collaborators.chromePlugin->statusKind())
                                        : int(ChromePluginStatus::unknown);
}

void HomeViewModel::popoverOpened()
{
    m_collaborators.quota.startRefresh();
}

void HomeViewModel::chooseTutorial()
{
    // Unlike appeared(), this opens the tutorial even when it has been completed.
    setShowUserPopover(false);
    setShowTutorial(true);
}

void HomeViewModel::chooseChromePluginGuide()
{
    setShowUserPopover(false);
    setShowChromePluginGuide(true);
}

void HomeViewModel::chooseClearHistoryCache()
{
    // The size is taken before the confirmation opens, so its message names the amount held at
    // this moment.
    const qint64 bytes = m_collaborators.replySessions.historyCacheInfo().bytes;
    if (bytes != m_historyCacheBytes) {
        m_historyCacheBytes = bytes;
        Q_EMIT historyCacheTextsChanged();
    }
    setShowUserPopover(false);
    setShowHistoryCacheConfirm(true);
}

void HomeViewModel::signOut()
{
    setShowUserPopover(false);
    // After the click handler has returned: the window's content is replaced by the sign-in
    // view, this model included.
    QPointer<AuthState> auth(&m_collaborators.auth);
    // The session object is the receiver, not this model: Qt drops a queued call whose receiver is
    // destroyed, and sign-out must still happen after the model has gone.
    QMetaObject::invokeMethod(
        &m_collaborators.auth,
        [auth] {
            if (auth)
                auth->clearSession();
        },
        Qt::QueuedConnection);
}

void HomeViewModel::setShowUserPopover(bool value)
{
    // Like the other setters of this kind, it signals only on a change, which also stops a value
    // written back by a QML binding from going round in a loop.
    if (m_showUserPopover == value)
        return;
    m_showUserPopover = value;
    Q_EMIT showUserPopoverChanged();
}

void HomeViewModel::setShowTutorial(bool value)
{
    if (m_showTutorial == value)
        return;
    m_showTutorial = value;
    Q_EMIT showTutorialChanged();
}

void HomeViewModel::setShowChromePluginGuide(bool value)
{
    if (m_showChromePluginGuide == value)
        return;
    m_showChromePluginGuide = value;
    Q_EMIT showChromePluginGuideChanged();
}

// --- history cache clean-up -----------------------------------------------------------------

void HomeViewModel::setShowHistoryCacheConfirm(bool value)
{
    if (m_showHistoryCacheConfirm == value)
        return;
    m_showHistoryCacheConfirm = value;
    Q_EMIT showHistoryCacheConfirmChanged();
}

void HomeViewModel::setShowHistoryCacheResult(bool value)
{
    if (m_showHistoryCacheResult == value)
        return;
    m_showHistoryCacheResult = value;
    Q_EMIT showHistoryCacheResultChanged();
}

void HomeViewModel::confirmClearHistoryCache()
{
    setShowHistoryCacheConfirm(false);
    // Clearing finishes before the result is shown, and the texts are signalled in between, so the
    // result opens with the right title. The flag starts as true, so a first success needs no
    // signal.
    const bool succeeded = m_collaborators.replySessions.clearHistoryCache();
    if (succeeded != m_historyCacheCleanSucceeded) {
        m_historyCacheCleanSucceeded = succeeded;
        Q_EMIT historyCacheTextsChanged();
    }
    setShowHistoryCacheResult(true);
}

QString HomeViewModel::historyCacheConfirmMessage() const
{
    const AppLanguage language = m_collaborators.settings.appLanguage();
    return L::format(L::text(u"historyCacheConfirmMessage", language),
        QStringList { formatByteCount(m_historyCacheBytes, language) });
}

QString HomeViewModel::historyCacheResultTitle() const
{
    return L::text(m_historyCacheCleanSucceeded ? u"historyCacheCleared" : u"historyCachePartlyCleared",
        m_collaborators.settings.appLanguage());
}

QString HomeViewModel::formatByteCount(qint64 bytes, AppLanguage language)
{
    // Small counts use a translated phrase; from 1000 up, the unit names below are the same in
    // every language.
    if (bytes < 1000)
        return L::format(L::text(u"byteCount", language), QStringList { QString::number(bytes) });
    static const char *units[] = { "kB", "MB", "GB", "TB", "PB" };
    double value = double(bytes);
    int unit = -1;
    // 1234567 is divided twice, giving 1.234567 and unit 1, so it reads "1.2 MB". At least one
    // division happens here, so unit is never -1 afterwards, and the limit of 4 keeps it inside
    // the table: larger values stay in PB.
    while (value >= 1000 && unit < 4) {
        value /= 1000;
        ++unit;
    }
    // Whole kilobytes; one decimal for megabytes, two above (as file sizes are usually shown).
    const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    QString number = QString::number(value, 'f', decimals);
    // Zeros are cut only after a decimal point: "2.50" becomes "2.5" and "3.00" becomes "3".
    // Without this condition, 20 kB would turn into "2 kB".
    if (decimals > 0) {
        while (number.endsWith(QLatin1Char('0')))
            number.chop(1);
        if (number.endsWith(QLatin1Char('.')))
            number.chop(1);
    }
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}
