#include "app/startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/app.h"
#include "app/single_instance.h"
#include "support/test_env.h"

namespace jx::startup_test {
namespace {

using Kind = StartCourse::Kind;

TEST(StartCourse, OptionsAreMatchedExactlyAndInPriority) {
  const struct {
    std::vector<std::string> args;
    Kind kind;
    std::string value;
    bool hidden;
  } cases[] = {
      {{"chenglan"}, Kind::kApplication, "", false},
      {{"chenglan", "--tray"}, Kind::kApplication, "", true},
      {{"chenglan", "-t"}, Kind::kApplication, "", true},
      {{"chenglan", "--other", "--minimized"}, Kind::kApplication, "", true},
      {{"chenglan", "--TRAY"}, Kind::kApplication, "", false},
      {{"chenglan", "--term-selftest", "--graphics-selftest"}, Kind::kGraphicsSelftest, "", false},
      {{"chenglan", "--graphics-compat-selftest"}, Kind::kGraphicsSelftest, "", false},
      {{"chenglan", "--tunnel-selftest"}, Kind::kTunnelSelftest, "", false},
      {{"chenglan", "--tunnel-selftest", "127.0.0.1:9"}, Kind::kTunnelSelftest, "127.0.0.1:9", false},
      {{"chenglan", "--term-selftest", "--tray"}, Kind::kTermSelftest, "", false},
      {{"chenglan", "--provider-window", "osmium"}, Kind::kProviderWindow, "osmium", false},
      {{"chenglan", "--provider-window"}, Kind::kProviderWindow, "", false},
      {{"chenglan", "-t", "--provider-window", "osmium"}, Kind::kApplication, "", true},
      {{"chenglan", "--provider-window", "\xff"}, Kind::kProviderWindow, "", false},
  };
  for (const auto& c : cases) {
    const StartCourse course = choose_start_course(c.args);
    EXPECT_EQ(course.kind, c.kind) << c.args.back();
    EXPECT_EQ(course.value, c.value) << c.args.back();
    EXPECT_EQ(course.start_hidden, c.hidden) << c.args.back();
  }
}

TEST(SingleInstance, SecondLockIsRefusedAndWakesTheFirst) {
  testing::TempDir dir;
  InstanceLock::Outcome outcome{};
  Result<std::unique_ptr<InstanceLock>> first = InstanceLock::acquire(dir.path(), &outcome);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(outcome, InstanceLock::Outcome::kAcquired);
  std::atomic<int> wakes{0};
  ASSERT_TRUE(first.value()->start_wake_listener([&] { ++wakes; }).ok());

  Result<std::unique_ptr<InstanceLock>> second = InstanceLock::acquire(dir.path(), &outcome);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(outcome, InstanceLock::Outcome::kHeldElsewhere);
  EXPECT_EQ(second.value(), nullptr);

  EXPECT_TRUE(wake_first_instance(dir.path(), 3000));
  for (int i = 0; i < 100 && wakes.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(wakes.load(), 1);

  // Once the first instance is gone the lock is free again and nobody answers a wake.
  first.value().reset();
  EXPECT_FALSE(wake_first_instance(dir.path(), 120));
  Result<std::unique_ptr<InstanceLock>> third = InstanceLock::acquire(dir.path(), &outcome);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(outcome, InstanceLock::Outcome::kAcquired);
}

TEST(Toast, FadesInAndOut) {
  const struct {
    int64_t age_ms;
    float opacity;
  } cases[] = {{0, 0.0f}, {100, 0.5f}, {200, 1.0f}, {1500, 1.0f}, {2600, 1.0f}, {2800, 0.5f}, {3000, 0.0f}};
  for (const auto& c : cases) EXPECT_NEAR(toast_opacity(c.age_ms), c.opacity, 1e-4) << c.age_ms;
}

}  // namespace
}  // namespace jx::startup_test
