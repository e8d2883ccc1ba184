#pragma once
// Fakes shared by the connection manager tests: a recording GUI context and a signal pool that
// records what it is asked to send. The fake clock scope comes from tests/support.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "connect/net_task.h"
#include "support/fake_clock.h"

namespace jx::testing {

class RecordingRepaint final : public RepaintHandle {
 public:
  void request_repaint_after(int delay_ms) override {
    std::lock_guard lock(mutex_);
    delays_.push_back(delay_ms);
  }
  std::vector<int> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(delays_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<int> delays_;
};

// A job that has already delivered `value`.
template <typename T>
Job<T> finished_job(T value) {
  auto box = std::make_shared<std::optional<T>>(std::move(value));
  Job<T> job = Job<T>::start("jx-test-job", [box](const StopFlag&) { return std::move(**box); }).value();
  job.join();
  return job;
}

// A job that runs until it is stopped and then fails.
template <typename T>
Job<T> running_job() {
  return Job<T>::start("jx-test-job", [](const StopFlag& stop) {
           while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
           return T(Error("stopped"));
         }).value();
}

// A pool whose node for every session is `node` (none when empty); records submitted messages.
class FakeSignalPool final : public SignalPool {
 public:
  Status submit(const WireMessage& message, bool) override {
    submitted.push_back(message);
    return Ok{};
  }
  std::optional<std::string> find_node_for_session(uint64_t) override {
    if (node.empty()) return std::nullopt;
    return node;
  }
  void release_reservation(uint64_t session_id) override { released.push_back(session_id); }
  void stamp_route(uint64_t, int64_t) override {}
  std::vector<SignalEvent> take_events(size_t limit) override {
    std::vector<SignalEvent> taken;
    while (!events.empty() && taken.size() < limit) {
      taken.push_back(std::move(events.front()));
      events.erase(events.begin());
    }
    return taken;
  }

  std::string node;
  std::vector<SignalEvent> events;
  std::vector<WireMessage> submitted;
  std::vector<uint64_t> released;
};

}  // namespace jx::testing
