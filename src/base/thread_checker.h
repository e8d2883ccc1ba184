#pragma once
// Thread affinity. An object whose members belong to one thread keeps a `ThreadChecker` and
// calls `JX_CHECK_THREAD(checker_)` where such a member is used: on any other thread the process
// ends with a message naming the function and both threads. The checker binds to the thread that
// constructs it with `ThreadChecker::kBindNow`, otherwise to the first thread that checks;
// `detach()` lets it bind again (an object handed over to another thread for good).
//
// The checks run in debug and sanitizer builds (JX_SANITIZE); in the release build the checker
// is empty and every check compiles to nothing. `CheckedThread` is the working checker in every
// build, for its own tests.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "base/thread.h"

namespace jx {

class CheckedThread {
 public:
  struct BindNow {};
  static constexpr BindNow kBindNow{};

  CheckedThread() = default;
  explicit CheckedThread(BindNow) { bind(); }
  // A copy of an object starts unbound: its first user binds it. Assigning keeps the binding.
  CheckedThread(const CheckedThread&) {}
  CheckedThread& operator=(const CheckedThread&) { return *this; }

  // True on the bound thread; binds the calling thread when none is bound.
  bool on_bound_thread() const {
    std::lock_guard lock(mu_);
    if (bound_ == std::thread::id{}) {
      bound_ = std::this_thread::get_id();
      bound_name_ = std::string(current_thread_name());
    }
    return bound_ == std::this_thread::get_id();
  }

  // Ends the process, naming `function`, when called off the bound thread.
  void check(const char* function) const {
    if (on_bound_thread()) return;
    std::string bound_name;
    {
      std::lock_guard lock(mu_);
      bound_name = bound_name_;
    }
    std::fprintf(stderr, "%s called on thread %s, but it belongs to thread %s\n", function,
                 std::string(current_thread_name()).c_str(), bound_name.c_str());
    std::abort();
  }

  // The next thread that checks becomes the bound thread.
  void detach() {
    std::lock_guard lock(mu_);
    bound_ = std::thread::id{};
    bound_name_.clear();
  }

 private:
  void bind() {
    std::lock_guard lock(mu_);
    bound_ = std::this_thread::get_id();
    bound_name_ = std::string(current_thread_name());
  }

  mutable std::mutex mu_;
  mutable std::thread::id bound_;  // guarded by mu_
  mutable std::string bound_name_;  // guarded by mu_
};

// The same calls, doing nothing.
class UncheckedThread {
 public:
  struct BindNow {};
  static constexpr BindNow kBindNow{};

  UncheckedThread() = default;
  explicit UncheckedThread(BindNow) {}

  bool on_bound_thread() const { return true; }
  void check(const char*) const {}
  void detach() {}
};

#if defined(JX_SANITIZE) || !defined(NDEBUG)
#define JX_THREAD_CHECKS 1
using ThreadChecker = CheckedThread;
#else
#define JX_THREAD_CHECKS 0
using ThreadChecker = UncheckedThread;
#endif

}  // namespace jx

#if JX_THREAD_CHECKS
#define JX_CHECK_THREAD(checker) (checker).check(__func__)
#else
#define JX_CHECK_THREAD(checker) static_cast<void>(0)
#endif
