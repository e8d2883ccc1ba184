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

#include "base/channel.h"
#include "base/repaint.h"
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

// How a controller's job reports: each value goes to the controller's receiver, which the frame
// update takes in on the UI thread, and asks the window for a frame so that it is taken in at
// once. Owned by the job's thread.
template <typename T>
class JobReports {
 public:
  JobReports(Sender<T> sender, std::shared_ptr<RepaintHandle> repaint)
      : sender_(std::move(sender)), repaint_(std::move(repaint)) {}
  // False once the controller stopped listening.
  bool send(T value) {
    const bool sent = sender_.try_send(std::move(value)) == SendStatus::kOk;
    if (repaint_) repaint_->request_repaint_after(0);
    return sent;
  }
  // For a job body that sends and asks for the frame itself (the services' run functions).
  Sender<T>& sender() { return sender_; }
  const std::shared_ptr<RepaintHandle>& repaint() const { return repaint_; }

 private:
  Sender<T> sender_;
  std::shared_ptr<RepaintHandle> repaint_;
};

// The one shape of a controller of an outside feature: its jobs run privately on its own
// `Workers`, report through `JobReports`, and the ordered exit stops and joins them under the
// controller's name (`register_for_exit`). UI thread, under the application lock, except
// `workers()`, which the exit shares.
class FeatureController {
 public:
  explicit FeatureController(std::string exit_name) : exit_name_(std::move(exit_name)) {}
  virtual ~FeatureController() = default;
  FeatureController(const FeatureController&) = delete;
  FeatureController& operator=(const FeatureController&) = delete;

  const std::string& exit_name() const { return exit_name_; }
  const std::shared_ptr<Workers>& workers() const { return workers_; }
  // Hands the workers to the ordered exit.
  void register_for_exit(OwnedThreads& threads) const { own_workers(threads, exit_name_, workers_); }

 protected:
  // Starts `body(stop, reports)` on a worker named `name` and returns the receiver of its
  // reports. A thread that cannot start fails with the system's text; nothing then runs.
  template <typename T, typename Body>
  Result<Receiver<T>> start_job(std::string name, std::shared_ptr<RepaintHandle> repaint, Body body,
                                size_t capacity = 0) {
    auto [sender, receiver] = make_channel<T>(capacity);
    auto reports = std::make_shared<JobReports<T>>(std::move(sender), std::move(repaint));
    Status started = workers_->start(std::move(name), [reports, body = std::move(body)](const StopFlag& stop) mutable {
      body(stop, *reports);
    });
    if (!started.ok()) return started.error();
    return std::move(receiver);
  }

 private:
  std::string exit_name_;
  std::shared_ptr<Workers> workers_ = std::make_shared<Workers>();
};

}  // namespace jx
