#pragma once
// Entropy decoding for the JPEG decoder (internal to the media module): Huffman tables with a
// lookup for short codes and the reader of entropy-coded bytes. Everything here is inlined into
// the decoder's instruction-set variants.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "media/jpeg_tables.h"

namespace jx::jpeg {

// The signed value of `size` bits read after a Huffman symbol.
JX_JPEG_INLINE int32_t extend(uint32_t value, int size) {
  if (size == 0) return 0;
  const int32_t v = static_cast<int32_t>(value);
  return v < (int32_t{1} << (size - 1)) ? v - (int32_t{1} << size) + 1 : v;
}

// Codes of up to this many bits are decoded by one table lookup.
inline constexpr int kFastBits = 10;

// One Huffman table slot, decoding as T.81 Annex F.2.2.3 does: the code grows one bit at a time
// until some length's largest code is at least the code; no match within 16 bits gives symbol 0
// after 16 bits. `fast` holds, for every prefix of kFastBits bits, what that walk finds within
// the prefix.
struct HuffmanSlot {
  bool filled = false;
  int symbol_count = 0;
  std::array<uint8_t, 256> symbols{};
  int32_t max_code[17]{};
  int32_t first_code[17]{};
  int32_t first_index[17]{};
  // Per prefix: symbol (bits 0-7), code length (8-11, 0: no code within the prefix), and when
  // the size's value bits follow within the prefix too, code plus value length (12-16) and the
  // extended value (17 and up, signed).
  std::array<uint32_t, 1 << kFastBits> fast{};

  // Symbol for `code` of `length` bits, or -1 when no code of that length matches.
  int match(int length, int32_t code) const {
    if (max_code[length] < code) return -1;
    const int32_t index = first_index[length] + code - first_code[length];
    return index >= 0 && index < symbol_count ? symbols[index] : 0;
  }

  // The walk for codes longer than kFastBits: `top16` holds the next 16 bits, most significant
  // first. Sets `length` to the bits the walk consumes.
  int slow(uint32_t top16, int& length) const {
    for (length = kFastBits + 1; length <= 16; ++length) {
      const int symbol = match(length, static_cast<int32_t>(top16 >> (16 - length)));
      if (symbol >= 0) return symbol;
    }
    length = 16;
    return 0;
  }

  void build(const uint8_t* counts, const uint8_t* list, int count) {
    filled = true;
    symbol_count = count;
    std::copy(list, list + count, symbols.begin());
    int32_t code = 0;
    int32_t index = 0;
    for (int length = 1; length <= 16; ++length) {
      const int n = counts[length - 1];
      if (n == 0) {
        max_code[length] = -1;
      } else {
        first_index[length] = index;
        first_code[length] = code;
        code += n;
        index += n;
        max_code[length] = code - 1;
      }
      code <<= 1;
    }
    for (uint32_t prefix = 0; prefix < fast.size(); ++prefix) {
      fast[prefix] = 0;
      for (int length = 1; length <= kFastBits; ++length) {
        const int symbol = match(length, static_cast<int32_t>(prefix >> (kFastBits - length)));
        if (symbol < 0) continue;
        uint32_t entry = static_cast<uint32_t>(symbol) | static_cast<uint32_t>(length) << 8;
        const int size = symbol & 15;
        if (size > 0 && length + size <= kFastBits) {
          const uint32_t bits = (prefix >> (kFastBits - length - size)) & ((1u << size) - 1);
          entry |= static_cast<uint32_t>(length + size) << 12 | static_cast<uint32_t>(extend(bits, size)) << 17;
        }
        fast[prefix] = entry;
        break;
      }
    }
  }
};

// Reads entropy-coded bytes into a 64-bit window, left-aligned. 0xFF 0x00 gives 0xFF. Any other
// 0xFF (a marker, or 0xFF as the last byte) ends the data, as does the end of the input: from
// there on every bit reads as zero, until restart() moves past a restart marker.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}

  // Makes at least 32 bits available: every read below of at most 32 bits in total needs one
  // call before it.
  JX_JPEG_INLINE void ensure32() {
    if (count_ < 32) refill();
  }
  // The next `count` (1..32) bits, most significant first, without consuming them.
  JX_JPEG_INLINE uint32_t peek(int count) const { return static_cast<uint32_t>(window_ >> (64 - count)); }
  JX_JPEG_INLINE void skip(int count) {
    window_ <<= count;
    count_ -= count;
  }
  // The next `count` (0..16) bits, consumed; after ensure32().
  JX_JPEG_INLINE uint32_t take(int count) {
    if (count == 0) return 0;
    const uint32_t value = peek(count);
    skip(count);
    return value;
  }

  // One symbol of `slot`, after ensure32().
  JX_JPEG_INLINE int decode(const HuffmanSlot& slot) {
    const uint32_t entry = slot.fast[peek(kFastBits)];
    const int length = (entry >> 8) & 15;
    if (length != 0) {
      skip(length);
      return entry & 0xFF;
    }
    return decode_slow(slot);
  }

  JX_JPEG_INLINE int decode_slow(const HuffmanSlot& slot) {
    int length = 0;
    const int symbol = slot.slow(peek(16), length);
    skip(length);
    return symbol;
  }

  // At a restart boundary (T.81 F.2.2.4 and E.2.4): drops the bits of the interval that ends,
  // then looks for the restart marker of number `expected` (0..7). Found: the next interval's
  // data follows it. A restart marker one to three numbers ahead (intervals lost in between)
  // stays in place and the interval reads as zero bits; one behind is passed over. Any other
  // marker, or none, ends the data.
  JX_JPEG_INLINE void restart(int expected) {
    window_ = 0;
    count_ = 0;
    stopped_ = false;
    for (;;) {
      const uint8_t* p = at_;
      while (p + 1 < end_ && !(p[0] == 0xFF && p[1] != 0x00 && p[1] != 0xFF)) ++p;
      if (p + 1 >= end_) {
        at_ = end_;
        stopped_ = true;
        return;
      }
      const uint8_t code = p[1];
      if (code < 0xD0 || code > 0xD7) {
        at_ = p;
        stopped_ = true;
        return;
      }
      const int ahead = ((code & 7) - expected) & 7;
      if (ahead == 0) {
        at_ = p + 2;
        return;
      }
      if (ahead <= 3) {
        at_ = p;
        stopped_ = true;
        return;
      }
      at_ = p + 2;
    }
  }

 private:
  JX_JPEG_INLINE static uint64_t load_big_endian(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word;
  }

  JX_JPEG_INLINE void refill() {
    // The common case: eight bytes ahead, none of them 0xFF; the whole bytes that fit go in.
    if (end_ - at_ >= 8) {
      const uint64_t word = load_big_endian(at_);
      if (((~word - 0x0101010101010101ull) & word & 0x8080808080808080ull) == 0) {
        const int bytes = (63 - count_) >> 3;  // 4..7, as fewer than 32 bits are held
        window_ |= (word >> (64 - 8 * bytes)) << (64 - 8 * bytes - count_);
        at_ += bytes;
        count_ += 8 * bytes;
        return;
      }
    }
    while (count_ <= 56) {
      if (stopped_) {
        count_ = 64;  // the bits below those held are zero
        return;
      }
      if (at_ >= end_) {
        stopped_ = true;
        continue;
      }
      const uint8_t byte = *at_;
      if (byte == 0xFF) {
        if (at_ + 1 < end_ && at_[1] == 0x00) {
          at_ += 2;
        } else {
          stopped_ = true;  // a marker, or the last byte: the data ends here
          continue;
        }
      } else {
        ++at_;
      }
      window_ |= uint64_t{byte} << (56 - count_);
      count_ += 8;
    }
  }

  const uint8_t* at_;
  const uint8_t* end_;
  uint64_t window_ = 0;
  int count_ = 0;
  bool stopped_ = false;
};

}  // namespace jx::jpeg
