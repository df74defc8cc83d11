// The cost of AliyunSTTProvider::sendChunk on the calling (audio) thread: it only hands the
// chunk to the recogniser's thread. The recogniser runs in a thread of its own with no session,
// so each chunk is handed over and then dropped there.
#include "Core/SettingsStore.h"
#include "Platform/Clock.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Services/STT/AliyunSTTProvider.h"

#include <QCoreApplication>
#include <QThread>

#include <benchmark/benchmark.h>

namespace {
// One 1024-frame buffer at 48 kHz after conversion to 16 kHz mono 16-bit: about 21 ms.
constexpr int ChunkBytes = 682;

void sendChunk(benchmark::State &state)
{
    MemoryUserDefaults defaults;
    MemorySecretStore secrets;
    SettingsStore settings(defaults, secrets, {});
    QThread thread;
    auto *recogniser = new AliyunSTTProvider(
        settings, [] { return QString(); }, Clock::system(), RealtimeProtocol::Endpoints::builtIn());
    recogniser->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, recogniser, &QObject::deleteLater);
    thread.start();

    const QByteArray chunk(ChunkBytes, '\x01');
    for (auto _ : state)
        recogniser->sendChunk(chunk);
    state.SetBytesProcessed(int64_t(state.iterations()) * ChunkBytes);

    thread.quit();
    thread.wait();
}
BENCHMARK(sendChunk);
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
