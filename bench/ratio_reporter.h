#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

// Console reporter that also remembers each benchmark's mean real time, so a run can print
// ratios of a measured operation to a reference measured in the same run.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred)
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
    }

    double time_of(const std::string &name) const
    {
        auto it = times_.find(name);
        return it == times_.end() ? 0.0 : it->second;
    }

    // Prints "label: measured / reference = ratio (goal)" for each pair.
    void print_ratios(
        const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> &rows,
        const char *goal) const
    {
        std::printf("\n%-44s %12s %12s %8s\n", "ratio", "measured", "reference", "x");
        for (const auto &[label, names] : rows) {
            const double m = time_of(names.first);
            const double ref = time_of(names.second);
            if (m <= 0 || ref <= 0)
                continue;
            std::printf("%-44s %12.2f %12.2f %8.3f\n", label.c_str(), m, ref, m / ref);
        }
        std::printf("goal: %s\n", goal);
    }

private:
    std::map<std::string, double> times_;
};
