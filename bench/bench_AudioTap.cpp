// The audio-thread cost of one 1024-frame capture block in the recorder: conversion to 16 kHz
// mono, level, 16-bit chunk and the hand-off to the chunk callback.
#include "Core/AudioRecorder.h"
#include "Core/SettingsStore.h"
#include "Platform/Fake/FakeAudioInput.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Utils/Log.h"

#include <QCoreApplication>

#include <QCoroTask>

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

namespace {
// Each iteration feeds one block to a recorder that is already recording, so setup and the first
// start stay outside the timed loop.
void tapBlock(benchmark::State &state)
{
    const double rate = double(state.range(0));
    const int channels = int(state.range(1));
    Log::setSink({});
    MemoryUserDefaults defaults;
    MemorySecretStore secrets;
    SettingsStore settings(
        defaults, secrets, { QStringLiteral("https://backend.invalid"), { QStringLiteral("en") }, {} });
    FakeAudioInput input;
    // A Bluetooth input stays warm between recordings, so restarting one costs nothing.
    input.setDefaultInput("bench_headset", true);
    input.setFormat({ rate, channels });
    AudioRecorder recorder(input, Clock::system(), settings);
    qint64 handedOff = 0;
    recorder.setOnAudioChunk([&](const QByteArray &chunk) { handedOff += chunk.size(); });
    QCoro::waitFor(recorder.startRecording());
    // Fetched once and fed across every restart below, so the figures rely on a stop and start
    // keeping this same engine.
    auto engine = input.lastEngine();

    std::vector<float> block(size_t(AudioRecorder::bufferSize) * size_t(channels));
    // The integer division turns a sample index into a frame index, so the channels of a frame
    // carry the same value: in stereo, samples 6 and 7 both belong to frame 3.
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = 0.3f * float(std::sin(2 * std::numbers::pi * 440.0 * double(i / size_t(channels)) / rate));

    int sinceRestart = 0;
    for (auto _ : state) {
        engine->feed(block);
        // Caps one recording at 2000 blocks, about 43 seconds of audio at 48 kHz (2000 * 1024 /
        // 48000), with the restart kept out of the timing.
        if (++sinceRestart == 2000) {
            state.PauseTiming();
            recorder.stopRecording();
            QCoreApplication::processEvents();
            QCoro::waitFor(recorder.startRecording());
            sinceRestart = 0;
            state.ResumeTiming();
        }
    }
    recorder.cancel();
    recorder.teardownEngine();
    benchmark::DoNotOptimize(handedOff);
    // One item is one block; real time at 48 kHz needs about 47 a second.
    state.SetItemsProcessed(state.iterations());
}
} // namespace

// Sample rate, then channel count; the last pair already has the output's rate and channel count.
BENCHMARK(tapBlock)->Args({ 48000, 1 })->Args({ 48000, 2 })->Args({ 44100, 2 })->Args({ 16000, 1 });

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
