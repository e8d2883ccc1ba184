// The cost of a still session: two real programs, each on its own 1920 × 1080 Xvfb display, the
// viewer connected to the host by address and its window filling its screen, nothing moving on
// the host's screen. Measures over a window of real time the CPU of each program (with its
// busiest threads), of each X server, and how many pictures each program window puts on its
// screen per second (counted with XDamage on the window: one drawing request per frame shown).
// A caret blinking in a focused text field is what remains on screen then: with
// `--scene session-field` both programs show their main pages in front of the session, windows
// filling their screens, with the connect field focused; `--scene field` is one program alone
// (no session) in that state, `--scene window` the same with nothing focused.
//
// Run it inside a loopback-only namespace and pinned to the cores to compare on, e.g.
//   scripts/in-netns taskset -c 6,7 build/bench/idle_session_bench --seconds 20 --runs 3
//       --program /path/to/old/chenglan --program build/chenglan [--scene session|session-field|field|window]
// Several programs are measured in turn within each run (interleaved), so that they share the
// machine's load; the table gives the median over the runs.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "process_cpu.h"
#include "program_under_x.h"
#include "two_programs.h"
#include "support/eventually.h"
#include "support/test_env.h"

// Xlib last: its macros would hide names of the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

namespace jx::bench {
namespace {

using testing::ProgramInstance;
using testing::XDisplayServer;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

enum class Scene { kSession, kSessionField, kField, kWindow };

// What one program costs over the measured time.
struct Side {
  double cpu = 0;    // cores
  double x_cpu = 0;  // of its X server
  double fps = 0;    // frames put on the screen per second
  std::map<std::string, double> threads;  // cores per thread group
};

struct Sample {
  Side viewer;  // none measured in the scene of one program alone
  Side host;
};

std::map<std::string, double> thread_share(const std::map<std::string, double>& before,
                                           const std::map<std::string, double>& after, double seconds) {
  std::map<std::string, double> share;
  for (const auto& [name, cpu] : after) {
    const auto old = before.find(name);
    share[name] = (cpu - (old == before.end() ? 0.0 : old->second)) / seconds;
  }
  return share;
}

// A program window being measured: the program's process, its X server's, the window.
struct Watched {
  pid_t program = 0;
  pid_t x_server = 0;
  Display* display = nullptr;
  Window window = 0;
};

std::string stat_of(pid_t pid) { return "/proc/" + std::to_string(pid) + "/stat"; }

// Measures each of `watched` over `seconds` of real time, all at once.
std::vector<Side> measure_sides(const std::vector<Watched>& watched, int seconds) {
  std::vector<std::unique_ptr<DrawCounter>> draws;
  std::vector<std::map<std::string, double>> threads;
  std::vector<double> cpu, x_cpu;
  for (const Watched& w : watched) {
    draws.push_back(std::make_unique<DrawCounter>(w.display, w.window));
    draws.back()->take();
  }
  for (const Watched& w : watched) {
    threads.push_back(thread_cpu(std::to_string(w.program)));
    cpu.push_back(stat_cpu_seconds(stat_of(w.program)));
    x_cpu.push_back(stat_cpu_seconds(stat_of(w.x_server)));
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<uint64_t> frames(watched.size(), 0);
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    for (size_t i = 0; i < watched.size(); ++i) frames[i] += draws[i]->take();
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::vector<Side> sides(watched.size());
  for (size_t i = 0; i < watched.size(); ++i) {
    sides[i].cpu = (stat_cpu_seconds(stat_of(watched[i].program)) - cpu[i]) / elapsed;
    sides[i].x_cpu = (stat_cpu_seconds(stat_of(watched[i].x_server)) - x_cpu[i]) / elapsed;
    sides[i].fps = static_cast<double>(frames[i]) / elapsed;
    sides[i].threads = thread_share(threads[i], thread_cpu(std::to_string(watched[i].program)), elapsed);
  }
  return sides;
}

// Focuses the connect field of the program window, first bringing the main pages in front of a
// session when `in_session`; true once the click on the field has been drawn.
bool focus_connect_field(Display* display, Window window, const std::filesystem::path& home, bool in_session) {
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  if (in_session && !testing::click_item_and_settle(display, window, home, "主界面")) return false;
  return testing::wait_for_item(home, "remote-id-input").has_value() &&
         testing::click_item(display, window, home, "remote-id-input") &&
         testing::wait_for_settled_window(display, window);
}

// One still session of `program` in `scene`, measured over `seconds`; an error text instead when
// the session did not come up.
std::variant<Sample, std::string> measure(const std::string& program, Scene scene, int seconds) {
  TwoPrograms programs(kWidth, kHeight);
  if (std::string failed = programs.start(program); !failed.empty()) return failed;
  Display* xh = programs.display_host.display();
  Display* xv = programs.display_viewer.display();
  const Window host_window = programs.host_window;
  const Window viewer_window = programs.viewer_window;
  const testing::TempDir& home_host = programs.home_host;
  const testing::TempDir& home_viewer = programs.home_viewer;
  if (!testing::confirm_password_dialog(xv, viewer_window, home_viewer.path())) return "password dialog";
  if (!testing::click_item(xh, host_window, home_host.path(), "接受")) return "no request on the host";
  int box[4] = {0, 0, 0, 0};
  if (!testing::eventually(
          [&] { return testing::count_red_pixels_in_item(xv, viewer_window, home_viewer.path(), "stage", box) >= 200; })) {
    return "no picture on the viewer:\n" + testing::startup_log(home_viewer.path());
  }
  // The viewer's window as a maximised one: the whole screen (no window manager runs).
  if (!testing::fill_screen_with_window(xv, viewer_window)) return "viewer window not resized";
  if (scene == Scene::kSessionField) {
    // Both show their main pages in front of the session, filling their screens, the connect
    // field focused.
    if (!testing::fill_screen_with_window(xh, host_window)) return "host window not resized";
    for (auto [display, window, home] : {std::tuple{xh, host_window, home_host.path()},
                                         std::tuple{xv, viewer_window, home_viewer.path()}}) {
      if (!focus_connect_field(display, window, home, true)) return "connect field not focused";
    }
  }
  // Park both pointers off the windows' controls, then let everything come to rest.
  testing::move_pointer(xh, kWidth - 1, kHeight - 1);
  testing::move_pointer(xv, kWidth / 2, kHeight - 1);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::vector<Side> sides =
      measure_sides({{programs.viewer->pid(), programs.display_viewer.server_pid(), xv, viewer_window},
                     {programs.host->pid(), programs.display_host.server_pid(), xh, host_window}},
                    seconds);
  return Sample{sides[0], sides[1]};
}

// One program alone, its window filling its screen, the connect field focused when `focused`.
std::variant<Sample, std::string> measure_alone(const std::string& program, bool focused, int seconds) {
  testing::TempDir home;
  XDisplayServer display(kWidth, kHeight);
  if (!display.ok()) return display.error();
  Display* x = display.display();
  testing::ProgramStart start;
  start.program = program;
  ProgramInstance instance(display.name(), home.path(), start);
  if (!testing::wait_for_log(home.path(), " 已就绪")) return "not ready:\n" + testing::startup_log(home.path());
  const Window window = testing::find_program_window(x);
  if (window == 0 || !testing::wait_for_settled_window(x, window)) return "program window";
  if (!testing::fill_screen_with_window(x, window)) return "window not resized";
  if (focused && !focus_connect_field(x, window, home.path(), false)) return "connect field not focused";
  testing::move_pointer(x, kWidth - 1, kHeight - 1);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Sample sample;
  sample.host = measure_sides({{instance.pid(), display.server_pid(), x, window}}, seconds)[0];
  return sample;
}

// The busiest thread groups of the median run, as "name 12%".
std::string busiest(const std::map<std::string, double>& threads) {
  std::vector<std::pair<double, std::string>> sorted;
  for (const auto& [name, cores] : threads) sorted.emplace_back(cores, name);
  std::sort(sorted.rbegin(), sorted.rend());
  std::string text;
  for (size_t i = 0; i < sorted.size() && i < 4 && sorted[i].first >= 0.005; ++i) {
    char item[96];
    std::snprintf(item, sizeof item, "%s%s %.0f%%", text.empty() ? "" : ", ", sorted[i].second.c_str(),
                  sorted[i].first * 100);
    text += item;
  }
  return text.empty() ? "-" : text;
}

}  // namespace
}  // namespace jx::bench

int main(int argc, char** argv) {
  using namespace jx::bench;
  report_x_errors();
  std::vector<std::string> programs;
  int seconds = 20;
  int runs = 1;
  Scene scene = Scene::kSession;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--program") programs.push_back(value);
    if (option == "--seconds") seconds = std::max(1, std::atoi(value.c_str()));
    if (option == "--runs") runs = std::max(1, std::atoi(value.c_str()));
    if (option == "--scene") {
      if (value == "session") {
        scene = Scene::kSession;
      } else if (value == "session-field") {
        scene = Scene::kSessionField;
      } else if (value == "field") {
        scene = Scene::kField;
      } else if (value == "window") {
        scene = Scene::kWindow;
      } else {
        std::fprintf(stderr, "--scene is session, session-field, field or window\n");
        return 2;
      }
    }
  }
  if (programs.empty()) programs.emplace_back(JX_PROGRAM_PATH);

  std::map<std::string, std::vector<Sample>> samples;
  for (int run = 0; run < runs; ++run) {
    for (const std::string& program : programs) {
      const bool alone = scene == Scene::kField || scene == Scene::kWindow;
      auto result = alone ? measure_alone(program, scene == Scene::kField, seconds) : measure(program, scene, seconds);
      if (auto* error = std::get_if<std::string>(&result)) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), error->c_str());
        return 1;
      }
      samples[program].push_back(std::get<Sample>(result));
      std::fprintf(stderr, "run %d of %s done\n", run + 1, program.c_str());
    }
  }

  const bool alone = scene == Scene::kField || scene == Scene::kWindow;
  if (alone) {
    std::printf("one program, window filling its 1920x1080 screen, %s; %d s x %d run(s), medians\n",
                scene == Scene::kField ? "connect field focused" : "nothing focused", seconds, runs);
  } else {
    std::printf("still 1920x1080 session, viewer window filling its screen%s; %d s x %d run(s), medians\n",
                scene == Scene::kSessionField ? ", both on their main pages with the connect field focused" : "",
                seconds, runs);
  }
  std::printf("%-40s %9s %9s %9s %9s %10s %10s\n", "program", "viewer", alone ? "program" : "host", "viewer X",
              alone ? "X" : "host X", "viewer f/s", alone ? "f/s" : "host f/s");
  for (const std::string& program : programs) {
    const std::vector<Sample>& list = samples[program];
    auto pick = [&](Side Sample::*side, double Side::*field) {
      std::vector<double> values;
      for (const Sample& s : list) values.push_back(s.*side.*field);
      return median(values);
    };
    auto viewer_cell = [&](double Side::*field, double scale, const char* format) {
      char cell[32];
      std::snprintf(cell, sizeof cell, format, pick(&Sample::viewer, field) * scale);
      return alone ? std::string("-") : std::string(cell);
    };
    std::printf("%-40s %9s %8.1f%% %9s %8.1f%% %10s %10.1f\n", program.c_str(),
                viewer_cell(&Side::cpu, 100, "%.1f%%").c_str(), pick(&Sample::host, &Side::cpu) * 100,
                viewer_cell(&Side::x_cpu, 100, "%.1f%%").c_str(), pick(&Sample::host, &Side::x_cpu) * 100,
                viewer_cell(&Side::fps, 1, "%.1f").c_str(), pick(&Sample::host, &Side::fps));
    // The threads of the run whose viewer CPU (the program's, alone) is the median.
    Side Sample::*ranked = alone ? &Sample::host : &Sample::viewer;
    std::vector<Sample> sorted = list;
    std::sort(sorted.begin(), sorted.end(),
              [&](const Sample& a, const Sample& b) { return (a.*ranked).cpu < (b.*ranked).cpu; });
    const Sample& middle = sorted[sorted.size() / 2];
    if (!alone) std::printf("    viewer threads: %s\n", busiest(middle.viewer.threads).c_str());
    std::printf("    %s threads:   %s\n", alone ? "program" : "host", busiest(middle.host.threads).c_str());
  }
  return 0;
}
