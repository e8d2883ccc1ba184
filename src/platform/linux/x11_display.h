#pragma once
// Shared X11 plumbing for the Linux implementations: owned display connections and an error
// handler that records protocol errors instead of ending the process.
//
// Every object of this layer opens its own connection and uses it on one thread, except the
// clipboard, whose connection belongs to its own thread.

#include "platform/linux/x11_headers.h"

#include <memory>
#include <string>

#include "base/result.h"

namespace jx::x11 {

struct DisplayCloser {
  void operator()(Display* d) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

inline constexpr std::string_view kNoDisplayError = "打不开 X 显示";

// Opens the display `name` (empty: the DISPLAY variable). The connection's descriptor is
// close-on-exec. Installs the process's recording error handler on first use.
Result<DisplayPtr> open_display(const std::string& name);

// Counts protocol errors on `display` from construction to `failed()`, which first waits for
// the server to process every request sent so far (XSync).
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  bool failed();

 private:
  Display* display_;
  unsigned long first_serial_;
};

// Size of the root window as the server reports it now (follows RandR changes).
bool root_size(Display* display, int& width, int& height);

}  // namespace jx::x11
