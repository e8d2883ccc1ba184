/*
 * Joins a host and a viewer session in one process, polls the viewer's current picture and turns
 * what it sees into a report. The host's capturer is wrapped so that pictures carry a stamp and
 * their capture times go into a shared log; the polling loop reads the stamp back from the decoded
 * pixels and looks up that time to get a latency. Measuring starts after the first picture and the
 * warm-up, and the input check runs only once the window has closed. Both ends take their times
 * from one clock, so no offset between them needs correcting.
 */
#include "session_driver.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/loopback_session.h"
#include "support/xvfb.h"

namespace jx::driver {

namespace {

using namespace std::chrono_literals;

// Nearest-rank pick from a sorted copy, without interpolation; no samples give 0. With 4 values,
// 0.95 gives 0.95 * 3 + 0.5 = 3.35, so index 3, and 0.50 gives 2.0, the upper of the two middle
// values.
double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

std::function<std::unique_ptr<ScreenCapturer>()> scene_capturer(const DriverOptions& options,
                                                                 std::shared_ptr<CaptureLog> log) {
  // The options are captured by value because the factory is stored in the session's environment
  // and must not depend on the caller's reference.
  return [options, log] {
    std::unique_ptr<ScreenCapturer> inner;
    switch (options.scene) {
      case Scene::kPattern:
        inner = std::make_unique<TestPatternCapturer>(options.width, options.height);
        break;
      case Scene::kBox:
        inner = std::make_unique<MovingBoxCapturer>(options.width, options.height);
        break;
      case Scene::kScroll:
        inner = std::make_unique<ScrollingCapturer>(options.width, options.height);
        break;
      case Scene::kX11:
        inner = create_screen_capturer();
        break;
    }
    // The X display is wrapped like the drawn scenes, since the measuring loop recognises a
    // picture only by its stamp.
    return std::make_unique<StampingCapturer>(std::move(inner), log);
  };
}

// Whether the click and the text sent by the viewer reached the host's injector.
bool input_arrives(ViewerSession& viewer, const InputLog& input) {
  // With the x11 scene the click goes to a real display, so the press is paired with a release.
  viewer.send_input(InputEvent{InputKind{InputMouse{10, 10, MouseAction{MouseAction::Down{MouseButton::kLeft}}}}});
  viewer.send_input(InputEvent{InputKind{InputMouse{10, 10, MouseAction{MouseAction::Up{MouseButton::kLeft}}}}});
  viewer.send_input(InputEvent{InputKind{InputKind::Text{"driver"}}});
  const std::vector<std::string> wanted = {"button left down", "button left up", "text driver"};
  // Delivery is asynchronous, so the log is polled. Each wanted line must appear somewhere in it;
  // their order is not checked.
  return testing::eventually([&] {
    const std::vector<std::string> lines = input.lines();
    return std::all_of(wanted.begin(), wanted.end(),
                       [&](const std::string& w) { return std::find(lines.begin(), lines.end(), w) != lines.end(); });
  });
}

}  // namespace

Result<DriverReport> run_session_driver(const DriverOptions& options) {
  // Declared before the session so that it is destroyed after it, on the early error returns too.
  std::unique_ptr<testing::Xvfb> xvfb;
  if (options.scene == Scene::kX11 && options.start_xvfb) {
    JX_ASSIGN_OR_RETURN(xvfb, testing::Xvfb::start(options.width, options.height));
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
  }

  auto captures = std::make_shared<CaptureLog>();
  auto input = std::make_shared<InputLog>();
  LoopbackOptions loopback;
  loopback.force_jpeg = options.jpeg;
  loopback.permissions.input = true;
  loopback.host_environment.make_capturer = scene_capturer(options, captures);
  const bool x11 = options.scene == Scene::kX11;
  loopback.host_environment.make_injector = [x11, input, w = options.width, h = options.height] {
    std::unique_ptr<InputInjector> inner = x11 ? create_input_injector()
                                               : std::make_unique<RecordingInjector>(ScreenBounds{0, 0, w, h});
    // Both injectors are wrapped in the same log, so the input check works alike for every scene.
    return logging_injector(std::move(inner), input);
  };
  loopback.host_environment.make_cursor_source = [] { return std::make_unique<NullCursorSource>(); };
  loopback.host_environment.clipboard = std::make_shared<NullClipboard>();
  JX_ASSIGN_OR_RETURN(std::unique_ptr<LoopbackSession> session, start_loopback_session(std::move(loopback)));
  ViewerSession& viewer = *session->viewer;
  if (options.fps != 0) viewer.send_command(Control{Control::SetQualityFps{1, options.fps}});

  DriverReport report;
  report.codec = session->codec == kCodecH264 ? "H.264" : "JPEG";
  std::vector<double> latencies_ms;
  std::vector<int64_t> latency_at_us;  // when each latency sample was taken
  uint64_t last_serial = 0;
  uint64_t first_serial = 0;
  std::optional<uint32_t> last_stamp;
  bool started = false;
  int64_t start_us = 0;
  int64_t first_picture_us = 0;
  uint64_t start_bytes = 0;
  uint64_t start_captures = 0;
  // Limits only the wait for the first picture, not the warm-up or the measuring.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    struct Seen {
      uint64_t serial;
      std::optional<uint32_t> stamp;
    };
    const Seen seen = viewer.shared()->frame.with([&](RemoteFrame& frame) {
      Seen s{frame.picture_serial, std::nullopt};
      // The stamp is read from the pixels only when the serial has moved, which keeps the frequent
      // polls cheap.
      if (s.serial != last_serial) s.stamp = read_stamp(frame.pixels, frame.width, frame.height);
      return s;
    });
    const int64_t now_us = steady_us();
    if (seen.serial != last_serial) {
      last_serial = seen.serial;
      if (first_picture_us == 0) first_picture_us = now_us;
      if (!started && now_us - first_picture_us >= static_cast<int64_t>(options.warmup_seconds * 1e6)) {
        // The window opens once the session has run for the warm-up time.
        started = true;
        // The picture that opens the window is the baseline: its serial and stamp are remembered,
        // but it is not counted as shown.
        first_serial = seen.serial;
        start_us = now_us;
        start_bytes = viewer.sender().received_bytes();
        start_captures = captures->captures();
        last_stamp = seen.stamp;
      } else if (started && seen.stamp && seen.stamp != last_stamp) {
        // Several completed pictures can carry the same stamp, as with JPEG tiles; only the first
        // counts as a shown frame and gives a latency.
        last_stamp = seen.stamp;
        ++report.frames_shown;
        if (auto at = captures->captured_at_us(*seen.stamp); at && *at <= now_us) {
          latencies_ms.push_back(static_cast<double>(now_us - *at) / 1000.0);
          latency_at_us.push_back(now_us);
        }
      }
    }
    if (started && now_us - start_us >= static_cast<int64_t>(options.seconds * 1e6)) break;
    if (first_picture_us == 0 && std::chrono::steady_clock::now() > give_up) return Error("no picture arrived");
    if (viewer.stopped()) return Error("the session ended early");
    // The polling step adds to each latency: a picture may wait half a millisecond or slightly
    // more before it is noticed.
    std::this_thread::sleep_for(500us);
  }

  // The measured length, a little over the requested one, is the divisor for both rates.
  report.seconds = static_cast<double>(steady_us() - start_us) / 1e6;
  // Taken from serials, so it includes pictures replaced between two polls, which frames_shown
  // misses.
  report.pictures_completed = last_serial - first_serial;
  report.captures = captures->captures() - start_captures;
  report.fps = static_cast<double>(report.frames_shown) / report.seconds;
  // For example, 1,250,000 bytes in 5 s are 10,000 kilobits, so 2,000 kbit/s.
  report.kbps = static_cast<double>(viewer.sender().received_bytes() - start_bytes) * 8.0 / 1000.0 / report.seconds;
  report.latency_samples = latencies_ms.size();
  report.p50_ms = percentile(latencies_ms, 0.50);
  report.p95_ms = percentile(latencies_ms, 0.95);
  const int64_t end_us = start_us + static_cast<int64_t>(report.seconds * 1e6);
  std::vector<double> first, last;
  for (size_t i = 0; i < latencies_ms.size(); ++i) {
    // In a window shorter than two seconds the two ranges overlap and a sample can fall in both.
    if (latency_at_us[i] < start_us + 1'000'000) first.push_back(latencies_ms[i]);
    if (latency_at_us[i] >= end_us - 1'000'000) last.push_back(latencies_ms[i]);
  }
  report.first_second_p50_ms = percentile(first, 0.50);
  report.last_second_p50_ms = percentile(last, 0.50);
  report.input_arrived = input_arrives(viewer, *input);
  session.reset();
  return report;
}

std::string format_report(const DriverReport& r) {
  // snprintf cuts a longer report to 511 characters and still terminates it.
  char text[512];
  std::snprintf(text, sizeof text,
                "codec: %s\nseconds: %.2f\ncaptures: %llu\nframes shown: %llu\npictures completed: %llu\n"
                "frames per second: %.1f\n"
                "latency p50: %.1f ms\nlatency p95: %.1f ms\nlatency p50 first second: %.1f ms\n"
                "latency p50 last second: %.1f ms\nlatency samples: %llu\nkbit/s: %.0f\ninput arrived: %s\n",
                r.codec.c_str(), r.seconds, static_cast<unsigned long long>(r.captures),
                static_cast<unsigned long long>(r.frames_shown),
                static_cast<unsigned long long>(r.pictures_completed), r.fps, r.p50_ms, r.p95_ms,
                r.first_second_p50_ms, r.last_second_p50_ms,
                static_cast<unsigned long long>(r.latency_samples), r.kbps, r.input_arrived ? "yes" : "no");
  return text;
}

}  // namespace jx::driver
