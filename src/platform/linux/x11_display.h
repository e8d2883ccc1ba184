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
inline constexpr std::string_view kConnectionLostError = "X 服务器连接已断开";

// Opens the display `name` (empty: the DISPLAY variable). The connection's descriptor is
// close-on-exec. Installs the process's recording error handler on first use. A broken
// connection does not end the process (see `connection_lost`).
Result<DisplayPtr> open_display(const std::string& name);

// Counts protocol errors on `display` from construction to `failed()`, which first waits for
// the server to process every request sent so far (XSync). A lost connection counts as failed.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  bool failed();

 private:
  Display* display_;
  unsigned long first_serial_;
};

// True once the connection to the server broke. Xlib's state for such a connection may be left
// locked, so no further Xlib call may be made on it; closing it only releases its descriptor.
bool connection_lost(Display* display);

// A toolkit that opens its own connection (GDK, for the tray) replaces the process-wide error
// handlers with its own, which would then see this layer's errors (and end the process on a lost
// connection). Called once that toolkit has started: errors of `toolkit` go on to the handlers
// it installed, those of every other connection to this layer's again.
void share_error_handlers(Display* toolkit);

// Size of the root window as the server reports it now (follows RandR changes).
bool root_size(Display* display, int& width, int& height);

}  // namespace jx::x11
