#include "base/child_call.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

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

TEST(ChildCall, ACopyThatNeverEndsIsKilledAtTheTimeLimit) {
  const ChildCallResult result = call_in_child([]() -> std::string {
    for (;;) ::pause();
  }, 200, 4096, {}, machine_clock());
  EXPECT_EQ(result.end, ChildCallEnd::kTimedOut);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace jx::child_call_test
