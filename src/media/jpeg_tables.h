#pragma once
// Constant tables shared by the JPEG encoder and decoder: the zig-zag order, the typical
// quantisation and Huffman tables, and the 8-wide float vector type both transforms use.

#include <array>
#include <bit>
#include <cstdint>

namespace jx::jpeg {

// Natural (row-major) index of each zig-zag position.
inline constexpr std::array<uint8_t, 64> kZigZag = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                                    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                                    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                                    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The typical luminance and chrominance quantisation tables, natural order.
inline constexpr std::array<uint8_t, 64> kLuminanceQuantisation = {
    16, 11,  10,  16, 24, 40, 51, 61, 12,  12,  14,  19,  26, 58, 60, 55,  14,  13,  16,  24, 40, 57,
    69, 56,  14,  17, 22, 29, 51, 87, 80,  62,  18,  22,  37, 56, 68, 109, 103, 77,  24,  35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99};
inline constexpr std::array<uint8_t, 64> kChrominanceQuantisation = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// One typical Huffman table: code counts for lengths 1..16 and the symbols in code order.
struct HuffmanSpec {
  uint8_t class_and_id;
  std::array<uint8_t, 16> counts;
  const uint8_t* symbols;
  int symbol_count;
};

extern const HuffmanSpec kDcLuminance;
extern const HuffmanSpec kAcLuminance;
extern const HuffmanSpec kDcChrominance;
extern const HuffmanSpec kAcChrominance;

// Eight floats in one value; arithmetic on it is element-wise IEEE single precision, so a
// loop over it gives the same results as the scalar loop it replaces.
typedef float Float8 __attribute__((vector_size(32)));
typedef int32_t Int8 __attribute__((vector_size(32)));
typedef uint32_t Uint8x32 __attribute__((vector_size(32)));

// Hot helpers are inlined into each instruction-set variant of the encoder's and decoder's MCU
// loops, so that each variant compiles them for its own instructions.
#define JX_JPEG_INLINE [[gnu::always_inline]] inline

// Where red, green, blue and alpha sit in an RGBA pixel loaded as one 32-bit word.
inline constexpr bool kLittleEndian = std::endian::native == std::endian::little;
inline constexpr int kRedShift = kLittleEndian ? 0 : 24;
inline constexpr int kGreenShift = kLittleEndian ? 8 : 16;
inline constexpr int kBlueShift = kLittleEndian ? 16 : 8;
inline constexpr int kAlphaShift = kLittleEndian ? 24 : 0;

// The transform's scale factors: k(0) = 1 / (2 sqrt 2), k(u) = 0.5 otherwise.
inline constexpr float kDcScale = 0.35355339f;
inline float transform_scale(int u) { return u == 0 ? kDcScale : 0.5f; }
// cos((2x + 1) u pi / 16) as a single-precision value.
float cosine(int u, int x);

}  // namespace jx::jpeg
