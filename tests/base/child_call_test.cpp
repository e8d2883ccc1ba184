#include "base/child_call.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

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

// The limit counts the processor time the copy used: a copy that computes is ended once it has
// used its limit.
TEST(ChildCall, ACopyThatComputesPastItsLimitIsEnded) {
  const ChildCallResult result = call_in_child([]() -> std::string {
    volatile uint64_t spin = 0;
    for (;;) spin = spin + 1;
  }, 300, 4096, {}, machine_clock());
  EXPECT_EQ(result.end, ChildCallEnd::kTimedOut);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// A copy that only waits (as an honest copy waits for a processor on a busy machine) may go past
// its limit on the clock, up to the wall-clock bound: the copy waits until the call has looked at
// a clock moved past the limit, and then returns. The copy closes every file it inherits, so it
// waits on a named pipe it opens itself; the test's own end of it, open for reading and writing,
// is there before the copy opens it, so neither side's open blocks.
TEST(ChildCall, ACopyThatWaitsPastItsLimitWithoutComputingIsDone) {
  constexpr int64_t kLimitMs = 1000;
  testing::TempDir dir;
  const std::string pipe_path = (dir.path() / "go").string();
  ASSERT_EQ(::mkfifo(pipe_path.c_str(), 0600), 0);
  const int go = ::open(pipe_path.c_str(), O_RDWR);
  ASSERT_GE(go, 0);
  FakeClock time;
  testing::ReadCountingClock clock(time);
  std::thread releaser([&] {
    EXPECT_TRUE(testing::eventually([&] { return clock.reads() >= 1; }));  // the call's start
    time.advance_ms(2 * kLimitMs);
    const int64_t seen = clock.reads();
    EXPECT_TRUE(testing::eventually([&] { return clock.reads() > seen; }));  // a look at the moved clock
    (void)!::write(go, "g", 1);
  });
  const ChildCallResult result = call_in_child([pipe_path] {
    // Blocks, using no processor time, until the releaser writes.
    const int fd = ::open(pipe_path.c_str(), O_RDONLY);
    char byte = 0;
    if (fd < 0 || ::read(fd, &byte, 1) != 1) return std::string("not held");
    return std::string("late");
  }, kLimitMs, 4096, {}, clock);
  releaser.join();
  ::close(go);
  EXPECT_EQ(result.end, ChildCallEnd::kDone);
  EXPECT_EQ(result.output, "late");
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
