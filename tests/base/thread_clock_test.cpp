#include <atomic>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/thread.h"
#include "support/fake_clock.h"

namespace jx::thread_clock_test {
namespace {

TEST(Thread, OsNameIsCutTo15BytesAtACharacterBoundary) {
  EXPECT_EQ(os_thread_name("jx-capture"), "jx-capture");
  EXPECT_EQ(os_thread_name("jx-standby-signal"), "jx-standby-sign");
  EXPECT_EQ(os_thread_name("jx-中文中文中文"), "jx-中文中文");  // 3 + 4*3 = 15 bytes
  EXPECT_EQ(os_thread_name("jx-中文中文中文x"), "jx-中文中文");
  EXPECT_EQ(os_thread_name("jxx-中文中文中文"), "jxx-中文中");  // a cut character is left out
}

TEST(Thread, NamesTheThreadAndJoins) {
  std::string seen_full, seen_os;
  {
    JoinHandle h = spawn_thread("jx-search-signal", [&] {
      seen_full = std::string(current_thread_name());
      std::ifstream comm("/proc/thread-self/comm");
      std::getline(comm, seen_os);
    });
  }
  EXPECT_EQ(seen_full, "jx-search-signal");
  EXPECT_EQ(seen_os, "jx-search-signa");
}

TEST(Thread, ExceptionEndsOnlyThatThread) {
  std::atomic<bool> after{false};
  { JoinHandle h = spawn_thread("jx-throw", [] { throw std::runtime_error("boom"); }); }
  { JoinHandle h = spawn_thread("jx-after", [&] { after = true; }); }
  EXPECT_TRUE(after);
}

TEST(Clock, WindowsFileTimeAndFakeClock) {
  EXPECT_EQ(windows_file_time(0), 116'444'736'000'000'000);
  EXPECT_EQ(windows_file_time(1'000'000'000), 116'444'736'010'000'000);
  FakeClock clock(5, 0);
  set_default_clock(&clock);
  EXPECT_EQ(monotonic_ms(), 5);
  clock.advance_ms(600'000);
  EXPECT_EQ(monotonic_ms(), 600'005);
  EXPECT_EQ(default_clock().wall_seconds(), 600);
  clock.set_wall_ns(-1);
  EXPECT_EQ(default_clock().wall_seconds(), -1);
  set_default_clock(nullptr);
  const int64_t a = monotonic_ms();
  EXPECT_GE(monotonic_ms(), a);
}

}  // namespace
}  // namespace jx::thread_clock_test
