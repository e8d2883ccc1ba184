/*
 * Opens X connections and keeps protocol errors and lost connections from ending the process,
 * recording both per Display under one mutex. The handlers Xlib calls fill two tables; ErrorTrap
 * and connection_lost read them, and DisplayCloser clears a connection's entries as it closes it.
 * Once a toolkit has installed its own handlers, share_error_handlers puts dispatching ones in
 * front that route by Display.
 */
#include "platform/linux/x11_display.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"

namespace jx::x11 {
namespace {

// The serial of the latest failed request of each open connection.
std::mutex g_errors_mu;
std::unordered_map<Display*, unsigned long>& last_errors() {
  static std::unordered_map<Display*, unsigned long> m;
  return m;
}

int record_error(Display* display, XErrorEvent* event) {
  std::lock_guard lock(g_errors_mu);
  // Keeping only the latest serial is enough, since a trap asks just whether some failure came at
  // or after its start.
  last_errors()[display] = event->serial;
  return 0;
}

// A lost connection must not end the process: the display is left marked broken, its calls
// fail, and the object that owns it reports errors until it is dropped.
std::unordered_set<Display*>& lost_displays() {
  static std::unordered_set<Display*> s;
  return s;
}

// Xlib calls this after the I/O error handler; its default counterpart exits the process, so
// returning is what lets the program go on.
void keep_running_after_io_error(Display* display, void*) {
  std::lock_guard lock(g_errors_mu);
  lost_displays().insert(display);
}

int note_io_error(Display*) {
  log_line("X 服务器连接已断开");
  return 0;
}

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { 
    XSetErrorHandler(record_error);
    XSetIOErrorHandler(note_io_error);
  });
}

// The toolkit connection and the handlers it installed (see `share_error_handlers`).
std::atomic<Display*> g_toolkit_display{nullptr};
std::atomic<XErrorHandler> g_toolkit_error{nullptr};
std::atomic<XIOErrorHandler> g_toolkit_io_error{nullptr};

int shared_error(Display* display, XErrorEvent* event) {
  XErrorHandler toolkit = g_toolkit_error.load();
  if (display == g_toolkit_display.load() && toolkit != nullptr) return toolkit(display, event);
  return record_error(display, event);
}

int shared_io_error(Display* display) {
  XIOErrorHandler toolkit = g_toolkit_io_error.load();
  if (display == g_toolkit_display.load() && toolkit != nullptr) return toolkit(display);
  return note_io_error(display);
}

}  // namespace

void share_error_handlers(Display* toolkit) {
  install_error_handler();
  XErrorHandler error = XSetErrorHandler(shared_error);
  XIOErrorHandler io_error = XSetIOErrorHandler(shared_io_error);
  // A repeated call gets shared_error back as the previous handler; storing that would make it
  // call itself without end. If record_error was still installed, the pointer stays null and
  // errors fall through to it.
  if (error != shared_error && error != record_error) g_toolkit_error.store(error);
  if (io_error != shared_io_error && io_error != note_io_error) g_toolkit_io_error.store(io_error);
  g_toolkit_display.store(toolkit);
}

Result<DisplayPtr> open_display(const std::string& name) {
  install_error_handler();
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (d == nullptr) return Error(kNoDisplayError);
  XSetIOErrorExitHandler(d, keep_running_after_io_error, nullptr);
  const int fd = ConnectionNumber(d);
  // The current flags are read first so that adding close-on-exec keeps the others.
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  return DisplayPtr(d);
}

// With NextRequest at 120, a late error for request 118 is ignored, while one for 121 counts as a
// failure.
ErrorTrap::ErrorTrap(Display* display) : display_(display), first_serial_(NextRequest(display)) {}

bool ErrorTrap::failed() {
  if (connection_lost(display_)) return true;
  XSync(display_, False);
  // XSync may itself discover the loss, hence the second check. The mutex is taken only
  // afterwards, because record_error locks it while XSync runs.
  if (connection_lost(display_)) return true;
  std::lock_guard lock(g_errors_mu);
  auto it = last_errors().find(display_);
  return it != last_errors().end() && it->second >= first_serial_;
}

void DisplayCloser::operator()(Display* d) const {
  if (d == nullptr) return;
  bool lost = false;
  {
    std::lock_guard lock(g_errors_mu);
    // Entries are keyed by address, which a later Display may reuse, so stale ones must go. The
    // lock ends before XCloseDisplay, which can still run the error handler.
    last_errors().erase(d);
    lost = lost_displays().erase(d) != 0;
  }
  if (lost) {
    close(ConnectionNumber(d));  // the Display itself is left behind: freeing it would need Xlib
    return;
  }
  XCloseDisplay(d);
}

bool connection_lost(Display* display) {
  std::lock_guard lock(g_errors_mu);
  return lost_displays().count(display) != 0;
}

bool root_size(Display* display, int& width, int& height) {
  Window root_return = 0;
  int x = 0, y = 0;
  unsigned int w = 0, h = 0, border = 0, depth = 0;
  // On failure width and height keep the caller's values.
  if (!XGetGeometry(display, DefaultRootWindow(display), &root_return, &x, &y, &w, &h, &border, &depth)) return false;
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return true;
}

}  // namespace jx::x11
