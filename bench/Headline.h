#pragma once

// The console's line of a benchmark lists its counters by name. A benchmark whose goal is one
// of them prints that one first, on a line of its own with its goal, so the figure that decides
// is the one read first:
//
//   roundTrip  roundtrip_direct_ratio = 2.13  (goal <= 1.5: missed)
//   roundTrip  2000 ... answer_leg_us=... floor_us=... ...
//
// With --benchmark_format given, the chosen format prints as it always does; so does a file in
// another format than the console's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace BenchHeadline {

struct Goal
{
    std::string counter; // the counter's full name
    double atMost; // the figure meets its goal when it is at most this
};

class Reporter : public benchmark::ConsoleReporter
{
public:
    // As the library's own console reporter by default: colours on a terminal only, counters
    // on each line.
    Reporter(std::vector<Goal> goals, bool colour)
        : ConsoleReporter(colour ? OO_Color : OO_None)
        , m_goals(std::move(goals))
    { }

protected:
    void PrintRunData(const Run &run) override
    {
        if (!run.error_occurred) {
            for (const Goal &goal : m_goals) {
                const auto found = run.counters.find(goal.counter);
                if (found == run.counters.end())
                    continue;
                const double value = found->second.value;
                char line[256];
                std::snprintf(line, sizeof line, "%-*s  %s = %.3g  (goal <= %g: %s)\n",
                    int(name_field_width_), run.benchmark_name().c_str(), goal.counter.c_str(), value,
                    goal.atMost, value <= goal.atMost ? "met" : "missed");
                GetOutputStream() << line;
            }
        }
        ConsoleReporter::PrintRunData(run);
    }

private:
    std::vector<Goal> m_goals;
};

// Takes the library's options from the command line and runs the benchmarks it names, with the
// goals' counters first on the console and in a file written in the console's format
// (--benchmark_out_format=console). False when the command line has options nobody knows.
inline bool run(int &argc, char **argv, const std::vector<Goal> &goals)
{
    // Read before the library takes its options out of the command line.
    bool ownFormat = false;
    bool consoleFile = false;
    for (int i = 1; i < argc; ++i) {
        ownFormat = ownFormat || std::strncmp(argv[i], "--benchmark_format", 18) == 0;
        consoleFile = consoleFile || std::strcmp(argv[i], "--benchmark_out_format=console") == 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return false;
    if (ownFormat) {
        benchmark::RunSpecifiedBenchmarks();
        return true;
    }
    Reporter display(goals, ::isatty(STDOUT_FILENO));
    Reporter file(goals, false);
    benchmark::RunSpecifiedBenchmarks(&display, consoleFile ? &file : nullptr);
    return true;
}

} // namespace BenchHeadline
