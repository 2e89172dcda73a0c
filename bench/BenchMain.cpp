// Runs every registered benchmark, prints the usual table, then the figures: a benchmark names
// its figure with state.SetLabel("figure=NAME"). The unit is the last part of the name:
//   *_us / *_ms / *_ns  time per iteration
//   *_gbps              bytes processed per second, in gigabits
//   anything else       the user counter of the same name
// Besides, every user counter whose name contains a '.' is a figure of that name, so one
// benchmark can publish several figures measured side by side (its label figure, if it has one,
// is computed as above and wins over a counter of the same name).
// With repetitions, only the medians count.
// Figures are merged into bench-results.json at the repository root, or the file that
// KALVORA_BENCH_RESULTS names (other benchmark programs add theirs to the same file).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/ProcessSetup.hpp"

namespace {

class FigureReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            collect(run);
        ConsoleReporter::ReportRuns(runs);
    }
    const std::map<std::string, double>& figures() const { return figures_; }

  private:
    static bool endsWith(const std::string& s, const std::string& suffix) {
        return s.size() >= suffix.size() &&
               s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

    void collect(const Run& run) {
        if (run.error_occurred)
            return;
        if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
            return;
        // A benchmark that measures several things side by side publishes each as a counter.
        for (const auto& [name, counter] : run.counters)
            if (name.find('.') != std::string::npos)
                figures_[name] = counter.value;
        if (run.report_label.rfind("figure=", 0) != 0)
            return;
        const std::string name = run.report_label.substr(7);
        const double seconds =
            run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        double value = 0;
        if (endsWith(name, "_us")) {
            value = seconds * 1e6;
        } else if (endsWith(name, "_ms")) {
            value = seconds * 1e3;
        } else if (endsWith(name, "_ns")) {
            value = seconds * 1e9;
        } else if (endsWith(name, "_gbps")) {
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end())
                return;
            value = it->second.value * 8 / 1e9;
        } else {
            auto it = run.counters.find(name);
            if (it == run.counters.end())
                return;
            value = it->second.value;
        }
        figures_[name] = value;
    }

    std::map<std::string, double> figures_;
};

}  // namespace

int main(int argc, char** argv) {
    // Benchmarks never read or write the user's real settings or logs.
    char root[] = "/tmp/kalvora-bench-XXXXXX";
    if (mkdtemp(root) == nullptr)
        return 2;
    setenv("XDG_CONFIG_HOME", (std::string(root) + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (std::string(root) + "/state").c_str(), 1);
    setenv("XDG_DATA_HOME", (std::string(root) + "/data").c_str(), 1);
    // The same allocator settings as the programs, so buffers behave as they do in production.
    kalvora::runtime::tuneAllocatorForMedia();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // KALVORA_BENCH_RESULTS names another file, so a smoke run leaves the real figures alone.
    const char* chosen = std::getenv("KALVORA_BENCH_RESULTS");
    const std::string path = chosen != nullptr && *chosen != '\0' ? chosen : KALVORA_BENCH_RESULTS;
    nlohmann::json results = nlohmann::json::object();
    if (std::ifstream in(path); in) {
        results = nlohmann::json::parse(in, nullptr, false);
        if (!results.is_object())
            results = nlohmann::json::object();
    }
    std::printf("\n%-40s %14s\n", "figure", "value");
    for (const auto& [name, value] : reporter.figures()) {
        std::printf("%-40s %14.4f\n", name.c_str(), value);
        results[name] = value;
    }
    std::ofstream(path) << results.dump(2) << "\n";
    std::printf("figures written to %s\n", path.c_str());
    return 0;
}
