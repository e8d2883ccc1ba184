#pragma once
// The main window's place in the capture exclusion. Main thread only.

struct GLFWwindow;

namespace jx {

void register_main_window(GLFWwindow* window);

}  // namespace jx
