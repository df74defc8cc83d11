#pragma once

#include "App/Dictation/ModelClients.h"
#include "Core/SettingsTypes.h"
#include "Platform/Clock.h"
#include "Services/LLM/LLMProvider.h"
#include "Utils/CancelToken.h"
#include "Utils/Error.h"

#include <QColor>
#include <QDateTime>
#include <QJsonDocument>
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

class AccountClient;
class AuthState;
class ChromePluginManager;
class Permissions;
class QuotaState;
class Reachability;
class SettingsStore;

// The result of the provider card's connection check.
class ProviderCheckResult
{
    Q_GADGET
public:
    enum class Kind { otherError, idle, checking, ok, noApiKey, invalidApiKey, networkError };
    Q_ENUM(Kind)

    Kind kind = Kind::idle;
    QString message; // otherError only

    static ProviderCheckResult make(Kind kind) { return { kind, {} }; }
    static ProviderCheckResult otherError(const QString &text) { return { Kind::otherError, text }; }

    // noApiKey, invalidApiKey, networkError and otherError.
    bool isFailure() const;
    bool operator==(const ProviderCheckResult &other) const = default;
};

// The provider card: the provider menu, the connection check with its status dot and summary
// row, the configuration fields, the fetched model lists, the built-in service's usage and the
// permissions footer. One card per view; it starts collapsed and idle. Every network operation
// carries its own generation and is aborted when superseded or when the card goes away.
class ProviderCardModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The provider card gets its model from MainWindowModels")

    // Provider menu and header.
    Q_PROPERTY(int provider READ providerValue WRITE setProviderValue NOTIFY providerChanged)
    Q_PROPERTY(QVariantList providerMenu READ providerMenu NOTIFY textsChanged)
    Q_PROPERTY(QString providerLabel READ providerLabel NOTIFY textsChanged)
    Q_PROPERTY(bool isExpanded READ isExpanded WRITE setExpanded NOTIFY isExpandedChanged)

    // Check and summary row.
    Q_PROPERTY(ProviderCheckResult::Kind checkKind READ checkKind NOTIFY checkResultChanged)
    Q_PROPERTY(bool isChecking READ isChecking NOTIFY checkResultChanged)
    Q_PROPERTY(bool checkFailed READ checkFailed NOTIFY checkResultChanged)
    Q_PROPERTY(QString errorSummary READ errorSummary NOTIFY textsChanged)
    Q_PROPERTY(bool summaryVisible READ summaryVisible NOTIFY summaryChanged)
    Q_PROPERTY(bool isBuiltIn READ isBuiltIn NOTIFY providerChanged)
    Q_PROPERTY(bool summaryShowsSpeechAndVision READ summaryShowsSpeechAndVision NOTIFY providerChanged)
    Q_PROPERTY(QString currentASRModel READ currentASRModel NOTIFY configChanged)
    Q_PROPERTY(QString currentModel READ currentModel NOTIFY configChanged)

    // Configuration section.
    Q_PROPERTY(bool showApiKey READ showApiKey WRITE setShowApiKey NOTIFY showApiKeyChanged)
    Q_PROPERTY(QString apiKey READ apiKey NOTIFY configChanged)
    Q_PROPERTY(QString llmModel READ llmModel WRITE setLlmModel NOTIFY configChanged)
    Q_PROPERTY(QString asrModel READ asrModel WRITE setAsrModel NOTIFY configChanged)
    Q_PROPERTY(QString visionModel READ visionModel WRITE setVisionModel NOTIFY configChanged)
    Q_PROPERTY(QString baseURL READ baseURL WRITE setBaseURL NOTIFY configChanged)
    Q_PROPERTY(QString defaultLLMModel READ defaultLLMModel NOTIFY providerChanged)
    Q_PROPERTY(QString defaultASRModel READ defaultASRModel CONSTANT)
    Q_PROPERTY(QString defaultVisionModel READ defaultVisionModel CONSTANT)
    Q_PROPERTY(QString defaultBaseURL READ defaultBaseURL NOTIFY providerChanged)
    Q_PROPERTY(QStringList llmSuggestions READ llmSuggestions NOTIFY modelListsChanged)
    Q_PROPERTY(QStringList visionSuggestions READ bailianModels NOTIFY modelListsChanged)

    // Model lists.
    Q_PROPERTY(QStringList bailianModels READ bailianModels NOTIFY modelListsChanged)
    Q_PROPERTY(QStringList qwenCloudIntlModels READ qwenCloudIntlModels NOTIFY modelListsChanged)
    Q_PROPERTY(QStringList openRouterModels READ openRouterModels NOTIFY modelListsChanged)
    Q_PROPERTY(bool isLoadingModels READ isLoadingModels NOTIFY isLoadingModelsChanged)

    // Built-in service usage.
    Q_PROPERTY(int sessionPct READ sessionPct NOTIFY usageChanged)
    Q_PROPERTY(int weeklyPct READ weeklyPct NOTIFY usageChanged)
    Q_PROPERTY(QString sessionResetText READ sessionResetText NOTIFY usageChanged)
    Q_PROPERTY(QString weeklyResetText READ weeklyResetText NOTIFY usageChanged)
    Q_PROPERTY(QString creditsText READ creditsText NOTIFY usageChanged)

    // Permissions footer.
    Q_PROPERTY(bool hasAccessibility READ hasAccessibility NOTIFY probesChanged)
    Q_PROPERTY(bool hasScreenRecording READ hasScreenRecording NOTIFY probesChanged)
    Q_PROPERTY(bool hasNetwork READ hasNetwork NOTIFY probesChanged)
    // Whether the missing network's item opens the network settings: only where something can.
    Q_PROPERTY(bool networkSettingsOffered READ networkSettingsOffered NOTIFY probesChanged)
    Q_PROPERTY(int chromePluginStatus READ chromePluginStatus NOTIFY chromePluginStatusChanged)
    Q_PROPERTY(bool chromePluginConnected READ chromePluginConnected NOTIFY chromePluginStatusChanged)
    Q_PROPERTY(bool showChromePluginGuide READ showChromePluginGuide WRITE setShowChromePluginGuide NOTIFY
            showChromePluginGuideChanged)

public:
    enum class ResetStyle { relative, weekday };
    Q_ENUM(ResetStyle)

    // What the card works with. Null pointers: that probe answers "granted" / "online".
    struct Collaborators
    {
        SettingsStore &settings;
        AuthState &auth;
        QuotaState &quota;
        AccountClient &account;
        Clock &clock;
        Permissions *permissions = nullptr;
        Reachability *reachability = nullptr;
        ChromePluginManager *chromePlugin = nullptr;
        // The application's model clients (over `settings`): the check's client of an outside
        // provider, and the router's, which lists the router's audio-capable models.
        ModelClientFactory modelClients;
        // Whether an error means the network is unavailable: the controller's own rule
        // (AppState::isNetworkError) when left empty.
        std::function<bool(const Error &)> isNetworkError;
        std::function<void()> requestAccessibility;
        std::function<void()> requestScreenRecording;
        std::function<void()> openNetworkSettings;
        // Whether this desktop has network settings to open; always, when not given.
        std::function<bool()> canOpenNetworkSettings;
    };

    ProviderCardModel(Collaborators collaborators, QObject *parent = nullptr);
    ~ProviderCardModel() override;

    // --- header ---------------------------------------------------------------------------
    Provider provider() const;
    int providerValue() const { return int(provider()); }
    void setProviderValue(int value);
    QVariantList providerMenu() const;
    QString providerLabel() const;
    static QString providerLabel(Provider provider, AppLanguage language);
    bool isExpanded() const { return m_isExpanded; }
    void setExpanded(bool value);
    Q_INVOKABLE void toggleExpanded() { setExpanded(!m_isExpanded); }

    // --- check ----------------------------------------------------------------------------
    const ProviderCheckResult &checkResult() const { return m_checkResult; }
    ProviderCheckResult::Kind checkKind() const { return m_checkResult.kind; }
    bool isChecking() const { return m_checkResult.kind == ProviderCheckResult::Kind::checking; }
    bool checkFailed() const { return m_checkResult.isFailure(); }
    QString errorSummary() const;
    static QString errorSummary(const ProviderCheckResult &result, AppLanguage language);
    bool summaryVisible() const { return summaryVisible(provider(), m_checkResult); }
    static bool summaryVisible(Provider provider, const ProviderCheckResult &result);
    bool isBuiltIn() const { return provider() == Provider::dictra; }
    bool summaryShowsSpeechAndVision() const;
    QString currentASRModel() const;
    QString currentModel() const;

    // The card appeared: probe, check the selected provider, fetch the lists of usable keys.
    Q_INVOKABLE void appeared();
    // Cancels the running check, probes and checks `provider`.
    void runCheck(Provider provider);
    // Probes the permissions and the network.
    void probe();

    // How a failed check reads. Nothing: the failure changes nothing (a cancellation).
    static std::optional<ProviderCheckResult> outsideFailure(
        const Error &error, const std::function<bool(const Error &)> &isNetworkError);
    struct BuiltInFailure
    {
        ProviderCheckResult result;
        bool signOut = false;
    };
    // For a still-current built-in check; nothing for a cancellation.
    static std::optional<BuiltInFailure> builtInFailure(
        const Error &error, const std::function<bool(const Error &)> &isNetworkError, AppLanguage language);

    // --- configuration --------------------------------------------------------------------
    bool showApiKey() const { return m_showApiKey; }
    void setShowApiKey(bool value);
    Q_INVOKABLE void toggleShowApiKey() { setShowApiKey(!m_showApiKey); }
    QString apiKey() const;
    // A key typed into the field: the setting at once; from 10 characters on, once the typing
    // pauses, the selected provider's list is fetched and its check run (one of each per pause,
    // not per keystroke). The keychain gets it once the edit ends, a pause in the typing passes
    // or the card goes.
    Q_INVOKABLE void editApiKey(const QString &text);
    // The key field's edit ended (Return, focus moved on): the typed key is stored now.
    Q_INVOKABLE void finishApiKeyEdit();
    // The pause in typing after which a typed key is stored, checked and its list fetched.
    static constexpr int KeyStorePauseMs = 1000;
    QString llmModel() const;
    void setLlmModel(const QString &value);
    QString asrModel() const;
    void setAsrModel(const QString &value);
    QString visionModel() const;
    void setVisionModel(const QString &value);
    QString baseURL() const;
    void setBaseURL(const QString &value);
    QString defaultLLMModel() const;
    QString defaultASRModel() const;
    QString defaultVisionModel() const;
    QString defaultBaseURL() const;
    QStringList llmSuggestions() const;

    // --- model lists ----------------------------------------------------------------------
    const QStringList &bailianModels() const { return m_bailianModels; }
    const QStringList &qwenCloudIntlModels() const { return m_qwenCloudIntlModels; }
    const QStringList &openRouterModels() const { return m_openRouterModels; }
    bool isLoadingModels() const { return m_isLoadingModels; }
    Q_INVOKABLE void fetchBailianModels() { requestModels(Provider::bailian); }
    Q_INVOKABLE void fetchQwenCloudIntlModels() { requestModels(Provider::qwenCloudIntl); }
    Q_INVOKABLE void fetchOpenRouterModels() { requestModels(Provider::openRouter); }
    // The ids of an Alibaba Cloud model-list answer, sorted; nothing when it has no "data"
    // array of objects.
    static std::optional<QStringList> parseAlibabaModels(const QJsonDocument &answer);

    // --- usage ----------------------------------------------------------------------------
    int sessionPct() const;
    int weeklyPct() const;
    QString sessionResetText() const;
    QString weeklyResetText() const;
    QString creditsText() const;
    // The usage section appeared: refresh the figures.
    Q_INVOKABLE void usageAppeared();
    // Empty for fewer than 1 second.
    static QString formatResetsIn(
        qint64 seconds, ResetStyle style, AppLanguage language, const QDateTime &now);
    // "error" from 100, "systemOrange" from 85, else "accent".
    static QString usageBarColorName(qint64 pct);
    Q_INVOKABLE QColor usageBarColor(int pct) const;
    Q_INVOKABLE double usageFraction(int pct) const;
    // "¥12.50"; empty when there is no balance.
    static QString formatCredits(double balance);

    // --- permissions footer ---------------------------------------------------------------
    bool hasAccessibility() const { return m_hasAccessibility; }
    bool hasScreenRecording() const { return m_hasScreenRecording; }
    bool hasNetwork() const { return m_hasNetwork; }
    bool networkSettingsOffered() const { return m_networkSettingsOffered; }
    int chromePluginStatus() const;
    bool chromePluginConnected() const;
    bool showChromePluginGuide() const { return m_showChromePluginGuide; }
    void setShowChromePluginGuide(bool value);
    Q_INVOKABLE void requestAccessibility();
    Q_INVOKABLE void requestScreenRecording();
    Q_INVOKABLE void openNetworkSettings();

Q_SIGNALS:
    void providerChanged();
    void isExpandedChanged();
    void checkResultChanged();
    void summaryChanged();
    void textsChanged();
    void configChanged();
    void showApiKeyChanged();
    void modelListsChanged();
    void isLoadingModelsChanged();
    void usageChanged();
    void probesChanged();
    void chromePluginStatusChanged();
    void showChromePluginGuideChanged();

private:
    void setCheckResult(const ProviderCheckResult &result);
    void signInChanged();
    void onProviderChanged();
    QCoro::Task<> outsideCheck(Provider provider, quint64 generation, CancelToken token);
    QCoro::Task<> builtInCheck(QString accessToken, QString userId, quint64 generation);
    bool isCurrentDictraSession(const QString &accessToken, const QString &userId) const;

    void requestModels(Provider provider);
    void startNextModelFetch();
    QCoro::Task<> fetchAlibabaModels(Provider provider, CancelToken token);
    QCoro::Task<> fetchRouterModels(CancelToken token);
    void finishModelFetch();
    void setLoadingModels(bool value);
    void setModels(Provider provider, const QStringList &models);
    QString keyOf(Provider provider) const;
    // Null where the factory gives no client (a window without the program's controller).
    std::unique_ptr<MultimodalLLMProvider> makeClient(Provider provider) const;

    Collaborators m_collaborators;
    SettingsStore &m_settings;
    AuthState &m_auth;
    Provider m_lastProvider;
    QString m_lastUserId;
    bool m_lastAuthenticated = false;

    ProviderCheckResult m_checkResult;
    quint64 m_checkGeneration = 0;
    CancelToken m_checkToken;
    bool m_isExpanded = false;
    bool m_showApiKey = false;
    QStringList m_bailianModels;
    QStringList m_qwenCloudIntlModels;
    QStringList m_openRouterModels;
    bool m_isLoadingModels = false;
    QList<Provider> m_pendingModelFetches;
    bool m_hasAccessibility = true;
    bool m_hasScreenRecording = true;
    bool m_hasNetwork = true;
    bool m_networkSettingsOffered = true;
    bool m_showChromePluginGuide = false;
    // Cancelled when the card goes away: its requests end with it.
    CancelToken m_lifetime;
    // Stores the typed key once the typing pauses.
    TimerHandle m_keyStore;
    // Checks the typed key and fetches its list once the typing pauses.
    TimerHandle m_keyCheck;
};
