#pragma once
// Shared by the media benchmarks (JPEG and video): every benchmark runs as repetitions
// interleaved in random order within one process, so that load from other work on the machine
// falls on ours and the reference alike; a summary then sets the median real times of ours and
// of the reference side by side.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace jx::bench {

class MedianRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_ms_[run.run_name.str()] = run.GetAdjustedRealTime() * to_ms(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // One summary line: the two medians and ours / reference (lower is better for ours).
  void print_ratio(const std::string& label, const std::string& ours, const std::string& reference) const {
    auto a = medians_ms_.find(ours);
    auto b = medians_ms_.find(reference);
    if (a == medians_ms_.end() || b == medians_ms_.end() || b->second <= 0) return;
    std::printf("  %-40s %9.3f ms vs %9.3f ms   ratio %.2f\n", label.c_str(), a->second, b->second,
                a->second / b->second);
  }

 private:
  static double to_ms(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond:
        return 1e-6;
      case benchmark::kMicrosecond:
        return 1e-3;
      case benchmark::kMillisecond:
        return 1;
      case benchmark::kSecond:
        return 1e3;
    }
    return 1;
  }

  std::map<std::string, double> medians_ms_;
};

// The command line with the media benchmarks' defaults added where it does not set them:
// `repetitions` repetitions, random interleaving, aggregates only (mean, median, deviation).
inline std::vector<char*> with_media_defaults(int argc, char** argv, const char* repetitions) {
  static std::vector<std::string> added;
  std::vector<char*> args(argv, argv + argc);
  auto given = [&](std::string_view flag) {
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]).starts_with(flag)) return true;
    }
    return false;
  };
  if (!given("--benchmark_repetitions")) added.push_back(std::string("--benchmark_repetitions=") + repetitions);
  if (!given("--benchmark_enable_random_interleaving"))
    added.emplace_back("--benchmark_enable_random_interleaving=true");
  if (!given("--benchmark_report_aggregates_only")) added.emplace_back("--benchmark_report_aggregates_only=true");
  for (std::string& a : added) args.push_back(a.data());
  return args;
}

// Registers the benchmarks, runs them with the media defaults and `repetitions`, then prints
// `heading` and what `summary` adds with the reporter. Returns the process's exit status.
template <typename Register, typename Summary>
int run_media_benchmarks(int argc, char** argv, const char* repetitions, Register register_all, const char* heading,
                         Summary summary) {
  std::vector<char*> args = with_media_defaults(argc, argv, repetitions);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  register_all();
  MedianRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%s, medians of interleaved repetitions (lower is better for ours):\n", heading);
  summary(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace jx::bench
