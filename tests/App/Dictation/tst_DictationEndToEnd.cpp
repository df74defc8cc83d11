/*
 * Runs two dictations through a fully wired AppState: one that ends in a paste and one that Escape
 * cancels. initTestCase builds the chain once, from settings and loopback servers through the X11
 * and PulseAudio parts to AppState, then starts the text field process and waits until it is in
 * front. Each test sends keys over a separate X connection, feeds the microphone pipe and polls
 * AppState, the field and the servers. Servers, cues and field text carry over between the tests,
 * so their order matters: the first expects exactly one speech session and two cues, while the
 * second compares against counts taken at its start.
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
#include "LoopbackHttpServer.h"
#include "PipeMicrophone.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/Linux/PulseAudioInput.h"
#include "Platform/Linux/QtClipboard.h"
#include "Platform/Linux/X11Connection.h"
#include "Platform/Linux/X11InputInjector.h"
#include "Platform/Linux/X11KeyEventSource.h"
#include "Platform/Linux/X11WindowSystem.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Services/LLM/BailianProvider.h"
#include "Services/STT/AliyunSTTProvider.h"
#include "TestSupport.h"
#include "TextFieldProcess.h"
#include "Utils/Notifier.h"
#include "Utils/SoundPlayer.h"

#include <QApplication>
#include <QClipboard>
#include <QNetworkProxy>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace {
constexpr int F19 = 197; // the fn key as the session remaps it
constexpr int Escape = 9;
// Upper bound in milliseconds for each polling check. The QTRY macros return as soon as the
// condition holds, so a long bound costs time only when a test fails.
constexpr int Wait = 20'000;
// Equal to the two streamed pieces of the model's reply joined together, "Hello from " and "the
// dictation test.". It differs from the recogniser's final text in its capital and full stop, so
// finding it in the field shows that the model's text was pasted and not the raw transcript.
const QString Polished = QStringLiteral("Hello from the dictation test.");

// Records cue names in playing order and makes no sound. The list is not cleared between tests.
class SilentCues : public SoundPlayer
{
public:
    SilentCues()
        : SoundPlayer(ResourceLocator::Roots {})
    { }
    void play(const QString &name) override { played.append(name); }
    QStringList played;
};
} // namespace

// The whole dictation on a real desktop: the fn key through the X server, the microphone
// through PulseAudio's pipe source fed with espeak-ng speech, the recogniser and the model at
// loopback services, and the paste into a text field of another X11 process.
class tst_DictationEndToEnd : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QByteArray m_speech;
    TextFieldProcess m_field; // the other application
    // A connection of its own for sending keys, apart from m_x, which the code under test uses. It
    // stays null when initTestCase stops early, so cleanup checks it.
    xcb_connection_t *m_keys = nullptr;

    // The members below are declared in dependency order, because C++ destroys them in reverse:
    // the settings hold references to these two stores, and the later objects are built on the
    // earlier ones.
    MemoryUserDefaults m_defaults;
    MemorySecretStore m_secrets;
    std::unique_ptr<SettingsStore> m_settings;
    std::unique_ptr<X11Connection> m_x;
    std::unique_ptr<X11WindowSystem> m_windows;
    std::unique_ptr<X11InputInjector> m_injector;
    std::unique_ptr<QtClipboard> m_clipboard;
    FakePromptPanelFactory m_panels;
    Notifier m_notifier;
    // One object handed to both OutputManager and SelectedTextDetector, since both work on the
    // same clipboard and have to share their turns at it.
    ClipboardQueue m_clipboardTurns;
    std::unique_ptr<PasteTargetPrompt> m_prompt;
    std::unique_ptr<OutputManager> m_output;
    std::unique_ptr<SelectedTextDetector> m_selection;
    std::unique_ptr<PulseAudioInput> m_audio;
    std::unique_ptr<AudioRecorder> m_recorder;
    std::unique_ptr<X11KeyEventSource> m_keySource;
    std::unique_ptr<KeyListener> m_listener;
    std::unique_ptr<FakeRealtimeSpeechServer> m_speechService;
    std::unique_ptr<AliyunSTTProvider> m_stt;
    std::unique_ptr<LoopbackHttpServer> m_models;
    SilentCues m_cues;
    std::unique_ptr<AppState> m_state;

    // Sends a press and then a release through the XTEST extension, so the key enters the server
    // as device input and reaches listeners the way a typed key does.
    void tap(int keycode)
    {
        for (const bool press : { true, false }) {
            xcb_test_fake_input(m_keys, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, uint8_t(keycode),
                XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            xcb_flush(m_keys);
            // Asking for the input focus is a round trip: the reply arrives only after the server
            // has handled the fake input sent before it. The press is therefore processed before
            // the release is sent. The caller owns the reply, and free accepts null if the
            // connection broke.
            free(xcb_get_input_focus_reply(m_keys, xcb_get_input_focus(m_keys), nullptr));
        }
    }
    bool fieldInFront()
    {
        const auto front = m_windows->frontmostApplication();
        return front && front->pid == m_field.pid();
    }
    // A missing answer becomes a readable text that matches no expected value, so the comparison
    // fails with a clear message instead of reading an empty optional.
    QString fieldClipboard() { return m_field.clipboard(Wait).value_or(QStringLiteral("(no answer)")); }

private Q_SLOTS:
    void initTestCase()
    {
        DICTRA_NEEDS(TestSupport::Session::XServer);
        DICTRA_NEEDS(TestSupport::Session::SoundServer);
        // Keeps a proxy configured on the machine from catching the requests to the loopback
        // servers.
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        m_speech = PipeMicrophone::speech(QStringLiteral("Hello from the dictation test."), m_dir.path());
        QVERIFY2(m_speech.size() > 32000, "espeak-ng and sox made no speech");
        m_keys = xcb_connect(nullptr, nullptr);
        QVERIFY(!xcb_connection_has_error(m_keys));

        m_settings = std::make_unique<SettingsStore>(
            m_defaults, m_secrets, SettingsStore::Environment { QString(), { QStringLiteral("en") }, {} });
        m_models = std::make_unique<LoopbackHttpServer>();
        QVERIFY(m_models->listen());
        m_models->setReply(QStringLiteral("/compatible-mode/v1/chat/completions"),
            ChatCompletionsStream::reply(
                { QStringLiteral("Hello from "), QStringLiteral("the dictation test.") }, 20));
        m_speechService = std::make_unique<FakeRealtimeSpeechServer>();
        // The final transcript, the way the session ends, and the interim texts. The first test
        // looks for "hello" as interim text and for the full sentence in the request to the model.
        m_speechService->setStreamingScript({ QStringLiteral("hello from the dictation test"),
            FakeRealtimeSpeechServer::Ending::Finish, { QStringLiteral("hello") } });
        m_settings->setProvider(Provider::bailian);
        m_settings->setBailianApiKey(QStringLiteral("sk-test"));
        // This prefix has to agree with the path the reply was registered under, or the model
        // request finds no reply.
        m_settings->setBailianBaseUrl(m_models->baseUrl().toString() + QStringLiteral("/compatible-mode/v1"));

        m_x = std::make_unique<X11Connection>();
        QVERIFY(m_x->isValid());
        m_windows = std::make_unique<X11WindowSystem>(*m_x);
        m_injector = std::make_unique<X11InputInjector>(*m_x);
        m_clipboard = std::make_unique<QtClipboard>(m_x.get());
        m_prompt = std::make_unique<PasteTargetPrompt>(m_panels, *m_clipboard, *m_windows, m_notifier);
        m_output = std::make_unique<OutputManager>(
            *m_windows, *m_clipboard, *m_injector, *m_prompt, Clock::system(), m_clipboardTurns);
        m_selection = std::make_unique<SelectedTextDetector>(
            *m_windows, *m_clipboard, *m_injector, Clock::system(), m_clipboardTurns);
        m_audio = std::make_unique<PulseAudioInput>();
        m_recorder = std::make_unique<AudioRecorder>(*m_audio, Clock::system(), *m_settings);
        m_keySource = std::make_unique<X11KeyEventSource>();
        m_listener = std::make_unique<KeyListener>(*m_keySource);
        // Both realtime endpoints lead to the same fake server, so whichever one the provider
        // picks, the connection stays on this machine.
        const ServiceEndpoints endpoints = ServiceEndpoints::withRouterBase(
            RealtimeProtocol::Endpoints { m_speechService->endpoint(), m_speechService->endpoint() },
            m_models->baseUrl());
        m_stt = std::make_unique<AliyunSTTProvider>(
            *m_settings, [] { return QString(); }, Clock::system(), endpoints.speech);

        SettingsStore *settings = m_settings.get();
        AppState::Components components;
        components.keyListener = m_listener.get();
        components.audioRecorder = m_recorder.get();
        components.aliyunSTT = m_stt.get();
        components.soundPlayer = &m_cues;
        components.settings = settings;
        components.clock = &Clock::system();
        // Captures the raw settings pointer by value, as the local variable is gone when AppState
        // asks for a client. The settings outlive m_state, which cleanup destroys first. The
        // requested provider is ignored: each call gives a new BailianProvider.
        components.modelClients = [settings](Provider) -> std::unique_ptr<MultimodalLLMProvider> {
            return std::make_unique<BailianProvider>(*settings);
        };
        components.output = m_output.get();
        components.selectedText = m_selection.get();
        components.windows = m_windows.get();
        m_state = std::make_unique<AppState>(components);
        m_listener->start();
        QVERIFY(m_listener->isStarted());

        QVERIFY(m_field.start());
        // The paste is aimed at the frontmost application, so no test may send a key before the
        // window system reports the field's process there.
        QTRY_VERIFY_WITH_TIMEOUT(fieldInFront(), Wait);
    }

    void cleanupTestCase()
    {
        // Qt Test also runs this when initTestCase failed or was skipped, so the pointers may be
        // null. The listener stops before AppState goes, so that no key event arrives at a
        // destroyed object.
        if (m_listener)
            m_listener->stop();
        m_state.reset();
        m_field.stop();
        if (m_recorder)
            m_recorder->teardownEngine();
        if (m_keys)
            xcb_disconnect(m_keys);
    }

    void spokenWordsArePastedIntoTheOtherApplication()
    {
        QGuiApplication::clipboard()->setText(QStringLiteral("the user's own clipboard"));
        // Asks the other process, not this one, so the starting content is known to have crossed
        // the X server before the dictation borrows the clipboard.
        QTRY_COMPARE_WITH_TIMEOUT(fieldClipboard(), QStringLiteral("the user's own clipboard"), Wait);

        tap(F19);
        // Audio is written only once the recording state is reached; speech sent earlier could be
        // lost before the recorder listens.
        QTRY_COMPARE_WITH_TIMEOUT(m_state->status(), AppStatus::recording(RecordingMode::transcribe), Wait);
        {
            PipeMicrophone::Writer speaking(PipeMicrophone::fifoPath(), m_speech);
            QTRY_VERIFY_WITH_TIMEOUT(speaking.isDone(), Wait);
            QVERIFY(!speaking.failed());
        }
        // The words reach the recogniser, which answers them with its interim text.
        QTRY_VERIFY_WITH_TIMEOUT(m_speechService->lastAudio(true).size() > m_speech.size() / 2, Wait);
        QTRY_COMPARE_WITH_TIMEOUT(m_state->interimText(), QStringLiteral("hello"), Wait);
        tap(F19);
        // The second tap ends the recording. Recognition, polishing and the paste follow on their
        // own, so the field's text is polled first and the ready state after it.
        QTRY_COMPARE_WITH_TIMEOUT(m_field.text(), Polished, Wait);
        QTRY_COMPARE_WITH_TIMEOUT(m_state->status(), AppStatus::ready(), Wait);

        // The recogniser heard the speech, not silence.
        QCOMPARE(m_speechService->sessionCount(true), 1);
        const QByteArray heard = m_speechService->lastAudio(true);
        QVERIFY2(heard.size() > m_speech.size() / 2, qPrintable(QString::number(heard.size())));
        // The byte count alone would also pass for a stream of zeros. The root mean square of
        // silence is 0, so a value above 300 needs real signal.
        QVERIFY2(PipeMicrophone::rms(heard) > 300, qPrintable(QString::number(PipeMicrophone::rms(heard))));
        // The model polished what was recognised.
        const QJsonArray messages = ChatCompletionsStream::messages(m_models->lastRequest());
        // Index 1 is the message after the opening one, and it carries the transcript.
        QCOMPARE(messages.at(1).toObject().value("content").toString(),
            QStringLiteral("hello from the dictation test"));
        // The user's clipboard is back, as the other application sees it.
        QCOMPARE(fieldClipboard(), QStringLiteral("the user's own clipboard"));
        QCOMPARE(m_cues.played, (QStringList { "beg", "end" }));
    }

    void escapeDuringTheRecordingPastesNothing()
    {
        // The first test has already made requests and filled the field, so the check is that
        // neither changes, not that they are zero or empty.
        const int requests = m_models->requestCount();
        const QString before = m_field.text();
        QTest::qWait(600); // clear of the previous recording's cue rule
        tap(F19);
        QTRY_COMPARE_WITH_TIMEOUT(m_state->status(), AppStatus::recording(RecordingMode::transcribe), Wait);
        {
            PipeMicrophone::Writer speaking(PipeMicrophone::fifoPath(), m_speech.left(16000));
            QTRY_VERIFY_WITH_TIMEOUT(speaking.isDone(), Wait);
        }
        tap(Escape);
        QTRY_COMPARE_WITH_TIMEOUT(m_state->status(), AppStatus::ready(), Wait);
        QVERIFY(!m_state->showInstructionInput());
        // Absence can't be polled for. This pause gives a late paste or model request time to show
        // up before the comparisons.
        QTest::qWait(1500);
        QCOMPARE(m_field.text(), before);
        QCOMPARE(m_models->requestCount(), requests);
        QVERIFY(!m_recorder->isRecording());
    }
};

int main(int argc, char **argv)
{
    // The same executable also serves as the text field process. The check comes before
    // QApplication is created, so that run goes its own way and never starts the tests.
    if (TextFieldProcess::isFieldRun(argc, argv))
        return TextFieldProcess::runField(argc, argv);
    QApplication app(argc, argv);
    tst_DictationEndToEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_DictationEndToEnd.moc"
