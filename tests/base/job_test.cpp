#include "base/job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/thread.h"
#include "support/eventually.h"

namespace jx::job_test {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

TEST(Job, DeliversItsOneResultWithoutWaitingAndThenIsInactive) {
  Result<Job<int>> started = Job<int>::start("jx-test-job", [](const StopFlag&) { return 42; });
  ASSERT_TRUE(started.ok());
  Job<int> job = std::move(started).value();
  EXPECT_TRUE(job.active());
  std::optional<int> result;
  ASSERT_TRUE(eventually([&] { return (result = job.take()).has_value(); }));
  EXPECT_EQ(*result, 42);
  EXPECT_FALSE(job.active());
  EXPECT_FALSE(job.take().has_value());
}

TEST(Job, DroppingARunningJobStopsItAndNeverWaitsForIt) {
  std::atomic<bool> body_ended = false;
  {
    Result<Job<int>> started = Job<int>::start("jx-test-job", [&](const StopFlag& stop) {
      while (!stop->load()) std::this_thread::sleep_for(1ms);
      body_ended = true;
      return 0;
    });
    ASSERT_TRUE(started.ok());
    EXPECT_FALSE(started.value().take().has_value());
  }
  EXPECT_TRUE(eventually([&] { return body_ended.load(); }));
  EXPECT_TRUE(wait_background_threads(10'000));
}

TEST(Job, JoinStopsAndWaits) {
  Result<Job<bool>> started = Job<bool>::start("jx-test-job", [](const StopFlag& stop) {
    while (!stop->load()) std::this_thread::sleep_for(1ms);
    return true;
  });
  ASSERT_TRUE(started.ok());
  Job<bool> job = std::move(started).value();
  job.join();
  EXPECT_TRUE(job.finished());
  EXPECT_EQ(job.take(), std::optional<bool>(true));
}

TEST(BackgroundThreads, AreCountedUntilTheyEnd) {
  std::atomic<bool> release = false;
  ASSERT_TRUE(spawn_background("jx-test-bg", [&] {
                while (!release.load()) std::this_thread::sleep_for(1ms);
              }).ok());
  EXPECT_GE(background_thread_count(), 1u);
  release = true;
  EXPECT_TRUE(wait_background_threads(10'000));
  EXPECT_EQ(background_thread_count(), 0u);
}

}  // namespace
}  // namespace jx::job_test
