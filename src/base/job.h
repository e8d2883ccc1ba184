#pragma once
// Background work with one result.
//
// `Job<T>::start("jx-name", body)` runs `body(stop)` on a named thread; the value it returns is
// the job's one result, taken without waiting by `take()`. `request_stop()` sets the stop flag
// the body is expected to check between blocking calls (each with a time-out). Dropping a job
// that still runs sets its flag and hands the thread to the background joiner, so a job can be
// dropped under a lock without waiting for it; `join()` waits in place.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/channel.h"
#include "base/result.h"
#include "base/thread.h"

namespace jx {

template <typename T>
class Job {
 public:
  using Body = std::function<T(const StopFlag& stop)>;

  Job() = default;
  Job(Job&&) noexcept = default;
  Job& operator=(Job&& other) noexcept {
    if (this != &other) {
      retire();
      thread_ = std::move(other.thread_);
      results_ = std::move(other.results_);
      stop_ = std::move(other.stop_);
      result_ = std::move(other.result_);
    }
    return *this;
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() { retire(); }

  // Starts the thread. Fails with the system's text when no thread can be started. `on_result`,
  // when given, runs on the job's thread once the result can be taken (`finished()` holds): the
  // owner that polls for it can be woken rather than look again after a while.
  static Result<Job> start(std::string name, Body body, StopFlag stop = make_stop_flag(),
                           std::function<void()> on_result = {}) {
    auto [tx, rx] = make_channel<T>(1);
    Job job;
    job.stop_ = stop;
    job.results_ = std::move(rx);
    Result<JoinHandle> thread = spawn_thread(
        std::move(name), [tx = std::move(tx), body = std::move(body), stop, on_result = std::move(on_result)]() mutable {
          tx.try_send(body(stop));
          if (on_result) on_result();
        });
    if (!thread.ok()) return thread.error();
    job.thread_ = std::move(thread).value();
    return Result<Job>(std::move(job));
  }

  // True while a thread was started and its result has not been taken.
  bool active() const { return thread_.joinable() || result_.has_value(); }

  // The result once the body returned; none while it runs (or after it was taken).
  std::optional<T> take() {
    if (!finished() || !result_) return std::nullopt;
    thread_.join();  // the body has returned: this waits only for the thread's exit
    std::optional<T> out = std::move(result_);
    result_.reset();
    return out;
  }

  // True once the body has returned (its result may still wait in `take`).
  bool finished() {
    if (result_) return true;
    if (!results_.valid()) return !thread_.joinable();
    Received<T> got = results_.try_recv();
    if (got.ok()) {
      result_ = std::move(*got.value);
      return true;
    }
    return got.status == RecvStatus::kDisconnected;
  }

  void request_stop() {
    if (stop_) stop_->store(true);
  }
  const StopFlag& stop_flag() const { return stop_; }

  // Sets the stop flag and waits for the thread.
  void join() {
    request_stop();
    thread_.join();
  }

 private:
  void retire() {
    if (!thread_.joinable()) return;
    request_stop();
    retire_thread(std::move(thread_));
  }

  JoinHandle thread_;
  Receiver<T> results_;
  StopFlag stop_;
  std::optional<T> result_;
};

}  // namespace jx
