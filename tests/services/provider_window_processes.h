#pragma once
// Watching provider windows from outside: the windows of a display by title and the
// provider-window processes of a parent. Include after every other header: Xlib's macros
// (Status, None) would hide names in them.

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"

#include <X11/Xlib.h>

namespace jx::testing {

// Empty when the process is gone, also when it ends between the open and the read (which then
// fails with ESRCH: a stream would throw).
inline std::string read_proc_file(const std::filesystem::path& path) {
  Result<std::string> text = jx::read_file(path);
  return text.ok() ? std::move(text).value() : std::string();
}

// An X error handler that ignores the error: a window may go between listing and reading it.
inline int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Mapped top-level windows titled `title` on `display_name`; -1 when the display cannot be opened.
// A window that goes away while it is looked at is not counted (its error is ignored, not fatal).
inline int count_windows(const std::string& display_name, const std::string& title) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return -1;
  const XErrorHandler previous = XSetErrorHandler(ignore_x_error);
  const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  int found = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, children[i], net_wm_name, 0, 1024, False, utf8, &type, &format, &items, &after,
                             &data) == Success &&
          data != nullptr) {
        if (std::string(reinterpret_cast<char*>(data), items) == title) {
          XWindowAttributes attributes{};
          if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable) ++found;
        }
        XFree(data);
      }
    }
    if (children) XFree(children);
  }
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return found;
}

// The processes started with "--provider-window osmium" whose parent is `parent`.
inline std::vector<pid_t> provider_children(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_proc_file(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    const std::string cmdline = read_proc_file(entry.path() / "cmdline");
    if (cmdline.find(std::string("--provider-window") + '\0' + "osmium") != std::string::npos) {
      found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return found;
}

// The processes, other than this one, with `text` in their environment (a folder the test made
// and gave to a child): the child and whatever it started, wherever those were reparented. A
// provider window's WebKit helpers outlive the window for a moment and still write into its
// folders.
inline std::vector<pid_t> processes_mentioning(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stoi(name));
    if (pid == getpid()) continue;
    if (read_proc_file(entry.path() / "environ").find(text) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// True when `pid` has ended (no process, or a zombie waiting for its reaper).
inline bool gone(pid_t pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

}  // namespace jx::testing
