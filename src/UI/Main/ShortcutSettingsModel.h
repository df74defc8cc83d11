#pragma once

#include "Core/SettingsStore.h"

#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

// The five features that have a shortcut row on the home page.
class ShortcutFeatures
{
    Q_GADGET
public:
    enum class Feature { transcribe, translate, qa, autoReply, instructionReply };
    Q_ENUM(Feature)
};
using ShortcutFeature = ShortcutFeatures::Feature;

// The settings under an open shortcut row: the prompt the feature sends with the current
// provider (in the current UI language), the translation target, the editor's height and the
// guide popover. The prompt is worked out anew on every read, so a provider or language switch
// while the row is open shows and edits the setting that now applies.
class ShortcutSettingsModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("A shortcut row gets its settings' model from MainWindowModels")
    Q_PROPERTY(int feature READ featureValue WRITE setFeatureValue NOTIFY featureChanged)
    Q_PROPERTY(QString promptText READ promptText WRITE setPromptText NOTIFY promptTextChanged)
    Q_PROPERTY(QString promptHint READ promptHint NOTIFY featureChanged)
    Q_PROPERTY(bool showsTargetLanguage READ showsTargetLanguage NOTIFY featureChanged)
    Q_PROPERTY(
        QString targetLanguage READ targetLanguage WRITE setTargetLanguage NOTIFY targetLanguageChanged)
    Q_PROPERTY(QStringList languages READ languages CONSTANT)
    Q_PROPERTY(double promptHeight READ promptHeight WRITE setPromptHeight NOTIFY promptHeightChanged)
    Q_PROPERTY(
        bool showPromptGuide READ showPromptGuide WRITE setShowPromptGuide NOTIFY showPromptGuideChanged)

public:
    static constexpr double InitialPromptHeight = 72;
    static constexpr double MinimumPromptHeight = 48;

    explicit ShortcutSettingsModel(SettingsStore &settings, QObject *parent = nullptr);

    // The prompt setting a feature edits with a provider. With the built-in service the rows
    // edit the prompts its dictation reads (the mainland endpoint's).
    static SettingsStore::Prompt promptFor(ShortcutFeature feature, Provider provider);
    // The guide's hint key ("autoReplyPromptHint", ...), empty for features without a guide.
    static QString hintKey(ShortcutFeature feature);
    static const QStringList &targetLanguages();

    ShortcutFeature feature() const { return m_feature; }
    void setFeature(ShortcutFeature feature);
    int featureValue() const { return int(m_feature); }
    void setFeatureValue(int value)
    {
        if (value >= 0 && value <= int(ShortcutFeature::instructionReply))
            setFeature(ShortcutFeature(value));
    }
    QString promptText() const;
    void setPromptText(const QString &text);
    QString promptHint() const;
    bool showsTargetLanguage() const { return m_feature == ShortcutFeature::translate; }
    QString targetLanguage() const;
    void setTargetLanguage(const QString &value);
    QStringList languages() const { return targetLanguages(); }
    double promptHeight() const { return m_promptHeight; }
    void setPromptHeight(double value);
    bool showPromptGuide() const { return m_showPromptGuide; }
    void setShowPromptGuide(bool value);

    // The resize handle: the height follows the pointer, the height at the start of the drag
    // plus the distance dragged (downwards positive), never below the minimum.
    Q_INVOKABLE void beginResize();
    Q_INVOKABLE void resizeBy(double translation);

Q_SIGNALS:
    void featureChanged();
    void promptTextChanged();
    void targetLanguageChanged();
    void promptHeightChanged();
    void showPromptGuideChanged();

private:
    SettingsStore &m_settings;
    ShortcutFeature m_feature = ShortcutFeature::transcribe;
    double m_promptHeight = InitialPromptHeight;
    double m_dragStartHeight = InitialPromptHeight;
    bool m_showPromptGuide = false;
    QString m_lastTargetLanguage;
};
