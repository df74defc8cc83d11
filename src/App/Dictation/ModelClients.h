#pragma once

#include "App/Dictation/ServiceEndpoints.h"
#include "Core/SettingsTypes.h"

#include <functional>
#include <memory>

class AuthState;
class MultimodalLLMProvider;
class QuotaState;
class SettingsStore;

// Builds the model client of a provider for one request: the built-in proxy on the signed-in
// session, the two Alibaba Cloud endpoints on their settings (30 s per wait for text, 120 s with
// images), the router at the endpoints' chat address (60 s per wait). The router's client is an
// OpenRouterProvider, which reads the router's model list at the endpoints' models address.
using ModelClientFactory = std::function<std::unique_ptr<MultimodalLLMProvider>(Provider)>;

ModelClientFactory makeModelClientFactory(
    SettingsStore &settings, AuthState &auth, QuotaState &quota, ServiceEndpoints endpoints);
