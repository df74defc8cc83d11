#include "App/Contacts/ContactsTabModel.h"
#include "App/Contacts/VoiceDescription.h"
#include "App/Contacts/VoiceDescriptionSession.h"
#include "App/Dictation/AppState.h"
#include "ChatCompletionsStream.h"
#include "Core/AudioRecorder.h"
#include "Core/SettingsStore.h"
#include "FakeRealtimeSpeechServer.h"
#include "LogCapture.h"
#include "LoopbackHttpServer.h"
#include "LoopbackModelServices.h"
#include "Platform/Fake/FakeAudioInput.h"
#include "Platform/SecretStore.h"
#include "Platform/StoreFiles.h"
#include "Platform/UserDefaults.h"
#include "Services/LLM/BailianProvider.h"
#include "Services/LLM/OpenRouterProvider.h"
#include "Services/LLM/QwenCloudIntlProvider.h"
#include "Services/STT/AliyunSTTProvider.h"
#include "Services/WeChat/ChatAppTemplateStore.h"
#include "Services/WeChat/ChatStore.h"
#include "Services/WeChat/ReplySessionStore.h"
#include "VirtualClock.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>

using Phase = VoiceDescriptionSession::Phase;
using Reply = LoopbackHttpServer::Reply;
using SpeechScript = FakeRealtimeSpeechServer::Script;
using SpeechEnding = FakeRealtimeSpeechServer::Ending;

Q_DECLARE_METATYPE(Provider)
Q_DECLARE_METATYPE(AppLanguage)

namespace {
constexpr int Wait = 15'000;
const QString Said = QStringLiteral("周末想约大学同学打球");
const QString MainChat = QStringLiteral("/main/compatible-mode/v1/chat/completions");
const QString IntlChat = QStringLiteral("/intl/compatible-mode/v1/chat/completions");
const QString RouterChat = QStringLiteral("/api/v1/chat/completions");
const QString QuotaError = QStringLiteral(
    "Throttling.AllocationQuota: Allocated quota exceeded, please increase your quota limit.");
const ChatSettings Extracted { QStringLiteral("约他周末打球"), QStringLiteral("大学同学，关系不错"),
    QStringLiteral("热情开朗"), QString() };

// A spoken-like signal: a 440 Hz tone at 16 kHz.
std::vector<float> tone(int samples)
{
    std::vector<float> out(size_t(samples), 0.f);
    for (int i = 0; i < samples; ++i)
        out[size_t(i)] = float(0.3 * std::sin(2 * M_PI * 440 * i / 16000.0));
    return out;
}

Reply extractionReply(const ChatSettings &s)
{
    const QJsonObject object { { QStringLiteral("chatGoal"), s.chatGoal },
        { QStringLiteral("otherPersonInfo"), s.otherPersonInfo },
        { QStringLiteral("myPersona"), s.myPersona }, { QStringLiteral("customNotes"), s.customNotes } };
    // Split mid-object, as a streamed answer comes.
    const QString text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    return ChatCompletionsStream::reply({ text.left(10), text.mid(10) });
}

ChatContact contact(const QString &name, const QString &key)
{
    ChatContact c;
    c.id = QUuid::createUuid();
    c.name = name;
    c.conversationKey = key;
    c.lastUpdated = QDateTime(QDate(2025, 3, 1), QTime(8, 0), Qt::UTC);
    c.messages = { WeChatMessage::make(
        QStringLiteral("other"), QStringLiteral("hello"), QString(), MessageType::text, c.lastUpdated) };
    return c;
}
} // namespace

class tst_VoiceDescriptionSession : public QObject
{
    Q_OBJECT

    // The real recorder over a fake microphone, the real recogniser and model clients against
    // loopback services, the real stores on a temporary folder, and the tab model over them.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<MemoryUserDefaults> m_defaults;
    std::unique_ptr<MemorySecretStore> m_secrets;
    std::unique_ptr<SettingsStore> m_settings;
    std::unique_ptr<FakeAudioInput> m_audio;
    std::unique_ptr<FakeRealtimeSpeechServer> m_speech;
    std::unique_ptr<LoopbackHttpServer> m_models;
    QList<Provider> m_clientsMade;
    std::unique_ptr<AppState> m_app;
    std::unique_ptr<ChatStore> m_chats;
    std::unique_ptr<ReplySessionStore> m_sessions;
    std::unique_ptr<ChatAppTemplateStore> m_templates;
    std::unique_ptr<ContactsTabModel> m_model;
    std::unique_ptr<LogCapture> m_log;
    ChatContact m_ann;
    ChatContact m_bob;

    VoiceDescriptionSession &voice() { return *m_model->voiceDescription(); }

    std::optional<ChatSettings> storedSettings(const ChatContact &c) const
    {
        QFile f(m_dir->path() + QStringLiteral("/chats/") + ChatStore::storageFilename(c));
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        const auto read = ChatContact::fromJson(QJsonDocument::fromJson(f.readAll()).object());
        return read ? read->chatSettings : std::nullopt;
    }

    // Opens the editor on Ann with a preset in the draft, starts a description and waits
    // until the microphone runs.
    void startRecording()
    {
        m_model->openChatStrategy(m_ann);
        m_model->setEditingSettingsDraft(ChatSettings::templateSettings(ChatSettings::Template::family));
        m_model->setSelectedTemplate(ChatSettings::Template::family);
        m_model->startVoiceDescription();
        QTRY_COMPARE_WITH_TIMEOUT(voice().phase(), Phase::recording, Wait);
    }
    void speak()
    {
        QVERIFY(m_audio->lastEngine()->feed(tone(16000)));
        // The tap hands each chunk to the recogniser as a queued call: delivered now, the audio
        // is in the recogniser before the test goes on.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    }
    bool microphoneReleased() const
    {
        for (const auto &engine : m_audio->engines()) {
            if (engine->isRunning())
                return false;
        }
        return true;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        qRegisterMetaType<Provider>();
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("chats")));
        m_clock = std::make_unique<VirtualClock>();
        m_defaults = std::make_unique<MemoryUserDefaults>();
        m_secrets = std::make_unique<MemorySecretStore>();
        m_settings = std::make_unique<SettingsStore>(
            *m_defaults, *m_secrets, SettingsStore::Environment { QString(), { QStringLiteral("en") }, {} });
        m_models = std::make_unique<LoopbackHttpServer>();
        QVERIFY(m_models->listen());
        useLoopbackModelServices(*m_settings, *m_models);
        for (const QString &path : { MainChat, IntlChat, RouterChat })
            m_models->setReply(path, extractionReply(Extracted));

        m_audio = std::make_unique<FakeAudioInput>();
        m_audio->setDefaultInput("wired-mic");
        m_audio->setFormat({ 16000, 1 });
        m_speech = std::make_unique<FakeRealtimeSpeechServer>();
        QVERIFY(m_speech->isListening());
        m_speech->setStreamingScript({ Said, SpeechEnding::Finish, { QStringLiteral("周末想约") } });
        m_speech->setBatchScript({ Said });
        m_log = std::make_unique<LogCapture>();
        // The platform's texts of network errors follow the window's language, as in the program.
        m_settings->letErrorTextsFollowLanguage();

        const ServiceEndpoints endpoints = ServiceEndpoints::withRouterBase(
            RealtimeProtocol::Endpoints { m_speech->endpoint(), m_speech->endpoint() }, m_models->baseUrl());
        SettingsStore *settings = m_settings.get();
        FakeAudioInput *audio = m_audio.get();
        VirtualClock *clock = m_clock.get();
        m_clientsMade.clear();
        AppState::Components components;
        components.settings = settings;
        components.clock = clock;
        components.modelClients
            = [this, settings, endpoints](Provider provider) -> std::unique_ptr<MultimodalLLMProvider> {
            m_clientsMade.append(provider);
            switch (provider) {
            case Provider::qwenCloudIntl:
                return std::make_unique<QwenCloudIntlProvider>(*settings);
            case Provider::openRouter:
                return std::make_unique<OpenRouterProvider>(
                    *settings, endpoints.routerChat, endpoints.routerModels, 60);
            default:
                return std::make_unique<BailianProvider>(*settings);
            }
        };
        components.voiceParts = [settings, audio, clock, endpoints] {
            AppState::VoiceParts parts;
            parts.recorder = std::make_unique<AudioRecorder>(*audio, *clock, *settings);
            parts.recogniser = std::make_unique<AliyunSTTProvider>(
                *settings, [] { return QString(); }, Clock::system(), endpoints.speech);
            return parts;
        };
        m_app = std::make_unique<AppState>(components);

        m_ann = contact(QStringLiteral("Ann"), QStringLiteral("wx:ann"));
        m_bob = contact(QStringLiteral("Bob"), QStringLiteral("wx:bob"));
        for (const ChatContact &c : { m_ann, m_bob }) {
            QFile f(m_dir->path() + QStringLiteral("/chats/") + ChatStore::storageFilename(c));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QJsonDocument(c.toJson()).toJson(QJsonDocument::Compact));
        }
        StoreFiles &files = StoreFiles::real();
        m_chats = std::make_unique<ChatStore>(m_dir->path(), *m_clock, files);
        m_sessions = std::make_unique<ReplySessionStore>(m_dir->path(), files);
        m_templates = std::make_unique<ChatAppTemplateStore>(m_dir->path(), *m_clock, files);
        m_model = std::make_unique<ContactsTabModel>(*m_app, *m_chats, *m_sessions, *m_templates);
    }

    void cleanup()
    {
        m_model.reset();
        QTest::qWait(20); // parts let go from the event loop
        m_templates.reset();
        m_sessions.reset();
        m_chats.reset();
        m_app.reset();
        m_log.reset();
        Error::setTextLanguage(Error::TextLanguage::english);
        m_speech.reset();
        m_models.reset();
        m_audio.reset();
        m_dir.reset();
    }

    // Voice button, speech, Done: the phases, the recognition by provider, the extraction by
    // the selected provider's client, and the draft replaced (not stored).
    void describeFillsTheDraft_data()
    {
        QTest::addColumn<Provider>("provider");
        QTest::addColumn<bool>("streams");
        QTest::addColumn<QString>("chatPath");
        QTest::newRow("mainland: streamed") << Provider::bailian << true << MainChat;
        QTest::newRow("international: streamed") << Provider::qwenCloudIntl << true << IntlChat;
        QTest::newRow("router: batch") << Provider::openRouter << false << RouterChat;
        // The test's client factory serves the built-in service from the mainland path.
        QTest::newRow("built-in: batch") << Provider::dictra << false << MainChat;
    }
    void describeFillsTheDraft()
    {
        QFETCH(Provider, provider);
        QFETCH(bool, streams);
        QFETCH(QString, chatPath);
        m_settings->setProvider(provider);
        QList<Phase> seen;
        const QMetaObject::Connection watch = connect(
            &voice(), &VoiceDescriptionSession::phaseChanged, this, [&] { seen.append(voice().phase()); });

        startRecording();
        QVERIFY(voice().isVoiceDescribing());
        QVERIFY(!voice().isAnalyzingVoice());
        speak();
        if (streams) {
            // The interim text shows while the user speaks.
            QTRY_COMPARE_WITH_TIMEOUT(voice().voiceDescriptionText(), QStringLiteral("周末想约"), Wait);
        } else {
            QTest::qWait(100);
            QCOMPARE(voice().voiceDescriptionText(), QString());
        }
        QVERIFY(voice().voiceAudioLevel() > 0);

        m_model->stopVoiceDescription();
        QCOMPARE(voice().phase(), Phase::analysing);
        QCOMPARE(voice().voiceAudioLevel(), 0.f);
        QVERIFY(microphoneReleased());
        // A preset chosen during the analysis gives way to the description.
        m_model->setSelectedTemplate(ChatSettings::Template::workmate);
        QTRY_COMPARE_WITH_TIMEOUT(voice().phase(), Phase::idle, Wait);
        disconnect(watch);

        QCOMPARE(seen, (QList<Phase> { Phase::starting, Phase::recording, Phase::analysing, Phase::idle }));
        QCOMPARE(m_speech->sessionCount(true), streams ? 1 : 0);
        QCOMPARE(m_speech->sessionCount(false), streams ? 0 : 1);
        QVERIFY(!m_speech->lastAudio(streams).isEmpty());
        QCOMPARE(voice().voiceDescriptionText(), Said);
        QCOMPARE(m_clientsMade, QList<Provider> { provider });
        QCOMPARE(m_models->requestCount(), 1);
        QCOMPARE(m_models->requestCount(chatPath), 1);
        const QJsonArray messages = ChatCompletionsStream::messages(m_models->lastRequest());
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages.at(0)[QStringLiteral("role")].toString(), QStringLiteral("system"));
        QCOMPARE(messages.at(0)[QStringLiteral("content")].toString(), VoiceDescription::extractionPrompt());
        QCOMPARE(messages.at(1)[QStringLiteral("role")].toString(), QStringLiteral("user"));
        QCOMPARE(messages.at(1)[QStringLiteral("content")].toString(), Said);

        // Every field replaced, the empty notes too; the preset is forgotten; nothing stored.
        QCOMPARE(m_model->editingSettings(), Extracted);
        QCOMPARE(m_model->selectedTemplate(), std::nullopt);
        QVERIFY(m_model->isEditingSettings());
        QCOMPARE(voice().errorMessage(), QString());
        QCOMPARE(storedSettings(m_ann), std::nullopt);
        QVERIFY(!m_app->showNetworkError());
        // Saved, it reaches the contact's file.
        m_model->saveSettings(m_ann);
        QCOMPARE(storedSettings(m_ann), Extracted);
    }

    // A provider changed in the middle of a recording concerns only the chunks that follow; at
    // Done the running streaming session gives the text.
    void providerChangeMidRecording()
    {
        startRecording();
        speak();
        QTRY_VERIFY_WITH_TIMEOUT(m_speech->lastAudio(true).size() >= 32000, Wait);
        const qsizetype streamed = m_speech->lastAudio(true).size();
        m_settings->setProvider(Provider::openRouter);
        speak();
        QTest::qWait(200);
        QCOMPARE(m_speech->lastAudio(true).size(), streamed);
        m_model->stopVoiceDescription();
        QTRY_COMPARE_WITH_TIMEOUT(voice().phase(), Phase::idle, Wait);
        QCOMPARE(m_speech->sessionCount(false), 0);
        QCOMPARE(m_model->editingSettings(), Extracted);
        // The extraction goes to the provider selected by then.
        QCOMPARE(m_models->requestCount(RouterChat), 1);
    }

    // A reply that is not a JSON object of texts keeps what was said as the notes.
    void proseReplyKeepsTheDescription()
    {
        m_models->setReply(MainChat, ChatCompletionsStream::reply({ QStringLiteral("好的，目标是打球。") }));
        startRecording();
        speak();
        m_model->stopVoiceDescription();
        QTRY_COMPARE_WITH_TIMEOUT(voice().phase(), Phase::idle, Wait);
        QCOMPARE(m_model->editingSettings(), (ChatSettings { QString(), QString(), QString(), Said }));
    }

    // The microphone does not start: back to idle with a log line, nothing for the user.
    void microphoneFailure()
    {
        m_audio->setStartFailures(
            AudioRecorder::maxStartAttempts, Error(Error::Domain::Audio, 7, QStringLiteral("Device busy")));
        m_model->openChatStrategy(m_ann);
        const ChatSettings draft = m_model->editingSettings();
        m_model->startVoiceDescription();
        QCOMPARE(voice().phase(), Phase::starting);
        // The retries wait on the recorder's clock. An attempt runs on a pool thread, and its
        // pause begins only once it has failed: the time moves on after that, however slowly the
        // attempt ran.
        for (int attempt = 1; attempt <= AudioRecorder::maxStartAttempts; ++attempt) {
            QTRY_VERIFY_WITH_TIMEOUT(
                m_log->contains(QStringLiteral("eng.start() attempt %1 failed").arg(attempt)), Wait);
            m_clock->advance(AudioRecorder::startRetryDelayMs);
        }
        QTRY_COMPARE_WITH_TIMEOUT(voice().phase(), Phase::idle, Wait);
        QCOMPARE(m_audio->lastEngine()->startAttempts(), AudioRecorder::maxStartAttempts);
        QVERIFY(m_log->lines().contains(QStringLiteral("[VoiceDescription] Mic error: Device busy")));
        QCOMPARE(voice().errorMessage(), QString());
        QCOMPARE(m_speech->sessions().size(), 0);
        QCOMPARE(m_model->editingSettings(), draft);
        QVERIFY(microphoneReleased());

        // The next press starts afresh.
        m_audio->setStartFailures(0, Error(Error::Domain::Audio, 0, QString()));
        m_model->startVoiceDescription();
        QTRY_COMPARE_WITH_TIMEOUT(voice().phase(), Phase::recording, Wait);
    }

    // Done with nothing recognised: back to idle with the draft as it was, no model request,
    // and a message and a log line that say so. The streamed session's text is the one
    // recognition: a recording it heard nothing of is not sent again for a second, billed one.
    void emptyTranscript_data()
    {
        QTest::addColumn<bool>("spoken");
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<QString>("shown");
        QTest::newRow("nothing said")
            << false << AppLanguage::en << "Voice fill failed: No speech detected. Please try again.";
        QTest::newRow("nothing said, Chinese")
            << false << AppLanguage::zh << "语音填写失败：未检测到语音，请重试";
        QTest::newRow("sound the stream heard nothing of")
            << true << AppLanguage::en << "Voice fill failed: No speech detected. Please try again.";
    }
    void emptyTranscript()
    {
        QFETCH(bool, spoken);
        QFETCH(AppLanguage, language);
        QFETCH(QString, shown);
        m_settings->setAppLanguage(language);
        m_speech->setStreamingScript({ QString() });
        // A second recognition of the recording would hear it.
        m_speech->setBatchScript({ Said });
        startRecording();
        if (spoken)
            speak();
        m_model->stopVoiceDescription();
        QTRY_COMPARE_WITH_TIMEOUT(voice().phase(), Phase::idle, Wait);
        QCOMPARE(m_speech->sessionCount(true), 1);
        QCOMPARE(m_speech->sessionCount(false), 0);
        QCOMPARE(voice().errorMessage(), shown);
        QVERIFY(m_log->lines().contains(QStringLiteral("[VoiceDescription] No speech detected")));
        QCOMPARE(m_model->editingSettings(), ChatSettings::templateSettings(ChatSettings::Template::family));
        QCOMPARE(m_model->selectedTemplate(), ChatSettings::Template::family);
        QCOMPARE(m_models->requestCount(), 0);
    }

    // Failures in the analysis: a log line, the draft kept, the reason shown in the editor and
    // the network banner raised only for network errors. The message reads as the window does,
    // also after a change of language. A speech service that cannot be reached is asked once,
    // and its failure is one line.
    void analysisFailure_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<AppLanguage>("language");
        QTest::addColumn<bool>("banner");
        QTest::addColumn<QString>("shown");
        // The message once the window is switched to the other language.
        QTest::addColumn<QString>("switched");
        QTest::newRow("model unreachable") << "refused" << AppLanguage::en << true << "Voice fill failed: "
                                           << "语音填写失败：";
        QTest::newRow("model unreachable, Chinese")
            << "refused" << AppLanguage::zh << true << "语音填写失败："
            << "Voice fill failed: ";
        QTest::newRow("model server error")
            << "500" << AppLanguage::en << false << "Voice fill failed: Server error (500)"
            << "语音填写失败：Server error (500)";
        QTest::newRow("model refuses the key")
            << "401" << AppLanguage::en << false
            << "Voice fill failed: Invalid API Key. Please check your settings."
            << "语音填写失败：Invalid API Key. Please check your settings.";
        QTest::newRow("no speech key for the batch")
            << "nokey" << AppLanguage::en << false
            << "Voice fill failed: Invalid API Key. Please check your settings."
            << "语音填写失败：Invalid API Key. Please check your settings.";
        QTest::newRow("recogniser unreachable")
            << "nospeech" << AppLanguage::en << true << "Voice fill failed: Could not connect to the server."
            << "语音填写失败：未能连接到服务器。";
        QTest::newRow("streamed recogniser unreachable, Chinese")
            << "nostream" << AppLanguage::zh << true << "语音填写失败：未能连接到服务器。"
            << "Voice fill failed: Could not connect to the server.";
        // The speech service answered, but with an error (a quota used up) or not at all: the
        // reason, not "no speech", and no second recognition.
        QTest::newRow("speech service error event")
            << "quota" << AppLanguage::en << false << "Voice fill failed: " + QuotaError
            << "语音填写失败：" + QuotaError;
        QTest::newRow("speech service error event on a clip")
            << "clipquota" << AppLanguage::en << false << "Voice fill failed: " + QuotaError
            << "语音填写失败：" + QuotaError;
        QTest::newRow("speech service never answers")
            << "mute" << AppLanguage::en << false
            << "Voice fill failed: The speech service did not answer in time. Please try again."
            << "语音填写失败：语音服务未及时响应";
    }
    void analysisFailure()
    {
        QFETCH(QString, failure);
        QFETCH(AppLanguage, language);
        QFETCH(bool, banner);
        QFETCH(QString, shown);
        QFETCH(QString, switched);
        m_settings->setAppLanguage(language);
        std::unique_ptr<LoopbackHttpServer> gone;
        if (failure == QLatin1String("refused")) {
            // A port that was free a moment ago: the connection is refused.
            gone = std::make_unique<LoopbackHttpServer>();
            QVERIFY(gone->listen());
            const QString base = gone->baseUrl().toString();
            gone.reset();
            m_settings->setBailianBaseUrl(base + QStringLiteral("/compatible-mode/v1"));
        } else if (failure == QLatin1String("500")) {
            m_models->setReply(MainChat, Reply::json(500, R"({"error":{"message":"boom"}})"));
        } else if (failure == QLatin1String("401")) {
            m_models->setReply(MainChat, Reply::json(401, R"({"error":{"message":"bad key"}})"));
        } else if (failure == QLatin1String("nokey")) {
            // The built-in service without its speech key falls back to the mainland key.
            m_settings->setProvider(Provider::dictra);
            m_settings->setBailianApiKey(QString());
        } else if (failure == QLatin1String("nospeech")) {
            m_settings->setProvider(Provider::openRouter);
            m_speech.reset();
        } else if (failure == QLatin1String("nostream")) {
            m_speech.reset();
        } else if (failure == QLatin1String("quota")) {
            SpeechScript refusing;
            refusing.refuseUpdate = true;
            refusing.errorMessage = QuotaError;
            m_speech->setStreamingScript(refusing);
        } else if (failure == QLatin1String("clipquota")) {
            // A provider without streaming recognises the recording as one clip.
            m_settings->setProvider(Provider::openRouter);
            SpeechScript refusing;
            refusing.refuseUpdate = true;
            refusing.errorMessage = QuotaError;
            m_speech->setBatchScript(refusing);
        } else if (failure == QLatin1String("mute")) {
            m_speech->setMuteConnections(1);
        }
        startRecording();
        speak();
        m_model->stopVoiceDescription();
        QTRY_COMPARE_WITH_TIMEOUT(voice().phase(), Phase::idle, 30'000);

        QVERIFY2(voice().errorMessage().startsWith(shown), qPrintable(voice().errorMessage()));
        QVERIFY(voice().errorMessage().size() > shown.size() || shown.endsWith(QLatin1Char('.'))
            || shown.endsWith(QStringLiteral("。")));
        QCOMPARE(m_app->showNetworkError(), banner);
        QCOMPARE(m_model->editingSettings(), ChatSettings::templateSettings(ChatSettings::Template::family));
        QCOMPARE(m_model->selectedTemplate(), ChatSettings::Template::family);
        bool logged = false;
        QStringList speechFailures;
        for (const QString &line : m_log->lines()) {
            logged = logged || line.startsWith(QLatin1String("[VoiceDescription] Error: "));
            if (line.startsWith(QLatin1String("[AliyunSTT] WebSocket error"))
                || line.startsWith(QLatin1String("[AliyunSTT] Send error")))
                speechFailures.append(line);
        }
        QVERIFY(logged);
        const bool clip = failure == QLatin1String("clipquota");
        if (failure == QLatin1String("quota") || clip || failure == QLatin1String("mute")) {
            const QString reason = failure == QLatin1String("mute")
                ? QStringLiteral("The speech service did not answer in time")
                : QuotaError;
            QVERIFY2(m_log->lines().contains(QStringLiteral("[VoiceDescription] Error: ") + reason),
                qPrintable(m_log->lines().join(QLatin1Char('\n'))));
            QVERIFY(!m_log->lines().contains(QStringLiteral("[VoiceDescription] No speech detected")));
            QCOMPARE(voice().errorMessage(), shown);
            // One recognition, none again.
            QCOMPARE(m_speech->sessionCount(false), clip ? 1 : 0);
            QCOMPARE(m_models->requestCount(), 0);
        }
        if (failure == QLatin1String("nospeech") || failure == QLatin1String("nostream")) {
            QCOMPARE(speechFailures.size(), 1);
            QVERIFY(speechFailures.first().startsWith(QLatin1String("[AliyunSTT] WebSocket error: ")));
        }

        // Switched to the other language and back, the message follows.
        const QString message = voice().errorMessage();
        QSignalSpy changed(&voice(), &VoiceDescriptionSession::errorMessageChanged);
        m_settings->setAppLanguage(language == AppLanguage::en ? AppLanguage::zh : AppLanguage::en);
        QCOMPARE(changed.size(), 1);
        QVERIFY2(voice().errorMessage().startsWith(switched), qPrintable(voice().errorMessage()));
        QVERIFY(voice().errorMessage().size() > switched.size() || switched.endsWith(QLatin1Char('.'))
            || switched.endsWith(QStringLiteral("。")));
        m_settings->setAppLanguage(language);
        QCOMPARE(voice().errorMessage(), message);

        // The next description clears the message.
        m_model->startVoiceDescription();
        QCOMPARE(voice().errorMessage(), QString());
    }

    // Closing the editor, choosing another contact or leaving the tab stops the microphone and
    // the streaming session at once; nothing of that description comes back.
    void endingStopsRecording_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("cancel") << "cancel";
        QTest::newRow("save") << "save";
        QTest::newRow("another contact") << "select";
        QTest::newRow("contact deleted") << "delete";
        QTest::newRow("tab gone") << "tab";
    }
    void endingStopsRecording()
    {
        QFETCH(QString, how);
        startRecording();
        speak();
        QTRY_COMPARE_WITH_TIMEOUT(m_speech->sessionCount(true), 1, Wait);
        QTRY_VERIFY_WITH_TIMEOUT(!m_speech->lastAudio(true).isEmpty(), Wait);
        const ChatSettings draft = m_model->editingSettings();

        if (how == QLatin1String("cancel"))
            m_model->cancelEditing();
        else if (how == QLatin1String("save"))
            m_model->saveSettings(m_ann);
        else if (how == QLatin1String("select"))
            m_model->selectContact(ContactsTabModel::contactKey(m_bob));
        else if (how == QLatin1String("delete"))
            m_model->deleteContact(m_ann);
        else
            m_model.reset();

        QVERIFY(microphoneReleased());
        QVERIFY(!m_audio->lastEngine()->hasTap());
        if (m_model) {
            QCOMPARE(voice().phase(), Phase::idle);
            QCOMPARE(voice().voiceAudioLevel(), 0.f);
        }
        // The recording goes on nowhere: more sound reaches no one, the session is never
        // committed and no model is asked.
        QVERIFY(!m_audio->lastEngine()->feed(tone(1600)));
        QTest::qWait(500);
        QCOMPARE(m_speech->sessionCount(true), 1);
        QVERIFY(!m_speech->sessions().first().committed);
        QCOMPARE(m_models->requestCount(), 0);
        if (how == QLatin1String("save"))
            QCOMPARE(storedSettings(m_ann), draft);
        if (m_model) {
            QCOMPARE(m_model->editingSettings(), draft);
            // A new description can start right away.
            m_model->openChatStrategy(m_bob);
            m_model->startVoiceDescription();
            QTRY_COMPARE_WITH_TIMEOUT(voice().phase(), Phase::recording, Wait);
        }
    }

    // An analysis still under way when its editor closes or its contact changes: its result is
    // dropped, even when it arrives later.
    void lateResultIsDropped_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("waitForModel");
        QTest::newRow("cancel during extraction") << "cancel" << true;
        QTest::newRow("another contact during extraction") << "select" << true;
        QTest::newRow("another contact during recognition") << "select" << false;
        QTest::newRow("tab gone during extraction") << "tab" << true;
    }
    void lateResultIsDropped()
    {
        QFETCH(QString, how);
        QFETCH(bool, waitForModel);
        m_models->setReply(MainChat, Reply::held());
        if (!waitForModel)
            m_speech->setStreamingScript({ Said, SpeechEnding::Silent });
        startRecording();
        speak();
        m_model->stopVoiceDescription();
        if (waitForModel)
            QTRY_COMPARE_WITH_TIMEOUT(m_models->heldCount(), 1, Wait);
        else
            QTRY_VERIFY_WITH_TIMEOUT(
                m_speech->sessionCount(true) == 1 && m_speech->sessions().first().committed, Wait);
        QCOMPARE(voice().phase(), Phase::analysing);

        if (how == QLatin1String("cancel"))
            m_model->cancelEditing();
        else if (how == QLatin1String("select"))
            m_model->selectContact(ContactsTabModel::contactKey(m_bob));
        else
            m_model.reset();
        if (m_model) {
            QCOMPARE(voice().phase(), Phase::idle);
            QCOMPARE(voice().errorMessage(), QString());
        }

        // The answer comes anyway (or the request was already abandoned).
        m_models->releaseHeld(extractionReply(Extracted));
        QTest::qWait(500);
        if (!m_model)
            return;
        QCOMPARE(voice().phase(), Phase::idle);
        QCOMPARE(m_models->requestCount(), waitForModel ? 1 : 0);
        // The editor opened again, on either contact, shows nothing of the description.
        m_model->openChatStrategy(m_ann);
        QCOMPARE(m_model->editingSettings(), ChatSettings {});
        m_model->openChatStrategy(m_bob);
        QCOMPARE(m_model->editingSettings(), ChatSettings {});
        QCOMPARE(storedSettings(m_ann), std::nullopt);
        QCOMPARE(storedSettings(m_bob), std::nullopt);
    }

    // While the microphone is still opening, a second press changes nothing: the first start
    // keeps its recorder, and Done stops it.
    void secondPressWhileStartingIsIgnored()
    {
        m_audio->setHoldStarts(true);
        m_model->openChatStrategy(m_ann);
        m_model->startVoiceDescription();
        QCOMPARE(voice().phase(), Phase::starting);
        QTRY_VERIFY_WITH_TIMEOUT(m_audio->lastEngine()->isStartWaiting(), Wait);
        m_model->startVoiceDescription();
        m_model->startVoiceDescription();
        QCOMPARE(m_audio->engines().size(), 1);
        QCOMPARE(voice().phase(), Phase::starting);
        // Done before the microphone runs does nothing either.
        m_model->stopVoiceDescription();
        QCOMPARE(voice().phase(), Phase::starting);

        m_audio->lastEngine()->release();
        QTRY_COMPARE_WITH_TIMEOUT(voice().phase(), Phase::recording, Wait);
        QCOMPARE(m_audio->engines().size(), 1);
        speak();
        m_model->stopVoiceDescription();
        QVERIFY(microphoneReleased());
        QTRY_COMPARE_WITH_TIMEOUT(voice().phase(), Phase::idle, Wait);
        QCOMPARE(m_model->editingSettings(), Extracted);
    }

    // The editor closes while the microphone is still opening: once it opens, it is let go,
    // and no streaming session is started for it.
    void endingWhileStartingReleasesTheMicrophone()
    {
        m_audio->setHoldStarts(true);
        m_model->openChatStrategy(m_ann);
        m_model->startVoiceDescription();
        QTRY_VERIFY_WITH_TIMEOUT(m_audio->lastEngine()->isStartWaiting(), Wait);
        m_model->cancelEditing();
        QCOMPARE(voice().phase(), Phase::idle);

        m_audio->lastEngine()->release();
        QTRY_VERIFY_WITH_TIMEOUT(!m_audio->lastEngine()->isStartWaiting(), Wait);
        QTRY_VERIFY_WITH_TIMEOUT(microphoneReleased(), Wait);
        QTest::qWait(200);
        QVERIFY(microphoneReleased());
        QCOMPARE(voice().phase(), Phase::idle);
        QCOMPARE(m_speech->sessions().size(), 0);
    }

    // The voice button does nothing while the editor is closed.
    void noDescriptionWithoutTheEditor()
    {
        m_model->selectContact(ContactsTabModel::contactKey(m_ann));
        m_model->startVoiceDescription();
        QCOMPARE(voice().phase(), Phase::idle);
        QCOMPARE(m_audio->engines().size(), 0);
    }
};

QTEST_GUILESS_MAIN(tst_VoiceDescriptionSession)
#include "tst_VoiceDescriptionSession.moc"
