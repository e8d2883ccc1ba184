#pragma once
// The one shape of background work above the connection manager. Each outside feature has a
// controller in the application object (account, Tailscale, RustDesk, game streaming, profile
// imports, relay usage); its jobs run through the controller's own `Workers`, report through
// channels the controller takes in on the UI thread, and ask for a repaint through the
// application's repaint handle. The ordered exit holds every controller's `Workers` and, in its
// jobs stage, stops them all and waits for them within what is left of its limit.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/thread.h"

namespace jx {

class OwnedThreads;

// The threads one controller started. Thread-safe; shared between the controller and the exit.
class Workers {
 public:
  using Body = std::function<void(const StopFlag& stop)>;

  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Stops what still runs and leaves its join to the background.
  ~Workers();

  // Starts `body(stop)` on a thread named `name`; `stop` is raised by `stop_all` (and is the
  // caller's to raise earlier). Workers that ended are reaped here. Fails with the system's text
  // when no thread can be started.
  Status start(std::string name, Body body, StopFlag stop = make_stop_flag());

  // Raises the stop flag of every worker still running. Any thread.
  void stop_all();

  // Waits until every worker ended or `limit_ms` passed and joins those that ended; true when
  // none is left running. Never under a lock a worker may need.
  bool join_all(int64_t limit_ms);

  // Names of the workers still running (diagnostics and tests).
  std::vector<std::string> running() const;

 private:
  struct Worker {
    std::string name;
    StopFlag stop;
    std::shared_ptr<JoinHandle> handle;
    std::shared_ptr<bool> ended;  // guarded by the shared state's mutex
  };
  struct Shared {
    std::mutex mu;
    std::condition_variable ended;
  };
  void reap_locked();

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::vector<Worker> workers_;  // guarded by shared_->mu
};

// Registers `workers` with the ordered exit under `name`: at the jobs stage they are stopped
// and joined within the time left.
void own_workers(OwnedThreads& threads, std::string name, std::shared_ptr<Workers> workers);

}  // namespace jx
