#include "app/fonts.h"

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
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

// The atlas gets its own copy of a font's bytes and frees it when cleared. With `shared`, a file
// goes in once however many faces use it: the first face's copy is stored there and later faces
// read it, the atlas freeing it through the first face only.
ImFont* add_font(ImFontAtlas* atlas, const LoadedFont& font, float size_px, const ImWchar* ranges, bool merge,
                 void** shared = nullptr) {
  ImFontConfig config;
  config.FontNo = font.face_index;
  config.MergeMode = merge;
  config.OversampleH = 1;
  config.OversampleV = 1;
  // A font the atlas does not own it would copy again, so every face is added as owned.
  config.FontDataOwnedByAtlas = true;
  const bool reuse = shared != nullptr && *shared != nullptr;
  void* data = reuse ? *shared : IM_ALLOC(font.bytes.size());
  if (!reuse) std::memcpy(data, font.bytes.data(), font.bytes.size());
  ImFont* added = atlas->AddFontFromMemoryTTF(data, static_cast<int>(font.bytes.size()), size_px, &config, ranges);
  if (reuse) {
    atlas->ConfigData.back().FontDataOwnedByAtlas = false;
  } else if (shared != nullptr) {
    *shared = data;
  }
  return added;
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
  // Each font file goes into the atlas once, however many faces use it.
  void* cjk_data = nullptr;
  void* symbol_data = nullptr;
  auto merge_symbols = [&] {
    if (symbols && symbol_ranges.size() > 1) {
      add_font(atlas, *symbols, size_px, reinterpret_cast<const ImWchar*>(symbol_ranges.data()), true, &symbol_data);
    }
  };
  if (cjk) {
    cjk_ranges = build_cjk_glyph_ranges(ui_source_characters());
    out.cjk = add_font(atlas, *cjk, size_px, reinterpret_cast<const ImWchar*>(cjk_ranges.data()), false, &cjk_data);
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
      add_font(atlas, *cjk, size_px, reinterpret_cast<const ImWchar*>(cjk_ranges.data()), true, &cjk_data);
      merge_symbols();
    }
  } else {
    out.mono = out.cjk;
  }
  // The atlas keeps the height its glyphs take: rounded up to a power of two it is most of
  // twice as tall, and every process holds it for its lifetime.
  atlas->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  atlas->Build();
  return out;
}

void compact_font_texture() {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  if (atlas->TexID == nullptr || atlas->TexPixelsAlpha8 == nullptr || glfwGetCurrentContext() == nullptr) return;
  // The toolkit's renderer uploads the atlas as white RGBA with the glyphs in alpha. One
  // channel read as (1, 1, 1, red) draws the same and takes a quarter of the memory; it needs
  // texture swizzles (OpenGL 3.3).
  GLint major = 0;
  GLint minor = 0;
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  glGetIntegerv(GL_MINOR_VERSION, &minor);
  if (major * 10 + minor >= 33) {
    GLint bound = 0;
    GLint alignment = 4;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<intptr_t>(atlas->TexID)));
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, atlas->TexWidth, atlas->TexHeight, 0, GL_RED, GL_UNSIGNED_BYTE,
                 atlas->TexPixelsAlpha8);
    const GLint swizzle[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
  }
  // The texture holds the pixels now; the next build makes them anew. The font files' bytes
  // were only read by the build (a new build, for another zoom, loads the files again), so
  // they go too. The atlas is locked during a frame so that its fonts stay as the frame's
  // drawing uses them; freeing the pixel copies and the build's input leaves the fonts' glyphs
  // alone.
  const bool locked = atlas->Locked;
  atlas->Locked = false;
  atlas->ClearTexData();
  atlas->ClearInputData();
  atlas->Locked = locked;
#if defined(__GLIBC__)
  // The build read each font file several times over and packed its glyphs in scratch memory;
  // the allocator keeps the freed pages resident in the middle of the heap unless told to
  // hand them back.
  malloc_trim(0);
#endif
}

}  // namespace jx
