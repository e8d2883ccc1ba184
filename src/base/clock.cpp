#include "base/clock.h"

#include <chrono>

namespace jx {

Clock& machine_clock() {
  // Never destroyed: threads that are still winding down while the process exits read it too.
  static RealClock* const clock = new RealClock;
  return *clock;
}

int64_t RealClock::monotonic_ms() {
  static const auto origin = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin).count();
}

int64_t RealClock::wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t windows_file_time(int64_t wall_ns) {
  // 11,644,473,600 s lie between 1601-01-01 and 1970-01-01.
  constexpr int64_t kEpochDelta100ns = 116'444'736'000'000'000;
  int64_t ticks = wall_ns >= 0 ? wall_ns / 100 : -((-wall_ns + 99) / 100);
  return ticks + kEpochDelta100ns;
}

}  // namespace jx
