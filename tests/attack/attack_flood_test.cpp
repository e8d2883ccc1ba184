// Floods from an approved peer: small control frames without any right, and pointer moves with
// the input right. The host's memory stays flat and its session answers pings throughout.

#include <gtest/gtest.h>

#include <iostream>

#include "attack_support.h"

namespace jx::attack::attack_flood_test {
namespace {

// Each test starts a host with chosen rights, checks that pictures arrive, then gives flood() a
// generator that builds message number i. The returned report goes to expect_flat, which judges
// memory and pings. Afterwards the session must still be running and pictures still arriving.
constexpr int64_t kFloodMs = 20'000;
constexpr uint64_t kMaxFloodMessages = 40'000'000;
constexpr size_t kMiB = 1u << 20;
constexpr int kMinPings = 5;

void expect_flat(const FloodReport& report) {
  std::cout << "flood: " << report.messages << " messages, " << memory_in_use_kind() << " " << report.baseline / kMiB
            << " MiB before, " << report.peak / kMiB << " MiB at most, " << report.after_warmup / kMiB
            << " MiB after a quarter, " << report.at_end / kMiB << " MiB at the end; pings " << report.pings_answered
            << "/" << report.pings << "\n";
  // Without this floor, a flood that barely sent anything would pass the memory limits.
  EXPECT_GT(report.messages, 10'000u);
  EXPECT_LT(report.peak - report.baseline, 64 * kMiB);
  // Growth after the first quarter has a tighter limit, so a slow leak shows even below the 64 MiB
  // peak allowance. The casts let memory shrink: 100 MiB falling to 90 gives -10 and passes, where
  // an unsigned difference would wrap.
  EXPECT_LT(static_cast<int64_t>(report.at_end) - static_cast<int64_t>(report.after_warmup),
            static_cast<int64_t>(16 * kMiB));
  // Zero pings sent and zero answered would satisfy the equality below.
  EXPECT_GE(report.pings, kMinPings);
  EXPECT_EQ(report.pings_answered, report.pings);
}

TEST(AttackFlood, ControlFramesWithoutRightsKeepMemoryFlatAndPingsAnswered) {
  HostUnderAttack host(HostPermissions{});
  ASSERT_TRUE(host.pictures_keep_coming(3));
  const std::vector<Control::Value> mix = {
      Control::RequestKeyFrame{},
      Control::SetQuality{2},
      Control::SetCaptureArea{SecondaryArea{0, 0, 200, 150}},
      Control::SetQualityFps{1, 60},
      Control::VideoCustom{1280, 8000, 60},
      Control::SetAdaptProfile{1},
      Control::Pong{7},
      Control::Reserved5{1},
      Control::Reserved6{true},
      Control::HostDrawsCursor{},
      Control::Ready{},
      Control::SetCaptureArea{std::nullopt},
      HostPermissions{true, true, true, true, true, true},
  };
  // The 13 entries repeat in order, so message 13 is RequestKeyFrame again and every round sets a
  // capture area and later clears it.
  const FloodReport report = flood(host, kFloodMs, kMaxFloodMessages, kMinPings,
                                   [&](uint64_t i) { return WireMessage{Control{mix[i % mix.size()]}}; });
  expect_flat(report);
  EXPECT_TRUE(host.session_running());
  EXPECT_TRUE(host.pictures_keep_coming(3));
}

TEST(AttackFlood, PointerMovesWithTheInputRightKeepMemoryFlatAndPingsAnswered) {
  HostUnderAttack host(HostPermissions{true, false, false, false, false, false});
  ASSERT_TRUE(host.pictures_keep_coming(3));
  const FloodReport report = flood(host, kFloodMs, kMaxFloodMessages, kMinPings, [](uint64_t i) {
    // Message 250 moves to (250, 10); positions repeat only after 960 messages, so consecutive
    // moves always differ.
    return WireMessage{InputEvent{InputKind::Mouse{static_cast<int32_t>(i % 320), static_cast<int32_t>(i % 240),
                                                   MouseAction{MouseAction::Move{}}}}};
  });
  expect_flat(report);
  EXPECT_TRUE(host.session_running());
  EXPECT_TRUE(host.pictures_keep_coming(3));
}

}  // namespace
}  // namespace jx::attack::attack_flood_test
