#include "Core/KeyListener.h"
#include "Platform/Fake/FakeKeyEventSource.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

// Every key press of the desktop goes through the routing: it must stay a few flag checks.
static void BM_RouteOrdinaryKey(benchmark::State &state)
{
    FakeKeyEventSource source;
    KeyListener listener(source);
    listener.start();
    for (auto _ : state)
        benchmark::DoNotOptimize(source.send({KeyEvent::KeyDown, 0, 0}));
}
BENCHMARK(BM_RouteOrdinaryKey);

static void BM_RouteFnTap(benchmark::State &state)
{
    FakeKeyEventSource source;
    KeyListener listener(source);
    listener.start();
    for (auto _ : state) {
        source.send({KeyEvent::KeyDown, 80, 0});
        source.send({KeyEvent::KeyUp, 80, 0});
        listener.resetRecordingInteractionState();
        QCoreApplication::removePostedEvents(&listener);
    }
}
BENCHMARK(BM_RouteFnTap);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
