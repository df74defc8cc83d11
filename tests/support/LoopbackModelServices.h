#pragma once

#include "Core/SettingsStore.h"
#include "LoopbackHttpServer.h"

// Settings whose model services answer on a loopback server: Bailian under "/main", the
// international service under "/intl", a key for each service, Bailian chosen, in English.
inline void useLoopbackModelServices(SettingsStore &settings, const LoopbackHttpServer &server)
{
    settings.setProvider(Provider::bailian);
    settings.setAppLanguage(AppLanguage::en);
    settings.setBailianApiKey(QStringLiteral("sk-main"));
    settings.setQwenCloudIntlApiKey(QStringLiteral("sk-intl"));
    settings.setOpenRouterApiKey(QStringLiteral("sk-router-key"));
    settings.setBailianBaseUrl(server.baseUrl().toString() + QStringLiteral("/main/compatible-mode/v1"));
    settings.setQwenCloudIntlBaseUrl(
        server.baseUrl().toString() + QStringLiteral("/intl/compatible-mode/v1"));
}
