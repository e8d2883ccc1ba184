/*
 * Converts between texts and QR pictures with ZXing, one function per direction. A bounded reading
 * starts in read_qr_codes, which checks and shrinks the picture, then has call_in_child run the
 * unbounded reader. The child's findings come back as one byte string, so pack_payloads and
 * unpack_payloads must agree on record layout and on both limits. Nothing is kept between calls.
 */
#include "media/qr_code.h"

#include <algorithm>
#include <exception>

#include <ZXing/BarcodeFormat.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>

#include "base/bytes.h"
#include "base/child_call.h"
#include "base/log.h"
#include "base/text.h"

namespace jx {

// The smallest code has 21 modules a side, so with the border its picture is 29 pixels wide and
// takes 29 * 29 * 4 = 3364 bytes.
Result<QrPicture> encode_qr_picture(std::string_view text) {
  if (text.size() > kQrMaxBytes) return Error(kQrDataTooLong);
  ZXing::BitMatrix matrix;
  try {
    // Level 4 of 8 is M. No character set is given: an ECI header would cost capacity.
    matrix = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                 .setEccLevel(4)
                 .setMargin(static_cast<int>(kQrQuietModules))
                 .encode(std::string(text), 0, 0);
  } catch (const std::exception& e) {
    // ZXing reports a text that does not fit only through its message, so the wording is matched
    // to give callers the same error as the length check above.
    const std::string_view what = e.what();
    if (what.find("too big") != std::string_view::npos) return Error(kQrDataTooLong);
    return Error(std::string(what));
  }
  QrPicture out;
  out.side = static_cast<uint32_t>(matrix.width());
  if (matrix.height() != matrix.width()) return Error("invalid version");
  // Starting from all 255 makes the picture white and opaque; the loop then clears just the colour
  // bytes of dark modules and leaves alpha alone.
  out.rgba.assign(static_cast<size_t>(out.side) * out.side * 4, 255);
  for (uint32_t y = 0; y < out.side; ++y) {
    for (uint32_t x = 0; x < out.side; ++x) {
      if (!matrix.get(static_cast<int>(x), static_cast<int>(y))) continue;
      uint8_t* pixel = &out.rgba[(static_cast<size_t>(y) * out.side + x) * 4];
      pixel[0] = pixel[1] = pixel[2] = 0;
    }
  }
  return out;
}

std::vector<std::string> read_qr_codes_unbounded(const GreyPicture& picture) {
  std::vector<std::string> payloads;
  // ImageView borrows the pixel pointer and trusts the sizes it is given, so a buffer shorter than
  // width * height must be turned away before it.
  if (picture.width == 0 || picture.height == 0 ||
      picture.pixels.size() < static_cast<size_t>(picture.width) * picture.height) {
    return payloads;
  }
  try {
    const ZXing::ImageView view(picture.pixels.data(), static_cast<int>(picture.width),
                                static_cast<int>(picture.height), ZXing::ImageFormat::Lum);
    const ZXing::Results results =
        ZXing::ReadBarcodes(view, ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode));
    for (const ZXing::Result& result : results) {
      if (!result.isValid()) continue;
      // Takes the raw bytes rather than the library's text, so no character set conversion touches
      // the payload.
      const auto& bytes = result.bytes();
      payloads.emplace_back(bytes.begin(), bytes.end());
    }
  } catch (const std::exception&) {
    // A reader fault counts as no code found.
  }
  return payloads;
}

GreyPicture shrink_to_fit(const GreyPicture& picture, uint32_t max_side) {
  const uint32_t longest = std::max(picture.width, picture.height);
  // A zero max_side would divide by zero below. A short buffer is returned as it is, so callers
  // still have to check the size themselves.
  if (max_side == 0 || longest <= max_side ||
      picture.pixels.size() < static_cast<size_t>(picture.width) * picture.height) {
    return picture;
  }
  // Rounds up, and one factor serves both sides to keep the proportions: a longest side of 5000
  // with a limit of 2048 gives 7047 / 2048 = 3, hence 1667 output pixels.
  const uint32_t factor = (longest + max_side - 1) / max_side;
  GreyPicture out;
  out.width = (picture.width + factor - 1) / factor;
  out.height = (picture.height + factor - 1) / factor;
  out.pixels.resize(static_cast<size_t>(out.width) * out.height);
  for (uint32_t y = 0; y < out.height; ++y) {
    const uint32_t y_end = std::min(picture.height, (y + 1) * factor);
    for (uint32_t x = 0; x < out.width; ++x) {
      // The last block may be partial: with width 5000 and factor 3, x = 1666 covers only columns
      // 4998 and 4999.
      const uint32_t x_end = std::min(picture.width, (x + 1) * factor);
      uint32_t sum = 0;
      for (uint32_t sy = y * factor; sy < y_end; ++sy) {
        const uint8_t* row = &picture.pixels[static_cast<size_t>(sy) * picture.width];
        for (uint32_t sx = x * factor; sx < x_end; ++sx) sum += row[sx];
      }
      // Counts the pixels really summed, so edge blocks are not darkened. Adding half rounds to
      // nearest: a sum of 43 over 4 pixels gives 45 / 4 = 11.
      const uint32_t count = (y_end - y * factor) * (x_end - x * factor);
      out.pixels[static_cast<size_t>(y) * out.width + x] = static_cast<uint8_t>((sum + count / 2) / count);
    }
  }
  return out;
}

namespace {

// What the reading copy hands back: per payload a 32-bit big-endian length and its bytes.
std::string pack_payloads(const std::vector<std::string>& payloads) {
  std::string out;
  for (size_t i = 0; i < payloads.size() && i < kQrReadMaxCodes; ++i) {
    const std::string& payload = payloads[i];
    // The header carries the length after the cut, so it matches the bytes that follow. With both
    // limits applied, the output cannot exceed the size read_qr_codes allows the child.
    const size_t length = std::min(payload.size(), kQrMaxPayloadBytes);
    uint8_t header[4];
    put_u32_be(header, static_cast<uint32_t>(length));
    out.append(reinterpret_cast<const char*>(header), sizeof header);
    out.append(payload, 0, length);
  }
  return out;
}

// The payloads of a packed text; a cut or oversized record ends the list.
std::vector<std::string> unpack_payloads(std::string_view packed) {
  std::vector<std::string> payloads;
  while (packed.size() >= 4 && payloads.size() < kQrReadMaxCodes) {
    const uint32_t length = get_u32_be(reinterpret_cast<const uint8_t*>(packed.data()));
    packed.remove_prefix(4);
    // The length comes from the child's output and is checked before it is used; records already
    // unpacked are kept.
    if (length > kQrMaxPayloadBytes || length > packed.size()) break;
    payloads.emplace_back(packed.substr(0, length));
    packed.remove_prefix(length);
  }
  return payloads;
}

}  // namespace

QrReadResult read_qr_codes(const GreyPicture& picture, Clock& clock, int64_t time_limit_ms, const StopFlag& cancel) {
  QrReadResult result;
  // Must come before shrinking, which passes a short buffer through. Such a picture ends as kRead
  // with no payloads, and no child is started.
  if (picture.width == 0 || picture.height == 0 ||
      picture.pixels.size() < static_cast<size_t>(picture.width) * picture.height) {
    return result;
  }
  const GreyPicture fitted = shrink_to_fit(picture, kQrReadMaxSide);
  // The child can use `fitted` by reference because a forked process has its own copy of the
  // memory. For the same reason its results must travel back as a returned string.
  const ChildCallResult call = call_in_child([&fitted] { return pack_payloads(read_qr_codes_unbounded(fitted)); },
                                             time_limit_ms, kQrReadMaxCodes * (4 + kQrMaxPayloadBytes), cancel, clock);
  switch (call.end) {
    case ChildCallEnd::kDone:
      result.payloads = unpack_payloads(call.output);
      return result;
    case ChildCallEnd::kTimedOut:
      result.end = QrReadEnd::kTimedOut;
      log_line(format_text(kQrReadGaveUpLog, {kQrReadTimedOut}));
      return result;
    case ChildCallEnd::kCancelled:
      result.end = QrReadEnd::kCancelled;
      log_line(format_text(kQrReadGaveUpLog, {kQrReadCancelled}));
      return result;
    // Leaves the switch for the shared failure ending below, while the other cases return on their
    // own.
    case ChildCallEnd::kFailed:
      break;
  }
  result.end = QrReadEnd::kFailed;
  log_line(format_text(kQrReadGaveUpLog, {kQrReadFailed}));
  return result;
}

}  // namespace jx
