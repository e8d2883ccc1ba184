// The main window's fonts: the symbols of the program's texts that the CJK font lacks come from
// a symbol font merged after it, in both faces.
#include "app/fonts.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <vector>

#include "support/headless_imgui.h"

namespace jx::fonts_test {
namespace {

bool covers(const std::vector<uint16_t>& ranges, char32_t c) {
  for (size_t i = 0; i + 1 < ranges.size(); i += 2) {
    if (c >= ranges[i] && c <= ranges[i + 1]) return true;
  }
  return false;
}

TEST(Fonts, SymbolRangesHoldOnlyTheTextsSymbols) {
  const std::vector<uint16_t> ranges = build_symbol_glyph_ranges("澄a☰ ▸…▾·");
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.back(), 0);
  for (char32_t c : {U'☰', U'▸', U'▾', U'…'}) EXPECT_TRUE(covers(ranges, c)) << static_cast<uint32_t>(c);
  for (char32_t c : {U'澄', U'a', U'·', U'★'}) EXPECT_FALSE(covers(ranges, c)) << static_cast<uint32_t>(c);
}

TEST(Fonts, ListSymbolsAreDrawnFromTheSymbolFont) {
  if (!load_first_font(cjk_font_candidates()) || !load_first_font(symbol_font_candidates())) {
    GTEST_SKIP() << "no CJK or no symbol font installed";
  }
  testing::HeadlessImGui imgui(ImVec2(1000, 660), testing::HeadlessImGui::Fonts::kNone);
  const InstalledFonts fonts = install_fonts(16, cjk_font_candidates(), mono_font_candidates());
  ASSERT_TRUE(fonts.cjk_path);
  for (ImFont* face : {fonts.cjk, fonts.mono}) {
    for (char32_t c : {U'☰', U'▸', U'▾', U'澄'}) {
      EXPECT_NE(face->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr) << static_cast<uint32_t>(c);
    }
  }
}

// The CJK file serves the proportional face and, merged, the monospace one: the atlas holds it
// once, and frees it once when the fonts are installed again (at a new zoom) and at the end.
TEST(Fonts, AFontFileUsedByTwoFacesIsHeldOnce) {
  if (!load_first_font(cjk_font_candidates()) || !load_first_font(mono_font_candidates())) {
    GTEST_SKIP() << "no CJK or no monospace font installed";
  }
  testing::HeadlessImGui imgui(ImVec2(1000, 660), testing::HeadlessImGui::Fonts::kNone);
  for (float size : {16.0f, 24.0f}) {
    install_fonts(size, cjk_font_candidates(), mono_font_candidates());
    const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    int faces_reading_it = 0;
    int owners = 0;
    const void* cjk_bytes = atlas->ConfigData[0].FontData;
    for (const ImFontConfig& config : atlas->ConfigData) {
      if (config.FontData != cjk_bytes) continue;
      ++faces_reading_it;
      owners += config.FontDataOwnedByAtlas ? 1 : 0;
    }
    EXPECT_EQ(faces_reading_it, 2) << size;
    EXPECT_EQ(owners, 1) << size;
  }
}

}  // namespace
}  // namespace jx::fonts_test
