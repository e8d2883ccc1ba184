// The viewer's H.264 path reads access units from the network: OpenH264 through our decoder
// wrapper, then I420 to RGBA. Any bytes must end in a picture of a bounded size or in nothing,
// within bounded time and memory.
//
// Input: access units one after another, each a big-endian 16-bit length and that many bytes
// (the last one takes what is left when fewer remain), fed to one new decoder in order, so that
// parameter sets, key pictures and the pictures predicted from them meet as in a session.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/h264_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoder = jx::H264Decoder::create();
  if (!decoder.ok()) std::abort();
  size_t at = 0;
  while (at < size) {
    size_t length = size - at;
    if (length >= 2) {
      length = std::min(size - at - 2, size_t{data[at]} << 8 | data[at + 1]);
      at += 2;
    }
    const auto picture = (*decoder)->decode(jx::ByteView(data + at, length));
    at += length;
    if (!picture) continue;
    if (picture->width == 0 || picture->height == 0 || std::max(picture->width, picture->height) > 7680 ||
        uint64_t{picture->width} * picture->height > 33'177'600 ||
        picture->rgba.size() != size_t{picture->width} * picture->height * 4) {
      std::abort();
    }
    for (size_t i = 3; i < picture->rgba.size(); i += 4) {
      if (picture->rgba[i] != 255) std::abort();
    }
  }
  return 0;
}
