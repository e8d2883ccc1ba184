#include "base/thread.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>

#include "base/log.h"

namespace jx {
namespace {
thread_local std::string t_thread_name;

struct BackgroundCount {
  std::mutex mu;
  std::condition_variable idle;
  size_t running = 0;
};

BackgroundCount& background() {
  static BackgroundCount* count = new BackgroundCount;  // never destroyed: threads may outlive main
  return *count;
}
}  // namespace

void JoinHandle::join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

std::string os_thread_name(std::string_view name) {
  size_t n = name.size() < 15 ? name.size() : 15;
  // Do not cut inside a multi-byte UTF-8 sequence.
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

namespace {

struct RefusedStarts {
  std::mutex mu;
  std::map<std::string, int> remaining;
};

RefusedStarts& refused_starts() {
  static RefusedStarts refused;
  return refused;
}

bool take_refused_start(const std::string& name) {
  RefusedStarts& refused = refused_starts();
  std::lock_guard lock(refused.mu);
  auto it = refused.remaining.find(name);
  if (it == refused.remaining.end()) return false;
  if (--it->second <= 0) refused.remaining.erase(it);
  return true;
}

}  // namespace

Result<JoinHandle> spawn_thread(std::string name, std::function<void()> fn) {
  if (take_refused_start(name)) return Error(std::system_category().message(EAGAIN));
  try {
    std::thread t([name = std::move(name), fn = std::move(fn)]() mutable {
      t_thread_name = name;
      pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
      try {
        fn();
      } catch (const std::exception& e) {
        log_line("线程 " + name + " 异常退出：" + e.what());
      } catch (...) {
        log_line("线程 " + name + " 异常退出");
      }
    });
    return JoinHandle(std::move(t));
  } catch (const std::system_error& e) {
    return Error(std::string(e.what()));
  }
}

void fail_thread_starts_for_testing(std::string name, int count) {
  RefusedStarts& refused = refused_starts();
  std::lock_guard lock(refused.mu);
  if (count > 0) {
    refused.remaining[std::move(name)] = count;
  } else {
    refused.remaining.erase(name);
  }
}

Result<bool> spawn_background(std::string name, std::function<void()> fn) {
  BackgroundCount& count = background();
  {
    std::lock_guard lock(count.mu);
    ++count.running;
  }
  Result<JoinHandle> handle = spawn_thread(std::move(name), [fn = std::move(fn), &count] {
    fn();
    std::lock_guard lock(count.mu);
    --count.running;
    count.idle.notify_all();
  });
  if (!handle.ok()) {
    std::lock_guard lock(count.mu);
    --count.running;
    count.idle.notify_all();
    return handle.error();
  }
  handle->thread_.detach();
  return true;
}

void retire_thread(JoinHandle handle) {
  if (!handle.joinable()) return;
  auto shared = std::make_shared<JoinHandle>(std::move(handle));
  if (!spawn_background("jx-join", [shared] { shared->join(); }).ok()) shared->join();
}

size_t background_thread_count() {
  BackgroundCount& count = background();
  std::lock_guard lock(count.mu);
  return count.running;
}

bool wait_background_threads(int64_t limit_ms) {
  BackgroundCount& count = background();
  std::unique_lock lock(count.mu);
  return count.idle.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return count.running == 0; });
}

std::string_view current_thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  return "unnamed";
}

}  // namespace jx
