#pragma once
// The threads and jobs the program's runtime owns, and their bounded shutdown. Each entry
// belongs to a stage; the shutdown runs the stages in order, first telling every entry of the
// stage to stop, then waiting for each within what is left of one overall deadline. An entry
// that does not end in time is abandoned (left to run; the process ends around it).

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/thread.h"

namespace jx {

enum class ShutdownStage : uint8_t {
  kTray = 0,
  kWake = 1,
  kSessionTick = 2,
  kSessions = 3,
  kListeners = 4,
  kJobs = 5,
  kFileSends = 6,
};

class OwnedThreads {
 public:
  // An ending step: asked once with the milliseconds left; true when it is done in time.
  using Step = std::function<bool(int64_t remaining_ms)>;

  // Owns `handle`: at its stage `stop` runs (empty: nothing beyond the runtime's stop flag),
  // then the thread is joined within the time left. Any thread.
  void own(ShutdownStage stage, std::string name, JoinHandle handle, std::function<void()> stop = {});
  // Starts `body` on a thread named `name` and owns it as above. Fails with the system's text
  // when the thread cannot be started (nothing is owned then).
  Status spawn(ShutdownStage stage, std::string name, std::function<void()> body, std::function<void()> stop = {});
  // Runs `step` at its stage (on the thread running the shutdown).
  void add_step(ShutdownStage stage, std::string name, Step step);

  // Runs every stage in order until `deadline_ms` on `clock`'s monotonic time; returns the names
  // of the entries abandoned. Entries added later are not run. Call once.
  std::vector<std::string> shut_down(int64_t deadline_ms, Clock& clock);

  // Threads owned and not yet ended (for tests and diagnostics).
  std::vector<std::string> running() const;

 private:
  struct Entry {
    ShutdownStage stage;
    std::string name;
    std::shared_ptr<JoinHandle> handle;  // threads only
    std::shared_ptr<std::atomic<bool>> ended;  // threads started by `spawn` only
    std::function<void()> stop;
    Step step;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
};

// Joins `handle` when its thread ends within `limit_ms`; otherwise leaves it to a background
// thread that joins it later. True when joined in time.
bool join_within(std::shared_ptr<JoinHandle> handle, int64_t limit_ms);

}  // namespace jx
