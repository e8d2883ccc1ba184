// The QR code reader gets pictures from outside (files the user picks, the screen). Any grey
// picture must come back within the reader's time limit with at most its number of codes, each
// within a QR code's capacity; the fuzzer's own per-input time limit catches a reading that
// does not end. Input: the width as two little-endian bytes, then the pixels row by row (the
// height is what the remaining bytes fill). Small pictures are also read in this process, so
// that the fuzzer's coverage sees the reader itself and not only the copy that runs it, and the
// copy's answer must be what the reader found.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/qr_code.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  jx::GreyPicture picture;
  picture.width = static_cast<uint32_t>(data[0] | (data[1] << 8));
  if (picture.width == 0) return 0;
  picture.height = static_cast<uint32_t>((size - 2) / picture.width);
  if (picture.height == 0) return 0;
  picture.pixels.assign(data + 2, data + 2 + size_t{picture.width} * picture.height);
  const jx::QrReadResult read = jx::read_qr_codes(picture, jx::machine_clock());
  if (read.payloads.size() > jx::kQrReadMaxCodes) std::abort();
  for (const auto& payload : read.payloads) {
    if (payload.size() > jx::kQrMaxPayloadBytes) std::abort();
  }
  if (read.end != jx::QrReadEnd::kRead && !read.payloads.empty()) std::abort();
  // Few enough pixels that the reader ends well within the fuzzer's per-input time limit.
  constexpr size_t kReadHereMaxPixels = 96 * 96;
  if (picture.pixels.size() <= kReadHereMaxPixels) {
    std::vector<std::string> here = jx::read_qr_codes_unbounded(picture);
    if (here.size() > jx::kQrReadMaxCodes) here.resize(jx::kQrReadMaxCodes);
    for (std::string& payload : here) payload.resize(std::min(payload.size(), jx::kQrMaxPayloadBytes));
    if (read.end == jx::QrReadEnd::kRead && read.payloads != here) std::abort();
  }
  return 0;
}
