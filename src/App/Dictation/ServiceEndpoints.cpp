/*
 * Builds the addresses of the cloud services, either from the built-in defaults or with both
 * router addresses derived from one base.
 */
#include "App/Dictation/ServiceEndpoints.h"

#include "Services/LLM/OpenRouterProvider.h"

ServiceEndpoints ServiceEndpoints::builtIn()
{
    return ServiceEndpoints { RealtimeProtocol::Endpoints::builtIn(), OpenRouterProvider::defaultBaseURL(),
        OpenRouterProvider::defaultModelsURL() };
}

ServiceEndpoints ServiceEndpoints::withRouterBase(RealtimeProtocol::Endpoints speech, const QUrl &routerBase)
{
    QString base = routerBase.toString();
    // All trailing slashes go, so that a base ending in "//" still joins the path with one slash.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return ServiceEndpoints { std::move(speech), QUrl(base + QStringLiteral("/api/v1/chat/completions")),
        QUrl(base + QStringLiteral("/api/v1/models")) };
}
