#pragma once
// Font files and glyph ranges of the main window. Loading reads files only; installing touches
// the ImGui context and runs on the UI thread before the first frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ImFont;

namespace jx {

struct FontCandidate {
  std::string path;
  int face_index = 0;
};

struct LoadedFont {
  std::vector<uint8_t> bytes;
  int face_index = 0;
  std::string path;
};

// A file of this many bytes or fewer is not taken for a font.
inline constexpr size_t kMinFontBytes = 1024;

// The first candidate whose file reads whole and holds at least kMinFontBytes bytes.
std::optional<LoadedFont> load_first_font(const std::vector<FontCandidate>& candidates);

// The CJK and monospace candidates, in order of preference.
const std::vector<FontCandidate>& cjk_font_candidates();
const std::vector<FontCandidate>& mono_font_candidates();

// Every non-ASCII character of the program's sources, UTF-8 (generated at build time).
std::string_view ui_source_characters();

// The glyph ranges of the CJK font: the toolkit's common simplified Chinese range plus every
// character in `extra_text`. The returned list ends with 0.
std::vector<uint16_t> build_cjk_glyph_ranges(std::string_view extra_text);

// Fonts that hold the symbols a CJK font may lack, in order of preference; and the glyph
// ranges taken from them: the characters of `extra_text` between kSymbolBlocksFirst and
// kSymbolBlocksLast (general punctuation to miscellaneous symbols and arrows). Ends with 0.
inline constexpr char32_t kSymbolBlocksFirst = 0x2000;
inline constexpr char32_t kSymbolBlocksLast = 0x2BFF;
const std::vector<FontCandidate>& symbol_font_candidates();
std::vector<uint16_t> build_symbol_glyph_ranges(std::string_view extra_text);

struct InstalledFonts {
  ImFont* cjk = nullptr;   // proportional face, the CJK font merged over the default, then the symbols
  ImFont* mono = nullptr;  // monospace face with the CJK font merged in as fallback
  std::optional<std::string> cjk_path;
};

// Adds the fonts to the current context's atlas at `size_px` and builds the atlas. Without a
// CJK font both faces are the toolkit's default font.
InstalledFonts install_fonts(float size_px, const std::vector<FontCandidate>& cjk_candidates,
                             const std::vector<FontCandidate>& mono_candidates);

// Once the window's renderer has made the atlas texture, frees the atlas's pixels in memory
// and keeps the texture in one channel instead of four. UI thread, with the window's GL
// context current; does nothing before the texture exists, without a context, or once done.
void compact_font_texture();

}  // namespace jx
