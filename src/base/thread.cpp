#include "base/thread.h"

#include <pthread.h>

#include <exception>

#include "base/log.h"

namespace jx {
namespace {
thread_local std::string t_thread_name;
}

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

JoinHandle spawn_thread(std::string name, std::function<void()> fn) {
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
}

std::string_view current_thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  return "unnamed";
}

}  // namespace jx
