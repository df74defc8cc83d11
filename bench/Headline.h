#pragma once

// The console's line of a benchmark lists its counters by name. A benchmark whose goal is one
// of them prints that one first, on a line of its own with its goal, so the figure that decides
// is the one read first:
//
//   roundTrip  roundtrip_direct_ratio = 2.13  (goal <= 1.5: missed)
//   roundTrip  2000 ... answer_leg_us=... direct_us=... ...
//
// With --benchmark_format given, the chosen format prints as it always does.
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
    double atMost;       // the figure meets its goal when it is at most this
};

class Reporter : public benchmark::ConsoleReporter
{
public:
    explicit Reporter(std::vector<Goal> goals)
        // As the library's own console reporter by default: colours on a terminal only, counters
        // on each line.
        : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Color : OO_None)
        , m_goals(std::move(goals))
    {
    }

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

// Runs the benchmarks named on the command line, with the goals' counters first on the console.
inline void run(int argc, char **argv, std::vector<Goal> goals)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--benchmark_format", 18) == 0) {
            benchmark::RunSpecifiedBenchmarks();
            return;
        }
    }
    Reporter reporter(std::move(goals));
    benchmark::RunSpecifiedBenchmarks(&reporter);
}

} // namespace BenchHeadline
