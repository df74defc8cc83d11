// Grapheme counting and cutting on a long transcript-like text: the work done on every
// streamed transcript update and every history preview.
//
// A cut must cost in proportion to what it keeps, not to the whole text. The floor of a cut of
// n graphemes is finding the grapheme boundaries of a text that holds just those n graphemes;
// "prefix_ratio" and "suffix_ratio" are the cut's time over that floor's, on a short and on a
// long text (the same ratio on both shows the cost does not grow with the text).
#include "Utils/TextUtils.h"

#include <QTextBoundaryFinder>

#include <benchmark/benchmark.h>

#include <chrono>

namespace {
QString longText(int paragraphs)
{
    const QString paragraph = QStringLiteral(
        "Dictation turns speech into text. 语音输入把说话变成文字。Caf\u00E9 na\u0131\u0308ve "
        "\U0001F44D\U0001F3FD \U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F1E8\U0001F1F3\n");
    QString text;
    text.reserve(paragraph.size() * paragraphs);
    for (int i = 0; i < paragraphs; ++i)
        text += paragraph;
    return text;
}

constexpr qsizetype CutLength = 200;

// The floor: the boundaries of a text that is just the kept graphemes.
qsizetype boundariesOf(const QString &kept)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, kept.constData(), kept.size());
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

void graphemeCount(benchmark::State &state)
{
    const QString text = longText(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Text::graphemeCount(text));
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size() * int64_t(sizeof(QChar)));
}
BENCHMARK(graphemeCount)->Arg(10)->Arg(1000);

void graphemePrefix(benchmark::State &state)
{
    const QString text = longText(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Text::graphemePrefix(text, CutLength));
}
BENCHMARK(graphemePrefix)->Arg(10)->Arg(1000);

void graphemeSuffix(benchmark::State &state)
{
    const QString text = longText(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Text::graphemeSuffix(text, CutLength));
}
BENCHMARK(graphemeSuffix)->Arg(10)->Arg(1000);

// Each cut next to its floor in the same iteration.
void cutRatios(benchmark::State &state)
{
    using Clock = std::chrono::steady_clock;
    const QString text = longText(int(state.range(0)));
    const QString keptPrefix = Text::graphemePrefix(text, CutLength);
    const QString keptSuffix = Text::graphemeSuffix(text, CutLength);
    Clock::duration prefix {}, prefixFloor {}, suffix {}, suffixFloor {};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(Text::graphemePrefix(text, CutLength));
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(boundariesOf(keptPrefix));
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(Text::graphemeSuffix(text, CutLength));
        const auto t3 = Clock::now();
        benchmark::DoNotOptimize(boundariesOf(keptSuffix));
        const auto t4 = Clock::now();
        prefix += t1 - t0;
        prefixFloor += t2 - t1;
        suffix += t3 - t2;
        suffixFloor += t4 - t3;
    }
    const double n = double(std::max<int64_t>(state.iterations(), 1));
    state.counters["prefix_floor_ns"] = std::chrono::duration<double, std::nano>(prefixFloor).count() / n;
    state.counters["suffix_floor_ns"] = std::chrono::duration<double, std::nano>(suffixFloor).count() / n;
    state.counters["prefix_ratio"]
        = double(prefix.count()) / double(std::max<Clock::rep>(prefixFloor.count(), 1));
    state.counters["suffix_ratio"]
        = double(suffix.count()) / double(std::max<Clock::rep>(suffixFloor.count(), 1));
    state.counters["text_chars"] = double(text.size());
}
BENCHMARK(cutRatios)->Arg(10)->Arg(1000);
} // namespace

BENCHMARK_MAIN();
