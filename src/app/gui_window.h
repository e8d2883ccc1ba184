#pragma once
// The native main window: GLFW with an OpenGL 3 context and Dear ImGui's GLFW and OpenGL 3
// backends, and the loop that runs its frames. Everything here runs on the main thread except
// `post_window_wake` and the GUI's repaint handle.

#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "base/clock.h"
#include "base/result.h"

namespace jx {

inline constexpr std::string_view kWindowTitle = "澄岚远程";
// The longest the loop waits for an event or a repaint request before it runs a frame anyway.
inline constexpr int kIdleFrameWaitMs = 900;

// Wakes the main window's event loop from any thread (a second start, a finished job).
void post_window_wake();

// Milliseconds from the toolkit's last frame until the caret of the text field being edited
// next shows or hides; none when no caret blinks. The frame that comes then draws the change.
std::optional<int> caret_blink_wait_ms();

// One frame of the loop: stage marks (`stage_mark_us`, 0 while stage timing is off) and whether
// its drawing reached the screen.
struct WindowFrame {
  int64_t woke_us = 0;     // the wait for events ended
  int64_t updated_us = 0;  // the frame update ran and the toolkit built its drawing commands
  int64_t drawn_us = 0;    // the renderer took the commands (drawn frames only)
  int64_t swapped_us = 0;  // the picture went to the window system (drawn frames only)
  bool drew = false;
};

// The undecorated 1000 × 660 window (minimum 520 × 400) with its GL context current on the
// calling thread and the toolkit set up. Frames are drawn only when what they show changed;
// during a session the swap does not wait for the display's refresh.
class MainWindow {
 public:
  // Fails with GLFW's text when the window or its context cannot be created.
  static Result<std::unique_ptr<MainWindow>> open(Clock& clock);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  std::shared_ptr<GuiContext> gui();
  WindowPort& port();
  uint64_t native_id() const;

  // Waits for an event, a due repaint or at most kIdleFrameWaitMs, then runs one frame of
  // `shared`'s application under its lock.
  void wait_and_run_frame(SharedApp& shared);
  const WindowFrame& last_frame() const;
  uint64_t frames_drawn() const;

  struct Parts;

 private:
  explicit MainWindow(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// Opens the main window, builds the application with `App::create` and runs frames until an
// exit request; then shuts the runtime down and ends the process with code 0 (never returns).
// Returns an error when the window or its context cannot be created.
Status run_main_window(Runtime& runtime, const AppOptions& options);

}  // namespace jx
