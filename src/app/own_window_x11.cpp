// Registers the main window with the capture exclusion, so a host session never streams the
// program's own window (its codes, the approval dialog). Kept apart because the native GLFW
// header pulls in Xlib, whose macros clash with our own names.
#include "app/own_window.h"

#include "connect/process_defaults.h"

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

namespace jx {

void register_main_window(GLFWwindow* window) {
  const auto id = static_cast<uint64_t>(glfwGetX11Window(window));
  if (id != 0) process_capture_exclusion()->register_window(id);
}

}  // namespace jx
