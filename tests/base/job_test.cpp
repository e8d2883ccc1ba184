/*
 * Checks background jobs from start to end: one result taken by polling, the note on completion,
 * and stopping by drop or by join. Bodies that must keep running loop until their stop or release
 * flag is set, so the tests decide when a thread may end.
 */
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
  // take() returns at once, so it is polled; `result` keeps the value from the try that succeeded.
  ASSERT_TRUE(eventually([&] { return (result = job.take()).has_value(); }));
  EXPECT_EQ(*result, 42);
  EXPECT_FALSE(job.active());
  EXPECT_FALSE(job.take().has_value());
}

// The owner woken by `on_result` finds the result there: the note never comes before it.
TEST(Job, OnResultRunsOnceTheResultCanBeTaken) {
  std::atomic<Job<int>*> owner = nullptr;
  std::atomic<int> finished_when_noted = -1;
  Result<Job<int>> started = Job<int>::start(
      "jx-test-job",
      [&](const StopFlag& stop) {
        while (owner.load() == nullptr && !stop->load()) std::this_thread::sleep_for(1ms);
        return 42;
      },
      make_stop_flag(), [&] { finished_when_noted = owner.load()->finished() ? 1 : 0; });
  ASSERT_TRUE(started.ok());
  Job<int> job = std::move(started).value();
  // Set after the move, because the callback uses this address; the body waits for it before
  // finishing.
  owner = &job;
  ASSERT_TRUE(eventually([&] { return finished_when_noted.load() != -1; }));
  EXPECT_EQ(finished_when_noted.load(), 1);
  EXPECT_EQ(job.take(), std::optional<int>(42));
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
  // Dropping the job didn't wait for its thread, so the test waits here before its locals go.
  EXPECT_TRUE(wait_background_threads(10'000));
}

TEST(Job, JoinStopsAndWaits) {
  Result<Job<bool>> started = Job<bool>::start("jx-test-job", [](const StopFlag& stop) {
    while (!stop->load()) std::this_thread::sleep_for(1ms);
    return true;
  });
  ASSERT_TRUE(started.ok());
  Job<bool> job = std::move(started).value();
  // The body loops until stopped, so join has to set the flag before waiting.
  job.join();
  EXPECT_TRUE(job.finished());
  EXPECT_EQ(job.take(), std::optional<bool>(true));
}

TEST(BackgroundThreads, AreCountedUntilTheyEnd) {
  std::atomic<bool> release = false;
  ASSERT_TRUE(spawn_background("jx-test-bg", [&] {
                while (!release.load()) std::this_thread::sleep_for(1ms);
              }).ok());
  // The thread can't end before `release` is set, so it must be counted here.
  EXPECT_GE(background_thread_count(), 1u);
  release = true;
  EXPECT_TRUE(wait_background_threads(10'000));
  EXPECT_EQ(background_thread_count(), 0u);
}

}  // namespace
}  // namespace jx::job_test
