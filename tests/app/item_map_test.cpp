// The item map the program writes for a test driving it through its window: asked for only by
// an absolute path, one line per noted item and painted text of the latest frame in window
// pixels, the file rewritten only when the frame's items changed.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "app/item_map.h"
#include "support/test_env.h"
#include "views/widgets.h"
#include "views/frame_harness.h"

namespace jx::item_map_test {
namespace {

TEST(ItemMap, OnlyAnAbsolutePathAsksForTheMap) {
  struct Case {
    const char* value;  // null: the variable unset
    bool asked;
  };
  const Case cases[] = {{nullptr, false}, {"", false}, {"item-map.txt", false}, {"../map", false}, {"/tmp/map", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    testing::ScopedEnv variable("JX_ITEM_MAP", c.value ? c.value : "");
    if (c.value == nullptr) unsetenv("JX_ITEM_MAP");
    EXPECT_EQ(ItemMapFile::from_environment() != nullptr, c.asked);
  }
}

TEST(ItemMap, LatestFrameInWindowPixelsRewrittenOnlyWhenItChanges) {
  testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "item-map.txt";
  testing::FrameHarness harness;
  ItemMapFile map(path);
  std::string label = "保存";
  auto draw = [&] {
    ImGui::SetCursorScreenPos(ImVec2(10, 20));
    noted_button(label.c_str());
    // A text with a tab and a backslash, and one painted below a clip that hides it.
    paint_text(ImGui::GetWindowDrawList(), 100, 50, kAlignLeftTop, "a\tb\\c", 13, IM_COL32_BLACK);
    ImGui::PushClipRect(ImVec2(0, 0), ImVec2(400, 300), true);
    paint_text(ImGui::GetWindowDrawList(), 100, 400, kAlignLeftTop, "hidden", 13, IM_COL32_BLACK);
    ImGui::PopClipRect();
  };
  auto frame = [&] {
    map.begin_frame();
    harness.frame(draw);
    map.end_frame(2.0f);
  };

  frame();
  const std::string first = testing::read_text(path);
  ASSERT_EQ(first.rfind("map\t1\n", 0), 0u) << first;
  // The button at (10, 20) points, doubled; shown whole.
  const std::optional<ImRect> button = item_rect("保存");
  ASSERT_TRUE(button);
  const std::string w = std::to_string(std::lround(button->GetWidth() * 2));
  const std::string h = std::to_string(std::lround(button->GetHeight() * 2));
  EXPECT_NE(first.find("item\t20\t40\t" + w + "\t" + h + "\t20\t40\t" + w + "\t" + h + "\t保存\n"), std::string::npos)
      << first;
  EXPECT_NE(first.find("text\t200\t100\t"), std::string::npos) << first;
  EXPECT_NE(first.find("\ta\\tb\\\\c\n"), std::string::npos) << "escaped name\n" << first;
  // Below the clip: its place, and an empty visible part.
  const size_t hidden = first.find("text\t200\t800\t");
  ASSERT_NE(hidden, std::string::npos) << first;
  EXPECT_NE(first.find("\t0\thidden\n", hidden), std::string::npos) << first;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "item-map.txt.new"));

  // The same frame again leaves the file as it is; a changed one replaces it.
  frame();
  EXPECT_EQ(testing::read_text(path), first);
  label = "取消";
  frame();
  const std::string second = testing::read_text(path);
  EXPECT_EQ(second.rfind("map\t2\n", 0), 0u) << second;
  EXPECT_NE(second.find("\t取消\n"), std::string::npos) << second;
  EXPECT_EQ(second.find("\t保存\n"), std::string::npos) << second;
}

}  // namespace
}  // namespace jx::item_map_test
