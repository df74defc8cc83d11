/*
 * Tests a dictation controller through whole runs: a recording starts, fake audio is fed, a
 * confirm sends it through speech recognition and a language model on loopback servers, and the
 * result is pasted, shown in an answer window or taken by a tutorial. init() rebuilds the fixture
 * for a test row and cleanup() winds it down. Most runs go through start() and speakAndConfirm();
 * a test that must look in halfway spells those steps out. The controller's own waits use a
 * virtual clock that moves when a test advances it, while recognition, paste and copy waits run in
 * real time. Held replies and held stream ends fix the order in which overlapping dictations
 * finish.
 */
#include "App/Dictation/AppState.h"
#include "ChatCompletionsStream.h"
#include "Core/AudioRecorder.h"
#include "Core/ClipboardQueue.h"
#include "Core/KeyListener.h"
#include "Core/OutputManager.h"
#include "Core/PasteTargetPrompt.h"
#include "Core/SelectedTextDetector.h"
#include "Core/SettingsStore.h"
#include "FakeRealtimeSpeechServer.h"
#include "LogCapture.h"
#include "LoopbackHttpServer.h"
#include "LoopbackModelServices.h"
#include "Platform/Fake/FakeAudioInput.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/Fake/FakeKeyEventSource.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Services/LLM/BailianProvider.h"
#include "Services/LLM/OpenRouterProvider.h"
#include "Services/LLM/QwenCloudIntlProvider.h"
#include "Services/LLMError.h"
#include "Services/STT/AliyunSTTProvider.h"
#include "TaskOutcome.h"
#include "Tutorial/TutorialModel.h"
#include "Utils/Notifier.h"
#include "Utils/SoundPlayer.h"
#include "VirtualClock.h"

#include <QJsonArray>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTest>

#include <cmath>

using Reply = LoopbackHttpServer::Reply;
using Script = FakeRealtimeSpeechServer::Script;
using Ending = FakeRealtimeSpeechServer::Ending;

// QTest keeps the cells of a data table as QVariant, so a type used with addColumn and QFETCH must
// be known to Qt's meta-type system.
Q_DECLARE_METATYPE(Provider)
Q_DECLARE_METATYPE(RecordingMode)
Q_DECLARE_METATYPE(TutorialModel::Step)

namespace {
// Upper bound in real milliseconds for the QTRY macros. They poll and go on as soon as their
// condition holds, so a generous value costs time just when a test fails.
constexpr int Wait = 15'000;
// The application in front when a test begins. Its pid, 4242, is what a paste is expected to
// activate, and it also owns the selection in the tests that have one.
const AppHandle Editor { 4242, QStringLiteral("editor"), QStringLiteral("Editor") };

// Remembers the cues instead of sounding them.
class CueRecorder : public SoundPlayer
{
public:
    // Empty roots are enough here because play() is overridden below and does not call the base,
    // so no sound has to be found.
    CueRecorder()
        : SoundPlayer(ResourceLocator::Roots {})
    { }
    // Keeps order and repeats, so comparing the whole list catches a cue played twice as well as
    // one that is missing.
    void play(const QString &name) override { played.append(name); }
    QStringList played;
};

// A spoken-like signal: a 440 Hz tone at the given rate.
std::vector<float> tone(int samples, double rate = 16000)
{
    // The size is set up front and each slot is then written by index; a count of 0 gives an empty
    // vector.
    std::vector<float> out(size_t(samples), 0.f);
    // At 16000 Hz one period of the tone is about 36.4 samples: sample 0 is 0 and sample 9 is
    // close to the peak of 0.3, well inside the range of -1 to 1. A call with 16000 samples makes
    // one second of sound.
    for (int i = 0; i < samples; ++i)
        out[size_t(i)] = float(0.3 * std::sin(2 * M_PI * 440 * i / rate));
    return out;
}

// Gives the text of one message in a model request. A missing index or a content that is not a
// string yields an empty string instead of failing, so a message that carries audio as an array of
// parts reads as empty here and has to be opened by hand.
QString content(const QJsonArray &messages, int index)
{
    return messages.at(index).toObject().value(QStringLiteral("content")).toString();
}
// Like content(), gives an empty string for an index outside the array, so a comparison fails
// cleanly on a request that is too short.
QString role(const QJsonArray &messages, int index)
{
    return messages.at(index).toObject().value(QStringLiteral("role")).toString();
}
} // namespace

// Fixture and tests in one class: QTest calls init() before and cleanup() after each row of a data
// table, so rows do not share a controller. The members are declared roughly in the order they
// depend on each other, which means that the fixture's destructor takes down the users before what
// they use.
class tst_AppState : public QObject
{
    Q_OBJECT

    // Everything the controller works with: fakes of the desktop and the microphone, the real
    // recogniser and model clients against loopback services, and a virtual clock for its waits.
    VirtualClock *m_clock = nullptr;
    // Owns the clock; m_clock is the plain pointer the tests advance it through, and it must be
    // set again whenever this is replaced.
    std::unique_ptr<VirtualClock> m_clockOwner;
    std::unique_ptr<MemoryUserDefaults> m_defaults;
    std::unique_ptr<MemorySecretStore> m_secrets;
    std::unique_ptr<SettingsStore> m_settings;
    std::unique_ptr<FakeKeyEventSource> m_keys;
    std::unique_ptr<KeyListener> m_listener;
    std::unique_ptr<FakeAudioInput> m_audio;
    std::unique_ptr<AudioRecorder> m_recorder;
    std::unique_ptr<FakeRealtimeSpeechServer> m_speech;
    std::unique_ptr<AliyunSTTProvider> m_stt;
    std::unique_ptr<LoopbackHttpServer> m_models;
    std::unique_ptr<CueRecorder> m_cues;
    std::unique_ptr<FakeWindowSystem> m_windows;
    std::unique_ptr<FakeClipboard> m_clipboard;
    std::unique_ptr<FakeInputInjector> m_injector;
    std::unique_ptr<FakePromptPanelFactory> m_panels;
    // Not rebuilt by init(), unlike the members held by unique_ptr: it lives as long as the
    // fixture.
    Notifier m_notifier;
    // One queue shared by the paste side and the selection detector, so that a paste and a copy
    // probe take the clipboard in turns. It outlives the single test, so a turn still held at the
    // end would stand in the way of the next test; cleanup() waits for that.
    ClipboardQueue m_clipboardTurns;
    std::unique_ptr<PasteTargetPrompt> m_prompt;
    std::unique_ptr<OutputManager> m_output;
    std::unique_ptr<SelectedTextDetector> m_selection;
    std::unique_ptr<LogCapture> m_log;
    std::unique_ptr<AppState> m_state;
    // Filled by the handlers that some tests install on the controller, in the order the events
    // arrive. It stays empty in a test that installs none.
    QList<TutorialEvent> m_tutorial;

    // Returns the first text put on the clipboard, or a null string if there was none. The fake
    // logs such a step as "set " plus the text, so "set Polished text." gives "Polished text."
    // after the four leading characters are cut. A test with a second, different result must clear
    // the history first or search it directly.
    QString pasted() const
    {
        // Entries of another kind, such as "restore" for the user's clipboard coming back, are
        // passed over.
        for (const QString &entry : m_clipboard->history) {
            if (entry.startsWith(QLatin1String("set ")))
                return entry.mid(4);
        }
        return {};
    }

    // Starts a recording and waits until the microphone runs.
    void start(RecordingMode mode)
    {
        // No audio is fed here, so this helper suits the wired microphone that init() sets. With a
        // cold Bluetooth device the status would stay on connecting until a first buffer or the
        // virtual timeout, and the wait below would run out.
        m_state->handlePersistentRecordingStart(mode);
        QTRY_VERIFY_WITH_TIMEOUT(m_state->status() == AppStatus::recording(mode), Wait);
    }
    // Feeds audio and confirms; waits for the end of the processing.
    void speakAndConfirm(int samples = 16000)
    {
        // With 0 samples nothing is fed, and the confirm meets a recording without sound.
        if (samples > 0)
            QVERIFY(m_audio->lastEngine()->feed(tone(samples)));
        // Must come before the confirm: chunks still queued when the stream is ended would be
        // missing from the transcript.
        deliverChunks();
        m_state->handlePersistentRecordingConfirm();
        // The flag goes up inside the confirm call itself. Checking it first makes the wait below
        // meaningful, since otherwise a flag that was never raised would look like finished
        // processing.
        QVERIFY(m_state->isConfirmingPersistentRecording());
        QTRY_VERIFY_WITH_TIMEOUT(!m_state->isConfirmingPersistentRecording(), Wait);
    }
    // The tap hands each chunk to the recogniser as a queued call; delivering those calls puts
    // the audio in the recogniser before the test goes on (a confirm ends its stream).
    void deliverChunks() { QCoreApplication::sendPostedEvents(m_stt.get(), QEvent::MetaCall); }
    // Counts requests on all paths of the model server together, so 0 shows that no provider was
    // asked.
    int modelRequests() const { return m_models->requestCount(); }

private Q_SLOTS:
    // Keeps a proxy configured on the machine away from the loopback connections, which must reach
    // the local servers directly.
    void initTestCase() { QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy); }

    // Builds the parts from the bottom up, since the constructors take references to what was made
    // before, and creates the controller after everything it is given. A failed QVERIFY leaves
    // init() early, which is why cleanup() has to cope with a controller that does not exist.
    void init()
    {
        m_clockOwner = std::make_unique<VirtualClock>();
        m_clock = m_clockOwner.get();
        m_defaults = std::make_unique<MemoryUserDefaults>();
        m_secrets = std::make_unique<MemorySecretStore>();
        m_settings = std::make_unique<SettingsStore>(
            *m_defaults, *m_secrets, SettingsStore::Environment { QString(), { QStringLiteral("en") }, {} });
        m_models = std::make_unique<LoopbackHttpServer>();
        QVERIFY(m_models->listen());
        // Needed before any model client is made: two of the three clients built below get nothing
        // but the settings, so the address they call comes from here.
        useLoopbackModelServices(*m_settings, *m_models);
        // The prompts all differ, so the system message of a request shows which provider family
        // and which mode chose it.
        m_settings->setBailianPromptAsr(QStringLiteral("Polish this."));
        // The placeholder stands twice on purpose of the check: with German as target the expected
        // text is "Into German; only German.", which a replacement of the first occurrence alone
        // would miss.
        m_settings->setBailianPromptTranslation(QStringLiteral("Into {language}; only {language}."));
        m_settings->setBailianPromptQa(QStringLiteral("Answer briefly."));
        m_settings->setOrPromptAsr(QStringLiteral("Transcribe the audio."));
        m_settings->setOrPromptTranslation(QStringLiteral("Translate the audio into {language}."));
        m_settings->setOrPromptQa(QStringLiteral("Answer the spoken question."));
        m_settings->setTargetLanguage(QStringLiteral("German"));

        m_keys = std::make_unique<FakeKeyEventSource>();
        m_listener = std::make_unique<KeyListener>(*m_keys, *m_clock);
        m_audio = std::make_unique<FakeAudioInput>();
        m_audio->setDefaultInput("wired-mic");
        // One channel at the default rate of tone(), so a sample count reads directly as time:
        // 8000 samples are half a second.
        m_audio->setFormat({ 16000, 1 });
        m_recorder = std::make_unique<AudioRecorder>(*m_audio, *m_clock, *m_settings);
        m_speech = std::make_unique<FakeRealtimeSpeechServer>();
        QVERIFY(m_speech->isListening());
        // The streaming and the batch script hold different texts, so the words that arrive at the
        // model tell which of the two passes produced them.
        m_speech->setStreamingScript({ QStringLiteral("hello world") });
        m_speech->setBatchScript({ QStringLiteral("batch words") });
        // The recogniser runs on the system clock, because it talks to real sockets. Advancing
        // m_clock therefore does not trigger any of its timeouts. Both endpoints lead to the same
        // fake server, which tells streaming and batch sessions apart by itself.
        m_stt = std::make_unique<AliyunSTTProvider>(
            *m_settings, [] { return QString(); }, Clock::system(),
            RealtimeProtocol::Endpoints { m_speech->endpoint(), m_speech->endpoint() });
        m_cues = std::make_unique<CueRecorder>();
        m_windows = std::make_unique<FakeWindowSystem>();
        // Set before a recording starts, so that the editor is the place the result is meant for
        // unless a test brings another application to the front.
        m_windows->front = Editor;
        m_clipboard = std::make_unique<FakeClipboard>();
        m_injector = std::make_unique<FakeInputInjector>();
        m_panels = std::make_unique<FakePromptPanelFactory>();
        m_prompt = std::make_unique<PasteTargetPrompt>(*m_panels, *m_clipboard, *m_windows, m_notifier);
        // Pasting also runs on the system clock: a test waits for a paste to happen and does not
        // have to advance virtual time to get it.
        m_output = std::make_unique<OutputManager>(
            *m_windows, *m_clipboard, *m_injector, *m_prompt, Clock::system(), m_clipboardTurns);
        // The copy probe's short wait runs on the real clock.
        m_selection = std::make_unique<SelectedTextDetector>(
            *m_windows, *m_clipboard, *m_injector, Clock::system(), m_clipboardTurns);
        m_log = std::make_unique<LogCapture>();

        const ServiceEndpoints endpoints = ServiceEndpoints::withRouterBase(
            RealtimeProtocol::Endpoints { m_speech->endpoint(), m_speech->endpoint() }, m_models->baseUrl());
        // The factory below captures this plain pointer and a copy of the endpoints, not the
        // fixture. The settings must therefore outlive the controller, which cleanup() ensures by
        // dropping the controller and leaving the settings in place.
        SettingsStore *settings = m_settings.get();
        AppState::Components components;
        components.keyListener = m_listener.get();
        components.audioRecorder = m_recorder.get();
        components.aliyunSTT = m_stt.get();
        components.soundPlayer = m_cues.get();
        components.settings = settings;
        // The first-buffer timeout, the spacing of cues and the time an error stays visible are
        // measured on this clock, so tests can step to the exact millisecond.
        components.clock = m_clock;
        // The real model clients are used, so requests are built, sent and parsed as HTTP; just
        // the server at the other end is local.
        components.modelClients
            = [settings, endpoints](Provider provider) -> std::unique_ptr<MultimodalLLMProvider> {
            switch (provider) {
            case Provider::qwenCloudIntl:
                return std::make_unique<QwenCloudIntlProvider>(*settings);
            case Provider::openRouter:
                return std::make_unique<OpenRouterProvider>(
                    *settings, endpoints.routerChat, endpoints.routerModels, 60);
            // Bailian is the answer for every provider not named above.
            default:
                return std::make_unique<BailianProvider>(*settings);
            }
        };
        components.output = m_output.get();
        components.selectedText = m_selection.get();
        components.windows = m_windows.get();
        // Building the controller also connects it to the key listener, as aFreshControllerIsIdle
        // checks, so the listener must exist by now.
        m_state = std::make_unique<AppState>(components);
        m_tutorial.clear();

        // The answer comes in two pieces, so a result of "Polished text." also proves that the
        // deltas were joined in order with the space between them kept.
        const Reply polished
            = ChatCompletionsStream::reply({ QStringLiteral("Polished "), QStringLiteral("text.") });
        // The same reply waits on all three paths. A test that cares which service was called has
        // to check the request count of the path, as the text does not tell.
        m_models->setReply(QStringLiteral("/main/compatible-mode/v1/chat/completions"), polished);
        m_models->setReply(QStringLiteral("/intl/compatible-mode/v1/chat/completions"), polished);
        m_models->setReply(QStringLiteral("/api/v1/chat/completions"), polished);
    }

    void cleanup()
    {
        // The open recording is cancelled first and the rest after it. A cancel while the pill is
        // up ends that recording alone and spares a dictation confirmed earlier, so a single call
        // could leave the older one running.
        if (m_state && m_state->showInstructionInput())
            m_state->cancelPersistentRecording();
        if (m_state)
            m_state->handleCancel();
        // What the test's last steps set going (a prompt closed just now, a cancel) resumes
        // through the event loop: it ends before the controller goes, or it would wait forever.
        QCoreApplication::processEvents();
        // A question's copy probe may still wait for its copy: the controller ends it as it
        // goes, so the detector can go at once. Every probe and paste gives the clipboard back
        // before the next test begins.
        m_state.reset();
        m_selection.reset();
        // acquire() finishes once the turn is free, so waiting for this task means waiting for
        // whoever still holds the clipboard.
        auto clipboardTurn = startTask(m_clipboardTurns.acquire());
        QTRY_VERIFY_WITH_TIMEOUT(clipboardTurn.finished(), Wait);
        // The recorder goes before the recogniser because its tap hands audio chunks to it.
        m_recorder.reset();
        m_stt.reset();
        m_log.reset();
    }

    // Pins down the state the other tests start from, and that the constructor alone is enough to
    // make the key gestures work: no further call is needed to assign the callbacks.
    void aFreshControllerIsIdle()
    {
        QCOMPARE(m_state->status(), AppStatus::ready());
        QCOMPARE(m_state->interimText(), QString());
        QCOMPARE(m_state->audioLevel(), 0.f);
        QCOMPARE(m_state->selectedTab(), MainTab::home);
        QCOMPARE(m_state->wechatStatus(), WeChatStatus::idle);
        QVERIFY(!m_state->hasProcessingTask());
        QVERIFY(!m_state->tutorialEventHandler());
        QCOMPARE(m_state->persistentRecordingMode(), RecordingMode::transcribe);
        // The key listener's gestures reach the controller.
        QVERIFY(m_listener->onPersistentRecordingStart && m_listener->onCancel && m_listener->onAutoReply
            && m_listener->onInstructionReply && m_listener->onPersistentRecordingConfirm
            && m_listener->onFnHoldHintChanged);
    }

    // Four ways for a microphone to come up. The connecting state is expected just for a Bluetooth
    // device that is not warm; the start cue is expected wherever a first buffer arrives, and the
    // row without a buffer expects an empty list.
    void recordingStart_data()
    {
        QTest::addColumn<bool>("bluetooth");
        QTest::addColumn<bool>("warm");
        QTest::addColumn<bool>("firstBuffer");
        QTest::addColumn<QString>("startLine");
        QTest::addColumn<bool>("connecting");
        QTest::addColumn<QStringList>("cues");
        QTest::newRow("wired") << false << false << true
                               << "[AppState] ▶️ Recording start direct (BT=false)" << false
                               << QStringList { "beg" };
        QTest::newRow("warm bluetooth")
            << true << true << true << "[AppState] ▶️ Recording start direct (BT=true)" << false
            << QStringList { "beg" };
        QTest::newRow("cold bluetooth, first buffer")
            << true << false << true << "[AppState] 🎧 BT cold-start detected — showing .connectingDevice"
            << true << QStringList { "beg" };
        QTest::newRow("cold bluetooth, no buffer")
            << true << false << false << "[AppState] 🎧 BT cold-start detected — showing .connectingDevice"
            << true << QStringList {};
    }

    // Follows one start from the call to the recording status. Pill and key listener react inside
    // the call, the microphone later, and with cold Bluetooth the status changes later still, on
    // the first buffer or on the timeout.
    void recordingStart()
    {
        QFETCH(bool, bluetooth);
        QFETCH(bool, warm);
        QFETCH(bool, firstBuffer);
        QFETCH(QString, startLine);
        QFETCH(bool, connecting);
        QFETCH(QStringList, cues);
        m_audio->setDefaultInput("headset", bluetooth);
        // Warming up has to be complete before the start, because the controller picks the direct
        // or the connecting path at that moment.
        if (warm) {
            m_recorder->warmUp();
            QTRY_VERIFY_WITH_TIMEOUT(m_recorder->isWarm(), Wait);
        }
        m_state->handlePersistentRecordingStart(RecordingMode::transcribe);
        // Checked without running the event loop in between: the user gets the pill at once,
        // however long the device takes.
        QVERIFY(m_state->showInstructionInput());
        QVERIFY(m_listener->isRecording() && m_listener->isWaitingForConfirm());
        QVERIFY(m_log->lines().contains(startLine));
        QCOMPARE(m_state->status().is(AppStatus::Kind::connectingDevice), connecting);
        if (!connecting)
            QCOMPARE(m_state->status(), AppStatus::ready()); // until the microphone runs
        QTRY_VERIFY_WITH_TIMEOUT(m_recorder->isRecording(), Wait);
        // A short real pause in which a controller that took the running microphone for a ready
        // one would already have changed its status.
        QTest::qWait(20);
        // A running recorder is not yet a sign of sound on Bluetooth. Until a buffer comes, the
        // status stays on connecting and no cue invites the user to speak.
        if (connecting) {
            QCOMPARE(m_state->status(), AppStatus::connectingDevice());
            QVERIFY(m_cues->played.isEmpty());
        }
        if (firstBuffer) {
            QVERIFY(m_audio->lastEngine()->feed(tone(1024, 16000)));
            QTRY_VERIFY_WITH_TIMEOUT(
                m_log->lines().contains(QStringLiteral("[AppState] 🎧 First audio buffer received")), Wait);
            // The listener is told about the buffer as well, and not necessarily at the moment the
            // log line is written, hence the second wait.
            QTRY_VERIFY(m_listener->firstBufferArrived());
        } else {
            // The timeout is 5000 ms of virtual time: after 4999 the status still says connecting,
            // and one more millisecond forces the recording state.
            m_clock->advance(4999);
            QCOMPARE(m_state->status(), AppStatus::connectingDevice());
            m_clock->advance(1);
            QVERIFY(m_log->lines().contains(
                QStringLiteral("[AppState] ⚠️ BT first-buffer timeout — forcing .recording")));
            // A buffer after the timer plays nothing.
            m_audio->lastEngine()->feed(tone(1024, 16000));
            QTest::qWait(50);
        }
        // Both branches end here: buffer or timeout, the recording is on. They differ in the cue
        // alone.
        QCOMPARE(m_state->status(), AppStatus::recording(RecordingMode::transcribe));
        QCOMPARE(m_cues->played, cues);
        QVERIFY(m_log->lines().contains(QStringLiteral("[AppState] Audio recorder started for transcribe")));
    }

    // Start and cancel follow each other without the event loop running between them, so the
    // queued start task first runs when its recording has already been given up. It must then open
    // neither an audio engine nor a speech session.
    void aCancelBeforeTheStartTaskRunsKeepsTheMicrophoneOff()
    {
        m_state->handlePersistentRecordingStart(RecordingMode::translate);
        m_state->handleCancel();
        // Real time for the queued task to run; checking at once would pass even if it opened the
        // microphone a moment later.
        QTest::qWait(200);
        QVERIFY(m_audio->engines().isEmpty());
        QVERIFY(!m_recorder->isRecording());
        QCOMPARE(m_speech->sessions().size(), 0);
        QCOMPARE(m_state->status(), AppStatus::ready());
        QVERIFY(!m_state->showInstructionInput());
    }

    // The recorder already runs here, but the controller still waits for the first buffer. The
    // cancel has to disarm the timeout too, or it would later force a recording status onto a
    // controller that is idle.
    void aCancelWhileConnectingIgnoresTheLateBufferAndTimer()
    {
        m_audio->setDefaultInput("headset", true);
        m_state->handlePersistentRecordingStart(RecordingMode::transcribe);
        QTRY_VERIFY_WITH_TIMEOUT(m_recorder->isRecording(), Wait);
        m_state->handleCancel();
        QCOMPARE(m_state->status(), AppStatus::ready());
        // Goes past the 5000 ms of the timeout, so a timer that was still armed would fire within
        // this step.
        m_clock->advance(6000);
        QCOMPARE(m_state->status(), AppStatus::ready());
        QVERIFY(!m_state->showInstructionInput());
        QVERIFY(!m_log->contains(QStringLiteral("BT first-buffer timeout")));
    }

    // Traces the spacing of cues in virtual time: "beg" sounds at 0, the cancel at 100 is silent,
    // and so is the second start at 200. The cancel at 800 comes 600 ms after that start and
    // sounds "end".
    void twoStartsUnderHalfASecondPlayOneCue()
    {
        start(RecordingMode::transcribe);
        m_clock->advance(100);
        m_state->cancelPersistentRecording(); // too soon for "end"
        m_clock->advance(100);
        start(RecordingMode::transcribe);
        // Lets a cue that might still be on its way arrive before the list is compared.
        QTest::qWait(50);
        QCOMPARE(m_cues->played, QStringList { "beg" });
        m_clock->advance(600);
        m_state->cancelPersistentRecording();
        QCOMPARE(m_cues->played, (QStringList { "beg", "end" }));
        // A second start while the pill is up changes nothing.
        start(RecordingMode::qa);
        // The session ID, the mode and an empty log together show that the extra start was dropped
        // at the door: it neither replaced the running question nor left a trace.
        const QUuid session = m_state->recordingSessionID();
        m_log->clear();
        m_state->handlePersistentRecordingStart(RecordingMode::translate);
        QCOMPARE(m_state->recordingSessionID(), session);
        QCOMPARE(m_state->persistentRecordingMode(), RecordingMode::qa);
        QVERIFY(m_log->lines().isEmpty());
    }

    // The answer window may stay open while the hint shows, but the reply overlay keeps the hint
    // away: with it up, the same call leaves the status at ready.
    void holdHintShowsOnlyWhenIdle()
    {
        m_state->setShowQAWindow(true);
        m_state->handleFnHoldHintChanged(true);
        QCOMPARE(m_state->status(), AppStatus::hint());
        QVERIFY(m_state->showOverlay());
        m_state->handleFnHoldHintChanged(false);
        QCOMPARE(m_state->status(), AppStatus::ready());
        QVERIFY(!m_state->showOverlay());
        m_state->setShowReplyOverlay(true);
        m_state->handleFnHoldHintChanged(true);
        QCOMPARE(m_state->status(), AppStatus::ready());
    }

    // The end cue belongs to a cancelled recording. Dismissing a hint or an error, or cancelling
    // when nothing goes on, stays silent.
    void cancelDispatch_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("endCue");
        QTest::newRow("hint") << "hint" << false;
        QTest::newRow("recording") << "recording" << true;
        QTest::newRow("error") << "error" << false;
        QTest::newRow("idle") << "idle" << false;
    }

    // One cancel call has to bring four different situations to the same idle state, so the checks
    // after it are shared by all rows.
    void cancelDispatch()
    {
        QFETCH(QString, situation);
        QFETCH(bool, endCue);
        if (situation == QLatin1String("hint"))
            m_state->handleFnHoldHintChanged(true);
        if (situation == QLatin1String("recording")) {
            start(RecordingMode::translate);
            // Moves past the spacing of cues; a cancel right after the start would leave out "end"
            // and the row would fail.
            m_clock->advance(600);
        }
        if (situation == QLatin1String("error")) {
            // The error is set directly, without a failed dictation behind it, so no timer is
            // running that could clear it in place of the cancel.
            m_state->setStatus(AppStatus::error(QStringLiteral("boom")));
            m_state->setShowOverlay(true);
        }
        // The session ID has to change with each cancel, even in the idle row where there is
        // nothing to stop.
        const QUuid before = m_state->recordingSessionID();
        m_cues->played.clear();
        m_state->handleCancel();
        QCOMPARE(m_state->status(), AppStatus::ready());
        QVERIFY(!m_state->showOverlay());
        QVERIFY(!m_state->showInstructionInput());
        QVERIFY(m_state->recordingSessionID() != before);
        QCOMPARE(m_cues->played.contains(QStringLiteral("end")), endCue);
        QVERIFY(!m_recorder->isRecording());
        QVERIFY(!m_stt->isStreaming());
    }

    // Covers how the text for the model is found: from the stream, from a batch pass over the
    // whole recording, or not at all because the model gets the audio itself. The ending is stored
    // as an int, which QTest can carry without a declared meta-type, and is cast back in the test.
    void transcriptStage_data()
    {
        QTest::addColumn<Provider>("provider");
        QTest::addColumn<QString>("streamed");
        QTest::addColumn<int>("streamEnding");
        QTest::addColumn<int>("samples");
        QTest::addColumn<bool>("speechKey");
        QTest::addColumn<int>("batchPasses");
        QTest::addColumn<QString>("modelInput"); // the user message sent, or "" for none
        QTest::addColumn<QString>("logLine");
        // 478 samples make a WAV of 1000 bytes, 479 one of 1002.
        QTest::newRow("empty stream, 1000 bytes")
            << Provider::bailian << "" << int(Ending::Finish) << 478 << true << 0 << ""
            << "[AppState] No speech detected, dismissing";
        // The limit in numbers: 44 bytes of WAV header plus 2 bytes per sample make 44 + 956 =
        // 1000 for 478 samples and 44 + 958 = 1002 for 479. An empty stream with 1000 bytes is
        // dismissed as silence, while 1002 bytes earn a batch pass.
        QTest::newRow("empty stream, 1002 bytes")
            << Provider::bailian << "" << int(Ending::Finish) << 479 << true << 1 << "batch words"
            << "[AppState] Streaming empty, falling back to batch transcription";
        QTest::newRow("streamed text")
            << Provider::bailian << "hello world" << int(Ending::Finish) << 8000 << true << 0 << "hello world"
            << "[AppState] Processing: provider=bailian, mode=transcribe";
        // A stream that broke off may have delivered part of the text. That "half" must not reach
        // the model; the batch result replaces it.
        QTest::newRow("stream ended on an error event")
            << Provider::bailian << "half" << int(Ending::ErrorEvent) << 8000 << true << 1 << "batch words"
            << "[AppState] Streaming ended early, transcribing the whole recording in one batch";
        // A dropped connection is treated like an error event, down to the same log line.
        QTest::newRow("stream dropped")
            << Provider::bailian << "half" << int(Ending::Drop) << 8000 << true << 1 << "batch words"
            << "[AppState] Streaming ended early, transcribing the whole recording in one batch";
        // With the router there is no streaming session. The batch pass serves as a check for
        // speech, and its words are not what the model is sent: the request carries the audio.
        QTest::newRow("router: batch check")
            << Provider::openRouter << "" << int(Ending::Finish) << 8000 << true << 1 << "(audio)"
            << "[AppState] Processing: provider=openrouter, mode=transcribe";
        // Without a speech key that check cannot be made, so the audio goes to the router with no
        // session opened at all.
        QTest::newRow("router without a speech key")
            << Provider::openRouter << "" << int(Ending::Finish) << 8000 << false << 0 << "(audio)"
            << "[AppState] No speech key, leaving the speech check to the router";
    }

    // Runs one dictation per row and then counts what each service saw. The counts matter as much
    // as the pasted text, since a needless second pass would give the same result.
    void transcriptStage()
    {
        QFETCH(Provider, provider);
        QFETCH(QString, streamed);
        QFETCH(int, streamEnding);
        QFETCH(int, samples);
        QFETCH(bool, speechKey);
        QFETCH(int, batchPasses);
        QFETCH(QString, modelInput);
        QFETCH(QString, logLine);
        m_settings->setProvider(provider);
        if (!speechKey)
            m_settings->setBailianApiKey(QString());
        Script script { streamed, Ending(streamEnding) };
        m_speech->setStreamingScript(script);
        start(RecordingMode::transcribe);
        // The streaming session must have reached the server before audio is fed, so that its
        // scripted ending is what the controller gets to see.
        if (provider != Provider::openRouter)
            QTRY_COMPARE_WITH_TIMEOUT(m_speech->sessionCount(true), 1, Wait);
        speakAndConfirm(samples);
        QCOMPARE(m_speech->sessionCount(true), provider == Provider::openRouter ? 0 : 1);
        QCOMPARE(m_speech->sessionCount(false), batchPasses);
        // Prints the whole log on failure, which shows the path that was taken instead.
        QVERIFY2(m_log->lines().contains(logLine), qPrintable(m_log->lines().join('\n')));
        QCOMPARE(m_state->status(), AppStatus::ready());
        // Silence ends the run before the model: no request and no paste, and the status is back
        // at ready without an error.
        if (modelInput.isEmpty()) {
            QCOMPARE(modelRequests(), 0);
            QCOMPARE(m_injector->pastes, 0);
            return;
        }
        QCOMPARE(modelRequests(), 1);
        // Message 0 is the system prompt and message 1 carries the user's words or audio.
        const QJsonArray messages = ChatCompletionsStream::messages(m_models->lastRequest());
        if (modelInput == QLatin1String("(audio)")) {
            const QJsonObject part = messages.at(1).toObject().value("content").toArray().at(0).toObject();
            QCOMPARE(part.value("type").toString(), QStringLiteral("input_audio"));
        } else {
            QCOMPARE(content(messages, 1), modelInput);
        }
        QCOMPARE(pasted(), QStringLiteral("Polished text."));
        QCOMPARE(m_injector->pastes, 1);
    }

    // Here the batch pass does hear the recording and finds no words. That is enough to dismiss
    // it, so the router is spared a request it could only answer with invented text.
    void theRouterSkipsTheModelWhenTheBatchHearsNothing()
    {
        m_settings->setProvider(Provider::openRouter);
        m_speech->setBatchScript({ QString() });
        start(RecordingMode::transcribe);
        speakAndConfirm();
        QCOMPARE(m_speech->sessionCount(false), 1);
        QCOMPARE(modelRequests(), 0);
        QVERIFY(m_log->lines().contains(QStringLiteral("[AppState] No speech detected, dismissing")));
    }

    // A streaming session the service never confirmed heard nothing: the recording goes to one
    // batch pass, and the log tells what happened in one line, not that the stream was empty.
    void aStreamTheServiceNeverAnsweredIsToldAsSuch()
    {
        // Mutes one connection: the streaming session gets no answer, while the batch pass that
        // follows connects anew and is served.
        m_speech->setMuteConnections(1);
        start(RecordingMode::transcribe);
        // Waits for the silent connection to exist, so the confirm ends a session that was really
        // opened and is merely unanswered.
        QTRY_COMPARE_WITH_TIMEOUT(m_speech->muteConnectionCount(), 1, Wait);
        speakAndConfirm(8000);
        // A snapshot taken once processing is over; all the checks below look at the same lines.
        const QStringList lines = m_log->lines();
        QVERIFY2(
            lines.contains(QStringLiteral("[AppState] The speech service did not answer the streaming "
                                          "session in time, transcribing the whole recording in one batch")),
            qPrintable(lines.join('\n')));
        QVERIFY(!lines.contains(
            QStringLiteral("[AppState] Streaming empty, falling back to batch transcription")));
        QCOMPARE(m_speech->sessionCount(false), 1);
        QCOMPARE(pasted(), QStringLiteral("Polished text."));
        // Giving up on the silent session must also be quiet: closing it may not show up as a send
        // or socket error, which would tell a second, misleading story.
        for (const QString &line : lines)
            QVERIFY2(!line.startsWith(QLatin1String("[AliyunSTT] Send error"))
                    && !line.startsWith(QLatin1String("[AliyunSTT] WebSocket error")),
                qPrintable(line));
    }

    // Crosses providers with modes. The system prompt must match both, and selected text is added
    // to a question in a form that differs: Bailian gets a "Reference context:" heading, the
    // router a "Context:" block in triple quotes.
    void providerAndMode_data()
    {
        QTest::addColumn<Provider>("provider");
        QTest::addColumn<RecordingMode>("mode");
        QTest::addColumn<QString>("selection");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("system");
        QTest::addColumn<QString>("user"); // "(audio)" for the WAV
        QTest::addColumn<bool>("streamed");
        const QString main = QStringLiteral("/main/compatible-mode/v1/chat/completions");
        const QString intl = QStringLiteral("/intl/compatible-mode/v1/chat/completions");
        const QString router = QStringLiteral("/api/v1/chat/completions");
        QTest::newRow("bailian transcribe")
            << Provider::bailian << RecordingMode::transcribe << "" << main << "Polish this."
            << "hello world" << true;
        QTest::newRow("bailian translate")
            << Provider::bailian << RecordingMode::translate << "" << main << "Into German; only German."
            << "hello world" << true;
        QTest::newRow("bailian question")
            << Provider::bailian << RecordingMode::qa << "" << main << "Answer briefly."
            << "hello world" << true;
        QTest::newRow("bailian question with context")
            << Provider::bailian << RecordingMode::qa << "some code" << main
            << "Answer briefly.\n\nReference context:\nsome code"
            << "hello world" << true;
        QTest::newRow("international translate") << Provider::qwenCloudIntl << RecordingMode::translate << ""
                                                 << intl << "Into German; only German."
                                                 << "hello world" << true;
        QTest::newRow("router transcribe")
            << Provider::openRouter << RecordingMode::transcribe << "" << router << "Transcribe the audio."
            << "(audio)" << true;
        QTest::newRow("router translate") << Provider::openRouter << RecordingMode::translate << "" << router
                                          << "Translate the audio into German."
                                          << "(audio)" << true;
        QTest::newRow("router question")
            << Provider::openRouter << RecordingMode::qa << "" << router << "Answer the spoken question."
            << "(audio)" << true;
        QTest::newRow("router question with context")
            << Provider::openRouter << RecordingMode::qa << "some code" << router
            << "Answer the spoken question.\n\nContext:\n\"\"\"\nsome code\n\"\"\""
            << "(audio)" << true;
    }

    void providerAndMode()
    {
        QFETCH(Provider, provider);
        QFETCH(RecordingMode, mode);
        QFETCH(QString, selection);
        QFETCH(QString, path);
        QFETCH(QString, system);
        QFETCH(QString, user);
        m_settings->setProvider(provider);
        // The batch pass hears the same words as the stream. For the router rows this lets the
        // speech check succeed, and the question shown is still "(Audio question)", not these
        // words.
        m_speech->setBatchScript({ QStringLiteral("hello world") });
        // The selection belongs to the editor, which is also the application in front, so the copy
        // probe of a question can fetch it.
        if (!selection.isEmpty()) {
            m_clipboard->selection = selection;
            m_clipboard->selectionOwner = Editor.pid;
        }
        start(mode);
        // The selected text has been read by the time the status says recording, so the question
        // already has its context before the user speaks. Rows without a selection expect an empty
        // string.
        if (mode == RecordingMode::qa)
            QCOMPARE(m_state->pendingSelectedText(), selection);
        speakAndConfirm();
        // Counted on the one path, so a request sent to another provider's address fails here.
        QCOMPARE(m_models->requestCount(path), 1);
        const auto request = m_models->lastRequest();
        const QJsonArray messages = ChatCompletionsStream::messages(request);
        QCOMPARE(messages.size(), 2);
        QCOMPARE(role(messages, 0), QStringLiteral("system"));
        QCOMPARE(content(messages, 0), system);
        QCOMPARE(role(messages, 1), QStringLiteral("user"));
        if (user == QLatin1String("(audio)")) {
            const QJsonObject audio = messages.at(1)
                                          .toObject()
                                          .value("content")
                                          .toArray()
                                          .at(0)
                                          .toObject()
                                          .value("input_audio")
                                          .toObject();
            // Decoding the data and finding the RIFF mark at its start shows that the model
            // receives a WAV file and not bare samples.
            QVERIFY(QByteArray::fromBase64(audio.value("data").toString().toLatin1()).startsWith("RIFF"));
        } else {
            QCOMPARE(content(messages, 1), user);
        }
        // A question ends in its window and pastes nothing; the two dictation modes paste into the
        // application that was in front.
        if (mode == RecordingMode::qa) {
            QCOMPARE(m_injector->pastes, 0);
            QVERIFY(m_state->showQAWindow());
            // The pieces of an answer reach the window through queued calls, so the text may be
            // complete slightly later than the processing.
            QTRY_COMPARE(m_state->qaAnswer(), QStringLiteral("Polished text."));
            QVERIFY(m_state->qaIsDone());
            QCOMPARE(m_state->qaContext(), selection);
            QCOMPARE(m_state->qaQuestion(),
                provider == Provider::openRouter ? QStringLiteral("(Audio question)")
                                                 : QStringLiteral("hello world"));
        } else {
            QCOMPARE(pasted(), QStringLiteral("Polished text."));
            // value(0) gives 0 if no application was activated, so the comparison fails properly
            // instead of reading past the end of the list.
            QCOMPARE(m_windows->activations.value(0), Editor.pid);
        }
        QCOMPARE(m_state->status(), AppStatus::ready());
        QVERIFY(!m_state->showOverlay());
        QCOMPARE(m_state->processingProgress(), 1.0);
    }

    // Draws the line between blank and empty: a reply of one space is a result and is pasted
    // untrimmed, while a reply without any text counts as a failure.
    void aSingleSpaceIsPastedAndAnEmptyReplyIsNot()
    {
        m_models->setReply(QStringLiteral("/main/compatible-mode/v1/chat/completions"),
            ChatCompletionsStream::reply({ QStringLiteral(" ") }));
        start(RecordingMode::transcribe);
        speakAndConfirm();
        QCOMPARE(pasted(), QStringLiteral(" "));

        m_models->setReply(
            QStringLiteral("/main/compatible-mode/v1/chat/completions"), ChatCompletionsStream::reply({}));
        // pasted() reports the first entry, and an entry from the first dictation would also hide
        // that the second one put nothing on the clipboard.
        m_clipboard->history.clear();
        // The handler returns false and so claims nothing. An empty history afterwards is
        // therefore due to the empty reply and not to a tutorial that took the result.
        m_state->setTutorialEventHandler([this](const TutorialEvent &event) {
            m_tutorial.append(event);
            return false;
        });
        m_clock->advance(1000);
        start(RecordingMode::transcribe);
        speakAndConfirm();
        QVERIFY(m_clipboard->history.isEmpty());
        QCOMPARE(
            m_tutorial.last(), TutorialEvent::failed(TutorialFeature::transcribe, "没有生成结果，请重试"));
    }

    // The handler's return value decides where a finished result goes: true keeps it in the
    // tutorial, false lets the paste go ahead.
    void theTutorialTakesOnlyWhatItPractises()
    {
        // Captured by reference, so the same handler can change its answer between the two
        // dictations.
        bool consume = true;
        m_state->setTutorialEventHandler([this, &consume](const TutorialEvent &event) {
            m_tutorial.append(event);
            return consume;
        });
        start(RecordingMode::transcribe);
        speakAndConfirm();
        QCOMPARE(m_injector->pastes, 0);
        // Compares the complete sequence, so an event that is repeated, missing or out of order
        // fails as well.
        QCOMPARE(m_tutorial,
            (QList<TutorialEvent> { TutorialEvent::detected(TutorialFeature::transcribe),
                TutorialEvent::running(TutorialFeature::transcribe),
                TutorialEvent::completed(TutorialFeature::transcribe, QStringLiteral("Polished text.")) }));
        // A page that is no practice step leaves the result to be pasted.
        consume = false;
        m_clock->advance(1000);
        start(RecordingMode::transcribe);
        speakAndConfirm();
        QCOMPARE(m_injector->pastes, 1);
        QCOMPARE(pasted(), QStringLiteral("Polished text."));
        // The handler refers to a local variable of this test. It has to be removed before the
        // function returns, because cleanup() still calls into the controller.
        m_state->setTutorialEventHandler({});
    }

    // Eight pages times three modes give 24 rows. A paste is expected in six of them: the welcome,
    // permissions and complete pages, each with transcribe and translate.
    void theTutorialTakesEveryDictationOnItsPracticePages_data()
    {
        QTest::addColumn<TutorialModel::Step>("page");
        QTest::addColumn<RecordingMode>("mode");
        QTest::addColumn<bool>("pastedHere");
        const QList<std::pair<const char *, TutorialModel::Step>> pages {
            { "welcome", TutorialModel::Step::welcome() },
            { "permissions", TutorialModel::Step::permissions() },
            { "transcribe practice", TutorialModel::Step::practice(TutorialFeature::transcribe) },
            { "translate practice", TutorialModel::Step::practice(TutorialFeature::translate) },
            { "qa practice", TutorialModel::Step::practice(TutorialFeature::qa) },
            { "autoReply practice", TutorialModel::Step::practice(TutorialFeature::autoReply) },
            { "instructionReply practice", TutorialModel::Step::practice(TutorialFeature::instructionReply) },
            { "complete", TutorialModel::Step::complete() },
        };
        for (const auto &[name, page] : pages) {
            for (const RecordingMode mode :
                { RecordingMode::transcribe, RecordingMode::translate, RecordingMode::qa }) {
                // A question is answered in its window, never pasted.
                const bool pasted = page.page != TutorialModel::Page::practice && mode != RecordingMode::qa;
                QTest::addRow("%s, %s", name, qPrintable(RecordingModes::rawValue(mode)))
                    << page << mode << pasted;
            }
        }
    }
    void theTutorialTakesEveryDictationOnItsPracticePages()
    {
        // The tutorial on screen: on a practice page every result is the tutorial's and nothing
        // reaches the application in front; on the other pages a dictation is pasted as usual.
        QFETCH(TutorialModel::Step, page);
        QFETCH(RecordingMode, mode);
        QFETCH(bool, pastedHere);
        // The tutorial gets its own defaults, so what it stores stays apart from the controller's
        // settings.
        MemoryUserDefaults defaults;
        FakePermissions permissions;
        TutorialModel::Dependencies deps;
        deps.appState = m_state.get();
        deps.permissions = &permissions;
        deps.defaults = &defaults;
        deps.settings = m_settings.get();
        deps.requestAccessibility = [] {};
        deps.requestScreenRecording = [] {};
        TutorialModel tutorial(deps);
        // The tutorial is put on screen first and then sent to the page under test, as a user
        // would get there.
        tutorial.appear();
        tutorial.go(page);

        start(mode);
        speakAndConfirm();
        QCOMPARE(m_state->status(), AppStatus::ready());
        QCOMPARE(m_injector->pastes, pastedHere ? 1 : 0);
        QCOMPARE(pasted(), pastedHere ? QStringLiteral("Polished text.") : QString());
        // The page of this very feature shows the result.
        const bool ownPage
            = page.page == TutorialModel::Page::practice && tutorialFeature(mode) == page.feature;
        QCOMPARE(tutorial.resultText(), ownPage ? QStringLiteral("Polished text.") : QString());
        if (mode == RecordingMode::qa)
            QVERIFY(m_state->showQAWindow());
        // The model is a local object and the controller outlives it, so it leaves the screen
        // before it goes.
        tutorial.disappear();
    }

    // An error has to disappear by itself after 2000 ms, but its timer must not touch a recording
    // that has started in the meantime. The second half sets up exactly that overlap.
    void theErrorShowsTwoSecondsAndSparesANewRecording()
    {
        // The status shows the controller's own wording for a 429 and not the "slow down" of the
        // server.
        m_models->setReply(QStringLiteral("/main/compatible-mode/v1/chat/completions"),
            Reply::json(429, R"({"error":{"message":"slow down"}})"));
        // The steps of speakAndConfirm() are written out because this test has to look at the
        // state while the error is still showing, not after the processing has ended.
        start(RecordingMode::transcribe);
        QVERIFY(m_audio->lastEngine()->feed(tone(16000)));
        deliverChunks();
        m_state->handlePersistentRecordingConfirm();
        QTRY_VERIFY_WITH_TIMEOUT(m_state->status().isError(), Wait);
        QCOMPARE(m_state->status(),
            AppStatus::error(QStringLiteral("Rate limit exceeded. Please wait a moment.")));
        QVERIFY(!m_state->showNetworkError());
        // Stops one millisecond short of the end, so a display time that became shorter is noticed
        // as well as one that became longer.
        m_clock->advance(1999);
        QVERIFY(m_state->status().isError());
        m_clock->advance(1);
        QTRY_COMPARE(m_state->status(), AppStatus::ready());
        QVERIFY(!m_state->showOverlay());
        QVERIFY(!m_state->isConfirmingPersistentRecording());

        // A recording that starts while an error shows keeps its status.
        m_state->setProcessingProgress(0);
        start(RecordingMode::transcribe);
        QVERIFY(m_audio->lastEngine()->feed(tone(16000)));
        deliverChunks();
        m_state->handlePersistentRecordingConfirm();
        QTRY_VERIFY_WITH_TIMEOUT(m_state->status().isError(), Wait);
        // The new recording begins 700 ms into the error's 2000. Advancing by another 2000 reaches
        // 2700 and so passes the moment when the old timer would reset the status.
        m_clock->advance(700);
        start(RecordingMode::translate);
        m_clock->advance(2000);
        QCOMPARE(m_state->status(), AppStatus::recording(RecordingMode::translate));
        QVERIFY(m_state->showInstructionInput());
        QVERIFY(!m_state->isConfirmingPersistentRecording());
    }

    // A cancel during the model call must look like a plain return to idle: no error on screen, no
    // failed event for the tutorial and no paste.
    void aCancelledProcessingEndsSilently()
    {
        // The request is accepted and left unanswered, so the processing can end through the
        // cancel alone.
        m_models->setReply(QStringLiteral("/main/compatible-mode/v1/chat/completions"), Reply::stall());
        m_state->setTutorialEventHandler([this](const TutorialEvent &event) {
            m_tutorial.append(event);
            return true;
        });
        start(RecordingMode::transcribe);
        QVERIFY(m_audio->lastEngine()->feed(tone(8000)));
        deliverChunks();
        m_state->handlePersistentRecordingConfirm();
        // The request has to be on its way first; an earlier cancel would test the transcript
        // stage instead.
        QTRY_COMPARE_WITH_TIMEOUT(m_models->requestCount(), 1, Wait);
        QCOMPARE(m_state->status(), AppStatus::processing());
        m_state->handleCancel();
        QCOMPARE(m_state->status(), AppStatus::ready());
        // The status is ready at once, but the cancelled task needs the event loop to unwind
        // before the confirming flag drops.
        QTRY_VERIFY_WITH_TIMEOUT(!m_state->isConfirmingPersistentRecording(), Wait);
        QTest::qWait(100);
        QCOMPARE(m_state->status(), AppStatus::ready());
        QVERIFY(!m_state->showOverlay());
        // The loop accepts other events, since the tutorial may well have heard of the detected
        // speech before the cancel.
        for (const TutorialEvent &event : std::as_const(m_tutorial))
            QVERIFY(event.kind != TutorialEvent::Kind::failed);
        QCOMPARE(m_injector->pastes, 0);
        m_state->setTutorialEventHandler({});
    }

    // Each dictation keeps the target it was started with. The first began in the editor, so its
    // text must not land in the application that is in front when its answer arrives.
    void aProcessingOverrunByANewRecordingPastesIntoItsOwnTarget()
    {
        m_models->setReply(QStringLiteral("/main/compatible-mode/v1/chat/completions"), Reply::held());
        start(RecordingMode::transcribe);
        QVERIFY(m_audio->lastEngine()->feed(tone(8000)));
        deliverChunks();
        m_state->handlePersistentRecordingConfirm();
        QTRY_COMPARE_WITH_TIMEOUT(m_models->heldCount(), 1, Wait);
        // The user moves on to another application and dictates there.
        const AppHandle other { 777, QStringLiteral("other"), QStringLiteral("Other") };
        // Changed before the second start, so the second recording has the other application as
        // its target while the first still has the editor.
        m_windows->front = other;
        m_clock->advance(700);
        start(RecordingMode::translate);
        QVERIFY(m_models->releaseHeld(ChatCompletionsStream::reply({ QStringLiteral("first") })));
        // The first result goes to the editor; the copy prompt is offered since it is not in front.
        QTRY_COMPARE_WITH_TIMEOUT(m_panels->panels.size(), 1, Wait);
        QCOMPARE(m_panels->panels.first()->text, QStringLiteral("first"));
        QCOMPARE(m_state->status(), AppStatus::recording(RecordingMode::translate));
        QVERIFY(m_state->showInstructionInput());
        // The first dictation is waiting for an answer to its prompt. Closing it lets that task
        // finish when cleanup() runs the event loop.
        m_panels->panels.first()->pressClose();
    }

    // One rule for the whole program: the main window's provider card asks it too.
    void friendlyErrors_data()
    {
        // Two questions per error: which text the user sees, and whether the network banner goes
        // up. Transport errors are judged by their code and general ones by words in their text,
        // so "Network" and "DNS" raise the banner while "disk full" does not.
        QTest::addColumn<Error>("error");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("banner");
        const auto general = [](const char *text) { return Error::general(QString::fromUtf8(text)); };
        QTest::newRow("offline") << Error::transport(TransportCode::NotConnectedToInternet) << "Network error"
                                 << true;
        QTest::newRow("timed out") << Error::transport(TransportCode::TimedOut) << "Request timed out"
                                   << true;
        QTest::newRow("other transport")
            << Error::transport(TransportCode::BadServerResponse) << "bad server response" << false;
        // The word "cancelled" inside a general error has no special meaning: the text is shown as
        // it is and not replaced by the message for a real cancel.
        QTest::newRow("cancel word only")
            << general("the user cancelled it") << "the user cancelled it" << false;
        QTest::newRow("capital Network") << general("Network unreachable") << "Network unreachable" << true;
        QTest::newRow("DNS in capitals") << general("DNS failure") << "DNS failure" << true;
        QTest::newRow("plain") << general("disk full") << "disk full" << false;
        // A model client's error is what its case says, whatever words its text holds.
        const Error region = LLMError::serverError(403, QStringLiteral("network region not supported"));
        QTest::newRow("model client: 403 network region not supported")
            << region << region.description() << false;
        const Error dns = LLMError::serverError(502, QStringLiteral("upstream DNS failure"));
        QTest::newRow("model client: 502 upstream DNS failure") << dns << dns.description() << false;
        // The opposite of the two rows above: the text does not mention a network, but the case is
        // a network error, so the banner is raised.
        const Error unusable = LLMError::networkError(QStringLiteral("unreadable answer"));
        QTest::newRow("model client: network error") << unusable << unusable.description() << true;
    }

    // The static check and the member function have to agree. isNetworkError() just answers, while
    // friendlyError() also raises the banner on the controller.
    void friendlyErrors()
    {
        QFETCH(Error, error);
        QFETCH(QString, message);
        QFETCH(bool, banner);
        QCOMPARE(AppState::isNetworkError(error), banner);
        QCOMPARE(m_state->friendlyError(error), message);
        QCOMPARE(m_state->showNetworkError(), banner);
    }

    void modelClientErrorsKeepTheirText()
    {
        // The model client's timeout keeps its longer sentence, unlike a transport timeout, which
        // reads "Request timed out". Both raise the banner.
        QCOMPARE(m_state->friendlyError(LLMError::timeout()),
            QStringLiteral("Request timed out. Please try again."));
        QVERIFY(m_state->showNetworkError());
        // Lowered by hand so that the check after the next error shows whether that error raised
        // it again.
        m_state->setShowNetworkError(false);
        // A refusal that mentions the network is still a refusal: no banner.
        QCOMPARE(m_state->friendlyError(LLMError::serverError(403, QStringLiteral("network policy refused"))),
            LLMError::serverError(403, QStringLiteral("network policy refused")).description());
        QVERIFY(!m_state->showNetworkError());
        QCOMPARE(m_state->friendlyError(Error::cancelled()), QStringLiteral("Cancelled"));
        // The language is looked up when the message is made, so the change works on the running
        // controller at once.
        m_settings->setAppLanguage(AppLanguage::zh);
        QCOMPARE(m_state->friendlyError(Error::cancelled()), QStringLiteral("已取消"));
        QCOMPARE(
            m_state->friendlyError(Error::transport(TransportCode::TimedOut)), QStringLiteral("请求超时"));
    }

    void networkSettingsOpenThroughTheDesktop()
    {
        FakeSystemSettingsOpener opener;
        SystemSettingsOpener::install(&opener);
        AppState::openNetworkSettings();
        // Uninstalled before the comparison: a failed QCOMPARE returns from the function, and the
        // global pointer would then refer to an opener that no longer exists.
        SystemSettingsOpener::install(nullptr);
        QCOMPARE(opener.opened, QStringList { QStringLiteral("Network") });
        AppState::openNetworkSettings(); // nothing installed: nothing happens
    }

    // A stream that breaks off has to end as an error and not as a short answer, while the text
    // received so far stays readable in the window.
    void aQuestionThatFailsAfterSomeDeltasKeepsThem()
    {
        // Sends both pieces and then ends the response before it is complete.
        m_models->setReply(QStringLiteral("/main/compatible-mode/v1/chat/completions"),
            ChatCompletionsStream::cutOff({ QStringLiteral("Part one, "), QStringLiteral("part two") }));
        m_state->setTutorialEventHandler([this](const TutorialEvent &event) {
            m_tutorial.append(event);
            return true;
        });
        start(RecordingMode::qa);
        QVERIFY(m_audio->lastEngine()->feed(tone(8000)));
        deliverChunks();
        m_state->handlePersistentRecordingConfirm();
        // Waits for the answer's end either way, so that an answer taken for complete fails
        // here at once rather than after the wait and Qt's longer second look.
        QTRY_VERIFY_WITH_TIMEOUT(m_state->qaHasError() || m_state->qaIsDone(), Wait);
        QVERIFY(m_state->qaHasError());
        QVERIFY(!m_state->qaIsDone());
        QTRY_COMPARE(m_state->qaAnswer(), QStringLiteral("Part one, part two"));
        QVERIFY(!m_state->qaErrorMessage().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(m_state->status().isError(), Wait);
        // Window, status and tutorial all carry the same message, so the user is not told two
        // reasons for one failure.
        QCOMPARE(m_state->status().message(), m_state->qaErrorMessage());
        QCOMPARE(m_tutorial.last(), TutorialEvent::failed(TutorialFeature::qa, m_state->qaErrorMessage()));
        m_clock->advance(2000);
        QTRY_COMPARE(m_state->status(), AppStatus::ready());
        m_state->setTutorialEventHandler({});
    }

    void escapeOnANewRecordingSparesTheConfirmedDictation_data()
    {
        QTest::addColumn<Provider>("provider");
        QTest::newRow("streamed text") << Provider::bailian;
        QTest::newRow("router: batch check") << Provider::openRouter;
    }
    void escapeOnANewRecordingSparesTheConfirmedDictation()
    {
        // A is confirmed and waits for its final text when B starts; Esc on B's pill ends B
        // alone, and A is polished from its whole transcript and pasted.
        QFETCH(Provider, provider);
        const bool streamed = provider != Provider::openRouter;
        m_settings->setProvider(provider);
        // The server takes the audio and the request to finish, but keeps back the end of the
        // session. That holds the first dictation at the point where its final text is missing.
        m_speech->setHoldEnds(true);
        start(RecordingMode::transcribe);
        if (streamed)
            QTRY_COMPARE_WITH_TIMEOUT(m_speech->sessionCount(true), 1, Wait);
        QVERIFY(m_audio->lastEngine()->feed(tone(16000)));
        deliverChunks();
        m_state->handlePersistentRecordingConfirm();
        // For the router the held session is the batch check, for the other provider the stream,
        // so this wait suits both rows.
        QTRY_COMPARE_WITH_TIMEOUT(m_speech->heldCount(), 1, Wait);

        m_clock->advance(700);
        start(RecordingMode::transcribe);
        // The second recording has its own streaming session by now, so the cancel really has two
        // to choose from and must end the newer one.
        if (streamed)
            QTRY_COMPARE_WITH_TIMEOUT(m_speech->sessionCount(true), 2, Wait);
        m_state->handleCancel();
        QVERIFY(!m_state->showInstructionInput());
        QCOMPARE(m_state->status(), AppStatus::ready());

        // Lets the first dictation get its final text, after the second recording is gone.
        m_speech->releaseEnds();
        QTRY_COMPARE_WITH_TIMEOUT(m_injector->pastes, 1, Wait);
        QCOMPARE(pasted(), QStringLiteral("Polished text."));
        // One request in total: the first dictation went on to the model and the cancelled
        // recording did not.
        QCOMPARE(modelRequests(), 1);
        const QJsonArray messages = ChatCompletionsStream::messages(m_models->lastRequest());
        if (streamed) {
            QCOMPARE(content(messages, 1), QStringLiteral("hello world"));
            QCOMPARE(m_speech->sessionCount(false), 0); // no second pass over a cut text
        } else {
            QCOMPARE(messages.at(1)
                         .toObject()
                         .value("content")
                         .toArray()
                         .at(0)
                         .toObject()
                         .value("type")
                         .toString(),
                QStringLiteral("input_audio"));
            QCOMPARE(m_speech->sessionCount(false), 1);
        }
        QCOMPARE(m_state->status(), AppStatus::ready());
    }

    // The counterpart of the test above: with no pill on screen there is no newer recording to
    // end, so the cancel applies to the dictation being processed.
    void escapeWithNoRecordingEndsTheConfirmedDictation()
    {
        // The general cancel: the confirmed dictation is dropped, also once its text comes.
        m_speech->setHoldEnds(true);
        start(RecordingMode::transcribe);
        QTRY_COMPARE_WITH_TIMEOUT(m_speech->sessionCount(true), 1, Wait);
        QVERIFY(m_audio->lastEngine()->feed(tone(16000)));
        deliverChunks();
        m_state->handlePersistentRecordingConfirm();
        QTRY_COMPARE_WITH_TIMEOUT(m_speech->heldCount(), 1, Wait);
        QCOMPARE(m_state->status(), AppStatus::processing());
        m_state->handleCancel();
        QCOMPARE(m_state->status(), AppStatus::ready());
        QVERIFY(!m_state->showOverlay());
        // The final text now arrives for a dictation that no longer exists, which must neither
        // start a batch pass nor reach the model.
        m_speech->releaseEnds();
        QTest::qWait(1500); // a batch pass or the model would have been asked by now
        QCOMPARE(m_speech->sessionCount(false), 0);
        QCOMPARE(modelRequests(), 0);
        QCOMPARE(m_injector->pastes, 0);
        QCOMPARE(m_state->status(), AppStatus::ready());
        QVERIFY(!m_state->showOverlay());
    }

    void anEarlierTaskEndingLeavesTheNewDictationAlone_data()
    {
        QTest::addColumn<RecordingMode>("earlier");
        QTest::newRow("dictation pasted") << RecordingMode::transcribe;
        QTest::newRow("question answered") << RecordingMode::qa;
    }
    // Two dictations are processed at once, and the older one finishes first. Its end must not
    // reset the status, hide the overlay or drop the confirming flag, which by then belong to the
    // newer one.
    void anEarlierTaskEndingLeavesTheNewDictationAlone()
    {
        // A's model answer comes while B is being polished: B's status and pill stay.
        QFETCH(RecordingMode, earlier);
        const QString path = QStringLiteral("/main/compatible-mode/v1/chat/completions");
        m_models->setReply(path, Reply::held());
        start(earlier);
        QVERIFY(m_audio->lastEngine()->feed(tone(8000)));
        deliverChunks();
        m_state->handlePersistentRecordingConfirm();
        QTRY_COMPARE_WITH_TIMEOUT(m_models->heldCount(), 1, Wait);

        m_clock->advance(700);
        start(RecordingMode::transcribe);
        QVERIFY(m_audio->lastEngine()->feed(tone(8000)));
        deliverChunks();
        m_state->handlePersistentRecordingConfirm();
        // Both requests are now waiting at the server, so the test alone decides which answer
        // comes first.
        QTRY_COMPARE_WITH_TIMEOUT(m_models->heldCount(), 2, Wait);
        QCOMPARE(m_state->status(), AppStatus::processing());
        QVERIFY(m_state->showOverlay());

        // Answers the request that came in first, which is the earlier dictation's.
        QVERIFY(m_models->releaseHeld(ChatCompletionsStream::reply({ QStringLiteral("first") })));
        if (earlier == RecordingMode::qa) {
            QTRY_VERIFY_WITH_TIMEOUT(m_state->qaIsDone(), Wait);
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(m_injector->pastes, 1, Wait);
            // A's paste is over once the user's clipboard is back.
            QTRY_VERIFY_WITH_TIMEOUT(m_clipboard->history.contains(QStringLiteral("restore")), Wait);
        }
        QTest::qWait(100); // whatever A's end does next has run
        QCOMPARE(m_state->status(), AppStatus::processing());
        QVERIFY(m_state->showOverlay());
        // The flag still stands for the second dictation, although the first that raised it has
        // ended.
        QVERIFY(m_state->isConfirmingPersistentRecording());

        QVERIFY(m_models->releaseHeld(ChatCompletionsStream::reply({ QStringLiteral("second") })));
        QTRY_COMPARE_WITH_TIMEOUT(m_state->status(), AppStatus::ready(), Wait);
        QVERIFY(!m_state->showOverlay());
        // pasted() would give "first" in the row where the earlier text was pasted, so the history
        // is searched for the second text directly.
        QCOMPARE(m_clipboard->history.contains(QStringLiteral("set second")), true);
    }

    // The speech session may be opened while the microphone is still being tried. When the
    // attempts are used up, that session has to be closed along with the pill and the listener's
    // state, or it would stay open without a recording.
    void aFailedMicrophoneStartEndsItsStreamingSession()
    {
        m_audio->setStartFailures(3, Error(Error::Domain::Audio, 7, QStringLiteral("device busy")));
        m_state->handlePersistentRecordingStart(RecordingMode::transcribe);
        // Either sign will do, as the stream may open or the microphone may fail first. It shows
        // that the start task is running before the clock is moved.
        QTRY_VERIFY_WITH_TIMEOUT(m_stt->isStreaming() || m_log->contains("Mic error"), Wait);
        // Each failed attempt pauses on the clock before the next; the time moves on only once
        // that pause has begun, however slowly the attempt ran.
        for (int attempt = 1; attempt <= AudioRecorder::maxStartAttempts; ++attempt) {
            QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("attempt %1 failed").arg(attempt)), Wait);
            // Advances by exactly one retry delay, so each round of the loop releases one further
            // attempt.
            m_clock->advance(AudioRecorder::startRetryDelayMs);
        }
        QTRY_VERIFY_WITH_TIMEOUT(
            m_log->lines().contains(QStringLiteral("[AppState] Mic error: device busy")), Wait);
        QVERIFY(!m_state->showInstructionInput());
        QVERIFY(!m_listener->isRecording() && !m_listener->isWaitingForConfirm());
        QVERIFY(!m_stt->isStreaming());
        QCOMPARE(m_state->status(), AppStatus::ready());
    }

    // The failure path of a new recording has to be as selective as Esc: it cleans up after its
    // own session and leaves the stream of the confirmed dictation alone.
    void aMicrophoneErrorOnANewRecordingSparesTheConfirmedDictation()
    {
        // A is confirmed and waits for its final text when B's microphone fails to start: B's
        // pill closes, and A is polished from its whole transcript and pasted.
        m_speech->setHoldEnds(true);
        start(RecordingMode::transcribe);
        QTRY_COMPARE_WITH_TIMEOUT(m_speech->sessionCount(true), 1, Wait);
        QVERIFY(m_audio->lastEngine()->feed(tone(16000)));
        deliverChunks();
        m_state->handlePersistentRecordingConfirm();
        QTRY_COMPARE_WITH_TIMEOUT(m_speech->heldCount(), 1, Wait);

        m_clock->advance(700);
        // The failures are set after the first recording has its microphone, so they hit the
        // second start, and there are enough of them to use up all its attempts.
        m_audio->setStartFailures(
            AudioRecorder::maxStartAttempts, Error(Error::Domain::Audio, 7, QStringLiteral("device busy")));
        m_state->handlePersistentRecordingStart(RecordingMode::transcribe);
        for (int attempt = 1; attempt <= AudioRecorder::maxStartAttempts; ++attempt) {
            QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("attempt %1 failed").arg(attempt)), Wait);
            m_clock->advance(AudioRecorder::startRetryDelayMs);
        }
        QTRY_VERIFY_WITH_TIMEOUT(
            m_log->lines().contains(QStringLiteral("[AppState] Mic error: device busy")), Wait);
        QVERIFY(!m_state->showInstructionInput());

        m_speech->releaseEnds();
        QTRY_COMPARE_WITH_TIMEOUT(m_injector->pastes, 1, Wait);
        QCOMPARE(pasted(), QStringLiteral("Polished text."));
        // The complete "hello world" from the stream, together with the missing batch pass below,
        // shows that the first session was not cut short by the failure.
        QCOMPARE(content(ChatCompletionsStream::messages(m_models->lastRequest()), 1),
            QStringLiteral("hello world"));
        QCOMPARE(m_speech->sessionCount(false), 0);
        QCOMPARE(m_state->status(), AppStatus::ready());
    }

    // The late answer can come at two moments: while the window still waits for its own answer, or
    // when that answer is already there and could be overwritten.
    void aLateAnswerStaysOutOfTheNextQuestionsWindow_data()
    {
        QTest::addColumn<bool>("secondAnsweredFirst");
        QTest::newRow("while the second question is awaited") << false;
        QTest::newRow("after the second answer") << true;
    }
    void aLateAnswerStaysOutOfTheNextQuestionsWindow()
    {
        // Question A still waits for its answer when question B is asked; A's answer, arriving
        // late, never shows in the window that shows B, nor marks it done.
        QFETCH(bool, secondAnsweredFirst);
        const QString path = QStringLiteral("/main/compatible-mode/v1/chat/completions");
        m_state->setTutorialEventHandler([this](const TutorialEvent &event) {
            m_tutorial.append(event);
            return true;
        });
        m_models->setReply(path, Reply::held());
        start(RecordingMode::qa);
        QVERIFY(m_audio->lastEngine()->feed(tone(8000)));
        deliverChunks();
        m_state->handlePersistentRecordingConfirm();
        QTRY_COMPARE_WITH_TIMEOUT(m_models->heldCount(), 1, Wait);

        m_clock->advance(700);
        // The first question has its transcript by now, so the new script applies to the second
        // one and makes the two distinguishable in the window.
        m_speech->setStreamingScript({ QStringLiteral("second question") });
        // The first request stays held, while the second, which has not been made yet, will be
        // answered at once. In the other row both are held.
        if (secondAnsweredFirst)
            m_models->setReply(
                path, ChatCompletionsStream::reply({ QStringLiteral("answer "), QStringLiteral("to B") }));
        start(RecordingMode::qa);
        QVERIFY(m_audio->lastEngine()->feed(tone(8000)));
        deliverChunks();
        m_state->handlePersistentRecordingConfirm();
        // The window belongs to the second question from here on; releasing the first answer any
        // earlier would not test the mix-up.
        QTRY_COMPARE_WITH_TIMEOUT(m_state->qaQuestion(), QStringLiteral("second question"), Wait);
        if (secondAnsweredFirst)
            QTRY_VERIFY_WITH_TIMEOUT(m_state->qaIsDone(), Wait);
        else
            QTRY_COMPARE_WITH_TIMEOUT(m_models->heldCount(), 2, Wait);

        QVERIFY(m_models->releaseHeld(
            ChatCompletionsStream::reply({ QStringLiteral("answer "), QStringLiteral("to A") })));
        // The tutorial event proves that the late answer was received in full. Without it, an
        // unchanged window might just mean that nothing had arrived yet.
        QTRY_VERIFY_WITH_TIMEOUT(
            m_tutorial.contains(TutorialEvent::completed(TutorialFeature::qa, QStringLiteral("answer to A"))),
            Wait);
        // The deltas of A still queued for the window, too.
        QCoreApplication::sendPostedEvents(m_state.get(), QEvent::MetaCall);
        QCOMPARE(m_state->qaQuestion(), QStringLiteral("second question"));
        // In this row the window has to be still empty and unfinished. Its own answer is then
        // released and must arrive undisturbed.
        if (!secondAnsweredFirst) {
            QCOMPARE(m_state->qaAnswer(), QString());
            QVERIFY(!m_state->qaIsDone());
            QVERIFY(m_models->releaseHeld(
                ChatCompletionsStream::reply({ QStringLiteral("answer "), QStringLiteral("to B") })));
            QTRY_VERIFY_WITH_TIMEOUT(m_state->qaIsDone(), Wait);
            QCoreApplication::sendPostedEvents(m_state.get(), QEvent::MetaCall);
        }
        // Both rows end alike: the window holds the second answer whole, with no piece of the
        // first mixed in.
        QCOMPARE(m_state->qaAnswer(), QStringLiteral("answer to B"));
        QVERIFY(m_state->qaIsDone());
        QVERIFY(!m_state->qaHasError());
        m_state->setTutorialEventHandler({});
    }
};

// Supplies a main() with a QCoreApplication, so the event loop and the sockets work without a
// display. The moc include below it is needed because a class with Q_OBJECT is defined in this
// source and not in a header.
QTEST_GUILESS_MAIN(tst_AppState)
#include "tst_AppState.moc"
