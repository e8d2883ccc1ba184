// The toolkit style that the colour sets produce.
#include "views/theme.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "frame_harness.h"

namespace jx::theme_test {
namespace {

// The largest difference of the red, green and blue channels, in steps of 1/255.
int channel_gap(ImVec4 a, ImVec4 b) {
  const float gap = std::max({std::fabs(a.x - b.x), std::fabs(a.y - b.y), std::fabs(a.z - b.z)});
  return static_cast<int>(std::lround(gap * 255.0f));
}
int channel_gap(ImVec4 a, ImU32 b) { return channel_gap(a, ImGui::ColorConvertU32ToFloat4(b)); }

// Text fields sit on the window, on cards and in dialogs; in both themes their fill differs from
// the window's and their outline shows against every surface they are drawn on.
TEST(Theme, TextFieldsHaveAVisibleFillAndOutline) {
  constexpr int kVisibleGap = 8;
  testing::FrameHarness harness;
  harness.frame([] {});
  for (const bool dark : {true, false}) {
    apply_theme_visuals(dark);
    const ImGuiStyle& style = ImGui::GetStyle();
    const Palette& p = palette(dark);
    const ImVec4* c = style.Colors;
    const char* theme = dark ? "dark" : "light";
    EXPECT_GE(style.FrameBorderSize, 1.0f) << theme;
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(c[ImGuiCol_FrameBg]), p.surface) << theme;
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(c[ImGuiCol_Border]), p.border) << theme;
    EXPECT_GE(channel_gap(c[ImGuiCol_FrameBg], c[ImGuiCol_WindowBg]), kVisibleGap) << theme;
    EXPECT_GE(channel_gap(c[ImGuiCol_Border], c[ImGuiCol_FrameBg]), kVisibleGap) << theme;
    EXPECT_GE(channel_gap(c[ImGuiCol_Border], c[ImGuiCol_WindowBg]), kVisibleGap) << theme;
    EXPECT_GE(channel_gap(c[ImGuiCol_Border], c[ImGuiCol_PopupBg]), kVisibleGap) << theme;
    EXPECT_GE(channel_gap(c[ImGuiCol_Border], p.card), kVisibleGap) << theme;
    EXPECT_GT(c[ImGuiCol_Border].w, 0.9f) << theme;
  }
}

}  // namespace
}  // namespace jx::theme_test
