#pragma once
// Named threads and stop flags.
//
// `spawn_thread("jx-capture", fn)` starts a thread whose OS name is the name cut to 15 bytes
// (the Linux limit) while `current_thread_name()` and the logs keep the full name. The returned
// `JoinHandle` joins in its destructor.
//
// Threads that must outlive their starter (a blocking call that cannot be interrupted, a join
// that must not happen under a lock, the exit's watchdog) run as background threads:
// `spawn_background` and `retire_thread`. They are kept in one process-wide registry: a thread
// that has ended is joined at the next start, and the exit joins the rest within a bound
// (`join_background_threads`), except the threads that only wait for a child process that may
// outlive this program (`AtExit::kLeave`). Every other thread belongs to an object that joins
// it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace jx {

// Shared by every thread of one session or link; set once to ask them all to stop.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Whether the exit waits for a background thread. `kLeave` is for a thread that only waits for
// a child process to end and then releases what it held for it: the child may outlive this
// program (a client left running), the kernel hands it on when the program ends, and waiting for
// it would only hold the exit to its limit.
enum class AtExit { kJoin, kLeave };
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
  std::thread::id id() const { return thread_.get_id(); }

 private:
  friend Result<bool> spawn_background(std::string name, std::function<void()> fn, AtExit at_exit);
  std::thread thread_;
};

Result<bool> spawn_background(std::string name, std::function<void()> fn, AtExit at_exit = AtExit::kJoin);

// For tests: the next `count` starts of threads named `name` (joined or background) fail as
// the system fails them when out of threads; 0 clears.
void fail_thread_starts_for_testing(std::string name, int count);

// Starts `fn` on a new thread named `name`. An exception escaping `fn` is logged and ends only
// that thread. Fails with the system's text when no thread can be started (never throws).
Result<JoinHandle> spawn_thread(std::string name, std::function<void()> fn);

// Starts `fn` on a background thread named `name`, kept in the registry until it is joined.
// Fails with the system's text when no thread can be started.
Result<bool> spawn_background(std::string name, std::function<void()> fn, AtExit at_exit);

// Joins `handle` on a background thread, so the caller never waits for it. A thread that cannot
// be started for that joins in place.
void retire_thread(JoinHandle handle);

// Background threads still running, those left at the exit included.
size_t background_thread_count();

// Waits until no background thread runs or `limit_ms` passed; true when none runs.
bool wait_background_threads(int64_t limit_ms);

// Waits until no background thread the exit joins runs or `limit_ms` passed, joins those that
// have ended and returns the names of those still running (left to run; the process ends around
// them). Threads started with `AtExit::kLeave` are neither waited for nor named. Any thread but a
// background thread waits here; the exit calls it last.
std::vector<std::string> join_background_threads(int64_t limit_ms);

// The full name given to spawn_thread, or "main" / "unnamed" for other threads.
std::string_view current_thread_name();

// The OS-level name: `name` cut to at most 15 bytes without splitting a UTF-8 sequence.
std::string os_thread_name(std::string_view name);

}  // namespace jx
