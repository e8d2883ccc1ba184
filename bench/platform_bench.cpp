// Captures per second of the X11 capturer at 1920 × 1080, on an Xvfb the benchmark starts: of
// the whole screen, and of a screen where only a 96 × 96 box moved since the picture whose
// pixels were handed back (as the capture loop hands them back, two pictures later).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/linux/screen_capturer_x11.h"
#include "platform/linux/x11_display.h"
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

void moving_box_loop(benchmark::State& state, bool shm) {
  auto capturer = jx::create_x11_capturer({server_display(), shm, nullptr});
  auto painter = jx::x11::open_display(server_display());
  if (!capturer.ok() || !painter.ok()) {
    state.SkipWithError("no display");
    return;
  }
  (*capturer)->disable_cursor_drawing();
  Display* d = painter->get();
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XSetForeground(d, gc, 0x202020);
  XFillRectangle(d, DefaultRootWindow(d), gc, 0, 0, 1920, 1080);
  std::vector<jx::Bytes> lent;  // the last two pictures' pixels
  int step = 0, x = 0, y = 400;
  for (auto _ : state) {
    state.PauseTiming();
    XSetForeground(d, gc, 0x202020);  // the box leaves its place
    XFillRectangle(d, DefaultRootWindow(d), gc, x, y, 96, 96);
    x = (step * 16) % (1920 - 96);
    y = 400 + (step % 2) * 8;
    XSetForeground(d, gc, 0xE04020);
    XFillRectangle(d, DefaultRootWindow(d), gc, x, y, 96, 96);
    XSync(d, False);
    if (lent.size() == 2) {
      (*capturer)->reuse_pixels(std::move(lent.front()));
      lent.erase(lent.begin());
    }
    ++step;
    state.ResumeTiming();
    auto frame = (*capturer)->capture();
    if (!frame.ok()) {
      state.SkipWithError(frame.error().text.c_str());
      break;
    }
    lent.push_back(std::move(frame->rgba));
  }
  XFreeGC(d, gc);
}

void BM_CaptureShm1080p(benchmark::State& state) { capture_loop(state, true, false); }
void BM_CaptureShm1080pMovingBox(benchmark::State& state) { moving_box_loop(state, true); }
void BM_CaptureShm1080pWithPointer(benchmark::State& state) { capture_loop(state, true, true); }
void BM_CapturePlain1080p(benchmark::State& state) { capture_loop(state, false, false); }

BENCHMARK(BM_CaptureShm1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureShm1080pMovingBox)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureShm1080pWithPointer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CapturePlain1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
