#include "App/AppState.h"
#include "App/FloatingWindowCoordinator.h"
#include "Overlay/AnswerMarkdown.h"
#include "Overlay/MarkdownBlockModel.h"
#include "Utils/Notifier.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <chrono>

namespace {
class NullWindow : public FloatingWindow
{
public:
    QSize size() const override { return m_size; }
    void resize(QSize size) override { m_size = size; }
    QPoint position() const override { return m_position; }
    void move(QPoint topLeft) override { m_position = topLeft; }
    void orderFront() override { m_visible = true; }
    void orderOut() override { m_visible = false; }
    bool isVisible() const override { return m_visible; }
    void setIgnoresMouse(bool ignores) override { m_ignores = ignores; }
    bool ignoresMouse() const override { return m_ignores; }

private:
    QSize m_size;
    QPoint m_position;
    bool m_visible = false;
    bool m_ignores = false;
};

class NullFactory : public FloatingWindowFactory
{
public:
    std::unique_ptr<FloatingWindow> create(FloatingWindowKind) override { return std::make_unique<NullWindow>(); }
    QList<ScreenArea> screens() const override { return {ScreenArea{QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1050)}}; }
    int primaryScreen() const override { return 0; }
    QPoint cursorPosition() const override { return {960, 540}; }
};

// An answer of the usual mix: paragraphs with inline code and emphasis, lists, code blocks.
QString answerOfSize(qsizetype bytes)
{
    const QString unit = QStringLiteral(
        "Here is **how** it works: call `open()` first, then *read* the file.\n\n"
        "- step one with [a link](https://example.com/docs)\n- step two\n- [x] done\n\n"
        "```cpp\nint main() {\n    return run();\n}\n```\n\n"
        "| name | value |\n|---|---|\n| a | 1 |\n\n");
    QString text;
    while (text.size() < bytes)
        text += unit;
    text.truncate(bytes);
    return text;
}
} // namespace

// One pass of the 50 ms loop when nothing changed: read the flags, touch nothing.
static void BM_CoordinatorIdleTick(benchmark::State &state)
{
    AppState appState;
    NullFactory factory;
    Notifier notifier;
    FloatingWindowCoordinator coordinator(appState, factory, notifier);
    appState.setShowOverlay(true);
    appState.setStatus(AppStatus::recording(RecordingMode::transcribe));
    coordinator.tick();
    for (auto _ : state)
        coordinator.tick();
}
BENCHMARK(BM_CoordinatorIdleTick);

// One 50-byte step of a streaming answer at the given size, as the answer view re-renders it.
// Only the step is timed (manual time), not the priming of the model with the text before it.
static void BM_AnswerGrowthStep(benchmark::State &state)
{
    const qsizetype size = state.range(0);
    const QString full = answerOfSize(size);
    const QString before = full.left(size - 50);
    MarkdownBlockModel model;
    for (auto _ : state) {
        model.setText(QString());
        model.setText(before);
        const auto start = std::chrono::steady_clock::now();
        model.setText(full);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(elapsed.count());
    }
}
BENCHMARK(BM_AnswerGrowthStep)
    ->Arg(1024)
    ->Arg(10 * 1024)
    ->Arg(20 * 1024)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// For comparison: parsing the whole answer again at every step.
static void BM_AnswerFullParse(benchmark::State &state)
{
    const QString full = answerOfSize(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(AnswerMarkdown::render(full));
}
BENCHMARK(BM_AnswerFullParse)->Arg(1024)->Arg(10 * 1024)->Arg(20 * 1024)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
