/*
 * Fills the gaps in a session's environment with this machine's facilities and starts the
 * session's threads so that a shared counter covers them from before their start until their body
 * ends.
 */
#include "session/host_shared.h"

#include <system_error>

namespace jx {

CaptureGeometry CaptureGeometry::whole_screen(int32_t width, int32_t height) {
  // Sizes of zero or below become 0; a plain cast would turn -1 into 4294967295.
  const uint32_t w = width > 0 ? static_cast<uint32_t>(width) : 0;
  const uint32_t h = height > 0 ? static_cast<uint32_t>(height) : 0;
  return CaptureGeometry{0, 0, w, h, w, h};
}

HostEnvironment HostEnvironment::with_defaults() const {
  HostEnvironment env = *this;
  if (!env.make_capturer) {
    env.make_capturer = [exclusion = env.capture_exclusion] { return create_screen_capturer(exclusion); };
  }
  if (!env.make_injector) env.make_injector = [] { return create_input_injector(); };
  if (!env.make_cursor_source) env.make_cursor_source = [] { return create_cursor_source(); };
  if (!env.clipboard) env.clipboard = create_clipboard();
  if (!env.tools) env.tools = make_null_host_tools();
  if (!env.clock) env.clock = &machine_clock();
  if (!env.running_threads) env.running_threads = std::make_shared<std::atomic<int>>(0);
  return env;
}

Status spawn_counted_thread(const std::string& name, const std::shared_ptr<std::atomic<int>>& running,
                            std::function<void()> body) {
  // Counted before the thread exists, so a caller that reads the count right after a successful
  // start already sees it; a refused start takes it back below.
  running->fetch_add(1);
  Result<bool> started = spawn_background(name, [running, body = std::move(body)] {
    struct Leave {
      std::atomic<int>& count;
      ~Leave() { count.fetch_sub(1); }
    } leave{*running};
    body();
  });
  if (!started.ok()) {
    running->fetch_sub(1);
    return Error(started.error().text);
  }
  return Ok{};
}

}  // namespace jx
