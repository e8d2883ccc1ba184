#pragma once
// QR codes: writing a text as a QR picture and finding every QR code in a grey picture. The
// only place that includes the QR library. Pure; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "media/picture_file.h"

namespace jx {

// The largest byte payload of a QR code at error-correction level M (version 40).
inline constexpr size_t kQrMaxBytes = 2331;
inline constexpr uint32_t kQrQuietModules = 4;

inline constexpr std::string_view kQrDataTooLong = "data too long";

// A square RGBA picture (alpha 255) of a code of n × n modules: (n + 8) pixels a side, one
// pixel per module, a white border of 4 modules, dark modules black.
struct QrPicture {
  std::vector<uint8_t> rgba;
  uint32_t side = 0;
};

// Encodes `text`'s bytes in byte mode at level M in the smallest version that holds them,
// the mask chosen by the standard penalty rule. Fails with the encoder's text, "data too long"
// beyond 2,331 bytes.
Result<QrPicture> encode_qr_picture(std::string_view text);

// The payload bytes of every QR code found and decoded in `picture`, in the reader's order.
std::vector<std::string> read_qr_codes(const GreyPicture& picture);

}  // namespace jx
