#pragma once
// A private Xvfb display and the real program started on it with its own data and runtime
// folders, for end-to-end tests. Everything is stopped when the objects go away.

#include <sys/types.h>

#include <X11/Xlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace jx::testing {

class XDisplayServer {
 public:
  XDisplayServer();
  ~XDisplayServer();
  bool ok() const { return display_ != nullptr; }
  const std::string& name() const { return name_; }
  Display* display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
  Display* display_ = nullptr;
};

class ProgramInstance {
 public:
  // Starts the program on `display` with LOCALAPPDATA and XDG_RUNTIME_DIR under `home`.
  ProgramInstance(const std::string& display, const std::filesystem::path& home,
                  const std::vector<std::string>& args = {});
  ~ProgramInstance();
  // Waits up to `timeout_ms` for the process to end; its exit code, or none.
  std::optional<int> wait_exit(int timeout_ms);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The start-up log and the audit log under `home` ("" when missing).
std::string startup_log(const std::filesystem::path& home);
std::string audit_log(const std::filesystem::path& home);

// Waits until `text` appears in the start-up log.
bool wait_for_log(const std::filesystem::path& home, const std::string& text, int timeout_ms);

// The program's top-level window (a mapped 1000 × 660 window), or 0.
Window find_program_window(Display* display, int timeout_ms);

// Moves the pointer to (x, y) of the root window and clicks the left button.
void click_at(Display* display, int x, int y);

// Types `text` (ASCII) with XTest key events into the focused window.
void type_text(Display* display, const std::string& text);
void press_key(Display* display, unsigned long keysym);

// Number of root-window pixels of `display` within `rect` close to pure red; the bounding box of
// those pixels is stored in `box` (x0, y0, x1, y1) when there are any.
int count_red_pixels(Display* display, int x, int y, int width, int height, int box[4]);

// A window filled with `pixel` at the given place, mapped and flushed; selects button and key
// presses so that a test can see injected input.
Window create_filled_window(Display* display, int x, int y, int width, int height, unsigned long pixel);

// The CLIPBOARD selection of `display` as UTF-8 text ("" when nobody owns it in time).
std::string read_clipboard(Display* display, int timeout_ms);

// `import -window root` into the artefact folder; returns the file's path.
std::filesystem::path screenshot(const std::string& display, const std::string& file_name);

}  // namespace jx::testing
