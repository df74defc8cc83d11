/*
 * Compares text lookups and placeholder filling with fixed strings in English and Chinese. The
 * data functions supply rows and the test function of the same base name runs once per row. Most
 * calls pass the language explicitly, so results do not depend on a stored setting. Wording is
 * checked literally, so a change to a quoted text has to be made here too.
 */
#include "TestSupport.h"

#include "Core/L.h"

#include <QSet>
#include <QTest>

using namespace Qt::StringLiterals;

// Qt Test pairs each slot with its _data slot by name, so renaming one without the other leaves
// the test without its rows.
class tst_L : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyKeyHasBothLanguages();
    void quotedTexts_data();
    void quotedTexts();
    void fallbacks_data();
    void fallbacks();
    void unknownKeyNeedsNoSettings();
    void keysInAnyStringForm();
    void listening();
    void bulkDeleteConfirm_data();
    void bulkDeleteConfirm();
    void format_data();
    void format();
    void formatNumbers();
};

void tst_L::everyKeyHasBothLanguages()
{
    const QStringList &keys = L::keys();
    // A fixed total, so adding or removing a key means changing this number as well.
    QCOMPARE(keys.size(), 267);
    // A set drops duplicates: a key listed twice would make it smaller than the list.
    QCOMPARE(QSet<QString>(keys.begin(), keys.end()).size(), keys.size());
    // Equal sizes, together with the per-key checks below, mean the table and the key list hold
    // the same keys, with no stray entry in either.
    QCOMPARE(L::table().size(), keys.size());
    for (const QString &key : keys) {
        QVERIFY2(L::hasKey(key), qPrintable(key));
        // value() gives an empty result for a missing key or language instead of failing, so the
        // emptiness checks catch both a gap and a blank text. The message names the key at fault.
        const L::Texts texts = L::table().value(key);
        QVERIFY2(!texts.value(AppLanguage::en).isEmpty(), qPrintable(key));
        QVERIFY2(!texts.value(AppLanguage::zh).isEmpty(), qPrintable(key));
    }
    // Fixes both ends of the list, so sorting it or appending a key after the last one fails here.
    QCOMPARE(keys.first(), QStringLiteral("home"));
    QCOMPARE(keys.last(), QStringLiteral("contextObject"));
}

void tst_L::quotedTexts_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("chinese");
    QTest::addRow("home") << "home"
                          << "Home" << u"首页"_s;
    QTest::addRow("product name") << "appName"
                                  << "Dictra" << u"墨语匣"_s;
    // Identical texts are allowed; the tests ask for a text in each language, not for two
    // different ones.
    QTest::addRow("same text in both") << "qa"
                                       << "Q&A"
                                       << "Q&A";
    QTest::addRow("feature name") << "instructionReply"
                                  << "Instruction Reply" << u"指令回复"_s;
    QTest::addRow("error text") << "requestTimedOut"
                                << "Request timed out" << u"请求超时"_s;
    QTest::addRow("sign-in hint") << "authEmailHint"
                                  << "We'll email you a 6-digit code. No password needed."
                                  << u"我们会发送一个6位验证码至您的邮箱，无需密码"_s;
    // Placeholders are expected back unfilled, since filling them is a separate step covered by
    // the format tests.
    QTest::addRow("text placeholder") << "translatingTo" << u"Translating → %@"_s << u"翻译中 → %@"_s;
    QTest::addRow("integer placeholders") << "resetsInHoursMinutes"
                                          << "Resets in %d hr %d min" << u"%d小时%d分钟后重置"_s;
    QTest::addRow("countdown") << "authResendCountdown"
                               << "Resend in %@s" << u"重新发送 (%@s)"_s;
    QTest::addRow("main-window view") << "noInternetTitle"
                                      << "No Internet Connection" << u"没有互联网连接"_s;
    QTest::addRow("tutorial view") << "permAccessibility"
                                   << "Accessibility" << u"辅助功能"_s;
    QTest::addRow("preset label") << "templateClient"
                                  << "Client Relations" << u"客户维护"_s;
    QTest::addRow("reply stage") << "stageRecognizing"
                                 << "Recognizing speech..." << u"语音识别中..."_s;
    QTest::addRow("refused image") << "contentBlocked"
                                   << "Image contains sensitive content and was rejected by the model"
                                   << u"图片包含敏感内容，已被大模型拒绝处理"_s;
    // Chinese is the expected English value here as well. Translating this entry in the table
    // means changing this row.
    QTest::addRow("template editor, Chinese in both")
        << "appPromptResetMessage" << u"当前自定义 Prompt 会被删除，并恢复为%@的内置 Prompt。"_s
        << u"当前自定义 Prompt 会被删除，并恢复为%@的内置 Prompt。"_s;
}

void tst_L::quotedTexts()
{
    QFETCH(QString, key);
    QFETCH(QString, english);
    QFETCH(QString, chinese);
    // Both languages are read in one row, so an entry with its two texts swapped fails at once.
    QCOMPARE(L::text(key, AppLanguage::en), english);
    QCOMPARE(L::text(key, AppLanguage::zh), chinese);
}

// Each row asks for Chinese and steps one level further down: the Chinese text, then the English
// one, then the key itself.
void tst_L::fallbacks_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    QTest::addRow("language present") << "both" << u"两者"_s;
    QTest::addRow("language missing: English") << "englishOnly"
                                               << "English only";
    QTest::addRow("no English either: the key") << "chineseMissingNoEnglish"
                                                << "chineseMissingNoEnglish";
    // This key is in neither the small table nor the built-in one, so the test checks it against
    // both. The empty key below is treated the same way and gives an empty string.
    QTest::addRow("unknown key: the key") << "transcribe"
                                          << "transcribe";
    QTest::addRow("empty key") << ""
                               << "";
}

void tst_L::fallbacks()
{
    QFETCH(QString, key);
    QFETCH(QString, expected);
    // A small table with gaps, since the first test forbids them in the built-in one. Its entries
    // have both languages, English alone, and no text at all.
    const L::Table table {
        { QStringLiteral("both"),
            { { AppLanguage::en, QStringLiteral("Both") }, { AppLanguage::zh, u"两者"_s } } },
        { QStringLiteral("englishOnly"), { { AppLanguage::en, QStringLiteral("English only") } } },
        { QStringLiteral("chineseMissingNoEnglish"), {} },
    };
    // For "englishOnly" the Chinese text is missing, so "English only" is expected; for
    // "chineseMissingNoEnglish" the key comes back.
    QCOMPARE(L::lookup(table, key, AppLanguage::zh), expected);
    // The built-in table answers an unknown key the same way.
    if (!table.contains(key))
        QCOMPARE(L::text(key, AppLanguage::zh), expected);
}

void tst_L::unknownKeyNeedsNoSettings()
{
    // No settings store exists in this process: an unknown key must not ask for the language.
    QCOMPARE(L::text(u"transcribe"), QStringLiteral("transcribe"));
}

void tst_L::keysInAnyStringForm()
{
    const QString expected = u"首页"_s;
    // The same key as a narrow literal, a UTF-16 literal, a QLatin1String and a QString. Besides
    // the result, this checks that each form compiles without an ambiguous overload.
    QCOMPARE(L::text("home", AppLanguage::zh), expected);
    QCOMPARE(L::text(u"home", AppLanguage::zh), expected);
    QCOMPARE(L::text(QLatin1String("home"), AppLanguage::zh), expected);
    QCOMPARE(L::text(QStringLiteral("home"), AppLanguage::zh), expected);
    QVERIFY(L::hasKey("authVerify"));
    QVERIFY(L::hasKey("authLoginRequired"));
    // The fallback rows rely on this key being unknown; adding it to the table would break them.
    QVERIFY(!L::hasKey("transcribe"));
    QCOMPARE(L::format("%d min", { 5 }), u"5 min"_s);
}

void tst_L::listening()
{
    // Both languages end in three separate dots, not the single ellipsis character.
    QCOMPARE(L::listening(AppLanguage::en), QStringLiteral("Listening..."));
    QCOMPARE(L::listening(AppLanguage::zh), u"聆听中..."_s);
}

void tst_L::bulkDeleteConfirm_data()
{
    QTest::addColumn<AppLanguage>("language");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("expected");
    QTest::addRow("English") << AppLanguage::en << 3 << "Delete 3 selected contacts and their chat history?";
    QTest::addRow("Chinese") << AppLanguage::zh << 3 << u"删除选中的 3 个联系人及其聊天记录？"_s;
    // A five-digit count shows that no thousands separator is put in: 12345, not 12,345.
    QTest::addRow("no grouping") << AppLanguage::en << 12345
                                 << "Delete 12345 selected contacts and their chat history?";
}

void tst_L::bulkDeleteConfirm()
{
    QFETCH(AppLanguage, language);
    QFETCH(int, count);
    QFETCH(QString, expected);
    // The count comes first in the call, although the language is the first column of the row.
    QCOMPARE(L::bulkDeleteConfirm(count, language), expected);
}

void tst_L::format_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("expected");
    // The pattern is taken from the built-in table, so this row also depends on that text's
    // wording.
    QTest::addRow("text") << L::text(u"deleteConfirm", AppLanguage::zh) << QStringList { u"小明"_s }
                          << u"删除与 小明 的所有聊天记录？"_s;
    QTest::addRow("arrow text") << L::text(u"translatingTo", AppLanguage::en)
                                << QStringList { QStringLiteral("English") } << u"Translating → English"_s;
    QTest::addRow("values in order") << "%@ and %@" << QStringList { "a", "b" } << "a and b";
    // A doubled percent sign becomes one and uses up no value, so "it" still goes to the
    // placeholder after it.
    QTest::addRow("percent sign") << "100%% of %@" << QStringList { "it" } << "100% of it";
    // When the values run out, the remaining placeholder stays visible as it was written.
    QTest::addRow("value missing") << "%@ then %@" << QStringList { "x" } << "x then %@";
    // An unsupported specifier is copied as it is and takes no value, so "y" goes to the
    // placeholder that follows.
    QTest::addRow("other specifier kept") << "%s %@" << QStringList { "y" } << "%s y";
    QTest::addRow("trailing percent") << "50%" << QStringList {} << "50%";
    // Inserted text must not be scanned again. Replacing the first match twice would put "z" into
    // the value just inserted and give "z %@" instead of "%@ z".
    QTest::addRow("value holding a placeholder") << "%@ %@" << QStringList { "%@", "z" } << "%@ z";
}

void tst_L::format()
{
    QFETCH(QString, pattern);
    QFETCH(QStringList, values);
    QFETCH(QString, expected);
    QCOMPARE(L::format(pattern, values), expected);
}

void tst_L::formatNumbers()
{
    // Numbers fill the placeholders in order, so 2 is the hours and 5 the minutes.
    QCOMPARE(L::format(L::text(u"resetsInHoursMinutes", AppLanguage::en), { 2, 5 }),
        QStringLiteral("Resets in 2 hr 5 min"));
    QCOMPARE(L::format(L::text(u"resetsInHoursMinutes", AppLanguage::zh), { 2, 5 }), u"2小时5分钟后重置"_s);
    // The text placeholder accepts a number too: 59 goes in front of the pattern's own "s".
    QCOMPARE(L::format(L::text(u"authResendCountdown", AppLanguage::zh), { 59 }), u"重新发送 (59s)"_s);
    QCOMPARE(L::format(u"%d", { -7 }), QStringLiteral("-7"));
}

QTEST_GUILESS_MAIN(tst_L)
#include "tst_L.moc"
