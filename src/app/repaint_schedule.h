#pragma once
// The window loop's repaint handle: keeps the earliest frame asked for, on the program's clock,
// and wakes the loop when the request comes from another thread. Requests are thread-safe; the
// loop's calls happen on the UI thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/repaint.h"

namespace jx {

class RepaintSchedule final : public RepaintHandle {
 public:
  // `wake` interrupts the loop's wait (it must be callable from any thread); the thread that
  // makes the schedule is the loop's.
  RepaintSchedule(Clock& clock, std::function<void()> wake)
      : clock_(clock), wake_(std::move(wake)), loop_thread_(std::this_thread::get_id()) {}

  void request_repaint_after(int delay_ms) override;

  // The loop, before it waits: milliseconds until the earliest requested frame, at most
  // `cap_ms` (0 when due). Takes the request: the frame that follows serves it.
  int take_wait_ms(int cap_ms);

 private:
  Clock& clock_;
  std::function<void()> wake_;
  std::thread::id loop_thread_;
  std::atomic<int64_t> due_ms_{INT64_MAX};
};

}  // namespace jx
