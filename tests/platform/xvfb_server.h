#pragma once
// A private X server for one test or benchmark: Xvfb on a display number it picks itself
// (-displayfd), no TCP listener, stopped and reaped when the object goes away, so that tests
// can run side by side.

#include <sys/types.h>

#include <memory>
#include <string>

namespace jx::testing {

class Xvfb {
 public:
  // Starts Xvfb with one screen of width × height × 24 bits; nullptr (with `why`) on failure.
  static std::unique_ptr<Xvfb> start(int width, int height, std::string& why);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", usable as a display name.
  const std::string& display() const { return display_; }

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

}  // namespace jx::testing
