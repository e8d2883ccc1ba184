// The desktop light/dark preference through a fake settings portal on a private session bus:
// the first read, a change signal, no portal at all, and no bus.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/portal_colour_scheme.h"
#include "support/eventually.h"
#include "support/fake_portal.h"

namespace jx::portal_colour_scheme_test {
namespace {

TEST(PortalColourScheme, ReadsTheSchemeAndFollowsItsChanges) {
  testing::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  testing::FakeSettingsPortal portal(bus.address(), 1);
  ASSERT_TRUE(testing::eventually([&] { return portal.ok(); }));
  std::atomic<int> changes{0};
  auto watch = ColourSchemeWatch::start(bus.address(), [&] { ++changes; });
  ASSERT_TRUE(testing::eventually([&] { return watch->answered(); }));
  EXPECT_TRUE(watch->dark());
  EXPECT_EQ(portal.reads(), 1);

  portal.set_scheme(2);  // light
  ASSERT_TRUE(testing::eventually([&] { return !watch->dark(); }));
  portal.set_scheme(0);  // no preference reads as light
  portal.set_scheme(1);
  ASSERT_TRUE(testing::eventually([&] { return watch->dark(); }));
  EXPECT_GE(changes.load(), 3);
}

TEST(PortalColourScheme, NoPortalMeansLightUntilOneSpeaks) {
  testing::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  auto watch = ColourSchemeWatch::start(bus.address(), nullptr);
  EXPECT_FALSE(watch->dark());
  // A portal that appears later and announces dark is followed.
  testing::FakeSettingsPortal portal(bus.address(), 2);
  ASSERT_TRUE(testing::eventually([&] { return portal.ok(); }));
  // (Announced again until heard: the watch may still be subscribing.)
  ASSERT_TRUE(testing::eventually([&] {
    portal.set_scheme(1);
    return watch->dark();
  }));
}

TEST(PortalColourScheme, NoBusMeansLightAndStopsCleanly) {
  auto watch = ColourSchemeWatch::start("unix:path=/nonexistent/bus", nullptr);
  EXPECT_FALSE(watch->dark());
  watch.reset();
}

}  // namespace
}  // namespace jx::portal_colour_scheme_test
