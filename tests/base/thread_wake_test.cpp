#include "base/thread_wake.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/eventually.h"

namespace jx::thread_wake_test {
namespace {

// A notice stays until taken, however many waits look at it; taking it leaves nothing behind.
TEST(ThreadWakeTest, ANoticeStaysUntilTaken) {
  ThreadWake wake;
  ASSERT_GE(wake.fd(), 0);
  EXPECT_FALSE(wake.wait_for(0));
  EXPECT_FALSE(wake.take());
  wake.notify();
  wake.notify();
  EXPECT_TRUE(wake.wait_for(0));
  EXPECT_TRUE(wake.wait_for(0)) << "a wait leaves the notice in place";
  EXPECT_TRUE(wake.take());
  EXPECT_FALSE(wake.wait_for(0)) << "two notices are taken as one";
  EXPECT_FALSE(wake.take());
}

// Another thread's notice ends a wait that would otherwise last its whole time.
TEST(ThreadWakeTest, AnotherThreadsNoticeEndsTheWait) {
  ThreadWake wake;
  std::thread notifier([&] { wake.notify(); });
  EXPECT_TRUE(wake.wait_for(testing::kGenerousWaitMs));
  notifier.join();
  EXPECT_TRUE(wake.take());
}

}  // namespace
}  // namespace jx::thread_wake_test
