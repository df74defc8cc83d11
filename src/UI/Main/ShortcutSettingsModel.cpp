/*
 * Backs the editor under an open shortcut row by mapping the selected feature and the store's
 * current provider to one prompt setting. Prompt and target language stay in the store and are
 * read and written straight through, so their change signals start from the store's own. The
 * feature, the editor's height and the guide's visibility are held here and signalled by their
 * setters. A resize calls beginResize once, then resizeBy for every move.
 */
#include "ShortcutSettingsModel.h"

#include "Core/L.h"

#include <algorithm>

ShortcutSettingsModel::ShortcutSettingsModel(SettingsStore &settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_lastTargetLanguage(settings.targetLanguage())
{
    // The prompt read depends on the provider and the UI language as well as on the prompts.
    connect(&m_settings, &SettingsStore::promptsChanged, this, &ShortcutSettingsModel::promptTextChanged);
    connect(&m_settings, &SettingsStore::providerChanged, this, &ShortcutSettingsModel::promptTextChanged);
    // The hint is translated too and notifies through featureChanged, so a language switch has to
    // raise both signals.
    connect(&m_settings, &SettingsStore::appLanguageChanged, this, [this] {
        Q_EMIT promptTextChanged();
        Q_EMIT featureChanged();
    });
    // The handler isn't told which setting changed, so it compares with the last value seen and
    // stays quiet when another setting was the cause.
    connect(&m_settings, &SettingsStore::settingsChanged, this, [this] {
        const QString now = m_settings.targetLanguage();
        if (now == m_lastTargetLanguage)
            return;
        m_lastTargetLanguage = now;
        Q_EMIT targetLanguageChanged();
    });
}

// Every provider but openRouter shares the bailian prompts: translate gives orPromptTranslation
// for openRouter and bailianPromptTranslation for qwenCloudIntl. Both reply features share one
// prompt whatever the provider, so editing it under one changes the other.
SettingsStore::Prompt ShortcutSettingsModel::promptFor(ShortcutFeature feature, Provider provider)
{
    using P = SettingsStore::Prompt;
    const bool router = provider == Provider::openRouter;
    switch (feature) {
    case ShortcutFeature::transcribe:
        return router ? P::orPromptAsr : P::bailianPromptAsr;
    case ShortcutFeature::translate:
        return router ? P::orPromptTranslation : P::bailianPromptTranslation;
    case ShortcutFeature::qa:
        return router ? P::orPromptQa : P::bailianPromptQa;
    case ShortcutFeature::autoReply:
    case ShortcutFeature::instructionReply:
        return P::wechatReplyPrompt;
    }
    return P::wechatReplyPrompt;
}

QString ShortcutSettingsModel::hintKey(ShortcutFeature feature)
{
    switch (feature) {
    case ShortcutFeature::autoReply:
        return QStringLiteral("autoReplyPromptHint");
    case ShortcutFeature::instructionReply:
        return QStringLiteral("instructionReplyPromptHint");
    default:
        return {};
    }
}

const QStringList &ShortcutSettingsModel::targetLanguages()
{
    static const QStringList names {
        QStringLiteral("English"),
        QStringLiteral("Chinese"),
        QStringLiteral("Japanese"),
        QStringLiteral("Korean"),
        QStringLiteral("French"),
        QStringLiteral("German"),
        QStringLiteral("Spanish"),
        QStringLiteral("Portuguese"),
        QStringLiteral("Russian"),
        QStringLiteral("Arabic"),
    };
    return names;
}

void ShortcutSettingsModel::setFeature(ShortcutFeature feature)
{
    if (m_feature == feature)
        return;
    m_feature = feature;
    Q_EMIT featureChanged();
    // The prompt has its own notify signal, and which prompt applies depends on the feature just
    // stored.
    Q_EMIT promptTextChanged();
}

QString ShortcutSettingsModel::promptText() const
{
    return m_settings.prompt(promptFor(m_feature, m_settings.provider()));
}

void ShortcutSettingsModel::setPromptText(const QString &text)
{
    // Keeps a field that writes back the text it was given from storing it again. No signal is
    // sent here; the view relies on the store's promptsChanged.
    if (text == promptText())
        return;
    m_settings.setPrompt(promptFor(m_feature, m_settings.provider()), text);
}

QString ShortcutSettingsModel::promptHint() const
{
    const QString key = hintKey(m_feature);
    return key.isEmpty() ? QString() : L::text(key, m_settings.appLanguage());
}

QString ShortcutSettingsModel::targetLanguage() const
{
    return m_settings.targetLanguage();
}

void ShortcutSettingsModel::setTargetLanguage(const QString &value)
{
    m_settings.setTargetLanguage(value);
}

void ShortcutSettingsModel::setPromptHeight(double value)
{
    // Clamping comes before the comparison, so a drag that goes on below the minimum emits
    // nothing: at 48, a request for 30 becomes 48 and returns.
    value = std::max(MinimumPromptHeight, value);
    if (qFuzzyCompare(m_promptHeight, value))
        return;
    m_promptHeight = value;
    Q_EMIT promptHeightChanged();
}

void ShortcutSettingsModel::setShowPromptGuide(bool value)
{
    if (m_showPromptGuide == value)
        return;
    m_showPromptGuide = value;
    Q_EMIT showPromptGuideChanged();
}

void ShortcutSettingsModel::beginResize()
{
    m_dragStartHeight = m_promptHeight;
}

void ShortcutSettingsModel::resizeBy(double translation)
{
    // The distance counts from the start of the drag, not from the last move: from 72, distances
    // of 10 and then 25 give 82 and then 97.
    setPromptHeight(m_dragStartHeight + translation);
}
