#pragma once
// Shared by the benchmarks of two real programs in a session: a host and a viewer, each on its
// own Xvfb display, started afresh and brought to the viewer's password dialog.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "program_under_x.h"
#include "support/test_env.h"

// Xlib last: its macros would hide names of the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

namespace jx::bench {

// Makes an X error (a window that went away meanwhile) a line on standard error, never fatal.
inline void report_x_errors() {
  XSetErrorHandler([](Display*, XErrorEvent* error) {
    std::fprintf(stderr, "X error %d (request %d.%d)\n", error->error_code, error->request_code, error->minor_code);
    return 0;
  });
}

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

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Everything ends with the object: the programs first, then their displays and folders.
struct TwoPrograms {
  TwoPrograms(int width, int height) : display_host(width, height), display_viewer(width, height) {}

  // Starts `program` as the host, with a red window on its screen away from its program window
  // (something to recognise on the viewer's), then as the viewer, and connects the viewer to the
  // host's data port on 127.0.0.1 up to its password dialog, the host's one-time password typed
  // in; the dialog's "连接" is left to the caller. "" when all went well, else what did not.
  std::string start(const std::string& program) {
    if (!display_host.ok() || !display_viewer.ok()) return display_host.error() + display_viewer.error();
    Display* xh = display_host.display();
    Display* xv = display_viewer.display();
    testing::create_filled_window(xh, 1300, 700, 180, 100, 0xFF0000);
    testing::ProgramStart start;
    start.program = program;
    host = std::make_unique<testing::ProgramInstance>(display_host.name(), home_host.path(), start);
    if (!testing::wait_for_log(home_host.path(), " 已就绪")) {
      return "host not ready:\n" + testing::startup_log(home_host.path());
    }
    const std::string port = testing::data_port_from_log(home_host.path());
    host_window = testing::find_program_window(xh);
    if (port.empty() || host_window == 0 || !testing::wait_for_settled_window(xh, host_window)) return "host window";
    const std::string password = testing::copy_one_time_password(xh, host_window, home_host.path());
    if (password.empty()) return "no one-time password";

    viewer = std::make_unique<testing::ProgramInstance>(display_viewer.name(), home_viewer.path(), start);
    if (!testing::wait_for_log(home_viewer.path(), "界面构建完成")) return "viewer not started";
    viewer_window = testing::find_program_window(xv);
    if (viewer_window == 0 || !testing::wait_for_settled_window(xv, viewer_window)) return "viewer window";
    if (!testing::enter_address_and_password(xv, viewer_window, home_viewer.path(), "127.0.0.1:" + port, password)) {
      return "password dialog";
    }
    return "";
  }

  testing::TempDir home_host;
  testing::TempDir home_viewer;
  testing::XDisplayServer display_host;
  testing::XDisplayServer display_viewer;
  std::unique_ptr<testing::ProgramInstance> host;
  std::unique_ptr<testing::ProgramInstance> viewer;
  Window host_window = 0;
  Window viewer_window = 0;
};

}  // namespace jx::bench
