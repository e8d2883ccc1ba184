#include "app/gl_gui.h"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GL/glext.h>
#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "app/texture_cache.h"
#include "media/scale.h"

namespace jx {
namespace {

// The framebuffer entry points of GL 3, looked up once the context is current.
struct FramebufferCalls {
  PFNGLGENFRAMEBUFFERSPROC gen = nullptr;
  PFNGLDELETEFRAMEBUFFERSPROC remove = nullptr;
  PFNGLBINDFRAMEBUFFERPROC bind = nullptr;
  PFNGLFRAMEBUFFERTEXTURE2DPROC attach = nullptr;
  PFNGLBLITFRAMEBUFFERPROC blit = nullptr;
  bool usable() const { return gen != nullptr && remove != nullptr && bind != nullptr && attach != nullptr && blit != nullptr; }
};

const FramebufferCalls& framebuffer_calls() {
  static const FramebufferCalls calls = [] {
    FramebufferCalls found;
    found.gen = reinterpret_cast<PFNGLGENFRAMEBUFFERSPROC>(glfwGetProcAddress("glGenFramebuffers"));
    found.remove = reinterpret_cast<PFNGLDELETEFRAMEBUFFERSPROC>(glfwGetProcAddress("glDeleteFramebuffers"));
    found.bind = reinterpret_cast<PFNGLBINDFRAMEBUFFERPROC>(glfwGetProcAddress("glBindFramebuffer"));
    found.attach = reinterpret_cast<PFNGLFRAMEBUFFERTEXTURE2DPROC>(glfwGetProcAddress("glFramebufferTexture2D"));
    found.blit = reinterpret_cast<PFNGLBLITFRAMEBUFFERPROC>(glfwGetProcAddress("glBlitFramebuffer"));
    return found;
  }();
  return calls;
}

// Rows written per upload, of a texture or of a copy onto the window: enough to keep the calls
// few, few enough to stay in the processor's cache between the scaling and the upload.
constexpr uint32_t kStripRows = 32;

#if defined(__x86_64__)
// Eight pixels per step.
[[gnu::target("avx2")]] size_t swap_red_and_blue_avx2(uint8_t* pixels, size_t count) {
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3, 6, 5, 4, 7,
                                         10, 9, 8, 11, 14, 13, 12, 15);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    auto* at = reinterpret_cast<__m256i*>(pixels + i * 4);
    _mm256_storeu_si256(at, _mm256_shuffle_epi8(_mm256_loadu_si256(at), order));
  }
  return i;
}
#endif

// RGBA to the window's BGRA in place.
void swap_red_and_blue(uint8_t* pixels, size_t count) {
  size_t i = 0;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) i = swap_red_and_blue_avx2(pixels, count);
#endif
  for (; i < count; ++i) {
    uint32_t value = 0;
    std::memcpy(&value, pixels + i * 4, 4);
    value = (value & 0xFF00FF00u) | ((value >> 16) & 0xFFu) | ((value & 0xFFu) << 16);
    std::memcpy(pixels + i * 4, &value, 4);
  }
}

// The window rectangle (origin top-left) that `cmd` fills with its whole texture, untinted, as
// one axis-aligned quad; none for any other command.
std::optional<PixelRect> whole_texture_quad(const ImDrawList& list, const ImDrawCmd& cmd, ImVec2 display_pos) {
  if (cmd.UserCallback != nullptr || cmd.ElemCount != 6) return std::nullopt;
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  for (unsigned k = 0; k < 6; ++k) {
    const ImDrawIdx index = list.IdxBuffer[static_cast<int>(cmd.IdxOffset + k)];
    const ImDrawVert& v = list.VtxBuffer[static_cast<int>(cmd.VtxOffset + index)];
    if (v.col != IM_COL32_WHITE) return std::nullopt;
    if ((v.uv.x != 0.0f && v.uv.x != 1.0f) || (v.uv.y != 0.0f && v.uv.y != 1.0f)) return std::nullopt;
    if (k == 0) {
      min_x = max_x = v.pos.x;
      min_y = max_y = v.pos.y;
    }
    // Texture left/top edges at the quad's left/top.
    (v.uv.x == 0.0f ? min_x : max_x) = v.pos.x;
    (v.uv.y == 0.0f ? min_y : max_y) = v.pos.y;
  }
  // Every vertex must sit on the corner its texture coordinates name.
  for (unsigned k = 0; k < 6; ++k) {
    const ImDrawIdx index = list.IdxBuffer[static_cast<int>(cmd.IdxOffset + k)];
    const ImDrawVert& v = list.VtxBuffer[static_cast<int>(cmd.VtxOffset + index)];
    if (v.pos.x != (v.uv.x == 0.0f ? min_x : max_x) || v.pos.y != (v.uv.y == 0.0f ? min_y : max_y)) return std::nullopt;
  }
  if (!(max_x > min_x) || !(max_y > min_y)) return std::nullopt;
  const auto left = static_cast<int32_t>(std::lround(min_x - display_pos.x));
  const auto top = static_cast<int32_t>(std::lround(min_y - display_pos.y));
  const auto right = static_cast<int32_t>(std::lround(max_x - display_pos.x));
  const auto bottom = static_cast<int32_t>(std::lround(max_y - display_pos.y));
  if (right <= left || bottom <= top) return std::nullopt;
  return PixelRect{left, top, right - left, bottom - top};
}

// `clip` without the rectangle `covered`: up to four bands around it.
std::vector<ImVec4> clip_around(const ImVec4& clip, const ImVec4& covered) {
  if (covered.x >= clip.z || covered.z <= clip.x || covered.y >= clip.w || covered.w <= clip.y) return {clip};
  std::vector<ImVec4> bands;
  const float top = std::max(clip.y, covered.y);
  const float bottom = std::min(clip.w, covered.w);
  if (clip.y < covered.y) bands.emplace_back(clip.x, clip.y, clip.z, covered.y);
  if (covered.w < clip.w) bands.emplace_back(clip.x, covered.w, clip.z, clip.w);
  if (clip.x < covered.x) bands.emplace_back(clip.x, top, covered.x, bottom);
  if (covered.z < clip.z) bands.emplace_back(covered.z, top, clip.z, bottom);
  return bands;
}

// Whatever is drawn before the command at (`list`, `command`) is drawn only outside `covered`
// (display coordinates), which that command covers with opaque pixels: a window's background
// under a full-window picture would otherwise cost the renderer as much as the picture.
void skip_covered(ImDrawData& draw_data, int list, int command, const ImVec4& covered) {
  for (int n = 0; n <= list; ++n) {
    ImVector<ImDrawCmd>& commands = draw_data.CmdLists[n]->CmdBuffer;
    const int before = n == list ? command : commands.Size;
    ImVector<ImDrawCmd> split;
    split.reserve(commands.Size + 4);
    for (int i = 0; i < commands.Size; ++i) {
      const ImDrawCmd& cmd = commands[i];
      if (i >= before || cmd.UserCallback != nullptr) {
        split.push_back(cmd);
        continue;
      }
      for (const ImVec4& band : clip_around(cmd.ClipRect, covered)) {
        ImDrawCmd part = cmd;
        part.ClipRect = band;
        split.push_back(part);
      }
    }
    commands.swap(split);
  }
}

// Whether the bilinear resampler makes a side of `length` from one of `picture` pixels.
bool resamplable(int64_t length, uint32_t picture) { return length <= 2 * int64_t{picture} && 2 * length >= picture; }

// Binds `id` with linear filtering, clamped edges and no mipmaps, rows read without padding.
void bind_for_upload(GLuint id) {
  glBindTexture(GL_TEXTURE_2D, id);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
}

// Writes the part of a picture held as planes into the bound texture: its rows are converted a
// strip at a time into `scratch`, whole, and the part's columns are read out of them.
void upload_planar_part(PictureView picture, const PictureRect& part, std::vector<uint8_t>& scratch) {
  if (part.empty() || part.right() > picture.width || part.bottom() > picture.height) return;
  scratch.resize(size_t{picture.width} * kStripRows * 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(picture.width));
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, static_cast<GLint>(part.x));
  for (uint32_t row = part.y; row < part.bottom(); row += kStripRows) {
    const uint32_t rows = std::min<uint32_t>(kStripRows, static_cast<uint32_t>(part.bottom()) - row);
    picture.read_rows(row, rows, scratch.data());
    glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(part.x), static_cast<GLint>(row),
                    static_cast<GLsizei>(part.width), static_cast<GLsizei>(rows), GL_RGBA, GL_UNSIGNED_BYTE,
                    scratch.data());
  }
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
}

void upload_whole(GLuint id, PictureView picture, std::vector<uint8_t>& scratch) {
  bind_for_upload(id);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(picture.width), static_cast<GLsizei>(picture.height),
               0, GL_RGBA, GL_UNSIGNED_BYTE, picture.planes != nullptr ? nullptr : picture.rgba);
  if (picture.planes != nullptr) upload_planar_part(picture, PictureRect{0, 0, picture.width, picture.height}, scratch);
}

// Gives the pixels of `id` back, keeping the texture (a single transparent texel until
// upload_whole writes it again).
void drop_storage(GLuint id) {
  glBindTexture(GL_TEXTURE_2D, id);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
}

PictureView view_of(const CapturedFrame& picture) { return PictureView{picture.rgba.data(), picture.width, picture.height}; }

}  // namespace

uint32_t GlGui::max_texture_side() {
  JX_CHECK_THREAD(ui_thread_);
  GLint side = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &side);
  return side > 0 ? static_cast<uint32_t>(side) : 0;
}

void GlGui::written_whole(TextureId texture, uint32_t width, uint32_t height) {
  written_[texture] = TextureDamage{texture, width, height, true, {}};
}

std::vector<TextureDamage> GlGui::take_texture_damage() {
  JX_CHECK_THREAD(ui_thread_);
  std::vector<TextureDamage> damage;
  damage.reserve(written_.size());
  for (auto& [id, written] : written_) damage.push_back(std::move(written));
  written_.clear();
  return damage;
}

TextureId GlGui::load_texture_from(std::string_view name, PictureView picture) {
  JX_CHECK_THREAD(ui_thread_);
  GLuint id = 0;
  glGenTextures(1, &id);
  upload_whole(id, picture, strip_);
  written_whole(id, picture.width, picture.height);
  if (name == kRemoteScreenTexture && framebuffer_calls().usable()) {
    ShownCopy& copy = copies_[id];
    copy.picture_width = picture.width;
    copy.picture_height = picture.height;
    copy.owner = this;
  }
  return id;
}

TextureId GlGui::load_texture(std::string_view name, const CapturedFrame& picture) {
  return load_texture_from(name, view_of(picture));
}

TextureId GlGui::load_texture_nearest(std::string_view name, const CapturedFrame& picture) {
  const TextureId id = load_texture(name, picture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  return id;
}

void GlGui::replace_texture(TextureId texture, const CapturedFrame& picture) {
  JX_CHECK_THREAD(ui_thread_);
  upload_whole(static_cast<GLuint>(texture), view_of(picture), strip_);
  written_whole(texture, picture.width, picture.height);
  if (auto copy = copies_.find(texture); copy != copies_.end()) {
    copy->second.current = false;
    copy->second.texture_behind = false;
  }
}

namespace {

// Writes `parts` of `picture` into `texture` (the whole picture when there are none).
void write_texture(GLuint texture, PictureView picture, std::span<const PictureRect> parts,
                   std::vector<uint8_t>& scratch) {
  bind_for_upload(texture);
  if (picture.planes != nullptr) {
    if (parts.empty()) upload_planar_part(picture, PictureRect{0, 0, picture.width, picture.height}, scratch);
    for (const PictureRect& part : parts) upload_planar_part(picture, part, scratch);
    return;
  }
  if (parts.empty()) {
    // Same size: the texture's storage stays, only its pixels are written.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(picture.width), static_cast<GLsizei>(picture.height),
                    GL_RGBA, GL_UNSIGNED_BYTE, picture.rgba);
    return;
  }
  // Each part is read out of the whole picture's rows.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(picture.width));
  for (const PictureRect& part : parts) {
    if (part.empty() || part.right() > picture.width || part.bottom() > picture.height) continue;
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, static_cast<GLint>(part.x));
    glPixelStorei(GL_UNPACK_SKIP_ROWS, static_cast<GLint>(part.y));
    glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(part.x), static_cast<GLint>(part.y),
                    static_cast<GLsizei>(part.width), static_cast<GLsizei>(part.height), GL_RGBA, GL_UNSIGNED_BYTE,
                    picture.rgba);
  }
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
}

}  // namespace

void GlGui::update_texture(TextureId texture, PictureView picture, std::span<const PictureRect> parts) {
  JX_CHECK_THREAD(ui_thread_);
  const auto found = copies_.find(texture);
  ShownCopy* copy = found == copies_.end() ? nullptr : &found->second;
  // A copy made anew may differ from what the texture drew by a rounding step: it is shown
  // whole.
  bool whole = parts.empty();
  if (copy != nullptr && copy->fits && !copy->texture_wanted && picture.width == copy->picture_width &&
      picture.height == copy->picture_height) {
    // The window shows the picture by its copy from the next frame on: writing the texture too
    // would only be undone by the next picture. The texture's pixels give their memory back; it
    // takes the picture whole again when it is drawn itself.
    if (!copy->texture_behind) drop_storage(static_cast<GLuint>(texture));
    whole = write_copy(*copy, picture) || whole;
    copy->texture_behind = true;
  } else {
    const bool behind = copy != nullptr && copy->texture_behind;
    if (behind) {
      upload_whole(static_cast<GLuint>(texture), picture, strip_);
    } else {
      write_texture(static_cast<GLuint>(texture), picture, parts, strip_);
    }
    if (copy != nullptr) {
      copy->texture_behind = false;
      whole = write_copy(*copy, picture) || whole || behind;
    }
  }
  if (copy != nullptr) copy->picture_wanted = copy->texture_wanted = false;
  TextureDamage& written = written_[texture];
  if (written.texture == 0) written = TextureDamage{texture, picture.width, picture.height, whole, {}};
  if (whole) written.whole = true;
  if (!written.whole) written.parts.insert(written.parts.end(), parts.begin(), parts.end());
  if (written.parts.size() > 64) {
    written.whole = true;
    written.parts.clear();
  }
}

void GlGui::set_picture_reader(TextureId texture, PictureReader reader) {
  JX_CHECK_THREAD(ui_thread_);
  if (auto copy = copies_.find(texture); copy != copies_.end()) copy->second.reader = std::move(reader);
}

bool GlGui::wants_picture_again(TextureId texture) {
  JX_CHECK_THREAD(ui_thread_);
  const auto found = copies_.find(texture);
  return found != copies_.end() && found->second.picture_wanted;
}

const GlGui::ShownCopy* GlGui::copy_of(TextureId texture) const {
  JX_CHECK_THREAD(ui_thread_);
  const auto found = copies_.find(texture);
  return found == copies_.end() ? nullptr : &found->second;
}

void GlGui::release_texture(TextureId texture) {
  JX_CHECK_THREAD(ui_thread_);
  const GLuint id = static_cast<GLuint>(texture);
  glDeleteTextures(1, &id);
  if (auto copy = copies_.find(texture); copy != copies_.end()) {
    release_copy(copy->second);
    copies_.erase(copy);
  }
  // Whatever showed it is drawn differently from now on; its commands tell where.
  written_.erase(texture);
}

void GlGui::release_copy(ShownCopy& copy) {
  if (copy.framebuffer != 0) framebuffer_calls().remove(1, &copy.framebuffer);
  if (copy.texture != 0) glDeleteTextures(1, &copy.texture);
  copy.framebuffer = copy.texture = 0;
  copy.allocated_width = 0;
  copy.current = false;
  copy.drawn = false;
  copy.texture_behind = false;
  copy.picture_wanted = copy.texture_wanted = false;
}

bool GlGui::write_copy(ShownCopy& copy, PictureView picture) {
  if (copy.width == 0 || copy.height == 0 || picture.width != copy.picture_width ||
      picture.height != copy.picture_height) {
    copy.current = false;
    return false;
  }
  // Nothing to write: the frame scales what it draws from the picture itself.
  const bool made_anew = !copy.current;
  copy.current = true;
  return made_anew;
}

void GlGui::draw_copy(const ImDrawList*, const ImDrawCmd* cmd) {
  auto& copy = *static_cast<ShownCopy*>(cmd->UserCallbackData);
  // The clip rectangle in window pixels, as the renderer's scissor takes it, cut to the picture.
  const int32_t left = std::max(copy.x, static_cast<int32_t>(cmd->ClipRect.x - copy.display_x));
  const int32_t top = std::max(copy.y, static_cast<int32_t>(cmd->ClipRect.y - copy.display_y));
  const int32_t right = std::min(copy.x + static_cast<int32_t>(copy.width), static_cast<int32_t>(cmd->ClipRect.z - copy.display_x));
  const int32_t bottom =
      std::min(copy.y + static_cast<int32_t>(copy.height), static_cast<int32_t>(cmd->ClipRect.w - copy.display_y));
  if (right <= left || bottom <= top || copy.owner == nullptr) return;
  copy.owner->draw_copy_part(copy, left, top, right, bottom);
}

void GlGui::draw_copy_part(ShownCopy& copy, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  if (!copy.reader) return;
  const FramebufferCalls& gl = framebuffer_calls();
  GLint read_before = 0;
  GLint texture_before = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_before);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture_before);
  const GLboolean scissor_before = glIsEnabled(GL_SCISSOR_TEST);
  // A scissor would make the renderer put the strips on the window through its sampler.
  glDisable(GL_SCISSOR_TEST);
  if (copy.texture == 0) {
    glGenTextures(1, &copy.texture);
    gl.gen(1, &copy.framebuffer);
  }
  glBindTexture(GL_TEXTURE_2D, copy.texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl.bind(GL_READ_FRAMEBUFFER, copy.framebuffer);
  if (copy.allocated_width < copy.width) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // The window's own pixel order, so that the copy onto it moves rows without converting them.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(copy.width), static_cast<GLsizei>(kStripRows), 0,
                 GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    gl.attach(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, copy.texture, 0);
    copy.allocated_width = copy.width;
  }
  const auto width = static_cast<uint32_t>(right - left);
  // The part in the copy's pixels.
  const PictureRect region{static_cast<uint32_t>(left - copy.x), static_cast<uint32_t>(top - copy.y), width,
                           static_cast<uint32_t>(bottom - top)};
  copy.reader([&](PictureView picture) {
    // A picture of another size arrived since the frame was laid out: the next frame shows it.
    if (picture.width != copy.picture_width || picture.height != copy.picture_height) return;
    strip_.resize(size_t{width} * kStripRows * 4);
    for (uint32_t row = region.y; row < region.bottom(); row += kStripRows) {
      const uint32_t rows = std::min<uint32_t>(kStripRows, region.bottom() - row);
      const PictureRect strip{region.x, row, width, rows};
      if (picture.planes != nullptr) {
        // Planes are scaled before they are converted: a third of the bytes to blend, and only
        // the shown pixels to convert.
        picture_scaler_.region(packed_i420(picture.planes, picture.width, picture.height), copy.width, copy.height,
                               strip, strip_.data(), size_t{width} * 4);
      } else {
        bilinear_resample_region(picture.rgba, picture.width, picture.height, copy.width, copy.height, strip,
                                 strip_.data(), size_t{width} * 4);
      }
      swap_red_and_blue(strip_.data(), size_t{width} * rows);
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(rows), GL_BGRA,
                      GL_UNSIGNED_BYTE, strip_.data());
      // The strip's row 0 is its top row; the window's rows count from the bottom. (Kept the
      // other way up the strip needs no flip here, but software GL then takes several times
      // longer to put it on the window: measured, not guessed.)
      const int32_t strip_top = copy.y + static_cast<int32_t>(row);
      gl.blit(0, static_cast<GLint>(rows), static_cast<GLint>(width), 0, left,
              copy.framebuffer_height - strip_top - static_cast<GLint>(rows), right, copy.framebuffer_height - strip_top,
              GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
  });
  gl.bind(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_before));
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture_before));
  if (scissor_before == GL_TRUE) glEnable(GL_SCISSOR_TEST);
}

namespace {

// The window rectangle in which `cmd` shows `copy`'s picture whole at a size the copy can take,
// if it does.
std::optional<PixelRect> shown_whole(const ImDrawData& draw_data, const ImDrawList& list, const ImDrawCmd& cmd,
                                     const GlGui::ShownCopy& copy, bool back_buffer_kept) {
  if (!back_buffer_kept || !copy.reader) return std::nullopt;
  if (draw_data.FramebufferScale.x != 1.0f || draw_data.FramebufferScale.y != 1.0f) return std::nullopt;
  std::optional<PixelRect> quad = whole_texture_quad(list, cmd, draw_data.DisplayPos);
  if (!quad || !resamplable(quad->width, copy.picture_width) || !resamplable(quad->height, copy.picture_height)) {
    return std::nullopt;
  }
  return quad;
}

}  // namespace

bool GlGui::note_shown_sizes(const ImDrawData& draw_data) {
  JX_CHECK_THREAD(ui_thread_);
  for (auto& [id, copy] : copies_) copy.fits = copy.picture_wanted = copy.texture_wanted = false;
  if (copies_.empty()) return false;
  bool wanted = false;
  for (int n = 0; n < draw_data.CmdListsCount; ++n) {
    const ImDrawList& list = *draw_data.CmdLists[n];
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      const auto found = copies_.find(static_cast<TextureId>(reinterpret_cast<uintptr_t>(cmd.TextureId)));
      if (found == copies_.end()) continue;
      ShownCopy& copy = found->second;
      const std::optional<PixelRect> quad = shown_whole(draw_data, list, cmd, copy, back_buffer_kept_);
      if (quad) {
        copy.fits = true;
        const auto width = static_cast<uint32_t>(quad->width);
        const auto height = static_cast<uint32_t>(quad->height);
        if (width != copy.width || height != copy.height) {
          // Made at this size by the next picture written, or by the texture's catching up.
          copy.width = width;
          copy.height = height;
          copy.current = false;
        }
      }
      if (quad && copy.current) continue;  // drawn by the copy
      if (quad || copy.texture_behind) {
        copy.picture_wanted = true;
        copy.texture_wanted = copy.texture_wanted || !quad;
        wanted = true;
      }
    }
  }
  return wanted;
}

void GlGui::prepare_copies(ImDrawData& draw_data) {
  JX_CHECK_THREAD(ui_thread_);
  copies_used_ = false;
  covered_.reset();
  for (auto& [id, copy] : copies_) copy.drawn = false;
  if (copies_.empty()) return;
  // The first command drawn by copy, and the window rectangle it covers.
  struct Covered {
    int list = 0;
    int command = 0;
    ImVec4 rect;
  };
  std::optional<Covered> covered;
  bool drawn_behind = false;
  // The textures that some command draws themselves.
  std::vector<const ShownCopy*> sampled;
  for (int n = 0; n < draw_data.CmdListsCount; ++n) {
    ImDrawList& list = *draw_data.CmdLists[n];
    for (ImDrawCmd& cmd : list.CmdBuffer) {
      const auto found = copies_.find(static_cast<TextureId>(reinterpret_cast<uintptr_t>(cmd.TextureId)));
      if (found == copies_.end()) continue;
      ShownCopy& copy = found->second;
      const std::optional<PixelRect> quad = shown_whole(draw_data, list, cmd, copy, back_buffer_kept_);
      if (!quad || !copy.current || static_cast<uint32_t>(quad->width) != copy.width ||
          static_cast<uint32_t>(quad->height) != copy.height) {
        // Drawn from the texture; one still left behind has no pixels to show.
        if (copy.texture_behind) drawn_behind = true;
        sampled.push_back(&copy);
        continue;
      }
      copy.drawn = true;
      copy.x = quad->x;
      copy.y = quad->y;
      copy.display_x = draw_data.DisplayPos.x;
      copy.display_y = draw_data.DisplayPos.y;
      copy.framebuffer_height = static_cast<int32_t>(draw_data.DisplaySize.y);
      cmd.UserCallback = &GlGui::draw_copy;
      cmd.UserCallbackData = &copy;
      if (!copies_used_) {
        // What the copy covers, as draw_copy cuts it.
        const float dx = draw_data.DisplayPos.x;
        const float dy = draw_data.DisplayPos.y;
        const auto left = static_cast<float>(std::max(copy.x, static_cast<int32_t>(cmd.ClipRect.x - dx)));
        const auto top = static_cast<float>(std::max(copy.y, static_cast<int32_t>(cmd.ClipRect.y - dy)));
        const auto right = static_cast<float>(
            std::min(copy.x + static_cast<int32_t>(copy.width), static_cast<int32_t>(cmd.ClipRect.z - dx)));
        const auto bottom = static_cast<float>(
            std::min(copy.y + static_cast<int32_t>(copy.height), static_cast<int32_t>(cmd.ClipRect.w - dy)));
        if (right > left && bottom > top) covered = {n, static_cast<int>(&cmd - list.CmdBuffer.Data), ImVec4(left + dx, top + dy, right + dx, bottom + dy)};
      }
      copies_used_ = true;
    }
  }
  // The picture did not reach the texture in time (it had none to give): the next frame's
  // update writes it there.
  if (drawn_behind) repaint_->request_repaint_after(0);
  // A texture that took the picture for an earlier frame is not needed while the copy shows it:
  // its pixels give their memory back.
  for (auto& [id, copy] : copies_) {
    if (!copy.drawn || copy.texture_behind || std::find(sampled.begin(), sampled.end(), &copy) != sampled.end()) continue;
    drop_storage(static_cast<GLuint>(id));
    copy.texture_behind = true;
  }
  if (covered) {
    skip_covered(draw_data, covered->list, covered->command, covered->rect);
    const ImVec4& r = covered->rect;
    covered_ = PixelRect{static_cast<int32_t>(r.x - draw_data.DisplayPos.x), static_cast<int32_t>(r.y - draw_data.DisplayPos.y),
                         static_cast<int32_t>(r.z - r.x), static_cast<int32_t>(r.w - r.y)};
  }
}

}  // namespace jx
