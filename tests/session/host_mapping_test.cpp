/*
 * Tests how viewer input reaches the host's screen. Picture positions are scaled to the captured
 * area, shifted by its corner and held within range; wire events then become platform input, with
 * mouse events going through that same mapping while keys and text keep their values.
 */
#include <climits>

#include <gtest/gtest.h>

#include "session/host_session.h"

namespace jx::host_mapping_test {
namespace {

// The position is in picture pixels, the expected point in screen pixels. The geometry lists the
// area's corner and size, then the picture's size.
struct MappingCase {
  const char* name;
  CaptureGeometry geometry;
  int32_t x, y;
  ScreenPoint expected;
};

TEST(HostMouseMapping, PicturePositionsLandOnTheCapturedArea) {
  const CaptureGeometry hd_from_full_hd{0, 0, 1920, 1080, 1280, 720};
  const CaptureGeometry area_at_offset{1920, 200, 1280, 1024, 640, 512};
  // Last pixels must meet: in the half-size picture, 639 x 2 is only 1278, yet 1279 is expected.
  // Scaling by (area - 1) / (picture - 1) fits: 640 x 1919 / 1279 is about 960.2, giving 960. That
  // divisor is zero for a one-pixel picture, hence its own case.
  const MappingCase cases[] = {
      {"last pixel maps to last pixel", hd_from_full_hd, 1279, 719, {1919, 1079}},
      {"centre rounds to a near pixel", hd_from_full_hd, 640, 360, {960, 540}},
      {"outside the picture is held at its edge", hd_from_full_hd, -5, 900, {0, 1079}},
      {"origin of the picture", hd_from_full_hd, 0, 0, {0, 0}},
      {"area offset is added", area_at_offset, 0, 0, {1920, 200}},
      {"area offset, last pixel", area_at_offset, 639, 511, {1920 + 1279, 200 + 1023}},
      {"one-pixel picture maps to the origin", {7, 9, 100, 100, 1, 1}, 50, 50, {7, 9}},
      {"empty picture maps to the origin", {7, 9, 100, 100, 0, 0}, 50, 50, {7, 9}},
      {"empty area adds nothing", {7, 9, 0, 0, 100, 100}, 99, 99, {7, 9}},
      {"sum is limited to INT32_MAX", {INT32_MAX - 1, 0, 100, 1, 100, 1}, 99, 0, {INT32_MAX, 0}},
      {"unscaled picture is identity", {0, 0, 1920, 1080, 1920, 1080}, 1234, 567, {1234, 567}},
  };
  for (const MappingCase& c : cases) {
    EXPECT_EQ(map_picture_to_screen(c.geometry, c.x, c.y), c.expected) << c.name;
  }
}

TEST(HostMouseMapping, WireInputBecomesPlatformInput) {
  const CaptureGeometry geometry{0, 0, 1920, 1080, 1280, 720};

  InputEvent down{InputKind{InputMouse{1279, 719, MouseAction{MouseAction::Down{MouseButton::kRight}}}}};
  // std::get throws if the event became another kind of input, which fails the test.
  auto mouse = std::get<MouseInput>(input_action_from_wire(down, geometry));
  EXPECT_EQ(mouse.x, 1919);
  EXPECT_EQ(mouse.y, 1079);
  EXPECT_EQ(mouse.action, MouseInput::Action::kDown);
  EXPECT_EQ(mouse.button, PointerButton::kRight);

  InputEvent up{InputKind{InputMouse{0, 0, MouseAction{MouseAction::Up{MouseButton::kMiddle}}}}};
  mouse = std::get<MouseInput>(input_action_from_wire(up, geometry));
  EXPECT_EQ(mouse.action, MouseInput::Action::kUp);
  EXPECT_EQ(mouse.button, PointerButton::kMiddle);

  // The sign of the notches must survive, and a wheel event carries a mapped position too.
  InputEvent wheel{InputKind{InputMouse{640, 360, MouseAction{MouseAction::Wheel{-3}}}}};
  mouse = std::get<MouseInput>(input_action_from_wire(wheel, geometry));
  EXPECT_EQ(mouse.action, MouseInput::Action::kWheel);
  EXPECT_EQ(mouse.wheel_notches, -3);
  EXPECT_EQ(mouse.x, 960);

  // The code needs more than 16 bits: cut to 16, 0x10041 would become 0x41.
  InputEvent key{InputKind{InputKind::Key{0x10041, true}}};
  auto k = std::get<KeyInput>(input_action_from_wire(key, geometry));
  EXPECT_EQ(k.code, 0x10041u);
  EXPECT_TRUE(k.down);

  InputEvent text{InputKind{InputKind::Text{"远程 ok"}}};
  EXPECT_EQ(std::get<TextInput>(input_action_from_wire(text, geometry)).text, "远程 ok");
}

}  // namespace
}  // namespace jx::host_mapping_test
