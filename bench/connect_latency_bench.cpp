// From a click to a picture: two real programs, each on its own 1920 × 1080 Xvfb display, the
// viewer connecting to the host by address. Times, per round:
//   dialog   the viewer's password dialog's "连接" released → the host's approval dialog on the
//            host's screen (the first drawing on the host's window after its item map first
//            lists "接受");
//   picture  the host's "接受" released → the host's screen on the viewer's (red pixels of a
//            window on the host's screen in the viewer's stage).
// Each time is read by polling every millisecond or two, which is its resolution.
//
// Run it inside a loopback-only namespace, e.g.
//   scripts/in-netns build/bench/connect_latency_bench --runs 7
//       --program /path/to/old/chenglan --program build/chenglan
// The programs take turns within each round (interleaved), so that they share the machine's
// load; the table gives the median, the lowest and the highest over the rounds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "program_under_x.h"
#include "two_programs.h"
#include "support/eventually.h"
#include "support/test_env.h"

// Xlib last: its macros would hide names of the headers above.
#include <X11/Xlib.h>

namespace jx::bench {
namespace {

using Instant = std::chrono::steady_clock::time_point;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// The longest a round waits for the dialog or the picture.
constexpr auto kRoundLimit = std::chrono::seconds(60);

Instant now() { return std::chrono::steady_clock::now(); }
double ms_between(Instant from, Instant to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

// Clicks at (x, y) of the root window as testing::click_at does (the pointer rests there first,
// so that the program sees it over the button); the moment of the release.
Instant timed_click(Display* display, int x, int y) {
  testing::click_at(display, x, y);
  return now();
}

// The pixels of `part` of a window picture of `width` columns (window_pixels' order).
std::vector<uint32_t> crop(const std::vector<uint32_t>& picture, int width, const PixelRect& part) {
  std::vector<uint32_t> out;
  for (int y = part.y; y < part.y + part.height; ++y) {
    for (int x = part.x; x < part.x + part.width; ++x) {
      const size_t at = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
      out.push_back(at < picture.size() ? picture[at] : 0);
    }
  }
  return out;
}

// The first moment `window` showed the item `name` of its program (under `home`): a drawing on
// the window after its item map listed the item that changed the item's place from `before`
// (the window's picture before, `width` columns). The toolkit may lay a new window out in a
// frame it does not show; the map lists it from that frame on, so the pixels decide. None when
// it did not show within the limit.
std::optional<Instant> item_shown(Display* display, Window window, const std::filesystem::path& home,
                                  std::string_view name, const std::vector<uint32_t>& before, int width,
                                  Instant from) {
  DrawCounter draws(display, window);
  draws.take();
  std::optional<PixelRect> place;
  std::optional<Instant> last_drawing;  // seen since the last look at the map
  auto changed = [&] { return testing::window_pixels(display, window, *place) != crop(before, width, *place); };
  while (now() - from < kRoundLimit) {
    if (!place) {
      const testing::ItemMap map = testing::read_item_map(home);
      if (const testing::MappedItem* item = map.find(name)) {
        place = item->visible;
        // Its frame may have been drawn between the last two looks.
        if (last_drawing && changed()) return last_drawing;
      }
      last_drawing.reset();
    }
    // The map is written before its frame is drawn: drawings seen after a look that found the
    // item are its frame's or later ones.
    if (draws.take() > 0) {
      last_drawing = now();
      if (place && changed()) return last_drawing;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

struct Sample {
  double dialog_ms = 0;
  double picture_ms = 0;
};

// One round with `program`: a host and a viewer started afresh, connected by address.
std::variant<Sample, std::string> measure(const std::string& program) {
  TwoPrograms programs(kWidth, kHeight);
  if (std::string failed = programs.start(program); !failed.empty()) return failed;
  Display* xh = programs.display_host.display();
  Display* xv = programs.display_viewer.display();
  const Window host_window = programs.host_window;
  const Window viewer_window = programs.viewer_window;
  const std::filesystem::path home_host = programs.home_host.path();
  const std::filesystem::path home_viewer = programs.home_viewer.path();
  testing::rest_pointer(xh, host_window);
  // Both windows at rest before the clock starts.
  if (!testing::wait_for_item(home_viewer, "dlg-pwd-input") || !testing::wait_for_settled_window(xv, viewer_window) ||
      !testing::wait_for_settled_window(xh, host_window)) {
    return "password dialog";
  }
  const auto connect = testing::item_centre(xv, viewer_window, home_viewer, "连接");
  if (!connect) return "no 连接 in the password dialog";
  XWindowAttributes host_attributes;
  XGetWindowAttributes(xh, host_window, &host_attributes);
  const std::vector<uint32_t> host_before = testing::window_pixels(xh, host_window);
  Sample sample;
  {
    const Instant clicked = timed_click(xv, connect->first, connect->second);
    const std::optional<Instant> shown =
        item_shown(xh, host_window, home_host, "接受", host_before, host_attributes.width, clicked);
    if (!shown) return "no approval dialog on the host:\n" + testing::startup_log(home_host);
    sample.dialog_ms = ms_between(clicked, *shown);
  }
  const auto accept = testing::item_centre(xh, host_window, home_host, "接受");
  if (!accept) return "no 接受 on the host";
  const Instant accepted = timed_click(xh, accept->first, accept->second);
  int box[4] = {0, 0, 0, 0};
  std::optional<Instant> picture;
  while (!picture && now() - accepted < kRoundLimit) {
    const Instant look = now();
    if (testing::count_red_pixels_in_item(xv, viewer_window, home_viewer, "stage", box) >= 200) picture = look;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!picture) return "no picture on the viewer:\n" + testing::startup_log(home_viewer);
  sample.picture_ms = ms_between(accepted, *picture);
  return sample;
}

struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread spread(const std::vector<double>& values) {
  if (values.empty()) return {};
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return {median(values), *low, *high};
}

}  // namespace
}  // namespace jx::bench

int main(int argc, char** argv) {
  using namespace jx::bench;
  report_x_errors();
  std::vector<std::string> programs;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--program") programs.push_back(value);
    if (option == "--runs") runs = std::max(1, std::atoi(value.c_str()));
  }
  if (programs.empty()) programs.emplace_back(JX_PROGRAM_PATH);

  std::map<std::string, std::vector<Sample>> samples;
  for (int run = 0; run < runs; ++run) {
    for (const std::string& program : programs) {
      auto result = measure(program);
      if (auto* error = std::get_if<std::string>(&result)) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), error->c_str());
        return 1;
      }
      const Sample& sample = std::get<Sample>(result);
      samples[program].push_back(sample);
      std::fprintf(stderr, "round %d of %s: dialog %.0f ms, picture %.0f ms\n", run + 1, program.c_str(),
                   sample.dialog_ms, sample.picture_ms);
    }
  }

  std::printf("connecting by address on loopback, 1920x1080 screens; %d round(s), median [lowest-highest] ms\n", runs);
  std::printf("%-40s %24s %24s\n", "program", "连接 -> host dialog", "接受 -> first picture");
  for (const std::string& program : programs) {
    std::vector<double> dialog, picture;
    for (const Sample& s : samples[program]) {
      dialog.push_back(s.dialog_ms);
      picture.push_back(s.picture_ms);
    }
    const Spread d = spread(dialog);
    const Spread p = spread(picture);
    char dialog_cell[64], picture_cell[64];
    std::snprintf(dialog_cell, sizeof dialog_cell, "%.0f [%.0f-%.0f]", d.median, d.low, d.high);
    std::snprintf(picture_cell, sizeof picture_cell, "%.0f [%.0f-%.0f]", p.median, p.low, p.high);
    std::printf("%-40s %24s %24s\n", program.c_str(), dialog_cell, picture_cell);
  }
  return 0;
}
