// The loopback session driver's figures at 1920x1080, one run of a few seconds per case.
// Counters: fps (distinct captures shown per second), p50_ms and p95_ms (capture to decoded
// picture), first_s_ms and last_s_ms (median delay in the first and the last second of the
// window: they stay close when the delay does not grow with time), kbps (bytes the viewer
// received), captures (pictures the host took). The full-screen cases ask for 60 frames per
// second; run them on two cores with `taskset -c 0,1`.
//
// The scenes: box, one 96x96 box moving on a still desktop (a small changing region); scroll,
// the whole screen scrolling by 4 pixels per capture; pattern, the platform's test pattern
// (whole screen changes, but the pattern itself is slow to draw at this size).

#include <benchmark/benchmark.h>

#include "session_driver.h"

namespace {

using jx::driver::Scene;

void run_case(benchmark::State& state, bool jpeg, Scene scene, uint8_t fps = 0) {
  jx::driver::DriverOptions options;
  options.seconds = 4;
  options.warmup_seconds = 1;
  options.jpeg = jpeg;
  options.scene = scene;
  options.width = 1920;
  options.height = 1080;
  options.fps = fps;
  options.seconds = fps != 0 ? 8 : 4;
  for (auto _ : state) {
    auto report = jx::driver::run_session_driver(options);
    if (!report) {
      state.SkipWithError(report.error().text.c_str());
      return;
    }
    const jx::driver::DriverReport& r = report.value();
    state.SetIterationTime(r.seconds);
    state.counters["fps"] = r.fps;
    state.counters["p50_ms"] = r.p50_ms;
    state.counters["p95_ms"] = r.p95_ms;
    state.counters["first_s_ms"] = r.first_second_p50_ms;
    state.counters["last_s_ms"] = r.last_second_p50_ms;
    state.counters["kbps"] = r.kbps;
    state.counters["captures"] = static_cast<double>(r.captures);
    state.counters["input_ok"] = r.input_arrived ? 1 : 0;
  }
}

void BM_SessionJpegSmallRegion(benchmark::State& state) { run_case(state, true, Scene::kBox); }
void BM_SessionH264SmallRegion(benchmark::State& state) { run_case(state, false, Scene::kBox); }
void BM_SessionJpegFullScreen(benchmark::State& state) { run_case(state, true, Scene::kScroll, 60); }
void BM_SessionH264FullScreen(benchmark::State& state) { run_case(state, false, Scene::kScroll, 60); }
void BM_SessionH264TestPattern(benchmark::State& state) { run_case(state, false, Scene::kPattern); }

BENCHMARK(BM_SessionJpegSmallRegion)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SessionH264SmallRegion)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SessionJpegFullScreen)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SessionH264FullScreen)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SessionH264TestPattern)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
