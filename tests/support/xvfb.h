#pragma once
// A private X server for one test, benchmark or tool: Xvfb on a display number it picks itself
// (-displayfd), no TCP listener, stopped and reaped when the object goes away, so that tests
// can run side by side.

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace jx::testing {

// The failure text when no Xvfb program is on the PATH (ErrorKind::kNotFound).
inline constexpr std::string_view kXvfbNotInstalled = "Xvfb is not installed";

class Xvfb {
 public:
  // Starts Xvfb with one screen of width × height × 24 bits and waits (generously) until it
  // names its display. Errors: kXvfbNotInstalled with ErrorKind::kNotFound, or why the server
  // did not come up.
  static Result<std::unique_ptr<Xvfb>> start(int width, int height);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", usable as a display name.
  const std::string& display() const { return display_; }
  // The server's process, for measuring what it costs.
  pid_t pid() const { return pid_; }

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

// True when an executable named Xvfb is on the PATH.
bool xvfb_installed();

}  // namespace jx::testing
