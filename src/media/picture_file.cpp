/*
 * Turns PNG, JPEG and BMP data into pixels within fixed size limits. picture_format chooses the
 * decoder; decode_picture runs it on bytes in memory, while read_picture_file lets libpng read a
 * PNG from the open file and loads other formats into memory for decode_picture. PNG sides are
 * checked by begin_png before pixel memory is allocated, JPEG sides by a header scan ahead of
 * decode_jpeg. BMP goes through stb_image, whose allocations are charged to a per-thread counter,
 * so the counting functions must be declared before its include.
 */
#include "media/picture_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <png.h>

#include "media/jpeg_decoder.h"

namespace jx {
namespace {

// Counts the bytes the BMP decoder holds and refuses allocations beyond the picture limit.
// The decoder runs on the calling thread only, so the count is per thread.
thread_local size_t g_stbi_bytes = 0;
// Room in front of each block for its size, which free and realloc need to correct the count.
// Sixteen bytes rather than sizeof(size_t) keep the returned pointer on a 16-byte boundary
// wherever malloc's own result is on one.
constexpr size_t kStbiHeader = 16;

void* stbi_counted_malloc(size_t size) {
  // Compared by subtraction because g_stbi_bytes + size could overflow; the count stays at or
  // below the limit, so the difference cannot wrap. With 90 MiB held, a request for 7 MiB is
  // refused and one for 6 MiB passes.
  if (size > kPictureMaxDecoderBytes - g_stbi_bytes) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kStbiHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  g_stbi_bytes += size;
  return block + kStbiHeader;
}

void stbi_counted_free(void* pointer) {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer) - kStbiHeader;
  size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  g_stbi_bytes -= size;
  std::free(block);
}

[[maybe_unused]] void* stbi_counted_realloc(void* pointer, size_t size) {
  if (pointer == nullptr) return stbi_counted_malloc(size);
  auto* block = static_cast<unsigned char*>(pointer) - kStbiHeader;
  size_t old_size = 0;
  std::memcpy(&old_size, block, sizeof old_size);
  // Only the growth is charged: going from 10 to 30 MiB needs 20 MiB of allowance. Shrinking skips
  // the test, which also keeps size - old_size from wrapping.
  if (size > old_size && size - old_size > kPictureMaxDecoderBytes - g_stbi_bytes) return nullptr;
  auto* grown = static_cast<unsigned char*>(std::realloc(block, size + kStbiHeader));
  // A failed realloc leaves the old block alive, so its stored size and the count must stay as
  // they are.
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, &size, sizeof size);
  g_stbi_bytes = g_stbi_bytes - old_size + size;
  return grown + kStbiHeader;
}

}  // namespace
}  // namespace jx

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
// Has to agree with kPictureMaxSide. stb_image reports a larger side as "too large", which
// decode_bmp translates.
#define STBI_MAX_DIMENSIONS 4096
// stb_image wants malloc, realloc and free replaced together. The names are fully qualified
// because its code is compiled outside namespace jx.
#define STBI_MALLOC(size) ::jx::stbi_counted_malloc(size)
#define STBI_REALLOC(pointer, size) ::jx::stbi_counted_realloc(pointer, size)
#define STBI_FREE(pointer) ::jx::stbi_counted_free(pointer)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace jx {
namespace {

// Only `text` is folded to lower case, and only its ASCII letters, so `suffix` must be given in
// lower case.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = text[text.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

uint8_t grey_of(uint8_t r, uint8_t g, uint8_t b) {
  // The weights add up to 1000 and the 500 rounds to nearest: pure red gives (76245 + 500) / 1000
  // = 76, and white stays exactly 255.
  return static_cast<uint8_t>((299u * r + 587u * g + 114u * b + 500u) / 1000u);
}

// Reads the PNG header through `begin` and checks the size limit; the image is freed on failure.
Status begin_png(png_image& image, const std::function<int(png_image&)>& begin) {
  if (!begin(image)) {
    png_image_free(&image);
    return Error(kPictureUndecodable);
  }
  if (image.width > kPictureMaxSide || image.height > kPictureMaxSide) {
    png_image_free(&image);
    return Error(kPictureTooLarge);
  }
  return {};
}

// `begin` hides where the data comes from, memory or an open file. For a file, libpng goes on
// reading in png_image_finish_read, so the source must stay open until this returns.
Result<GreyPicture> decode_png(png_image& image, const std::function<int(png_image&)>& begin) {
  JX_TRY(begin_png(image, begin));
  // Set after the header is read, because beginning the read fills in the file's own format; this
  // asks libpng to convert to one grey byte per pixel.
  image.format = PNG_FORMAT_GRAY;
  GreyPicture out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(static_cast<size_t>(image.width) * image.height);
  // Transparent pixels are composed over white.
  png_color white{255, 255, 255};
  if (!png_image_finish_read(&image, &white, out.pixels.data(), static_cast<png_int_32>(image.width),
                             nullptr)) {
    png_image_free(&image);
    return Error(kPictureUndecodable);
  }
  return out;
}

Result<GreyPicture> decode_png_memory(ByteView bytes) {
  // libpng needs the structure zeroed and the version set before a read begins.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  return decode_png(image, [&](png_image& im) {
    return png_image_begin_read_from_memory(&im, bytes.data(), bytes.size());
  });
}

// The frame size and kind from the first SOF marker; decode_jpeg reports other faults itself.
Status check_jpeg_header(ByteView bytes) {
  // Starts behind the two-byte start-of-image marker.
  size_t pos = 2;
  while (pos + 4 <= bytes.size()) {
    if (bytes[pos] != 0xff) return {};
    const uint8_t marker = bytes[pos + 1];
    // A marker may be preceded by extra 0xff fill bytes; step over one and look again.
    if (marker == 0xff) {
      ++pos;
      continue;
    }
    const size_t length = (static_cast<size_t>(bytes[pos + 2]) << 8) | bytes[pos + 3];
    // The range 0xc0 to 0xcf holds the frame headers except for 0xc4, 0xc8 and 0xcc, which are
    // other segments and are skipped by length.
    const bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (sof) {
      if (marker == 0xc2 || marker == 0xc6 || marker == 0xca || marker == 0xce) {
        return Error(kPictureProgressiveJpeg);
      }
      // After marker and length come one precision byte, then height and width, each two bytes
      // with the high one first: 0x04 0x38 is 1080.
      if (pos + 9 > bytes.size()) return {};
      const uint32_t height = (static_cast<uint32_t>(bytes[pos + 5]) << 8) | bytes[pos + 6];
      const uint32_t width = (static_cast<uint32_t>(bytes[pos + 7]) << 8) | bytes[pos + 8];
      if (width > kPictureMaxSide || height > kPictureMaxSide) return Error(kPictureTooLarge);
      return {};
    }
    // Entropy-coded data follows the start of scan, so segments can't be walked by length any
    // further.
    if (marker == 0xda) return {};
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 is
    // followed by one at 20. Even a length of 0 moves on by two, so the loop ends.
    pos += 2 + length;
  }
  return {};
}

Result<GreyPicture> decode_jpeg_grey(ByteView bytes) {
  JX_TRY(check_jpeg_header(bytes));
  auto frame = decode_jpeg(bytes);
  if (!frame.ok()) return frame.error();
  // Checked again on the decoded frame, since the header scan also succeeds when it stops without
  // having found a size.
  if (frame->width > kPictureMaxSide || frame->height > kPictureMaxSide) return Error(kPictureTooLarge);
  return grey_from_rgba(frame->rgba.data(), frame->width, frame->height);
}

Result<GreyPicture> decode_bmp(ByteView bytes) {
  // stb_image takes the length as an int, so a larger buffer would not survive the cast below.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return Error(kPictureTooLarge);
  int width = 0;
  int height = 0;
  int channels = 0;
  // Each decode starts with the full allowance.
  g_stbi_bytes = 0;
  stbi_uc* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height,
                                          &channels, 1);
  if (pixels == nullptr) {
    // These texts are stb_image's short failure reasons; "outofmem" also arises when the counting
    // allocator refuses a request.
    const std::string_view reason = stbi_failure_reason() ? stbi_failure_reason() : "";
    if (reason == "too large") return Error(kPictureTooLarge);
    if (reason == "outofmem") return Error(kPictureOutOfMemory);
    return Error(kPictureUndecodable);
  }
  GreyPicture out;
  out.width = static_cast<uint32_t>(width);
  out.height = static_cast<uint32_t>(height);
  // Copied out so that the block goes back through stbi_image_free, which takes it off the count;
  // it must not be released with plain free.
  out.pixels.assign(pixels, pixels + static_cast<size_t>(width) * static_cast<size_t>(height));
  stbi_image_free(pixels);
  return out;
}

std::string system_text(int error) { return std::string(kPictureUnreadablePrefix) + std::strerror(error); }

}  // namespace

PictureFormat picture_format(ByteView head, std::string_view file_name) {
  static constexpr uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // A known signature wins over the extension, so a JPEG named photo.png is decoded as JPEG. The
  // size tests come first because `head` may be shorter than a signature, or empty.
  if (head.size() >= sizeof kPng && std::memcmp(head.data(), kPng, sizeof kPng) == 0) return PictureFormat::kPng;
  if (head.size() >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff) return PictureFormat::kJpeg;
  if (head.size() >= 2 && head[0] == 'B' && head[1] == 'M') return PictureFormat::kBmp;
  if (ends_with_ci(file_name, ".png")) return PictureFormat::kPng;
  if (ends_with_ci(file_name, ".jpg") || ends_with_ci(file_name, ".jpeg") || ends_with_ci(file_name, ".jpe")) {
    return PictureFormat::kJpeg;
  }
  if (ends_with_ci(file_name, ".bmp") || ends_with_ci(file_name, ".dib")) return PictureFormat::kBmp;
  return PictureFormat::kUnknown;
}

Result<GreyPicture> decode_picture(ByteView bytes, std::string_view file_name) {
  // Eight bytes cover the longest signature; the minimum is needed because first() must not be
  // asked for more than the span holds.
  switch (picture_format(bytes.first(std::min<size_t>(bytes.size(), 8)), file_name)) {
    case PictureFormat::kPng:
      return decode_png_memory(bytes);
    case PictureFormat::kJpeg:
      return decode_jpeg_grey(bytes);
    case PictureFormat::kBmp:
      return decode_bmp(bytes);
    case PictureFormat::kUnknown:
      break;
  }
  return Error(kPictureUnknownFormat);
}

Result<CapturedFrame> decode_png_rgba(ByteView bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  JX_TRY(begin_png(image, [&](png_image& im) {
    return png_image_begin_read_from_memory(&im, bytes.data(), bytes.size());
  }));
  image.format = PNG_FORMAT_RGBA;
  CapturedFrame out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(static_cast<size_t>(image.width) * image.height * 4);
  // No background colour is passed because the alpha channel is kept. The row stride is four bytes
  // per pixel, at most 16384 with the side limit already checked.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), static_cast<png_int_32>(image.width * 4), nullptr)) {
    png_image_free(&image);
    return Error(kPictureUndecodable);
  }
  return out;
}

Result<GreyPicture> read_picture_file(const std::filesystem::path& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return Error(system_text(errno));
  uint8_t head[8] = {};
  const size_t head_size = std::fread(head, 1, sizeof head, file.get());
  if (std::ferror(file.get())) return Error(system_text(errno));
  const std::string name = path.filename().string();
  const PictureFormat format = picture_format(ByteView(head, head_size), name);
  if (format == PictureFormat::kUnknown) return Error(kPictureUnknownFormat);
  // The signature bytes have been consumed, and both ways of reading below need the file from its
  // start.
  if (std::fseek(file.get(), 0, SEEK_SET) != 0) return Error(system_text(errno));
  if (format == PictureFormat::kPng) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    return decode_png(image, [&](png_image& im) { return png_image_begin_read_from_stdio(&im, file.get()); });
  }
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  while (true) {
    const size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    if (got > 0) {
      // Tested before the insert, so the buffer never holds more than the cap, whatever the file's
      // size.
      if (bytes.size() + got > kPictureMaxDecoderBytes) return Error(kPictureOutOfMemory);
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
    // A short count means either end of file or an error, and only ferror tells them apart.
    if (got < sizeof chunk) {
      if (std::ferror(file.get())) return Error(system_text(errno));
      break;
    }
  }
  return decode_picture(bytes, name);
}

GreyPicture grey_from_rgba(const uint8_t* rgba, uint32_t width, uint32_t height) {
  GreyPicture out;
  out.width = width;
  out.height = height;
  const size_t count = static_cast<size_t>(width) * height;
  out.pixels.resize(count);
  for (size_t i = 0; i < count; ++i) out.pixels[i] = grey_of(rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2]);
  return out;
}

}  // namespace jx
