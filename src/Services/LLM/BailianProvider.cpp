/*
 * Hands the Alibaba Cloud base client the accessors of the Bailian settings; the class adds no
 * behaviour of its own.
 */
#include "BailianProvider.h"

#include "Core/SettingsStore.h"

BailianProvider::BailianProvider(SettingsStore &settings, Timeouts timeouts)
    : AlibabaCloudProvider(
        Endpoint { &SettingsStore::bailianApiKey, &SettingsStore::bailianBaseUrl,
            &SettingsStore::bailianModel, QStringLiteral("qwen-vl-max"), QStringLiteral("Bailian") },
        settings, timeouts)
{ }
