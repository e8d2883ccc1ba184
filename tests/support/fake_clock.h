#pragma once
// A clock that tests move by hand, and a scope that installs it as the process-wide clock.

#include <atomic>
#include <cstdint>

#include "base/clock.h"

namespace jx {

// A clock that moves only when told to. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t monotonic_ms = 0, int64_t wall_ns = 1'700'000'000'000'000'000)
      : mono_ms_(monotonic_ms), wall_ns_(wall_ns) {}
  int64_t monotonic_ms() override { return mono_ms_.load(); }
  int64_t wall_ns() override { return wall_ns_.load(); }
  // Moves both readings forward by `ms`.
  void advance_ms(int64_t ms) {
    mono_ms_ += ms;
    wall_ns_ += ms * 1'000'000;
  }
  void set_monotonic_ms(int64_t ms) { mono_ms_ = ms; }
  void set_wall_ns(int64_t ns) { wall_ns_ = ns; }

 private:
  std::atomic<int64_t> mono_ms_;
  std::atomic<int64_t> wall_ns_;
};

namespace testing {

inline constexpr int64_t kFakeClockStartWallNs = 1'700'000'000'000'000'000;

// Forwards to a fake clock and counts the readings, so that a test moves time on only once the
// code under test has read the clock where the test expects it to (on a loaded machine the
// test's steps would otherwise run ahead of what that code saw).
class ReadCountingClock final : public Clock {
 public:
  explicit ReadCountingClock(FakeClock& clock) : clock_(clock) {}
  int64_t monotonic_ms() override {
    ++reads_;
    return clock_.monotonic_ms();
  }
  int64_t wall_ns() override {
    ++reads_;
    return clock_.wall_ns();
  }
  int64_t reads() const { return reads_.load(); }

 private:
  FakeClock& clock_;
  std::atomic<int64_t> reads_{0};
};

// A clock that, at each reading, reads the clock installed process-wide (the fake of a live
// ScopedFakeClock, else the real one): handed to parts that take their clock while the modules
// below them still read the process-wide one, so both move together. Never destroyed.
class ProcessWideClock final : public Clock {
 public:
  int64_t monotonic_ms() override { return default_clock().monotonic_ms(); }
  int64_t wall_ns() override { return default_clock().wall_ns(); }
};
inline Clock& process_clock() {
  static ProcessWideClock* clock = new ProcessWideClock();
  return *clock;
}

// Installs a fake clock as the process-wide clock for the lifetime of the scope and restores
// the real clock afterwards, also when the test stops early. The clock object itself lives for
// the whole process, so a thread that still reads it after the test sees a valid (frozen)
// clock. One scope at a time.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(int64_t start_ms = 1'000'000, int64_t wall_ns = kFakeClockStartWallNs)
      : clock_(instance()) {
    clock_.set_monotonic_ms(start_ms);
    clock_.set_wall_ns(wall_ns);
    set_default_clock(&clock_);
  }
  ~ScopedFakeClock() { set_default_clock(nullptr); }
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

  FakeClock& clock() { return clock_; }
  FakeClock& operator*() { return clock_; }
  FakeClock* operator->() { return &clock_; }

 private:
  static FakeClock& instance() {
    static FakeClock* clock = new FakeClock();  // never destroyed, see above
    return *clock;
  }
  FakeClock& clock_;
};

}  // namespace testing
}  // namespace jx
