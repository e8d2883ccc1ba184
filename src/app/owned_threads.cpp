/*
 * Keeps a locked list of threads and ending steps, and ends them stage by stage against one shared
 * deadline. Entries come in through own, spawn and add_step; shut_down then works on a copy of the
 * list, so stop functions and joins run without the lock held. Each thread goes to join_within,
 * which turns an unbounded join into a timed wait.
 */
#include "app/owned_threads.h"

#include <algorithm>
#include <condition_variable>

namespace jx {

bool join_within(std::shared_ptr<JoinHandle> handle, int64_t limit_ms) {
  if (!handle || !handle->joinable()) return true;
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool joined = false;
  };
  // Shared with the helper thread, because after a timeout this function returns while the helper
  // may still lock and write here.
  auto done = std::make_shared<Done>();
  Result<bool> started = spawn_background("jx-exit-join", [handle, done] {
    handle->join();
    std::lock_guard lock(done->mu);
    done->joined = true;
    done->cv.notify_all();
  });
  if (!started.ok()) {
    // No thread to wait with: join in place (the watchdog stays the backstop).
    handle->join();
    return true;
  }
  std::unique_lock lock(done->mu);
  // A negative limit becomes 0, and the condition is tested before any waiting, so a join that has
  // already finished counts even with no time left.
  return done->cv.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(limit_ms, 0)),
                           [&] { return done->joined; });
}

void OwnedThreads::own(ShutdownStage stage, std::string name, JoinHandle handle, std::function<void()> stop) {
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{stage, std::move(name), std::make_shared<JoinHandle>(std::move(handle)), nullptr,
                           std::move(stop), {}});
}

Status OwnedThreads::spawn(ShutdownStage stage, std::string name, std::function<void()> body,
                           std::function<void()> stop) {
  // Set once body returns, so running() can leave the thread out before anyone has joined it.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  JX_ASSIGN_OR_RETURN(JoinHandle handle, spawn_thread(name, [body = std::move(body), ended] {
                        body();
                        ended->store(true);
                      }));
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{stage, std::move(name), std::make_shared<JoinHandle>(std::move(handle)), ended,
                           std::move(stop), {}});
  return Ok{};
}

void OwnedThreads::add_step(ShutdownStage stage, std::string name, Step step) {
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{stage, std::move(name), nullptr, nullptr, {}, std::move(step)});
}

std::vector<std::string> OwnedThreads::shut_down(int64_t deadline_ms, Clock& clock) {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mu_);
    entries = entries_;
  }
  // Stable, so entries of one stage keep the order in which they were added.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.stage < b.stage; });
  std::vector<std::string> abandoned;
  // Worked out anew for each entry: with the deadline at 5000 and the clock at 4200 the next wait
  // gets 800 ms; if that takes 500, the following one gets 300, and past the deadline it is 0.
  auto remaining = [&] { return std::max<int64_t>(deadline_ms - clock.monotonic_ms(), 0); };
  for (size_t first = 0; first < entries.size();) {
    size_t last = first;
    while (last < entries.size() && entries[last].stage == entries[first].stage) ++last;
    for (size_t i = first; i < last; ++i) {
      if (entries[i].stop) entries[i].stop();
    }
    for (size_t i = first; i < last; ++i) {
      Entry& entry = entries[i];
      const bool done = entry.step ? entry.step(remaining()) : join_within(entry.handle, remaining());
      if (!done) abandoned.push_back(entry.name);
    }
    first = last;
  }
  return abandoned;
}

std::vector<std::string> OwnedThreads::running() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const Entry& entry : entries_) {
    if (entry.handle && entry.handle->joinable() && !(entry.ended && entry.ended->load())) names.push_back(entry.name);
  }
  return names;
}

}  // namespace jx
