/*
 * Builds the set of services the reply code is given, so it need not reach for the singletons
 * itself. Long-lived objects go in as plain pointers to shared instances, actions as callables
 * that look up their singleton when they run. The provider callable goes through the factory here,
 * which picks the class from the settings.
 */
#include "ReplyServices.h"

#include "App/Account/AuthState.h"
#include "App/Account/QuotaState.h"
#include "Core/OutputManager.h"
#include "Core/PasteTargetPrompt.h"
#include "Core/PermissionRequestHelper.h"
#include "Core/SettingsStore.h"
#include "Platform/Clock.h"
#include "Platform/Permissions.h"
#include "Services/LLM/BailianProvider.h"
#include "Services/LLM/DictraProvider.h"
#include "Services/LLM/OpenRouterProvider.h"
#include "Services/LLM/QwenCloudIntlProvider.h"
#include "Services/WeChat/ChatAppTemplateStore.h"
#include "Services/WeChat/ChatStore.h"
#include "Services/WeChat/ReplySessionStore.h"
#include "Services/WeChat/ScreenCaptureService.h"
#include "Services/WebContext/ChromeBridgeService.h"
#include "Utils/SoundPlayer.h"

// Reads the chosen provider from the settings and returns a new object on each call, so callers
// share no provider instance through this function.
std::shared_ptr<MultimodalLLMProvider> ReplyServices::makeMultimodalProvider(SettingsStore &settings)
{
    switch (settings.provider()) {
    case Provider::dictra:
        return std::make_shared<DictraProvider>(settings, AuthState::shared(), QuotaState::shared());
    case Provider::bailian:
        return std::make_shared<BailianProvider>(settings, 30);
    case Provider::qwenCloudIntl:
        return std::make_shared<QwenCloudIntlProvider>(settings, 30);
    case Provider::openRouter:
        return std::make_shared<OpenRouterProvider>(settings, OpenRouterProvider::defaultBaseURL(), 60);
    }
    // Reached only when the setting holds a value outside the cases above; it then falls back to
    // the same provider as the dictra case.
    return std::make_shared<DictraProvider>(settings, AuthState::shared(), QuotaState::shared());
}

ReplyServices ReplyServices::shared()
{
    // Returned by value: a caller can replace single entries in its copy without touching anyone
    // else's.
    ReplyServices services;
    services.clock = &Clock::system();
    services.settings = &SettingsStore::shared();
    services.permissions = &Permissions::current();
    services.windows = &WindowSystem::current();
    services.capture = &ScreenCaptureService::shared();
    services.chats = &ChatStore::shared();
    services.sessions = &ReplySessionStore::shared();
    services.templates = &ChatAppTemplateStore::shared();
    services.requestContext = [](QString mode, std::optional<QString> instruction, double timeout) {
        return ChromeBridgeService::shared().requestContext(std::move(mode), std::move(instruction), timeout);
    };
    // The settings are read when the callable runs, not when the set is built, so a provider
    // chosen later counts from the next call.
    services.makeProvider = [] { return makeMultimodalProvider(SettingsStore::shared()); };
    // Text and target are by-value parameters, so the coroutine frame keeps them across the
    // co_await. The lambda captures nothing, since captures live in the closure and not in the
    // frame.
    services.output = [](QString text, std::optional<AppHandle> target) -> QCoro::Task<> {
        co_await OutputManager::shared().output(std::move(text), std::move(target));
    };
    services.showScreenRecordingRequired = [](const QString &feature) {
        PermissionRequestHelper::shared().showScreenRecordingRequired(feature);
    };
    services.dismissPasteTargetPrompt = [] { PasteTargetPrompt::shared().dismiss(); };
    services.playCue = [](const QString &cue) { SoundPlayer::shared().play(cue); };
    return services;
}
