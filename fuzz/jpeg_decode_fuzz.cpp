// decode_jpeg reads JPEG tiles from the network: any bytes must end in a picture or an error
// text, within bounded time and memory. A decoded picture is then copied as a tile.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/jpeg_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto result = jx::decode_jpeg(jx::ByteView(data, size));
  if (!result.ok()) {
    if (result.error().text.empty()) std::abort();
    return 0;
  }
  const jx::CapturedFrame& tile = *result;
  if (tile.width == 0 || tile.height == 0 || tile.rgba.size() != size_t{tile.width} * tile.height * 4) std::abort();
  jx::CapturedFrame picture{jx::Bytes(48 * 40 * 4), 48, 40};
  const uint32_t x = size % 50, y = (size / 50) % 42;
  jx::blit_tile(picture, tile, x, y);
  return 0;
}
