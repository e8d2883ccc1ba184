#pragma once
// The user-interface thread. What only the window's frames may touch (the frame update, the
// drawing, the views' own state) checks that it runs on that thread where the thread checks are
// on (debug and sanitizer builds, JX_THREAD_CHECKS); in the release build the check compiles to
// nothing.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/thread.h"
#include "base/thread_checker.h"

namespace jx {

namespace detail {
inline std::atomic<std::thread::id> g_ui_thread{};
}  // namespace detail

// Marks the calling thread as the UI thread while the scope lives (the window's frame loop);
// the previous mark comes back when it ends.
class UiThreadScope {
 public:
  UiThreadScope() : previous_(detail::g_ui_thread.exchange(std::this_thread::get_id())) {}
  ~UiThreadScope() { detail::g_ui_thread.store(previous_); }
  UiThreadScope(const UiThreadScope&) = delete;
  UiThreadScope& operator=(const UiThreadScope&) = delete;

 private:
  std::thread::id previous_;
};

// True on the marked UI thread, and on any thread while none is marked (headless frames).
inline bool on_ui_thread() {
  const std::thread::id ui = detail::g_ui_thread.load();
  return ui == std::thread::id{} || ui == std::this_thread::get_id();
}

// Ends the process, naming `function` and the calling thread, when called off the UI thread.
inline void check_ui_thread(const char* function) {
  if (on_ui_thread()) return;
  std::fprintf(stderr, "UI state used off the UI thread: %s on %s\n", function,
               std::string(current_thread_name()).c_str());
  std::abort();
}

}  // namespace jx

#if JX_THREAD_CHECKS
#define JX_ASSERT_UI_THREAD() ::jx::check_ui_thread(__func__)
#else
#define JX_ASSERT_UI_THREAD() static_cast<void>(0)
#endif
