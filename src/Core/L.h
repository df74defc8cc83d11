#pragma once

#include "Core/SettingsTypes.h"

#include <QAnyStringView>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>

#include <initializer_list>

// The UI texts in English and Chinese, looked up by short camel-case keys. A lookup answers in
// the current UI language of the settings store, falls back to the English text and then to the
// key itself, and never fails.
namespace L {

using Texts = QMap<AppLanguage, QString>;
using Table = QHash<QString, Texts>;

// The built-in table, built once on first use (safe when first used from several threads).
const Table &table();
// Every key, in table order.
const QStringList &keys();
bool hasKey(QAnyStringView key);

// The lookup over a given table: the text in `language`, else the English text, else the key.
QString lookup(const Table &table, QAnyStringView key, AppLanguage language);

// The key's text in the given language (with the fallbacks above).
QString text(QAnyStringView key, AppLanguage language);
// The key's text in the current UI language; the language is read only for keys in the table.
QString text(QAnyStringView key);

// The current UI language, SettingsStore::shared().appLanguage().
AppLanguage currentLanguage();

// The "listening" text; "Listening..." when the table has none for the language.
QString listening();
QString listening(AppLanguage language);

// The bulk-delete question with every "%@" replaced by `count` in decimal.
QString bulkDeleteConfirm(int count);
QString bulkDeleteConfirm(int count, AppLanguage language);

// Fills a text's placeholders in printf order: each "%@" or "%d" takes the next value, "%%" is a
// percent sign. A placeholder left without a value stays as it is.
QString format(QAnyStringView patternText, const QStringList &values);
// The same with integers, written in decimal.
QString format(QAnyStringView pattern, std::initializer_list<qint64> numbers);

} // namespace L
