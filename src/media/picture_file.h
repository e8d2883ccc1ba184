#pragma once
// Picture files (PNG, JPEG, BMP) read into 8-bit grey for the QR code reader, within fixed
// limits on size and decoder memory, since the files come from outside. Pure apart from the
// file read; any thread; blocking on the file system.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/picture.h"
#include "base/result.h"

namespace jx {

// One byte per pixel, rows top to bottom without padding: pixels.size() == width * height.
struct GreyPicture {
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
};

inline constexpr uint32_t kPictureMaxSide = 4096;
inline constexpr size_t kPictureMaxDecoderBytes = size_t{96} << 20;

inline constexpr std::string_view kPictureTooLarge = "图片尺寸超过 4096×4096 像素的上限";
inline constexpr std::string_view kPictureOutOfMemory = "图片解码所需内存超过 96 MiB 的上限";
inline constexpr std::string_view kPictureUnknownFormat = "无法识别的图片格式（支持 PNG、JPEG、BMP）";
inline constexpr std::string_view kPictureUndecodable = "图片文件已损坏或无法解码";
inline constexpr std::string_view kPictureProgressiveJpeg = "不支持渐进式 JPEG 图片";
inline constexpr std::string_view kPictureUnreadablePrefix = "无法读取图片文件：";

enum class PictureFormat : uint8_t { kUnknown, kPng, kJpeg, kBmp };

// The format by the first bytes when they are a known signature, else by the extension of
// `file_name` (case-insensitive: .png, .jpg, .jpeg, .jpe, .bmp, .dib).
PictureFormat picture_format(ByteView head, std::string_view file_name);

// Decodes a whole picture held in memory into grey. Sides above 4,096 pixels, decoders that
// would need more than 96 MiB, unknown or broken data fail with the texts above.
Result<GreyPicture> decode_picture(ByteView bytes, std::string_view file_name);

// Decodes a PNG held in memory into straight-alpha RGBA (R, G, B, A bytes, rows top to bottom),
// within the side limit above; broken data fails with kPictureUndecodable.
Result<CapturedFrame> decode_png_rgba(ByteView bytes);

// Reads and decodes the file at `path`: PNG is read straight from the file; JPEG and BMP are
// read through a 96 MiB cap first. Open and read failures carry the system's text.
Result<GreyPicture> read_picture_file(const std::filesystem::path& path);

// Grey of a 4-byte colour picture (R, G, B, A in that byte order; alpha ignored) with the
// weights 0.299, 0.587, 0.114, rounded.
GreyPicture grey_from_rgba(const uint8_t* rgba, uint32_t width, uint32_t height);

}  // namespace jx
