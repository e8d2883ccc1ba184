#include "app/app_workers.h"

#include <algorithm>
#include <chrono>

#include "app/owned_threads.h"

namespace jx {

Status Workers::start(std::string name, Body body, StopFlag stop) {
  auto ended = std::make_shared<bool>(false);
  std::lock_guard lock(shared_->mu);
  reap_locked();
  auto handle = spawn_thread(name, [shared = shared_, ended, stop, body = std::move(body)] {
    body(stop);
    std::lock_guard done(shared->mu);
    *ended = true;
    shared->ended.notify_all();
  });
  if (!handle.ok()) return handle.error();
  workers_.push_back(Worker{std::move(name), std::move(stop), std::make_shared<JoinHandle>(std::move(handle).value()), ended});
  return {};
}

Workers::~Workers() {
  // Taken out under the lock, retired outside it: a worker still running takes the lock as it
  // ends, and a join done in place (when no joining thread can start) must not wait on that.
  std::vector<Worker> left;
  {
    std::lock_guard lock(shared_->mu);
    left = std::move(workers_);
  }
  for (Worker& worker : left) {
    worker.stop->store(true);
    retire_thread(std::move(*worker.handle));
  }
}

void Workers::reap_locked() {
  std::vector<Worker> running;
  for (Worker& worker : workers_) {
    if (*worker.ended) {
      retire_thread(std::move(*worker.handle));  // its body has returned: the join is brief
    } else {
      running.push_back(std::move(worker));
    }
  }
  workers_ = std::move(running);
}

void Workers::stop_all() {
  std::lock_guard lock(shared_->mu);
  for (Worker& worker : workers_) {
    if (!*worker.ended) worker.stop->store(true);
  }
}

bool Workers::join_all(int64_t limit_ms) {
  std::unique_lock lock(shared_->mu);
  const bool all_ended = shared_->ended.wait_for(
      lock, std::chrono::milliseconds(std::max<int64_t>(limit_ms, 0)),
      [&] { return std::all_of(workers_.begin(), workers_.end(), [](const Worker& w) { return *w.ended; }); });
  std::vector<std::shared_ptr<JoinHandle>> joinable;
  for (Worker& worker : workers_) {
    if (*worker.ended) joinable.push_back(worker.handle);
  }
  std::erase_if(workers_, [](const Worker& w) { return *w.ended; });
  lock.unlock();
  // Each of these bodies has returned: only the thread's own exit is waited for.
  for (const std::shared_ptr<JoinHandle>& handle : joinable) {
    if (handle->joinable()) handle->join();
  }
  return all_ended;
}

std::vector<std::string> Workers::running() const {
  std::lock_guard lock(shared_->mu);
  std::vector<std::string> names;
  for (const Worker& worker : workers_) {
    if (!*worker.ended) names.push_back(worker.name);
  }
  return names;
}

void own_workers(OwnedThreads& threads, std::string name, std::shared_ptr<Workers> workers) {
  threads.add_step(ShutdownStage::kJobs, std::move(name), [workers](int64_t remaining_ms) {
    workers->stop_all();
    return workers->join_all(remaining_ms);
  });
}

}  // namespace jx
