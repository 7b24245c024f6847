#pragma once
// A console reporter that keeps each benchmark's fastest repetition, for the
// ratios a micro-benchmark prints at its end: on a shared machine the minimum
// is the figure least disturbed by other load (run with
// --benchmark_repetitions=N). With only aggregates reported, the medians are
// used.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace qirv::bench {

class FastestRunReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                median_[r.run_name.str()] = r.GetAdjustedRealTime();
                continue;
            }
            if (r.run_type != Run::RT_Iteration) continue;
            const std::string name = r.run_name.str();
            const double t = r.GetAdjustedRealTime();
            auto it = ns_.find(name);
            if (it == ns_.end() || t < it->second) ns_[name] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Time of `ours` over time of `raw` (run names with their arguments), 0
    // when either is missing.
    double ratio(const std::string& ours, const std::string& raw) const {
        const auto& m = ns_.empty() ? median_ : ns_;
        auto o = m.find(ours);
        auto r = m.find(raw);
        return o == m.end() || r == m.end() || r->second == 0 ? 0.0 : o->second / r->second;
    }

private:
    std::map<std::string, double> ns_;
    std::map<std::string, double> median_;
};

}  // namespace qirv::bench
