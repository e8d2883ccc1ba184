#include "app/gl_gui.h"

#include <GL/gl.h>

namespace jx {
namespace {

// Binds `id` with linear filtering, clamped edges and no mipmaps, rows read without padding.
void bind_for_upload(GLuint id) {
  glBindTexture(GL_TEXTURE_2D, id);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
}

void upload_whole(GLuint id, PictureView picture) {
  bind_for_upload(id);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(picture.width), static_cast<GLsizei>(picture.height),
               0, GL_RGBA, GL_UNSIGNED_BYTE, picture.rgba);
}

PictureView view_of(const CapturedFrame& picture) { return PictureView{picture.rgba.data(), picture.width, picture.height}; }

}  // namespace

uint32_t GlGui::max_texture_side() {
  GLint side = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &side);
  return side > 0 ? static_cast<uint32_t>(side) : 0;
}

void GlGui::written_whole(TextureId texture, uint32_t width, uint32_t height) {
  written_[texture] = TextureDamage{texture, width, height, true, {}};
}

std::vector<TextureDamage> GlGui::take_texture_damage() {
  std::vector<TextureDamage> damage;
  damage.reserve(written_.size());
  for (auto& [id, written] : written_) damage.push_back(std::move(written));
  written_.clear();
  return damage;
}

TextureId GlGui::load_texture_from(std::string_view, PictureView picture) {
  GLuint id = 0;
  glGenTextures(1, &id);
  upload_whole(id, picture);
  written_whole(id, picture.width, picture.height);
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
  upload_whole(static_cast<GLuint>(texture), view_of(picture));
  written_whole(texture, picture.width, picture.height);
}

void GlGui::update_texture(TextureId texture, PictureView picture, std::span<const PictureRect> parts) {
  if (parts.empty()) {
    // Same size: the texture's storage stays, only its pixels are written.
    bind_for_upload(static_cast<GLuint>(texture));
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(picture.width), static_cast<GLsizei>(picture.height),
                    GL_RGBA, GL_UNSIGNED_BYTE, picture.rgba);
  } else {
    bind_for_upload(static_cast<GLuint>(texture));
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
  TextureDamage& written = written_[texture];
  if (written.texture == 0) written = TextureDamage{texture, picture.width, picture.height, parts.empty(), {}};
  if (parts.empty()) written.whole = true;
  if (!written.whole) written.parts.insert(written.parts.end(), parts.begin(), parts.end());
  if (written.parts.size() > 64) {
    written.whole = true;
    written.parts.clear();
  }
}

void GlGui::release_texture(TextureId texture) {
  const GLuint id = static_cast<GLuint>(texture);
  glDeleteTextures(1, &id);
  // Whatever showed it is drawn differently from now on; its commands tell where.
  written_.erase(texture);
}

}  // namespace jx
