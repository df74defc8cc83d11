/*
 * Gathers the built-in speech and router addresses into the one value used in production.
 */
#include "App/AppEndpoints.h"

#include "Services/LLM/OpenRouterProvider.h"

AppEndpoints AppEndpoints::production()
{
    return AppEndpoints{
        RealtimeProtocol::Endpoints::builtIn(),
        OpenRouterProvider::defaultBaseURL(),
        OpenRouterProvider::defaultModelsURL(),
    };
}
