#pragma once
// The main window's native side. Main thread only, except `show_native_window`.

#include <cstdint>

struct GLFWwindow;

namespace jx {

// The window's X id (0 when there is none).
uint64_t native_window_id(GLFWwindow* window);

// Maps and raises the X window `id` through a connection of its own, so that any thread can
// bring the window back while the main thread is busy; nothing when no display can be opened.
void show_native_window(uint64_t id);

// Whether the X display the environment names can be opened at all (no DISPLAY, or a server that
// does not answer: false).
bool desktop_display_reachable();

}  // namespace jx
