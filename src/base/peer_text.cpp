#include "base/peer_text.h"

#include <cstdint>
#include <cstdio>

#include "base/text.h"

namespace jx {
namespace {

constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One character of possibly malformed UTF-8 at `pos`: its value and length, or, for a malformed
// sequence, `valid` false and the length of the maximal bad prefix (at least 1).
struct Decoded {
  char32_t value = 0;
  size_t length = 1;
  bool valid = false;
};

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

Decoded decode_one(std::string_view text, size_t pos) {
  const auto* v = reinterpret_cast<const uint8_t*>(text.data()) + pos;
  const size_t left = text.size() - pos;
  const uint8_t b0 = v[0];
  if (b0 < 0x80) return {b0, 1, true};
  size_t width = 0;
  uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  if (left < 2 || v[1] < low || v[1] > high) return {};
  for (size_t k = 2; k < width; ++k) {
    if (k >= left || !is_continuation(v[k])) return {0, k, false};
  }
  char32_t value = width == 2 ? (b0 & 0x1F) : width == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < width; ++k) value = (value << 6) | (v[k] & 0x3F);
  return {value, width, true};
}

}  // namespace

bool is_escaped_peer_char(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

std::string escape_peer_text(std::string_view text, size_t max_chars) {
  if (max_chars == 0) max_chars = 1;
  std::string out;
  out.reserve(std::min(text.size(), max_chars * 4) + kEllipsis.size());
  size_t chars = 0;          // characters in `out`
  size_t fits_without = 0;   // length of `out` while it still leaves room for the ellipsis
  bool fits_marked = false;  // `fits_without` is final: the next unit did not fit beside "…"
  size_t pos = 0;
  while (pos < text.size()) {
    const Decoded d = decode_one(text, pos);
    pos += d.length;
    char unit[8];
    std::string_view piece;
    size_t piece_chars = 1;
    if (!d.valid) {
      piece = kReplacement;
    } else if (is_escaped_peer_char(d.value)) {
      const int n = std::snprintf(unit, sizeof unit, "\\u%04x", static_cast<unsigned>(d.value));
      piece = std::string_view(unit, static_cast<size_t>(n));
      piece_chars = piece.size();
    } else {
      piece = text.substr(pos - d.length, d.length);
    }
    if (!fits_marked && chars + piece_chars > max_chars - 1) {
      fits_without = out.size();
      fits_marked = true;
    }
    if (chars + piece_chars > max_chars) {
      out.resize(fits_without);
      out += kEllipsis;
      return out;
    }
    out += piece;
    chars += piece_chars;
  }
  return out;
}

}  // namespace jx
