/*
 * Converts the provider and UI-language enumerations to their raw strings and back.
 * Providers::fromRawValue has no table of its own: it walks all() and compares with rawValue(), so
 * a new provider is parsed only once both know it. The language functions spell out "en" and "zh"
 * separately in each direction, so those must be changed together.
 */
#include "SettingsTypes.h"

#include <QStringList>

namespace Providers {

const QList<Provider> &all()
{
    static const QList<Provider> cases { Provider::dictra, Provider::bailian, Provider::qwenCloudIntl,
        Provider::openRouter };
    return cases;
}

QString rawValue(Provider provider)
{
    switch (provider) {
    case Provider::dictra:
        return QStringLiteral("dictra");
    case Provider::bailian:
        return QStringLiteral("bailian");
    case Provider::qwenCloudIntl:
        return QStringLiteral("qwenCloudIntl");
    case Provider::openRouter:
        // All lower case, unlike the enumerator, and matching is exact: "openRouter" parses to no
        // provider.
        return QStringLiteral("openrouter");
    }
    return QStringLiteral("bailian");
}

std::optional<Provider> fromRawValue(const QString &raw)
{
    for (Provider p : all())
        if (rawValue(p) == raw)
            return p;
    return std::nullopt;
}

} // namespace Providers

namespace AppLanguages {

const QList<AppLanguage> &all()
{
    static const QList<AppLanguage> cases { AppLanguage::en, AppLanguage::zh };
    return cases;
}

QString rawValue(AppLanguage language)
{
    return language == AppLanguage::zh ? QStringLiteral("zh") : QStringLiteral("en");
}

std::optional<AppLanguage> fromRawValue(const QString &raw)
{
    if (raw == QLatin1String("en"))
        return AppLanguage::en;
    if (raw == QLatin1String("zh"))
        return AppLanguage::zh;
    return std::nullopt;
}

QString displayName(AppLanguage language)
{
    return language == AppLanguage::zh ? QStringLiteral("中文") : QStringLiteral("English");
}

AppLanguage fromSystemLanguages(const QStringList &preferred)
{
    // Only the first entry counts: "zh-CN" gives zh, while "en-US" followed by "zh-CN" gives en,
    // as does an empty list.
    const QString first = preferred.isEmpty() ? QString() : preferred.first().toLower();
    return first.startsWith(QLatin1String("zh")) ? AppLanguage::zh : AppLanguage::en;
}

} // namespace AppLanguages
