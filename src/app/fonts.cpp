#include "app/fonts.h"

#include <imgui.h>

#include <cstring>

#include "base/files.h"
#include "base/text.h"

namespace jx {

std::optional<LoadedFont> load_first_font(const std::vector<FontCandidate>& candidates) {
  for (const FontCandidate& candidate : candidates) {
    Result<std::string> text = read_file(candidate.path);
    if (!text.ok() || text.value().size() < kMinFontBytes) continue;
    const std::string& data = text.value();
    return LoadedFont{std::vector<uint8_t>(data.begin(), data.end()), candidate.face_index, candidate.path};
  }
  return std::nullopt;
}

const std::vector<FontCandidate>& cjk_font_candidates() {
  static const std::vector<FontCandidate> kList = {
      {"C:\\Windows\\Fonts\\msyh.ttc", 0},
      {"C:\\Windows\\Fonts\\msyh.ttf", 0},
      {"C:\\Windows\\Fonts\\Deng.ttf", 0},
      {"C:\\Windows\\Fonts\\simhei.ttf", 0},
      {"/System/Library/Fonts/PingFang.ttc", 0},
      {"/System/Library/Fonts/STHeiti Light.ttc", 0},
      {"/Library/Fonts/Arial Unicode.ttf", 0},
      {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 2},
      {"/usr/share/fonts/opentype/noto/NotoSansCJKsc-Regular.otf", 0},
      {"/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc", 2},
      {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", 0},
      {"/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", 0},
      {"/usr/share/fonts/truetype/arphic/uming.ttc", 0},
  };
  return kList;
}

const std::vector<FontCandidate>& mono_font_candidates() {
  static const std::vector<FontCandidate> kList = {
      {"C:\\Windows\\Fonts\\consola.ttf", 0},
      {"C:\\Windows\\Fonts\\cour.ttf", 0},
      {"/System/Library/Fonts/Menlo.ttc", 0},
      {"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", 0},
      {"/usr/share/fonts/truetype/liberation/LiberationMono-Regular.ttf", 0},
      {"/usr/share/fonts/truetype/noto/NotoSansMono-Regular.ttf", 0},
  };
  return kList;
}

const std::vector<FontCandidate>& symbol_font_candidates() {
  static const std::vector<FontCandidate> kList = {
      {"C:\\Windows\\Fonts\\seguisym.ttf", 0},
      {"/System/Library/Fonts/Apple Symbols.ttf", 0},
      {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0},
  };
  return kList;
}

std::vector<uint16_t> build_symbol_glyph_ranges(std::string_view extra_text) {
  ImFontGlyphRangesBuilder builder;
  for (size_t pos = 0; pos < extra_text.size();) {
    const char32_t c = next_code_point(extra_text, pos);
    if (c >= kSymbolBlocksFirst && c <= kSymbolBlocksLast) builder.AddChar(static_cast<ImWchar>(c));
  }
  ImVector<ImWchar> ranges;
  builder.BuildRanges(&ranges);
  return std::vector<uint16_t>(ranges.begin(), ranges.end());
}

std::vector<uint16_t> build_cjk_glyph_ranges(std::string_view extra_text) {
  ImFontGlyphRangesBuilder builder;
  builder.AddRanges(ImGui::GetIO().Fonts->GetGlyphRangesChineseSimplifiedCommon());
  const std::string text(extra_text);
  builder.AddText(text.c_str(), text.c_str() + text.size());
  ImVector<ImWchar> ranges;
  builder.BuildRanges(&ranges);
  return std::vector<uint16_t>(ranges.begin(), ranges.end());
}

namespace {

// The atlas keeps pointers to the font bytes and the ranges until it is rebuilt or destroyed:
// both live for the process.
ImFont* add_font(ImFontAtlas* atlas, const LoadedFont& font, float size_px, const ImWchar* ranges, bool merge) {
  ImFontConfig config;
  config.FontDataOwnedByAtlas = true;
  config.FontNo = font.face_index;
  config.MergeMode = merge;
  config.OversampleH = 1;
  config.OversampleV = 1;
  void* data = IM_ALLOC(font.bytes.size());
  std::memcpy(data, font.bytes.data(), font.bytes.size());
  return atlas->AddFontFromMemoryTTF(data, static_cast<int>(font.bytes.size()), size_px, &config, ranges);
}

}  // namespace

InstalledFonts install_fonts(float size_px, const std::vector<FontCandidate>& cjk_candidates,
                             const std::vector<FontCandidate>& mono_candidates) {
  static std::vector<uint16_t> cjk_ranges;
  static std::vector<uint16_t> symbol_ranges;
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  atlas->Clear();
  InstalledFonts out;
  std::optional<LoadedFont> cjk = load_first_font(cjk_candidates);
  std::optional<LoadedFont> mono = load_first_font(mono_candidates);
  // The symbols the CJK font lacks (the list's drag handle "☰", the row arrows "▸" "▾") come
  // from a symbol font merged after it; a merge never replaces a glyph the CJK font has.
  std::optional<LoadedFont> symbols = cjk ? load_first_font(symbol_font_candidates()) : std::nullopt;
  if (symbols) symbol_ranges = build_symbol_glyph_ranges(ui_source_characters());
  auto merge_symbols = [&] {
    if (symbols && symbol_ranges.size() > 1) {
      add_font(atlas, *symbols, size_px, reinterpret_cast<const ImWchar*>(symbol_ranges.data()), true);
    }
  };
  if (cjk) {
    cjk_ranges = build_cjk_glyph_ranges(ui_source_characters());
    out.cjk = add_font(atlas, *cjk, size_px, reinterpret_cast<const ImWchar*>(cjk_ranges.data()), false);
    out.cjk_path = cjk->path;
    merge_symbols();
  } else {
    ImFontConfig config;
    config.SizePixels = size_px;
    out.cjk = atlas->AddFontDefault(&config);
  }
  if (mono) {
    out.mono = add_font(atlas, *mono, size_px, nullptr, false);
    if (cjk) {
      add_font(atlas, *cjk, size_px, reinterpret_cast<const ImWchar*>(cjk_ranges.data()), true);
      merge_symbols();
    }
  } else {
    out.mono = out.cjk;
  }
  atlas->Build();
  return out;
}

}  // namespace jx
