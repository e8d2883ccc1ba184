#include "base/child_call.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/fake_clock.h"

namespace jx::child_call_test {
namespace {

TEST(ChildCall, ReturnsWhatTheCopyComputedAndReportsEveryOtherEnd) {
  const std::string held = "held before the fork";
  struct Case {
    const char* what;
    std::function<std::string()> work;
    ChildCallEnd end;
    std::string output;
  };
  const Case cases[] = {
      {"result", [&] { return held + " and read in the copy"; }, ChildCallEnd::kDone,
       "held before the fork and read in the copy"},
      {"empty result", [] { return std::string(); }, ChildCallEnd::kDone, ""},
      {"crash", []() -> std::string { std::abort(); }, ChildCallEnd::kFailed, ""},
      {"throw", []() -> std::string { throw std::runtime_error("x"); }, ChildCallEnd::kFailed, ""},
      {"too much", [] { return std::string(5000, 'x'); }, ChildCallEnd::kFailed, ""},
  };
  for (const Case& c : cases) {
    const ChildCallResult result = call_in_child(c.work, 10'000, 4096, {}, machine_clock());
    EXPECT_EQ(result.end, c.end) << c.what;
    EXPECT_EQ(result.output, c.output) << c.what;
  }
  // Every copy was reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// The limit counts the processor time the copy used: a copy that computes is ended once it used
// its limit, and one that only waits (as an honest copy waits for a processor on a busy machine)
// may go past it, up to the wall-clock bound.
TEST(ChildCall, TheLimitCountsTheCopysProcessorTime) {
  struct Case {
    const char* what;
    int64_t limit_ms;
    std::function<std::string()> work;
    ChildCallEnd end;
  };
  const Case cases[] = {
      {"computes past its limit", 300,
       []() -> std::string {
         for (volatile uint64_t spin = 0;; spin = spin + 1) {
         }
       },
       ChildCallEnd::kTimedOut},
      {"waits past its limit and then returns", 1000,
       [] {
         std::this_thread::sleep_for(std::chrono::milliseconds(1500));
         return std::string("late");
       },
       ChildCallEnd::kDone},
  };
  for (const Case& c : cases) {
    const ChildCallResult result = call_in_child(c.work, c.limit_ms, 4096, {}, machine_clock());
    EXPECT_EQ(result.end, c.end) << c.what;
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// A copy that never ends, and uses no processor time, is killed at the wall-clock bound.
TEST(ChildCall, ACopyThatNeverEndsIsKilledAtTheTimeLimit) {
  const ChildCallResult result = call_in_child([]() -> std::string {
    for (;;) ::pause();
  }, 200, 4096, {}, machine_clock());
  EXPECT_EQ(result.end, ChildCallEnd::kTimedOut);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace jx::child_call_test
