#pragma once
// The injectable clock. Every timed behaviour reads time through a `Clock` so that tests can
// move time forward without sleeping. `default_clock()` is the process-wide clock: the real one
// unless a test installs a `FakeClock` with `set_default_clock`.

#include <atomic>
#include <cstdint>
#include <mutex>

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

// A clock that moves only when told to. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t monotonic_ms = 0, int64_t wall_ns = 1'700'000'000'000'000'000)
      : mono_ms_(monotonic_ms), wall_ns_(wall_ns) {}
  int64_t monotonic_ms() override { return mono_ms_.load(); }
  int64_t wall_ns() override { return wall_ns_.load(); }
  void advance_ms(int64_t ms) {
    mono_ms_ += ms;
    wall_ns_ += ms * 1'000'000;
  }
  void set_wall_ns(int64_t ns) { wall_ns_ = ns; }

 private:
  std::atomic<int64_t> mono_ms_;
  std::atomic<int64_t> wall_ns_;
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
