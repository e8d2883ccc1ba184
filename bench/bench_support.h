#pragma once
// Shared by the throughput benchmarks: a reporter that prints "ours / reference" throughput
// ratios after the usual table. With repetitions it compares the medians (run them interleaved,
// see with_media_defaults, so that load from other work falls on both sides alike).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>


namespace jx::bench {

// A session process allocates and frees picture buffers of megabytes all the time, which makes
// glibc raise its trim threshold (the dynamic mmap threshold). The throughput benchmarks do the
// same once, so that the transport's fresh 64 KiB bodies come from a heap that stays mapped, as
// in a session, instead of being handed back to the kernel and faulted in again for every frame
// as in a bare process.
inline void act_like_a_session_process() {
  void* volatile picture = std::malloc(8 << 20);
  std::free(picture);
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      // Keyed by the function and its arguments: "BM_SealFramePayload/1024".
      std::string key = run.run_name.function_name;
      if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
      if (median || !rates_.count(key)) rates_[key] = it->second.value;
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
