#include "media/qr_code.h"

#include <exception>

#include <ZXing/BarcodeFormat.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>

namespace jx {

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
    const std::string_view what = e.what();
    if (what.find("too big") != std::string_view::npos) return Error(kQrDataTooLong);
    return Error(std::string(what));
  }
  QrPicture out;
  out.side = static_cast<uint32_t>(matrix.width());
  if (matrix.height() != matrix.width()) return Error("invalid version");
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

std::vector<std::string> read_qr_codes(const GreyPicture& picture) {
  std::vector<std::string> payloads;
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
      const auto& bytes = result.bytes();
      payloads.emplace_back(bytes.begin(), bytes.end());
    }
  } catch (const std::exception&) {
    // A reader fault counts as no code found.
  }
  return payloads;
}

}  // namespace jx
