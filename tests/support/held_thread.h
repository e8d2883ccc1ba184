#pragma once
// A background thread (base/thread.h's registry) that stays until the test lets it go: for tests
// of what joins, names or waits for the threads still running.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/thread.h"
#include "support/eventually.h"
#include "support/process_state.h"

namespace jx::testing {

class HeldBackgroundThread {
 public:
  // Starts `name` through `spawn_background`; it waits until `release`. Check `started`.
  explicit HeldBackgroundThread(std::string name) : name_(std::move(name)) {
    started_ = spawn_background(name_, [gate = gate_] {
                 std::unique_lock lock(gate->mu);
                 gate->cv.wait(lock, [&] { return gate->open; });
               }).ok();
  }
  // Lets the thread end, so that a test that fails midway leaves no thread waiting for ever.
  ~HeldBackgroundThread() { release(); }
  HeldBackgroundThread(const HeldBackgroundThread&) = delete;
  HeldBackgroundThread& operator=(const HeldBackgroundThread&) = delete;

  bool started() const { return started_; }
  // Waits until the thread runs under its name, which on a loaded machine can be a while after
  // its start; false when it never did.
  bool named() const {
    return started_ && eventually([&] { return thread_names().count(name_) == 1; });
  }
  void release() {
    {
      std::lock_guard lock(gate_->mu);
      gate_->open = true;
    }
    gate_->cv.notify_all();
  }

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  std::string name_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  bool started_ = false;
};

}  // namespace jx::testing
