#pragma once
// The injectable clock. Every timed behaviour reads time through a `Clock` so that tests can
// move time forward without sleeping. The program's clock is the runtime's (app/runtime.h); each
// part that times something is handed it. `machine_clock()` is the real clock itself, for what
// records real time rather than timing behaviour (the log's stamps).

#include <cstdint>

namespace jx {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds on a steady clock, counted from the clock's own origin (never goes back).
  virtual int64_t monotonic_ms() = 0;
  // Wall clock: nanoseconds since 1970-01-01 UTC; negative before 1970.
  virtual int64_t wall_ns() = 0;

  int64_t wall_seconds() {
    int64_t ns = wall_ns();
    return ns >= 0 ? ns / 1'000'000'000 : -((-ns + 999'999'999) / 1'000'000'000);
  }
};

// The system clock: monotonic time counts from the first reading in the process.
class RealClock final : public Clock {
 public:
  int64_t monotonic_ms() override;
  int64_t wall_ns() override;
};

// The machine's clock. Never destroyed, so threads still winding down at the exit may read it.
Clock& machine_clock();

// The Windows file-time count (100 ns units since 1601-01-01 UTC) for a wall-clock reading.
int64_t windows_file_time(int64_t wall_ns);

}  // namespace jx
