#include "App/Dictation/AppState.h"
#include "App/Windows/FloatingWindowCoordinator.h"
#include "Overlay/AnswerMarkdown.h"
#include "Overlay/MarkdownBlockModel.h"
#include "Platform/AppPaths.h"
#include "Platform/Linux/X11SceneGraph.h"
#include "Utils/Notifier.h"
#include "Utils/ResourceLocator.h"

#include "Headline.h"
#include "PillShowBench.h"

#include <QGuiApplication>
#include <QList>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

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
    std::unique_ptr<FloatingWindow> create(FloatingWindowKind) override
    {
        return std::make_unique<NullWindow>();
    }
    QList<ScreenArea> screens() const override
    {
        return { ScreenArea { QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1050) } };
    }
    int primaryScreen() const override { return 0; }
    QPoint cursorPosition() const override { return { 960, 540 }; }
};

// The answer's shape: the usual mix of paragraphs with inline code and emphasis, lists and code
// blocks, or one paragraph with no blank line in it at all.
enum Shape { mixed, oneParagraph };
constexpr const char *shapeNames[] = { "mixed", "one paragraph" };

QString answerOfSize(qsizetype bytes, int shape = mixed)
{
    const QString unit = shape == oneParagraph
        ? QStringLiteral(
            "Here is **how** it works: call `open()` first, then *read* the [file](https://example.com). ")
        : QStringLiteral("Here is **how** it works: call `open()` first, then *read* the file.\n\n"
                         "- step one with [a link](https://example.com/docs)\n- step two\n- [x] done\n\n"
                         "```cpp\nint main() {\n    return run();\n}\n```\n\n"
                         "| name | value |\n|---|---|\n| a | 1 |\n\n");
    QString text;
    while (text.size() < bytes)
        text += unit;
    text.truncate(bytes);
    return text;
}
constexpr qsizetype answerStep = 50;

constexpr int warmUpSteps = 20;

// Appends 50-character deltas of `full` from `from` on: a few untimed ones first (the heap
// settles after the priming parse of the whole text), then `steps` timed ones; the seconds
// those took.
double appendSteps(MarkdownBlockModel &model, const QString &full, qsizetype from, int steps)
{
    QList<QString> chunks;
    for (int i = 0; i < warmUpSteps + steps; ++i)
        chunks.append(full.mid(from + i * answerStep, answerStep));
    for (int i = 0; i < warmUpSteps; ++i)
        model.append(chunks.at(i));
    const auto start = std::chrono::steady_clock::now();
    for (qsizetype i = warmUpSteps; i < chunks.size(); ++i)
        model.append(chunks.at(i));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count();
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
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

// One 50-byte step of a streaming answer at the given size, as the answer window takes it: the
// delta appended to the block model. Only the steps are timed (manual time), not the priming
// of the model with the text before them.
static void BM_AnswerGrowthStep(benchmark::State &state)
{
    const qsizetype size = state.range(0);
    constexpr int steps = 100;
    const QString full = answerOfSize(size + (warmUpSteps + steps) * answerStep, int(state.range(1)));
    const QString before = full.left(size);
    for (auto _ : state) {
        MarkdownBlockModel model;
        model.setText(before);
        const double seconds = appendSteps(model, full, size, steps);
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_AnswerGrowthStep)
    ->ArgsProduct({ { 1024, 100 * 1024, 1024 * 1024 }, { mixed, oneParagraph } })
    ->ArgNames({ "bytes", "shape" })
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);

// The goal: a step at 1 MB costs at most twice a step at 1 KB, for each shape of answer. Each side
// is the median of rounds of 100 steps.
static void BM_AnswerStepRatio(benchmark::State &state)
{
    constexpr int steps = 100;
    constexpr int rounds = 7;
    const qsizetype small = 1024;
    const qsizetype large = 1024 * 1024;
    const int shape = int(state.range(0));
    const QString smallText = answerOfSize(small + (warmUpSteps + steps) * answerStep, shape);
    const QString largeText = answerOfSize(large + (warmUpSteps + steps) * answerStep, shape);
    double ratio = 0;
    double smallStep = 0;
    double largeStep = 0;
    for (auto _ : state) {
        QList<double> smallRounds;
        QList<double> largeRounds;
        MarkdownBlockModel largeModel;
        for (int round = 0; round < rounds; ++round) {
            MarkdownBlockModel smallModel;
            smallModel.setText(smallText.left(small));
            smallRounds.append(appendSteps(smallModel, smallText, small, steps) / steps);
            largeModel.setText(largeText.left(large)); // back to 1 MB: a full parse, not timed
            largeRounds.append(appendSteps(largeModel, largeText, large, steps) / steps);
        }
        smallStep = median(smallRounds);
        largeStep = median(largeRounds);
        ratio = largeStep / smallStep;
    }
    state.counters["answer_step_ratio"] = ratio;
    state.counters["step_1KB_us"] = smallStep * 1e6;
    state.counters["step_1MB_us"] = largeStep * 1e6;
    std::printf("answer_step_ratio (%s): %.2f (%.1f us at 1 KB, %.1f us at 1 MB; goal <= 2)\n",
        shapeNames[shape], ratio, smallStep * 1e6, largeStep * 1e6);
}
BENCHMARK(BM_AnswerStepRatio)
    ->Arg(mixed)
    ->Arg(oneParagraph)
    ->ArgName("shape")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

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
    // The pill's showing needs an X server; the rest runs anywhere.
    const bool onX = !qEnvironmentVariableIsEmpty("DISPLAY");
    if (!onX)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // The renderer the program picks on this X server (see X11SceneGraph.h).
    if (onX) {
        X11Connection x11;
        chooseSceneGraph(x11);
    }
    // As the program's start-up does: the checkout's resources in a run from the build tree.
    ResourceLocator::setDefaultRoots(AppPaths::resourceRoots());
    if (!BenchHeadline::run(argc, argv, { { "pill_show_ratio", 1.5 }, { "early_tap_ratio", 1.5 } }))
        return 1;
    benchmark::Shutdown();
    return 0;
}
