#pragma once

#include "Services/STT/RealtimeProtocol.h"

#include <QUrl>

// Where the program reaches the cloud services it speaks to: the two regions' realtime speech
// sockets and the model router. One value, handed to the application by `main` (always the
// services' own addresses there); tests hand loopback servers instead. The account backend's
// address is not here: it comes from the environment file.
struct AppEndpoints
{
    RealtimeProtocol::Endpoints speech;
    QUrl routerChat; // the router's chat completions
    QUrl routerModels; // the router's model list

    static AppEndpoints production();
};
