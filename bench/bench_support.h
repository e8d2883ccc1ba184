#pragma once
// Shared by the throughput benchmarks: a reporter that prints "ours / reference" ratios after
// the usual table.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>


namespace jx::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }
  void print_ratio(const std::string& label, const std::string& ours, const std::string& reference) const {
    auto a = rates_.find(ours);
    auto b = rates_.find(reference);
    if (a == rates_.end() || b == rates_.end() || b->second <= 0) return;
    std::printf("%-44s %6.1f%%  (%.0f MiB/s vs %.0f MiB/s)\n", label.c_str(), 100.0 * a->second / b->second,
                a->second / (1 << 20), b->second / (1 << 20));
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace jx::bench
