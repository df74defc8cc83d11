// Throughput of the streamed-line reader on a large streamed chat answer, next to a plain
// newline scan of the same bytes: "splitter_ratio" and "reader_ratio" are the splitter's and the
// whole reader's time over the scan's time. "json_ratio" is the reader's step from a split line
// to its event over a plain QJsonDocument parse of the same lines' payloads.
#include "Services/LLM/EventStreamReader.h"
#include "Services/LLM/LineSplitter.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

constexpr qsizetype ChunkSize = 4096;

// About 2 MB of data lines as a streaming service writes them, mixed line ends.
const QByteArray &body()
{
    static const QByteArray bytes = [] {
        QByteArray out;
        const char *ends[] = { "\n", "\r\n", "\r" };
        for (int i = 0; out.size() < 2'000'000; ++i) {
            out += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"token )"
                + QByteArray::number(i) + R"( "},"finish_reason":null}]})";
            out += ends[i % 3];
            out += ends[i % 3];
        }
        out += "data: [DONE]\n";
        return out;
    }();
    return bytes;
}

qsizetype scanNewlines()
{
    const QByteArray &bytes = body();
    qsizetype lines = 0;
    for (qsizetype at = 0; at < bytes.size(); at += ChunkSize) {
        const qsizetype size = std::min(ChunkSize, bytes.size() - at);
        const char *p = bytes.constData() + at;
        const char *end = p + size;
        while ((p = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p))))) {
            ++lines;
            ++p;
        }
    }
    return lines;
}

// The splitting as the reader does it.
qsizetype splitLines()
{
    const QByteArray &bytes = body();
    LineSplitter splitter;
    qsizetype count = 0;
    const auto onLine = [&count](QByteArrayView line) { count += line.size() + 1; };
    for (qsizetype at = 0; at < bytes.size(); at += ChunkSize)
        splitter.feedEach(QByteArrayView(bytes).sliced(at, std::min(ChunkSize, bytes.size() - at)), onLine);
    splitter.finishEach(onLine);
    return count;
}

// Every line of the body, and the JSON payload of every data line.
const QList<QByteArray> &allLines()
{
    static const QList<QByteArray> lines = [] {
        QList<QByteArray> out;
        LineSplitter splitter;
        splitter.feed(body(), out);
        splitter.finish(out);
        return out;
    }();
    return lines;
}

const QList<QByteArray> &payloads()
{
    static const QList<QByteArray> out = [] {
        QList<QByteArray> list;
        for (const QByteArray &line : allLines()) {
            if (line.startsWith("data: {"))
                list.append(line.mid(6));
        }
        return list;
    }();
    return out;
}

qsizetype parseEvents()
{
    qsizetype count = 0;
    const EventStreamDialect dialect = EventStreamDialect::alibabaCloud();
    for (const QByteArray &line : allLines())
        count += EventStreamReader::parseLine(line, dialect).object.size();
    return count;
}

qsizetype parsePayloads()
{
    qsizetype count = 0;
    for (const QByteArray &payload : payloads())
        count += QJsonDocument::fromJson(payload).object().size();
    return count;
}

qsizetype readEvents()
{
    const QByteArray &bytes = body();
    EventStreamReader reader(EventStreamDialect::alibabaCloud());
    qsizetype count = 0;
    for (qsizetype at = 0; at < bytes.size(); at += ChunkSize)
        count += reader.feed(QByteArrayView(bytes).sliced(at, std::min(ChunkSize, bytes.size() - at))).size();
    return count + reader.finish().size();
}

void BM_NewlineScan(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(scanNewlines());
    state.SetBytesProcessed(int64_t(state.iterations()) * body().size());
}

void BM_LineSplitter(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(splitLines());
    state.SetBytesProcessed(int64_t(state.iterations()) * body().size());
}

void BM_EventStreamReader(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(readEvents());
    state.SetBytesProcessed(int64_t(state.iterations()) * body().size());
}

// Both readers over the same bytes in each iteration; reports their time ratios to the scan.
void BM_RatioToNewlineScan(benchmark::State &state)
{
    using Clock = std::chrono::steady_clock;
    Clock::duration scan {}, split {}, events {};
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(scanNewlines());
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(splitLines());
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(readEvents());
        auto t3 = Clock::now();
        scan += t1 - t0;
        split += t2 - t1;
        events += t3 - t2;
    }
    const double base = double(std::max<Clock::rep>(scan.count(), 1));
    state.counters["splitter_ratio"] = double(split.count()) / base;
    state.counters["reader_ratio"] = double(events.count()) / base;
}

// The reader's step from line to event next to parsing the same payloads; the median of the
// per-iteration ratios, so that a burst of load on a shared machine does not decide it.
void BM_JsonStepRatio(benchmark::State &state)
{
    using Clock = std::chrono::steady_clock;
    std::vector<double> ratios;
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(parsePayloads());
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(parseEvents());
        auto t2 = Clock::now();
        ratios.push_back(double((t2 - t1).count()) / double(std::max<Clock::rep>((t1 - t0).count(), 1)));
    }
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    state.counters["json_ratio"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
}

} // namespace

BENCHMARK(BM_NewlineScan);
BENCHMARK(BM_LineSplitter);
BENCHMARK(BM_EventStreamReader);
BENCHMARK(BM_RatioToNewlineScan);
BENCHMARK(BM_JsonStepRatio);
BENCHMARK_MAIN();
