// The viewer's video request: the ranges both ends hold it to and the messages that carry it.

#include "proto/video_request.h"

#include <gtest/gtest.h>

namespace jx::video_request_test {
namespace {

TEST(VideoRequestTest, RangesAcceptTheirEndsAndRefuseOneBeyond) {
  EXPECT_TRUE(video_request_in_range(VideoRequest{}));
  // These two requests sit on the lower and the upper end of each range: edge 640 and 7680,
  // bitrate 500 and 100'000, 10 and 60 fps.
  EXPECT_TRUE(video_request_in_range(VideoRequest{0, 0, 640, 500, true, true, 10}));
  EXPECT_TRUE(video_request_in_range(VideoRequest{2, 2, 7680, 100'000, false, false, 60}));
  // Each row leaves one field one step outside its range and the others inside, so a failure,
  // printed with the field's name, points at a single check.
  const struct {
    const char* field;
    VideoRequest request;
  } outside[] = {
      {"mode", {3, 1, 1920, 4000, false, false, 30}},
      {"quality", {1, 3, 1920, 4000, false, false, 30}},
      {"max_edge low", {1, 1, 639, 4000, false, false, 30}},
      {"max_edge high", {1, 1, 7681, 4000, false, false, 30}},
      {"bitrate low", {1, 1, 1920, 499, false, false, 30}},
      {"bitrate high", {1, 1, 1920, 100'001, false, false, 30}},
      {"fps low", {1, 1, 1920, 4000, false, false, 9}},
      {"fps high", {1, 1, 1920, 4000, false, false, 61}},
  };
  for (const auto& c : outside) EXPECT_FALSE(video_request_in_range(c.request)) << c.field;

  // The host's limits on received values.
  EXPECT_EQ(kMaxEdgeRange.clamp(100), 640);
  EXPECT_EQ(kMaxEdgeRange.clamp(9000), 7680);
  EXPECT_EQ(kBitrateKbpsRange.clamp(50), 500u);
  EXPECT_EQ(kBitrateKbpsRange.clamp(200'000), 100'000u);
  EXPECT_EQ(kFpsRange.clamp(5), 10);
  EXPECT_EQ(kFpsRange.clamp(200), 60);
  // A value already inside the range comes back unchanged.
  EXPECT_EQ(kFpsRange.clamp(25), 25);
}

TEST(VideoRequestTest, ControlsCarryTheRequestInSendingOrder) {
  // The fields differ so that a swap shows: mode 2 ends up in SetAdaptProfile, quality 0 in
  // SetQualityFps, and 60 fps in both of the first two messages.
  const VideoRequest request{2, 0, 2560, 12'000, true, false, 60};
  const std::array<Control, 3> controls = video_request_controls(request);
  EXPECT_EQ(controls[0], (Control{Control::SetQualityFps{0, 60}}));
  EXPECT_EQ(controls[1], (Control{Control::VideoCustom{2560, 12'000, 60}}));
  EXPECT_EQ(controls[2], Control{Control::SetAdaptProfile{2}});
}

}  // namespace
}  // namespace jx::video_request_test
