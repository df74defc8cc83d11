#pragma once

#include <QList>
#include <QString>

#include <optional>

// The selected model service.
enum class Provider { dictra, bailian, qwenCloudIntl, openRouter };

namespace Providers {
// In enumeration order.
const QList<Provider> &all();
QString rawValue(Provider provider);
// Exact, case-sensitive; any other text is no provider.
std::optional<Provider> fromRawValue(const QString &raw);
} // namespace Providers

// The UI language.
enum class AppLanguage { en, zh };

namespace AppLanguages {
// In enumeration order: en, zh.
const QList<AppLanguage> &all();
QString rawValue(AppLanguage language);
std::optional<AppLanguage> fromRawValue(const QString &raw);
// The menu captions: "English", "中文".
QString displayName(AppLanguage language);
// zh when the first preferred language starts with "zh", else en.
AppLanguage fromSystemLanguages(const QStringList &preferred);
} // namespace AppLanguages
