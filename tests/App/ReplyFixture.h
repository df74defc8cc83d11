#pragma once

#include "App/Dictation/AppState.h"
#include "App/Reply/ReplyCollaborators.h"
#include "App/Reply/ReplyFlows.h"
#include "Core/L.h"
#include "Core/SettingsStore.h"
#include "FakeModelProvider.h"
#include "FakeRecordingVoice.h"
#include "LogCapture.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Services/WeChat/ChatAppTemplateStore.h"
#include "Services/WeChat/ChatStore.h"
#include "Services/WeChat/ReplySessionStore.h"
#include "Services/WeChat/ScreenCaptureService.h"
#include "VirtualClock.h"

#include <QCoreApplication>
#include <QImage>
#include <QTemporaryDir>

#include <memory>

// The reply flows over fakes: a desktop with one chat window of another process, a scripted
// model client, a scripted browser bridge, stores in a temporary folder and a virtual clock.
// It records what the user would see and hear: pastes, cues, alerts and tutorial events.
struct ReplyFixture
{
    static constexpr qint64 OwnPid = 4242;
    static constexpr qint64 ChatPid = 500;

    QTemporaryDir dir;
    VirtualClock clock;
    MemoryUserDefaults defaults;
    MemorySecretStore secrets;
    SettingsStore settings { defaults, secrets,
        { QStringLiteral("https://backend.invalid"), { QStringLiteral("en") }, {} } };
    FakeWindowSystem windows;
    FakePermissions permissions;
    std::unique_ptr<ScreenCaptureService> capture;
    std::unique_ptr<ChatStore> chats;
    std::unique_ptr<ReplySessionStore> sessions;
    std::unique_ptr<ChatAppTemplateStore> templates;
    std::shared_ptr<FakeModelProvider> provider = std::make_shared<FakeModelProvider>();
    std::shared_ptr<FakeRecordingVoice> voice = std::make_shared<FakeRecordingVoice>();
    // A controller without components of its own, on the fixture's time.
    AppState state { AppState::Components { .clock = &clock } };
    // What the flows were built over; a test may change it and build them again (useServices).
    ReplyCollaborators services;

    struct Paste
    {
        QString text;
        std::optional<AppHandle> target;
    };
    QList<Paste> pasted;
    QStringList cues;
    QStringList alerts;
    QList<TutorialEvent> events;
    int providersMade = 0;
    int contextRequests = 0;
    // What the bridge answers; none: "no connected extension".
    std::optional<ChromeWebContextSnapshot> snapshot;
    qint64 msSinceRecording = 60'000;

    ReplyFixture()
    {
        const QString root = dir.path();
        capture = std::make_unique<ScreenCaptureService>(
            windows, clock, [root] { return root; }, OwnPid);
        chats = std::make_unique<ChatStore>(root);
        sessions = std::make_unique<ReplySessionStore>(root);
        templates = std::make_unique<ChatAppTemplateStore>(root);
        settings.setProvider(Provider::bailian);
        setChatWindow(QStringLiteral("WeChat"), QStringLiteral("com.tencent.xinWeChat"));
        windows.front
            = AppHandle { ChatPid, QStringLiteral("com.tencent.xinWeChat"), QStringLiteral("WeChat") };

        services.clock = &clock;
        services.timeZone = QTimeZone("Asia/Shanghai");
        services.settings = &settings;
        services.permissions = &permissions;
        services.windows = &windows;
        services.capture = capture.get();
        services.chats = chats.get();
        services.sessions = sessions.get();
        services.templates = templates.get();
        services.requestContext
            = [this](QString, std::optional<QString>, double) -> QCoro::Task<ChromeWebContextSnapshot> {
            ++contextRequests;
            if (!snapshot)
                throw Error(Error::Domain::Bridge, 3, QStringLiteral("No connected extension"));
            co_return *snapshot;
        };
        services.makeProvider = [this] {
            ++providersMade;
            return std::shared_ptr<MultimodalLLMProvider>(provider);
        };
        services.output = [this](QString text, std::optional<AppHandle> target) -> QCoro::Task<> {
            pasted.append({ text, target });
            co_return;
        };
        services.showScreenRecordingRequired = [this](const QString &feature) { alerts.append(feature); };
        services.dismissPasteTargetPrompt = [] {};
        services.playCue = [this](const QString &cue) { cues.append(cue); };
        services.msSinceLastRecordingStart = [this] { return msSinceRecording; };
        services.voice = voice;
        useServices();
        state.setTutorialEventHandler([this](const TutorialEvent &event) {
            events.append(event);
            return true;
        });
    }

    // Ends what the test left running before anything here goes: held answers are let go and
    // the flows' pauses run out, so that no task stays waiting on a part of the fixture.
    ~ReplyFixture()
    {
        for (int round = 0; round < 100; ++round) {
            provider->releaseAll();
            settle();
            if (clock.pendingCount() == 0 && provider->pendingCount() == 0)
                break;
            advance(std::max<qint64>(clock.msUntilNext(), 0));
        }
    }

    // Builds the controller's reply flows over `services`.
    void useServices() { state.setReplies(std::make_unique<ReplyFlows>(state, services)); }

    void setChatWindow(const QString &name, const QString &bundle)
    {
        WindowInfo info;
        info.id = 77;
        info.pid = ChatPid;
        info.size = QSize(900, 700);
        info.app = AppHandle { ChatPid, bundle, name };
        windows.windows = { info };
        QImage image(900, 700, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        windows.images.insert(77, image);
    }

    // Lets queued work and resumed tasks run.
    static void settle()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    void advance(qint64 ms)
    {
        clock.advance(ms);
        settle();
    }

    QList<TutorialEvent::Kind> eventKinds() const
    {
        QList<TutorialEvent::Kind> kinds;
        for (const auto &event : events)
            kinds.append(event.kind);
        return kinds;
    }

    static FakeModelProvider::Script identification(const QString &contact, const QString &identity = {})
    {
        return FakeModelProvider::Script::answer(
            QStringLiteral("{\"contact\":\"%1\",\"my_identity\":\"%2\"}").arg(contact, identity));
    }
};
