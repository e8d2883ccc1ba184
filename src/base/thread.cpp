/*
 * Starts named threads, contains their exceptions and keeps a registry of background threads until
 * they are joined. `spawn_background` counts a thread, starts it through `spawn_thread` and then
 * files its handle; the thread itself marks its entry as ended on the way out. Either side may
 * reach the entry first, so a handle is taken for joining only when it is both filed and marked.
 * The registry is guarded by one mutex, and joins happen after it is released so that they do not
 * hold up other starts and exits.
 */
#include "base/thread.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/log.h"

namespace jx {
namespace {
thread_local std::string t_thread_name;

// The background threads: each is kept here until it is joined, by the next start once it has
// ended, or by `join_background_threads` at the exit.
struct BackgroundCount {
  struct Entry {
    std::string name;
    std::thread thread;
    bool ended = false;
    AtExit at_exit = AtExit::kJoin;
  };
  std::mutex mu;
  std::condition_variable idle;
  size_t running = 0;
  size_t running_joined_at_exit = 0;  // of `running`, those the exit waits for
  uint64_t next_id = 0;
  std::map<uint64_t, Entry> threads;  // by start order

  // Takes the threads that have ended, for the caller to join outside the lock.
  std::vector<std::thread> take_ended() {
    std::vector<std::thread> ended;
    for (auto it = threads.begin(); it != threads.end();) {
      if (it->second.ended && it->second.thread.joinable()) {  // ended, and filed by its starter
        // The handle is moved out before the entry is erased, because destroying a joinable
        // `std::thread` terminates the process.
        ended.push_back(std::move(it->second.thread));
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
    return ended;
  }
};

void join_all(std::vector<std::thread>& threads) {
  for (std::thread& thread : threads) {
    // A thread cannot join itself: `join` would throw, so its handle is detached instead.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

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

// With 14 ASCII bytes followed by a three-byte character, the cut at 15 falls on a continuation
// byte, so it moves back to 14 and drops the whole character.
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

// Uses up one planned refusal for `name`; a count of 2 refuses two starts, and the entry goes when
// it reaches zero.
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
      // Linux rejects a name longer than 15 bytes outright rather than cutting it, hence the
      // shortened form.
      pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
      // An exception leaving a thread's function would terminate the whole process, so it is
      // caught and logged here.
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

Result<bool> spawn_background(std::string name, std::function<void()> fn, AtExit at_exit) {
  BackgroundCount& count = background();
  const bool joined_at_exit = at_exit == AtExit::kJoin;
  uint64_t id = 0;
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(count.mu);
    // Counted before the start, because the thread may finish and decrement before this function
    // continues; a waiter also cannot see zero while the start is under way.
    ++count.running;
    if (joined_at_exit) ++count.running_joined_at_exit;
    id = count.next_id++;
    ended = count.take_ended();
  }
  join_all(ended);
  Result<JoinHandle> handle = spawn_thread(name, [fn = std::move(fn), &count, id, joined_at_exit] {
    // Also when `fn` throws (spawn_thread logs it).
    struct Leave {
      BackgroundCount& count;
      uint64_t id;
      bool joined_at_exit;
      ~Leave() {
        std::vector<std::thread> others;
        {
          std::lock_guard lock(count.mu);
          // Those that ended before this one are joined here, so that an ended thread waits for
          // its join only until the next one ends or starts.
          others = count.take_ended();
          --count.running;
          if (joined_at_exit) --count.running_joined_at_exit;
          count.threads[id].ended = true;  // makes the entry when its starter has not filed it yet
          count.idle.notify_all();
        }
        join_all(others);
      }
    } leave{count, id, joined_at_exit};
    fn();
  });
  // No thread exists to run `Leave`, so the counts are undone here and waiters are woken to check
  // again.
  if (!handle.ok()) {
    std::lock_guard lock(count.mu);
    --count.running;
    if (joined_at_exit) --count.running_joined_at_exit;
    count.idle.notify_all();
    return handle.error();
  }
  std::lock_guard lock(count.mu);
  // Finds the entry the thread made if it has already ended, otherwise creates it. `ended` is left
  // alone, as the thread may have set it.
  BackgroundCount::Entry& entry = count.threads[id];
  entry.name = std::move(name);
  entry.thread = std::move(handle->thread_);
  entry.at_exit = at_exit;
  return true;
}

void retire_thread(JoinHandle handle) {
  if (!handle.joinable()) return;
  // `std::function` needs a copyable callable and `JoinHandle` can only be moved, so it is shared.
  // The local reference also keeps the handle available for joining here if the start fails.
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

std::vector<std::string> join_background_threads(int64_t limit_ms) {
  BackgroundCount& count = background();
  std::vector<std::thread> ended;
  std::vector<std::string> running;
  {
    std::unique_lock lock(count.mu);
    // A zero or negative limit checks the count once without waiting. Threads started with
    // `kLeave` are not in this count.
    count.idle.wait_for(lock, std::chrono::milliseconds(limit_ms > 0 ? limit_ms : 0),
                        [&] { return count.running_joined_at_exit == 0; });
    // Takes every filed thread that has ended, `kLeave` ones included, since joining those is
    // short.
    ended = count.take_ended();
    for (const auto& [id, entry] : count.threads) {
      if (!entry.ended && entry.at_exit == AtExit::kJoin) running.push_back(entry.name);
    }
  }
  join_all(ended);
  return running;
}

std::string_view current_thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  return "unnamed";
}

}  // namespace jx
