#pragma once
// Waiting for a condition in tests: polls until it holds or a generous deadline passes, so that
// a test passes on a loaded machine as well as on an idle one. A test never sleeps a fixed time
// instead.

#include <chrono>
#include <thread>

namespace jx::testing {

// The deadline for conditions that are expected to hold: far beyond what any of them needs on
// an idle machine, and enough for a machine of two slow cores at a load of 25, where a program
// under Xvfb starts and draws many times slower than alone. A test that passes never waits this
// long. Negative checks ("nothing happens within ...") pass their own short window.
inline constexpr int kGenerousWaitMs = 60'000;

// How many times longer than usual the tests wait for anything. The sanitizer build runs every
// program, ours and the test's, several times slower and sets JX_TEST_WAIT_SCALE (the same factor
// stretches ctest's limit per test); 1 otherwise. What a test asserts stays the same: only its
// patience grows.
#ifdef JX_TEST_WAIT_SCALE
inline constexpr int kWaitScale = JX_TEST_WAIT_SCALE;
#else
inline constexpr int kWaitScale = 1;
#endif

// A waiting limit of `ms` milliseconds, scaled by kWaitScale.
inline constexpr int scaled_wait_ms(int ms) { return ms * kWaitScale; }

// Calls `condition` every 5 ms until it returns true (then true) or `timeout_ms` (scaled by
// kWaitScale) of real time have passed (then the result of one last call).
template <typename F>
bool eventually(F&& condition, int timeout_ms = kGenerousWaitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(scaled_wait_ms(timeout_ms));
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace jx::testing
