// The thread-affinity checker (silent on its own thread, fatal on any other, bound again after
// `detach`) and the registry that keeps every background thread until it is joined.

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "base/thread_checker.h"
#include "support/eventually.h"
#include "support/held_thread.h"
#include "support/process_state.h"

namespace jx::thread_checker_test {
namespace {

// Runs `fn` on a new thread named `name` and waits for it.
template <typename F>
void on_thread(const char* name, F fn) {
  JoinHandle handle = spawn_thread(name, fn).value();
}

TEST(ThreadChecker, SilentOnTheThreadItIsBoundTo) {
  const CheckedThread bound_now(CheckedThread::kBindNow);
  bound_now.check("bound_now");
  EXPECT_TRUE(bound_now.on_bound_thread());
  bool other = true;
  on_thread("jx-other", [&] { other = bound_now.on_bound_thread(); });
  EXPECT_FALSE(other);

  // Unbound: the first thread that checks owns it, here not the one that made it.
  const CheckedThread first_use;
  on_thread("jx-first-user", [&] {
    first_use.check("first_use");
    first_use.check("first_use");
  });
  EXPECT_FALSE(first_use.on_bound_thread());
}

TEST(ThreadChecker, DetachLetsTheNextThreadBindIt) {
  CheckedThread checker(CheckedThread::kBindNow);
  checker.detach();
  bool taken = false;
  on_thread("jx-new-owner", [&] {
    checker.check("handed over");
    taken = checker.on_bound_thread();
  });
  EXPECT_TRUE(taken);
  EXPECT_FALSE(checker.on_bound_thread());
}

TEST(ThreadCheckerDeath, ACheckOnAnotherThreadEndsTheProcessNamingBothThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        // The owner stays alive meanwhile: a thread that has ended may pass its id on.
        CheckedThread checker;
        std::mutex mu;
        std::condition_variable cv;
        bool bound = false;
        JoinHandle owner = spawn_thread("jx-owner", [&] {
                             checker.check("draw");
                             std::unique_lock lock(mu);
                             bound = true;
                             cv.notify_all();
                             cv.wait(lock, [] { return false; });
                           }).value();
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return bound; });
        }
        on_thread("jx-intruder", [&] { checker.check("draw"); });
      },
      "draw called on thread jx-intruder, but it belongs to thread jx-owner");
}

// The checker the program's classes keep is the working one exactly where the checks are on.
TEST(ThreadCheckerDeath, TheProgramsCheckerIsOnInDebugAndSanitizerBuildsOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Owner {
    ThreadChecker checker{ThreadChecker::kBindNow};
    void use() const { JX_CHECK_THREAD(checker); }
  };
  const Owner owner;
  owner.use();
#if JX_THREAD_CHECKS
  EXPECT_DEATH(on_thread("jx-intruder", [&] { owner.use(); }), "use called on thread jx-intruder");
#else
  on_thread("jx-intruder", [&] { owner.use(); });
  EXPECT_TRUE(owner.checker.on_bound_thread());
#endif
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A background thread belongs to the process-wide registry: the exit's join names it while it
// runs, and once it has ended the join leaves no thread of it in the process.
TEST(BackgroundThreads, TheExitJoinsThoseThatEndedAndNamesThoseStillRunning) {
  testing::HeldBackgroundThread held("jx-held");
  ASSERT_TRUE(held.started());
  ASSERT_TRUE(held.named());
  EXPECT_TRUE(contains(join_background_threads(0), "jx-held"));
  EXPECT_EQ(testing::thread_names().count("jx-held"), 1u) << "a running thread is left to run";

  held.release();
  EXPECT_FALSE(contains(join_background_threads(testing::kGenerousWaitMs), "jx-held"));
  EXPECT_TRUE(testing::threads_still_listed({"jx-held"}).empty()) << "joined: the thread is gone";
}

}  // namespace
}  // namespace jx::thread_checker_test
