/*
 * Keeps the provider card up to date: it tests whether the selected provider can be used, collects
 * model names to suggest, passes edited fields to the settings, and words the usage and permission
 * state. Changes in the settings, sign-in and quota arrive as signals connected in the
 * constructor. runCheck starts a coroutine whose answer reaches setCheckResult if its generation
 * number is still the latest. Model lists are fetched one at a time under m_isLoadingModels, with
 * later requests waiting in m_pendingModelFetches. A coroutine can outlast the card, so after each
 * wait it goes through a QPointer before touching members.
 */
#include "ProviderCardModel.h"

#include "App/Account/AuthState.h"
#include "App/Account/QuotaState.h"
#include "App/Dictation/AppState.h"
#include "App/Extension/ChromePluginManager.h"
#include "Core/L.h"
#include "Core/Palette.h"
#include "Core/SettingsStore.h"
#include "Platform/Clock.h"
#include "Platform/Permissions.h"
#include "Platform/Reachability.h"
#include "Services/AccountClient.h"
#include "Services/AuthModels.h"
#include "Services/LLM/OpenRouterProvider.h"
#include "Services/LLMError.h"
#include "Utils/Log.h"
#include "Utils/Network.h"
#include "Utils/TextUtils.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkRequest>
#include <QPointer>
#include <QVariantMap>

#include <algorithm>

namespace {
const Logger logCard(u"ProviderCard");

// Counted in graphemes. While a key is being typed, nine of them start neither a check nor a list
// fetch; the tenth does, once the typing pauses.
constexpr int MinKeyLength = 10;
constexpr int ModelListTimeoutMs = 15000;
const QString DefaultQwenModel = QStringLiteral("qwen3.6-plus");
const QString DefaultAsrModel = QStringLiteral("qwen3-asr-flash-realtime");
const QString DefaultRouterModel = QStringLiteral("google/gemini-2.5-flash");

bool longEnough(const QString &key)
{
    return Text::graphemeCount(key) >= MinKeyLength;
}

// Starts log lines, which the user does not see in the card, so the text is not translated.
QString errorPrefix(Provider provider)
{
    switch (provider) {
    case Provider::bailian:
        return QStringLiteral("Bailian models error: ");
    case Provider::qwenCloudIntl:
        return QStringLiteral("QwenCloud-intl models error: ");
    case Provider::openRouter:
        return QStringLiteral("OpenRouter models error: ");
    case Provider::dictra:
        break; // the built-in service has no model list
    }
    return {};
}
} // namespace

// Kinds not listed, such as idle, checking and ok, count as no failure; a new failing kind has to
// be added here.
bool ProviderCheckResult::isFailure() const
{
    switch (kind) {
    case Kind::noApiKey:
    case Kind::invalidApiKey:
    case Kind::networkError:
    case Kind::otherError:
        return true;
    default:
        return false;
    }
}

// --- construction ---------------------------------------------------------------------------

ProviderCardModel::ProviderCardModel(Collaborators collaborators, QObject *parent)
    : QObject(parent)
    , m_collaborators(std::move(collaborators))
    , m_settings(m_collaborators.settings)
    , m_auth(m_collaborators.auth)
    , m_lastProvider(m_settings.provider())
    , m_lastUserId(m_auth.userId())
    , m_lastAuthenticated(m_auth.isAuthenticated())
{
    // The caller may leave the classifier out. Filling it in here means both checks have one to
    // hand to the static failure functions, which would otherwise skip the network test.
    if (!m_collaborators.isNetworkError)
        m_collaborators.isNetworkError = &AppState::isNetworkError;
    connect(&m_settings, &SettingsStore::providerChanged, this, &ProviderCardModel::onProviderChanged);
    connect(&m_settings, &SettingsStore::settingsChanged, this, &ProviderCardModel::configChanged);
    // These texts are looked up in the current language when they are read, so a new language
    // needs the signals and nothing recomputed. configChanged is among them because currentModel
    // gives a translated label for the built-in service.
    connect(&m_settings, &SettingsStore::appLanguageChanged, this, [this] {
        Q_EMIT textsChanged();
        Q_EMIT configChanged();
        Q_EMIT usageChanged();
    });
    // One sign-in can raise both signals. signInChanged compares with the user and state it saw
    // last, so the second one does nothing if they are the same.
    connect(&m_auth, &AuthState::userChanged, this, &ProviderCardModel::signInChanged);
    connect(&m_auth, &AuthState::isAuthenticatedChanged, this, &ProviderCardModel::signInChanged);
    connect(&m_collaborators.quota, &QuotaState::usageChanged, this, &ProviderCardModel::usageChanged);
    // The plugin manager is optional; without it chromePluginStatus reports unknown and there is
    // no change to pass on.
    if (m_collaborators.chromePlugin)
        connect(m_collaborators.chromePlugin, &ChromePluginManager::statusChanged, this,
            &ProviderCardModel::chromePluginStatusChanged);
}

ProviderCardModel::~ProviderCardModel()
{
    // The model list fetches were started with this token, so they end with the card.
    m_lifetime.cancel();
    // A key typed just before the card goes is not lost.
    finishApiKeyEdit();
}

// --- header ---------------------------------------------------------------------------------

Provider ProviderCardModel::provider() const
{
    return m_settings.provider();
}

void ProviderCardModel::setProviderValue(int value)
{
    // The number comes in as a plain int. One outside the range of known providers is ignored,
    // never cast to a Provider that does not exist.
    if (value < 0 || value >= Providers::all().size())
        return;
    m_settings.setProvider(Provider(value));
}

QString ProviderCardModel::providerLabel(Provider provider, AppLanguage language)
{
    switch (provider) {
    case Provider::dictra:
        return L::text(u"membershipBuiltIn", language);
    case Provider::bailian:
        return L::text(u"providerBailian", language);
    case Provider::qwenCloudIntl:
        return L::text(u"providerQwenCloudIntl", language);
    case Provider::openRouter:
        return QStringLiteral("OpenRouter");
    }
    return {};
}

QString ProviderCardModel::providerLabel() const
{
    return providerLabel(provider(), m_settings.appLanguage());
}

QVariantList ProviderCardModel::providerMenu() const
{
    // The router is not offered; a stored choice of it is still honoured everywhere.
    QVariantList items;
    for (Provider p : { Provider::dictra, Provider::bailian, Provider::qwenCloudIntl })
        items.append(QVariantMap {
            { QStringLiteral("value"), int(p) },
            { QStringLiteral("label"), providerLabel(p, m_settings.appLanguage()) },
        });
    return items;
}

void ProviderCardModel::setExpanded(bool value)
{
    if (m_isExpanded == value)
        return;
    m_isExpanded = value;
    Q_EMIT isExpandedChanged();
}

void ProviderCardModel::onProviderChanged()
{
    const Provider now = provider();
    // A signal that repeats the present provider must not hide the key again or restart the check
    // and the list.
    if (now == m_lastProvider)
        return;
    m_lastProvider = now;
    // A key shown in clear stays private to the provider it was shown for.
    setShowApiKey(false);
    // Nearly everything the card shows is picked by provider() at the moment it is read, so one
    // change of provider touches the label, the fields, the suggestions and the summary alike.
    Q_EMIT providerChanged();
    Q_EMIT textsChanged();
    Q_EMIT configChanged();
    Q_EMIT modelListsChanged();
    Q_EMIT summaryChanged();
    // Raises the check generation, so a late answer about the former provider is dropped.
    runCheck(now);
    requestModels(now);
}

// --- check ----------------------------------------------------------------------------------

QString ProviderCardModel::errorSummary(const ProviderCheckResult &result, AppLanguage language)
{
    // Idle, checking and ok have no error text and give an empty string. The message of otherError
    // was worded when the result was made and is passed on as it is.
    switch (result.kind) {
    case ProviderCheckResult::Kind::noApiKey:
        return L::text(u"providerNoApiKey", language);
    case ProviderCheckResult::Kind::invalidApiKey:
        return L::text(u"providerInvalidApiKey", language);
    case ProviderCheckResult::Kind::networkError:
        return L::text(u"providerNetworkError", language);
    case ProviderCheckResult::Kind::otherError:
        return result.message;
    default:
        return {};
    }
}

QString ProviderCardModel::errorSummary() const
{
    return errorSummary(m_checkResult, m_settings.appLanguage());
}

bool ProviderCardModel::summaryVisible(Provider provider, const ProviderCheckResult &result)
{
    // The built-in service shows its summary while checking or after a failure, and hides it when
    // idle or ok. For the other providers the summary is shown whatever the result.
    return !(provider == Provider::dictra
        && (result.kind == ProviderCheckResult::Kind::idle || result.kind == ProviderCheckResult::Kind::ok));
}

bool ProviderCardModel::summaryShowsSpeechAndVision() const
{
    return provider() == Provider::bailian || provider() == Provider::qwenCloudIntl;
}

QString ProviderCardModel::currentASRModel() const
{
    // Only the international endpoint has a speech model of its own here; the other providers, the
    // router included, get the mainland one.
    return provider() == Provider::qwenCloudIntl ? m_settings.qwenCloudIntlAsrModel()
                                                 : m_settings.bailianAsrModel();
}

QString ProviderCardModel::currentModel() const
{
    // Differs from llmModel for the built-in service: this gives its label for the summary, while
    // llmModel gives the mainland model that fills the hidden field.
    switch (provider()) {
    case Provider::dictra:
        return L::text(u"membershipBuiltIn", m_settings.appLanguage());
    case Provider::bailian:
        return m_settings.bailianModel();
    case Provider::qwenCloudIntl:
        return m_settings.qwenCloudIntlModel();
    case Provider::openRouter:
        return m_settings.openRouterModel();
    }
    return {};
}

void ProviderCardModel::setCheckResult(const ProviderCheckResult &result)
{
    if (m_checkResult == result)
        return;
    // Has to be read before the result is replaced. For the built-in service, going from checking
    // to ok turns visible into hidden, and comparing the two is what raises summaryChanged.
    const bool wasVisible = summaryVisible();
    m_checkResult = result;
    Q_EMIT checkResultChanged();
    Q_EMIT textsChanged();
    if (wasVisible != summaryVisible())
        Q_EMIT summaryChanged();
}

void ProviderCardModel::signInChanged()
{
    const QString userId = m_auth.userId();
    const bool authenticated = m_auth.isAuthenticated();
    // A signal that leaves both the user and the signed-in state as they were does not restart the
    // check.
    if (userId == m_lastUserId && authenticated == m_lastAuthenticated)
        return;
    m_lastUserId = userId;
    m_lastAuthenticated = authenticated;
    // Clears the result that belonged to the former account before the new check sets its own.
    setCheckResult(ProviderCheckResult::make(ProviderCheckResult::Kind::idle));
    runCheck(provider());
}

void ProviderCardModel::appeared()
{
    probe();
    runCheck(provider());
    // The list the model fields offer: the selected provider's. Another provider's list is
    // fetched when it is chosen, so a key kept for a provider not in use costs no request (and
    // no error line) at every start.
    requestModels(provider());
}

void ProviderCardModel::probe()
{
    // A collaborator that was not given counts as granted, or as a working network, so the card
    // does not report a problem it has no means to look at.
    const bool accessibility
        = m_collaborators.permissions ? m_collaborators.permissions->accessibilityTrusted() : true;
    const bool screen
        = m_collaborators.permissions ? m_collaborators.permissions->screenRecordingGranted() : true;
    const bool network = m_collaborators.reachability ? m_collaborators.reachability->hasNetwork() : true;
    // Looked at only while the network is missing: that is when the item would open the settings.
    const bool offered
        = network || !m_collaborators.canOpenNetworkSettings || m_collaborators.canOpenNetworkSettings();
    // Compares with the values of the previous probe, so it must stay above the assignments. When
    // the network goes and no tool is found, this logs once; both members are then false, and the
    // next probe in the same state stays quiet.
    if (!offered && (m_networkSettingsOffered || m_hasNetwork))
        logCard(QStringLiteral("No network settings tool on this desktop (neither GNOME's nor KDE's settings "
                               "nor nm-connection-editor): the Network item opens nothing"));
    if (accessibility == m_hasAccessibility && screen == m_hasScreenRecording && network == m_hasNetwork
        && offered == m_networkSettingsOffered)
        return;
    m_hasAccessibility = accessibility;
    m_hasScreenRecording = screen;
    m_hasNetwork = network;
    m_networkSettingsOffered = offered;
    Q_EMIT probesChanged();
}

void ProviderCardModel::runCheck(Provider provider)
{
    // The previous check is called off: its request aborted, its answer dropped.
    m_checkToken.cancel();
    // The cancelled token stays cancelled, so the new check needs a fresh one.
    m_checkToken = CancelToken();
    // builtInCheck takes no token, so this number is the one thing that keeps its late answer off
    // the card. If check 4 is waiting when check 5 starts, 4 no longer equals m_checkGeneration
    // and its result is not set.
    const quint64 generation = ++m_checkGeneration;
    probe();
    if (provider != Provider::dictra) {
        // Must come before the coroutine is started: it runs at once up to its first wait, and
        // with an empty key it has already set noApiKey by the time it returns. Setting checking
        // afterwards would overwrite that for good.
        setCheckResult(ProviderCheckResult::make(ProviderCheckResult::Kind::checking));
        auto task = outsideCheck(provider, generation, m_checkToken);
        // Dropping the task does not stop the coroutine, which runs on by itself. That is why it
        // has to find out whether the card still exists.
        Q_UNUSED(task);
        return;
    }
    // Both are tested because the session is dereferenced just below.
    if (m_auth.isAuthenticated() && m_auth.session()) {
        setCheckResult(ProviderCheckResult::make(ProviderCheckResult::Kind::checking));
        // The token and user id are handed over as they are now, so the coroutine can later tell
        // whether the same session is still in use.
        auto task = builtInCheck(m_auth.session()->accessToken, m_auth.session()->user.id, generation);
        Q_UNUSED(task);
        return;
    }
    // For the built-in service this kind means that nobody is signed in.
    setCheckResult(ProviderCheckResult::make(ProviderCheckResult::Kind::noApiKey));
}

std::optional<ProviderCheckResult> ProviderCardModel::outsideFailure(
    const Error &error, const std::function<bool(const Error &)> &isNetworkError)
{
    using Kind = ProviderCheckResult::Kind;
    // No value means the request was called off and says nothing about the provider; the caller
    // then leaves the card's result alone.
    if (error.isCancelled())
        return std::nullopt;
    // Asked before the key test, so an error the classifier takes for a network failure is never
    // blamed on the key.
    if (isNetworkError && isNetworkError(error))
        return ProviderCheckResult::make(Kind::networkError);
    if (LLMError::is(error, LLMError::Code::invalidApiKey))
        return ProviderCheckResult::make(Kind::invalidApiKey);
    return ProviderCheckResult::otherError(error.description());
}

std::optional<ProviderCardModel::BuiltInFailure> ProviderCardModel::builtInFailure(
    const Error &error, const std::function<bool(const Error &)> &isNetworkError, AppLanguage language)
{
    using Kind = ProviderCheckResult::Kind;
    // A cancel can also arrive wrapped in an AuthError. It has to be caught before the kinds are
    // looked at, or it would be shown as a failure.
    if (error.isCancelled() || AuthError::wrapsCancel(error))
        return std::nullopt;
    // An AuthError is settled entirely in this block, so the network test further down sees only
    // other errors.
    if (const auto kind = AuthError::kind(error)) {
        switch (*kind) {
        case AuthError::Kind::authFailed:
            return BuiltInFailure { ProviderCheckResult::otherError(AuthError::userText(error, language)),
                false };
        // The one case that asks the caller to end the session; the other failures leave the user
        // signed in.
        case AuthError::Kind::tokenExpired:
            return BuiltInFailure { ProviderCheckResult::otherError(L::text(u"authLoginRequired", language)),
                true };
        default:
            return BuiltInFailure {
                ProviderCheckResult::otherError(L::text(u"providerCheckFailed", language)), false
            };
        }
    }
    if (isNetworkError && isNetworkError(error))
        return BuiltInFailure { ProviderCheckResult::make(Kind::networkError), false };
    return BuiltInFailure { ProviderCheckResult::otherError(error.description()), false };
}

QCoro::Task<> ProviderCardModel::outsideCheck(Provider provider, quint64 generation, CancelToken token)
{
    // Up to the first co_await the card is certain to exist and members are used directly. After
    // it the card may be gone, and only `self` can tell.
    QPointer<ProviderCardModel> self(this);
    const QString key = keyOf(provider);
    if (key.isEmpty()) {
        setCheckResult(ProviderCheckResult::make(ProviderCheckResult::Kind::noApiKey));
        co_return;
    }
    std::unique_ptr<MultimodalLLMProvider> client = makeClient(provider);
    if (!client) {
        // Without a client there is nothing to test, so the card goes back to idle and shows no
        // failure.
        setCheckResult(ProviderCheckResult::make(ProviderCheckResult::Kind::idle));
        co_return;
    }
    // A minimal exchange that goes through the key, the address and the model together. Any reply
    // counts as ok, since its text is not looked at.
    const QList<ChatMessage> conversation {
        ChatMessage { ChatMessage::Role::system, QStringLiteral("Reply with OK") },
        ChatMessage { ChatMessage::Role::user, QStringLiteral("ping") },
    };
    std::optional<ProviderCheckResult> result;
    try {
        // The client is owned by the coroutine, so it lives through the wait even if the card does
        // not.
        co_await client->chat(conversation, token);
        result = ProviderCheckResult::make(ProviderCheckResult::Kind::ok);
    } catch (const Error &error) {
        if (self)
            result = outsideFailure(error, self->m_collaborators.isNetworkError);
    }
    // The answer is dropped if the card is gone, the check was called off, a newer check has
    // begun, or the error was a cancel and left no result.
    if (!self || token.isCancelled() || generation != self->m_checkGeneration || !result)
        co_return;
    self->setCheckResult(*result);
}

bool ProviderCardModel::isCurrentDictraSession(const QString &accessToken, const QString &userId) const
{
    const auto &session = m_auth.session();
    return m_settings.provider() == Provider::dictra && m_auth.isAuthenticated() && session
        && session->accessToken == accessToken && session->user.id == userId;
}

QCoro::Task<> ProviderCardModel::builtInCheck(QString accessToken, QString userId, quint64 generation)
{
    QPointer<ProviderCardModel> self(this);
    // The sign-out of an expired token must not depend on the card still being shown.
    AuthState &auth = m_auth;
    // Taken as references before the wait because they are used after it, when `this` may be gone.
    // The auth state and the settings must therefore outlive the card.
    SettingsStore &settings = m_settings;
    // A copy, since the member is destroyed together with the card.
    const auto isNetworkError = m_collaborators.isNetworkError;
    const QString baseURL = settings.nimbarosaBaseURL();
    std::optional<Error> failure;
    try {
        co_await m_collaborators.account.fetchUserInfo(accessToken, baseURL);
    } catch (const Error &error) {
        // Kept for later so that success and failure go through the same session test below.
        failure = error;
    }
    const auto &session = auth.session();
    // Compares the session of now with the one that was checked. Without this, an expired token of
    // a user who has since signed out could end the session of the user who signed in next.
    const bool current = settings.provider() == Provider::dictra && auth.isAuthenticated() && session
        && session->accessToken == accessToken && session->user.id == userId;
    if (!failure) {
        if (current && self && generation == self->m_checkGeneration)
            self->setCheckResult(ProviderCheckResult::make(ProviderCheckResult::Kind::ok));
        co_return;
    }
    const auto outcome = builtInFailure(*failure, isNetworkError, settings.appLanguage());
    // Either the request was called off or the answer concerns a session or provider no longer in
    // use; in both cases nobody is signed out.
    if (!outcome || !current)
        co_return;
    // Comes before the generation test on purpose. The sign-out leads to signInChanged, whose
    // runCheck raises the generation, so the test below then keeps the older result from replacing
    // noApiKey.
    if (outcome->signOut)
        auth.clearSession();
    // Signing out restarts the card's check (nobody is signed in now); that result stands.
    if (self && generation == self->m_checkGeneration)
        self->setCheckResult(outcome->result);
}

// --- configuration --------------------------------------------------------------------------

void ProviderCardModel::setShowApiKey(bool value)
{
    if (m_showApiKey == value)
        return;
    m_showApiKey = value;
    Q_EMIT showApiKeyChanged();
}

// The built-in service has no key, models or list of its own: its (hidden) fields are the
// mainland endpoint's.
QString ProviderCardModel::keyOf(Provider provider) const
{
    switch (provider) {
    case Provider::openRouter:
        return m_settings.openRouterApiKey();
    case Provider::qwenCloudIntl:
        return m_settings.qwenCloudIntlApiKey();
    case Provider::dictra:
    case Provider::bailian:
        return m_settings.bailianApiKey();
    }
    return {};
}

std::unique_ptr<MultimodalLLMProvider> ProviderCardModel::makeClient(Provider provider) const
{
    // May give null. outsideCheck then falls back to idle, and fetchRouterModels ends its fetch.
    return m_collaborators.modelClients ? m_collaborators.modelClients(provider) : nullptr;
}

QString ProviderCardModel::apiKey() const
{
    return keyOf(provider());
}

void ProviderCardModel::editApiKey(const QString &text)
{
    const Provider selected = provider();
    // Has to be worked out before the switch, because apiKey() reads the same setting that the
    // switch writes.
    const bool changed = text != apiKey();
    switch (selected) {
    case Provider::openRouter:
        m_settings.typeApiKey(SettingsStore::Key::openRouterApiKey, text);
        break;
    case Provider::qwenCloudIntl:
        m_settings.typeApiKey(SettingsStore::Key::qwenCloudIntlApiKey, text);
        break;
    case Provider::dictra:
    case Provider::bailian:
        m_settings.typeApiKey(SettingsStore::Key::bailianApiKey, text);
        break;
    }
    // One keychain write for the whole key: once the typing pauses, unless the edit ends first.
    m_keyStore.cancel();
    m_keyStore
        = m_collaborators.clock.schedule(KeyStorePauseMs, this, [this] { m_settings.storeTypedApiKeys(); });
    // Text that has not changed leaves a check that is already waiting in place, since that one is
    // cancelled only further down.
    if (!changed)
        return;
    // A check and a list for every keystroke would each ask the service (and log each failure)
    // for keys the user is still typing: one of each for the key the typing pauses at.
    m_keyCheck.cancel();
    // Cutting a key below the minimum calls off the waiting check and starts no other; the last
    // result stays on the card.
    if (!longEnough(text))
        return;
    // Remembers the provider the key was typed for, as the selection can change before the pause
    // is over.
    m_keyCheck = m_collaborators.clock.schedule(KeyStorePauseMs, this, [this, selected] {
        // Another provider chosen meanwhile has had its own check.
        if (provider() != selected)
            return;
        if (selected != Provider::dictra)
            requestModels(selected);
        runCheck(selected);
    });
}

void ProviderCardModel::finishApiKeyEdit()
{
    // Calls off the delayed write because the next line does it now. A waiting key check is not
    // touched and still runs after its pause.
    m_keyStore.cancel();
    m_settings.storeTypedApiKeys();
}

QString ProviderCardModel::llmModel() const
{
    // The built-in service shares the mainland setting. setLlmModel has to use the same mapping,
    // or a value written in the field would not be the one read back.
    switch (provider()) {
    case Provider::openRouter:
        return m_settings.openRouterModel();
    case Provider::qwenCloudIntl:
        return m_settings.qwenCloudIntlModel();
    case Provider::dictra:
    case Provider::bailian:
        return m_settings.bailianModel();
    }
    return {};
}

void ProviderCardModel::setLlmModel(const QString &value)
{
    // Emits nothing itself: the views hear of the new value through settingsChanged, which the
    // constructor passes on as configChanged.
    switch (provider()) {
    case Provider::openRouter:
        m_settings.setOpenRouterModel(value);
        break;
    case Provider::qwenCloudIntl:
        m_settings.setQwenCloudIntlModel(value);
        break;
    case Provider::dictra:
    case Provider::bailian:
        m_settings.setBailianModel(value);
        break;
    }
}

QString ProviderCardModel::asrModel() const
{
    return currentASRModel();
}

void ProviderCardModel::setAsrModel(const QString &value)
{
    // The same split as in currentASRModel, so the field writes the setting it shows.
    if (provider() == Provider::qwenCloudIntl)
        m_settings.setQwenCloudIntlAsrModel(value);
    else
        m_settings.setBailianAsrModel(value);
}

QString ProviderCardModel::visionModel() const
{
    // A single setting, whatever provider is selected.
    return m_settings.wechatVisionModel();
}

void ProviderCardModel::setVisionModel(const QString &value)
{
    m_settings.setWechatVisionModel(value);
}

QString ProviderCardModel::baseURL() const
{
    // Providers other than the international one show the mainland address. fetchAlibabaModels
    // makes the same choice, but for the provider it was started for, which need not be the
    // selected one.
    return provider() == Provider::qwenCloudIntl ? m_settings.qwenCloudIntlBaseUrl()
                                                 : m_settings.bailianBaseUrl();
}

void ProviderCardModel::setBaseURL(const QString &value)
{
    if (provider() == Provider::qwenCloudIntl)
        m_settings.setQwenCloudIntlBaseUrl(value);
    else
        m_settings.setBailianBaseUrl(value);
}

QString ProviderCardModel::defaultLLMModel() const
{
    return provider() == Provider::openRouter ? DefaultRouterModel : DefaultQwenModel;
}

QString ProviderCardModel::defaultASRModel() const
{
    return DefaultAsrModel;
}

QString ProviderCardModel::defaultVisionModel() const
{
    return DefaultQwenModel;
}

QString ProviderCardModel::defaultBaseURL() const
{
    return provider() == Provider::qwenCloudIntl ? SettingsStore::defaultQwenCloudIntlBaseUrl()
                                                 : SettingsStore::defaultBailianBaseUrl();
}

QStringList ProviderCardModel::llmSuggestions() const
{
    // Each provider keeps its own list, so going back to an earlier one offers its names at once.
    // A list is empty until its first successful fetch.
    switch (provider()) {
    case Provider::qwenCloudIntl:
        return m_qwenCloudIntlModels;
    case Provider::openRouter:
        return m_openRouterModels;
    case Provider::dictra:
    case Provider::bailian:
        return m_bailianModels;
    }
    return {};
}

// --- model lists ----------------------------------------------------------------------------

std::optional<QStringList> ProviderCardModel::parseAlibabaModels(const QJsonDocument &answer)
{
    // No value means the answer has the wrong shape, and the caller keeps the list it had. An
    // empty data array is a valid answer and gives an empty list, which replaces the old one.
    if (!answer.isObject())
        return std::nullopt;
    const QJsonValue data = answer.object().value(QStringLiteral("data"));
    if (!data.isArray())
        return std::nullopt;
    const QJsonArray items = data.toArray();
    // One entry that is not an object rejects the whole answer, while an object without a string
    // id is merely skipped below. So entries with ids "b" and "a" around one without an id give
    // "a", "b", but an entry "b" followed by the number 3 gives no value.
    for (const QJsonValue &item : items)
        if (!item.isObject())
            return std::nullopt;
    QStringList ids;
    for (const QJsonValue &item : items) {
        const QJsonValue id = item.toObject().value(QStringLiteral("id"));
        if (id.isString())
            ids.append(id.toString());
    }
    // Orders by character code and not by language rules, so capital Latin letters come before
    // small ones.
    std::stable_sort(ids.begin(), ids.end(),
        [](const QString &a, const QString &b) { return QString::compare(a, b, Qt::CaseSensitive) < 0; });
    return ids;
}

void ProviderCardModel::requestModels(Provider provider)
{
    if (provider == Provider::dictra || !longEnough(keyOf(provider)))
        return;
    if (m_isLoadingModels) {
        // Fetched once the running fetch has ended, with the key as it is then.
        if (!m_pendingModelFetches.contains(provider)) {
            // The selected provider goes to the front, as its names are the ones the field is
            // offering now.
            if (provider == this->provider())
                m_pendingModelFetches.prepend(provider);
            else
                m_pendingModelFetches.append(provider);
        }
        return;
    }
    // Set before the coroutine starts. A fetch that ends without waiting, as with a bad address,
    // clears the flag through finishModelFetch; setting it afterwards would leave it on and block
    // later fetches.
    setLoadingModels(true);
    if (provider == Provider::openRouter) {
        auto task = fetchRouterModels(m_lifetime);
        Q_UNUSED(task);
    } else {
        auto task = fetchAlibabaModels(provider, m_lifetime);
        Q_UNUSED(task);
    }
}

void ProviderCardModel::finishModelFetch()
{
    // Has to be cleared first, or requestModels would put the provider straight back in the queue.
    setLoadingModels(false);
    // Goes on until a fetch has started or the queue is empty. If the first provider's key has
    // become too short, requestModels starts nothing for it and the next one gets its turn.
    while (!m_pendingModelFetches.isEmpty() && !m_isLoadingModels)
        requestModels(m_pendingModelFetches.takeFirst());
}

QCoro::Task<> ProviderCardModel::fetchAlibabaModels(Provider provider, CancelToken token)
{
    QPointer<ProviderCardModel> self(this);
    const QString key = keyOf(provider);
    const QString base = provider == Provider::qwenCloudIntl ? m_settings.qwenCloudIntlBaseUrl()
                                                             : m_settings.bailianBaseUrl();
    const QUrl url(base + QStringLiteral("/models"), QUrl::StrictMode);
    // Being valid is not enough: a base such as "host/v1" gives "host/v1/models", which QUrl
    // accepts as a relative path with neither scheme nor host.
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        logCard(errorPrefix(provider)
            + QStringLiteral("the base URL \"%1\" does not form a valid address").arg(base));
        // Every end of a fetch while the card lives must come through here, or the loading flag
        // stays on and the queue never moves.
        finishModelFetch();
        co_return;
    }
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + Network::headerSafe(key));
    std::optional<QStringList> models;
    try {
        const Network::Response response
            = co_await Network::send(request, "GET", {}, ModelListTimeoutMs, token);
        // Nothing of the card may be touched from here on unless it still exists, not even to log
        // through its members.
        if (!self)
            co_return;
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(response.body, &parseError);
        if (parseError.error != QJsonParseError::NoError)
            logCard(errorPrefix(provider) + parseError.errorString());
        else
            models = parseAlibabaModels(document);
    } catch (const Error &error) {
        // Returns without finishModelFetch: the token is the card's lifetime token, cancelled in
        // the destructor, so there is no loading state left to end.
        if (!self || error.isCancelled())
            co_return;
        logCard(errorPrefix(provider) + error.description());
    }
    // After a failed request or an unreadable answer there is no value here, and the names fetched
    // earlier stay on offer.
    if (models)
        setModels(provider, *models);
    finishModelFetch();
}

QCoro::Task<> ProviderCardModel::fetchRouterModels(CancelToken token)
{
    QPointer<ProviderCardModel> self(this);
    const std::unique_ptr<MultimodalLLMProvider> client = makeClient(Provider::openRouter);
    // listModels is called on the router's own class, so the general client has to be cast. The
    // cast gives null for a missing client as well as for one of another type, and both end the
    // fetch.
    const auto *router = dynamic_cast<const OpenRouterProvider *>(client.get());
    if (!router) {
        finishModelFetch();
        co_return;
    }
    std::optional<QStringList> ids;
    try {
        const auto models = co_await router->listModels(token);
        // Set even if the service names no models, so that an empty answer replaces the old list
        // while a failure does not. The names keep the service's order; they are not sorted here.
        ids.emplace();
        for (const auto &model : models)
            ids->append(model.id);
    } catch (const Error &error) {
        if (!self || error.isCancelled())
            co_return;
        logCard(errorPrefix(Provider::openRouter) + error.description());
    }
    if (!self)
        co_return;
    if (ids)
        setModels(Provider::openRouter, *ids);
    finishModelFetch();
}

void ProviderCardModel::setLoadingModels(bool value)
{
    if (m_isLoadingModels == value)
        return;
    m_isLoadingModels = value;
    Q_EMIT isLoadingModelsChanged();
}

void ProviderCardModel::setModels(Provider provider, const QStringList &models)
{
    QStringList *list = nullptr;
    switch (provider) {
    case Provider::bailian:
        list = &m_bailianModels;
        break;
    case Provider::qwenCloudIntl:
        list = &m_qwenCloudIntlModels;
        break;
    case Provider::openRouter:
        list = &m_openRouterModels;
        break;
    case Provider::dictra:
        return; // no list of its own
    }
    // A list equal to the stored one raises no signal, so repeated fetches do not make the views
    // rebuild their suggestions.
    if (!list || *list == models)
        return;
    *list = models;
    Q_EMIT modelListsChanged();
}

// --- usage ----------------------------------------------------------------------------------

int ProviderCardModel::sessionPct() const
{
    return int(m_collaborators.quota.sessionPct());
}

int ProviderCardModel::weeklyPct() const
{
    return int(m_collaborators.quota.weeklyPct());
}

QString ProviderCardModel::sessionResetText() const
{
    return formatResetsIn(m_collaborators.quota.sessionResetsIn(), ResetStyle::relative,
        m_settings.appLanguage(), m_collaborators.clock.now());
}

QString ProviderCardModel::weeklyResetText() const
{
    return formatResetsIn(m_collaborators.quota.weeklyResetsIn(), ResetStyle::weekday,
        m_settings.appLanguage(), m_collaborators.clock.now());
}

QString ProviderCardModel::creditsText() const
{
    return formatCredits(m_collaborators.quota.creditsBalance());
}

void ProviderCardModel::usageAppeared()
{
    // Only starts the refresh; new figures reach the views through the quota's usageChanged,
    // connected in the constructor.
    m_collaborators.quota.startRefresh();
}

QString ProviderCardModel::formatResetsIn(
    qint64 seconds, ResetStyle style, AppLanguage language, const QDateTime &now)
{
    // No time left, or none known, gives an empty text.
    if (seconds < 1)
        return {};
    if (style == ResetStyle::weekday) {
        // Only this style needs `now`, to turn the seconds left into a moment on the user's local
        // clock. The relative style counts the seconds alone.
        const QDateTime moment = now.addSecs(seconds).toLocalTime();
        const bool zh = language == AppLanguage::zh;
        // Named outright so that the weekday follows the language of the app and not that of the
        // system.
        const QLocale locale(zh ? QStringLiteral("zh_CN") : QStringLiteral("en_US"));
        const QString when
            = locale.toString(moment, zh ? QStringLiteral("ddd HH:mm") : QStringLiteral("ddd h:mm AP"));
        return L::format(L::text(u"resetsAt", language), QStringList { when });
    }
    // Minutes are rounded down. 5400 seconds leave a rest of 1800 and give 1 hour 30 minutes; 3630
    // leave 30, less than a minute, and give just 1 hour.
    const qint64 rest = seconds % 3600;
    const qint64 minutes = rest / 60;
    if (seconds >= 3600) {
        const qint64 hours = seconds / 3600;
        if (rest < 60)
            return L::format(L::text(u"resetsInHours", language), { hours });
        return L::format(L::text(u"resetsInHoursMinutes", language), { hours, minutes });
    }
    // Under an hour the rest is the whole time. 150 seconds give 2 minutes, and 45 give 1, so the
    // text never says 0 minutes.
    return L::format(L::text(u"resetsInMinutes", language), { rest < 60 ? qint64(1) : minutes });
}

QString ProviderCardModel::usageBarColorName(qint64 pct)
{
    // The higher limit is tested first. 84 gives the accent, 85 to 99 orange, and 100 or more the
    // error colour.
    if (pct >= 100)
        return QStringLiteral("error");
    if (pct >= 85)
        return QStringLiteral("systemOrange");
    return QStringLiteral("accent");
}

QColor ProviderCardModel::usageBarColor(int pct) const
{
    // The limits live in usageBarColorName alone. The names compared here must match the ones it
    // returns, as an unknown name falls through to the accent.
    const QString name = usageBarColorName(pct);
    if (name == QLatin1String("error"))
        return Palette::error;
    if (name == QLatin1String("systemOrange"))
        return QColor(0xFF, 0x9F, 0x0A); // the system orange
    return Palette::accent;
}

double ProviderCardModel::usageFraction(int pct) const
{
    // Dividing by 100.0 keeps the fraction, which whole-number division would lose. 45 gives 0.45,
    // and 130 is held at 1.0 so the bar does not run past its end.
    return std::clamp(pct / 100.0, 0.0, 1.0);
}

QString ProviderCardModel::formatCredits(double balance)
{
    // Written as a negation so that NaN, which fails every comparison, also gives an empty text. A
    // balance of 12.5 reads ¥12.50.
    if (!(balance > 0))
        return {};
    return QStringLiteral("¥") + QString::number(balance, 'f', 2);
}

// --- permissions footer ---------------------------------------------------------------------

int ProviderCardModel::chromePluginStatus() const
{
    // Handed out as an int; without a plugin manager it is unknown, so chromePluginConnected is
    // false.
    return m_collaborators.chromePlugin ? int(m_collaborators.chromePlugin->statusKind())
                                        : int(ChromePluginStatus::unknown);
}

bool ProviderCardModel::chromePluginConnected() const
{
    return chromePluginStatus() == int(ChromePluginStatus::connected);
}

void ProviderCardModel::setShowChromePluginGuide(bool value)
{
    if (m_showChromePluginGuide == value)
        return;
    m_showChromePluginGuide = value;
    Q_EMIT showChromePluginGuideChanged();
}

void ProviderCardModel::requestAccessibility()
{
    // Only asks for the permission. What the card shows changes with the next probe(), which reads
    // the state anew.
    if (m_collaborators.requestAccessibility)
        m_collaborators.requestAccessibility();
}

void ProviderCardModel::requestScreenRecording()
{
    if (m_collaborators.requestScreenRecording)
        m_collaborators.requestScreenRecording();
}

void ProviderCardModel::openNetworkSettings()
{
    if (m_collaborators.openNetworkSettings)
        m_collaborators.openNetworkSettings();
}
