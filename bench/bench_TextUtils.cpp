// Grapheme counting and cutting on a long transcript-like text: the work done on every
// streamed transcript update and every history preview.
#include "Utils/TextUtils.h"

#include <benchmark/benchmark.h>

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

void graphemeCount(benchmark::State &state)
{
    const QString text = longText(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Text::graphemeCount(text));
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size() * int64_t(sizeof(QChar)));
}
BENCHMARK(graphemeCount)->Arg(10)->Arg(1000);

void graphemeSuffix(benchmark::State &state)
{
    const QString text = longText(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Text::graphemeSuffix(text, 200));
}
BENCHMARK(graphemeSuffix)->Arg(1000);
} // namespace

BENCHMARK_MAIN();
