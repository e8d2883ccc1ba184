/*
 * Checks, repairs, decodes and trims UTF-8, and converts hexadecimal text and message templates.
 * `validate_utf8` reports the first fault with its position and length, and `utf8_lossy` calls it
 * repeatedly, using those numbers to replace the bad bytes and skip past them. The code point
 * decoder does no validation of its own, so it and the trimming built on it rely on text that is
 * already valid. The functions keep no state between calls.
 */
#include "base/text.h"

namespace jx {

std::string Utf8Error::describe() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

namespace {
// Sequence length announced by a lead byte, or 0 when none can start there: continuation bytes,
// 0xC0 and 0xC1 (which could only begin overlong forms), and 0xF5 upwards (beyond U+10FFFF).
int char_width(uint8_t b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}
bool is_cont(uint8_t b) { return (b & 0xC0) == 0x80; }
}  // namespace

std::optional<Utf8Error> validate_utf8(std::string_view text) {
  const auto* v = reinterpret_cast<const uint8_t*>(text.data());
  const size_t len = text.size();
  size_t i = 0;
  while (i < len) {
    const size_t start = i;
    const uint8_t first = v[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    auto fail = [&](std::optional<size_t> n) { return Utf8Error{start, n}; };
    const int w = char_width(first);
    if (w == 0) return fail(1);
    // Input that ends inside a so far valid sequence gives an empty length, so a caller can tell
    // truncation from corruption.
    if (i + 1 >= len) return fail(std::nullopt);
    const uint8_t second = v[i + 1];
    if (w == 2) {
      if (!is_cont(second)) return fail(1);
      i += 2;
      continue;
    }
    bool second_ok = false;
    if (w == 3) {
      // The second byte's range depends on the lead: after 0xE0 it starts at 0xA0 to exclude
      // overlong forms, and after 0xED it stops at 0x9F to exclude surrogates.
      second_ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                  (first >= 0xE1 && first <= 0xEC && is_cont(second)) ||
                  (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                  (first >= 0xEE && first <= 0xEF && is_cont(second));
    } else {
      // After 0xF0 the range starts at 0x90 against overlong forms; after 0xF4 it stops at 0x8F,
      // which is U+10FFFF.
      second_ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                  (first >= 0xF1 && first <= 0xF3 && is_cont(second)) ||
                  (first == 0xF4 && second >= 0x80 && second <= 0x8F);
    }
    if (!second_ok) return fail(1);
    if (i + 2 >= len) return fail(std::nullopt);
    // The length counts only the bytes that fitted, so the byte that broke the sequence is
    // examined again as a possible start.
    if (!is_cont(v[i + 2])) return fail(2);
    if (w == 3) {
      i += 3;
      continue;
    }
    if (i + 3 >= len) return fail(std::nullopt);
    if (!is_cont(v[i + 3])) return fail(3);
    i += 4;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (auto fault = validate_utf8(bytes)) {
    out.append(bytes.substr(0, fault->valid_up_to));
    out.append("\xEF\xBF\xBD");
    // For E2 82 41 the fault is at 0 with length 2: one U+FFFD is written and "A" survives. A
    // truncated tail has no length, so all remaining bytes go under a single U+FFFD.
    bytes.remove_prefix(fault->valid_up_to + fault->error_len.value_or(bytes.size() - fault->valid_up_to));
  }
  out.append(bytes);
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `pos` must be below `text.size()`. For E4 BD A0 the lead gives 4, the next bytes make it 0x13D
// and then 0x4F60, and `pos` moves by 3.
char32_t next_code_point(std::string_view text, size_t& pos) {
  const auto b0 = static_cast<uint8_t>(text[pos]);
  int w = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // A sequence running past the end is taken as one byte, which keeps the reads and `pos` inside
  // the text.
  if (pos + w > text.size()) w = 1;
  char32_t c = w == 1 ? b0 : w == 2 ? (b0 & 0x1F) : w == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < w; ++k) c = (c << 6) | (static_cast<uint8_t>(text[pos + k]) & 0x3F);
  pos += w;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The result is a view into `text`, so it lives no longer than the caller's storage. Text of white
// space alone gives an empty view.
std::string_view trim_unicode(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    // Decoding advances a copy, so `begin` stays on the first character that is not white space.
    size_t p = begin;
    if (!is_unicode_whitespace(next_code_point(text, p))) break;
    begin = p;
  }
  size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes to the lead byte, since the decoder can only start there.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    size_t p = start;
    if (!is_unicode_whitespace(next_code_point(text, p))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Empty text decodes to an empty byte string, which is distinct from the empty optional that
// reports a failure.
std::optional<Bytes> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string format_text(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && arg != args.end()) {
      // Only the pattern is scanned, so braces inside an argument are not filled: "{} of {}" with
      // "{}" and "3" gives "{} of 3".
      out += *arg++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace jx
