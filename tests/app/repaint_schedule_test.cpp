// The window loop's repaint schedule: the earliest frame asked for, on the program's clock, and
// a wake of the loop for requests from other threads.

#include "app/repaint_schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fake_clock.h"

namespace jx::repaint_schedule_test {
namespace {

TEST(RepaintSchedule, TheEarliestRequestDecidesTheWaitAndIsTakenOnce) {
  FakeClock clock(5'000);
  std::atomic<int> wakes{0};
  RepaintSchedule schedule(clock, [&] { ++wakes; });
  EXPECT_EQ(schedule.take_wait_ms(900), 900) << "nothing asked: the longest wait";

  schedule.request_repaint_after(200);
  schedule.request_repaint_after(16);
  schedule.request_repaint_after(500);
  clock.advance_ms(6);
  EXPECT_EQ(schedule.take_wait_ms(900), 10);
  EXPECT_EQ(schedule.take_wait_ms(900), 900) << "the frame that follows served it";

  schedule.request_repaint_after(-5);  // counts as at once
  EXPECT_EQ(schedule.take_wait_ms(900), 0);
  schedule.request_repaint_after(2'000);
  EXPECT_EQ(schedule.take_wait_ms(900), 900) << "never beyond the cap";
  schedule.request_repaint_after(30);
  clock.advance_ms(100);
  EXPECT_EQ(schedule.take_wait_ms(900), 0) << "overdue";
  EXPECT_EQ(wakes.load(), 0) << "the loop's own requests never wake it";
}

TEST(RepaintSchedule, ARequestFromAnotherThreadWakesTheLoop) {
  FakeClock clock(5'000);
  std::atomic<int> wakes{0};
  RepaintSchedule schedule(clock, [&] { ++wakes; });
  std::thread worker([&] { schedule.request_repaint_after(0); });
  worker.join();
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_EQ(schedule.take_wait_ms(900), 0);
}

}  // namespace
}  // namespace jx::repaint_schedule_test
