// Benchmarks beside their yardsticks. A benchmark named "Zeffra/<what>" is
// compared with "Yardstick/<what>" from the same run: after the usual table,
// main() prints one line per pair with both figures and their ratio.
//
// Figures are bytes per second when the benchmark sets them (higher is
// better, ratio = ours / yardstick), otherwise the real time per iteration
// (lower is better, ratio = yardstick / ours), so a ratio above 1 always
// means Zeffra is faster. With repetitions the medians are compared.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace zeffra::bench {

class PairingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "median") continue;
      const std::string name = run.run_name.function_name;
      Figure figure;
      const auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) {
        figure.value = rate->second.value;
        figure.isRate = true;
      } else {
        figure.value = run.GetAdjustedRealTime();
        figure.unit = benchmark::GetTimeUnitString(run.time_unit);
      }
      // A median replaces the single runs of its benchmark.
      if (aggregate || figures_.find(name) == figures_.end() || !figures_[name].fromMedian) {
        figure.fromMedian = aggregate;
        figures_[name] = figure;
      }
    }
  }

  // The pairs, then any "Zeffra/" figure without a yardstick (it has a
  // target of its own instead).
  void printComparison(const std::map<std::string, std::string>& targets = {}) const {
    std::printf("\n%-44s %14s %14s %8s  %s\n", "Zeffra beside its yardstick", "Zeffra", "yardstick", "ratio",
                "target");
    for (const auto& [name, ours] : figures_) {
      if (name.rfind("Zeffra/", 0) != 0) continue;
      const std::string what = name.substr(7);
      const auto target = targets.find(what);
      const std::string targetText = target == targets.end() ? "" : target->second;
      const auto other = figures_.find("Yardstick/" + what);
      if (other == figures_.end()) {
        std::printf("%-44s %14s %14s %8s  %s\n", what.c_str(), ours.text().c_str(), "-", "-", targetText.c_str());
        continue;
      }
      const double ratio = ours.isRate ? ours.value / other->second.value : other->second.value / ours.value;
      std::printf("%-44s %14s %14s %7.2fx  %s\n", what.c_str(), ours.text().c_str(), other->second.text().c_str(),
                  ratio, targetText.c_str());
    }
    std::fflush(stdout);
  }

 private:
  struct Figure {
    double value = 0;
    bool isRate = false;
    bool fromMedian = false;
    std::string unit;
    std::string text() const {
      char buffer[64];
      if (isRate) {
        std::snprintf(buffer, sizeof buffer, "%.1f MiB/s", value / (1024.0 * 1024.0));
      } else {
        std::snprintf(buffer, sizeof buffer, "%.3g %s", value, unit.c_str());
      }
      return buffer;
    }
  };
  std::map<std::string, Figure> figures_;
};

}  // namespace zeffra::bench
