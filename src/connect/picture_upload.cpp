/*
 * Turns the newest decoded remote picture into a texture, and session counters into numbers for
 * the interface. The upload compares serials first, copies the pixels out under the picture's
 * lock, then shrinks and premultiplies that copy with the lock released before handing it to the
 * toolkit. `UploadedPicture` carries the state from one upload to the next, and the statistics
 * read it too.
 */
#include "connect/picture_upload.h"

#include <algorithm>

namespace jx {

namespace {

// Adding 127, half of 255, before the division rounds to the nearest value: channel 200 at alpha
// 128 gives 25727 / 255 = 100. The product needs the wider type, as it reaches 65025.
uint8_t premultiply(uint8_t channel, uint8_t alpha) {
  return static_cast<uint8_t>((static_cast<uint32_t>(channel) * alpha + 127) / 255);
}

void convert_pixel(const uint8_t* source, uint8_t* destination) {
  const uint8_t alpha = source[3];
  if (alpha == 255) {
    std::copy(source, source + 4, destination);
  } else if (alpha == 0) {
    std::fill(destination, destination + 4, uint8_t{0});
  } else {
    destination[0] = premultiply(source[0], alpha);
    destination[1] = premultiply(source[1], alpha);
    destination[2] = premultiply(source[2], alpha);
    destination[3] = alpha;
  }
}

}  // namespace

// `rgba` must hold at least width * height * 4 bytes; nothing here checks it, the caller does.
CapturedFrame texture_picture(ByteView rgba, uint32_t width, uint32_t height, uint32_t max_side) {
  const uint64_t limit = max_side == 0 ? 1 : max_side;
  const uint64_t longer = std::max(width, height);
  uint64_t out_width = width;
  uint64_t out_height = height;
  if (limit < longer) {
    // Rounded to nearest in 64 bits, and at least 1 so that a very thin picture keeps a row or
    // column: 3840x2160 with limit 2048 becomes 2048x1152.
    out_width = std::max<uint64_t>(1, (limit * width + longer / 2) / longer);
    out_height = std::max<uint64_t>(1, (limit * height + longer / 2) / longer);
  }
  CapturedFrame picture;
  picture.width = static_cast<uint32_t>(out_width);
  picture.height = static_cast<uint32_t>(out_height);
  picture.rgba.resize(out_width * out_height * 4);
  for (uint64_t y = 0; y < out_height; ++y) {
    // The centre of the output row mapped back to the source: shrinking 4 rows to 2 reads rows 1
    // and 3. An unscaled axis maps straight through.
    const uint64_t source_y = out_height == height ? y : ((2 * y + 1) * height) / (2 * out_height);
    for (uint64_t x = 0; x < out_width; ++x) {
      const uint64_t source_x = out_width == width ? x : ((2 * x + 1) * width) / (2 * out_width);
      convert_pixel(&rgba[(source_y * width + source_x) * 4], &picture.rgba[(y * out_width + x) * 4]);
    }
  }
  return picture;
}

void upload_remote_picture(SharedRemoteFrame& frame, UploadedPicture& uploaded, GuiContext& gui) {
  const uint64_t serial = frame.with([](RemoteFrame& remote) { return remote.picture_serial; });
  if (uploaded.serial == serial) return;

  struct Copy {
    Bytes pixels;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t serial = 0;
  };
  std::optional<Copy> copy = frame.with([](RemoteFrame& remote) -> std::optional<Copy> {
    if (remote.pixels.empty()) return std::nullopt;
    return Copy{remote.pixels, remote.width, remote.height, remote.picture_serial};
  });
  // Returning before the serial is stored makes the next call try again. The size is computed in
  // 64 bits so that it cannot wrap and let a short buffer through to the sampling.
  if (!copy || copy->pixels.size() < static_cast<uint64_t>(copy->width) * copy->height * 4) return;

  CapturedFrame picture = texture_picture(copy->pixels, copy->width, copy->height, gui.max_texture_side());
  if (uploaded.texture && uploaded.width == copy->width && uploaded.height == copy->height) {
    gui.replace_texture(*uploaded.texture, picture);
  } else {
    uploaded.texture = gui.load_texture(kRemoteScreenTexture, picture);
  }
  uploaded.width = copy->width;
  uploaded.height = copy->height;
  // The serial taken with the pixels, not the one read first: a picture may have arrived between
  // the two locks, and this one names what was really uploaded.
  uploaded.serial = copy->serial;
}

void update_session_statistics(const SessionStats& stats, const UploadedPicture& uploaded, uint64_t frames_received,
                               UiState& ui) {
  if (!ui.session_info) return;
  ui.session_info->fps = static_cast<float>(stats.fps_x10.load()) / 10.0f;
  ui.session_info->kbps = static_cast<float>(stats.kbps.load());
  ui.session_info->frames = frames_received;
  ui.session_info->picture_shown = uploaded.texture.has_value();
}

}  // namespace jx
