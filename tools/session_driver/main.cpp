// jx_session_driver: a host and a viewer session joined over 127.0.0.1 in one process.
//
//   jx_session_driver [--seconds N] [--warmup N] [--jpeg] [--scene pattern|box|scroll|x11] [--xvfb]
//                     [--size WxH] [--fps N]
//
// Scenes: pattern (the test-pattern capturer, the default), box (one small moving box), scroll
// (the whole screen scrolls), x11. Prints frames shown, frames per second, the 50th and 95th percentile latency from capture to
// decoded picture, kbit/s and whether the viewer's input reached the host's injector. --jpeg
// runs the session on JPEG tiles (a test-only choice: the product viewer always gets H.264).
// --scene x11 captures the display named by DISPLAY and injects into it; with --xvfb the driver
// starts a private Xvfb of the given size first.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session_driver.h"

namespace {

int usage() {
  std::fputs("usage: jx_session_driver [--seconds N] [--warmup N] [--jpeg] [--scene pattern|box|scroll|x11] [--xvfb] [--size WxH] [--fps N]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  jx::driver::DriverOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--jpeg") {
      options.jpeg = true;
    } else if (arg == "--xvfb") {
      options.start_xvfb = true;
    } else if (arg == "--seconds" && has_value) {
      options.seconds = std::atof(argv[++i]);
      if (!(options.seconds > 0)) return usage();
    } else if (arg == "--warmup" && has_value) {
      options.warmup_seconds = std::atof(argv[++i]);
      if (!(options.warmup_seconds >= 0)) return usage();
    } else if (arg == "--fps" && has_value) {
      const int fps = std::atoi(argv[++i]);
      if (fps < 10 || fps > 60) return usage();
      options.fps = static_cast<uint8_t>(fps);
    } else if (arg == "--size" && has_value) {
      int w = 0, h = 0;
      if (std::sscanf(argv[++i], "%dx%d", &w, &h) != 2 || w < 16 || h < 16 || w > 7680 || h > 4320) return usage();
      options.width = w;
      options.height = h;
    } else if (arg == "--scene" && has_value) {
      const std::string_view scene = argv[++i];
      if (scene == "pattern") {
        options.scene = jx::driver::Scene::kPattern;
      } else if (scene == "box") {
        options.scene = jx::driver::Scene::kBox;
      } else if (scene == "scroll") {
        options.scene = jx::driver::Scene::kScroll;
      } else if (scene == "x11") {
        options.scene = jx::driver::Scene::kX11;
      } else {
        return usage();
      }
    } else {
      return usage();
    }
  }
  auto report = jx::driver::run_session_driver(options);
  if (!report) {
    std::fprintf(stderr, "session driver: %s\n", report.error().text.c_str());
    return 1;
  }
  std::fputs(jx::driver::format_report(report.value()).c_str(), stdout);
  return report.value().input_arrived ? 0 : 1;
}
