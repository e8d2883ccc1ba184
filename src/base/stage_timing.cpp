/*
 * Hands out steady-clock marks behind one process-wide switch; relaxed order is enough because the
 * flag publishes no other data, and marks taken while off are 0.
 */
#include "base/stage_timing.h"

#include <atomic>
#include <chrono>

namespace jx {
namespace {

std::atomic<bool> g_stage_timing{false};

}  // namespace

void set_stage_timing(bool on) { g_stage_timing.store(on, std::memory_order_relaxed); }

bool stage_timing_on() { return g_stage_timing.load(std::memory_order_relaxed); }

int64_t stage_mark_us() {
  if (!stage_timing_on()) return 0;
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace jx
