#pragma once

#include "Core/SettingsTypes.h"

#include <QObject>
#include <QReadWriteLock>
#include <QString>
#include <QStringList>

class UserDefaults;
class SecretStore;

// Every user setting, loaded once from the user defaults (the API keys from the keychain) and
// written back by every setter. Setters run on the main thread; every member can be read from
// any thread. A setter persists even an equal value but notifies only on a real change.
class SettingsStore : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString providerRaw READ providerRaw WRITE setProviderRaw NOTIFY providerChanged)
    Q_PROPERTY(QString bailianApiKey READ bailianApiKey WRITE setBailianApiKey NOTIFY settingsChanged)
    Q_PROPERTY(QString bailianBaseUrl READ bailianBaseUrl WRITE setBailianBaseUrl NOTIFY settingsChanged)
    Q_PROPERTY(QString bailianModel READ bailianModel WRITE setBailianModel NOTIFY settingsChanged)
    Q_PROPERTY(QString bailianAsrModel READ bailianAsrModel WRITE setBailianAsrModel NOTIFY settingsChanged)
    Q_PROPERTY(QString qwenCloudIntlApiKey READ qwenCloudIntlApiKey WRITE setQwenCloudIntlApiKey NOTIFY
            settingsChanged)
    Q_PROPERTY(QString qwenCloudIntlBaseUrl READ qwenCloudIntlBaseUrl WRITE setQwenCloudIntlBaseUrl NOTIFY
            settingsChanged)
    Q_PROPERTY(
        QString qwenCloudIntlModel READ qwenCloudIntlModel WRITE setQwenCloudIntlModel NOTIFY settingsChanged)
    Q_PROPERTY(QString qwenCloudIntlAsrModel READ qwenCloudIntlAsrModel WRITE setQwenCloudIntlAsrModel NOTIFY
            settingsChanged)
    Q_PROPERTY(
        QString openRouterApiKey READ openRouterApiKey WRITE setOpenRouterApiKey NOTIFY settingsChanged)
    Q_PROPERTY(QString openRouterModel READ openRouterModel WRITE setOpenRouterModel NOTIFY settingsChanged)
    Q_PROPERTY(QString targetLanguage READ targetLanguage WRITE setTargetLanguage NOTIFY settingsChanged)
    Q_PROPERTY(
        bool bluetoothKeepAlive READ bluetoothKeepAlive WRITE setBluetoothKeepAlive NOTIFY settingsChanged)
    Q_PROPERTY(QString appLanguageRaw READ appLanguageRaw WRITE setAppLanguageRaw NOTIFY appLanguageChanged)
    Q_PROPERTY(QString nimbarosaBaseURL READ nimbarosaBaseURL NOTIFY settingsChanged)
    Q_PROPERTY(
        QString wechatVisionModel READ wechatVisionModel WRITE setWechatVisionModel NOTIFY settingsChanged)
    Q_PROPERTY(QString bailianPromptAsr READ bailianPromptAsr WRITE setBailianPromptAsr NOTIFY promptsChanged)
    Q_PROPERTY(QString bailianPromptTranslation READ bailianPromptTranslation WRITE
            setBailianPromptTranslation NOTIFY promptsChanged)
    Q_PROPERTY(QString bailianPromptQa READ bailianPromptQa WRITE setBailianPromptQa NOTIFY promptsChanged)
    Q_PROPERTY(QString orPromptAsr READ orPromptAsr WRITE setOrPromptAsr NOTIFY promptsChanged)
    Q_PROPERTY(QString orPromptTranslation READ orPromptTranslation WRITE setOrPromptTranslation NOTIFY
            promptsChanged)
    Q_PROPERTY(QString orPromptQa READ orPromptQa WRITE setOrPromptQa NOTIFY promptsChanged)
    Q_PROPERTY(
        QString wechatReplyPrompt READ wechatReplyPrompt WRITE setWechatReplyPrompt NOTIFY promptsChanged)
    Q_PROPERTY(bool keychainAvailable READ keychainAvailable NOTIFY keychainAvailableChanged)

public:
    // What the store takes from outside besides its storage.
    struct Environment
    {
        QString backendBaseUrl; // "apiBaseURL" of the environment entry
        QStringList systemLanguages; // the system's preferred languages, first = most preferred
        // The developer ".env" files to try in order; empty outside a development run.
        QStringList envFileCandidates;
    };

    // The seven per-language prompts, in loading and migration order.
    enum class Prompt {
        bailianPromptAsr,
        bailianPromptTranslation,
        bailianPromptQa,
        orPromptAsr,
        orPromptTranslation,
        orPromptQa,
        wechatReplyPrompt,
    };
    static const QList<Prompt> &allPrompts();
    static QString promptName(Prompt prompt);
    static QString builtInPrompt(Prompt prompt, AppLanguage language);
    // The older built-in text (three text-model prompts only; empty otherwise).
    static QString olderBuiltInPrompt(Prompt prompt);
    static bool isBuiltInOrEmptyPrompt(const QString &text);

    static QString defaultBailianBaseUrl();
    static QString defaultQwenCloudIntlBaseUrl();

    SettingsStore(
        UserDefaults &defaults, SecretStore &secrets, Environment environment, QObject *parent = nullptr);

    // What the program's store is given: the account backend's address, the desktop's
    // languages and, in a development run only, the developer ".env" files to read.
    static Environment programEnvironment();

    // The process's store, which the application builds over the installed user defaults and
    // keychain and sets; the program stops with a message when it is asked for before that.
    static SettingsStore &shared();
    static void setShared(SettingsStore *store);

    // The platform's own texts (the descriptions of network errors) follow the window's
    // language from now on, as a desktop gives them in its user's.
    void letErrorTextsFollowLanguage();

    // The user defaults the settings are kept in, with the Linux layer's own keys.
    const UserDefaults &defaults() const { return m_defaults; }

    Provider provider() const;
    void setProvider(Provider provider);
    QString bailianApiKey() const;
    void setBailianApiKey(const QString &value);
    QString bailianBaseUrl() const;
    void setBailianBaseUrl(const QString &value);
    QString bailianModel() const;
    void setBailianModel(const QString &value);
    QString bailianAsrModel() const;
    void setBailianAsrModel(const QString &value);
    QString qwenCloudIntlApiKey() const;
    void setQwenCloudIntlApiKey(const QString &value);
    QString qwenCloudIntlBaseUrl() const;
    void setQwenCloudIntlBaseUrl(const QString &value);
    QString qwenCloudIntlModel() const;
    void setQwenCloudIntlModel(const QString &value);
    QString qwenCloudIntlAsrModel() const;
    void setQwenCloudIntlAsrModel(const QString &value);
    QString openRouterApiKey() const;
    void setOpenRouterApiKey(const QString &value);
    QString openRouterModel() const;
    void setOpenRouterModel(const QString &value);
    QString targetLanguage() const;
    void setTargetLanguage(const QString &value);
    bool bluetoothKeepAlive() const;
    void setBluetoothKeepAlive(bool value);
    AppLanguage appLanguage() const;
    void setAppLanguage(AppLanguage language);
    QString nimbarosaBaseURL() const;
    QString wechatVisionModel() const;
    void setWechatVisionModel(const QString &value);

    // The prompt of the current UI language; writing stores it under "<name>.zh" / "<name>.en".
    QString prompt(Prompt prompt) const;
    void setPrompt(Prompt prompt, const QString &value);
    // The stored field of one language (for tests and the settings views).
    QString promptField(Prompt prompt, AppLanguage language) const;

    QString bailianPromptAsr() const { return prompt(Prompt::bailianPromptAsr); }
    void setBailianPromptAsr(const QString &v) { setPrompt(Prompt::bailianPromptAsr, v); }
    QString bailianPromptTranslation() const { return prompt(Prompt::bailianPromptTranslation); }
    void setBailianPromptTranslation(const QString &v) { setPrompt(Prompt::bailianPromptTranslation, v); }
    QString bailianPromptQa() const { return prompt(Prompt::bailianPromptQa); }
    void setBailianPromptQa(const QString &v) { setPrompt(Prompt::bailianPromptQa, v); }
    QString orPromptAsr() const { return prompt(Prompt::orPromptAsr); }
    void setOrPromptAsr(const QString &v) { setPrompt(Prompt::orPromptAsr, v); }
    QString orPromptTranslation() const { return prompt(Prompt::orPromptTranslation); }
    void setOrPromptTranslation(const QString &v) { setPrompt(Prompt::orPromptTranslation, v); }
    QString orPromptQa() const { return prompt(Prompt::orPromptQa); }
    void setOrPromptQa(const QString &v) { setPrompt(Prompt::orPromptQa, v); }
    QString wechatReplyPrompt() const { return prompt(Prompt::wechatReplyPrompt); }
    void setWechatReplyPrompt(const QString &v) { setPrompt(Prompt::wechatReplyPrompt, v); }

    // Stores the system-derived language when none is stored (the last start-up step).
    void detectLanguageIfNeeded();

    // False when the keychain did not answer: keys then last only for this run.
    bool keychainAvailable() const;

    // A key as the user types it: the setting takes it at once (checks and requests use it),
    // the keychain only through storeTypedApiKeys(), so that a typed key is written once and
    // not once per keystroke. The setters above write at once.
    enum class Key { bailianApiKey, qwenCloudIntlApiKey, openRouterApiKey, count };
    void typeApiKey(Key key, const QString &value);
    // Writes every typed key the keychain has not been given yet; `waiting` waits for its
    // answer (at quit, when no event loop is left to finish a write).
    enum class KeyWrite { later, waiting };
    void storeTypedApiKeys(KeyWrite write = KeyWrite::later);

    // For QML.
    QString providerRaw() const { return Providers::rawValue(provider()); }
    void setProviderRaw(const QString &raw);
    QString appLanguageRaw() const { return AppLanguages::rawValue(appLanguage()); }
    void setAppLanguageRaw(const QString &raw);

    // Applies the lines of a developer ".env" text (exposed for tests). A key counts as empty
    // only when the keychain said it holds none: one it could not read is never filled.
    void parseEnv(const QString &text);

Q_SIGNALS:
    void providerChanged();
    void appLanguageChanged();
    void settingsChanged();
    void promptsChanged();
    void keychainAvailableChanged();
    // Every real change, with the key of the setting ("provider", "bailianModel", ...).
    void settingChanged(const QString &key);

private:
    enum class Text {
        bailianBaseUrl,
        bailianModel,
        bailianAsrModel,
        qwenCloudIntlBaseUrl,
        qwenCloudIntlModel,
        qwenCloudIntlAsrModel,
        openRouterModel,
        targetLanguage,
        wechatVisionModel,
        count
    };
    static QString textKey(Text text);
    static QString textDefault(Text text);
    static QString secretName(Key key);

    // Sets a field under the lock; true when the value changed.
    template <class T> bool assign(T &field, const T &value);
    QString text(Text t) const;
    void setText(Text t, const QString &value);
    QString apiKey(Key k) const;
    void setApiKey(Key k, const QString &value);
    void writeKeyLater(Key k, const QString &value);
    QString loadApiKey(Key k);
    bool apiKeyIsEmpty(Key k) const;
    void fillFromEnv(Key k, const QString &value);
    void migrateLegacyPromptsIfNeeded();
    void loadLocalizedPrompts();
    void loadEnvIfNeeded();
    void updateKeychainAvailability();

    UserDefaults &m_defaults;
    SecretStore &m_secrets;
    Environment m_environment;

    mutable QReadWriteLock m_lock;
    Provider m_provider = Provider::bailian;
    AppLanguage m_appLanguage = AppLanguage::en;
    bool m_bluetoothKeepAlive = true;
    QString m_texts[int(Text::count)];
    QString m_keys[int(Key::count)];
    // The keychain failed to answer for these keys at start: their stored value is unknown.
    bool m_keyUnread[int(Key::count)] = {};
    // Typed keys the keychain has not been given yet.
    bool m_keyTyped[int(Key::count)] = {};
    // While the ".env" import runs: whether every key it filled is in the keychain.
    struct EnvImport
    {
        bool incomplete = false;
    };
    EnvImport *m_envImport = nullptr;
    QString m_prompts[7][2];
    QString m_nimbarosaBaseURL;
    bool m_keychainAvailable = true;
};
