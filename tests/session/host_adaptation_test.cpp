#include <gtest/gtest.h>

#include "session/host_capture_loop.h"

namespace jx::host_adaptation_test {
namespace {

TEST(HostAdaptation, LevelsScaleEdgeBitRateAndFrameRateByProfile) {
  struct Case {
    uint8_t profile, level;
    AdaptedVideo expected;
  };
  // Base 2000 px, 10,000 kbit/s, 60 fps.
  const Case cases[] = {
      {0, 0, {2000, 10000, 60}}, {0, 1, {1760, 8300, 57}}, {0, 2, {1520, 6600, 54}}, {0, 3, {1280, 4900, 51}},
      {0, 4, {1040, 3200, 48}},  {1, 1, {1840, 8300, 54}}, {1, 2, {1680, 6600, 49}}, {1, 3, {1520, 4900, 43}},
      {1, 4, {1360, 3200, 38}},  {2, 1, {2000, 8300, 51}}, {2, 2, {2000, 6600, 42}}, {2, 3, {2000, 4900, 33}},
      {2, 4, {2000, 3200, 24}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(adapted_video(c.profile, c.level, 2000, 10000, 60), c.expected)
        << "profile " << int(c.profile) << " level " << int(c.level);
  }
  // Floors: 640 px, 500 kbit/s, 10 fps.
  EXPECT_EQ(adapted_video(0, 4, 700, 600, 12), (AdaptedVideo{640, 500, 10}));
  EXPECT_EQ(adapted_video(2, 4, 700, 600, 12), (AdaptedVideo{700, 500, 10}));
}

// Feeds one window of `frames` capture slots spread over just over a second, `congested` of
// them congested, starting at `start_ms`; returns the time after the window.
int64_t feed_window(AdaptiveVideoState& s, int frames, int congested, int64_t start_ms, bool& changed) {
  changed = false;
  for (int i = 0; i < frames; ++i) {
    const int64_t t = start_ms + (i + 1) * 1000 / frames;
    changed = adaptation_step(s, i < congested, t) || changed;
  }
  return start_ms + 1000;
}

TEST(HostAdaptation, CongestedWindowRaisesTheLevelAndQuietWindowsLowerIt) {
  AdaptiveVideoState s;
  s.profile = 1;
  s.base_edge = 1920;
  s.base_kbps = 8000;
  s.base_fps = 60;
  bool changed = false;
  int64_t t = feed_window(s, 5, 1, 0, changed);  // 20 % of 5 frames over 1 s: the threshold of profile 1
  ASSERT_TRUE(changed);
  EXPECT_EQ(s.level, 1);
  EXPECT_EQ(adapted_video(s.profile, s.level, s.base_edge, s.base_kbps, s.base_fps), (AdaptedVideo{1766, 6640, 54}));

  // Three quiet windows, then one at 4 % or more: the count of quiet windows starts again.
  for (int i = 0; i < 3; ++i) t = feed_window(s, 30, 0, t, changed);
  t = feed_window(s, 25, 1, t, changed);  // 4 %: below the threshold, not quiet
  EXPECT_EQ(s.level, 1);
  for (int i = 0; i < 3; ++i) {
    t = feed_window(s, 30, 0, t, changed);
    EXPECT_FALSE(changed);
  }
  t = feed_window(s, 30, 0, t, changed);  // the fourth quiet window in a row
  EXPECT_TRUE(changed);
  EXPECT_EQ(s.level, 0);
  (void)t;
}

TEST(HostAdaptation, WindowNeedsFourFramesAndOneSecondAndLevelStopsAtFour) {
  AdaptiveVideoState s;
  s.profile = 0;
  // Many congested frames within the first second close no window.
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(adaptation_step(s, true, i * 10));
  // Three frames over three seconds close none either.
  AdaptiveVideoState slow;
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(adaptation_step(slow, true, i * 1000));
  EXPECT_TRUE(adaptation_step(slow, true, 4000));
  EXPECT_EQ(slow.level, 1);
  EXPECT_EQ(slow.window_start_ms, 4000);
  EXPECT_EQ(slow.frames, 0u);

  bool changed = false;
  int64_t t = 5000;
  for (int i = 0; i < 6; ++i) t = feed_window(slow, 10, 10, t, changed);
  EXPECT_EQ(slow.level, 4);
  EXPECT_FALSE(changed);  // already at the top
}

TEST(HostAdaptation, FrameIntervalAndCrop) {
  EXPECT_EQ(frame_interval_ms(30), 33);
  EXPECT_EQ(frame_interval_ms(60), 16);
  EXPECT_EQ(frame_interval_ms(0), 100);
  EXPECT_EQ(frame_interval_ms(2000), 1);

  CapturedFrame picture;
  picture.width = 4;
  picture.height = 3;
  for (uint32_t i = 0; i < 12; ++i) {
    for (int c = 0; c < 4; ++c) picture.rgba.push_back(static_cast<uint8_t>(i));
  }
  uint32_t x0 = 9, y0 = 9;
  CapturedFrame whole = crop_to_area(picture, std::nullopt, x0, y0);
  EXPECT_EQ(whole.rgba, picture.rgba);
  EXPECT_EQ(x0, 0u);

  // An area reaching past the picture is cut at its edge.
  CapturedFrame part = crop_to_area(picture, SecondaryArea{2, 1, 160, 120}, x0, y0);
  EXPECT_EQ(x0, 2u);
  EXPECT_EQ(y0, 1u);
  ASSERT_EQ(part.width, 2u);
  ASSERT_EQ(part.height, 2u);
  EXPECT_EQ(part.rgba[0], 6);   // pixel (2, 1)
  EXPECT_EQ(part.rgba[4], 7);   // pixel (3, 1)
  EXPECT_EQ(part.rgba[8], 10);  // pixel (2, 2)
  // An area starting past the picture keeps its last column and row.
  part = crop_to_area(picture, SecondaryArea{50, 50, 160, 120}, x0, y0);
  EXPECT_EQ(x0, 3u);
  EXPECT_EQ(y0, 2u);
  EXPECT_EQ(part.width, 1u);
  EXPECT_EQ(part.height, 1u);
  EXPECT_EQ(part.rgba[0], 11);
  // An empty picture stays empty whatever the area.
  CapturedFrame empty;
  part = crop_to_area(empty, SecondaryArea{5, 5, 160, 120}, x0, y0);
  EXPECT_EQ(part.width, 0u);
  EXPECT_EQ(x0, 0u);
}

}  // namespace
}  // namespace jx::host_adaptation_test
