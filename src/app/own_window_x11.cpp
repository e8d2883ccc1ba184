// The main window's native id (registered with the capture exclusion, so a host session never
// streams the program's own window) and showing it from other threads. Kept
// apart because the native GLFW header pulls in Xlib, whose macros clash with our own names.
#include "app/own_window.h"

#include <mutex>

#include "base/ui_thread.h"

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

// After GLFW's native header, whose X extension headers need Xlib's `Status` macro.
#include "platform/linux/x11_display.h"

namespace jx {

bool desktop_display_reachable() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}


uint64_t native_window_id(GLFWwindow* window) {
  JX_ASSERT_UI_THREAD();
  return static_cast<uint64_t>(glfwGetX11Window(window));
}

void show_native_window(uint64_t id) {
  static std::mutex mu;
  static x11::DisplayPtr display;  // opened on first use, kept for the process's life
  std::lock_guard lock(mu);
  if (!display) {
    Result<x11::DisplayPtr> opened = x11::open_display("");
    if (!opened.ok()) return;
    display = std::move(opened).value();
  }
  if (x11::connection_lost(display.get())) return;
  // A window gone meanwhile gives a BadWindow that the layer's handler records and drops.
  XMapRaised(display.get(), static_cast<::Window>(id));
  XFlush(display.get());
}

}  // namespace jx
