/*
 * Binds the shared Alibaba Cloud client to its own key, address and model settings through member
 * pointers; it adds no behaviour itself.
 */
#include "QwenCloudIntlProvider.h"

#include "Core/SettingsStore.h"

QwenCloudIntlProvider::QwenCloudIntlProvider(SettingsStore &settings, Timeouts timeouts)
    : AlibabaCloudProvider(Endpoint { &SettingsStore::qwenCloudIntlApiKey,
                               &SettingsStore::qwenCloudIntlBaseUrl, &SettingsStore::qwenCloudIntlModel,
                               QStringLiteral("qwen3.6-plus"), QStringLiteral("QwenCloud-intl") },
        settings, timeouts)
{ }
