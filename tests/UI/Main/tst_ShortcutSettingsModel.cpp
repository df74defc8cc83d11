/*
 * Exercises ShortcutSettingsModel on top of a SettingsStore whose defaults and secrets live in
 * memory. The tests drive the model through its setters, then check the result from the other
 * side: in the raw defaults, in the store, in a second model on the same store, or in a signal
 * spy. Provider and language changes go in through the store instead, so the model has to pick
 * them up without being told directly. Every test starts from fresh stores, so no edit carries
 * over into the next one.
 */
#include "Core/SettingsStore.h"
#include "Main/ShortcutSettingsModel.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"

#include <QSignalSpy>
#include <QTest>

// QTest data columns carry their values as QVariant, so each column type needs a metatype. The
// feature, provider and prompt columns of promptBinding_data rely on these declarations.
Q_DECLARE_METATYPE(ShortcutFeature)
Q_DECLARE_METATYPE(Provider)
Q_DECLARE_METATYPE(AppLanguage)
Q_DECLARE_METATYPE(SettingsStore::Prompt)

// What the editor under an open shortcut row reads and writes, and how its height follows
// the resize handle.
class tst_ShortcutSettingsModel : public QObject
{
    Q_OBJECT

    std::unique_ptr<MemoryUserDefaults> m_defaultsStore;
    // Declared between the defaults and the settings store: members are destroyed in reverse
    // order, so m_settings goes before both stores it was built on.
    std::unique_ptr<MemorySecretStore> m_secrets;
    std::unique_ptr<SettingsStore> m_settings;
    MemoryUserDefaults &defaults() { return *m_defaultsStore; }

private Q_SLOTS:
    // Qt Test calls this before every test function and again before every data row, so the edits
    // made by one promptBinding row are gone when the next begins.
    void init()
    {
        // The old settings store must go first, because the next two assignments destroy the
        // stores it was constructed with.
        m_settings.reset();
        m_defaultsStore = std::make_unique<MemoryUserDefaults>();
        m_secrets = std::make_unique<MemorySecretStore>();
        m_settings = std::make_unique<SettingsStore>(
            *m_defaultsStore, *m_secrets, SettingsStore::Environment { {}, { QStringLiteral("en") }, {} });
    }

    // Supplies promptBinding through Qt's _data naming rule: five features times four providers
    // gives 20 rows.
    void promptBinding_data()
    {
        using P = SettingsStore::Prompt;
        QTest::addColumn<ShortcutFeature>("feature");
        QTest::addColumn<Provider>("provider");
        QTest::addColumn<SettingsStore::Prompt>("prompt");
        // Two prompt columns are enough for four providers, since three of them share the alibaba
        // one. The reply features name the same prompt in both columns, so their binding doesn't
        // depend on the provider.
        const struct
        {
            ShortcutFeature feature;
            const char *name;
            P alibaba;
            P router;
        } rows[] = {
            { ShortcutFeature::transcribe, "transcribe", P::bailianPromptAsr, P::orPromptAsr },
            { ShortcutFeature::translate, "translate", P::bailianPromptTranslation, P::orPromptTranslation },
            { ShortcutFeature::qa, "qa", P::bailianPromptQa, P::orPromptQa },
            { ShortcutFeature::autoReply, "autoReply", P::wechatReplyPrompt, P::wechatReplyPrompt },
            { ShortcutFeature::instructionReply, "instructionReply", P::wechatReplyPrompt,
                P::wechatReplyPrompt },
        };
        for (const auto &row : rows) {
            // The built-in service's dictation reads the mainland endpoint's prompts.
            QTest::addRow("%s, built-in", row.name) << row.feature << Provider::dictra << row.alibaba;
            QTest::addRow("%s, mainland", row.name) << row.feature << Provider::bailian << row.alibaba;
            QTest::addRow("%s, international", row.name)
                << row.feature << Provider::qwenCloudIntl << row.alibaba;
            QTest::addRow("%s, router", row.name) << row.feature << Provider::openRouter << row.router;
        }
    }
    // Checks the static feature-and-provider mapping first, then the same binding through a live
    // model, by reading and editing the prompt in both languages.
    void promptBinding()
    {
        QFETCH(ShortcutFeature, feature);
        QFETCH(Provider, provider);
        QFETCH(SettingsStore::Prompt, prompt);
        QCOMPARE(ShortcutSettingsModel::promptFor(feature, provider), prompt);

        m_settings->setProvider(provider);
        ShortcutSettingsModel model(*m_settings);
        model.setFeature(feature);
        for (AppLanguage language : { AppLanguage::zh, AppLanguage::en }) {
            m_settings->setAppLanguage(language);
            const AppLanguage other = language == AppLanguage::zh ? AppLanguage::en : AppLanguage::zh;
            // Read before the edit so the last check has a baseline. On the second pass the other
            // language is zh, which already holds the first pass's edit, so this also proves that
            // the en edit leaves it alone.
            const QString otherBefore = m_settings->promptField(prompt, other);
            QCOMPARE(model.promptText(), m_settings->promptField(prompt, language));
            const QString edited = QStringLiteral("edited in ") + AppLanguages::rawValue(language);
            model.setPromptText(edited);
            // Stored at once under the language's own key; the other language is untouched.
            QCOMPARE(defaults()
                         .value(SettingsStore::promptName(prompt) + QLatin1Char('.')
                             + AppLanguages::rawValue(language))
                         .toString(),
                edited);
            QCOMPARE(m_settings->promptField(prompt, other), otherBefore);
        }
    }

    // The model stays on one feature while the provider changes beneath it; it must show the new
    // provider's prompt and announce the change.
    void followsProviderWhileOpen()
    {
        m_settings->setProvider(Provider::bailian);
        ShortcutSettingsModel model(*m_settings);
        model.setFeature(ShortcutFeature::transcribe);
        // Attached after setFeature, so a signal from choosing the feature can't satisfy the check
        // at the end.
        QSignalSpy text(&model, &ShortcutSettingsModel::promptTextChanged);
        m_settings->setPrompt(SettingsStore::Prompt::orPromptAsr, QStringLiteral("router prompt"));
        m_settings->setProvider(Provider::openRouter);
        QCOMPARE(model.promptText(), QStringLiteral("router prompt"));
        QVERIFY(!text.isEmpty());
    }

    // Two models on one store stand for two rows: text typed in one must be readable from the
    // other, with no reload in between.
    void replyRowsShareOnePrompt()
    {
        ShortcutSettingsModel autoReply(*m_settings);
        autoReply.setFeature(ShortcutFeature::autoReply);
        ShortcutSettingsModel instruction(*m_settings);
        instruction.setFeature(ShortcutFeature::instructionReply);
        autoReply.setPromptText(QStringLiteral("shared"));
        QCOMPARE(instruction.promptText(), QStringLiteral("shared"));
        QCOMPARE(autoReply.promptHint(), QStringLiteral("Customize in Smart Chat"));
        QVERIFY(!instruction.promptHint().isEmpty());
        // Reuses the model that just had a hint, so the hint must follow the current feature and
        // not linger from the previous one.
        instruction.setFeature(ShortcutFeature::qa);
        QVERIFY(instruction.promptHint().isEmpty());
        QVERIFY(!instruction.showsTargetLanguage());
    }

    void targetLanguage()
    {
        ShortcutSettingsModel model(*m_settings);
        model.setFeature(ShortcutFeature::translate);
        QVERIFY(model.showsTargetLanguage());
        // The comparison covers order as well as content. The outer parentheses keep the commas
        // inside the braces from being taken as macro argument separators.
        QCOMPARE(model.languages(),
            (QStringList { "English", "Chinese", "Japanese", "Korean", "French", "German", "Spanish",
                "Portuguese", "Russian", "Arabic" }));
        QCOMPARE(model.targetLanguage(), QStringLiteral("English"));
        QSignalSpy changed(&model, &ShortcutSettingsModel::targetLanguageChanged);
        model.setTargetLanguage(QStringLiteral("Japanese"));
        QCOMPARE(defaults().value(QStringLiteral("targetLanguage")).toString(), QStringLiteral("Japanese"));
        m_settings->setBluetoothKeepAlive(false); // another setting: no change here
        QCOMPARE(changed.size(), 1);
    }

    // Offsets are totals since beginResize, not steps: from 72, moving by 10 and then 30 gives
    // 102, not 112.
    void resizeFollowsThePointer()
    {
        ShortcutSettingsModel model(*m_settings);
        QCOMPARE(model.promptHeight(), 72.0);
        model.beginResize();
        model.resizeBy(10);
        model.resizeBy(30); // each change is measured from where the drag began
        QCOMPARE(model.promptHeight(), 102.0);
        // 72 - 500 would be negative, so the height stops at the minimum of 48.
        model.resizeBy(-500);
        QCOMPARE(model.promptHeight(), 48.0);
        // Still measured from 72, giving 62; hitting the minimum didn't move the starting point of
        // the drag.
        model.resizeBy(-10);
        QCOMPARE(model.promptHeight(), 62.0);
        // A new drag takes the current 62 as its base, so 20 more gives 82.
        model.beginResize();
        model.resizeBy(20);
        QCOMPARE(model.promptHeight(), 82.0);
        // A new editor (the row opened again) starts at 72.
        QCOMPARE(ShortcutSettingsModel(*m_settings).promptHeight(), 72.0);
    }
};

// Runs with a QCoreApplication, so no display is needed. The .moc include after it is required
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(tst_ShortcutSettingsModel)
#include "tst_ShortcutSettingsModel.moc"
