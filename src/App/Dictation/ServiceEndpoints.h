#pragma once

#include "Services/STT/RealtimeProtocol.h"

#include <QUrl>

// Where the program reaches the cloud services it has no setting for: the realtime speech
// sockets of the two regions and the router. `main` hands the built-in ones to the controller;
// the end-to-end tests hand loopback servers instead. Never taken from the environment.
struct ServiceEndpoints
{
    RealtimeProtocol::Endpoints speech;
    QUrl routerChat; // the router's chat completions, "<router>/api/v1/chat/completions"
    QUrl routerModels; // the router's model list, "<router>/api/v1/models"

    // The services' own addresses.
    static ServiceEndpoints builtIn();
    // The router paths below one base ("http://127.0.0.1:1234" for a loopback router).
    static ServiceEndpoints withRouterBase(RealtimeProtocol::Endpoints speech, const QUrl &routerBase);
};
