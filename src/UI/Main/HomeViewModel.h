#pragma once

#include "App/Dictation/AppStatus.h"
#include "Core/SettingsTypes.h"
#include "Platform/Clock.h"
#include "Services/AuthModels.h"
#include "ShortcutSettingsModel.h"

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

class AppState;
class AuthState;
class ChromePluginManager;
class QuotaState;
class ReplySessionStore;
class SettingsStore;
class UserDefaults;

// The main window's content while signed in: tabs, language, the status card, the network
// banner, the account button and popover, the open shortcut row, the tutorial overlay, the
// extension guide and the history-cache clean-up. One per view; every field starts from its
// initial value when the view is created, and the view reacts only to changes made while it
// exists.
class HomeViewModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The home view gets its model from MainWindowModels")

    Q_PROPERTY(AppEnums::MainTab selectedTab READ selectedTab WRITE setSelectedTab NOTIFY selectedTabChanged)
    Q_PROPERTY(QString languageName READ languageName NOTIFY languageChanged)
    Q_PROPERTY(QString language READ language NOTIFY languageChanged)
    Q_PROPERTY(bool showNetworkError READ showNetworkError NOTIFY showNetworkErrorChanged)
    // Whether the banner offers to open the network settings: only where something can.
    Q_PROPERTY(bool networkSettingsOffered READ networkSettingsOffered NOTIFY networkSettingsOfferedChanged)
    Q_PROPERTY(StatusCard statusCard READ statusCard NOTIFY statusCardChanged)
    Q_PROPERTY(bool showsProcessingCard READ showsProcessingCard NOTIFY statusCardChanged)
    Q_PROPERTY(bool showsErrorCard READ showsErrorCard NOTIFY statusCardChanged)
    Q_PROPERTY(bool autoChatSelected READ autoChatSelected NOTIFY selectedTabChanged)
    Q_PROPERTY(QString statusCardMessage READ statusCardMessage NOTIFY statusCardChanged)

    Q_PROPERTY(int expandedShortcut READ expandedShortcutValue NOTIFY expandedShortcutChanged)
    Q_PROPERTY(QVariantList shortcutRows READ shortcutRows NOTIFY languageChanged)

    Q_PROPERTY(QString avatarText READ avatarText NOTIFY accountChanged)
    Q_PROPERTY(bool avatarIsSymbol READ avatarIsSymbol NOTIFY accountChanged)
    Q_PROPERTY(QString accountName READ accountName NOTIFY accountChanged)
    Q_PROPERTY(bool bluetoothKeepAlive READ bluetoothKeepAlive NOTIFY bluetoothKeepAliveChanged)
    Q_PROPERTY(int chromePluginStatus READ chromePluginStatus NOTIFY chromePluginStatusChanged)

    Q_PROPERTY(
        bool showUserPopover READ showUserPopover WRITE setShowUserPopover NOTIFY showUserPopoverChanged)
    Q_PROPERTY(bool showTutorial READ showTutorial WRITE setShowTutorial NOTIFY showTutorialChanged)
    Q_PROPERTY(bool showChromePluginGuide READ showChromePluginGuide WRITE setShowChromePluginGuide NOTIFY
            showChromePluginGuideChanged)
    Q_PROPERTY(bool showHistoryCacheConfirm READ showHistoryCacheConfirm WRITE setShowHistoryCacheConfirm
            NOTIFY showHistoryCacheConfirmChanged)
    Q_PROPERTY(bool showHistoryCacheResult READ showHistoryCacheResult WRITE setShowHistoryCacheResult NOTIFY
            showHistoryCacheResultChanged)
    Q_PROPERTY(
        QString historyCacheConfirmMessage READ historyCacheConfirmMessage NOTIFY historyCacheTextsChanged)
    Q_PROPERTY(QString historyCacheResultTitle READ historyCacheResultTitle NOTIFY historyCacheTextsChanged)

public:
    // The card the home page shows for the dictation status.
    enum class StatusCard { none, processing, error };
    Q_ENUM(StatusCard)

    static inline const QString TutorialCompletedKey = QStringLiteral("dictra.onboarding.completed.v1");
    static constexpr qint64 TutorialDelayMs = 350;

    struct Collaborators
    {
        AppState &appState;
        SettingsStore &settings;
        AuthState &auth;
        QuotaState &quota;
        ReplySessionStore &replySessions;
        UserDefaults &defaults;
        Clock &clock;
        ChromePluginManager *chromePlugin = nullptr;
        // The keep-alive switch turned: warm the microphone up (true) or stop keeping it warm.
        std::function<void(bool)> keepMicrophoneWarm;
        std::function<void()> openNetworkSettings;
        // Whether this desktop has network settings to open; always, when not given.
        std::function<bool()> canOpenNetworkSettings;
    };

    HomeViewModel(Collaborators collaborators, QObject *parent = nullptr);

    // --- window level ---------------------------------------------------------------------
    MainTab selectedTab() const;
    void setSelectedTab(MainTab tab);
    bool autoChatSelected() const { return selectedTab() == MainTab::autoChat; }
    Q_INVOKABLE void showHomeTab() { setSelectedTab(MainTab::home); }
    Q_INVOKABLE void showAutoChatTab() { setSelectedTab(MainTab::autoChat); }
    QString language() const;
    QString languageName() const;
    Q_INVOKABLE void selectLanguage(const QString &code);
    // The tutorial shows itself 0.35 s after the first appearance until it has been completed.
    Q_INVOKABLE void appeared();
    Q_INVOKABLE void closeTutorial() { setShowTutorial(false); }

    // --- status card and banner -----------------------------------------------------------
    static StatusCard statusCardFor(const AppStatus &status);
    StatusCard statusCard() const;
    bool showsProcessingCard() const { return m_statusCard == StatusCard::processing; }
    bool showsErrorCard() const { return m_statusCard == StatusCard::error; }
    QString statusCardMessage() const;
    bool showNetworkError() const;
    Q_INVOKABLE void dismissNetworkBanner();
    Q_INVOKABLE void openNetworkSettings();
    bool networkSettingsOffered() const { return m_networkSettingsOffered; }

    // --- shortcut rows --------------------------------------------------------------------
    std::optional<ShortcutFeature> expandedShortcut() const { return m_expandedShortcut; }
    int expandedShortcutValue() const { return m_expandedShortcut ? int(*m_expandedShortcut) : -1; }
    // A tap on a row header: opens it (closing any other) or closes it when it was open.
    Q_INVOKABLE void toggleShortcut(int feature);
    // {feature, icon, label, keys} of the five rows in the order shown.
    QVariantList shortcutRows() const;

    // --- account --------------------------------------------------------------------------
    struct Identity
    {
        QString avatarText; // empty when the symbol is shown
        bool avatarIsSymbol = false;
        QString accountName; // empty: no header
        bool operator==(const Identity &other) const = default;
    };
    static Identity identity(const std::optional<AuthUser> &user);
    QString avatarText() const;
    bool avatarIsSymbol() const;
    QString accountName() const;
    bool bluetoothKeepAlive() const;
    Q_INVOKABLE void setBluetoothKeepAlive(bool on);
    int chromePluginStatus() const;

    // The popover's content was shown: refresh the built-in service's status.
    Q_INVOKABLE void popoverOpened();
    Q_INVOKABLE void chooseTutorial();
    Q_INVOKABLE void chooseChromePluginGuide();
    Q_INVOKABLE void chooseClearHistoryCache();
    // Local only: no request reaches the backend.
    Q_INVOKABLE void signOut();

    bool showUserPopover() const { return m_showUserPopover; }
    void setShowUserPopover(bool value);
    bool showTutorial() const { return m_showTutorial; }
    void setShowTutorial(bool value);
    bool showChromePluginGuide() const { return m_showChromePluginGuide; }
    void setShowChromePluginGuide(bool value);

    // --- history cache clean-up -----------------------------------------------------------
    bool showHistoryCacheConfirm() const { return m_showHistoryCacheConfirm; }
    void setShowHistoryCacheConfirm(bool value);
    bool showHistoryCacheResult() const { return m_showHistoryCacheResult; }
    void setShowHistoryCacheResult(bool value);
    qint64 historyCacheBytes() const { return m_historyCacheBytes; }
    bool historyCacheCleanSucceeded() const { return m_historyCacheCleanSucceeded; }
    Q_INVOKABLE void confirmClearHistoryCache();
    QString historyCacheConfirmMessage() const;
    QString historyCacheResultTitle() const;
    // A byte count in decimal units (1 kB = 1000 bytes), in the UI language.
    static QString formatByteCount(qint64 bytes, AppLanguage language);

Q_SIGNALS:
    void selectedTabChanged();
    void languageChanged();
    void showNetworkErrorChanged();
    void networkSettingsOfferedChanged();
    void statusCardChanged();
    void expandedShortcutChanged();
    void accountChanged();
    void bluetoothKeepAliveChanged();
    void chromePluginStatusChanged();
    void showUserPopoverChanged();
    void showTutorialChanged();
    void showChromePluginGuideChanged();
    void showHistoryCacheConfirmChanged();
    void showHistoryCacheResultChanged();
    void historyCacheTextsChanged();

private:
    bool tutorialCompleted() const;
    void onStatusChanged();
    // The banner shows: looks again whether the network settings can be opened here.
    void checkNetworkSettings();

    Collaborators m_collaborators;
    StatusCard m_statusCard = StatusCard::none;
    QString m_statusMessage;
    bool m_lastBluetoothKeepAlive = true;
    bool m_networkSettingsOffered = true;
    std::optional<ShortcutFeature> m_expandedShortcut;
    bool m_showUserPopover = false;
    bool m_showTutorial = false;
    bool m_showChromePluginGuide = false;
    bool m_showHistoryCacheConfirm = false;
    bool m_showHistoryCacheResult = false;
    qint64 m_historyCacheBytes = 0;
    bool m_historyCacheCleanSucceeded = true;
    TimerHandle m_tutorialTimer;
};
