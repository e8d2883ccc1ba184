#pragma once
// A clock that tests move by hand, handed to the parts under test.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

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

// A fake clock that lives for the rest of the process, handed to the parts under test: a thread
// that still reads it after the test ended sees a valid (frozen) clock. Each one is new, so no
// test sees another's time.
class LastingFakeClock {
 public:
  explicit LastingFakeClock(int64_t start_ms = 1'000'000, int64_t wall_ns = kFakeClockStartWallNs)
      : clock_(make(start_ms, wall_ns)) {}
  LastingFakeClock(const LastingFakeClock&) = delete;
  LastingFakeClock& operator=(const LastingFakeClock&) = delete;

  FakeClock& clock() { return clock_; }
  FakeClock& operator*() { return clock_; }
  FakeClock* operator->() { return &clock_; }

 private:
  static FakeClock& make(int64_t start_ms, int64_t wall_ns) {
    static std::mutex mutex;
    static auto* kept = new std::deque<FakeClock>();  // never destroyed, see above
    std::lock_guard lock(mutex);
    return kept->emplace_back(start_ms, wall_ns);
  }
  FakeClock& clock_;
};

}  // namespace testing
}  // namespace jx
