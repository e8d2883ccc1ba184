/*
 * Exercises inject_input, which takes an injector, the caller's list of held buttons and one
 * action, and bounds the action before it reaches the injector. Most tests use an injector that
 * records its calls as text, so clamping, text repair and button tracking are checked without a
 * display. The list must outlive a single call, because a press adds to it and a later release or
 * release_held_buttons takes from it. The last test sends actions through an X server and compares
 * the events a window receives.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "platform/input_injector.h"
#include "platform/linux/input_injector_x11.h"
#include "support/x_test_client.h"
#include "support/xvfb_test.h"

namespace jx::input_injector_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using MA = MouseInput::Action;

MouseInput mouse(int32_t x, int32_t y, MA action = MA::kMove, PointerButton b = PointerButton::kLeft,
                 int32_t notches = 0) {
  return MouseInput{x, y, action, b, notches};
}

// Positions count from the screen's top-left corner, which may lie at negative desktop
// coordinates. Here x 100 becomes -1920 + 100 = -1820, and x 5000 is cut to the last column, 3839,
// giving 1919.
TEST(InjectInputTest, PointerPositionsAreClampedIntoTheScreen) {
  const struct {
    int32_t x, y;
    const char* want;
  } cases[] = {
      {0, 0, "move -1920 0"},
      {5000, 2000, "move 1919 1079"},
      {-3, -3, "move -1920 0"},
      {100, 50, "move -1820 50"},
      {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(), "move 1919 0"},
  };
  for (const auto& c : cases) {
    RecordingInjector rec({-1920, 0, 3840, 1080});
    HeldButtons held;
    ASSERT_TRUE(inject_input(rec, held, mouse(c.x, c.y)).ok());
    EXPECT_THAT(rec.calls, ElementsAre(c.want)) << c.x << "," << c.y;
  }
  // An empty screen has no last pixel to clamp to; width - 1 would give -1, so the origin is
  // expected instead.
  RecordingInjector empty({0, 0, 0, 0});
  HeldButtons held;
  ASSERT_TRUE(inject_input(empty, held, mouse(40, 40)).ok());
  EXPECT_THAT(empty.calls, ElementsAre("move 0 0"));
}

TEST(InjectInputTest, WheelKeysAndTextAreBoundedBeforeInjection) {
  const std::string long_text(kMaxTextCharacters + 10, 'x');
  std::string long_wide;
  // Each of these characters takes three bytes in UTF-8. The matching case expects
  // kMaxTextCharacters * 3 bytes, so a limit that counted bytes would fail it.
  for (size_t i = 0; i < kMaxTextCharacters + 1; ++i) long_wide += "远";
  // Wheel notches are held to -100..100, and a key code keeps its low 16 bits: 0x12340041 arrives
  // as 0x0041. In text, a stray 0xFF and a character cut off after two of its three bytes each
  // become one U+FFFD, while a whole four-byte character passes unchanged.
  const struct {
    InputAction action;
    std::string want;
  } cases[] = {
      {mouse(1, 2, MA::kWheel, PointerButton::kLeft, -2), "wheel -2"},
      {mouse(1, 2, MA::kWheel, PointerButton::kLeft, 1'000'000), "wheel 100"},
      {mouse(1, 2, MA::kWheel, PointerButton::kLeft, std::numeric_limits<int32_t>::min()), "wheel -100"},
      {KeyInput{0x41, false}, "key 0x0041 up"},
      {KeyInput{0x12340041, true}, "key 0x0041 down"},
      {TextInput{"a\xF0\x9F\x98\x80"}, "text a\xF0\x9F\x98\x80"},
      {TextInput{"a\xFF" "b\xE8\xBF"}, "text a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {TextInput{long_text}, "text " + long_text.substr(0, kMaxTextCharacters)},
      {TextInput{long_wide}, "text " + long_wide.substr(0, kMaxTextCharacters * 3)},
  };
  for (const auto& c : cases) {
    RecordingInjector rec;
    HeldButtons held;
    ASSERT_TRUE(inject_input(rec, held, c.action).ok());
    ASSERT_FALSE(rec.calls.empty());
    // Comparing the last call lets a pointer move be recorded ahead of the wheel call.
    EXPECT_EQ(rec.calls.back(), c.want);
  }
}

TEST(InjectInputTest, HeldButtonsFollowPressesAndAreReleasedAtTheEnd) {
  RecordingInjector rec;
  HeldButtons held;
  // The list goes left; left; left, right; right; right, middle. The repeated press adds no second
  // entry, otherwise one release would leave the left button behind.
  for (const MouseInput& m : {mouse(5, 5, MA::kDown, PointerButton::kLeft), mouse(5, 5, MA::kDown, PointerButton::kLeft),
                              mouse(5, 5, MA::kDown, PointerButton::kRight), mouse(6, 6, MA::kUp, PointerButton::kLeft),
                              mouse(6, 6, MA::kDown, PointerButton::kMiddle)}) {
    ASSERT_TRUE(inject_input(rec, held, m).ok());
  }
  EXPECT_THAT(held, ElementsAre(PointerButton::kRight, PointerButton::kMiddle));

  // A failed move stops the action: no press, no change to the list.
  rec.fail_moves = true;
  // Drops the calls of the loop above, so that an empty record proves the failed move was followed
  // by no press.
  rec.calls.clear();
  EXPECT_FALSE(inject_input(rec, held, mouse(1, 1, MA::kDown, PointerButton::kLeft)).ok());
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_THAT(held, ElementsAre(PointerButton::kRight, PointerButton::kMiddle));

  // Releases come in the order the buttons were pressed, with no pointer move among them, so they
  // go out even while moves fail.
  release_held_buttons(rec, held);
  EXPECT_THAT(rec.calls, ElementsAre("button right up", "button middle up"));
  EXPECT_TRUE(held.empty());
}

TEST(NullInjectorTest, FailsWithTheFixedText) {
  NullInjector none;
  HeldButtons held;
  // A press that fails must not enter the list, or a release would later be sent for a button that
  // never went down.
  auto s = inject_input(none, held, mouse(1, 1, MA::kDown));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "当前平台暂不支持输入注入");
  EXPECT_TRUE(held.empty());
}

class X11InjectionTest : public testing::XvfbTest {};

TEST_F(X11InjectionTest, TheTestWindowReceivesExactlyTheInjectedEvents) {
  // The window is opened before anything is injected, since events sent earlier would not reach
  // it.
  testing::RecordingWindow window(display());
  ASSERT_TRUE(window.ok());
  auto created = create_x11_injector(display());
  ASSERT_TRUE(created.ok()) << created.error().text;
  InputInjector& injector = **created;
  HeldButtons held;
  const InputAction actions[] = {
      mouse(100, 150),
      mouse(100, 150, MA::kDown, PointerButton::kLeft),
      mouse(100, 150, MA::kUp, PointerButton::kLeft),
      mouse(2000, -5, MA::kDown, PointerButton::kRight),
      mouse(639, 0, MA::kUp, PointerButton::kRight),
      mouse(639, 0, MA::kDown, PointerButton::kMiddle),
      mouse(639, 0, MA::kUp, PointerButton::kMiddle),
      mouse(639, 0, MA::kWheel, PointerButton::kLeft, -2),
      mouse(639, 0, MA::kWheel, PointerButton::kLeft, 1),
      KeyInput{0x41, true},
      KeyInput{0x41, false},
      KeyInput{0x0D, true},
      KeyInput{0x0D, false},
      TextInput{"Hi 远程\xF0\x9F\x98\x80"},
  };
  for (const InputAction& a : actions) ASSERT_TRUE(inject_input(injector, held, a).ok());
  EXPECT_TRUE(held.empty());
  // The press at (100, 150) brings no second motion because the pointer is already there, and
  // (2000, -5) is clamped to (639, 0). Two notches down are two clicks of button 5, one notch up
  // is a click of button 4. Text arrives as one press and release per character.
  const std::vector<std::string> want = {
      "motion 100 150", "press 1",   "release 1",   "motion 639 0", "press 3",  "release 3",      "press 2",
      "release 2",      "press 5",   "release 5",   "press 5",      "release 5", "press 4",       "release 4",
      "key a",          "keyup a",   "key keysym 0xFF0D", "keyup keysym 0xFF0D",
      "key H",          "keyup H",   "key i",       "keyup i",      "key  ",    "keyup  ",        "key 远",
      "keyup 远",       "key 程",    "keyup 程",    "key \xF0\x9F\x98\x80", "keyup \xF0\x9F\x98\x80",
  };
  EXPECT_THAT(window.collect(want.size()), ElementsAreArray(want));
  // Nothing further arrives.
  EXPECT_EQ(window.collect(want.size() + 1, 200).size(), want.size());
}

}  // namespace
}  // namespace jx::input_injector_test
