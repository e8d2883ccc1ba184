// Captures per second of the X11 capturer at 1920 × 1080, on an Xvfb the benchmark starts: of
// the whole screen, and of a screen where only a 96 × 96 box moved since the picture whose
// pixels were handed back (as the capture loop hands them back, two pictures later). The
// Refresh cases bring the last picture up to date in place as the host does for H.264, the
// rewritten rows compared as its encoder compares them, after a 96 × 96 box moved or after the
// whole screen changed. The HostFrame cases add the H.264 frame encoder after the refresh, as the
// host's capture loop runs them for each change it sends (capture, conversion and encoding): a
// 96 × 96 box moving on a still screen against the whole screen changing.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "media/diff.h"
#include "media/frame_encoder.h"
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

// Another client's drawing between two pictures: the first call paints the screen dark grey,
// each further one changes a 96 × 96 box (a box moving) or the whole screen (two colours in turn).
class Painter {
 public:
  explicit Painter(jx::x11::DisplayPtr display) : display_(std::move(display)) {
    Display* d = display_.get();
    gc_ = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    fill(0, 0, 1920, 1080, 0x202020);
    XSync(d, False);
  }
  ~Painter() { XFreeGC(display_.get(), gc_); }

  void next(bool whole_screen) {
    if (whole_screen) {
      fill(0, 0, 1920, 1080, step_ % 2 == 0 ? 0x3070B0 : 0xD05020);
    } else {
      fill(x_, y_, 96, 96, 0x202020);  // the box leaves its place
      x_ = (step_ * 16) % (1920 - 96);
      y_ = 400 + (step_ % 2) * 8;
      fill(x_, y_, 96, 96, 0xE04020);
    }
    XSync(display_.get(), False);
    ++step_;
  }

 private:
  void fill(int x, int y, int width, int height, unsigned long rgb) {
    XSetForeground(display_.get(), gc_, rgb);
    XFillRectangle(display_.get(), DefaultRootWindow(display_.get()), gc_, x, y, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
  }

  jx::x11::DisplayPtr display_;
  GC gc_;
  int step_ = 0, x_ = 0, y_ = 400;
};

// A capturer without the pointer, a painter on the same screen and a first picture of it; none
// (the benchmark skipped with the reason) when any of them cannot be had.
struct PaintedScreen {
  std::unique_ptr<jx::ScreenCapturer> capturer;
  std::unique_ptr<Painter> painter;
  jx::CapturedFrame first;
};

std::optional<PaintedScreen> painted_screen(benchmark::State& state) {
  auto capturer = jx::create_x11_capturer({server_display(), true, nullptr});
  auto painter_display = jx::x11::open_display(server_display());
  if (!capturer.ok() || !painter_display.ok()) {
    state.SkipWithError("no display");
    return std::nullopt;
  }
  PaintedScreen screen;
  screen.capturer = std::move(capturer).value();
  screen.capturer->disable_cursor_drawing();
  screen.painter = std::make_unique<Painter>(std::move(painter_display).value());
  auto first = screen.capturer->capture();
  if (!first.ok()) {
    state.SkipWithError(first.error().text.c_str());
    return std::nullopt;
  }
  screen.first = std::move(*first);
  return screen;
}

// Pictures of a screen that changes before each: captured anew into the pixels handed back two
// pictures later, as the capture loop hands them back, or brought up to date in place.
void changing_loop(benchmark::State& state, bool whole_screen, bool in_place) {
  std::optional<PaintedScreen> screen = painted_screen(state);
  if (!screen) return;
  jx::ScreenCapturer& c = *screen->capturer;
  Painter& painter = *screen->painter;
  jx::CapturedFrame picture = std::move(screen->first);
  std::vector<jx::Bytes> lent;  // the last two pictures' pixels
  for (auto _ : state) {
    state.PauseTiming();
    painter.next(whole_screen);
    jx::BandDiff changes(picture.width, picture.height);
    if (!in_place) {
      lent.push_back(std::move(picture.rgba));
      if (lent.size() > 2) {
        c.reuse_pixels(std::move(lent.front()));
        lent.erase(lent.begin());
      }
    }
    state.ResumeTiming();
    if (in_place) {
      auto done = c.refresh(picture, [&](jx::ByteView before, jx::ByteView after, uint32_t top, uint32_t count) {
        changes.compare(before, after, top, count);
      });
      if (!done.ok() || !*done) {
        state.SkipWithError("no refresh");
        return;
      }
      benchmark::DoNotOptimize(changes.tiles_16());
    } else {
      auto captured = c.capture();
      if (!captured.ok()) {
        state.SkipWithError(captured.error().text.c_str());
        return;
      }
      picture = std::move(*captured);
    }
  }
}

// One frame of the host per change: the last picture sent brought up to date in place and
// encoded as H.264 in the session's default preset.
void host_frame_loop(benchmark::State& state, bool whole_screen) {
  std::optional<PaintedScreen> screen = painted_screen(state);
  if (!screen) return;
  jx::ScreenCapturer& c = *screen->capturer;
  Painter& painter = *screen->painter;
  jx::FrameEncoder encoder(jx::kCodecH264);
  (void)jx::encode_video_frame(encoder, std::move(screen->first), true);
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    painter.next(whole_screen);
    state.ResumeTiming();
    if (!jx::encodes_in_place(encoder)) {
      state.SkipWithError("no picture to refresh");
      return;
    }
    jx::CapturedFrame& picture = *encoder.previous;
    jx::BandDiff changes(picture.width, picture.height, jx::compares_tiles(encoder));
    auto done = c.refresh(
        picture,
        [&](jx::ByteView before, jx::ByteView after, uint32_t top, uint32_t count) {
          changes.compare(before, after, top, count);
        },
        !jx::compares_tiles(encoder));
    if (!done.ok() || !*done) {
      state.SkipWithError("no refresh");
      return;
    }
    for (const jx::VideoFrame& frame : jx::encode_updated_previous(encoder, changes, false)) bytes += frame.data.size();
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_CaptureShm1080p(benchmark::State& state) { capture_loop(state, true, false); }
void BM_CaptureShm1080pMovingBox(benchmark::State& state) { changing_loop(state, false, false); }
void BM_CaptureShm1080pWholeScreenChange(benchmark::State& state) { changing_loop(state, true, false); }
void BM_CaptureShm1080pWithPointer(benchmark::State& state) { capture_loop(state, true, true); }
void BM_CapturePlain1080p(benchmark::State& state) { capture_loop(state, false, false); }
void BM_RefreshShm1080pMovingBox(benchmark::State& state) { changing_loop(state, false, true); }
void BM_RefreshShm1080pWholeScreenChange(benchmark::State& state) { changing_loop(state, true, true); }
void BM_HostFrame1080pMovingBox(benchmark::State& state) { host_frame_loop(state, false); }
void BM_HostFrame1080pWholeScreenChange(benchmark::State& state) { host_frame_loop(state, true); }

BENCHMARK(BM_CaptureShm1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureShm1080pMovingBox)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureShm1080pWholeScreenChange)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureShm1080pWithPointer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CapturePlain1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RefreshShm1080pMovingBox)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RefreshShm1080pWholeScreenChange)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostFrame1080pMovingBox)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostFrame1080pWholeScreenChange)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
