#pragma once
// State shared between the threads of one host session, and the host's replaceable platform
// facilities.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"
#include "platform/capture_exclusion.h"
#include "platform/clipboard.h"
#include "platform/cursor_source.h"
#include "platform/input_injector.h"
#include "platform/screen_capturer.h"
#include "session/session_tools.h"

namespace jx {

// Frames queued and not yet written at which the host neither captures nor reports the pointer.
inline constexpr uint64_t kMaxFramesInFlight = 2;

// Where the viewer's picture comes from on the host's screen. The capture loop writes it after
// each sent picture; the receive thread and the cursor thread copy it under the lock.
struct CaptureGeometry {
  int32_t origin_x = 0;  // the captured area's top-left corner within the screen picture
  int32_t origin_y = 0;
  uint32_t area_width = 0;  // the captured area in screen pixels
  uint32_t area_height = 0;
  uint32_t frame_width = 0;  // the picture the viewer receives, after scaling
  uint32_t frame_height = 0;

  bool operator==(const CaptureGeometry&) const = default;

  // The whole screen, unscaled: the values before the first picture.
  static CaptureGeometry whole_screen(int32_t width, int32_t height);
};

// A value behind its own lock, held only to copy it in or out. Any thread.
template <typename T>
class Shared {
 public:
  Shared() = default;
  explicit Shared(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

using SharedGeometry = Shared<CaptureGeometry>;
// The latest failure of injection, capture or thread start; empty at start.
using SharedStatus = Shared<std::string>;
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// The host's platform facilities. Each factory is called on the thread that then owns the
// object; the clipboard and the tools are shared by the session's threads. The program passes
// its one clipboard and its capture exclusion; tests and tools replace the rest (test-pattern
// capture, recording injector, memory clipboard).
struct HostEnvironment {
  std::function<std::unique_ptr<ScreenCapturer>()> make_capturer;
  std::function<std::unique_ptr<InputInjector>()> make_injector;
  std::function<std::unique_ptr<CursorSource>()> make_cursor_source;
  std::shared_ptr<Clipboard> clipboard;
  // The program's own windows, blanked by the default capturer while exclusion is on; nothing is
  // blanked when null.
  std::shared_ptr<const CaptureExclusion> capture_exclusion;
  std::shared_ptr<HostSessionTools> tools;
  // Paces capture and times the cursor refresh; the program gives the runtime's clock, the
  // machine's is taken when null. Must outlive the session's threads.
  Clock* clock = nullptr;
  // Counts the session's threads that are still running (each thread adds itself when it
  // starts and removes itself when it ends); created when null.
  std::shared_ptr<std::atomic<int>> running_threads;
  // Where the game-stream tunnel replays to Sunshine (127.0.0.1 in the product).
  std::string sunshine_host_target = "127.0.0.1";

  // Every member that is empty takes this machine's facility (a new clipboard of its own, the
  // do-nothing tools).
  HostEnvironment with_defaults() const;
};

// Starts a background thread named `name` (base/thread.h: joined once it ends, at the latest by
// the exit) that is counted in `running` while it runs. Fails with the system's text when no
// thread can be started.
Status spawn_counted_thread(const std::string& name, const std::shared_ptr<std::atomic<int>>& running,
                            std::function<void()> body);

}  // namespace jx
