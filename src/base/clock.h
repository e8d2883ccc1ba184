#pragma once
// The injectable clock. Every timed behaviour reads time through a `Clock` so that tests can
// move time forward without sleeping. `default_clock()` is the process-wide clock: the real one
// unless a test installs its own clock with `set_default_clock`.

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

Clock& default_clock();
// Installs `clock` as the process-wide clock (nullptr restores the real one). For tests; the
// clock must outlive every reader.
void set_default_clock(Clock* clock);

// Milliseconds since the first call in the process, on the default clock.
int64_t monotonic_ms();

// The Windows file-time count (100 ns units since 1601-01-01 UTC) for a wall-clock reading.
int64_t windows_file_time(int64_t wall_ns);

}  // namespace jx
