// Which parts of a frame reach the screen: headless toolkit frames (no GL) planned by the gate.

#include "app/draw_gate.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cfloat>
#include <functional>
#include <string>
#include <vector>

#include "app/gui_window.h"
#include "views/frame_harness.h"

namespace jx::draw_gate_test {
namespace {

constexpr int kWidth = 1000;
constexpr int kHeight = 660;
const ImTextureID kPicture = reinterpret_cast<ImTextureID>(uintptr_t{7});

class DrawGateTest : public ::testing::Test {
 protected:
  // One frame whose drawing is `paint` on the foreground list, planned with `frame`'s flags.
  DrawPlan frame(const std::function<void(ImDrawList&)>& paint, DrawGate::Frame flags = {}) {
    harness.frame([&] { paint(*ImGui::GetForegroundDrawList()); });
    return plan_last(flags);
  }
  // The harness's last frame, planned with `flags`.
  DrawPlan plan_last(DrawGate::Frame flags = {}) {
    flags.draw_data = ImGui::GetDrawData();
    if (flags.framebuffer_width == 0) flags.framebuffer_width = kWidth;
    if (flags.framebuffer_height == 0) flags.framebuffer_height = kHeight;
    return gate.plan(flags);
  }

  // A grey panel, a line of text and the picture (200 × 100 texels) shown twice its size at `at`.
  static std::function<void(ImDrawList&)> scene(ImVec2 at, const char* text = "12:00") {
    return [at, text](ImDrawList& dl) {
      dl.AddRectFilled(ImVec2(0, 0), ImVec2(kWidth, 40), IM_COL32(40, 40, 40, 255));
      dl.AddText(ImVec2(20, 10), IM_COL32_WHITE, text);
      dl.AddImage(kPicture, at, ImVec2(at.x + 400, at.y + 200));
    };
  }

  static TextureDamage picture_texels(std::vector<PictureRect> parts) {
    return TextureDamage{reinterpret_cast<uintptr_t>(kPicture), 200, 100, parts.empty(), std::move(parts)};
  }

  static bool inside(const PixelRect& inner, const PixelRect& outer) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.right() <= outer.right() &&
           inner.bottom() <= outer.bottom();
  }
  static int64_t covered(const DrawPlan& plan) {
    int64_t sum = 0;
    for (const PixelRect& r : plan.parts) sum += int64_t{r.width} * r.height;
    return sum;
  }

  testing::FrameHarness harness{ImVec2(kWidth, kHeight)};
  DrawGate gate;
};

TEST_F(DrawGateTest, AFrameLikeTheOneOnScreenDrawsNothing) {
  const DrawPlan first = frame(scene(ImVec2(100, 100)));
  EXPECT_TRUE(first.draw && first.whole);
  for (int i = 0; i < 3; ++i) {
    const DrawPlan again = frame(scene(ImVec2(100, 100)));
    EXPECT_FALSE(again.draw);
    EXPECT_FALSE(gate.commands_changed());
  }
  EXPECT_EQ(gate.frames_drawn(), 1u);
}

TEST_F(DrawGateTest, ChangedCommandsRedrawWhereTheyWereAndAreNow) {
  frame(scene(ImVec2(100, 100)));
  // The picture moves 8 pixels: its old and new places, not the panel.
  const DrawPlan moved = frame(scene(ImVec2(108, 100)));
  ASSERT_TRUE(moved.draw);
  EXPECT_FALSE(moved.whole);
  EXPECT_TRUE(gate.commands_changed());
  const PixelRect both{100, 100, 408, 200};
  bool covers = false;
  for (const PixelRect& part : moved.parts) {
    covers = covers || inside(both, part);
    EXPECT_GE(part.y, 40 - 2) << "the panel above did not change";
  }
  EXPECT_TRUE(covers);

  // Another text in the panel: only the panel's text command, not the picture.
  const DrawPlan text = frame(scene(ImVec2(108, 100), "12:01"));
  ASSERT_TRUE(text.draw);
  for (const PixelRect& part : text.parts) EXPECT_LE(part.bottom(), 60) << part.y;
}

TEST_F(DrawGateTest, PartsAreWindowPixelsWhenTheInterfaceIsScaled) {
  // At 125 % the frame's coordinates are points: the moved picture's places, (100, 100) and
  // (108, 100) to (508, 300), are window pixels (125, 125) to (635, 375).
  const auto scaled = [&](ImVec2 at) {
    harness.frame([&] { scene(at)(*ImGui::GetForegroundDrawList()); });
    ImGui::GetDrawData()->FramebufferScale = ImVec2(1.25f, 1.25f);
    DrawGate::Frame flags;
    flags.framebuffer_width = kWidth * 5 / 4;
    flags.framebuffer_height = kHeight * 5 / 4;
    return plan_last(flags);
  };
  scaled(ImVec2(100, 100));
  const DrawPlan moved = scaled(ImVec2(108, 100));
  ASSERT_TRUE(moved.draw);
  ASSERT_FALSE(moved.whole);
  PixelRect all = moved.parts.front();
  for (const PixelRect& part : moved.parts) {
    const int right = std::max(all.right(), part.right());
    const int bottom = std::max(all.bottom(), part.bottom());
    all.x = std::min(all.x, part.x);
    all.y = std::min(all.y, part.y);
    all.width = right - all.x;
    all.height = bottom - all.y;
  }
  EXPECT_TRUE(inside(PixelRect{125, 125, 510, 250}, all)) << all.x << "," << all.y << " " << all.width << "×" << all.height;
  EXPECT_TRUE(inside(all, PixelRect{122, 122, 516, 256})) << all.x << "," << all.y << " " << all.width << "×" << all.height;
}

TEST_F(DrawGateTest, WrittenTexelsRedrawWhereThePictureShowsThem) {
  frame(scene(ImVec2(100, 100)));
  // Texels (50, 20) to (60, 30) of the picture shown at twice its size from (100, 100): window
  // pixels (200, 140) to (220, 160), widened by what filtering reaches.
  DrawGate::Frame flags;
  flags.textures.push_back(picture_texels({PictureRect{50, 20, 10, 10}}));
  const DrawPlan plan = frame(scene(ImVec2(100, 100)), flags);
  ASSERT_TRUE(plan.draw);
  ASSERT_FALSE(plan.whole);
  ASSERT_EQ(plan.parts.size(), 1u);
  EXPECT_TRUE(inside(PixelRect{200, 140, 20, 20}, plan.parts[0]));
  EXPECT_TRUE(inside(plan.parts[0], PixelRect{192, 132, 36, 36})) << plan.parts[0].x << "," << plan.parts[0].y;
  EXPECT_FALSE(gate.commands_changed());

  // Written whole: the picture's place, still less than the window.
  DrawGate::Frame whole;
  whole.textures.push_back(picture_texels({}));
  const DrawPlan all = frame(scene(ImVec2(100, 100)), whole);
  ASSERT_TRUE(all.draw);
  ASSERT_EQ(all.parts.size(), 1u);
  EXPECT_TRUE(inside(PixelRect{100, 100, 400, 200}, all.parts[0]));

  // A texture nothing shows changes nothing on screen.
  DrawGate::Frame other;
  other.textures.push_back(TextureDamage{99, 10, 10, true, {}});
  EXPECT_FALSE(frame(scene(ImVec2(100, 100)), other).draw);
}

TEST_F(DrawGateTest, ATextureShownOtherThanAsARectangleRedrawsItsWholeShape) {
  auto rotated = [](ImDrawList& dl) {
    dl.AddImageQuad(kPicture, ImVec2(300, 100), ImVec2(500, 300), ImVec2(300, 500), ImVec2(100, 300));
  };
  frame(rotated);
  DrawGate::Frame flags;
  flags.textures.push_back(picture_texels({PictureRect{0, 0, 1, 1}}));
  const DrawPlan plan = frame(rotated, flags);
  ASSERT_TRUE(plan.draw);
  ASSERT_EQ(plan.parts.size(), 1u);
  EXPECT_TRUE(inside(PixelRect{100, 100, 400, 400}, plan.parts[0]));
}

TEST_F(DrawGateTest, ScatteredChangesStaySeparateUpToALimitAndLargeOnesDrawTheWindow) {
  // `n` small boxes on a diagonal `step` apart, each on a texture of its own (a command each),
  // moved down by `shift`.
  auto boxes = [](int n, ImVec2 step, float shift) {
    return [=](ImDrawList& dl) {
      for (int i = 0; i < n; ++i) {
        const ImVec2 at(10 + step.x * static_cast<float>(i), 10 + step.y * static_cast<float>(i) + shift);
        dl.AddImage(reinterpret_cast<ImTextureID>(uintptr_t(100 + i)), at, ImVec2(at.x + 8, at.y + 8));
      }
    };
  };
  frame(boxes(3, ImVec2(300, 200), 0));
  const DrawPlan three = frame(boxes(3, ImVec2(300, 200), 1));
  ASSERT_TRUE(three.draw);
  EXPECT_EQ(three.parts.size(), 3u);
  EXPECT_LT(covered(three), 3 * 20 * 20);

  // More places than the limit: drawn as one.
  frame(boxes(DrawGate::kMaxParts + 1, ImVec2(100, 70), 0));
  const DrawPlan many = frame(boxes(DrawGate::kMaxParts + 1, ImVec2(100, 70), 1));
  ASSERT_TRUE(many.draw);
  EXPECT_TRUE(many.whole || many.parts.size() == 1u);

  auto big = [](float shift) {
    return [shift](ImDrawList& dl) { dl.AddImage(kPicture, ImVec2(shift, 0), ImVec2(kWidth - 100 + shift, kHeight)); };
  };
  frame(big(0));
  const DrawPlan moved = frame(big(50));
  EXPECT_TRUE(moved.draw && moved.whole);

  // A large picture written whole stays a part when parts of any size are asked for, and
  // draws the window otherwise.
  DrawGate::Frame written;
  written.textures.push_back(picture_texels({}));
  EXPECT_TRUE(frame(big(50), written).whole);
  written.parts_of_any_size = true;
  const DrawPlan kept = frame(big(50), written);
  ASSERT_TRUE(kept.draw);
  EXPECT_FALSE(kept.whole);
  ASSERT_EQ(kept.parts.size(), 1u);
  EXPECT_TRUE(inside(PixelRect{50, 0, kWidth - 100, kHeight}, kept.parts[0]));
}

TEST_F(DrawGateTest, TheWholeWindowIsDrawnWhenItsPictureCannotBeKept) {
  struct Case {
    std::string name;
    std::function<DrawPlan()> next;  // the frame after one like the shown one
  };
  const auto still = scene(ImVec2(100, 100));
  const Case cases[] = {
      {"exposed",
       [&] {
         DrawGate::Frame f;
         f.exposed = true;
         return frame(still, f);
       }},
      {"fonts rebuilt",
       [&] {
         DrawGate::Frame f;
         f.everything_changed = true;
         return frame(still, f);
       }},
      {"resized",
       [&] {
         DrawGate::Frame f;
         f.framebuffer_width = kWidth + 100;
         return frame(still, f);
       }},
      {"commands added",
       [&] {
         return frame([&](ImDrawList& dl) {
           still(dl);
           dl.AddImage(reinterpret_cast<ImTextureID>(uintptr_t{8}), ImVec2(0, 0), ImVec2(4, 4));
         });
       }},
      {"shown again after being hidden",
       [&] {
         DrawGate::Frame hidden;
         hidden.visible = false;
         EXPECT_FALSE(frame(still, hidden).draw);
         return frame(still);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gate = DrawGate{};
    frame(still);
    const DrawPlan plan = c.next();
    EXPECT_TRUE(plan.draw && plan.whole);
  }
}

// A page of texts around a text field, all drawn by one command with the field's caret.
struct FieldPage {
  char text[32] = "192.168.1.20";
  ImRect field;  // where the field was last drawn
  void draw() {
    for (int i = 0; i < 12; ++i) ImGui::Text("line %d of the page above the field", i);
    ImGui::InputText("##field", text, sizeof text);
    field = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    for (int i = 0; i < 12; ++i) ImGui::Text("line %d of the page below the field", i);
  }
};

class CaretTest : public DrawGateTest {
 protected:
  void draw_page() {
    harness.frame([&] { page.draw(); });
  }
  // The page is shown, its field clicked, then the pointer leaves the window; every frame is
  // planned, and the last ones have settled.
  void edit_field() {
    draw_page();
    ASSERT_TRUE(plan_last().whole);
    harness.click_at(page.field.GetCenter(), [&] { page.draw(); });
    ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    for (int i = 0; i < 3; ++i) {
      draw_page();
      plan_last();
    }
    ASSERT_EQ(ImGui::GetActiveID(), ImGui::GetCurrentContext()->InputTextState.ID) << "the field is being edited";
  }

  FieldPage page;
};

// The caret blinking on and off redraws where the caret is, not the page.
TEST_F(CaretTest, ABlinkingCaretRedrawsOnlyWhereTheCaretIs) {
  ASSERT_NO_FATAL_FAILURE(edit_field());
  // Two and a half seconds at 60 frames a second: the caret goes off, on and off again.
  const ImRect& field = page.field;
  const PixelRect around{static_cast<int32_t>(field.Min.x) - 3, static_cast<int32_t>(field.Min.y) - 3,
                         static_cast<int32_t>(field.GetWidth()) + 6, static_cast<int32_t>(field.GetHeight()) + 6};
  int blinks = 0;
  for (int i = 0; i < 150; ++i) {
    draw_page();
    const DrawPlan plan = plan_last();
    if (!plan.draw) continue;
    ++blinks;
    SCOPED_TRACE(blinks);
    ASSERT_FALSE(plan.whole);
    EXPECT_LE(covered(plan), 8 * 32) << "a caret's place";
    for (const PixelRect& part : plan.parts) {
      EXPECT_TRUE(inside(part, around)) << part.x << "," << part.y << " " << part.width << "x" << part.height;
    }
  }
  EXPECT_GE(blinks, 2);
}

// The frames a blinking caret asks for: nothing on screen changes before the wait it gives, and
// the caret does just after it; a field no longer edited asks for none.
TEST_F(CaretTest, ABlinkingCaretAsksForTheFramesWhereItChanges) {
  draw_page();
  EXPECT_FALSE(caret_blink_wait_ms().has_value()) << "no field is being edited";
  ASSERT_NO_FATAL_FAILURE(edit_field());
  ImGuiIO& io = ImGui::GetIO();
  const float steady = io.DeltaTime;
  for (int change = 0; change < 4; ++change) {
    SCOPED_TRACE(change);
    const std::optional<int> wait = caret_blink_wait_ms();
    ASSERT_TRUE(wait.has_value());
    ASSERT_GT(*wait, 10);
    EXPECT_LE(*wait, 1200);
    io.DeltaTime = static_cast<float>(*wait - 10) / 1000;
    draw_page();
    EXPECT_FALSE(plan_last().draw) << "before the change";
    io.DeltaTime = 0.010f;
    draw_page();
    EXPECT_TRUE(plan_last().draw) << "the caret showed or hid";
  }
  io.DeltaTime = steady;
  harness.click_at(ImVec2(kWidth - 20, kHeight - 20), [&] { page.draw(); });
  EXPECT_FALSE(caret_blink_wait_ms().has_value()) << "clicked elsewhere";
}

}  // namespace
}  // namespace jx::draw_gate_test
