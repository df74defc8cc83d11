// The two waits a user feels in a dictation:
//  - fn tap to the first audio chunk: the key event through the listener and the controller to
//    the recorder's first 16 kHz chunk at the recogniser's door, with a cold engine on the sound
//    server's default input and with a warm (Bluetooth) engine. The controller is built as the
//    program builds it (key listener, recorder and speech recogniser; the speech service on
//    loopback), so a tap starts the recording and its streaming session as the program's does.
//    Floor, in the same run: a bare QAudioSource start on the same input, from start() to its
//    first bytes ("tap_to_chunk_ratio", goal <= 1.5);
//  - confirm to the text in the target: the confirm through the streaming recogniser's end,
//    the model's reply and the paste keystroke, against loopback services, less the fixed waits
//    (the recogniser's 0.1 s before "session.finish" and the output's 0.1 s activation wait).
// Run it in a sound server session, on an optimised build (the controller logs on standard
// output; the figures go to the file):
//   tests/support/run-test.sh --pulse -- build-rel/bench/bench_Dictation
//       --benchmark_out=dictation.txt --benchmark_out_format=console > /dev/null
// Without one the cold start is skipped.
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
#include "Headline.h"
#include "LoopbackHttpServer.h"
#include "PipeMicrophone.h"
#include "Platform/Fake/FakeAudioInput.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/Fake/FakeKeyEventSource.h"
#include "Platform/Linux/PulseAudioInput.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Services/LLM/BailianProvider.h"
#include "Services/STT/AliyunSTTProvider.h"
#include "Utils/Log.h"
#include "Utils/Notifier.h"
#include "Utils/SoundPlayer.h"

#include <QAudioSource>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QNetworkProxy>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace {
using Clocked = std::chrono::steady_clock;

// Runs the event loop until `done` or the bound passes; false on the bound.
template <class Done> bool spinUntil(Done done, int boundMs = 10'000)
{
    QElapsedTimer timer;
    timer.start();
    if (done())
        return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || timer.elapsed() > boundMs)
            loop.quit();
    });
    poll.start(1);
    loop.exec();
    return done();
}

struct Settings
{
    MemoryUserDefaults defaults;
    MemorySecretStore secrets;
    SettingsStore store { defaults, secrets, { QString(), { QStringLiteral("en") }, {} } };
};

class SilentCues : public SoundPlayer
{
public:
    SilentCues()
        : SoundPlayer(ResourceLocator::Roots {})
    { }
    void play(const QString &) override { }
};

// A controller over a recorder, a speech recogniser (the provider's streaming speech service on
// loopback) and the fake key source; the tap of the mapped fn key goes through the listener.
struct StartRig
{
    Settings settings;
    FakeRealtimeSpeechServer speech;
    FakeKeyEventSource keys;
    KeyListener listener { keys };
    SilentCues cues;
    AudioRecorder recorder;
    AliyunSTTProvider recogniser;
    std::unique_ptr<AppState> state;
    std::atomic<qint64> firstChunkNs { 0 };

    explicit StartRig(AudioInput &input)
        : recorder(input, Clock::system(), settings.store)
        , recogniser(
              settings.store, [] { return QString(); }, Clock::system(),
              RealtimeProtocol::Endpoints { speech.endpoint(), speech.endpoint() })
    {
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        speech.setStreamingScript({ QStringLiteral("hello") });
        settings.store.setProvider(Provider::bailian);
        settings.store.setBailianApiKey(QStringLiteral("sk-bench"));
        AppState::Components components;
        components.keyListener = &listener;
        components.audioRecorder = &recorder;
        components.aliyunSTT = &recogniser;
        components.soundPlayer = &cues;
        components.settings = &settings.store;
        state = std::make_unique<AppState>(components);
        // Taps the chunk hand-off: the moment audio reaches the recogniser's door, where it
        // goes on as the controller hands it.
        recorder.setOnAudioChunk([this](const QByteArray &chunk) {
            qint64 expected = 0;
            firstChunkNs.compare_exchange_strong(expected,
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clocked::now().time_since_epoch())
                    .count());
            recogniser.sendChunk(chunk);
        });
        listener.start();
    }
    ~StartRig()
    {
        state->handleCancel();
        recorder.teardownEngine();
        listener.stop();
    }

    // Seconds from the fn tap to the first chunk; negative when it never came.
    double tapToFirstChunk()
    {
        firstChunkNs = 0;
        const auto tapped = Clocked::now();
        keys.send({ KeyEvent::KeyDown, KeyListener::mappedFnKeyCode, 0 });
        keys.send({ KeyEvent::KeyUp, KeyListener::mappedFnKeyCode, 0 });
        if (!spinUntil([this] { return firstChunkNs.load() != 0; }))
            return -1;
        const double seconds
            = double(firstChunkNs.load()
                  - std::chrono::duration_cast<std::chrono::nanoseconds>(tapped.time_since_epoch()).count())
            / 1e9;
        state->handleCancel();
        QThread::msleep(600); // clear of the 0.5 s rule and of the engine's teardown
        QCoreApplication::processEvents();
        return seconds;
    }
};

// The bare platform start on the same input: a QAudioSource in the device's own format with a
// 1024-frame buffer, from start() to the first bytes.
double bareSourceStart(const QAudioDevice &device)
{
    const QAudioFormat format = device.preferredFormat();
    QAudioSource source(device, format);
    source.setBufferSize(format.bytesForFrames(1024));
    const auto started = Clocked::now();
    QIODevice *io = source.start();
    bool got = false;
    QObject::connect(io, &QIODevice::readyRead, io, [&] {
        if (io->read(format.bytesForFrames(1024)).size() > 0)
            got = true;
    });
    const bool ok = spinUntil([&] { return got; });
    if (!ok)
        std::fprintf(stderr, "bare start on %s: state %d error %d bytes %lld\n",
            qPrintable(device.description()), int(source.state()), int(source.error()),
            qint64(source.bytesAvailable()));
    const double seconds = std::chrono::duration<double>(Clocked::now() - started).count();
    source.stop();
    return ok ? seconds : -1;
}

double g_bareMedian = 0;

void bareStart(benchmark::State &state)
{
    PulseAudioInput input;
    const QAudioDevice device = PulseAudioInput::deviceForId(input.defaultInputDeviceId());
    if (device.isNull()) {
        state.SkipWithError("no sound server input");
        return;
    }
    std::vector<double> runs;
    for (auto _ : state) {
        const double seconds = bareSourceStart(device);
        if (seconds < 0) {
            state.SkipWithError("the input gave no audio");
            return;
        }
        runs.push_back(seconds);
        state.SetIterationTime(seconds);
    }
    std::sort(runs.begin(), runs.end());
    g_bareMedian = runs[runs.size() / 2];
}

void report(benchmark::State &state, std::vector<double> runs, const char *what)
{
    std::sort(runs.begin(), runs.end());
    const double median = runs[runs.size() / 2];
    state.counters["first_chunk_ms"] = median * 1e3;
    if (g_bareMedian > 0) {
        state.counters["bare_start_ms"] = g_bareMedian * 1e3;
        state.counters["tap_to_chunk_ratio"] = median / g_bareMedian;
        std::printf("%s: median %.1f ms (%.1f-%.1f), bare QAudioSource %.1f ms, tap_to_chunk_ratio %.2f "
                    "(goal <= 1.5)\n",
            what, median * 1e3, runs.front() * 1e3, runs.back() * 1e3, g_bareMedian * 1e3,
            median / g_bareMedian);
    }
}

void tapToFirstChunkCold(benchmark::State &state)
{
    PulseAudioInput input;
    if (input.defaultInputDeviceId().isEmpty()) {
        state.SkipWithError("no sound server input");
        return;
    }
    StartRig rig(input);
    std::vector<double> runs;
    for (auto _ : state) {
        const double seconds = rig.tapToFirstChunk();
        if (seconds < 0) {
            state.SkipWithError("no first chunk");
            return;
        }
        runs.push_back(seconds);
        state.SetIterationTime(seconds);
    }
    report(state, runs, "fn tap to first chunk, cold engine");
}

// A warm Bluetooth engine is already capturing: the device delivers its 1024-frame blocks at
// 48 kHz (every 21.3 ms) whether or not a recording keeps them.
void tapToFirstChunkWarm(benchmark::State &state)
{
    FakeAudioInput input;
    input.setDefaultInput("bench_headset", true);
    input.setFormat({ 48000, 1 });
    StartRig rig(input);
    rig.recorder.warmUp();
    if (!spinUntil([&] { return rig.recorder.isWarm(); })) {
        state.SkipWithError("the warm engine did not start");
        return;
    }
    std::atomic_bool stop { false };
    std::unique_ptr<QThread> device(QThread::create([&] {
        const std::vector<float> block(1024, 0.1f);
        while (!stop) {
            if (auto engine = input.lastEngine())
                engine->feed(block);
            QThread::usleep(21333);
        }
    }));
    device->start();
    std::vector<double> runs;
    for (auto _ : state) {
        const double seconds = rig.tapToFirstChunk();
        if (seconds < 0) {
            state.SkipWithError("no first chunk");
            break;
        }
        runs.push_back(seconds);
        state.SetIterationTime(seconds);
    }
    stop = true;
    device->wait();
    if (!runs.empty())
        report(state, runs, "fn tap to first chunk, warm engine");
}

// Confirm to the paste keystroke into the target, against loopback services.
void confirmToText(benchmark::State &state)
{
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    Settings settings;
    LoopbackHttpServer models;
    models.listen();
    models.setReply(QStringLiteral("/compatible-mode/v1/chat/completions"),
        ChatCompletionsStream::reply({ QStringLiteral("Polished "), QStringLiteral("text.") }));
    FakeRealtimeSpeechServer speech;
    speech.setStreamingScript({ QStringLiteral("hello world") });
    settings.store.setProvider(Provider::bailian);
    settings.store.setBailianApiKey(QStringLiteral("sk-bench"));
    settings.store.setBailianBaseUrl(models.baseUrl().toString() + QStringLiteral("/compatible-mode/v1"));

    FakeAudioInput input;
    input.setDefaultInput("bench_mic");
    input.setFormat({ 16000, 1 });
    AudioRecorder recorder(input, Clock::system(), settings.store);
    FakeKeyEventSource keys;
    KeyListener listener(keys);
    AliyunSTTProvider stt(
        settings.store, [] { return QString(); }, Clock::system(),
        RealtimeProtocol::Endpoints { speech.endpoint(), speech.endpoint() });
    SilentCues cues;
    FakeWindowSystem windows;
    windows.front = AppHandle { 4242, QStringLiteral("editor"), QStringLiteral("Editor") };
    FakeClipboard clipboard;
    FakeInputInjector injector;
    FakePromptPanelFactory panels;
    Notifier notifier;
    PasteTargetPrompt prompt(panels, clipboard, windows, notifier);
    ClipboardQueue clipboardTurns;
    OutputManager output(windows, clipboard, injector, prompt, Clock::system(), clipboardTurns);
    std::optional<Clocked::time_point> pastedAt;
    injector.onPaste = [&] { pastedAt = Clocked::now(); };

    SettingsStore *store = &settings.store;
    AppState::Components components;
    components.keyListener = &listener;
    components.audioRecorder = &recorder;
    components.aliyunSTT = &stt;
    components.soundPlayer = &cues;
    components.settings = store;
    components.modelClients = [store](Provider) -> std::unique_ptr<MultimodalLLMProvider> {
        return std::make_unique<BailianProvider>(*store);
    };
    components.output = &output;
    components.windows = &windows;
    AppState app(components);

    const std::vector<float> spoken(16000, 0.2f);
    const double fixedWaits = (AliyunSTTProvider::FinishDelayMs + OutputManager::activationWaitMs) / 1000.0;
    std::vector<double> runs;
    for (auto _ : state) {
        state.PauseTiming();
        app.handlePersistentRecordingStart(RecordingMode::transcribe);
        if (!spinUntil([&] {
                return app.status() == AppStatus::recording(RecordingMode::transcribe) && stt.isConnected();
            })) {
            state.SkipWithError("the recording did not start");
            return;
        }
        input.lastEngine()->feed(spoken);
        spinUntil([] { return false; }, 50);
        pastedAt.reset();
        state.ResumeTiming();
        const auto confirmed = Clocked::now();
        app.handlePersistentRecordingConfirm();
        if (!spinUntil([&] { return pastedAt.has_value(); })) {
            state.SkipWithError("nothing was pasted");
            return;
        }
        const double seconds = std::chrono::duration<double>(*pastedAt - confirmed).count() - fixedWaits;
        runs.push_back(seconds);
        state.SetIterationTime(std::max(seconds, 0.0));
        state.PauseTiming();
        spinUntil([&] { return !app.isConfirmingPersistentRecording(); });
        QThread::msleep(600);
        state.ResumeTiming();
    }
    std::sort(runs.begin(), runs.end());
    state.counters["confirm_own_ms"] = runs[runs.size() / 2] * 1e3;
    std::printf("confirm to text in the target, less %.0f ms of fixed waits: median %.1f ms\n",
        fixedWaits * 1e3, runs[runs.size() / 2] * 1e3);
}
} // namespace

BENCHMARK(bareStart)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(tapToFirstChunkCold)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(tapToFirstChunkWarm)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(confirmToText)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    Log::setSink({});
    // The test microphone of run-test.sh --pulse gives audio only while its pipe is fed: keep
    // feeding it silence as a device would.
    std::unique_ptr<PipeMicrophone::Writer> microphone;
    if (!PipeMicrophone::fifoPath().isEmpty())
        microphone = std::make_unique<PipeMicrophone::Writer>(
            PipeMicrophone::fifoPath(), QByteArray(16000 * 2 * 600, 0), true);
    QThread::msleep(200);
    if (microphone && microphone->failed())
        std::fprintf(stderr, "the test microphone's pipe cannot be fed\n");
    if (!BenchHeadline::run(argc, argv, { { "tap_to_chunk_ratio", 1.5 } }))
        return 1;
    benchmark::Shutdown();
    return 0;
}
