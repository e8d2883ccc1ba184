#pragma once
// The native main window: GLFW with an OpenGL 3 context and Dear ImGui's GLFW and OpenGL 3
// backends. Everything here runs on the main thread except `GlfwRepaint::request_repaint_after`.

#include <memory>
#include <string>

#include "app/app.h"
#include "base/result.h"

namespace jx {

inline constexpr std::string_view kWindowTitle = "澄岚远程";

// Wakes the main window's event loop from any thread (a second start, a finished job).
void post_window_wake();

// Creates the undecorated 1000 × 660 window (minimum 520 × 400), builds the application with
// `create_app` and runs frames until an exit request; then shuts the runtime down and ends the
// process with code 0 (never returns). Returns an error when the window or its context cannot be
// created.
Status run_main_window(Runtime& runtime, const AppOptions& options);

}  // namespace jx
