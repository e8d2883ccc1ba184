/*
 * Holds the earliest requested frame time in one atomic, which requests lower and the loop swaps
 * out.
 */
#include "app/repaint_schedule.h"

#include <algorithm>

namespace jx {

void RepaintSchedule::request_repaint_after(int delay_ms) {
  const int64_t due = clock_.monotonic_ms() + std::max(0, delay_ms);
  int64_t current = due_ms_.load();
  // A failed exchange reloads current, so a later time never replaces an earlier one.
  while (due < current && !due_ms_.compare_exchange_weak(current, due)) {
  }
  if (std::this_thread::get_id() != loop_thread_ && wake_) wake_();
}

int RepaintSchedule::take_wait_ms(int cap_ms) {
  const int64_t due = due_ms_.exchange(INT64_MAX);
  if (due == INT64_MAX) return cap_ms;
  return static_cast<int>(std::clamp<int64_t>(due - clock_.monotonic_ms(), 0, cap_ms));
}

}  // namespace jx
