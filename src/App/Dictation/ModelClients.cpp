/*
 * Turns a Provider into a client for the language model service behind it. The returned function
 * builds a new client on every call and passes its ownership to the caller.
 */
#include "App/Dictation/ModelClients.h"

#include "App/Account/AuthState.h"
#include "App/Account/QuotaState.h"
#include "Services/LLM/BailianProvider.h"
#include "Services/LLM/DictraProvider.h"
#include "Services/LLM/OpenRouterProvider.h"
#include "Services/LLM/QwenCloudIntlProvider.h"

ModelClientFactory makeModelClientFactory(
    SettingsStore &settings, AuthState &auth, QuotaState &quota, ServiceEndpoints endpoints)
{
    // Settings, auth and quota are captured by reference and must outlive every copy of this
    // function; the endpoints are copied into it.
    return
        [&settings, &auth, &quota, endpoints](Provider provider) -> std::unique_ptr<MultimodalLLMProvider> {
            switch (provider) {
            case Provider::dictra:
                return std::make_unique<DictraProvider>(settings, auth, quota);
            case Provider::qwenCloudIntl:
                return std::make_unique<QwenCloudIntlProvider>(settings);
            case Provider::openRouter:
                return std::make_unique<OpenRouterProvider>(
                    settings, endpoints.routerChat, endpoints.routerModels, 60);
            // Leaves the switch for the final return, which therefore also serves a value outside
            // the enum.
            case Provider::bailian:
                break;
            }
            return std::make_unique<BailianProvider>(settings);
        };
}
