/*
 * Covers thread naming, joining and failed starts, the UI thread mark, and the real and fake
 * clocks. The thread tests keep each JoinHandle in an inner scope: leaving it joins the thread, so
 * the plain variables its body wrote can be read afterwards without a lock.
 */
#include <atomic>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/job.h"
#include "base/thread.h"
#include "base/ui_thread.h"
#include "support/fake_clock.h"

namespace jx::thread_clock_test {
namespace {

// Linux holds a thread name in 16 bytes with the closing zero, which leaves 15. In the last case 4
// + 3*3 = 13 bytes fit, and a fourth character would need 16.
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
      // This path names the reading thread itself, so the file has to be opened inside the
      // thread's body.
      std::ifstream comm("/proc/thread-self/comm");
      std::getline(comm, seen_os);
    }).value();
  }
  // The program keeps the full 16-byte name, while the system's copy loses its last letter.
  EXPECT_EQ(seen_full, "jx-search-signal");
  EXPECT_EQ(seen_os, "jx-search-signa");
}

// An exception that leaves a bare std::thread body ends the whole process; reaching the second
// thread shows that it was caught.
TEST(Thread, ExceptionEndsOnlyThatThread) {
  std::atomic<bool> after{false};
  { JoinHandle h = spawn_thread("jx-throw", [] { throw std::runtime_error("boom"); }).value(); }
  { JoinHandle h = spawn_thread("jx-after", [&] { after = true; }).value(); }
  EXPECT_TRUE(after);
}

// A thread that cannot be started is an error for its caller, never an exception, and its body
// never runs; the next start of that name works again.
TEST(Thread, AFailedStartIsAnErrorAndTheBodyNeverRuns) {
  std::atomic<int> ran{0};
  // The 2 is used up by the joined and the background start below, so the third start of this name
  // runs and ran ends at 1.
  fail_thread_starts_for_testing("jx-refused", 2);
  Result<JoinHandle> joined = spawn_thread("jx-refused", [&] { ++ran; });
  Result<bool> background = spawn_background("jx-refused", [&] { ++ran; });
  ASSERT_FALSE(joined.ok());
  ASSERT_FALSE(background.ok());
  EXPECT_FALSE(joined.error().text.empty());
  EXPECT_EQ(background.error().text, joined.error().text);
  Result<Job<int>> job = [] {
    fail_thread_starts_for_testing("jx-refused-job", 1);
    return Job<int>::start("jx-refused-job", [](const StopFlag&) { return 1; });
  }();
  EXPECT_FALSE(job.ok());
  { JoinHandle again = spawn_thread("jx-refused", [&] { ++ran; }).value(); }
  EXPECT_EQ(ran.load(), 1);
}

// The mark lasts as long as the UiThreadScope. Without one every thread counts as the UI thread,
// so the helper returns true before and after the scope.
TEST(UiThread, OnlyTheMarkedThreadIsTheUiThread) {
  const auto on_other_thread = [] {
    bool seen = false;
    { JoinHandle h = spawn_thread("jx-not-ui", [&] { seen = on_ui_thread(); }).value(); }
    return seen;
  };
  EXPECT_TRUE(on_other_thread());  // nothing marked: headless frames run anywhere
  {
    const UiThreadScope ui;
    EXPECT_TRUE(on_ui_thread());
    EXPECT_FALSE(on_other_thread());
#if JX_THREAD_CHECKS
    EXPECT_DEATH(
        { JoinHandle h = spawn_thread("jx-not-ui", [] { JX_ASSERT_UI_THREAD(); }).value(); },
        "off the UI thread.*jx-not-ui");
#endif
  }
  EXPECT_TRUE(on_other_thread());
}

TEST(Clock, WindowsFileTimeAndFakeClock) {
  EXPECT_EQ(windows_file_time(0), 116'444'736'000'000'000);
  // File times count steps of 100 ns from 1601, so one second adds 10,000,000.
  EXPECT_EQ(windows_file_time(1'000'000'000), 116'444'736'010'000'000);
  FakeClock clock(5, 0);
  EXPECT_EQ(clock.monotonic_ms(), 5);
  // Advancing moves both clocks: 5 + 600,000 ms on the monotonic one, 600 s on the wall clock.
  clock.advance_ms(600'000);
  EXPECT_EQ(clock.monotonic_ms(), 600'005);
  EXPECT_EQ(clock.wall_seconds(), 600);
  clock.set_wall_ns(-1);
  // Seconds are rounded down, not towards zero: -1 ns is already second -1.
  EXPECT_EQ(clock.wall_seconds(), -1);
  const int64_t a = machine_clock().monotonic_ms();
  EXPECT_GE(machine_clock().monotonic_ms(), a);
}

}  // namespace
}  // namespace jx::thread_clock_test
