#include "side_by_side/scenes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <utility>

namespace jx::bench {

namespace {

constexpr double kBoxIntervalMs = 50;  // 20 frames per second
constexpr double kScrollIntervalMs = 1000.0 / 60;
constexpr double kZoomIntervalMs = 1000.0 / 60;
constexpr int kBoxStepPx = 16;
constexpr int kScrollStepPx = 8;
constexpr double kPollMs = 1;
// A frame still on its way when the scene ends gets this long to show.
constexpr double kGraceMs = 500;
// At most this many frames not yet seen are looked for at once (the newest ones).
constexpr uint32_t kOutstanding = 8;
// Relayed reads smaller than this are control traffic (pings, acknowledgements), not pictures.
constexpr size_t kPictureBytes = 200;

void sleep_ms(double ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

// CPU of the pair's host and viewer over the measured window.
class CpuWindow {
 public:
  explicit CpuWindow(const RunningPair& pair) : pair_(pair) {}
  void start() {
    host_ = cpu_times(pair_.host_pid);
    viewer_ = cpu_times(pair_.viewer_pid);
    started_ms_ = now_ms();
  }
  void stop(SceneFigures& figures) const {
    figures.seconds = (now_ms() - started_ms_) / 1000.0;
    figures.host_cpu = cpu_difference(host_, cpu_times(pair_.host_pid));
    figures.viewer_cpu = cpu_difference(viewer_, cpu_times(pair_.viewer_pid));
    figures.host_cores = figures.host_cpu.total_seconds / figures.seconds;
    figures.viewer_cores = figures.viewer_cpu.total_seconds / figures.seconds;
  }

 private:
  const RunningPair& pair_;
  CpuTimes host_;
  CpuTimes viewer_;
  double started_ms_ = 0;
};

struct Frame {
  double drawn_ms = 0;
  double seen_ms = -1;
};

// The box's left edge for frame `n`: back and forth across the screen.
int box_x(uint32_t n, int screen_width) {
  constexpr int kMargin = 40;
  const int steps = std::max(1, (screen_width - kCodePx - 2 * kMargin) / kBoxStepPx);
  const int k = static_cast<int>(n % static_cast<uint32_t>(2 * steps));
  return kMargin + (k <= steps ? k : 2 * steps - k) * kBoxStepPx;
}

// The viewer's pixels that show host rectangle (x, y, width, height), with a margin.
void viewer_rect(const Mapping& m, int x, int y, int width, int height, int out[4]) {
  out[0] = static_cast<int>(std::floor(m.x(x))) - 4;
  out[1] = static_cast<int>(std::floor(m.y(y))) - 4;
  out[2] = static_cast<int>(std::ceil(m.x(x + width))) + 4;
  out[3] = static_cast<int>(std::ceil(m.y(y + height))) + 4;
}

// What one look at the viewer's screen found: the newest frame shown whole (0 when none newer
// than those seen), and a torn picture not seen before (the newer of its two frames, 0 when
// none).
struct Sighting {
  uint32_t whole = 0;
  uint32_t torn = 0;
};

// Reads the two stamps of a full-screen scene from one moment of the viewer's screen.
class StampReader {
 public:
  StampReader(ViewerScreen& screen, const Mapping& mapping, const StampPlaces& stamps)
      : screen_(screen), mapping_(mapping), stamps_(stamps) {
    viewer_rect(mapping, stamps.left_x, stamps.top_y, kCodePx, kCodePx, top_area_);
    viewer_rect(mapping, stamps.right_x, stamps.bottom_y, kCodePx, kCodePx, bottom_area_);
  }

  Sighting look(uint32_t drawn, uint32_t last_seen) {
    if (!screen_.grab_both(top_area_, bottom_area_, top_, bottom_)) return {};
    const auto top = frame_of(ViewerScreen::read_code(top_, mapping_, stamps_.left_x, stamps_.top_y), drawn);
    const auto bottom = frame_of(ViewerScreen::read_code(bottom_, mapping_, stamps_.right_x, stamps_.bottom_y), drawn);
    // A stamp caught half drawn does not read; numbers older than the newest picture seen
    // whole, or newer than the newest drawn, are misreadings.
    if (!top || !bottom || *top < last_seen || *bottom < last_seen) return {};
    if (*top == *bottom) return {*top > last_seen ? *top : 0, 0};
    const std::pair<uint32_t, uint32_t> torn{*top, *bottom};
    if (torn == last_torn_) return {};
    last_torn_ = torn;
    return {0, std::max(*top, *bottom)};
  }

 private:
  // The frame (1..drawn) whose number modulo the code's range is `number`.
  static std::optional<uint32_t> frame_of(std::optional<uint32_t> number, uint32_t drawn) {
    if (!number) return std::nullopt;
    const uint32_t behind = ((drawn & kCodeMask) - *number) & kCodeMask;
    if (behind >= drawn) return std::nullopt;
    return drawn - behind;
  }

  ViewerScreen& screen_;
  const Mapping& mapping_;
  StampPlaces stamps_;
  int top_area_[4];
  int bottom_area_[4];
  ViewerScreen::Grab top_;
  ViewerScreen::Grab bottom_;
  std::pair<uint32_t, uint32_t> last_torn_{0, 0};
};

// Keeps frames drawn in the measured window and their delays, and the torn pictures whose newer
// frame was drawn in it; splits the delays at the relay.
void collect(const std::vector<Frame>& frames, const std::vector<uint32_t>& torn, double from_ms, double to_ms,
             TcpTap* tap, SceneFigures& figures) {
  for (uint32_t newer : torn) {
    if (frames[newer].drawn_ms >= from_ms && frames[newer].drawn_ms < to_ms) ++figures.torn;
  }
  std::vector<TcpTap::Chunk> chunks;
  if (tap != nullptr) chunks = tap->host_chunks(from_ms);
  for (const Frame& frame : frames) {
    if (frame.drawn_ms < from_ms || frame.drawn_ms >= to_ms) continue;
    ++figures.drawn;
    if (frame.seen_ms < 0) continue;
    figures.latency_ms.push_back(frame.seen_ms - frame.drawn_ms);
    if (tap == nullptr) continue;
    auto first = std::find_if(chunks.begin(), chunks.end(), [&](const TcpTap::Chunk& c) {
      return c.at_ms >= frame.drawn_ms && c.bytes >= kPictureBytes;
    });
    if (first != chunks.end() && first->at_ms <= frame.seen_ms) {
      figures.to_wire_ms.push_back(first->at_ms - frame.drawn_ms);
      figures.wire_to_screen_ms.push_back(frame.seen_ms - first->at_ms);
    }
  }
}

}  // namespace

double torn_share(const SceneFigures& figures) {
  const double shown = static_cast<double>(figures.latency_ms.size()) + figures.torn;
  return shown > 0 ? figures.torn / shown : 0;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

SceneFigures still_scene(RunningPair& pair, const SceneTiming& timing) {
  SceneFigures figures;
  CpuWindow cpu(pair);
  sleep_ms(timing.warm_up_s * 1000);
  cpu.start();
  sleep_ms(timing.measure_s * 1000);
  cpu.stop(figures);
  return figures;
}

namespace {

// Draws frame after frame every `interval_ms` on the host and looks for them on the viewer's
// screen in between. `draw(n)` shows frame n; `look(drawn, last_seen)` returns the Sighting of
// what the viewer shows now (`last_seen` the newest frame seen whole so far). Frames drawn
// during the warm-up are not counted; CPU is measured over the counted drawing.
template <typename Draw, typename Look>
SceneFigures paced_scene(RunningPair& pair, const SceneTiming& timing, double interval_ms, TcpTap* tap, Draw draw,
                         Look look) {
  const auto total = static_cast<size_t>((timing.warm_up_s + timing.measure_s) * 1000 / interval_ms) + 2;
  std::vector<Frame> frames(total + 1);
  CpuWindow cpu(pair);
  const double start = now_ms();
  const double measure_from = start + timing.warm_up_s * 1000;
  const double end = measure_from + timing.measure_s * 1000;
  SceneFigures figures;
  bool measuring = false;
  bool measured = false;
  double next_draw = start;
  uint32_t drawn = 0;
  uint32_t last_seen = 0;
  std::vector<uint32_t> torn;
  while (now_ms() < end + kGraceMs) {
    const double now = now_ms();
    if (!measuring && now >= measure_from) {
      cpu.start();
      measuring = true;
    }
    if (measuring && !measured && now >= end) {
      cpu.stop(figures);
      measured = true;
    }
    if (now >= next_draw && now < end && drawn + 1 < frames.size()) {
      ++drawn;
      draw(drawn);
      frames[drawn].drawn_ms = now_ms();
      next_draw = std::max(next_draw + interval_ms, now_ms() - interval_ms);
    }
    if (drawn > last_seen) {
      const Sighting sighting = look(drawn, last_seen);
      if (sighting.whole > last_seen) {
        frames[sighting.whole].seen_ms = now_ms();
        last_seen = sighting.whole;
      }
      if (sighting.torn != 0) torn.push_back(sighting.torn);
    }
    sleep_ms(std::min(kPollMs, next_draw - now_ms()));
  }
  // On a loaded machine one pass (a draw, a look at the viewer's screen) can outlast the grace
  // time and end the loop before a pass saw the end: the window closes here then, a little
  // late, rather than being left at no time at all.
  if (measuring && !measured) cpu.stop(figures);
  collect(frames, torn, measure_from, end, tap, figures);
  return figures;
}

}  // namespace

SceneFigures box_scene(RunningPair& pair, const Mapping& mapping, const SceneTiming& timing) {
  HostCanvas& canvas = *pair.canvas;
  ViewerScreen& screen = *pair.screen;
  const int y = canvas.height() * 72 / 100;
  ViewerScreen::Grab grab;
  SceneFigures figures = paced_scene(
      pair, timing, kBoxIntervalMs, pair.tap.get(),
      [&](uint32_t n) { canvas.show_box(box_x(n, canvas.width()), y, n); },
      [&](uint32_t drawn, uint32_t last_seen) -> Sighting {
        // One picture of the viewer's screen covering the places of the newest frames not seen.
        const uint32_t oldest = std::max(last_seen + 1, drawn >= kOutstanding ? drawn - kOutstanding + 1 : 1);
        int area[4] = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
        for (uint32_t k = oldest; k <= drawn; ++k) {
          int r[4];
          viewer_rect(mapping, box_x(k, canvas.width()), y, kCodePx, kCodePx, r);
          area[0] = std::min(area[0], r[0]);
          area[1] = std::min(area[1], r[1]);
          area[2] = std::max(area[2], r[2]);
          area[3] = std::max(area[3], r[3]);
        }
        if (!screen.grab(area[0], area[1], area[2] - area[0], area[3] - area[1], grab)) return {};
        for (uint32_t k = drawn; k >= oldest; --k) {
          const auto number = ViewerScreen::read_code(grab, mapping, box_x(k, canvas.width()), y);
          if (number && *number == (k & kCodeMask)) return {k, 0};
        }
        return {};
      });
  canvas.hide_box();
  return figures;
}

SceneFigures scroll_scene(RunningPair& pair, const Mapping& mapping, const SceneTiming& timing) {
  HostCanvas& canvas = *pair.canvas;
  const StampPlaces stamps = stamp_places(canvas.width(), canvas.height());
  StampReader reader(*pair.screen, mapping, stamps);
  canvas.start_page();
  SceneFigures figures = paced_scene(
      pair, timing, kScrollIntervalMs, pair.tap.get(),
      [&](uint32_t n) { canvas.scroll_page(n, kScrollStepPx, stamps, n); },
      [&](uint32_t drawn, uint32_t last_seen) { return reader.look(drawn, last_seen); });
  canvas.stop_page();
  return figures;
}

SceneFigures zoom_scene(RunningPair& pair, const Mapping& mapping, const SceneTiming& timing) {
  HostCanvas& canvas = *pair.canvas;
  if (!canvas.start_zoom()) return {};
  const StampPlaces stamps = stamp_places(canvas.width(), canvas.height());
  StampReader reader(*pair.screen, mapping, stamps);
  SceneFigures figures = paced_scene(
      pair, timing, kZoomIntervalMs, nullptr, [&](uint32_t n) { canvas.show_zoom(n, stamps, n); },
      [&](uint32_t drawn, uint32_t last_seen) { return reader.look(drawn, last_seen); });
  canvas.stop_zoom();
  return figures;
}

}  // namespace jx::bench
