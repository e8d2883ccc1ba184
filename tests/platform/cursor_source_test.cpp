#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/thread_wake.h"
#include "platform/cursor_source.h"
#include "platform/input_injector.h"
#include "platform/linux/cursor_source_x11.h"
#include "platform/linux/input_injector_x11.h"
#include "support/eventually.h"
#include "support/x_test_client.h"
#include "support/xvfb_test.h"

namespace jx::cursor_source_test {
namespace {

TEST(CursorPixelsTest, PremultipliedArgbBecomesStraightRgba) {
  const struct {
    uint32_t argb;
    std::array<uint8_t, 4> rgba;
  } cases[] = {
      {0xFFFFFFFF, {255, 255, 255, 255}},
      {0x00000000, {0, 0, 0, 0}},
      {0x00FF0000, {0, 0, 0, 0}},  // colour under alpha 0 would read as inverting: dropped
      {0x80800000, {255, 0, 0, 128}},
      {0x80402010, {128, 64, 32, 128}},  // (64 × 255 + 64) / 128 = 128 after rounding
      {0x01010101, {255, 255, 255, 1}},
      {0x10FF0000, {255, 0, 0, 16}},  // out-of-range premultiplied colour is capped
  };
  for (const auto& c : cases) {
    const uint32_t one[] = {c.argb};
    const auto out = straight_rgba_from_premultiplied(one);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ((std::array<uint8_t, 4>{out[0], out[1], out[2], out[3]}), c.rgba) << std::hex << c.argb;
  }
}

class X11CursorTest : public testing::XvfbTest {
 protected:
  // A client of the test's own, then, once `before_source` has run with it, the source and an
  // injector.
  void open(const std::function<void(Display*)>& before_source = {}) {
    auto client = x11::open_display(display());
    ASSERT_TRUE(client.ok());
    client_ = std::move(client).value();
    if (before_source) before_source(client_.get());
    auto source = create_x11_cursor_source(display());
    ASSERT_TRUE(source.ok()) << source.error().text;
    source_ = std::move(source).value();
    auto injector = create_x11_injector(display());
    ASSERT_TRUE(injector.ok());
    injector_ = std::move(injector).value();
  }

  x11::DisplayPtr client_;
  std::unique_ptr<CursorSource> source_;
  std::unique_ptr<InputInjector> injector_;
};

// The first state that satisfies `wanted` within two seconds, else the last one read.
template <typename Pred>
CursorState state_when(CursorSource& source, Pred wanted) {
  CursorState s = source.state();
  for (int i = 0; i < 200 && !wanted(s); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s = source.state();
  }
  return s;
}

TEST_F(X11CursorTest, ReportsPositionButtonsAndShape) {
  ASSERT_NO_FATAL_FAILURE(open([](Display* client) { testing::define_square_cursor(client); }));
  CursorSource& source = *source_;
  InputInjector& injector = *injector_;
  HeldButtons held;

  using MA = MouseInput::Action;
  ASSERT_TRUE(inject_input(injector, held, MouseInput{200, 100, MA::kDown, PointerButton::kLeft, 0}).ok());
  ASSERT_TRUE(inject_input(injector, held, MouseInput{200, 100, MA::kDown, PointerButton::kRight, 0}).ok());
  // The injector's requests travel on another connection: wait until the server has run them.
  CursorState s = state_when(source, [](const CursorState& c) { return c.buttons == 5; });
  EXPECT_TRUE(s.present);
  EXPECT_EQ(s.x, 200);
  EXPECT_EQ(s.y, 100);
  EXPECT_EQ(s.buttons, kCursorButtonLeft | kCursorButtonRight);
  ASSERT_TRUE(inject_input(injector, held, MouseInput{200, 100, MA::kDown, PointerButton::kMiddle, 0}).ok());
  release_held_buttons(injector, held);
  ASSERT_TRUE(inject_input(injector, held, MouseInput{200, 100, MA::kDown, PointerButton::kMiddle, 0}).ok());
  EXPECT_EQ(state_when(source, [](const CursorState& c) { return c.buttons == kCursorButtonMiddle; }).buttons,
            kCursorButtonMiddle);
  release_held_buttons(injector, held);

  auto image = source.image();
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 8);
  EXPECT_EQ(image->height, 8);
  EXPECT_EQ(image->hotspot_x, 2);
  EXPECT_EQ(image->hotspot_y, 3);
  ASSERT_EQ(image->rgba.size(), 8u * 8u * 4u);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const uint8_t* p = &image->rgba[(y * 8 + x) * 4];
      const std::array<uint8_t, 4> want = x < 2 ? std::array<uint8_t, 4>{0, 0, 0, 0}
                                                : std::array<uint8_t, 4>{255, 255, 255, 255};
      ASSERT_EQ((std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]}), want) << x << "," << y;
    }
  }

  // A new shape changes the serial that `state` reports, without fetching the image.
  const uint64_t before = source.state().serial;
  EXPECT_EQ(before, image->serial);
  testing::define_square_cursor(client_.get(), 0xFF, 0, 0);
  uint64_t after = before;
  for (int i = 0; i < 100 && after == before; ++i) {
    after = source.state().serial;
    if (after == before) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(after, before);
  auto second = source.image();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->serial, after);
  EXPECT_EQ(second->hotspot_x, 0);
  EXPECT_EQ(second->rgba[3], 255);
}

// A still pointer is waited on, not polled: the wait runs out while nothing happens and ends
// when the pointer moves, a button changes or the shape changes, also while another client holds
// the pointer (a drag in its window); a notice of the caller's wake ends it too, reporting no
// change.
TEST_F(X11CursorTest, WaitForChangeEndsOnMovesButtonsAndShapes) {
  ASSERT_NO_FATAL_FAILURE(open());
  CursorSource& source = *source_;
  InputInjector& injector = *injector_;
  HeldButtons held;
  using MA = MouseInput::Action;

  // A window whose client takes button presses: a press over it grabs the pointer for that
  // client until the release.
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const Window window = XCreateWindow(client_.get(), DefaultRootWindow(client_.get()), 100, 100, 400, 300, 0,
                                      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  XSelectInput(client_.get(), window, ButtonPressMask | ButtonReleaseMask | PointerMotionMask);
  XMapWindow(client_.get(), window);
  XSync(client_.get(), False);

  ThreadWake wake;
  const struct {
    const char* what;
    std::function<void()> act;
  } changes[] = {
      {"move", [&] { ASSERT_TRUE(injector.move_pointer(300, 200).ok()); }},
      {"button down", [&] { ASSERT_TRUE(inject_input(injector, held, MouseInput{300, 200, MA::kDown, PointerButton::kLeft, 0}).ok()); }},
      {"move while grabbed", [&] { ASSERT_TRUE(injector.move_pointer(320, 210).ok()); }},
      {"button up", [&] { release_held_buttons(injector, held); }},
      {"shape", [&] { testing::define_square_cursor(client_.get(), 0xFF, 1, 1); }},
  };
  for (const auto& change : changes) {
    (void)source.state();  // takes what was reported so far
    EXPECT_FALSE(source.wait_for_change(20, &wake)) << "nothing happened before " << change.what;
    change.act();
    EXPECT_TRUE(source.wait_for_change(testing::kGenerousWaitMs, &wake)) << change.what;
  }
  (void)source.state();
  wake.notify();
  EXPECT_FALSE(source.wait_for_change(testing::kGenerousWaitMs, &wake));
  EXPECT_TRUE(wake.take()) << "the notice stays for its owner";
}

TEST(NullCursorSourceTest, HasNoPointer) {
  NullCursorSource none;
  EXPECT_FALSE(none.state().present);
  EXPECT_FALSE(none.image().has_value());
}

}  // namespace
}  // namespace jx::cursor_source_test
