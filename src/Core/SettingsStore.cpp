/*
 * Keeps the program's settings in memory, backed by m_defaults for ordinary values and by
 * m_secrets for API keys. The constructor sets the values used when nothing is stored, lays the
 * stored ones over them, carries over older prompts and last lets a ".env" file fill empty keys.
 * After that, getters read the memory copy under m_lock, while setters change it, pass the value
 * on to be stored and emit signals only for a real change, with the lock released. A typed key
 * stays in memory until storeTypedApiKeys writes it.
 */
#include "SettingsStore.h"

#include "Core/AppEnvironment.h"
#include "Platform/AppPaths.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Utils/Error.h"
#include "Utils/InstanceSlot.h"
#include "Utils/Log.h"
#include "Utils/PeerLog.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>

namespace {
const Logger logSettings(u"SettingsStore");

const QString MigratedFlag = QStringLiteral("localizedPromptsMigrated.v1");
// Holds the string "1" once an import is complete, unlike MigratedFlag, which holds a boolean.
const QString EnvLoadedFlag = QStringLiteral("envLoaded");

struct PromptTexts
{
    QString zh;
    QString en;
    QString older;
};

// Built-in prompt texts: Chinese, English, and the older text that still counts as built-in
// when customised prompts are carried over.
const PromptTexts &promptTexts(SettingsStore::Prompt prompt)
{
    // Rows are picked by the numeric value of Prompt, so their order must follow the enum's. An
    // empty third text means there is no older version to recognise.
    static const PromptTexts table[] = {
        { QStringLiteral("你是一个文字整理助手。用户会提供一段语音识别后的原始文本，可能包含口语化表达、语气"
                         "词或轻微识别错误。请将其整理为通顺、准确的文字，保留原意，不要添加额外内容。只输出"
                         "整理后的文本，不要解释。"),
            QStringLiteral("You are a text polishing assistant. The user will provide raw speech-to-text "
                           "output that may contain filler words, informal phrasing, or minor recognition "
                           "errors. Rewrite it into clear, accurate text while preserving the original "
                           "meaning. Output only the polished text, with no explanation."),
            QStringLiteral(
                "你是一个文字整理助手。用户会提供一段语音识别（ASR）的原始文本，可能包含口语化表达、语气词或"
                "轻微的识别错误。请将其整理为通顺、准确的书面文字，保留原意，不要添加额外内容。只输出整理后的"
                "文本，不要解释。只润色不要改变原意，如果用户说的是一个问句，不要回答问题。") },
        { QStringLiteral("你是一位专业翻译。请将用户发来的文字翻译为{language}"
                         "。保持原意，表达自然。只输出译文，不要解释。"),
            QStringLiteral(
                "You are a professional translator. Translate the user's text into {language}. Preserve the "
                "meaning and make the wording natural. Output only the translation, with no explanation."),
            QStringLiteral("你是一位专业翻译。请将用户发来的文字翻译为{language}"
                           "。保持原意，语句通顺自然。只输出译文，不要解释。注意如果用户是中英文混杂着输入的"
                           "，也请保留原始的中英文混杂方式输出译文，因为用户就是想强调某些词才用的英文。") },
        { QStringLiteral("你是一个问答助手。请根据用户的问题给出简洁、准确的回答。只输出回答内容，不要解释你"
                         "的推理过程。"),
            QStringLiteral("You are a helpful assistant. Answer the user's question concisely and "
                           "accurately. Output only the answer."),
            QStringLiteral(
                "You are a helpful assistant. Answer the user's question concisely and accurately.") },
        { QStringLiteral("请听取语音内容并准确转写。只输出转写文本，不要解释，不要添加前缀。"),
            QStringLiteral("Listen to the audio and transcribe it accurately. Output only the transcribed "
                           "text, nothing else."),
            QStringLiteral("") },
        { QStringLiteral(
              "请听取语音内容，并将其翻译为{language}。保持原意，表达自然。只输出译文，不要解释。"),
            QStringLiteral("Listen to the audio and translate the speech into {language}. Output only the "
                           "translation, nothing else."),
            QStringLiteral("") },
        { QStringLiteral(
              "请听取用户的语音问题，并给出简洁、准确的回答。只输出回答内容，不要解释你的推理过程。"),
            QStringLiteral("You are a helpful assistant. Listen to the user's audio question and provide a "
                           "concise, accurate answer."),
            QStringLiteral("") },
        { QStringLiteral("你是一个聊天回复助手。根据聊天记录的上下文和对话风格，生成一条合适的回复。回复应该"
                         "自然、简洁，符合之前的对话风格和语气。只输出回复内容，不要任何解释或前缀。"),
            QStringLiteral("You are a chat reply assistant. Read the conversation context and generate one "
                           "natural, concise reply that matches the tone of the conversation. Output only "
                           "the reply, with no explanation or prefix."),
            QStringLiteral("") },
    };
    return table[int(prompt)];
}

// The column of a language in m_prompts. The constructor fills columns 0 and 1 by number, so a
// change here must be made there too.
int languageIndex(AppLanguage language)
{
    return language == AppLanguage::zh ? 0 : 1;
}

// The key a prompt is stored under for one language, such as "orPromptQa.en". The name without a
// suffix is the older key, which only the migration reads.
QString suffixed(SettingsStore::Prompt prompt, AppLanguage language)
{
    return SettingsStore::promptName(prompt)
        + (language == AppLanguage::zh ? QStringLiteral(".zh") : QStringLiteral(".en"));
}

// One line for a stored value this version cannot use: the key, the value as the file holds
// it (cut short: the file is the user's to edit) and what this run uses instead.
void logUnusable(const QString &key, const QJsonValue &stored, const QJsonValue &used)
{
    // A JSON document holds an array or an object but no bare value, so the value is wrapped in an
    // array and the brackets are cut off again: true becomes "[true]", 6 characters, and mid(1, 4)
    // leaves "true".
    const auto json = [](const QJsonValue &value) {
        const QByteArray array = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
        return QString::fromUtf8(array.mid(1, array.size() - 2));
    };
    // The three texts are filled in by one arg() call, so a "%3" inside the stored value stays
    // plain text instead of being replaced.
    logSettings(QStringLiteral("Kept \"%1\": %2 in the settings file, which this version cannot use; this "
                               "run uses %3")
                    .arg(key, Log::peerField(json(stored)), json(used)));
}

// Spaces and tabs only, as the import trims them.
QString trimBlanks(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    // The Unicode space category also covers the no-break space and the ideographic space. A tab
    // is a control character there, so it needs its own test.
    auto blank = [](QChar c) {
        return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
    };
    // Text of blanks alone moves start up to end; the second loop then has nothing to do and the
    // result is empty.
    while (start < end && blank(text.at(start)))
        ++start;
    while (end > start && blank(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}
} // namespace

// Every loop over the prompts goes through this list: defaults, migration, loading and the
// built-in check. A prompt missing here would get no text from any of them.
const QList<SettingsStore::Prompt> &SettingsStore::allPrompts()
{
    static const QList<Prompt> prompts { Prompt::bailianPromptAsr, Prompt::bailianPromptTranslation,
        Prompt::bailianPromptQa, Prompt::orPromptAsr, Prompt::orPromptTranslation, Prompt::orPromptQa,
        Prompt::wechatReplyPrompt };
    return prompts;
}

// These names are part of the stored keys, so changing one would cut the user's saved prompt off
// from its setting.
QString SettingsStore::promptName(Prompt prompt)
{
    switch (prompt) {
    case Prompt::bailianPromptAsr:
        return QStringLiteral("bailianPromptAsr");
    case Prompt::bailianPromptTranslation:
        return QStringLiteral("bailianPromptTranslation");
    case Prompt::bailianPromptQa:
        return QStringLiteral("bailianPromptQa");
    case Prompt::orPromptAsr:
        return QStringLiteral("orPromptAsr");
    case Prompt::orPromptTranslation:
        return QStringLiteral("orPromptTranslation");
    case Prompt::orPromptQa:
        return QStringLiteral("orPromptQa");
    case Prompt::wechatReplyPrompt:
        return QStringLiteral("wechatReplyPrompt");
    }
    return {};
}

// A "{language}" in the text is returned as it stands; filling it in is left to the caller.
QString SettingsStore::builtInPrompt(Prompt prompt, AppLanguage language)
{
    const auto &texts = promptTexts(prompt);
    return language == AppLanguage::zh ? texts.zh : texts.en;
}

QString SettingsStore::olderBuiltInPrompt(Prompt prompt)
{
    return promptTexts(prompt).older;
}

// Tells text the user wrote from text the program supplied. The comparison is exact apart from
// blanks at the ends, so a built-in prompt with one word changed counts as the user's own.
bool SettingsStore::isBuiltInOrEmptyPrompt(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return true;
    // Compared with the texts of every prompt, not just the one it was stored for, so a built-in
    // text saved under another prompt's key is not taken for a customised one either.
    for (Prompt p : allPrompts()) {
        const auto &texts = promptTexts(p);
        if (trimmed == texts.zh || trimmed == texts.en || (!texts.older.isEmpty() && trimmed == texts.older))
            return true;
    }
    return false;
}

QString SettingsStore::defaultBailianBaseUrl()
{
    return QStringLiteral("https://dashscope.aliyuncs.com/compatible-mode/v1");
}

QString SettingsStore::defaultQwenCloudIntlBaseUrl()
{
    return QStringLiteral("https://dashscope-intl.aliyuncs.com/compatible-mode/v1");
}

// Both the key in the settings file and the name that settingChanged carries for this setting.
// Text::count only gives the number of settings and has no key.
QString SettingsStore::textKey(Text text)
{
    switch (text) {
    case Text::bailianBaseUrl:
        return QStringLiteral("bailianBaseUrl");
    case Text::bailianModel:
        return QStringLiteral("bailianModel");
    case Text::bailianAsrModel:
        return QStringLiteral("bailianAsrModel");
    case Text::qwenCloudIntlBaseUrl:
        return QStringLiteral("qwenCloudIntlBaseUrl");
    case Text::qwenCloudIntlModel:
        return QStringLiteral("qwenCloudIntlModel");
    case Text::qwenCloudIntlAsrModel:
        return QStringLiteral("qwenCloudIntlAsrModel");
    case Text::openRouterModel:
        return QStringLiteral("openRouterModel");
    case Text::targetLanguage:
        return QStringLiteral("targetLanguage");
    case Text::wechatVisionModel:
        return QStringLiteral("wechatVisionModel");
    case Text::count:
        break;
    }
    return {};
}

// The value used when nothing is stored, and also for a run that meets a stored value of the wrong
// type.
QString SettingsStore::textDefault(Text text)
{
    switch (text) {
    case Text::bailianBaseUrl:
        return defaultBailianBaseUrl();
    case Text::qwenCloudIntlBaseUrl:
        return defaultQwenCloudIntlBaseUrl();
    case Text::bailianModel:
    case Text::qwenCloudIntlModel:
    case Text::wechatVisionModel:
        return QStringLiteral("qwen3.6-plus");
    case Text::bailianAsrModel:
    case Text::qwenCloudIntlAsrModel:
        return QStringLiteral("qwen3-asr-flash-realtime");
    case Text::openRouterModel:
        return QStringLiteral("google/gemini-2.5-flash");
    case Text::targetLanguage:
        return QStringLiteral("English");
    case Text::count:
        break;
    }
    return {};
}

// The name of the entry in the keychain. loadApiKey looks for the same name in the user defaults,
// where a key may still lie from before.
QString SettingsStore::secretName(Key key)
{
    switch (key) {
    case Key::bailianApiKey:
        return QStringLiteral("bailianApiKey");
    case Key::qwenCloudIntlApiKey:
        return QStringLiteral("qwenCloudIntlApiKey");
    case Key::openRouterApiKey:
        return QStringLiteral("openRouterApiKey");
    case Key::count:
        break;
    }
    return {};
}

// The order of the steps matters. Defaults come first because an unusable stored value leaves its
// field untouched; the language comes before the prompts because the migration files older prompts
// under it; the keys come before the ".env" file because that fills only empty ones. Signals
// emitted here reach nobody, as nothing can be connected to the object yet.
SettingsStore::SettingsStore(
    UserDefaults &defaults, SecretStore &secrets, Environment environment, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults)
    , m_secrets(secrets)
    , m_environment(std::move(environment))
{
    // What is written back below is what start-up assumes, not a change the user made: it reaches
    // a settings file that was read in one write when the start-up is done, and never replaces
    // one that could not be read or decoded.
    const UserDefaults::StartUp startUp(m_defaults);

    // 1. Every setting starts at its value when absent.
    for (int i = 0; i < int(Text::count); ++i)
        m_texts[i] = textDefault(Text(i));
    for (Prompt p : allPrompts()) {
        m_prompts[int(p)][0] = builtInPrompt(p, AppLanguage::zh);
        m_prompts[int(p)][1] = builtInPrompt(p, AppLanguage::en);
    }
    // Set directly rather than through the setter, so that a stored language that cannot be used
    // leaves this one in force and the file unchanged.
    const AppLanguage systemLanguage = AppLanguages::fromSystemLanguages(m_environment.systemLanguages);
    m_appLanguage = systemLanguage;
    m_nimbarosaBaseURL = m_environment.backendBaseUrl;

    // 2. Read each setting and write it straight back through its setter (an absent one at its
    // value when absent). A stored value this version cannot use (a provider or a language of a
    // newer version, a flag written as text) is left in the file as it is, for the version that
    // wrote it: this run goes on with the value when absent, which step 1 set, and says so.
    const auto readText = [this](Text t) {
        // An absent value and a value of another type must be told apart: the first is written to
        // the settings as the default, the second is only logged. Reading it as a string straight
        // away would make both look empty.
        const QJsonValue stored = m_defaults.value(textKey(t));
        if (stored.isUndefined() || stored.isString())
            setText(t, stored.isString() ? stored.toString() : textDefault(t));
        else
            logUnusable(textKey(t), stored, textDefault(t));
    };
    const QJsonValue storedProvider = m_defaults.value(QStringLiteral("provider"));
    const auto provider = Providers::fromRawValue(storedProvider.toString());
    // value_or serves only the absent case here. A string that names no known provider goes to the
    // log branch, so it is not overwritten with bailian.
    if (storedProvider.isUndefined() || (storedProvider.isString() && provider))
        setProvider(provider.value_or(Provider::bailian));
    else
        logUnusable(QStringLiteral("provider"), storedProvider, Providers::rawValue(Provider::bailian));
    // Keys are put into the field without setApiKey, which would write back to the keychain what
    // has just been read from it and clear the mark of a failed read.
    m_keys[int(Key::bailianApiKey)] = loadApiKey(Key::bailianApiKey);
    readText(Text::bailianBaseUrl);
    readText(Text::bailianModel);
    readText(Text::bailianAsrModel);
    m_keys[int(Key::qwenCloudIntlApiKey)] = loadApiKey(Key::qwenCloudIntlApiKey);
    readText(Text::qwenCloudIntlBaseUrl);
    readText(Text::qwenCloudIntlModel);
    readText(Text::qwenCloudIntlAsrModel);
    m_keys[int(Key::openRouterApiKey)] = loadApiKey(Key::openRouterApiKey);
    readText(Text::openRouterModel);
    readText(Text::targetLanguage);
    const QJsonValue storedKeepAlive = m_defaults.value(QStringLiteral("bluetoothKeepAlive"));
    // toBool(true) gives true for an absent value, so the keep-alive is on until the user turns it
    // off.
    if (storedKeepAlive.isUndefined() || storedKeepAlive.isBool())
        setBluetoothKeepAlive(storedKeepAlive.toBool(true));
    else
        logUnusable(QStringLiteral("bluetoothKeepAlive"), storedKeepAlive, true);
    const QJsonValue storedLanguage = m_defaults.value(QStringLiteral("appLanguage"));
    const auto language = AppLanguages::fromRawValue(storedLanguage.toString());
    // An absent language is stored as the system's at this start, so later starts read it back and
    // no longer follow a change of the system language.
    if (storedLanguage.isUndefined() || (storedLanguage.isString() && language))
        setAppLanguage(language.value_or(systemLanguage));
    else
        logUnusable(QStringLiteral("appLanguage"), storedLanguage, AppLanguages::rawValue(systemLanguage));

    // 3. The per-language prompts, after carrying over the older unsuffixed keys.
    loadLocalizedPrompts();

    // 4. and 5.
    readText(Text::wechatVisionModel);
    // Goes one way: the environment's address replaces whatever is stored, and the stored one is
    // not read back here.
    m_defaults.setValue(QStringLiteral("nimbarosaBaseURL"), m_nimbarosaBaseURL);

    // 6. The developer ".env" file may fill empty keys.
    loadEnvIfNeeded();
    // Comes last so that it reports the state after the reads and writes above have used the
    // keychain.
    updateKeychainAvailability();
}

SettingsStore::Environment SettingsStore::programEnvironment()
{
    Environment environment;
    environment.backendBaseUrl = AppEnvironment::apiBaseURL();
    environment.systemLanguages = QLocale::system().uiLanguages();
    // Only a run from the build tree reads a developer ".env": first the one of the checkout
    // the build was configured from, then one in the working folder.
    const QString checkout = AppPaths::developmentSourceDir();
    // An empty path means the run is not from a build tree; the candidate list then stays empty
    // and loadEnvIfNeeded has no file to open.
    if (!checkout.isEmpty()) {
        environment.envFileCandidates = {
            QDir::cleanPath(checkout + QStringLiteral("/.env")),
            QDir::cleanPath(QDir::currentPath() + QStringLiteral("/.env")),
        };
    }
    return environment;
}

SettingsStore &SettingsStore::shared()
{
    return InstanceSlot<SettingsStore>::current();
}

void SettingsStore::setShared(SettingsStore *store)
{
    InstanceSlot<SettingsStore>::install(store);
}

// Applies the current language at once and again at each change. Without the first call, error
// texts would keep their earlier language until the user switched. The store is also the
// connection's receiver, so the link ends with it.
void SettingsStore::letErrorTextsFollowLanguage()
{
    const auto followLanguage = [this] {
        Error::setTextLanguage(
            appLanguage() == AppLanguage::zh ? Error::TextLanguage::chinese : Error::TextLanguage::english);
    };
    followLanguage();
    connect(this, &SettingsStore::appLanguageChanged, this, followLanguage);
}

// Looks in the user defaults first and in the keychain only when nothing is there. A key found in
// the defaults replaces the keychain's entry and is used for this run whether or not the write
// succeeds.
QString SettingsStore::loadApiKey(Key k)
{
    const QString name = secretName(k);
    if (const auto legacy = m_defaults.string(name)) {
        // Carried over from the user defaults; the entry goes only once the keychain holds it.
        QString error;
        if (m_secrets.write(name, *legacy, &error))
            m_defaults.remove(name);
        else
            logSettings(QStringLiteral("Keeping %1 in the settings file until the keychain can store it: %2")
                            .arg(name, error));
        return *legacy;
    }
    // Three outcomes: a key that was read, no key, and a failed read. The last two both give an
    // empty string, so m_keyUnread is what keeps them apart for apiKeyIsEmpty and fillFromEnv.
    const auto result = m_secrets.read(name);
    // A failed read is not an empty key: the user may well have saved one.
    m_keyUnread[int(k)] = result.status == SecretStore::Status::Failed;
    return result.status == SecretStore::Status::Ok ? result.value : QString();
}

// Compares with the last known state, so the signal is sent only when availability flips, however
// often this is called after keychain work.
void SettingsStore::updateKeychainAvailability()
{
    const bool available = m_secrets.isAvailable();
    if (available == m_keychainAvailable)
        return;
    m_keychainAvailable = available;
    Q_EMIT keychainAvailableChanged();
}

bool SettingsStore::keychainAvailable() const
{
    return m_keychainAvailable;
}

// The lock is released on return, before the setters emit. A slot may call a getter in the same
// thread, and a read lock requested while that thread holds the write lock would never be granted.
template <class T> bool SettingsStore::assign(T &field, const T &value)
{
    QWriteLocker lock(&m_lock);
    const bool changed = field != value;
    field = value;
    return changed;
}

QString SettingsStore::text(Text t) const
{
    QReadLocker lock(&m_lock);
    return m_texts[int(t)];
}

// Stores the value even when it is unchanged. The constructor relies on this: a default equals the
// field already, yet has to reach the settings.
void SettingsStore::setText(Text t, const QString &value)
{
    const bool changed = assign(m_texts[int(t)], value);
    m_defaults.setValue(textKey(t), value);
    if (changed) {
        Q_EMIT settingsChanged();
        Q_EMIT settingChanged(textKey(t));
    }
}

QString SettingsStore::apiKey(Key k) const
{
    QReadLocker lock(&m_lock);
    return m_keys[int(k)];
}

// Makes the value the known one: a failed read no longer counts, and a typed value still waiting
// to be stored is dropped in its favour. The keychain write is awaited during a ".env" import and
// handed to writeKeyLater otherwise.
void SettingsStore::setApiKey(Key k, const QString &value)
{
    const bool changed = assign(m_keys[int(k)], value);
    m_keyUnread[int(k)] = false;
    m_keyTyped[int(k)] = false;
    if (m_envImport) {
        // The import is done only once its keys are in the keychain: wait for the answer.
        QString error;
        if (!m_secrets.write(secretName(k), value, &error)) {
            m_envImport->incomplete = true;
            logSettings(QStringLiteral("Could not store %1 in the keychain: %2").arg(secretName(k), error));
        }
        updateKeychainAvailability();
    } else {
        writeKeyLater(k, value);
    }
    if (changed) {
        Q_EMIT settingsChanged();
        Q_EMIT settingChanged(secretName(k));
    }
}

// For a field being edited: changes memory and tells listeners, but leaves the keychain alone.
// Typing "a", "ab", "abc" gives three changes here and one keychain write when storeTypedApiKeys
// follows.
void SettingsStore::typeApiKey(Key k, const QString &value)
{
    if (!assign(m_keys[int(k)], value))
        return;
    m_keyUnread[int(k)] = false;
    m_keyTyped[int(k)] = true;
    Q_EMIT settingsChanged();
    Q_EMIT settingChanged(secretName(k));
}

void SettingsStore::storeTypedApiKeys(KeyWrite write)
{
    for (int i = 0; i < int(Key::count); ++i) {
        // Reads the mark and clears it in one step, so a key is written once per edit and a second
        // call finds nothing to do.
        if (!std::exchange(m_keyTyped[i], false))
            continue;
        // The later form returns without waiting for the keychain. The other form has made its
        // write call by the time this method returns.
        if (write == KeyWrite::later) {
            writeKeyLater(Key(i), apiKey(Key(i)));
            continue;
        }
        // The keychain logs its own failure.
        m_secrets.write(secretName(Key(i)), apiKey(Key(i)));
        updateKeychainAvailability();
    }
}

void SettingsStore::writeKeyLater(Key k, const QString &value)
{
    // The answer may come after the store is gone. The weak pointer is then null and the callback
    // does nothing, where a captured this would dangle.
    QPointer<SettingsStore> self(this);
    m_secrets.writeLater(secretName(k), value, [self](bool) {
        if (self)
            self->updateKeychainAvailability();
    });
}

Provider SettingsStore::provider() const
{
    QReadLocker lock(&m_lock);
    return m_provider;
}

// Announces itself with providerChanged and settingChanged but not settingsChanged, so a listener
// to that signal alone does not hear of a new provider.
void SettingsStore::setProvider(Provider provider)
{
    const bool changed = assign(m_provider, provider);
    m_defaults.setValue(QStringLiteral("provider"), Providers::rawValue(provider));
    if (changed) {
        Q_EMIT providerChanged();
        Q_EMIT settingChanged(QStringLiteral("provider"));
    }
}

// Text that names no provider selects bailian, and that choice is stored. setAppLanguageRaw
// differs: there an unknown text changes nothing.
void SettingsStore::setProviderRaw(const QString &raw)
{
    setProvider(Providers::fromRawValue(raw).value_or(Provider::bailian));
}

// This and the named accessors that follow only pass on to apiKey, setApiKey, text and setText, so
// locking, storing and signals are decided there.
QString SettingsStore::bailianApiKey() const
{
    return apiKey(Key::bailianApiKey);
}
void SettingsStore::setBailianApiKey(const QString &v)
{
    setApiKey(Key::bailianApiKey, v);
}
QString SettingsStore::bailianBaseUrl() const
{
    return text(Text::bailianBaseUrl);
}
void SettingsStore::setBailianBaseUrl(const QString &v)
{
    setText(Text::bailianBaseUrl, v);
}
QString SettingsStore::bailianModel() const
{
    return text(Text::bailianModel);
}
void SettingsStore::setBailianModel(const QString &v)
{
    setText(Text::bailianModel, v);
}
QString SettingsStore::bailianAsrModel() const
{
    return text(Text::bailianAsrModel);
}
void SettingsStore::setBailianAsrModel(const QString &v)
{
    setText(Text::bailianAsrModel, v);
}
QString SettingsStore::qwenCloudIntlApiKey() const
{
    return apiKey(Key::qwenCloudIntlApiKey);
}
void SettingsStore::setQwenCloudIntlApiKey(const QString &v)
{
    setApiKey(Key::qwenCloudIntlApiKey, v);
}
QString SettingsStore::qwenCloudIntlBaseUrl() const
{
    return text(Text::qwenCloudIntlBaseUrl);
}
void SettingsStore::setQwenCloudIntlBaseUrl(const QString &v)
{
    setText(Text::qwenCloudIntlBaseUrl, v);
}
QString SettingsStore::qwenCloudIntlModel() const
{
    return text(Text::qwenCloudIntlModel);
}
void SettingsStore::setQwenCloudIntlModel(const QString &v)
{
    setText(Text::qwenCloudIntlModel, v);
}
QString SettingsStore::qwenCloudIntlAsrModel() const
{
    return text(Text::qwenCloudIntlAsrModel);
}
void SettingsStore::setQwenCloudIntlAsrModel(const QString &v)
{
    setText(Text::qwenCloudIntlAsrModel, v);
}
QString SettingsStore::openRouterApiKey() const
{
    return apiKey(Key::openRouterApiKey);
}
void SettingsStore::setOpenRouterApiKey(const QString &v)
{
    setApiKey(Key::openRouterApiKey, v);
}
QString SettingsStore::openRouterModel() const
{
    return text(Text::openRouterModel);
}
void SettingsStore::setOpenRouterModel(const QString &v)
{
    setText(Text::openRouterModel, v);
}
QString SettingsStore::targetLanguage() const
{
    return text(Text::targetLanguage);
}
void SettingsStore::setTargetLanguage(const QString &v)
{
    setText(Text::targetLanguage, v);
}
QString SettingsStore::wechatVisionModel() const
{
    return text(Text::wechatVisionModel);
}
void SettingsStore::setWechatVisionModel(const QString &v)
{
    setText(Text::wechatVisionModel, v);
}

bool SettingsStore::bluetoothKeepAlive() const
{
    QReadLocker lock(&m_lock);
    return m_bluetoothKeepAlive;
}

void SettingsStore::setBluetoothKeepAlive(bool value)
{
    const bool changed = assign(m_bluetoothKeepAlive, value);
    m_defaults.setValue(QStringLiteral("bluetoothKeepAlive"), value);
    if (changed) {
        Q_EMIT settingsChanged();
        Q_EMIT settingChanged(QStringLiteral("bluetoothKeepAlive"));
    }
}

AppLanguage SettingsStore::appLanguage() const
{
    QReadLocker lock(&m_lock);
    return m_appLanguage;
}

// A change of language changes what prompt() returns although no prompt text was edited, so views
// of the prompts have to be told as well.
void SettingsStore::setAppLanguage(AppLanguage language)
{
    const bool changed = assign(m_appLanguage, language);
    m_defaults.setValue(QStringLiteral("appLanguage"), AppLanguages::rawValue(language));
    if (changed) {
        Q_EMIT appLanguageChanged();
        Q_EMIT promptsChanged(); // every accessor now reads the other language
        Q_EMIT settingChanged(QStringLiteral("appLanguage"));
    }
}

void SettingsStore::setAppLanguageRaw(const QString &raw)
{
    if (const auto language = AppLanguages::fromRawValue(raw))
        setAppLanguage(*language);
}

// Set once by the constructor from the environment; there is no setter.
QString SettingsStore::nimbarosaBaseURL() const
{
    QReadLocker lock(&m_lock);
    return m_nimbarosaBaseURL;
}

void SettingsStore::detectLanguageIfNeeded()
{
    // Looks only for the key, so even a stored language this version cannot use stops the
    // detection and stays in the file.
    if (m_defaults.contains(QStringLiteral("appLanguage")))
        return;
    const AppLanguage language = AppLanguages::fromSystemLanguages(m_environment.systemLanguages);
    setAppLanguage(language);
    logSettings(QStringLiteral("Language auto-detected from system: ") + AppLanguages::rawValue(language));
}

// Language and text are read under one lock, so the text belongs to the language in force at that
// moment. The field is used directly because calling appLanguage() would take the lock a second
// time.
QString SettingsStore::prompt(Prompt p) const
{
    QReadLocker lock(&m_lock);
    return m_prompts[int(p)][languageIndex(m_appLanguage)];
}

QString SettingsStore::promptField(Prompt p, AppLanguage language) const
{
    QReadLocker lock(&m_lock);
    return m_prompts[int(p)][languageIndex(language)];
}

// Edits the text of the current language only; the other language keeps its own.
void SettingsStore::setPrompt(Prompt p, const QString &value)
{
    bool changed;
    AppLanguage language;
    {
        // Does not go through assign: the language must be read and its text written under one
        // lock. The copy kept in language then gives the matching key, even if another thread
        // switches the language before the value is stored.
        QWriteLocker lock(&m_lock);
        language = m_appLanguage;
        QString &field = m_prompts[int(p)][languageIndex(language)];
        changed = field != value;
        field = value;
    }
    if (changed)
        Q_EMIT promptsChanged();
    m_defaults.setValue(suffixed(p, language), value);
    if (changed)
        Q_EMIT settingChanged(suffixed(p, language));
}

// Copies each customised prompt from its older key to the key of the current language. With
// English in use, a customised "orPromptQa" goes to "orPromptQa.en", and the Chinese text is left
// alone. The older keys are not removed, so the flag is what prevents a second copy. Only the
// defaults are changed here; loadLocalizedPrompts then brings the result into memory.
void SettingsStore::migrateLegacyPromptsIfNeeded()
{
    const QJsonValue flag = m_defaults.value(MigratedFlag);
    if (!flag.isUndefined() && !flag.isBool()) {
        // Written as something else than a flag: kept as it is, and taken as set, so that the
        // migration never runs again over the prompts the user has edited since.
        logUnusable(MigratedFlag, flag, true);
        return;
    }
    if (flag.toBool(false))
        return;
    const AppLanguage language = appLanguage();
    for (Prompt p : allPrompts()) {
        const auto legacy = m_defaults.string(promptName(p));
        // Built-in and empty texts are left behind, so those prompts go on using the current
        // built-in wording instead of a frozen copy of an older one.
        if (legacy && !isBuiltInOrEmptyPrompt(*legacy))
            m_defaults.setValue(suffixed(p, language), *legacy);
    }
    m_defaults.setValue(MigratedFlag, true);
}

void SettingsStore::loadLocalizedPrompts()
{
    // Must run before the lock is taken: it calls appLanguage(), which would wait for ever on a
    // write lock held by its own thread. It also has to come before the loop, which reads the keys
    // it writes.
    migrateLegacyPromptsIfNeeded();
    QWriteLocker lock(&m_lock);
    for (Prompt p : allPrompts()) {
        for (AppLanguage language : { AppLanguage::zh, AppLanguage::en }) {
            m_prompts[int(p)][languageIndex(language)]
                = m_defaults.string(suffixed(p, language)).value_or(builtInPrompt(p, language));
        }
    }
}

// Uses the first candidate that opens and is valid UTF-8, and does not look at the rest, even if
// that file holds no key the import knows.
void SettingsStore::loadEnvIfNeeded()
{
    const QJsonValue flag = m_defaults.value(EnvLoadedFlag);
    // A string or a number under the flag counts as done, whatever its value.
    if (flag.isString() || flag.isDouble())
        return;
    for (const QString &candidate : std::as_const(m_environment.envFileCandidates)) {
        QFile file(candidate);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QStringDecoder decoder(QStringDecoder::Utf8);
        // decode() returns a lazy object that does the work when it is converted, so the result
        // must be a QString, and hasError() means something only after this line.
        const QString text = decoder.decode(file.readAll());
        if (decoder.hasError())
            continue;
        // Collects the outcome of this import. While m_envImport points to it, setApiKey waits for
        // the keychain and notes failures here. It is a local object, so the pointer has to be
        // cleared before the block ends.
        EnvImport import;
        m_envImport = &import;
        parseEnv(text);
        m_envImport = nullptr;
        const QString path = QDir::cleanPath(candidate);
        if (import.incomplete) {
            // Not marked as done: the next start reads the file again.
            logSettings(QStringLiteral(
                "API keys from %1 are not in the keychain yet; the file is read again at the next start")
                            .arg(path));
            return;
        }
        m_defaults.setValue(EnvLoadedFlag, QStringLiteral("1"));
        logSettings(QStringLiteral("Loaded API keys from ") + path);
        return;
    }
}

// Empty here means known to be empty. A key whose read failed also has no text, but filling it
// from a file could replace one the user has saved.
bool SettingsStore::apiKeyIsEmpty(Key k) const
{
    QReadLocker lock(&m_lock);
    return m_keys[int(k)].isEmpty() && !m_keyUnread[int(k)];
}

void SettingsStore::fillFromEnv(Key k, const QString &value)
{
    // A key that was read from the keychain and has text is left alone, so the user's own key wins
    // over the file. Once a key is filled here it is no longer empty, so a second line for the
    // same key is ignored.
    if (apiKeyIsEmpty(k)) {
        setApiKey(k, value);
    } else if (m_envImport && m_keyUnread[int(k)]) {
        // The keychain could not say whether the user saved this key: try again next start.
        m_envImport->incomplete = true;
        // With no keychain answering, no saved key can serve this run either: the file's key
        // does, in memory only, like a key typed in. The keychain is not asked to store it, so
        // it replaces nothing the user saved there.
        if (!m_secrets.isAvailable())
            assign(m_keys[int(k)], value);
    }
}

// Takes KEY=value lines and acts on two names; other names are skipped without a message. For
// "ALIYUN_API_KEY = abc" the sign is at index 15: the left part trims to the name and the right
// part to "abc".
void SettingsStore::parseEnv(const QString &text)
{
    // The pair of carriage return and line feed is tried first, so a Windows line end counts as
    // one break and not two.
    static const QRegularExpression newline(QStringLiteral("\r\n|[\n\r\u000B\u000C\u0085\u2028\u2029]"));
    const QStringList lines = text.split(newline);
    for (const QString &raw : lines) {
        const QString line = trimBlanks(raw);
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // Only the first sign splits the line, so a value may contain "=" itself.
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Covers a line without a sign (-1), one with nothing before it (0) and one with nothing
        // after it.
        if (eq <= 0 || eq == line.size() - 1)
            continue;
        const QString key = trimBlanks(line.left(eq));
        const QString value = trimBlanks(line.mid(eq + 1));
        if (value.isEmpty())
            continue;
        if (key == QLatin1String("ALIYUN_API_KEY"))
            fillFromEnv(Key::bailianApiKey, value);
        else if (key == QLatin1String("OPENROUTER_API_KEY"))
            fillFromEnv(Key::openRouterApiKey, value);
    }
}
