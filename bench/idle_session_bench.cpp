// The cost of a still session: two real programs, each on its own 1920 × 1080 Xvfb display, the
// viewer connected to the host by address and its window filling its screen, nothing moving on
// the host's screen. Measures over a window of real time the CPU of each program (with its
// busiest threads), of each X server, and how many pictures each program window puts on its
// screen per second (counted with XDamage on the window: one drawing request per frame shown).
//
// Run it inside a loopback-only namespace and pinned to the cores to compare on, e.g.
//   scripts/in-netns taskset -c 6,7 build/bench/idle_session_bench --seconds 20 --runs 3
//       --program /path/to/old/chenglan --program build/chenglan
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
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "process_cpu.h"
#include "program_under_x.h"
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

// Counts the drawing requests that reach `window`: XDamage reports each request's rectangles,
// the last one with `more` false.
class DrawCounter {
 public:
  DrawCounter(Display* display, Window window) : display_(display) {
    int error_base = 0;
    int major = 1, minor = 1;
    if (!XDamageQueryExtension(display, &event_base_, &error_base) || !XDamageQueryVersion(display, &major, &minor)) {
      return;
    }
    damage_ = XDamageCreate(display, window, XDamageReportRawRectangles);
    XSync(display, False);
  }
  ~DrawCounter() {
    if (damage_ != 0) XDamageDestroy(display_, damage_);
    XSync(display_, False);
  }
  // Takes the events that arrived; the number of drawing requests among them.
  uint64_t take() {
    XSync(display_, False);
    uint64_t requests = 0;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == event_base_ + XDamageNotify && !reinterpret_cast<XDamageNotifyEvent&>(event).more) ++requests;
    }
    return requests;
  }

 private:
  Display* display_;
  int event_base_ = 0;
  Damage damage_ = 0;
};

struct Sample {
  double viewer_cpu = 0;  // cores
  double host_cpu = 0;
  double viewer_x_cpu = 0;
  double host_x_cpu = 0;
  double viewer_fps = 0;  // frames put on the screen per second
  double host_fps = 0;
  std::map<std::string, double> viewer_threads;  // cores per thread group
  std::map<std::string, double> host_threads;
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

// One still session of `program`, measured over `seconds`; an error text instead when the
// session did not come up.
std::variant<Sample, std::string> measure(const std::string& program, int seconds) {
  testing::TempDir home_host;
  testing::TempDir home_viewer;
  XDisplayServer display_host(kWidth, kHeight);
  XDisplayServer display_viewer(kWidth, kHeight);
  if (!display_host.ok() || !display_viewer.ok()) return display_host.error() + display_viewer.error();
  Display* xh = display_host.display();
  Display* xv = display_viewer.display();
  // Something to recognise on the host's screen, away from its program window.
  testing::create_filled_window(xh, 1300, 700, 180, 100, 0xFF0000);

  testing::ProgramStart start;
  start.program = program;
  ProgramInstance host(display_host.name(), home_host.path(), start);
  if (!testing::wait_for_log(home_host.path(), " 已就绪")) return "host not ready:\n" + testing::startup_log(home_host.path());
  const std::string port = testing::data_port_from_log(home_host.path());
  const Window host_window = testing::find_program_window(xh);
  if (port.empty() || host_window == 0 || !testing::wait_for_settled_window(xh, host_window)) return "host window";
  const std::string password = testing::copy_one_time_password(xh, host_window, home_host.path());
  if (password.empty()) return "no one-time password";

  ProgramInstance viewer(display_viewer.name(), home_viewer.path(), start);
  if (!testing::wait_for_log(home_viewer.path(), "界面构建完成")) return "viewer not started";
  const Window viewer_window = testing::find_program_window(xv);
  if (viewer_window == 0 || !testing::wait_for_settled_window(xv, viewer_window)) return "viewer window";
  if (!testing::enter_address_and_password(xv, viewer_window, home_viewer.path(), "127.0.0.1:" + port, password)) {
    return "password dialog";
  }
  if (!testing::confirm_password_dialog(xv, viewer_window, home_viewer.path())) return "password dialog";
  if (!testing::click_item(xh, host_window, home_host.path(), "接受")) return "no request on the host";
  int box[4] = {0, 0, 0, 0};
  if (!testing::eventually(
          [&] { return testing::count_red_pixels_in_item(xv, viewer_window, home_viewer.path(), "stage", box) >= 200; })) {
    return "no picture on the viewer:\n" + testing::startup_log(home_viewer.path());
  }
  // The viewer's window as a maximised one: the whole screen (no window manager runs).
  if (!testing::fill_screen_with_window(xv, viewer_window)) return "viewer window not resized";
  // Park both pointers off the windows' controls, then let everything come to rest.
  testing::move_pointer(xh, kWidth - 1, kHeight - 1);
  testing::move_pointer(xv, kWidth / 2, kHeight - 1);
  std::this_thread::sleep_for(std::chrono::seconds(3));

  const pid_t xv_pid = display_viewer.server_pid();
  const pid_t xh_pid = display_host.server_pid();
  const std::string viewer_stat = "/proc/" + std::to_string(viewer.pid()) + "/stat";
  const std::string host_stat = "/proc/" + std::to_string(host.pid()) + "/stat";
  DrawCounter viewer_draws(xv, viewer_window);
  DrawCounter host_draws(xh, host_window);
  viewer_draws.take();
  host_draws.take();
  const auto viewer_threads = thread_cpu(std::to_string(viewer.pid()));
  const auto host_threads = thread_cpu(std::to_string(host.pid()));
  const double v0 = stat_cpu_seconds(viewer_stat), h0 = stat_cpu_seconds(host_stat);
  const double xv0 = stat_cpu_seconds("/proc/" + std::to_string(xv_pid) + "/stat");
  const double xh0 = stat_cpu_seconds("/proc/" + std::to_string(xh_pid) + "/stat");
  const auto t0 = std::chrono::steady_clock::now();
  uint64_t viewer_frames = 0, host_frames = 0;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    viewer_frames += viewer_draws.take();
    host_frames += host_draws.take();
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Sample s;
  s.viewer_cpu = (stat_cpu_seconds(viewer_stat) - v0) / elapsed;
  s.host_cpu = (stat_cpu_seconds(host_stat) - h0) / elapsed;
  s.viewer_x_cpu = (stat_cpu_seconds("/proc/" + std::to_string(xv_pid) + "/stat") - xv0) / elapsed;
  s.host_x_cpu = (stat_cpu_seconds("/proc/" + std::to_string(xh_pid) + "/stat") - xh0) / elapsed;
  s.viewer_fps = static_cast<double>(viewer_frames) / elapsed;
  s.host_fps = static_cast<double>(host_frames) / elapsed;
  s.viewer_threads = thread_share(viewer_threads, thread_cpu(std::to_string(viewer.pid())), elapsed);
  s.host_threads = thread_share(host_threads, thread_cpu(std::to_string(host.pid())), elapsed);
  return s;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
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
  // An X error (a window that went away meanwhile) is reported, never fatal.
  XSetErrorHandler([](Display*, XErrorEvent* error) {
    std::fprintf(stderr, "X error %d (request %d.%d)\n", error->error_code, error->request_code, error->minor_code);
    return 0;
  });
  std::vector<std::string> programs;
  int seconds = 20;
  int runs = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--program") programs.emplace_back(argv[i + 1]);
    if (option == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    if (option == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  if (programs.empty()) programs.emplace_back(JX_PROGRAM_PATH);

  std::map<std::string, std::vector<Sample>> samples;
  for (int run = 0; run < runs; ++run) {
    for (const std::string& program : programs) {
      auto result = measure(program, seconds);
      if (auto* error = std::get_if<std::string>(&result)) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), error->c_str());
        return 1;
      }
      samples[program].push_back(std::get<Sample>(result));
      std::fprintf(stderr, "run %d of %s done\n", run + 1, program.c_str());
    }
  }

  std::printf("still 1920x1080 session, viewer window filling its screen; %d s x %d run(s), medians\n", seconds, runs);
  std::printf("%-40s %9s %9s %9s %9s %10s %10s\n", "program", "viewer", "host", "viewer X", "host X", "viewer f/s",
              "host f/s");
  for (const std::string& program : programs) {
    const std::vector<Sample>& list = samples[program];
    auto pick = [&](double Sample::*field) {
      std::vector<double> values;
      for (const Sample& s : list) values.push_back(s.*field);
      return median(values);
    };
    std::printf("%-40s %8.1f%% %8.1f%% %8.1f%% %8.1f%% %10.1f %10.1f\n", program.c_str(), pick(&Sample::viewer_cpu) * 100,
                pick(&Sample::host_cpu) * 100, pick(&Sample::viewer_x_cpu) * 100, pick(&Sample::host_x_cpu) * 100,
                pick(&Sample::viewer_fps), pick(&Sample::host_fps));
    // The threads of the run whose viewer CPU is the median.
    std::vector<Sample> sorted = list;
    std::sort(sorted.begin(), sorted.end(), [](const Sample& a, const Sample& b) { return a.viewer_cpu < b.viewer_cpu; });
    const Sample& middle = sorted[sorted.size() / 2];
    std::printf("    viewer threads: %s\n    host threads:   %s\n", busiest(middle.viewer_threads).c_str(),
                busiest(middle.host_threads).c_str());
  }
  return 0;
}
