#pragma once
// The host's baseline JPEG encoder: three components (Y, Cb, Cr), the typical Huffman tables,
// 4:2:0 or 4:4:4 by quality preset, a JFIF header and no restart intervals. Every function here
// is pure and thread-safe; the shared tables are built once per process on first use.

#include <array>
#include <bit>
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace jx {

// Encodes the rectangle (x, y, width, height) of an RGBA picture (4 bytes per pixel, rows of
// `picture_width` pixels, alpha ignored) as one complete JPEG file. `preset` 0 is fast (4:2:0,
// coarse), 1 standard (4:2:0), 2 fine (4:4:4); any other value behaves as 1. The rectangle must
// lie inside the picture, with sides of at most 65535 pixels (the file's 16-bit fields), and
// `rgba` must hold its rows; otherwise the result is empty. A width or height of 0 gives a file
// whose header says 1 and that holds no coded blocks.
Bytes encode_jpeg_file(ByteView rgba, uint32_t picture_width, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                       uint8_t preset);

// One Huffman code: the low `length` bits of `code`, most significant first. Length 0: no code.
struct JpegHuffmanCode {
  uint16_t code = 0;
  uint8_t length = 0;
};
using JpegHuffmanCodeTable = std::array<JpegHuffmanCode, 256>;

// Builds symbol -> code from the 16 code counts (lengths 1..16) and the symbol list, assigning
// codes in list order, starting at 0 and doubling after each length. Symbols beyond the list or
// beyond 256 codes are ignored.
JpegHuffmanCodeTable build_huffman_codes(const std::array<uint8_t, 16>& counts, std::span<const uint8_t> symbols);

// The quantisation table of a preset in natural (row-major) order: luminance when `chroma` is
// false, else chrominance. Entries are 1..255.
std::array<uint8_t, 64> jpeg_quantisation_table(uint8_t preset, bool chroma);

// Appends bits to an entropy-coded segment at the end of `out`, stuffing a 0x00 after every 0xFF
// byte. Until finish() `out` may hold scratch bytes past the written data; use it only after.
// Owned by one thread at a time.
class JpegBitWriter {
 public:
  explicit JpegBitWriter(Bytes& out) : out_(&out), size_(out.size()) {}

  // Appends the low `count` bits (0..16) of `value`, most significant first.
  void put_bits(uint32_t value, int count) { put(value & ((uint32_t{1} << count) - 1), count); }
  // Completes the pending bits with 1 bits to a whole byte, appends it and trims `out`.
  void finish();

  // As put_bits for a value that has no bits above `count` (at most 32). Inline throughout, so
  // that a copy of the writer held in a loop keeps its state in registers.
  [[gnu::always_inline]] void put(uint32_t value, int count) {
    if (count < free_) {
      accumulator_ = (accumulator_ << count) | value;
      free_ -= count;
      return;
    }
    // The accumulator fills up: its 64 bits go out, and the bits of `value` that did not fit
    // start the next ones (the bits above them leave the accumulator before it is full again).
    const int rest = count - free_;
    accumulator_ = (accumulator_ << free_) | (uint64_t{value} >> rest);  // free_ <= count <= 32
    emit_eight();
    accumulator_ = value;
    free_ = 64 - rest;
  }

 private:
  [[gnu::always_inline]] void emit_eight() {
    if (size_ + 16 > out_->size()) grow(*out_, size_);
    const uint64_t word = accumulator_;
    uint8_t* at = out_->data() + size_;
    if (((~word - 0x0101010101010101ull) & word & 0x8080808080808080ull) == 0) {  // no 0xFF byte: all at once
      const uint64_t big_endian = std::endian::native == std::endian::little ? __builtin_bswap64(word) : word;
      __builtin_memcpy(at, &big_endian, sizeof big_endian);
      size_ += 8;
      return;
    }
    for (int shift = 56; shift >= 0; shift -= 8) emit_byte(static_cast<uint8_t>(word >> shift));
  }
  void emit_byte(uint8_t byte) {
    (*out_)[size_++] = byte;
    if (byte == 0xFF) (*out_)[size_++] = 0x00;
  }
  // Makes room for more bytes after the first `size` of `out`.
  static void grow(Bytes& out, size_t size);

  Bytes* out_;
  size_t size_;  // bytes of `*out_` written so far
  uint64_t accumulator_ = 0;
  int free_ = 64;  // bits not yet used in the accumulator; its used bits are the low 64 - free_
};

// Entropy-codes one block of quantised coefficients given in zig-zag order: the DC difference to
// `dc_predictor` (which becomes zigzag[0]), then the AC coefficients with 0xF0 codes for every
// run of sixteen zeros and an end-of-block code unless coefficient 63 is non-zero.
void jpeg_write_coefficients(const std::array<int32_t, 64>& zigzag, const JpegHuffmanCodeTable& dc_codes,
                             const JpegHuffmanCodeTable& ac_codes, int32_t& dc_predictor, JpegBitWriter& writer);

// Transforms, quantises and entropy-codes one 8 x 8 block of level-shifted samples (row-major).
// `quantisation` is in natural order; `dc_predictor` is the component's previous DC value and
// becomes this block's.
void jpeg_write_scan(const float* block, const std::array<uint8_t, 64>& quantisation,
                     const JpegHuffmanCodeTable& dc_codes, const JpegHuffmanCodeTable& ac_codes, int32_t& dc_predictor,
                     JpegBitWriter& writer);

}  // namespace jx
