// Captures per second of the X11 capturer at 1920 × 1080, on an Xvfb the benchmark starts.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "platform/linux/screen_capturer_x11.h"
#include "support/require.h"
#include "support/xvfb.h"

namespace {

const std::string& server_display() {
  static std::unique_ptr<jx::testing::Xvfb> server =
      jx::testing::require(jx::testing::Xvfb::start(1920, 1080), "Xvfb");
  return server->display();
}

void capture_loop(benchmark::State& state, bool shm, bool pointer) {
  auto capturer = jx::create_x11_capturer({server_display(), shm, nullptr});
  if (!capturer.ok()) {
    state.SkipWithError(capturer.error().text.c_str());
    return;
  }
  if (!pointer) (*capturer)->disable_cursor_drawing();
  for (auto _ : state) {
    auto frame = (*capturer)->capture();
    if (!frame.ok()) {
      state.SkipWithError(frame.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(frame->rgba.data());
  }
  state.counters["captures_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                             benchmark::Counter::kIsRate);
}

void BM_CaptureShm1080p(benchmark::State& state) { capture_loop(state, true, false); }
void BM_CaptureShm1080pWithPointer(benchmark::State& state) { capture_loop(state, true, true); }
void BM_CapturePlain1080p(benchmark::State& state) { capture_loop(state, false, false); }

BENCHMARK(BM_CaptureShm1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureShm1080pWithPointer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CapturePlain1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
