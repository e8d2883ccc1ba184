#pragma once
// The loopback session driver: runs a host and a viewer session in this process over
// 127.0.0.1 for a number of seconds and measures what the viewer shows.

#include <cstdint>
#include <string>

#include "base/result.h"

namespace jx::driver {

enum class Scene : uint8_t {
  kPattern,  // the test pattern: the whole screen changes with every picture
  kBox,      // a still desktop with one small moving box
  kScroll,   // a picture scrolling with every capture: the whole screen changes, cheaply made
  kX11,      // the X display named by DISPLAY
};

struct DriverOptions {
  double seconds = 5;
  double warmup_seconds = 1;  // after the first picture, before measuring
  bool jpeg = false;  // run the session on JPEG tiles (test-only); else the host picks H.264
  Scene scene = Scene::kPattern;
  int32_t width = 1920;  // screen size of the pattern scenes
  int32_t height = 1080;
  uint8_t fps = 0;  // when non-zero, asks the host for this frame rate (10..60)
  bool start_xvfb = false;  // with kX11: start a private Xvfb of width x height first
};

struct DriverReport {
  std::string codec;          // "H.264" or "JPEG"
  uint64_t captures = 0;      // pictures the host captured
  uint64_t frames_shown = 0;  // distinct captures the viewer showed (read from the stamp)
  uint64_t pictures_completed = 0;  // the viewer's picture count (a JPEG tile may complete one)
  double seconds = 0;
  double fps = 0;  // frames shown per second
  double p50_ms = 0;  // capture to decoded picture
  double p95_ms = 0;
  uint64_t latency_samples = 0;
  // Median delay of the pictures shown in the first and in the last second of the window: a
  // delay that grows with time shows as a last second well above the first.
  double first_second_p50_ms = 0;
  double last_second_p50_ms = 0;
  double kbps = 0;  // bytes the viewer received, kilobits per second
  bool input_arrived = false;
};

// Blocks for the run. Errors: the session's start failure or the X server's.
Result<DriverReport> run_session_driver(const DriverOptions& options);

// The report as the lines the driver prints.
std::string format_report(const DriverReport& report);

}  // namespace jx::driver
