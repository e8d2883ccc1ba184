#pragma once
// Named threads and stop flags.
//
// `spawn_thread("jx-capture", fn)` starts a thread whose OS name is the name cut to 15 bytes
// (the Linux limit) while `current_thread_name()` and the logs keep the full name. The returned
// `JoinHandle` joins in its destructor; `detach()` lets a thread run on alone.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace jx {

// Shared by every thread of one session or link; set once to ask them all to stop.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::thread thread) : thread_(std::move(thread)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      join();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~JoinHandle() { join(); }

  bool joinable() const { return thread_.joinable(); }
  // Waits for the thread; a no-op when already joined or detached, or when called from the
  // thread itself (which then detaches it).
  void join();
  void detach() {
    if (thread_.joinable()) thread_.detach();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  std::thread thread_;
};

// Starts `fn` on a new thread named `name`. An exception escaping `fn` is logged and ends only
// that thread.
JoinHandle spawn_thread(std::string name, std::function<void()> fn);

// The full name given to spawn_thread, or "main" / "unnamed" for other threads.
std::string_view current_thread_name();

// The OS-level name: `name` cut to at most 15 bytes without splitting a UTF-8 sequence.
std::string os_thread_name(std::string_view name);

}  // namespace jx
