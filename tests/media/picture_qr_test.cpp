/*
 * Checks the way from text to QR picture and back: a code is encoded, pasted onto a blank RGBA
 * canvas, written as PNG, BMP or JPEG in memory, decoded to a grey picture and read again. The
 * helpers build the file bytes, so the tests need no stored pictures; one test also writes such
 * bytes to a temporary directory and reads them from there. Further tests cover the size limits,
 * faulty files, scaling down of large pictures, and a reading that is stopped by its time limit or
 * by a cancel flag.
 */
#include <chrono>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include "media/jpeg_encoder.h"
#include "media/picture_file.h"
#include "media/qr_code.h"
#include "support/fake_clock.h"
#include "support/crafted_picture.h"

namespace jx::picture_qr_test {
namespace {

// A white RGBA canvas with `qr` pasted at (x, y), each module `scale` pixels.
CapturedFrame canvas_with(uint32_t width, uint32_t height) {
  CapturedFrame frame;
  frame.width = width;
  frame.height = height;
  frame.rgba.assign(static_cast<size_t>(width) * height * 4, 255);
  return frame;
}

// Enlarges by whole pixels: at scale 4, columns 0 to 3 come from module 0 and 4 to 7 from module
// 1. qr holds one pixel per module, quiet zone included, so a side of 33 covers 132 pixels.
// Nothing is clipped, so the caller keeps x0 + side * scale within the width, and likewise for the
// height.
void paste(CapturedFrame& frame, const QrPicture& qr, uint32_t x0, uint32_t y0, uint32_t scale) {
  for (uint32_t y = 0; y < qr.side * scale; ++y) {
    for (uint32_t x = 0; x < qr.side * scale; ++x) {
      const uint8_t* src = &qr.rgba[((y / scale) * qr.side + x / scale) * 4];
      uint8_t* dst = &frame.rgba[((static_cast<size_t>(y0) + y) * frame.width + x0 + x) * 4];
      std::copy(src, src + 4, dst);
    }
  }
}

std::string png_bytes(const CapturedFrame& frame) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = frame.width;
  image.height = frame.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // Called with a null buffer, libpng only reports the size needed; the second call writes. The 0
  // after the pixels is the row stride and means packed rows. These are EXPECT checks because
  // ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, frame.rgba.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, frame.rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

std::string bmp_bytes(const CapturedFrame& frame) {
  // BMP rows are padded to a multiple of 4 bytes: 4097 pixels take 12291 bytes and are stored in
  // 12292.
  const uint32_t row = (frame.width * 3 + 3) / 4 * 4;
  const uint32_t data = row * frame.height;
  std::string out(54 + data, '\0');
  // Writes the lowest byte first, as BMP requires, whatever the byte order of the machine.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
  };
  out[0] = 'B';
  out[1] = 'M';
  // The pixels start at byte 54, after a file header of 14 bytes and an info header of 40. Fields
  // not set here stay zero from the fill, among them the compression, where zero means none.
  put32(2, 54 + data);
  put32(10, 54);
  put32(14, 40);
  put32(18, frame.width);
  put32(22, frame.height);
  out[26] = 1;
  out[28] = 24;
  for (uint32_t y = 0; y < frame.height; ++y) {
    // A positive height in the header means rows from the bottom up, so the first stored row is
    // the frame's last.
    const uint8_t* src = &frame.rgba[static_cast<size_t>(frame.height - 1 - y) * frame.width * 4];
    char* dst = &out[54 + static_cast<size_t>(y) * row];
    for (uint32_t x = 0; x < frame.width; ++x) {
      dst[3 * x] = static_cast<char>(src[4 * x + 2]);
      dst[3 * x + 1] = static_cast<char>(src[4 * x + 1]);
      dst[3 * x + 2] = static_cast<char>(src[4 * x]);
    }
  }
  return out;
}

std::string jpeg_bytes(const CapturedFrame& frame) {
  Bytes bytes = encode_jpeg_file(frame.rgba, frame.width, 0, 0, frame.width, frame.height, 2);
  return std::string(bytes.begin(), bytes.end());
}

std::string progressive_jpeg_bytes(const CapturedFrame& frame) {
  tjhandle handle = tjInitCompress();
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(handle, frame.rgba.data(), static_cast<int>(frame.width), 0, static_cast<int>(frame.height),
                        TJPF_RGBA, &buffer, &size, TJSAMP_444, 90, TJFLAG_PROGRESSIVE),
            0);
  std::string out(reinterpret_cast<char*>(buffer), size);
  tjFree(buffer);
  tjDestroy(handle);
  return out;
}

Result<GreyPicture> decode(const std::string& bytes, std::string_view name = "") {
  return decode_picture(as_bytes(bytes), name);
}

TEST(QrCode, PictureShapeAndCapacity) {
  auto small = encode_qr_picture("chenglan://profile/v1/abc");
  ASSERT_TRUE(small.ok());
  // A code has 17 + 4 * version modules a side, and the quiet zone adds 4 on each side.
  EXPECT_EQ(small->side, 25u + 8u);  // 25 bytes at level M fit version 2
  EXPECT_EQ(small->rgba.size(), size_t{small->side} * small->side * 4);
  for (uint32_t i = 0; i < small->side; ++i) {
    EXPECT_EQ(small->rgba[i * 4], 255);  // the quiet zone's top row is white
  }
  // Row 4, column 4 is the first module inside the quiet zone.
  EXPECT_EQ(small->rgba[(4 * small->side + 4) * 4], 0);  // finder pattern corner

  // A lower-case letter is outside QR's alphanumeric set, so the text takes byte mode and tests
  // the limit in bytes.
  const std::string largest(kQrMaxBytes, 'x');
  auto big = encode_qr_picture(largest);
  ASSERT_TRUE(big.ok()) << big.error().text;
  EXPECT_EQ(big->side, 177u + 8u);  // version 40
  EXPECT_EQ(read_qr_codes(grey_from_rgba(big->rgba.data(), big->side, big->side), machine_clock()).payloads,
            std::vector<std::string>{largest});
  auto too_big = encode_qr_picture(largest + "x");
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().text, kQrDataTooLong);
}

TEST(QrCode, ReadsEveryCodeFromEachFileFormat) {
  const std::string link = "chenglan://profile/v1/eyJ2ZXJzaW9uIjoxfQ";
  CapturedFrame screen = canvas_with(1280, 800);
  paste(screen, *encode_qr_picture(link), 100, 100, 4);
  paste(screen, *encode_qr_picture("some other text"), 800, 300, 4);
  struct Case {
    const char* format;
    std::string bytes;
  };
  const Case cases[] = {{"png", png_bytes(screen)}, {"jpeg", jpeg_bytes(screen)}, {"bmp", bmp_bytes(screen)}};
  for (const Case& c : cases) {
    auto grey = decode(c.bytes);
    ASSERT_TRUE(grey.ok()) << c.format << ": " << grey.error().text;
    EXPECT_EQ(grey->width, 1280u);
    EXPECT_EQ(grey->height, 800u);
    auto codes = read_qr_codes(*grey, machine_clock()).payloads;
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<std::string>{link, "some other text"})) << c.format;
  }
  EXPECT_TRUE(read_qr_codes(grey_from_rgba(canvas_with(64, 64).rgba.data(), 64, 64), machine_clock()).payloads.empty());
}

TEST(PictureFile, LimitsAndFaults) {
  const CapturedFrame small = canvas_with(16, 8);
  const std::string png = png_bytes(small);
  // name matters where the bytes do not settle the format: with no bytes at all, A.PNG is taken as
  // a PNG and reported as undecodable, not as unknown.
  struct Case {
    const char* what;
    std::string bytes;
    std::string_view name;
    std::string_view error;
  };
  // 4097 is one above the largest side allowed; the other side is kept small so that the files
  // stay cheap to make.
  const Case cases[] = {
      {"png 4097 wide", png_bytes(canvas_with(4097, 1)), "", kPictureTooLarge},
      {"bmp 4097 wide", bmp_bytes(canvas_with(4097, 1)), "", kPictureTooLarge},
      {"jpeg 4097 high", jpeg_bytes(canvas_with(8, 4097)), "", kPictureTooLarge},
      {"progressive jpeg", progressive_jpeg_bytes(small), "", kPictureProgressiveJpeg},
      {"unknown", "GIF89a....", "x.gif", kPictureUnknownFormat},
      {"truncated png", png.substr(0, png.size() / 2), "", kPictureUndecodable},
      {"empty png by name", "", "A.PNG", kPictureUndecodable},
      {"broken bmp", "BM\x01\x02", "", kPictureUndecodable},
  };
  for (const Case& c : cases) {
    auto r = decode(c.bytes, c.name);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().text, c.error) << c.what;
  }
  // The same PNG uncut decodes, so the failure of its first half comes from the cut. White stays
  // exactly 255.
  auto ok = decode(png);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->pixels, std::vector<uint8_t>(16 * 8, 255));
}

TEST(PictureFile, LargestPicturesDecodeWithinTheLimit) {
  // 4,096² 8-bit RGBA PNG (64 MiB of pixels) and a 24-bit BMP of the same size.
  const CapturedFrame largest = canvas_with(kPictureMaxSide, kPictureMaxSide);
  for (const std::string& bytes : {png_bytes(largest), bmp_bytes(largest)}) {
    auto grey = decode(bytes);
    ASSERT_TRUE(grey.ok()) << grey.error().text;
    EXPECT_EQ(grey->width, kPictureMaxSide);
    EXPECT_EQ(grey->pixels.size(), size_t{kPictureMaxSide} * kPictureMaxSide);
  }
}

TEST(PictureFile, ReadsFilesAndReportsTheSystemText) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "picture_file_test";
  std::filesystem::create_directories(dir);
  CapturedFrame screen = canvas_with(200, 200);
  paste(screen, *encode_qr_picture("hello"), 10, 10, 3);
  const std::string png = png_bytes(screen);
  const std::pair<const char*, std::string> files[] = {
      {"a.png", png}, {"b.jpg", jpeg_bytes(screen)}, {"c.bmp", bmp_bytes(screen)}, {"png-named.bin", png}};
  for (const auto& [name, bytes] : files) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    auto grey = read_picture_file(dir / name);
    ASSERT_TRUE(grey.ok()) << name << ": " << grey.error().text;
    EXPECT_EQ(read_qr_codes(*grey, machine_clock()).payloads, std::vector<std::string>{"hello"}) << name;
  }
  auto missing = read_picture_file(dir / "missing.png");
  ASSERT_FALSE(missing.ok());
  // Only the start is compared, because the system's wording after it can vary.
  EXPECT_TRUE(missing.error().text.starts_with(kPictureUnreadablePrefix));
  std::filesystem::remove_all(dir);
}

TEST(QrRead, LargePicturesAreScaledDownByAWholeFactor) {
  auto grey = [](uint32_t width, uint32_t height, uint8_t value) {
    GreyPicture picture;
    picture.width = width;
    picture.height = height;
    picture.pixels.assign(size_t{width} * height, value);
    return picture;
  };
  struct Case {
    uint32_t width, height, max_side, out_width, out_height;
  };
  const Case cases[] = {
      {2048, 2048, 2048, 2048, 2048},  // fits: unchanged
      {4096, 10, 2048, 2048, 5},
      {2049, 1, 2048, 1025, 1},        // factor 2, a partial block at the edge
      {3000, 7000, 2048, 750, 1750},   // factor 4 for the longer side
  };
  for (const Case& c : cases) {
    const GreyPicture out = shrink_to_fit(grey(c.width, c.height, 77), c.max_side);
    EXPECT_EQ(out.width, c.out_width) << c.width << "x" << c.height;
    EXPECT_EQ(out.height, c.out_height) << c.width << "x" << c.height;
    ASSERT_EQ(out.pixels.size(), size_t{out.width} * out.height);
    // The last pixel is the one that can come from a partial block. With 2049 x 1 it covers a
    // single source pixel; dividing by the full 4 would give 19, not 77.
    EXPECT_EQ(out.pixels.back(), 77);
  }
  // Each output pixel is its block's rounded mean.
  GreyPicture block = grey(4, 2, 255);
  block.pixels[0] = 0;  // block (0,0): 0, 255, 255, 255 -> 191.25
  block.pixels[3] = 1;  // block (1,0): 255, 1, 255, 255 -> 191.5
  const GreyPicture halved = shrink_to_fit(block, 2);
  // 766 / 4 = 191.5 tells rounding from cutting off, which would give 191 twice.
  EXPECT_EQ(halved.pixels, (std::vector<uint8_t>{191, 192}));
}

TEST(QrRead, ACodeOnALargeScreenIsStillReadAfterScalingDown) {
  CapturedFrame screen = canvas_with(3840, 2160);
  paste(screen, *encode_qr_picture("chenglan://profile/v1/e30"), 1500, 900, 6);
  const QrReadResult read = read_qr_codes(grey_from_rgba(screen.rgba.data(), screen.width, screen.height), machine_clock());
  EXPECT_EQ(read.end, QrReadEnd::kRead);
  EXPECT_EQ(read.payloads, std::vector<std::string>{"chenglan://profile/v1/e30"});
}

TEST(QrRead, ACraftedPictureIsGivenUpAtTheTimeLimitOrOnCancelAndTheNextReadingGoesOn) {
  // The unbounded reader spends over ten seconds on this picture.
  const GreyPicture crafted = testing::finder_square_field(256);
  CapturedFrame real = canvas_with(200, 200);
  paste(real, *encode_qr_picture("hello"), 10, 10, 3);
  const GreyPicture honest = grey_from_rgba(real.rgba.data(), 200, 200);

  // The times are only printed, so a slow machine cannot fail the test through them; what is
  // checked is how each reading ended.
  auto started = std::chrono::steady_clock::now();
  const QrReadResult timed_out = read_qr_codes(crafted, machine_clock(), 500);
  const double timed_out_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(timed_out.end, QrReadEnd::kTimedOut);
  EXPECT_TRUE(timed_out.payloads.empty());

  StopFlag cancel = make_stop_flag();
  // The flag may be set before the reading starts or during it; either way the reading must end as
  // cancelled. The lambda holds its own copy of the handle to the shared flag.
  std::thread canceller([cancel] { cancel->store(true); });
  started = std::chrono::steady_clock::now();
  // A hundred times kQrReadTimeLimitMs, so that the cancel and not the time limit ends the
  // reading.
  const QrReadResult cancelled = read_qr_codes(crafted, machine_clock(), kQrReadTimeLimitMs * 100, cancel);
  const double cancelled_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Must come before canceller goes out of scope, since destroying a joinable thread ends the
  // program.
  canceller.join();
  EXPECT_EQ(cancelled.end, QrReadEnd::kCancelled);

  // Neither of the readings given up may leave anything behind that disturbs the next one.
  const QrReadResult next = read_qr_codes(honest, machine_clock());
  EXPECT_EQ(next.payloads, std::vector<std::string>{"hello"});
  std::printf("crafted 256x256: given up after %.2f s (limit 0.5 s), cancelled after %.2f s\n", timed_out_s,
              cancelled_s);
}

}  // namespace
}  // namespace jx::picture_qr_test
